// The installer program run by root with another user's environment kept (sudo -E, su without "-"):
// HOME, an XDG folder or the X display it names belong to that user ("nobody"), who has planted links
// there or drives the display. The run takes its per-user folders from root's home in the password
// database (here an empty private tmpfs over it, in a mount namespace of the run's own), opens no window
// on that user's display, says each once, and writes nothing where the planted links point.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/ReportingChild.h"
#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"
#include "Support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ShellQuoted;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every name below folder, as paths relative to it, sorted.
std::vector<std::string> NamesBelow(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    names.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class RootEnvironmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-rootenv-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0755);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void SetUp() override {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty()) GTEST_SKIP() << why;
    if (TestSupport::RunToEnd("/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount -t tmpfs none /root"}) != 0)
      GTEST_SKIP() << "no mount namespace with a tmpfs over /root here";
    // Root's own files, which nobody else may read or write, and the other user's home.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    case_ = root_ + "/" + name;
    rootOnly_ = case_ + "/root-only";
    fs::create_directories(rootOnly_);
    chmod(case_.c_str(), 0755);
    chmod(rootOnly_.c_str(), 0700);
    std::ofstream(rootOnly_ + "/secret") << "mine\n";
    chmod((rootOnly_ + "/secret").c_str(), 0600);
    userHome_ = case_ + "/user";
    fs::create_directories(userHome_);
    ASSERT_TRUE(TestSupport::GiveToNobody(userHome_));
  }

  // Runs the installer on the sample medium as root with exactly the environment given, in a mount
  // namespace whose /root is an empty tmpfs (mode 0700): its exit code. Its output goes to
  // <case>/run.out and run.err, and the names the run left below /root to <case>/roothome.
  int InstallAsRoot(const std::vector<std::string>& environment) {
    const std::string game = case_ + "/game";
    // A windowed run would wait for a person: it is stopped after a while.
    // The single-instance lock of the run's own, so runs of other tests beside it do not meet it.
    const std::string runtime = case_ + "/runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    std::string script = "mount --make-rprivate / && mount -t tmpfs -o mode=0700 none /root || exit 99; "
                         "timeout -s KILL 60 env -i XDG_RUNTIME_DIR=" +
                         ShellQuoted(runtime);
    // The sanitizers' settings of the test's run go along; GDK's probe of GL stays off, whose driver's
    // one-time allocations a sanitizer build's leak checker would report.
    std::vector<std::string> variables = environment;
    for (const std::string& setting : KestruneTest::SanitizerSettings()) variables.push_back(setting);
    variables.push_back("GDK_GL=disable");
    for (const std::string& variable : variables) script += " " + ShellQuoted(variable);
    for (const std::string& argument : {std::string(KESTRUNE_INSTALLER_PROGRAM), std::string("--path"),
                                        root_ + "/sample/medium/", std::string("--destination"), game})
      script += " " + ShellQuoted(argument);
    script += " > " + ShellQuoted(case_ + "/run.out") + " 2> " + ShellQuoted(case_ + "/run.err");
    script += "; code=$?; cd /root && find . > " + ShellQuoted(case_ + "/roothome") + "; exit $code";
    return TestSupport::RunToEnd("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script});
  }

  // The run's standard error and output, for failure messages.
  std::string Output() const { return Read(case_ + "/run.err") + Read(case_ + "/run.out"); }

  static std::string root_;
  std::string case_, rootOnly_, userHome_;
};

std::string RootEnvironmentTest::root_;

