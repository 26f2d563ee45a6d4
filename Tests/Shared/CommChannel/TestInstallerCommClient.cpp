// The installer's launcher client against a launcher program of the tests, which frames the stream
// with its own code and logs every message it receives.
#include "Shared/CommChannel/InstallerCommClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Sys/SystemInfo.h"
#include "Platform/Process.h"
#include "Shared/CommChannel/FakeChannelClock.h"
#include "Shared/CommChannel/QVccTesting.h"
#include "Shared/CommChannel/Support/LauncherPeerProcess.h"

namespace CommChannel {
namespace {

using LauncherTest::Hex;
using LauncherTest::LauncherPeer;
using LauncherTest::LoggedMessage;
using LauncherTest::WaitFor;


// Tests the client over real loopback connections to a separate launcher process, and judges what
// was sent by the log that process writes. A test usually starts a peer, makes a client for its
// port, connects and sends, then disconnects, waits for the peer to exit and only then reads the
// log, which is complete by that time. In the other direction, the peer's messages reach this
// owner, whose counters are atomic because tests poll them while the client's read thread may be
// raising them.
struct Owner : ClientOwner {
  std::atomic<int> stops{0};
  std::atomic<int> toggles{0};
  InstallerCommClient* client = nullptr;
  // As the engine does: later sends are skipped.
  void OnRemoteStop() override {
    ++stops;
    client->SetConnected(false);
  }
  void ToggleWindow() override { ++toggles; }
};

// The client keeps plain pointers to the clock and the owner. Both are fixture members and so
// outlive the clients, which are locals of the test bodies.
class ClientTest : public ::testing::Test {
 protected:
  // Replies come back at once and end the wait early; the divisor only bounds a missing one.
  FakeChannelClock clock_{4};
  Owner owner_;

  // Installs the clock before the caller can connect, so the waits of Connect already run on fake
  // time, and gives the owner the pointer it needs to silence the client on a stop.
  std::unique_ptr<InstallerCommClient> MakeClient(uint16_t port) {
    auto client = std::make_unique<InstallerCommClient>(port);
    client->SetClock(&clock_);
    owner_.client = client.get();
    return client;
  }
};

TEST_F(ClientTest, RegistersWithItsKindAndProcessId) {
  LauncherPeer peer({});
  ASSERT_NE(peer.port(), 0);
  auto client = MakeClient(peer.port());
  EXPECT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  EXPECT_TRUE(client->IsConnected());
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const std::vector<std::string> lines = peer.Lines();
  ASSERT_FALSE(lines.empty());
  // The peer logs the hello's type in decimal, and 28672 is 0x7000. Later messages are logged in
  // hex.
  EXPECT_EQ(lines[0], "hello length=52 type=28672");
  const auto messages = peer.Messages();
  // The hello line does not match the pattern that Messages parses, so only the register message
  // is counted.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 0x8001u);
  // Bit 0 of the flags asks for a reply; the peer answers just the messages that have it set.
  EXPECT_EQ(messages[0].flags, 1u);
  EXPECT_EQ(messages[0].params[0], 1001u);
  EXPECT_EQ(messages[0].params[1], static_cast<unsigned>(Kestrune::System::GetProcessId()));
  EXPECT_EQ(messages[0].serial, 1u);
  EXPECT_EQ(messages[0].size, 0u);
  EXPECT_EQ(messages[0].slot, 0u);
}

// The peer answers the register with status 1. Connect then returns false but leaves the
// connection up, and the progress message after it arrives as the second logged message.
TEST_F(ClientTest, ARefusalKeepsTheConnection) {
  LauncherPeer peer({"--answer", "refuse"});
  auto client = MakeClient(peer.port());
  EXPECT_FALSE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->IsChannelConnected());
  EXPECT_TRUE(client->SendProgress(1, 2));
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].type, 0x8003u);
}

TEST_F(ClientTest, BadHelloAnswersFailWithCodeTwo) {
  for (const char* mode : {"badtype", "toolong"}) {
    SCOPED_TRACE(mode);
    LauncherPeer peer({"--hello", mode});
    auto client = MakeClient(peer.port());
    EXPECT_FALSE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
    EXPECT_EQ(client->GetLastError(), kErrorReceive);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->IsChannelConnected());
    client->Disconnect();
    // The peer sees the stream end, which it counts as a normal exit; a broken frame would give 4.
    // The empty message list shows that no register followed the bad answer.
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(peer.Messages().empty());
  }
}

