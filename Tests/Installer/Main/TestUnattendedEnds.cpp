// Unattended runs of the installer program that cannot go on end by themselves: patch-on-demand
// (--optout) when no game is found, and a product that does not start its install by itself run
// headless without --destination. Each ends failed (exit code 1) with its reason in the message log and
// on standard output, and a launcher it reports to hears the end; the same for an unprivileged user
// with a root-owned read-only medium. A run that ends on a fatal error says why in the message log and on
// the standard error too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Shared/CommChannel/Support/LauncherPeerProcess.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

extern char** environ;

namespace {

using LauncherTest::LauncherPeer;
using LauncherTest::LoggedMessage;

class UnattendedEndsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-unattended-XXXXXX";
    root_ = mkdtemp(pattern);
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
    // The sample product as one that waits for its window: no "AutostartInstall".
    std::ofstream(root_ + "/ProductData.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\nProductName Sample Product\n"
           "DisplayProductName Sample Product\nProductLocaleCode enUS\nLanguageCode enUS\n</product_data>\n";
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The installer program, headless, in a home of the run's own; its output in <root>/<name>.out. The
  // exit code, -1 when it did not end (killed after about two minutes).
  static int Run(const std::string& name, std::vector<std::string> arguments,
                 const std::vector<std::string>& assignments = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("KESTRUNE_FRONTEND=", 0) == 0) continue;
      environment.push_back(text);
    }
    const std::string home = root_ + "/" + name + "-home";
    std::filesystem::create_directories(home + "/runtime");
    for (const auto& [variable, value] : TestSupport::PrivateHomeVariables(home)) {
      environment.push_back(variable + "=" + value);
    }
    environment.push_back("KESTRUNE_FRONTEND=headless");
    environment.insert(environment.end(), assignments.begin(), assignments.end());
    arguments.insert(arguments.end(), {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log"});
    // The commit fault hook's assignments go to the test build of the program that reads them.
    const char* program = assignments.empty() ? KESTRUNE_INSTALLER_PROGRAM : KESTRUNE_FAULT_HOOKS_PROGRAM;
    const pid_t pid = TestSupport::StartWithOutput(program, arguments, environment, root_ + "/" + name + ".out",
                                                   root_ + "/" + name + ".err");
    return TestSupport::WaitForExit(pid, true);
  }

  static std::string root_;
};

std::string UnattendedEndsTest::root_;

// The two runs that cannot go on, with the product data that waits for its window, and their reasons.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  const char* reason;
};
std::vector<Case> RunsThatCannotGoOn(const std::string& productData) {
  return {{"optout", {"--optout", "lof-final.VKA"}, "Patch-on-demand cannot start"},
          {"window", {"--externalproductdataxml", productData}, "no install folder was given"}};
}

TEST_F(UnattendedEndsTest, RunsThatCannotGoOnEndFailedWithTheirReason) {
  for (const Case& c : RunsThatCannotGoOn(root_ + "/ProductData.xml")) {
    for (const bool launcher : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (launcher ? " with a launcher" : ""));
      const std::string name = std::string(c.name) + (launcher ? "-launcher" : "");
      std::vector<std::string> arguments = c.arguments;
      std::unique_ptr<LauncherPeer> peer;
      if (launcher) {
        peer = std::make_unique<LauncherPeer>(std::vector<std::string>{});
        ASSERT_NE(peer->port(), 0);
        arguments.insert(arguments.end(), {"--hiddenProcessing", "1", "--hiddenPort", std::to_string(peer->port())});
      }
      EXPECT_EQ(Run(name, arguments), 1) << Read(root_ + "/" + name + ".out");
      EXPECT_NE(Read(root_ + "/" + name + ".log").find(c.reason), std::string::npos) << Read(root_ + "/" + name + ".log");
      EXPECT_NE(Read(root_ + "/" + name + ".out").find(c.reason), std::string::npos) << Read(root_ + "/" + name + ".out");
      // Nothing was installed anywhere below the sample's folder.
      EXPECT_FALSE(std::filesystem::exists(root_ + "/sample/medium/Data.VKA.temp"));
      if (launcher) {
        EXPECT_EQ(peer->Wait(), 0);
        size_t finished = 0;
        for (const LoggedMessage& m : peer->Messages()) finished += m.type == 0x8002u ? 1 : 0;
        EXPECT_EQ(finished, 1u);
      }
    }
  }
}

