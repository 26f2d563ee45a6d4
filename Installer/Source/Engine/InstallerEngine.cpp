#include "Engine/InstallerEngine.h"

#include "Engine/InstallerState.h"
#include "Engine/JobEpochs.h"
#include "Engine/StreamingServices.h"

namespace {

std::atomic<InstallerEngine::StopButtonDisabler> gStopButtonDisabler{nullptr};

// Cancels every job (waiting ones are dropped, the call returns once none runs), then lets the pools
// take work again: the core controller keeps its pools stopped after a cancel, and a phase that goes
// on (an error inside a non-fatal block) or the next phase must still be able to run jobs.
void CancelAndResume(InstallerJobController& controller) {
  controller.Cancel();
  controller.ResumePools();
}

}  // namespace

void InstallerEngine::SetStopButtonDisabler(StopButtonDisabler disabler) {
  gStopButtonDisabler.store(disabler, std::memory_order_release);
}

void InstallerEngine::RequestStop() { Stop(false); }

void InstallerEngine::RequestStopFromOutside() { Stop(true); }

void InstallerEngine::Stop(bool fromOutside) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (finishing_.load(std::memory_order_acquire)) return;
  StopButtonDisabler disabler = gStopButtonDisabler.load(std::memory_order_acquire);
  if (disabler != nullptr) disabler();
  if (fromOutside) stoppedFromOutside_.store(true, std::memory_order_release);
  stopRequested_.store(true, std::memory_order_release);
  // A read waiting on a download server would hold the stop until the server answers or times out.
  GetStreamingServices().StopTransfers(true);
}

void InstallerEngine::SetStopRequested(bool on) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (!on) stoppedFromOutside_.store(false, std::memory_order_release);
  stopRequested_.store(on, std::memory_order_release);
  // A stop that is set directly (the non-destructive mode's) asks nothing of the network; its reset
  // lifts a stop of the transfers too.
  if (!on) GetStreamingServices().StopTransfers(false);
}

void InstallerEngine::SetFinishing(bool on) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  finishing_.store(on, std::memory_order_release);
}

InstallerStatus InstallerEngine::WaitForJobs(bool untilLowMark) {
  InstallerState& state = GetInstallerState();
  InstallerJobController& controller = state.jobController;
  InstallerStatus result;
  for (;;) {
    const bool working = controller.Update();
    if (working && untilLowMark && controller.IsBelowLowMark()) {
      ShowReadyProgressTexts();
      return result;
    }
    // One scratch status serves the whole drain of a pass: it keeps the first Action it is given.
    InstallerStatus scratch;
    while (state.statusQueue.TryPop(scratch)) {
      if (scratch.code >= result.code) result.Update(scratch);
    }
    ShowReadyProgressTexts();
    if (!working) return result;
    if (IsStopRequested()) result.Update(InstallerStatus(StatusCanceled));
    if (result.IsError()) {
      CancelAndResume(controller);
      DropWaitingProgressTexts();
      return result;
    }
    controller.WaitForActivity(kJobWaitSliceMs);
  }
}

InstallerStatus InstallerEngine::PaceJobs() {
  InstallerJobController& controller = GetInstallerState().jobController;
  controller.Update();
  ShowReadyProgressTexts();
  if (!controller.IsAboveHighMark()) return InstallerStatus();
  return WaitForJobs(true);
}

void InstallerEngine::CancelJobs() {
  InstallerState& state = GetInstallerState();
  CancelAndResume(state.jobController);
  // No job ran or was waiting once the cancel returned, and only this thread hands out jobs, so no
  // cancelled job can push a status after the clear.
  state.statusQueue.Clear();
  DropWaitingProgressTexts();
}

void InstallerEngine::ShowProgressTextAfterQueuedJobs(const std::string& text) {
  const uint64_t epoch = GetJobEpochs().Close();
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    waitingProgressTexts_.emplace_back(epoch, text);
  }
  ShowReadyProgressTexts();
}

void InstallerEngine::ShowReadyProgressTexts() {
  // Posted under the lock (the post only queues the text for the main thread), so texts keep their order.
  std::lock_guard<std::mutex> lock(progressMutex_);
  while (!waitingProgressTexts_.empty() && !IsStopRequested() &&
         GetJobEpochs().Succeeded(waitingProgressTexts_.front().first)) {
    GetFrontEndBridge().ProgressSheetSetMessage(waitingProgressTexts_.front().second.c_str(), "", 1);
    waitingProgressTexts_.pop_front();
  }
}

void InstallerEngine::DropWaitingProgressTexts() {
  std::lock_guard<std::mutex> lock(progressMutex_);
  waitingProgressTexts_.clear();
  // Every job was cancelled: the failures are read, and later texts wait only for later jobs.
  GetJobEpochs().ForgetFailures();
}

void InstallerEngine::WaitForInputLookups() {
  InstallerState& state = GetInstallerState();
  InstallerJobController& controller = state.jobController;
  for (;;) {
    controller.Update();
    ShowReadyProgressTexts();
    if (GetJobEpochs().pendingInputLookups.load(std::memory_order_acquire) <= 0) return;
    if (IsStopRequested() || state.statusQueue.HoldsError()) return;
    controller.WaitForActivity(kJobWaitSliceMs);
  }
}

InstallerEngine& GetInstallerEngine() {
  static InstallerEngine* engine = new InstallerEngine();
  return *engine;
}