TEST_F(ClientTest, AMissingHelloAnswerFailsWithCodeTwo) {
  LauncherPeer peer({"--hello", "never"});
  // The bare channel is used here because the hook that sets the receive wait takes a channel, not
  // a client. Its Connect reports failure as -1.
  CClientChannel channel;
  CommChannelTesting::SetReceiveWait(channel, 50000);
  channel.SetClock(&clock_);
  channel.SetHandler(&InstallerCommClient::OnMessage, &owner_);
  EXPECT_EQ(channel.Connect(peer.port(), "127.0.0.1", nullptr), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorReceive);
  EXPECT_FALSE(channel.IsConnected());
}

TEST_F(ClientTest, ConnectPreconditions) {
  CClientChannel channel;
  // Host and handler are both missing, and the host is reported, so it is checked first. The next
  // call has a host and fails on the handler before any connection is tried.
  EXPECT_EQ(channel.Connect(1, nullptr, nullptr), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorNoHost);
  EXPECT_EQ(channel.Connect(1, "127.0.0.1", nullptr), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorNoHandler);
}

TEST_F(ClientTest, NoListenerFailsWithCodeSevenAfterTheTimeLimit) {
  // A port that was free a moment ago and has no listener now.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, which lets the system pick a free one; getsockname then reads back which
  // it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  // Each pause blocks for a thousandth of its length, so five seconds of channel time pass in a
  // few milliseconds of sleeping.
  clock_.SetRealDivisor(1000);
  auto client = MakeClient(ntohs(address.sin_port));
  const uint64_t before = clock_.NowMs();
  EXPECT_FALSE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  EXPECT_EQ(client->GetLastError(), kErrorNoConnection);
  EXPECT_EQ(client->GetConnectFailure(), "Connection refused");
  EXPECT_GE(clock_.NowMs() - before, 5000u);
  // The lower bound shows that the client kept trying for the full five seconds, the upper one
  // that it gave up soon after.
  EXPECT_LE(clock_.NowMs() - before, 5500u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->SendProgress(1, 2));
}

TEST_F(ClientTest, ProgressMessagesAndFinished) {
  LauncherPeer peer({});
  auto client = MakeClient(peer.port());
  ASSERT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  // 0.5 * 100 + 0.499999 is 50.499999, which the cast cuts to 50. Times 10000 that is the 500000
  // of 1000000 expected in the log.
  const uint32_t percent = static_cast<uint32_t>(0.5 * 100 + 0.499999);
  EXPECT_TRUE(client->SendProgress(percent * 10000, 1000000));
  EXPECT_TRUE(client->SendMessage("abc", 0, 0, InstallerStatus::Action::None()));
  const std::string longText(1500, 'q');
  EXPECT_TRUE(client->SendMessage(longText.c_str(), 3, 1, InstallerStatus::Action(107, "retry")));
  EXPECT_TRUE(client->SendFinished(1));
  EXPECT_TRUE(client->SendFinished(0));  // the launcher takes it twice
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const auto m = peer.Messages();
  // The register, one progress, two texts and two finishes.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1].type, 0x8003u);
  EXPECT_EQ(m[1].params[0], 500000u);
  EXPECT_EQ(m[1].params[1], 1000000u);
  EXPECT_EQ(m[1].flags, 0u);
  // Messages that want no reply are numbered from above 50001, and those that do stay within 1 to
  // 50000, as the finishes below show. The two kinds cannot share a serial.
  EXPECT_GE(m[1].serial, 50002u);

  EXPECT_EQ(m[2].type, 0x8004u);
  EXPECT_EQ(m[2].size, 5u);
  // The payload is the action's text and then the message, each with its terminating zero. With no
  // action text that is 00, then 61 62 63 00, five bytes in all. The lengths in parameters 4 and 5
  // leave the zeros out: 0 and 3.
  EXPECT_EQ(m[2].payload, "0061626300");
  EXPECT_EQ(m[2].params[3], 100u);
  EXPECT_EQ(m[2].params[4], 0u);
  EXPECT_EQ(m[2].params[5], 3u);

  // 1500 for the message, 5 for "retry" and one zero after each make 1507.
  EXPECT_EQ(m[3].size, 1500u + 5u + 2u);
  EXPECT_EQ(m[3].payload, Hex("retry", true) + Hex(longText, true));
  EXPECT_EQ(m[3].params[0], 3u);
  EXPECT_EQ(m[3].params[1], 1u);
  EXPECT_EQ(m[3].params[3], 107u);
  EXPECT_EQ(m[3].params[4], 5u);
  EXPECT_EQ(m[3].params[5], 1500u);

  for (size_t i : {size_t{4}, size_t{5}}) {
    EXPECT_EQ(m[i].type, 0x8002u);
    EXPECT_EQ(m[i].flags, 1u);
    EXPECT_EQ(m[i].params[0], 1u);
    EXPECT_EQ(m[i].size, 0u);
    EXPECT_GE(m[i].serial, 1u);
    EXPECT_LE(m[i].serial, 50000u);
  }
  // The argument of SendFinished travels in parameter 1; parameter 0 is 1 in both messages.
  EXPECT_EQ(m[4].params[1], 1u);
  EXPECT_EQ(m[5].params[1], 0u);
}

