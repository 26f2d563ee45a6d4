// InstallerEngine: the one engine object that drives the installer's runs, reached through
// GetInstallerEngine(). It derives from the operation list of the loaded file list.
//
// It holds: the stop requests, and the one place where the phase's thread meets the install jobs
// (WaitForJobs, CancelJobs); the flags through which the threads of a run tell each other that it is
// busy, that the install succeeded or that a sheet is open; the two events on which the engine thread
// and the end of a run meet; the launcher client; the reset between runs; and the install itself.
//
// A stop request is a flag any thread may set and every phase, wait and job polls. Once the install has
// begun its conflict resolution (the finishing flag), requests are ignored. The two flags are tested
// and set under one lock, so a request either lands before the finishing point or is ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/FrontEndBridge.h"
#include "Engine/OperationList.h"
#include "Kestrune/Sys/Sync.h"
#include "Status/InstallerStatus.h"

class InstallerCommClient;

class InstallerEngine : public OperationList {
 public:
  // Asks the front end to disable the Stop button of its progress sheet (queued, never waits).
  using StopButtonDisabler = void (*)();

  // How long one wait for the job controller's activity lasts, in milliseconds, between two passes.
  static constexpr uint32_t kJobWaitSliceMs = 10;

  InstallerEngine() = default;
  ~InstallerEngine() = default;

  // --- Stop requests.
  bool IsStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // Unless finishing: disables the Stop button and sets the stop-requested flag.
  void RequestStop();
  // A stop asked from outside the run (a stop signal, the launcher): as RequestStop, and the run then
  // knows it was stopped, not ended by an error of its own (which requests a stop as well).
  void RequestStopFromOutside();
  bool WasStoppedFromOutside() const { return stoppedFromOutside_.load(std::memory_order_acquire); }
  // Sets or clears the stop-requested flag directly (the non-destructive mode of the install, the
  // reset between runs); clearing it forgets a stop from outside too.
  void SetStopRequested(bool on);
  bool IsFinishing() const { return finishing_.load(std::memory_order_acquire); }
  // The install sets it when it begins resolving conflicts and clears it when it returns.
  void SetFinishing(bool on);

  // Where RequestStop sends the Stop button's change (null: nowhere).
  static void SetStopButtonDisabler(StopButtonDisabler disabler);

  // --- Install jobs (the job controller and status queue of the installer state).
  // Drives the controller until no work remains (or, with untilLowMark, until the largest pool queue
  // is at most the low mark), merging every queued status into the worst; a stop request makes the
  // result cancelled. On an error or a cancel every job is cancelled before it returns. Between
  // passes it sleeps on the controller's activity (at most kJobWaitSliceMs), never spinning.
  InstallerStatus WaitForJobs(bool untilLowMark);
  // Called by a producer after each job graph it submitted: hands the new jobs to idle pool threads
  // (jobs submitted from outside wait for an Update), then, while more jobs than the high mark wait
  // in one pool, waits as WaitForJobs(true) does. The jobs' statuses are left for that wait, or the
  // next; after an error the pools hold (JobController::HoldWorkers) until it is seen.
  InstallerStatus PaceJobs();
  // Cancels every queued and running job, discards every status still queued, and lets the pools
  // take work again. Progress texts still waiting for their jobs are dropped.
  void CancelJobs();
  // Shows a progress text once every install job queued before it has ended, without waiting for them:
  // the text waits (ShowReadyProgressTexts), the install thread goes on. A text whose jobs failed or
  // were stopped is never shown, as an operation whose wait before it fails does not run.
  void ShowProgressTextAfterQueuedJobs(const std::string& text);
  // Shows, in order, the waiting progress texts whose jobs have all ended and none of them (or of the
  // jobs before) failed, unless a stop was requested. The waits and PaceJobs call it on every pass.
  void ShowReadyProgressTexts();
  // Drives the controller until no job that will look an input up in the channels' archives is left
  // (the patch set-up jobs), so that opening an archive does not change what they find; other jobs
  // run on. Returns at once after an error is queued or a stop requested (a later wait reads them).
  void WaitForInputLookups();

