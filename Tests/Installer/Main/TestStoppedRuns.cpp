// Runs of the installer program that are stopped: by SIGINT or SIGTERM as a target archive is closed
// after its last entry, by a stop that comes during start-up (also before the program's handler is in
// place, and before its code runs at all), and by a launcher that goes away during a hidden install. Each ends with exit code 2 and
// "Install stopped.", and leaves the install folder exactly as it found it: no archive, no working
// name, no write-cache backup. Stops that keep coming from the commit to the program's exit change
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Shared/CommChannel/Support/LauncherPeerProcess.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SanitizerBuild.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// What a folder holds, object by object: its kind, size, inode, mode and (for files) modification
// time, so that anything made, removed, replaced or changed shows.
using Snapshot = std::map<std::string, std::tuple<int, uintmax_t, ino_t, mode_t, int64_t>>;

Snapshot Take(const std::string& folder) {
  Snapshot snapshot;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    // A folder's own size and time change with every name made and removed in it, also by a roll-back.
    const bool isFolder = S_ISDIR(st.st_mode);
    snapshot[fs::relative(it->path(), folder).string()] = std::make_tuple(
        static_cast<int>(st.st_mode & S_IFMT), isFolder ? 0 : static_cast<uintmax_t>(st.st_size), st.st_ino,
        st.st_mode & 07777, isFolder ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return snapshot;
}

std::string Names(const Snapshot& snapshot) {
  std::string names;
  for (const auto& entry : snapshot) names += entry.first + "\n";
  return names;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// Whether the process has the signal pending (not yet taken by its handler), from /proc.
bool SignalPending(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ull << (signal - 1);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

// Whether the process is held by a stop signal (state T), from /proc.
bool IsHeld(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// Whether the process's main thread blocks the signal, from /proc.
bool BlocksSignal(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

// Waits until the process is held by a stop signal (at most about two minutes); false when it ended
// first or was never held.
bool WaitUntilHeld(pid_t pid) {
  for (int i = 0; i < 12000 && !TestSupport::HasEnded(pid); ++i) {
    if (IsHeld(pid)) return true;
    usleep(10000);
  }
  return false;
}

// Whether the process catches the signal with a handler of its own, from /proc.
bool CatchesSignal(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

class StoppedRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-stopped-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--small", root_ + "/sample"}), 0);
    // The installed product that the stopped runs would replace.
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--errors",
                                                                 root_ + "/base.log", "--destination", root_ + "/base"}),
              0)
        << ReadText(root_ + "/base.log");
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A copy of the installed product (objects of its own) at the name.
  static std::string Prepare(const std::string& name) {
    const std::string game = root_ + "/" + name;
    std::error_code ignored;
    fs::remove_all(game, ignored);
    fs::copy(root_ + "/base", game, fs::copy_options::recursive);
    return game;
  }

  // Starts the installer on the sample medium into game, with the environment of the test process and
  // the assignments given (the fault hooks', which the tests' build of the program has): its pid. Its
  // output goes to <game>.out.
  static pid_t Start(const std::string& game, const std::vector<std::string>& extraArguments,
                     const std::vector<std::string>& assignments = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), assignments.begin(), assignments.end());
    std::vector<std::string> arguments = {"--path", root_ + "/sample/medium/", "--errors", game + ".log",
                                          "--destination", game};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    const char* program = assignments.empty() ? KESTRUNE_INSTALLER_PROGRAM : KESTRUNE_FAULT_HOOKS_PROGRAM;
    return TestSupport::StartWithOutput(program, arguments, environment, game + ".out", game + ".err");
  }

  // The end of a stopped run: exit code 2, "Install stopped." as the last line, the folder as before, no
  // temporary data folder left.
  static void ExpectStopped(pid_t pid, const std::string& game, const Snapshot& before) {
    EXPECT_EQ(TestSupport::WaitForExit(pid, true), 2)
        << ReadText(game + ".out") << ReadText(game + ".log") << ReadText(game + ".err");
    EXPECT_EQ(LastLine(ReadText(game + ".out")), "Install stopped.") << ReadText(game + ".out");
    const Snapshot after = Take(game);
    EXPECT_EQ(after, before) << "before:\n" << Names(before) << "after:\n" << Names(after);
    const std::string state = root_ + "/home/state/Kestrune Installer";
    EXPECT_TRUE(!fs::exists(state) || fs::is_empty(state)) << Names(Take(state));
  }

  // Starts the installer into game held (SIGSTOP through the fault hook) at the given step of the
  // conflict manager's disk, then sends the signal every 100 microseconds from there until the program
  // has ended (at most about a minute): its pid, to be reaped; 0 when it was never held. *sent: how
  // many signals reached it.
  static pid_t StopEverFrom(const std::string& game, int step, int signal, long* sent) {
    const pid_t pid = Start(game, {}, {"KESTRUNE_COMMIT_FAULT_STEP=" + std::to_string(step),
                                       "KESTRUNE_COMMIT_FAULT_SIGNAL=" + std::to_string(SIGSTOP)});
    if (pid <= 0 || !WaitUntilHeld(pid)) return 0;
    std::atomic<long> count{0};
    std::thread stopper([&] {
      // Until the program has ended (it is reaped only by the caller).
      for (int i = 0; i < 600000 && !TestSupport::HasEnded(pid); ++i) {
        if (kill(pid, signal) == 0) count.fetch_add(1);
        usleep(100);
      }
    });
    kill(pid, SIGCONT);
    stopper.join();
    *sent = count.load();
    return pid;
  }

  static std::string root_;
};

