// The installer program run by root with the variables of another user's environment that libraries
// read (su without "-", sudo -E): each points at that user's ("nobody"'s) files, a module that marks
// its loading, a file whose reading shows in its access time, a proxy that records whether it was
// reached. The run loads, reads and writes none of them, says in one line which variables it dropped,
// and still installs; a plain root run (sudo's own environment) says nothing of the kind. The program
// as built has no commit fault hooks: the environment neither kills nor fails its commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Support/CommitFaultSweep.h"
#include "Support/OtherUser.h"
#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) { return TestSupport::ReadWholeFile(path); }

// The access time of a file, in seconds; 0 when it cannot be read.
time_t AccessTime(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_atime : 0;
}

// A display number that no X server of this machine holds (no lock file, no socket).
std::string UnusedDisplay() {
  for (int number = 4000 + getpid() % 1000;; ++number) {
    const std::string n = std::to_string(number);
    if (!fs::exists("/tmp/.X" + n + "-lock") && !fs::exists("/tmp/.X11-unix/X" + n)) return ":" + n;
  }
}

// The byte range a request asks for ("bytes=<first>-<last>"), within a body of size bytes.
bool RangeOf(const StreamingTest::RecordedRequest& request, size_t size, size_t* first, size_t* last) {
  const std::string range = request.Header("Range");
  if (sscanf(range.c_str(), "bytes=%zu-%zu", first, last) != 2 || *first > *last || *first >= size) return false;
  *last = std::min(*last, size - 1);
  return true;
}

class RootHandedEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty()) GTEST_SKIP() << why;
    char pattern[] = "/tmp/kestrune-handed-env-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    chmod(root_.c_str(), 0755);
    home_ = root_ + "/roots";
    fs::create_directories(home_);
    fs::create_directories(root_ + "/runtime");
    chmod((root_ + "/runtime").c_str(), 0700);
    user_ = root_ + "/user";
    fs::create_directories(user_);
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--small", root_ + "/sample"}), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ignored);
  }

  // Runs the installer as root with exactly the environment given (and the sanitizers' settings of the
  // test's run) on the medium: its exit code; its output goes to <root>/run.out and run.err.
  int InstallAsRoot(const std::string& program, const std::string& medium, std::vector<std::string> environment) {
    for (const std::string& setting : KestruneTest::SanitizerSettings()) environment.push_back(setting);
    const pid_t pid = TestSupport::StartWithOutput(
        program, {"--path", medium, "--destination", root_ + "/game", "--errors", root_ + "/messages.log"},
        environment, root_ + "/run.out", root_ + "/run.err");
    return TestSupport::WaitForExit(pid, true);
  }
  std::string Output() const { return Read(root_ + "/run.err") + Read(root_ + "/run.out"); }

  // Root's own environment, as sudo gives it.
  std::vector<std::string> SudoEnvironment() const {
    return {"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8", "USER=root", "LOGNAME=root",
            "SHELL=/bin/sh", "MAIL=/var/mail/root", "SUDO_USER=nobody", "SUDO_UID=65534", "SUDO_GID=65534",
            "SUDO_COMMAND=/bin/installer", "TZ=Europe/Berlin", "COLORTERM=truecolor",
            "XDG_RUNTIME_DIR=" + root_ + "/runtime"};
  }

  std::string root_, home_, user_;
};