// The other user's links at the state folder, at the log in it, at the temporary data folders' folder
// and at the shared data folder: root's run writes below root's own home instead, says so in one line,
// installs, and leaves the root-only folder as it was.
TEST_F(RootEnvironmentTest, AnotherUsersHomeGivesNoPerUserFolder) {
  struct Case {
    const char* name;
    std::string plant;  // the other user's steps, in its home (the working folder)
    std::vector<std::string> variables;
  };
  const std::string secret = rootOnly_ + "/secret";
  const std::vector<Case> cases = {
      {"a link at .local/state", "mkdir -p .local && ln -s " + ShellQuoted(rootOnly_) + " .local/state", {}},
      {"a link at the log, XDG_STATE_HOME set",
       "mkdir -p state/Kestrune && ln -s " + ShellQuoted(secret) + " state/Kestrune/Installer.log",
       {"XDG_STATE_HOME=" + userHome_ + "/state"}},
      {"a link at the temporary data folders' folder, XDG_STATE_HOME set",
       "mkdir -p state && ln -s " + ShellQuoted(rootOnly_) + " 'state/Kestrune Installer'",
       {"XDG_STATE_HOME=" + userHome_ + "/state"}},
      {"a link at the shared data folder", "mkdir -p .local && ln -s " + ShellQuoted(rootOnly_) + " .local/share", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(TestSupport::RunAsNobody("cd " + ShellQuoted(userHome_) + " && " + c.plant), 0);
    std::vector<std::string> environment = {"HOME=" + userHome_, "PATH=/usr/bin:/bin",
                                            "KESTRUNE_SHARED_FOLDER=" + case_ + "/shared"};
    environment.insert(environment.end(), c.variables.begin(), c.variables.end());
    EXPECT_EQ(InstallAsRoot(environment), 0) << Output();
    EXPECT_EQ(NamesBelow(rootOnly_), std::vector<std::string>{"secret"});
    EXPECT_EQ(Read(secret), "mine\n");
    const std::string err = Read(case_ + "/run.err");
    EXPECT_NE(err.find("installer: running as root, the per-user folders are taken from root's home \"/root\""),
              std::string::npos)
        << err;
    // Once, naming what it refused.
    EXPECT_EQ(err.find("per-user folders"), err.rfind("per-user folders")) << err;
    // The log and the message log went to root's own state folder, and the temporary data folder went
    // with the run.
    const std::string left = Read(case_ + "/roothome");
    EXPECT_NE(left.find("./.local/state/Kestrune/Installer.log"), std::string::npos) << left;
    EXPECT_NE(left.find("./.local/state/Kestrune Installer Messages.log"), std::string::npos) << left;
    EXPECT_EQ(left.find("Temporary Data"), std::string::npos) << left;
    EXPECT_TRUE(fs::is_regular_file(case_ + "/game/Data.VKA")) << Output();
    std::error_code ignored;
    fs::remove_all(case_ + "/game", ignored);
    ASSERT_EQ(TestSupport::RunAsNobody("cd " + ShellQuoted(userHome_) + " && rm -rf .local state"), 0);
  }
}

// A root run with a home of root's own (below a sticky folder such as /tmp) keeps it, and says nothing.
TEST_F(RootEnvironmentTest, RootsOwnHomeIsKept) {
  const std::string home = case_ + "/roots";
  fs::create_directories(home);
  EXPECT_EQ(InstallAsRoot({"HOME=" + home, "PATH=/usr/bin:/bin", "KESTRUNE_SHARED_FOLDER=" + case_ + "/shared"}), 0)
      << Output();
  EXPECT_EQ(Read(case_ + "/run.err").find("per-user folders"), std::string::npos) << Output();
  EXPECT_TRUE(fs::is_regular_file(home + "/.local/state/Kestrune/Installer.log"));
  EXPECT_EQ(Read(case_ + "/roothome"), ".\n");
}

// An X server of the other user's, as its session's display is (no authority asked for), which writes
// every client it lets in to the log (nobody's file): its display name, empty when it did not start;
// the pid goes to *pid, to end and reap.
std::string StartOtherUsersXServer(const std::string& log, pid_t* pid) {
  const std::string program = KestruneTest::XvfbServer::Find();
  if (program.empty()) return std::string();
  const std::string fd = std::to_string(KestruneTest::kReportDescriptor);
  const std::string script = "exec \"$0\" \"$@\" 2>" + ShellQuoted(log);
  const char* argv[] = {TestSupport::kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                        script.c_str(), program.c_str(), "-displayfd", fd.c_str(), "-audit", "2", "-nolisten", "tcp",
                        "-noreset", nullptr};
  std::string number;
  *pid = KestruneTest::StartReportingChild(TestSupport::kSetpriv, argv, number);
  if (*pid < 0 || number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::string();
  return ":" + number;
}

// Root's run started on the other user's display, or on root's display with the other user's authority
// file: no window is opened there (the user would read and drive it), the run says so once and
// installs headless. The other user's display is judged before GTK starts: the run never becomes a
// client of that server (whose settings could name modules for GTK to load), and GTK loads none of
// the modules the environment names.
TEST_F(RootEnvironmentTest, AnotherUsersDisplayGetsNoWindow) {
  if (KestruneTest::XvfbServer::Find().empty()) GTEST_SKIP() << "no Xvfb";
  const std::string home = case_ + "/roots";
  fs::create_directories(home);
  pid_t theirs = -1;
  const std::string clients = userHome_ + "/clients.log";
  const std::string otherDisplay = StartOtherUsersXServer(clients, &theirs);
  KestruneTest::XvfbServer own;
  ASSERT_FALSE(otherDisplay.empty());
  ASSERT_TRUE(own.IsRunning());
  ASSERT_EQ(TestSupport::RunAsNobody("touch " + ShellQuoted(userHome_ + "/.Xauthority")), 0);
  // The other user's module, in a folder of theirs.
  const std::string module = userHome_ + "/module.so";
  fs::copy_file(KESTRUNE_MARKER_MODULE, module);
  ASSERT_TRUE(TestSupport::GiveToNobody(module));
  const std::string nobody = std::to_string(TestSupport::NobodyUid());
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    std::string why;
  };
  const Case cases[] = {
      {"the other user's X server", {"DISPLAY=" + otherDisplay}, "its X server runs as user " + nobody},
      {"the other user's X server and a module for GTK",
       {"DISPLAY=" + otherDisplay, "GTK_MODULES=" + module},
       "its X server runs as user " + nobody},
      {"the other user's X server named as the local socket", {"DISPLAY=unix" + otherDisplay + ".0"},
       "its X server runs as user " + nobody},
      {"the other user's authority file",
       {"DISPLAY=" + own.Display(), "XAUTHORITY=" + userHome_ + "/.Xauthority"},
       "its authority file \"" + userHome_ + "\" belongs to user " + nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = {"HOME=" + home, "PATH=/usr/bin:/bin",
                                            "KESTRUNE_SHARED_FOLDER=" + case_ + "/shared"};
    environment.insert(environment.end(), c.variables.begin(), c.variables.end());
    EXPECT_EQ(InstallAsRoot(environment), 0) << Output();
    const std::string err = Read(case_ + "/run.err");
    EXPECT_NE(err.find("installer: running as root, no window is opened on the display \"" +
                       c.variables[0].substr(8) + "\" (" + c.why + "); the run is headless"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("no window"), err.rfind("no window")) << err;
    EXPECT_TRUE(fs::is_regular_file(case_ + "/game/Data.VKA")) << Output();
    EXPECT_FALSE(fs::exists(module + ".loaded")) << "the module was loaded";
    std::error_code ignored;
    fs::remove(module + ".loaded", ignored);
    fs::remove_all(case_ + "/game", ignored);
  }
  // The server let no client in: only the connection that read its user, which sent nothing.
  const std::string seen = Read(clients);
  EXPECT_EQ(seen.find("connected from"), std::string::npos) << seen;
  kill(theirs, SIGTERM);
  TestSupport::WaitForExit(theirs, true);
}

}  // namespace
