// Addresses handed to the desktop: only http, https, ftp and mailto reach the default handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/UI/OpenExternal.h"

using namespace Kestrune::UI;

namespace {

// The list lives outside Record, which has no state of its own, so the test can clear and count
// what the opener received.
std::vector<std::string>& Opened() {
  static std::vector<std::string> opened;
  return opened;
}
// Reports success each time, so a false from OpenExternal in the table test does not come from the
// opener.
bool Record(const std::string& address) {
  Opened().push_back(address);
  return true;
}

TEST(OpenExternal, OnlyWebAndMailAddressesLeaveTheInstaller) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"http://example.test/notes", true},
      {"HTTPS://example.test/", true},
      {"ftp://files.example.test/a.zip", true},
      {"mailto:support@example.test", true},
      {"file:///etc/passwd", false},
      {"FILE:///home/u/run.sh", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ssh://host", false},
      {"steam://run/1", false},
      {"/usr/bin/xterm", false},
      {"relative/page.html", false},
      {"http:/nohost", false},
      {"http://", false},
      {"http:///path", false},
      {"mailto:", false},
      {"ht tp://example.test", false},
      {"1http://example.test", false},
      {"http://example.test/\nfile:///x", false},
      {"", false},
  };
  // The recorder replaces the real opener for the whole table, and the previous one is put back
  // after the loop so that later tests do not keep recording. The loop uses EXPECT, not ASSERT,
  // because a failed ASSERT would return before that.
  ExternalOpener previous = SetExternalOpenerForTesting(&Record);
  for (const Case& c : cases) {
    // Cleared for each address, so the size below counts this call alone: one entry if allowed,
    // none if refused.
    Opened().clear();
    EXPECT_EQ(IsExternalAddressAllowed(c.address), c.allowed) << c.address;
    EXPECT_EQ(OpenExternal(c.address), c.allowed) << c.address;
    EXPECT_EQ(Opened().size(), c.allowed ? 1u : 0u) << c.address;
  }
  SetExternalOpenerForTesting(previous);
}

}  // namespace

#if defined(KESTRUNE_ARGV_RECORDER)

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

// Reads the bytes unchanged, including the NULs that end recorded arguments. A file that can't be
// opened gives an empty string.
std::string ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs in a child process whose home names the suite's recording program as the default handler of
// web and file addresses.
TEST(OpenExternalChild, TheDefaultHandlerGetsWebAddressesOnly) {
  // DefaultHandler sets both variables for its child; in an ordinary run of the suite they are
  // absent and this test skips itself.
  const char* record = getenv("KESTRUNE_ARGV_RECORD");
  if (record == nullptr || getenv("KESTRUNE_OPEN_CHILD") == nullptr) GTEST_SKIP() << "run by OpenExternal.DefaultHandler";
  // A root run opens nothing: the handler is asked for by another user's run.
  if (geteuid() == 0) {
    // The order matters: groups and group id go first, because once the user id is no longer root
    // the process may not change them. Setting the real, effective and saved ids together leaves
    // no root id to return to.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid), 0);
    ASSERT_EQ(setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid), 0);
  }
  EXPECT_FALSE(OpenExternal("file:///etc/hostname"));
  EXPECT_TRUE(OpenExternal("http://example.test/notes?a=1"));
  // The handler runs as a separate process, so its record may appear after OpenExternal returns;
  // the wait is at most 2000 * 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string recorded = ReadRecord(record);
  // The trailing NUL is part of the search, so the recorded argument must end right after "a=1";
  // an address with anything appended would not match.
  EXPECT_NE(recorded.find(std::string("http://example.test/notes?a=1") + '\0'), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("file:"), std::string::npos);
}

// Builds a private desktop configuration in a temporary home, then runs this same test binary
// again with only the child test selected. The separate process lets the environment and user id
// change without touching the rest of the suite.
TEST(OpenExternal, DefaultHandler) {
  char pattern[] = "/tmp/kestrune-open-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  std::filesystem::create_directories(home + "/data/applications");
  std::filesystem::create_directories(home + "/config");
  // The temporary stream closes at the end of the statement, so the entry is on disk before the
  // child starts. text/plain is registered too, so a text file opened by mistake would also reach
  // the recorder.
  std::ofstream(home + "/data/applications/kestrune-record.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << KESTRUNE_ARGV_RECORDER
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;\n";
  std::ofstream(home + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=kestrune-record.desktop\n"
         "x-scheme-handler/https=kestrune-record.desktop\ntext/plain=kestrune-record.desktop\n";
  // Data and configuration lookups all point into the temporary home, which keeps the machine's
  // own default handlers out of the result.
  std::vector<std::string> environment{"XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
                                       "XDG_DATA_DIRS=" + home + "/data", "XDG_CONFIG_DIRS=" + home + "/config",
                                       "HOME=" + home, "KESTRUNE_OPEN_CHILD=1",
                                       "KESTRUNE_ARGV_RECORD=" + home + "/record", "GIO_USE_VFS=local"};
  // Inherited entries with the prefixes set above are dropped, so no name occurs twice with a
  // competing value; the rest pass through unchanged.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("XDG_", 0) == 0 || text.rfind("HOME=", 0) == 0 || text.rfind("KESTRUNE_", 0) == 0) continue;
    environment.push_back(text);
  }
  // Under root the child becomes "nobody", but mkdtemp creates the folder for its owner alone, so
  // everything in it changes hands. The iterator does not visit the home folder itself, hence the
  // separate chown.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const auto& item : std::filesystem::recursive_directory_iterator(home))
      ASSERT_EQ(lchown(item.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  // These pointers refer into the strings of environment, which must not change or grow until the
  // spawn; the null pointer ends the array.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=OpenExternalChild.TheDefaultHandlerGetsWebAddressesOnly";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A skipped child also exits with 0, so the exit status alone is not enough; the record file
  // shows that the handler ran.
  EXPECT_TRUE(std::filesystem::exists(home + "/record"));
  std::filesystem::remove_all(home);
}

}  // namespace

#endif  // KESTRUNE_ARGV_RECORDER

namespace {

// As root the desktop's handler is never started (the browser would run as root): the address is
// refused, with a line saying so.
TEST(OpenExternal, ARootRunOpensNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the test runs as root only";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenExternal("https://example.test/notes"));
  // The whole captured text is compared, so any extra line on stderr fails the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "installer: running as root, \"https://example.test/notes\" is not opened in a browser\n");
}

}  // namespace
