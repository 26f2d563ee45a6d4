// Shared by the engine tests: a fixture that puts the process-wide engine records back into their
// starting state around each test, small archives made by the archive library's own writer, scripted
// operations that record what the phases call, and install jobs that report scripted statuses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Engine/StreamingServices.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"

namespace EngineTest {

// What the tests' install log received.
struct LogRecord {
  std::mutex mutex;
  std::vector<InstallerStatus> statuses;
  std::vector<std::string> entries;
};
inline LogRecord& Log() {
  static LogRecord record;
  return record;
}
inline void RecordLogStatus(const InstallerStatus& status) {
  std::lock_guard<std::mutex> lock(Log().mutex);
  Log().statuses.push_back(status);
}
inline void RecordLogEntry(const char* text) {
  std::lock_guard<std::mutex> lock(Log().mutex);
  Log().entries.push_back(text);
}

// Puts the state, the progress stack, the streaming services, the option "cancelAt" and the install
// log back to their starting state, and gives each test a temporary folder.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ResetGlobals();
    InstallLogCalls calls;
    calls.addStatus = &RecordLogStatus;
    calls.addEntry = &RecordLogEntry;
    SetInstallLogCalls(calls);
  }
  void TearDown() override {
    ResetGlobals();
    SetInstallLogCalls(InstallLogCalls());
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  static void ResetGlobals() {
    InstallerState& state = GetInstallerState();
    state.Reset();
    state.statusQueue.Clear();
    state.nonfatalDepth = 0;
    state.searchListStale = true;
    state.searchListChannel = 0;
    GetProgressRangeStack().Reset();
    GetProgressRangeStack().SetReporter(nullptr);
    SetStreamingServices(nullptr);
    InstallerMain::ResetCommandLineForTesting();
    std::lock_guard<std::mutex> lock(Log().mutex);
    Log().statuses.clear();
    Log().entries.clear();
  }

  std::string At(const std::string& name) const { return root_ + "/" + name; }

  // An empty archive file on disk, written by the archive library and closed again.
  std::string MakeArchiveFile(const std::string& name) const {
    const std::string path = At(name);
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) << path;
    if (archive != 0) {
      EXPECT_TRUE(SFileCloseArchive(archive));
    }
    return path;
  }
  // A new archive of that name, open.
  ArchiveHandle OpenNewArchive(const std::string& name, int32_t priority = 0) const {
    const std::string path = MakeArchiveFile(name);
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, kArchiveOpenDiskFlag, &archive)) << path;
    return archive;
  }
  // A handle the archive library does not know: closing it fails.
  static ArchiveHandle UnknownArchive(uintptr_t n = 1) { return static_cast<ArchiveHandle>(0x10 + 0x10 * n); }

  std::string root_;
};

// Parses a command line holding only --cancelAt with that value.
inline void SetCancelAt(const char* value) {
  InstallerMain::ResetCommandLineForTesting();
  std::string program = "installer", option = "--cancelAt", text = value;
  char* argv[] = {program.data(), option.data(), text.data(), nullptr};
  InstallerMain::ParseCommandLine(3, argv);
}

// An operation whose phase operations return scripted statuses and append "<name>:<phase>" to a log.
class ScriptedOperation : public FileOperation {
 public:
  using Calls = std::vector<std::string>;

  ScriptedOperation(std::string name, Calls* calls, float weightAfterCalculation = 1.0f, int flags = ExecutionFlagWaitBefore)
      : name_(std::move(name)), calls_(calls), weightAfterCalculation_(weightAfterCalculation), flags_(flags) {}
  ~ScriptedOperation() override {
    if (destroyed_ != nullptr) destroyed_->push_back(name_);
  }

  // The status the operation returns in that phase ("validate", "calculate", "conflict", "preflight",
  // "execute", "postflight").
  ScriptedOperation* Returns(const std::string& phase, const InstallerStatus& status) {
    statuses_[phase] = status;
    return this;
  }
  // Something to do when the phase runs (before the status is returned).
  ScriptedOperation* OnRun(const std::string& phase, std::function<void()> action) {
    actions_[phase] = std::move(action);
    return this;
  }
  ScriptedOperation* RecordDestruction(Calls* destroyed) {
    destroyed_ = destroyed;
    return this;
  }
  ScriptedOperation* WithDiskSize(uint64_t size) {
    diskSizeAfterCalculation_ = size;
    return this;
  }

  InstallerStatus Validate() override { return Run("validate"); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    weight = weightAfterCalculation_;
    diskSize = diskSizeAfterCalculation_;
    return Run("calculate");
  }
  InstallerStatus ConflictCheck() override { return Run("conflict"); }
  InstallerStatus Preflight() override { return Run("preflight"); }
  InstallerStatus Execute() override { return Run("execute"); }
  InstallerStatus Postflight() override { return Run("postflight"); }
  int GetExecutionFlags() override { return flags_; }

 private:
  InstallerStatus Run(const std::string& phase) {
    if (calls_ != nullptr) calls_->push_back(name_ + ":" + phase);
    auto action = actions_.find(phase);
    if (action != actions_.end()) action->second();
    auto found = statuses_.find(phase);
    return found == statuses_.end() ? InstallerStatus() : found->second;
  }

  std::string name_;
  Calls* calls_;
  Calls* destroyed_ = nullptr;
  float weightAfterCalculation_;
  uint64_t diskSizeAfterCalculation_ = 0;
  int flags_;
  std::map<std::string, InstallerStatus> statuses_;
  std::map<std::string, std::function<void()>> actions_;
};

// An install job that pushes a scripted status (when it is not success) onto the state's queue, after
// waiting until its gate opens (when it has one).
class ReportingJob : public Kestrune::Jobs::Job {
 public:
  static constexpr uint32_t kType = Kestrune::Jobs::MakeTag("tjob");

  explicit ReportingJob(InstallerStatus status, std::atomic<bool>* gate = nullptr,
                        std::atomic<int>* ran = nullptr)
      : Job(0), status_(std::move(status)), gate_(gate), ran_(ran) {}
  bool Execute() override {
    while (gate_ != nullptr && !gate_->load()) Kestrune::Thread::Sleep(1);
    if (ran_ != nullptr) ran_->fetch_add(1);
    if (status_.code != StatusOk) GetInstallerState().statusQueue.Push(status_);
    return true;
  }
  uint32_t GetType() const override { return kType; }

 private:
  InstallerStatus status_;
  std::atomic<bool>* gate_;
  std::atomic<int>* ran_;
};

// Creates the state's pools once (a small computing pool).
inline void EnsurePools() { GetInstallerState().jobController.CreatePools(2); }

inline InstallerStatus Warning(const std::string& text, int action = kActionNone) {
  return InstallerStatus(StatusWarning, text, InstallerStatus::Action(action, ""));
}
inline InstallerStatus Error(const std::string& text, int action = kActionNone) {
  return InstallerStatus(StatusError, text, InstallerStatus::Action(action, ""));
}

}  // namespace EngineTest
