// The installer program run hidden for a launcher: the tests' launcher program listens, the installer
// installs the sample medium and reports to it from hello to finished, and obeys its stop and toggle;
// also run by an unprivileged user for that user's launcher, from a root-owned read-only medium.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Process.h"
#include "Shared/CommChannel/Support/LauncherPeerProcess.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

using LauncherTest::Hex;
using LauncherTest::LauncherPeer;
using LauncherTest::LoggedMessage;

class HiddenInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-hidden-XXXXXX";
    root_ = mkdtemp(pattern);
    // A home of its own: preferences, logs and temporary data stay in the scratch folder, and the
    // single-instance lock too: other installers running on this machine must not hold ours.
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(Run(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Runs a program to its end: its exit code, -1 when it did not end normally.
  static int Run(const std::string& program, const std::vector<std::string>& arguments) {
    return TestSupport::RunToEnd(program, arguments);
  }

  static int Install(const std::string& name, uint16_t port) {
    return Run(KESTRUNE_INSTALLER_PROGRAM,
               {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log", "--destination",
                root_ + "/" + name, "--hiddenProcessing", "1", "--hiddenPort", std::to_string(port)});
  }

  // The run's message log, shown when a run ends otherwise than expected.
  static std::string MessageLog(const std::string& name) { return ReadText(root_ + "/" + name + ".log"); }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string root_;
};

std::string HiddenInstallTest::root_;

TEST_F(HiddenInstallTest, ReportsFromHelloToFinishedAndTakesAToggle) {
  LauncherPeer peer({"--after", "3", "toggle"});
  ASSERT_NE(peer.port(), 0);
  EXPECT_EQ(Install("game", peer.port()), 0) << MessageLog("game");
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(Run(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", root_ + "/game"}), 0);

  const std::vector<std::string> lines = peer.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "hello length=52 type=28672");
  const std::vector<LoggedMessage> messages = peer.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0].type, 0x8001u);
  EXPECT_EQ(messages[0].params[0], 1001u);
  EXPECT_NE(messages[0].params[1], 0u);
  EXPECT_EQ(messages[0].serial, 1u);
  size_t progress = 0, texts = 0, finished = 0, results = 0;
  unsigned last = 0;
  for (const LoggedMessage& m : messages) {
    if (m.type == 0x8003) {
      ++progress;
      EXPECT_GE(m.params[0], last);  // never backwards
      EXPECT_EQ(m.params[1], 1000000u);
      last = m.params[0];
    } else if (m.type == 0x8004 && m.params[0] == 1) {
      // The result the sheet would show, though the run has a message log: title, "||", the messages.
      ++results;
      EXPECT_NE(m.payload.find(Hex("||The sample product was installed.\n", true)), std::string::npos) << m.payload;
    } else if (m.type == 0x8004) {
      ++texts;
      EXPECT_EQ(m.params[0], 0u);
      EXPECT_EQ(m.size, m.params[4] + m.params[5] + 2);
    } else if (m.type == 0x8002) {
      ++finished;
      EXPECT_EQ(m.params[0], 1u);
      EXPECT_EQ(m.size, 0u);
    }
  }
  EXPECT_GT(progress, 1u);
  EXPECT_EQ(last, 1000000u);
  EXPECT_GT(texts, 0u);
  EXPECT_EQ(results, 1u);
  EXPECT_GE(finished, 1u);
  EXPECT_EQ(messages.back().type, 0x8002u);
}

TEST_F(HiddenInstallTest, AStopFromTheLauncherEndsTheRunStoppedAndRolledBack) {
  LauncherPeer peer({"--after", "400", "stop"});
  ASSERT_NE(peer.port(), 0);
  EXPECT_EQ(Install("stopped", peer.port()), 2) << MessageLog("stopped");
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/stopped/Data.VKA"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/stopped/Update.VKA"));
  // Nothing after the stop announces an end: no finished message.
  for (const LoggedMessage& m : peer.Messages()) EXPECT_NE(m.type, 0x8002u);
}

TEST_F(HiddenInstallTest, AnotherUserInstallsFromAReadOnlyMediumForItsOwnLauncher) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  LauncherPeer peer({}, TestSupport::AsNobody());
  ASSERT_NE(peer.port(), 0);
  const std::string game = other.User() + "/game";
  EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--errors", game + ".log", "--destination",
                                                   game, "--hiddenProcessing", "1", "--hiddenPort",
                                                   std::to_string(peer.port())}),
            0)
      << ReadText(other.User() + "/run.out") << ReadText(game + ".log");
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(Run(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", game}), 0);
  struct stat installed {};
  ASSERT_EQ(stat((game + "/Data.VKA").c_str(), &installed), 0);
  EXPECT_EQ(installed.st_uid, TestSupport::NobodyUid());
  const std::vector<LoggedMessage> messages = peer.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().type, 0x8002u);  // finished
  EXPECT_EQ(messages.back().params[0], 1u);
}

// A hidden run that fails still tells its launcher that it finished, as the last message: a
// destination the folder check refuses (the home folder itself), and a medium without its data archive.
TEST_F(HiddenInstallTest, AFailedRunTellsItsLauncherItFinished) {
  const std::string partial = root_ + "/partial/";
  std::filesystem::create_directories(partial);
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/sample/medium")) {
    if (entry.path().filename() != "SampleData.VKA") std::filesystem::copy(entry.path(), partial + entry.path().filename().string());
  }
  struct Case {
    const char* name;
    std::string medium;
    std::string destination;
  };
  const Case cases[] = {
      {"home folder", root_ + "/sample/medium/", root_ + "/home"},
      {"no data archive", partial, root_ + "/partial-game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherPeer peer({});
    ASSERT_NE(peer.port(), 0);
    const std::string log = root_ + "/failed.log";
    std::filesystem::remove(log);
    EXPECT_EQ(Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", c.medium, "--errors", log, "--destination", c.destination,
                                               "--hiddenProcessing", "1", "--hiddenPort", std::to_string(peer.port())}),
              1)
        << ReadText(log);
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(c.destination + "/Data.VKA"));
    const std::vector<LoggedMessage> messages = peer.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().type, 0x8002u) << ReadText(log);  // finished
    EXPECT_EQ(messages.back().params[0], 1u);
  }
}

}  // namespace
