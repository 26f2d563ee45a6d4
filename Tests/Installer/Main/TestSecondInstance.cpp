// A second installer of the same product ends quietly while the first runs: this test holds the
// sample product's single-instance name as the first installer would, then starts the installer
// program on the sample medium; the same for an unprivileged user, whose first installer a process of
// that user's stands for, and whose runs read a root-owned read-only medium.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Process.h"
#include "Platform/SingleInstance.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kInstanceName[] = "(Kestrune Works) Sample Product Installer";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process of nobody's holding the sample product's single-instance name in nobody's session (its
// runtime folder), as nobody's first installer would. It reports 'r' once it serves and 'w' for each
// wake-up, and ends when the test lets it go (or the test ends).
class NobodysFirstInstance {
 public:
  explicit NobodysFirstInstance(const std::string& runtime) {
    const std::string name = Kestrune::Platform::SingleInstanceSocketName(TestSupport::NobodyUid(), runtime, kInstanceName);
    int report[2], control[2];
    if (pipe(report) != 0) return;
    if (pipe(control) != 0) {
      close(report[0]);
      close(report[1]);
      return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(3);
      close(report[0]);
      close(control[1]);
      if (!TestSupport::BecomeNobody()) _exit(1);
      const int out = report[1];
      Kestrune::Platform::SingleInstance first;
      if (first.Acquire(name, [out] { (void)!write(out, "w", 1); }) != Kestrune::Platform::SingleInstance::Claim::kServing) {
        _exit(2);
      }
      (void)!write(out, "r", 1);
      char byte = 0;
      while (read(control[0], &byte, 1) > 0) {
      }
      first.Release();
      _exit(0);
    }
    close(report[1]);
    close(control[0]);
    report_ = report[0];
    control_ = control[1];
  }
  ~NobodysFirstInstance() { Release(); }

  // Whether the holder reported the byte within a minute.
  bool Reported(char expected) {
    pollfd wait{report_, POLLIN, 0};
    char byte = 0;
    return report_ >= 0 && poll(&wait, 1, 60000) == 1 && read(report_, &byte, 1) == 1 && byte == expected;
  }
  // Lets the holder go: its exit code, -1 when it did not end normally.
  int Release() {
    if (pid_ <= 0) return -1;
    close(control_);
    close(report_);
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1, control_ = -1;
};

class SecondInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-second-XXXXXX";
    root_ = mkdtemp(pattern);
    // The user's session of this test: installers elsewhere on the machine are other sessions.
    TestSupport::UsePrivateHome(root_ + "/home");
    setenv("KESTRUNE_FRONTEND", "headless", 1);
    ASSERT_EQ(Run(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static int Run(const std::string& program, const std::vector<std::string>& arguments) {
    return TestSupport::RunToEnd(program, arguments);
  }
  static int Install(const std::string& name) {
    return Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log",
                                            "--destination", root_ + "/" + name});
  }

  static inline std::string root_;
};

TEST_F(SecondInstanceTest, EndsQuietlyWhileTheFirstRunsAndWakesIt) {
  Kestrune::Platform::SingleInstance first;
  std::atomic<int> wakes{0};
  const std::string name = Kestrune::Platform::SingleInstanceSocketName(kInstanceName);
  ASSERT_EQ(first.Acquire(name, [&] { ++wakes; }), Kestrune::Platform::SingleInstance::Claim::kServing);

  EXPECT_EQ(Install("second"), 1) << "ended before installing";
  EXPECT_FALSE(fs::exists(root_ + "/second/Data.VKA"));
  // Quietly: nothing was shown, so the message log holds nothing.
  EXPECT_TRUE(!fs::exists(root_ + "/second.log") || fs::file_size(root_ + "/second.log") == 0);
  for (int i = 0; i < 20000 && first.ConnectionsHandled() < 1; ++i) usleep(1000);
  EXPECT_EQ(wakes.load(), 1) << "the first instance was woken";

  // Once the first has ended, the next one runs.
  first.Release();
  EXPECT_EQ(Install("next"), 0);
  EXPECT_TRUE(fs::exists(root_ + "/next"));
}

// A second run says what happened: another install is running (this test's process stands for it,
// with no window to bring forward), and this one did nothing. The same outside a desktop session (no
// XDG_RUNTIME_DIR), where the user's runs share one name.
TEST_F(SecondInstanceTest, ASecondRunSaysAnotherInstallIsRunningAndThatItDidNothing) {
  const std::string runtime = getenv("XDG_RUNTIME_DIR") != nullptr ? getenv("XDG_RUNTIME_DIR") : "";
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "in a session" : "without XDG_RUNTIME_DIR");
    if (!session) unsetenv("XDG_RUNTIME_DIR");
    Kestrune::Platform::SingleInstance first;
    ASSERT_EQ(first.Acquire(Kestrune::Platform::SingleInstanceSocketName(kInstanceName), [] {}),
              Kestrune::Platform::SingleInstance::Claim::kServing);
    const std::string name = session ? "told" : "told-outside";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    const pid_t pid = TestSupport::StartWithOutput(
        KESTRUNE_INSTALLER_PROGRAM,
        {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log", "--destination", root_ + "/" + name},
        environment, root_ + "/" + name + ".out", root_ + "/" + name + ".err");
    EXPECT_EQ(TestSupport::WaitForExit(pid, true), 1);
    EXPECT_EQ(ReadText(root_ + "/" + name + ".out"),
              "Another install of this product is running (process " + std::to_string(getpid()) +
                  "); this one did nothing.\n");
    EXPECT_FALSE(fs::exists(root_ + "/" + name + "/Data.VKA"));
    if (!session && !runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
}

TEST_F(SecondInstanceTest, AnotherUsersSecondRunEndsWhileItsFirstRunsAndWakesIt) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  const auto install = [&](const std::string& name) {
    return other.Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--errors", other.User() + "/" + name + ".log",
                                                  "--destination", other.User() + "/" + name},
                     {"KESTRUNE_FRONTEND=headless"});
  };
  NobodysFirstInstance first(other.User() + "/home/runtime");
  ASSERT_TRUE(first.Reported('r'));
  EXPECT_EQ(install("second"), 1) << "ended before installing";
  EXPECT_FALSE(fs::exists(other.User() + "/second/Data.VKA"));
  EXPECT_TRUE(first.Reported('w')) << "the first instance was woken";
  EXPECT_EQ(first.Release(), 0);
  EXPECT_EQ(install("next"), 0);
  EXPECT_TRUE(fs::exists(other.User() + "/next/Data.VKA"));
}

}  // namespace