// An automatic install run headless without --destination has no folder to take: it fails (exit code
// 1), saying so on the standard error and in the message log, and is no person's cancel.
TEST_F(UnattendedEndsTest, AnAutomaticInstallWithoutADestinationFailsSayingWhatToGive) {
  EXPECT_EQ(Run("no-destination", {}), 1) << Read(root_ + "/no-destination.out");
  EXPECT_EQ(TestSupport::WithoutDroppedVariables(Read(root_ + "/no-destination.err")),
            "installer: no install folder: give --destination FOLDER\n");
  EXPECT_NE(Read(root_ + "/no-destination.log").find("  ERROR: no install folder: give --destination FOLDER\r\n"),
            std::string::npos)
      << Read(root_ + "/no-destination.log");
  const std::string out = Read(root_ + "/no-destination.out");
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "Install failed.\n") << out;
}

// A hidden run whose launcher is not there says where it looked and why nothing answered there.
TEST_F(UnattendedEndsTest, AHiddenRunWithoutItsLauncherSaysItCouldNotReachIt) {
  // A port of ours that nothing listens on: bound, so that no other program takes it meanwhile.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string game = root_ + "/no-launcher-game";
  EXPECT_EQ(Run("no-launcher", {"--destination", game, "--hiddenProcessing", "1", "--hiddenPort", port}), 1);
  close(held);
  const std::string told = "could not reach the launcher at 127.0.0.1:" + port + ": Connection refused";
  EXPECT_EQ(TestSupport::WithoutDroppedVariables(Read(root_ + "/no-launcher.err")), "installer: " + told + "\n");
  EXPECT_NE(Read(root_ + "/no-launcher.log").find("  ERROR: " + told + "\r\n"), std::string::npos)
      << Read(root_ + "/no-launcher.log");
  EXPECT_FALSE(std::filesystem::exists(game));
}

// A run that ends on a fatal error (a processor fault or a division by zero while it installs, here
// raised by the commit's fault hook before its third change) ends with exit code 1, and both the
// message log and the standard error say that it stopped on a fatal error, with what the fault was and
// that the next start undoes what it left; the next start then leaves nothing of it.
TEST_F(UnattendedEndsTest, AFatalEndSaysWhyInTheMessageLogAndOnTheStandardError) {
  for (const auto& [signal, fault] : {std::pair<int, const char*>{SIGSEGV, "EXC_BAD_ACCESS"}, {SIGFPE, "EXC_ARITHMETIC"}}) {
    SCOPED_TRACE(fault);
    const std::string name = std::string("fatal-") + std::to_string(signal);
    const std::string game = root_ + "/" + name + "-game";
    const std::string step = "KESTRUNE_COMMIT_FAULT_STEP=3";
    const std::string how = "KESTRUNE_COMMIT_FAULT_SIGNAL=" + std::to_string(signal);
    EXPECT_EQ(Run(name, {"--destination", game}, {step, how}), 1) << Read(root_ + "/" + name + ".err");
    const std::string reason = "The installer stopped on a fatal error (ERROR #1 (0x13370001) Fatal Exception: ";
    const std::string log = Read(root_ + "/" + name + ".log");
    const std::string err = Read(root_ + "/" + name + ".err");
    for (const std::string& said : {log, err}) {
      EXPECT_NE(said.find(reason + fault), std::string::npos) << said;
      EXPECT_NE(said.find("The next start of the installer undoes what the run left."), std::string::npos) << said;
    }
    EXPECT_NE(log.find("  ERROR: " + reason), std::string::npos) << log;
    EXPECT_NE(err.find("installer: " + reason), std::string::npos) << err;
    // The next start (of the same user) removes what the run had made.
    Run(name, {"--destination", root_ + "/" + name + "-other"});
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      EXPECT_NE(entry.path().filename().string().rfind(name + "-game", 0), 0u) << "left: " << entry.path();
    }
  }
}

TEST_F(UnattendedEndsTest, AnotherUsersRunsFromAReadOnlyMediumEndTheSameWay) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  const std::string productData = other.ReadOnlyCopy(root_ + "/ProductData.xml", "ProductData.xml");
  ASSERT_FALSE(productData.empty());
  for (Case& c : RunsThatCannotGoOn(productData)) {
    SCOPED_TRACE(c.name);
    const std::string log = other.User() + "/" + c.name + ".log", output = std::string(c.name) + ".out";
    c.arguments.insert(c.arguments.end(), {"--path", other.Medium(), "--errors", log});
    EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, c.arguments, {"KESTRUNE_FRONTEND=headless"}, output), 1);
    EXPECT_NE(Read(log).find(c.reason), std::string::npos) << Read(log);
    EXPECT_NE(Read(other.User() + "/" + output).find(c.reason), std::string::npos) << Read(other.User() + "/" + output);
  }
}

}  // namespace
