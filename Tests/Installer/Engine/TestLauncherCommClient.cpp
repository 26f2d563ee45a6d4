// The engine's launcher client against the tests' launcher program: a hidden start-up's connection,
// the relays of progress and texts, the launcher's toggle reaching the front end and its stop reaching
// the engine.
#include "Engine/LauncherCommClient.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/StatusDialogs.h"
#include "Shared/CommChannel/Support/LauncherPeerProcess.h"

namespace {

using LauncherTest::LauncherPeer;
using LauncherTest::WaitFor;

// Runs the real launcher client against a separate launcher peer and checks both directions of the
// channel. The fixture puts a counting bridge and the client factory into the shared engine, and
// each test opens the channel on its peer's port. Engine calls then become messages that the peer
// records, while the peer's own commands come back as a bridge toggle or a stop request. The tests
// disconnect and wait for the peer before they read its messages.
class ToggleCountingBridge : public FrontEndBridge {
 public:
  void ToggleMainWindow() override { ++toggles; }
  std::atomic<int> toggles{0};
};

class LauncherCommClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousBridge_ = SetFrontEndBridge(&bridge_);
    SetCommClientFactory(&CreateLauncherCommClient);
  }
  // The engine outlives each test, so the order counts: the launcher client is displaced first,
  // then the engine is reset, and the fixture's bridge is unhooked before it is destroyed.
  void TearDown() override {
    InstallerEngine& engine = GetInstallerEngine();
    // Replace the client by one that never connects, so no launcher stays behind for the next test.
    SetCommClientFactory(nullptr);
    engine.OpenCommChannel(true, 1, false);
    engine.Reset();
    SetCommClientFactory(&CreateLauncherCommClient);
    SetFrontEndBridge(previousBridge_);
  }

  ToggleCountingBridge bridge_;
  FrontEndBridge* previousBridge_ = nullptr;
};

TEST_F(LauncherCommClientTest, RelaysThenObeysToggleAndStop) {
  // The peer's commands are keyed to how many messages it has received: the opening message and
  // the progress make two, which brings the toggle, and the text makes three, which brings the
  // stop.
  LauncherPeer peer({"--after", "2", "toggle", "--after", "3", "stop"});
  ASSERT_NE(peer.port(), 0);
  InstallerEngine& engine = GetInstallerEngine();
  ASSERT_TRUE(engine.OpenCommChannel(true, peer.port(), false));
  EXPECT_TRUE(engine.IsLauncherConnected());
  engine.ReportProgressToChannel(500000, 1000000);
  // Waiting here keeps the steps apart, so the toggle is seen before the third message can trigger
  // the stop.
  ASSERT_TRUE(WaitFor([&] { return bridge_.toggles.load() == 1; }));
  engine.ReportMessageToChannel("Copying");
  ASSERT_TRUE(WaitFor([&] { return engine.IsStopRequested(); }));
  EXPECT_FALSE(engine.GetCommClient()->IsConnected());
  // After the stop nothing more goes to the launcher, not even the end of the install.
  engine.ReportProgressToChannel(600000, 1000000);
  EXPECT_FALSE(engine.GetCommClient()->SendFinished(true));
  engine.GetCommClient()->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const auto messages = peer.Messages();
  // Three messages prove that neither the 600000 progress nor the finish was sent after the stop.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].type, 0x8001u);
  EXPECT_EQ(messages[0].params[0], 1001u);
  EXPECT_EQ(messages[1].type, 0x8003u);
  EXPECT_EQ(messages[1].params[0], 500000u);
  EXPECT_EQ(messages[2].type, 0x8004u);
  EXPECT_EQ(messages[2].payload, "00" + LauncherTest::Hex("Copying", true));
}

TEST_F(LauncherCommClientTest, FinishedIsAnswered) {
  LauncherPeer peer({});
  InstallerEngine& engine = GetInstallerEngine();
  ASSERT_TRUE(engine.OpenCommChannel(true, peer.port(), false));
  EXPECT_TRUE(engine.GetCommClient()->SendFinished(true));
  engine.GetCommClient()->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].type, 0x8002u);
  EXPECT_EQ(messages[1].params[0], 1u);
  EXPECT_EQ(messages[1].params[1], 1u);
  EXPECT_EQ(messages[1].size, 0u);
}

TEST_F(LauncherCommClientTest, ErrorSheetsGoToTheLauncherInstead) {
  LauncherPeer peer({});
  InstallerEngine& engine = GetInstallerEngine();
  ASSERT_TRUE(engine.OpenCommChannel(true, peer.port(), false));
  // The second status carries only a number and no text, so it adds no line to the expected
  // payloads below.
  const std::vector<InstallerStatus> statuses = {InstallerStatus("Disk full"), InstallerStatus(2),
                                                 InstallerStatus("Try again later")};
  ShowStatusMessages(statuses, "Could not install", "OK", nullptr, 1);
  engine.SetStopRequested(true);
  ShowStatusMessages(statuses, "Stopped", "OK", nullptr, 1);
  engine.GetCommClient()->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].type, 0x8004u);
  EXPECT_EQ(messages[1].params[0], 1u);
  EXPECT_EQ(messages[1].params[1], 0u);
  // The title comes first, then two bars, then each text closed by a newline.
  EXPECT_EQ(messages[1].payload, "00" + LauncherTest::Hex("Could not install||Disk full\nTry again later\n", true));
  EXPECT_EQ(messages[2].params[0], 3u);  // after a stop request
  EXPECT_EQ(messages[2].payload, "00" + LauncherTest::Hex("Stopped||Disk full\nTry again later\n", true));
}

}  // namespace