std::string StoppedRunTest::root_;

// A stop signal held at the close of a target archive, after its last entry: the run is rolled back and
// the archive library's write-cache backup goes with the working archive, also when a file of the
// user's took the working name, so the run wrote under a unique one.
TEST_F(StoppedRunTest, AStopAtAnArchivesCloseLeavesTheFolderAsItWas) {
  struct Case {
    const char* archive;
    int signal;
    bool userFileAtWorkingName;
  };
  const Case cases[] = {
      {"Data.VKA", SIGINT, false},
      {"Update.VKA", SIGTERM, false},
      {"Data.VKA", SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + std::to_string(c.signal) + (c.userFileAtWorkingName ? " unique" : ""));
    const std::string game = Prepare("close");
    if (c.userFileAtWorkingName) std::ofstream(game + "/" + c.archive + ".temp") << "the user's own file\n";
    const Snapshot before = Take(game);
    const pid_t pid = Start(game, {}, {std::string("KESTRUNE_RELEASE_FAULT_ARCHIVE=") + c.archive,
                                       "KESTRUNE_COMMIT_FAULT_SIGNAL=" + std::to_string(c.signal)});
    ASSERT_GT(pid, 0);
    ExpectStopped(pid, game, before);
    // The archive's last entry had gone in: the stop came at its close.
    EXPECT_NE(ReadText(game + ".err").find("installer: the release fault hook sends signal " + std::to_string(c.signal) +
                                           " at the close of \"" + c.archive + "\"\n"),
              std::string::npos)
        << ReadText(game + ".out") << ReadText(game + ".err");
  }
}