// The streamed sample medium, whose archive a server of the test's own on loopback sends, and a proxy
// that records whether it was reached; each variable of the table names the other user's file or the
// proxy. None is loaded, read or written, the dropped line names each, and the install succeeds from
// the server itself.
TEST_F(RootHandedEnvironmentTest, NoVariableOfAnotherUsersEnvironmentReachesTheRun) {
  const std::string archive = Read(root_ + "/sample/server/SampleData.VKA.0");
  ASSERT_FALSE(archive.empty());
  StreamingTest::FaultServer server, proxy;
  ASSERT_TRUE(server.Start([&archive](const StreamingTest::RecordedRequest& request) {
    StreamingTest::FaultReply reply;
    size_t first = 0, last = 0;
    if (request.target != "/SampleData.VKA.0" || !RangeOf(request, archive.size(), &first, &last)) {
      reply.bytes = StreamingTest::HttpResponse(404, "");
    } else {
      reply.bytes = StreamingTest::HttpResponse(
          206, archive.substr(first, last - first + 1),
          "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(archive.size()) + "\r\n");
    }
    return reply;
  }));
  ASSERT_TRUE(proxy.Start([](const StreamingTest::RecordedRequest&) {
    StreamingTest::FaultReply reply;
    reply.bytes = StreamingTest::HttpResponse(502, "");
    return reply;
  }));
  ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--manifest", root_ + "/sample", server.Url("")}), 0);

  // The other user's files: modules that mark their loading, files whose reading shows (their access
  // time set a day before their change, so that any read moves it).
  for (const char* folder : {"gtk/modules", "gio", "shared-parent"}) fs::create_directories(user_ + "/" + folder);
  const std::string marker = KESTRUNE_MARKER_MODULE;
  const std::string provider = user_ + "/provider.so", gtkModule = user_ + "/gtk-module.so";
  const std::string gtkPathModule = user_ + "/gtk/modules/libpathmodule.so", gioModule = user_ + "/gio/libgiomarker.so";
  for (const std::string& copy : {provider, gtkModule, gtkPathModule, gioModule}) fs::copy_file(marker, copy);
  std::ofstream(user_ + "/openssl.cnf") << "openssl_conf = init\n[init]\nproviders = providers\n"
                                           "[providers]\nmarker = marker\n[marker]\nmodule = "
                                        << provider << "\nactivate = 1\n";
  const std::vector<std::string> readFiles = {"openssl.cnf", "loaders.cache", "immodules.cache", "cert.pem", "ca.pem",
                                              "zone"};
  for (const std::string& name : readFiles) {
    if (name != "openssl.cnf") std::ofstream(user_ + "/" + name) << "# " << name << "\n";
  }
  ASSERT_TRUE(TestSupport::GiveToNobody(user_));
  const time_t dayAgo = time(nullptr) - 86400;
  for (const std::string& name : readFiles) {
    const timeval times[2] = {{dayAgo, 0}, {dayAgo + 3600, 0}};
    ASSERT_EQ(utimes((user_ + "/" + name).c_str(), times), 0);
  }
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/";

  struct Row {
    std::vector<std::string> variables;  // "NAME=value"
    std::function<std::string()> reached;  // what of the other user's the run reached; empty: nothing
  };
  const auto loaded = [](const std::string& module) {
    return [module] { return fs::exists(module + ".loaded") ? module + " was loaded" : std::string(); };
  };
  const auto read = [this](const std::string& name) {
    const std::string path = user_ + "/" + name;
    const time_t before = AccessTime(path);
    return [path, before] { return AccessTime(path) != before ? path + " was read" : std::string(); };
  };
  const std::vector<Row> rows = {
      {{"OPENSSL_CONF=" + user_ + "/openssl.cnf"},
       [file = read("openssl.cnf"), module = loaded(provider)] { return file() + module(); }},
      {{"GTK_MODULES=" + gtkModule + ":pathmodule"}, loaded(gtkModule)},
      {{"GTK_PATH=" + user_ + "/gtk"}, loaded(gtkPathModule)},
      {{"GIO_EXTRA_MODULES=" + user_ + "/gio"}, loaded(gioModule)},
      {{"GDK_PIXBUF_MODULE_FILE=" + user_ + "/loaders.cache"}, read("loaders.cache")},
      {{"GTK_IM_MODULE_FILE=" + user_ + "/immodules.cache"}, read("immodules.cache")},
      {{"SSL_CERT_FILE=" + user_ + "/cert.pem"}, read("cert.pem")},
      {{"CURL_CA_BUNDLE=" + user_ + "/ca.pem"}, read("ca.pem")},
      {{"TZ=" + user_ + "/zone"}, read("zone")},
      {{"SSLKEYLOGFILE=" + user_ + "/keys.log"},
       [this] { return fs::exists(user_ + "/keys.log") ? std::string("the key log was made") : std::string(); }},
      {{"http_proxy=" + proxyUrl, "all_proxy=" + proxyUrl},
       [&proxy] { return proxy.Connections() > 0 ? std::string("the proxy was reached") : std::string(); }},
      {{"KESTRUNE_SHARED_FOLDER=" + user_ + "/shared-parent/shared"},
       [this] { return fs::exists(user_ + "/shared-parent/shared") ? std::string("the shared folder was made") : std::string(); }},
  };
  std::vector<std::string> environment = SudoEnvironment();
  std::erase_if(environment, [](const std::string& variable) { return variable.rfind("TZ=", 0) == 0; });  // the row's
  environment.push_back("DISPLAY=" + UnusedDisplay());
  for (const Row& row : rows) environment.insert(environment.end(), row.variables.begin(), row.variables.end());

  const int code = InstallAsRoot(KESTRUNE_INSTALLER_PROGRAM, root_ + "/sample/streamed/", environment);
  EXPECT_EQ(code, 0) << Output();
  const std::string err = Read(root_ + "/run.err");
  const std::string line = "installer: running as root, these variables of the environment are dropped: ";
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << Output();
  EXPECT_EQ(at, err.rfind(line)) << "said more than once: " << err;
  const std::string named = at == std::string::npos ? std::string() : err.substr(at + line.size(), err.find('\n', at) - at - line.size());
  for (const Row& row : rows) {
    const std::string name = row.variables.front().substr(0, row.variables.front().find('='));
    SCOPED_TRACE(name);
    EXPECT_EQ(row.reached(), "") << Output();
    for (const std::string& variable : row.variables) {
      const std::string dropped = variable.substr(0, variable.find('='));
      EXPECT_NE((", " + named + ",").find(", " + dropped + ","), std::string::npos) << named;
    }
  }
  // The sudo environment's own variables are dropped without a word; the archive came from the server.
  for (const std::string quiet : {"USER", "SUDO_USER", "PATH", "HOME", "DISPLAY", "LANG", "TERM", "COLORTERM"}) {
    EXPECT_EQ((", " + named + ",").find(", " + quiet + ","), std::string::npos) << named;
  }
  EXPECT_GT(server.Connections(), 0u);
  EXPECT_NE(Read(root_ + "/run.out").find("Install succeeded."), std::string::npos) << Output();
}

// The shared preferences folder named through another user's link into a folder only root may enter:
// nothing is made there (no world-writable "Kestrune" folder, no preference file), and the dropped line
// names the variable.
TEST_F(RootHandedEnvironmentTest, AnotherUsersSharedFolderGetsNoPreferences) {
  const std::string rootOnly = root_ + "/root-only";
  fs::create_directories(rootOnly);
  chmod(rootOnly.c_str(), 0700);
  ASSERT_TRUE(TestSupport::GiveToNobody(user_));
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + TestSupport::ShellQuoted(rootOnly) + " " + TestSupport::ShellQuoted(user_ + "/link")), 0);
  std::vector<std::string> environment = SudoEnvironment();
  environment.push_back("KESTRUNE_SHARED_FOLDER=" + user_ + "/link/shared");
  EXPECT_EQ(InstallAsRoot(KESTRUNE_INSTALLER_PROGRAM, root_ + "/sample/medium/", environment), 0) << Output();
  EXPECT_TRUE(fs::is_empty(rootOnly)) << Output();
  EXPECT_NE(Output().find("these variables of the environment are dropped: KESTRUNE_SHARED_FOLDER\n"), std::string::npos)
      << Output();
}