TEST_F(ClientTest, AStopFromTheLauncherStopsOnceAndSilencesTheClient) {
  // The peer answers a message before it runs the actions tied to it, so the register succeeds
  // first and the stop follows.
  LauncherPeer peer({"--after", "1", "stop"});
  auto client = MakeClient(peer.port());
  ASSERT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  ASSERT_TRUE(WaitFor([&] { return owner_.stops.load() == 1; }));
  // The owner's stop handler has marked the client as not connected, so these sends fail without
  // reaching the peer. The log below confirms it with the register as its only message.
  EXPECT_FALSE(client->SendFinished(1));
  EXPECT_FALSE(client->SendProgress(1, 2));
  EXPECT_FALSE(client->SendMessage("x", 0, 0, InstallerStatus::Action::None()));
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(peer.Messages().size(), 1u);  // only the register
  EXPECT_EQ(owner_.stops.load(), 1);
  EXPECT_EQ(owner_.toggles.load(), 0);
}

TEST_F(ClientTest, AToggleReachesTheOwnerAndOtherTypesChangeNothing) {
  // Actions for the same message run in the order given. The toggle comes after an unknown type,
  // so its arrival shows that the unknown type did not end the connection. The progress message is
  // the second and sets off another unknown type.
  LauncherPeer peer({"--after", "1", "other", "--after", "1", "toggle", "--after", "2", "other"});
  auto client = MakeClient(peer.port());
  ASSERT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  ASSERT_TRUE(WaitFor([&] { return owner_.toggles.load() == 1; }));
  EXPECT_TRUE(client->SendProgress(1, 2));
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(owner_.stops.load(), 0);
  EXPECT_EQ(owner_.toggles.load(), 1);
}

TEST_F(ClientTest, ALateAnswerTimesOutAndIsThenHandledAsAnyMessage) {
  LauncherPeer peer({"--answer", "late", "--late-ms", "300"});
  // Shortens the real wait for a reply so that it runs out before the peer's answer, which is held
  // back for 300 ms.
  clock_.SetRealDivisor(100);
  auto client = MakeClient(peer.port());
  EXPECT_FALSE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  EXPECT_EQ(client->GetLastError(), kErrorNoReply);
  EXPECT_TRUE(client->IsChannelConnected());
  // The answer arrives later, matches no pending entry, and the handler ignores its type.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(client->IsChannelConnected());
  EXPECT_EQ(owner_.stops.load(), 0);
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(ClientTest, AClosedConnectionMakesTheNextProgressAStop) {
  LauncherPeer peer({"--after", "1", "close"});
  auto client = MakeClient(peer.port());
  ASSERT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  clock_.SetRealDivisor(1000);
  // The peer exits by its own action here, so no Disconnect is needed first.
  EXPECT_EQ(peer.Wait(), 0);
  // The lost connection has to be noticed before the send below. Noticing it does not call the
  // owner; the next progress message fails and reports it as a stop, once.
  ASSERT_TRUE(WaitFor([&] { return !client->IsChannelConnected(); }));
  EXPECT_EQ(client->GetLastError(), kErrorReceive);
  EXPECT_EQ(owner_.stops.load(), 0);
  EXPECT_FALSE(client->SendProgress(1, 2));
  EXPECT_EQ(owner_.stops.load(), 1);
  EXPECT_FALSE(client->SendProgress(1, 2));  // not connected any more: nothing is tried
  EXPECT_EQ(owner_.stops.load(), 1);
}

TEST_F(ClientTest, HostileUnitsFromTheLauncherEndTheConnection) {
  // These are a header one byte too long, a payload of 8 bytes announced as 4, and an announced
  // payload of 10 MiB that is never sent. The last must be refused from the header alone, as no
  // further data would come to end the wait.
  for (const char* action : {"header53", "longpayload", "bigsize"}) {
    SCOPED_TRACE(action);
    LauncherPeer peer({"--after", "1", action});
    auto client = MakeClient(peer.port());
    ASSERT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
    ASSERT_TRUE(WaitFor([&] { return !client->IsChannelConnected(); }));
    EXPECT_EQ(client->GetLastError(), kErrorReceive);
    EXPECT_EQ(owner_.stops.load(), 0);
    client->Disconnect();
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST_F(ClientTest, FourThreadsSendingAtOnceKeepTheFraming) {
  LauncherPeer peer({});
  auto client = MakeClient(peer.port());
  ASSERT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The padding varies the lengths so that units of many sizes interleave. Thread 1's
        // message 2 has (2 * 97 + 31) % 3000 = 225 letters, and the check below rebuilds the same
        // text.
        const std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i) +
                                 std::string(static_cast<size_t>((i * 97 + t * 31) % 3000), 'p');
        if (!client->SendMessage(text.c_str(), t, 0, InstallerStatus::Action::None())) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);  // 4 would mean a unit out of frame
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (size_t k = 1; k < messages.size(); ++k) {
    const LoggedMessage& m = messages[k];
    // An assertion that stops the test, because the value is used as an index into next.
    ASSERT_LT(m.params[0], static_cast<unsigned>(kThreads));
    const int t = static_cast<int>(m.params[0]);
    // Threads may interleave in any way, but each thread's own messages must arrive in the order
    // it sent them. This counter holds the number expected next from each.
    const int i = next[static_cast<size_t>(t)]++;
    const std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i) +
                             std::string(static_cast<size_t>((i * 97 + t * 31) % 3000), 'p');
    // The leading 00 is the empty action text with its terminating zero.
    EXPECT_EQ(m.payload, "00" + Hex(text, true));
  }
}