// A stop that comes during start-up ends the run like any other stop: as soon as the program catches
// the signal; while it waits for a launcher that never answers its registration (start-up then fails
// on the launcher, and the stop still decides the result); and a launcher's stop right after it
// answered the registration.
TEST_F(StoppedRunTest, AStopDuringStartUpEndsTheRunStopped) {
  {
    SCOPED_TRACE("SIGTERM once caught");
    const std::string game = Prepare("early");
    const Snapshot before = Take(game);
    const pid_t pid = Start(game, {});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(LauncherTest::WaitFor([&] { return CatchesSignal(pid, SIGTERM) || TestSupport::HasEnded(pid); }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ExpectStopped(pid, game, before);
  }
  {
    SCOPED_TRACE("SIGTERM while registering");
    LauncherTest::LauncherPeer peer({"--answer", "never"});
    ASSERT_NE(peer.port(), 0);
    const std::string game = Prepare("registering");
    const Snapshot before = Take(game);
    const pid_t pid = Start(game, {"--hiddenProcessing", "1", "--hiddenPort", std::to_string(peer.port())});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(LauncherTest::WaitFor([&] { return !peer.Messages().empty(); }));
    EXPECT_EQ(peer.Messages()[0].type, 0x8001u);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Taken by the program's handler while it still waits for the answer.
    EXPECT_TRUE(LauncherTest::WaitFor([&] { return !SignalPending(pid, SIGTERM); }));
    ExpectStopped(pid, game, before);
  }
  {
    SCOPED_TRACE("the launcher's stop");
    LauncherTest::LauncherPeer peer({"--after", "1", "stop"});
    ASSERT_NE(peer.port(), 0);
    const std::string game = Prepare("launcher");
    const Snapshot before = Take(game);
    const pid_t pid = Start(game, {"--hiddenProcessing", "1", "--hiddenPort", std::to_string(peer.port())});
    ASSERT_GT(pid, 0);
    ExpectStopped(pid, game, before);
    EXPECT_EQ(peer.Wait(), 0);
    for (const LauncherTest::LoggedMessage& m : peer.Messages()) EXPECT_NE(m.type, 0x8002u);  // no "finished"
  }
}

// Whether the process runs the program (its exec is done), from /proc: until then it is the test's
// own fork, whose signal mask says nothing of the program's.
bool RunsProgram(pid_t pid, const std::string& program) {
  std::error_code error;
  const fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && fs::equivalent(image, program, error) && !error;
}

// A stop that comes before the program has put its handler in place: the program holds the stop
// signals blocked from its very start, so the stop waits for the handler and ends the run like any
// other, instead of ending the program by the signal. The moment is short and /proc is read from
// outside, so a run whose moment was missed is ended and started again (at most 50 times).
TEST_F(StoppedRunTest, AStopBeforeTheHandlerIsInPlaceEndsTheRunStopped) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    bool blockedOnly = false;
    for (int attempt = 0; attempt < 50 && !blockedOnly; ++attempt) {
      const std::string game = Prepare("before-handler");
      const Snapshot before = Take(game);
      const pid_t pid = Start(game, {});
      ASSERT_GT(pid, 0);
      // The moment between the block and the handler, looked for as closely as /proc allows.
      for (long i = 0; i < 2000000 && !blockedOnly; ++i) {
        if (TestSupport::HasEnded(pid)) break;
        if (!RunsProgram(pid, KESTRUNE_INSTALLER_PROGRAM)) continue;
        if (CatchesSignal(pid, signal)) break;
        blockedOnly = BlocksSignal(pid, signal) && !CatchesSignal(pid, signal);
      }
      if (!blockedOnly) {
        kill(pid, SIGKILL);
        TestSupport::WaitForExit(pid, true);
        continue;
      }
      ASSERT_EQ(kill(pid, signal), 0);
      ExpectStopped(pid, game, before);
    }
    EXPECT_TRUE(blockedOnly) << "the program did not hold the signal blocked before it caught it";
  }
}

// A stop that comes before the program runs any code of its own (the system is still loading its
// libraries, the window system's among them: some tens of milliseconds) ends the process by the
// signal, as the README says; nothing has been touched then: the folder is as it was and no temporary
// data is left. A run whose moment was missed is ended and started again (at most 50 times).
TEST_F(StoppedRunTest, AStopWhileTheLibrariesLoadEndsTheProcessTouchingNothing) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    bool loading = false;
    for (int attempt = 0; attempt < 50 && !loading; ++attempt) {
      const std::string game = Prepare("loading");
      const Snapshot before = Take(game);
      const pid_t pid = Start(game, {});
      ASSERT_GT(pid, 0);
      for (long i = 0; i < 2000000 && !loading; ++i) {
        if (TestSupport::HasEnded(pid)) break;
        if (!RunsProgram(pid, KESTRUNE_INSTALLER_PROGRAM)) continue;
        if (BlocksSignal(pid, signal) || CatchesSignal(pid, signal)) break;
        loading = kill(pid, signal) == 0;
      }
      int status = 0;
      if (!loading) kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (!loading) continue;
      // The program's block may still have come first; then it stops the run as any stop does.
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 2) << ReadText(game + ".out");
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      }
      EXPECT_EQ(Take(game), before);
      const std::string state = root_ + "/home/state/Kestrune Installer";
      EXPECT_TRUE(!fs::exists(state) || fs::is_empty(state)) << Names(Take(state));
    }
    EXPECT_TRUE(loading) << "no moment before the program blocked the signal was met";
  }
}