  // --- Run flags. Every flag is atomic: the main thread, the engine thread, the install thread, the
  // launcher channel's thread and the job workers read and write them without a lock.
  bool IsBusy() const { return busy_.load(std::memory_order_acquire); }
  void SetBusy(bool on) { busy_.store(on, std::memory_order_release); }
  bool IsSheetShowing() const { return sheetShowing_.load(std::memory_order_acquire); }
  void SetSheetShowing(bool on) { sheetShowing_.store(on, std::memory_order_release); }
  bool GetInstallSucceeded() const { return installSucceeded_.load(std::memory_order_acquire); }
  void SetInstallSucceeded(bool on) { installSucceeded_.store(on, std::memory_order_release); }
  bool IsFindingGameFolder() const { return findingGameFolder_.load(std::memory_order_acquire); }
  void SetFindingGameFolder(bool on) { findingGameFolder_.store(on, std::memory_order_release); }
  // Set by the install thread once it has undone what a failed or stopped install created, so that
  // the end of the run does not undo it a second time; cleared when the next install starts and by
  // Reset.
  bool IsRolledBack() const { return rolledBack_.load(std::memory_order_acquire); }
  void SetRolledBack(bool on) { rolledBack_.store(on, std::memory_order_release); }
  // Set by the install thread when the install's statuses hold an error: a phase that stops at an
  // error also requests a stop, and such a run counts as failed, not as stopped by the user.
  bool GetInstallHadErrors() const { return installHadErrors_.load(std::memory_order_acquire); }
  void SetInstallHadErrors(bool on) { installHadErrors_.store(on, std::memory_order_release); }
  // The user answered a question of the run with Cancel (the install folder, the conflict warning),
  // so the run ends before installing as cancelled, not as failed.
  bool WasCancelledByUser() const { return cancelledByUser_.load(std::memory_order_acquire); }
  void SetCancelledByUser(bool on) { cancelledByUser_.store(on, std::memory_order_release); }
  // Set when the install thread of the run has started (a stop before it counts as a failed run).
  bool HasInstallStarted() const { return installStarted_.load(std::memory_order_acquire); }
  void SetInstallStarted(bool on) { installStarted_.store(on, std::memory_order_release); }

  // The HTML notes page shown in the progress sheet during the install; empty for none.
  std::string GetNotesPage();
  void SetNotesPage(const std::string& path);

  // How the last run ended, recorded by the end of the run before the engine is reset: the headless
  // front end's exit code and the patch chain's decision to go on are taken from it.
  // kHandedOver: start-up found this product's installer running and brought it forward instead.
  enum class RunOutcome : int32_t { kNone = 0, kSucceeded = 1, kFailed = 2, kStopped = 3, kCancelled = 4, kHandedOver = 5 };
  RunOutcome GetLastOutcome() const { return lastOutcome_.load(std::memory_order_acquire); }
  void SetLastOutcome(RunOutcome outcome) { lastOutcome_.store(outcome, std::memory_order_release); }

  // The launcher's stop: unless finishing, marks the launcher client as no longer connected and
  // requests a stop.
  void OnRemoteStop();

  // --- Run preparation and reset.
  // Sets each comma-separated name as a transient condition; an empty field ends the list.
  void SetTransientConditions(const char* list);
  // The reset between runs: transient conditions, progress stack, conflict manager, installer state,
  // install log, operation list; then the stop-requested, sheet-showing, install-succeeded and
  // rolled-back, had-errors and install-started flags. Busy, the notes page, the finding-game-folder flag and the launcher are kept.
  void Reset();

  // --- Queries.
  // "{RequiredSpace}" of the product data read as decimal digits when the key is defined, else the
  // operation list's total disk size.
  uint64_t GetRequiredSpace();
  // The preference "Logging" of "Kestrune Downloader", read once (0 when not stored).
  int32_t IsLoggingEnabled();

  // --- Install-path sheet.
  // Opens the front end's install-path sheet (which returns at once) with the current install path, the
  // product name, the folder name to append (empty under the condition "FindInstall"), the required
  // space, the install-location rule and, with withFindInstall, the check set by SetFindInstallCheck.
  void ShowInstallPathSheet(bool withFindInstall);
  static void SetFindInstallCheck(InstallPathCheck check);

