// Shared by the tests of the install, the install thread and the end of a run: a conflict manager and
// an install log file that record what the engine asks of them, and a fixture with an install folder.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/EngineThread.h"
#include "Engine/InstallThread.h"
#include "Engine/InstallerEngine.h"
#include "Engine/ResultFlows.h"
#include "Engine/RunCalls.h"
#include "EngineTestSupport.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Support/ScriptedFrontEnd.h"

namespace EngineTest {

// Shared by the free functions below, which have no object to keep their records in. The fakes
// take the mutex for each access, so calls may come from other threads; it is not recursive, so
// code holding it must not call a fake.
struct FakeConflicts {
  std::mutex mutex;
  int resets = 0;
  int resolves = 0;
  int logs = 0;
  int uncreates = 0;
  // When false, FakeResolve also adds one error to the caller's list, so the failure comes with a
  // message.
  bool resolveResult = true;
  std::vector<InstallerStatus> uncreateStatuses;
  std::function<void()> onResolve;
  // The install log file.
  bool logEmpty = true;
  std::string logFileName;
  std::vector<std::string> logWrites;
  int logClears = 0;

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    resets = resolves = logs = uncreates = logClears = 0;
    resolveResult = true;
    uncreateStatuses.clear();
    onResolve = nullptr;
    logEmpty = true;
    logFileName.clear();
    logWrites.clear();
  }
};
inline FakeConflicts& Fakes() {
  static FakeConflicts fakes;
  return fakes;
}

inline void FakeReset() {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  ++Fakes().resets;
}
// The script is copied under the lock and the action runs after the lock is released. An action
// may therefore call other fakes or wait for another thread without a deadlock.
inline bool FakeResolve(std::vector<InstallerStatus>& errors) {
  std::function<void()> action;
  bool result = true;
  {
    std::lock_guard<std::mutex> lock(Fakes().mutex);
    ++Fakes().resolves;
    action = Fakes().onResolve;
    // Read before the action runs, so an action that changes resolveResult affects the next call,
    // not this one.
    result = Fakes().resolveResult;
    if (!result) errors.push_back(InstallerStatus("{CouldntRename} (ConflictManager::ResolveConflicts/1)"));
  }
  if (action) action();
  return result;
}
inline void FakeLogChanges() {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  ++Fakes().logs;
}
inline void FakeUncreate(std::vector<InstallerStatus>& errors) {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  ++Fakes().uncreates;
  // Appends to the list, keeping errors the caller already collected.
  errors.insert(errors.end(), Fakes().uncreateStatuses.begin(), Fakes().uncreateStatuses.end());
}
inline bool FakeLogIsEmpty() {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  return Fakes().logEmpty;
}
inline void FakeLogClear() {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  // Clearing makes the log report itself empty again. Writing does not change that flag, so a test
  // that needs a log with content sets logEmpty to false itself.
  Fakes().logEmpty = true;
  ++Fakes().logClears;
}
inline std::string FakeLogFileName() {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  return Fakes().logFileName;
}
inline InstallerStatus FakeLogWrite(const std::string& path) {
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  // Only the path is recorded: no file appears on disk, and the write reports success.
  Fakes().logWrites.push_back(path);
  return InstallerStatus();
}

// The operand is widened before the shift, since shifting a 32-bit int by 40 would be undefined.
// The result is 2^40, against 2^20 from LittleSpace.
inline uint64_t PlentyOfSpace(const char*) { return uint64_t(1) << 40; }
inline uint64_t LittleSpace(const char*) { return 1024 * 1024; }

// The engine, the conflict manager's calls and an install folder "game" under the test's folder.
class InstallFixture : public EngineFixture {
 protected:
  void SetUp() override {
    // Must come first, because it creates the temporary folder that At builds on.
    EngineFixture::SetUp();
    ResetAll();
    ConflictManagerCalls conflicts;
    conflicts.reset = &FakeReset;
    conflicts.resolveConflicts = &FakeResolve;
    conflicts.logChanges = &FakeLogChanges;
    conflicts.uncreateAllObjects = &FakeUncreate;
    SetConflictManagerCalls(conflicts);
    InstallLogFileCalls log;
    log.isEmpty = &FakeLogIsEmpty;
    log.clear = &FakeLogClear;
    log.getFileName = &FakeLogFileName;
    log.writeFile = &FakeLogWrite;
    SetInstallLogFileCalls(log);
    SetFreeSpaceQueryForTesting(&PlentyOfSpace);
    // Runs after the engine reset, so each test starts with zero counts and the default script.
    Fakes().Clear();
    game_ = At("game");
    ASSERT_EQ(mkdir(game_.c_str(), 0755), 0);
    // The umask can strip bits from the mode given to mkdir; chmod sets exactly 0755.
    chmod(game_.c_str(), 0755);
    // Has to follow ResetAll, which clears the symbols and would drop OriginalInstallPath.
    SetInstallFolder(game_);
  }
  void TearDown() override {
    // The fakes are still installed here, so whatever the reset calls through those tables still
    // reaches them.
    ResetAll();
    SetConflictManagerCalls(ConflictManagerCalls());
    SetInstallLogFileCalls(InstallLogFileCalls());
    SetFreeSpaceQueryForTesting(nullptr);
    // Also drops onResolve, whose captures may refer to locals of the finished test.
    Fakes().Clear();
    // Last, since it deletes the temporary folder with the install folder inside it.
    EngineFixture::TearDown();
  }

  static void ResetAll() {
    InstallerEngine& engine = GetInstallerEngine();
    engine.SetFinishing(false);
    engine.Reset();
    engine.SetBusy(false);
    engine.SetNotesPage("");
    engine.SetLastOutcome(InstallerEngine::RunOutcome::kNone);
    ResetEngineThreadForTesting();
    Conditions::ResetForTesting();
    GetSymbols().Clear();
    GetInstallerProductData().Clear();
    GetInstallerState().relaunchAllowed = true;
    GetInstallerState().patchChainMode = 0;
    InstallerMain::ResetCommandLineForTesting();
    // Drop any signal a test left on the events.
    Kestrune::Thread::WaitEventTimeout(0, &engine.GetEngineEvent());
    // A signal left over here could end a wait in the next test too early.
    Kestrune::Thread::WaitEventTimeout(0, &engine.GetResetDoneEvent());
  }

  // The install path in installer form, and "{OriginalInstallPath}" the same.
  static void SetInstallFolder(const std::string& native) {
    // The closing backslash is added here, so callers pass the folder without a trailing
    // separator.
    const std::string path = ToInstallerPath(native) + "\\";
    GetInstallerState().installPath = path;
    GetSymbols().Define("OriginalInstallPath", path);
  }

  static void Touch(const std::string& path, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary) << "x"; }
    // Applied after the file is written and closed, so even a read-only mode such as 0444 works,
    // whatever the umask.
    chmod(path.c_str(), mode);
  }
  static bool Exists(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a symbolic link with a missing target still counts as
    // existing.
    return lstat(path.c_str(), &info) == 0;
  }

  static void ParseArguments(std::vector<std::string> arguments) {
    InstallerMain::ResetCommandLineForTesting();
    // Inserted before the pointers are collected, because growing the vector afterwards could move
    // the strings and leave argv dangling.
    arguments.insert(arguments.begin(), "installer");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null: two arguments plus the program name give 3.
    InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
  }

  std::string game_;
};

}  // namespace EngineTest