// A plain root run, sudo's own environment: installs and says nothing of dropped variables.
TEST_F(RootHandedEnvironmentTest, APlainRootRunSaysNothingOfItsEnvironment) {
  EXPECT_EQ(InstallAsRoot(KESTRUNE_INSTALLER_PROGRAM, root_ + "/sample/medium/", SudoEnvironment()), 0) << Output();
  EXPECT_EQ(Output().find("variables of the environment"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("per-user folders"), std::string::npos) << Output();
  EXPECT_NE(Read(root_ + "/run.out").find("Install succeeded."), std::string::npos) << Output();
}

// The program as built reads no fault hook: a step to kill it at, an error to fail a change with, an
// archive whose release a stop would hold; the install goes through. (The tests' own build of the
// program has them.)
TEST_F(RootHandedEnvironmentTest, TheEnvironmentNeitherKillsNorFailsTheCommit) {
  const std::vector<std::vector<std::string>> hooks = {
      {"KESTRUNE_COMMIT_FAULT_STEP=1", "KESTRUNE_COMMIT_FAULT_SIGNAL=9"},
      {"KESTRUNE_COMMIT_FAULT_STEP=1", "KESTRUNE_COMMIT_FAULT_ERROR=ENOSPC"},
      {"KESTRUNE_RELEASE_FAULT_ARCHIVE=Data.VKA", "KESTRUNE_COMMIT_FAULT_SIGNAL=9"},
  };
  for (const std::vector<std::string>& hook : hooks) {
    SCOPED_TRACE(hook.front());
    std::vector<std::string> environment = SudoEnvironment();
    environment.insert(environment.end(), hook.begin(), hook.end());
    EXPECT_EQ(InstallAsRoot(KESTRUNE_INSTALLER_PROGRAM, root_ + "/sample/medium/", environment), 0) << Output();
    EXPECT_EQ(Output().find("fault hook"), std::string::npos) << Output();
    EXPECT_NE(Read(root_ + "/run.out").find("Install succeeded."), std::string::npos) << Output();
    std::error_code ignored;
    fs::remove_all(root_ + "/game", ignored);
  }
}

}  // namespace