  // --- Launcher channel.
  // Stores the tools-patching flag; with enable, creates a client for the port and connects it. false
  // when the connection fails (the client stays, unconnected).
  bool OpenCommChannel(bool enable, uint16_t port, bool toolsPatching);
  void ReportProgressToChannel(int32_t value, int32_t total);
  void ReportMessageToChannel(const char* text);
  bool IsLauncherConnected() const { return launcherConnected_.load(std::memory_order_acquire); }
  bool IsToolsPatching() const { return toolsPatching_.load(std::memory_order_acquire); }
  // The client, null when none was made (owned by the engine).
  InstallerCommClient* GetCommClient() const { return commClient_.load(std::memory_order_acquire); }
  // The answer the last error sheet gave, returned while the launcher is told instead of asking.
  int GetLastSheetAnswer() const { return lastSheetAnswer_.load(std::memory_order_acquire); }
  void SetLastSheetAnswer(int answer) { lastSheetAnswer_.store(answer, std::memory_order_release); }

  // --- Install: preflight, execute, conflict resolution and its change log, postflight and the
  // clean-up of temporary files. true when all of it succeeded; the reasons of a failure are in the
  // status list or in the stop-requested flag.
  bool Install(InstallerStatusList& statuses);

  // --- The end of a run between the engine thread and the terminating thread.
  Kestrune::Thread::Event& GetEngineEvent() { return engineEvent_; }
  Kestrune::Thread::Event& GetResetDoneEvent() { return resetDoneEvent_; }

 private:
  // RequestStop's work: unless finishing, disables the Stop button and sets the flags.
  void Stop(bool fromOutside);
  std::mutex stopMutex_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stoppedFromOutside_{false};
  std::atomic<bool> finishing_{false};

  std::atomic<bool> sheetShowing_{false};
  std::atomic<bool> busy_{false};
  std::mutex notesMutex_;
  std::string notesPage_;
  std::atomic<bool> installSucceeded_{false};
  std::atomic<bool> rolledBack_{false};
  std::atomic<bool> installHadErrors_{false};
  std::atomic<bool> cancelledByUser_{false};
  std::atomic<bool> installStarted_{false};
  Kestrune::Thread::Event engineEvent_;
  Kestrune::Thread::Event resetDoneEvent_;
  std::atomic<bool> findingGameFolder_{false};
  std::atomic<InstallerCommClient*> commClient_{nullptr};
  // Clients replaced by a later OpenCommChannel: disconnected, but kept, since another thread may still
  // hold the pointer it read a moment before.
  std::mutex retiredMutex_;
  std::vector<InstallerCommClient*> retiredClients_;
  std::atomic<bool> launcherConnected_{false};
  std::atomic<bool> toolsPatching_{false};
  std::atomic<int32_t> loggingPreference_{-1};
  std::atomic<int> lastSheetAnswer_{2};
  std::atomic<RunOutcome> lastOutcome_{RunOutcome::kNone};
  // Progress texts waiting for the jobs of their epoch and the epochs before it (JobEpochs).
  std::mutex progressMutex_;
  std::deque<std::pair<uint64_t, std::string>> waitingProgressTexts_;
  void DropWaitingProgressTexts();
};

// The install-location rule from the product data's "{CantInstallUnderLoFFolder}",
// "{MustInstallInExistingFolder}" and "{MustInstallInNewFolder}": 0 none, 1 must exist, 2 must not
// exist, 3 not inside the original install folder, 4 both 2 and 3.
int GetInstallLocationRule();
// Asks the main thread, without waiting, to show or hide the main window.
void ToggleInstallerWindow();
// Whether the install's clean-up may delete leftovers by extension below the folder (both paths in
// installer form): an existing folder, not a symbolic link, inside the install folder, and neither "/",
// the home folder or a folder above it, nor a system folder.
bool IsSafeCleanupFolder(const std::string& folder, const std::string& installPath);

namespace InstallerMain {
// Whether a program will be launched when the application quits: false unless relaunching is allowed;
// then true unless the launcher channel is open while the engine is not tools patching.
bool WillLaunchOnShutdown();
}  // namespace InstallerMain

// The process's engine, built on first use.
InstallerEngine& GetInstallerEngine();