TEST_F(ClientTest, TerminationStillEndsTheProcessAfterConnect) {
  // The child starts afresh rather than forking a process with a read thread in it.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The client must not keep SIGTERM from ending the process. Exit code 3 means that Connect
  // failed, and 0 that the process outlived the signal by five seconds; neither counts as killed
  // by the signal.
  EXPECT_EXIT(
      {
        LauncherPeer peer({});
        InstallerCommClient client(peer.port());
        client.SetClock(&clock_);
        owner_.client = &client;
        if (!client.Connect(InstallerCommClient::kClientKindInstaller, &owner_)) _exit(3);
        peer.RemoveFolder();  // the signal skips the destructor
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 500; ++i) usleep(10000);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // The flag is global, so later tests would otherwise run with the changed style.
  GTEST_FLAG_SET(death_test_style, style.c_str());
}

TEST_F(ClientTest, ALauncherOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher under another user";
  // On 127.0.0.1, and on a dual-stack socket (its connections are listed in the IPv6 table).
  for (const bool dualStack : {false, true}) {
    SCOPED_TRACE(dualStack);
    // The peer switches to this user before it makes its listening socket, so the socket belongs
    // to that user.
    std::vector<std::string> arguments = {"--user", "65534"};
    if (dualStack) arguments.push_back("--dual-stack");
    LauncherPeer peer(arguments);
    ASSERT_NE(peer.port(), 0);
    auto client = MakeClient(peer.port());
    EXPECT_FALSE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
    // The refusal has the same code as a port without a listener.
    EXPECT_EQ(client->GetLastError(), kErrorNoConnection);
    EXPECT_FALSE(client->IsChannelConnected());
    // The peer accepts, reads the end of the stream where the hello should be, and leaves with 0
    // before logging anything.
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(peer.Lines().empty());  // not even the hello went out
  }
}

// The counterpart to the refusal above: over the same kind of socket a launcher of the same user
// is accepted, so the user decides and not the dual-stack listener.
TEST_F(ClientTest, ADualStackLauncherOfTheSameUserIsServed) {
  LauncherPeer peer({"--dual-stack"});
  ASSERT_NE(peer.port(), 0);
  auto client = MakeClient(peer.port());
  EXPECT_TRUE(client->Connect(InstallerCommClient::kClientKindInstaller, &owner_));
  EXPECT_TRUE(client->SendProgress(5, 10));
  client->Disconnect();
  EXPECT_EQ(peer.Wait(), 0);
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, 0x8001u);
  EXPECT_EQ(messages[1].type, 0x8003u);
}

}  // namespace
}  // namespace CommChannel
