// InstallerEngine: the one engine object that drives the installer's runs, reached through
// GetInstallerEngine(). It derives from the operation list of the loaded file list.
//
// This part of it: the stop requests, and the one place where the phase's thread meets the install
// jobs (WaitForJobs, CancelJobs).
//
// A stop request is a flag any thread may set and every phase, wait and job polls. Once the install has
// begun its conflict resolution (the finishing flag), requests are ignored. The two flags are tested
// and set under one lock, so a request either lands before the finishing point or is ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Engine/OperationList.h"
#include "Status/InstallerStatus.h"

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
  // Sets or clears the stop-requested flag directly (the non-destructive mode of the install, the
  // reset between runs).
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
  // Cancels every queued and running job, discards every status still queued, and lets the pools
  // take work again.
  void CancelJobs();

 private:
  std::mutex stopMutex_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finishing_{false};
};

// The process's engine, built on first use.
InstallerEngine& GetInstallerEngine();