// Stops that keep coming while the run ends, from its commit (which they cannot stop) to the
// program's exit, as the front end and the engine's services go: none of them changes the result,
// the run ends "Install succeeded." with exit code 0 and its install whole.
TEST_F(StoppedRunTest, StopsAsTheRunEndsChangeNothing) {
  // The first step of the fault hook that belongs to the commit: the first whose stop is ignored (the
  // steps before it make the install's temporary objects).
  int commitStep = 0;
  for (int step = 1; step <= 40 && commitStep == 0; ++step) {
    const std::string game = Prepare("find-commit");
    const pid_t pid = Start(game, {}, {"KESTRUNE_COMMIT_FAULT_STEP=" + std::to_string(step),
                                       "KESTRUNE_COMMIT_FAULT_SIGNAL=" + std::to_string(SIGINT)});
    const int code = TestSupport::WaitForExit(pid, true);
    ASSERT_TRUE(code == 0 || code == 2) << ReadText(game + ".out");
    if (code == 0) commitStep = step;
  }
  ASSERT_GT(commitStep, 1);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const std::string game = Prepare("ending");
    long sent = 0;
    const pid_t pid = StopEverFrom(game, commitStep, signal, &sent);
    ASSERT_GT(pid, 0) << ReadText(game + ".out");
    EXPECT_EQ(TestSupport::WaitForExit(pid, true), 0) << ReadText(game + ".out") << ReadText(game + ".err");
    EXPECT_EQ(LastLine(ReadText(game + ".out")), "Install succeeded.") << ReadText(game + ".err");
    EXPECT_GT(sent, 10);
    EXPECT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", game}), 0);
  }
}

// Stops that keep coming from the making of the install's temporary objects (before the install
// thread starts) to the program's exit: every run ends stopped, the folder as it was. A stop between
// the checks and the install thread's start found the engine idle and reset it under the starting
// install ("The disk is too full", a crash).
TEST_F(StoppedRunTest, StopsFromBeforeTheInstallEndItStopped) {
  // Four runs of each signal; the sanitizer builds, whose runs take many times as long, one.
  const int runs = KestruneTest::kUnderSanitizer ? 1 : 4;
  for (int run = 0; run < runs; ++run) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") + " run " + std::to_string(run));
      const std::string game = Prepare("early-stream");
      const Snapshot before = Take(game);
      long sent = 0;
      const pid_t pid = StopEverFrom(game, 1, signal, &sent);
      ASSERT_GT(pid, 0) << ReadText(game + ".out");
      ExpectStopped(pid, game, before);
    }
  }
}

// A hidden install whose launcher closes the channel during the install: the next progress report
// cannot be sent, and that stops the install, rolled back. The run holds itself (SIGSTOP, through the
// release fault hook) as "Data.VKA" is released after its last entry, and goes on only once the
// launcher has read its messages and closed its end: so the launcher goes while progress is still to
// be reported, however the two processes are scheduled.
TEST_F(StoppedRunTest, AHiddenInstallStopsWhenItsLauncherGoes) {
  LauncherTest::LauncherPeer peer({"--after", "3", "close"});
  ASSERT_NE(peer.port(), 0);
  const std::string game = Prepare("gone");
  const Snapshot before = Take(game);
  const pid_t pid = Start(game, {"--hiddenProcessing", "1", "--hiddenPort", std::to_string(peer.port())},
                          {"KESTRUNE_RELEASE_FAULT_ARCHIVE=Data.VKA",
                           "KESTRUNE_COMMIT_FAULT_SIGNAL=" + std::to_string(SIGSTOP)});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntilHeld(pid)) << ReadText(game + ".out");
  ASSERT_TRUE(LauncherTest::WaitFor([&] { return peer.Messages().size() >= 3u; }));
  EXPECT_EQ(peer.Wait(), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ExpectStopped(pid, game, before);
}

}  // namespace
