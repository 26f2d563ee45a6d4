#include "Engine/EngineThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Kestrune/Sys/RunLoop.h"

namespace {

enum class EngineThreadState { kNotStarted, kRunning, kWaiting, kResetting, kEnded };

std::mutex gMutex;  // guards everything below
std::condition_variable gDecided;
std::condition_variable gLeft;  // the engine thread has left its body
bool gInside = false;           // the engine thread runs its body
EngineRunSteps gSteps;
EngineThreadState gState = EngineThreadState::kNotStarted;
bool gWoken = false;       // the engine event was signalled in this pass
uint64_t gPass = 1;        // the pass the engine thread is in
uint64_t gDecidedPass = 0; // the last pass whose end the engine thread has decided

thread_local bool tIsEngineThread = false;

std::atomic<EngineThreadEndHook> gEndHook{nullptr};

void AtEndStep(EngineThreadEndStep step) {
  if (EngineThreadEndHook hook = gEndHook.load(std::memory_order_acquire)) hook(step);
}

void QuitApplication() {
  GetInstallerEngine().RequestStop();
  GetFrontEndBridge().QuitApplication();
}

// The engine thread's last steps: the application is asked to quit, and whoever waits for the thread
// to be done with the main run loop is released.
void EndEngineThread() {
  GetInstallerEngine().RequestStop();
  AtEndStep(EngineThreadEndStep::kStopRequested);
  GetFrontEndBridge().QuitApplication();
  AtEndStep(EngineThreadEndStep::kQuitAsked);
  // Notified under the lock: the waiter may go on (and everything of the thread's with it) as soon as
  // the lock is free.
  std::lock_guard<std::mutex> lock(gMutex);
  gInside = false;
  gLeft.notify_all();
}

// Records the end of the current pass and releases the threads that wait for it.
void DecidePass(EngineThreadState next) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gDecidedPass = gPass;
    gState = next;
  }
  gDecided.notify_all();
}

}  // namespace

void SetEngineRunSteps(const EngineRunSteps& steps) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSteps = steps;
}

// Whether the run goes on or the application ends is decided here only, once per pass and after the
// wait: a caller of InstallerTerminateApplication never decides from a state it read earlier. The
// engine thread itself asks the application to quit when it ends, after the engine was reset, so the
// application's shutdown never overlaps the reset.
void InstallerEngineThread(uintptr_t) {
  tIsEngineThread = true;
  InstallerEngine& engine = GetInstallerEngine();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gInside = true;
  }
  for (;;) {
    EngineRunSteps steps;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      steps = gSteps;
      gState = EngineThreadState::kRunning;
    }
    engine.SetLastOutcome(InstallerEngine::RunOutcome::kNone);
    const bool started = steps.startup != nullptr && steps.startup();
    // A stop from outside that came during start-up ends the run stopped: nothing was installed yet.
    const bool stopped = engine.IsStopRequested() && engine.WasStoppedFromOutside();
    if (stopped) engine.SetLastOutcome(InstallerEngine::RunOutcome::kStopped);
    // A question of start-up that the person cancelled (the game-folder search of a patch) ends the
    // run cancelled.
    if (!started && !stopped && engine.WasCancelledByUser()) engine.SetLastOutcome(InstallerEngine::RunOutcome::kCancelled);
    if (!started || stopped) {
      DecidePass(EngineThreadState::kEnded);
      AtEndStep(EngineThreadEndStep::kDecided);
      EndEngineThread();
      return;
    }
    const bool chainMode = GetInstallerState().patchChainMode != 0;
    if (steps.runStep != nullptr) steps.runStep();
    // The Stop button belongs to the main thread: the bridge carries the request there.
    GetFrontEndBridge().ProgressSheetEnableStop();
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gState = EngineThreadState::kWaiting;
    }
    Kestrune::Thread::WaitEvent(&engine.GetEngineEvent());
    // A chain goes on only after a run that succeeded and was not stopped: a failed conflict
    // resolution, postflight or final wait ends it like a stop.
    const bool continuing = chainMode && !engine.IsStopRequested() &&
                            engine.GetLastOutcome() == InstallerEngine::RunOutcome::kSucceeded;
    DecidePass(EngineThreadState::kResetting);
    if (!continuing) AtEndStep(EngineThreadEndStep::kDecided);
    engine.Reset();
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gState = continuing ? EngineThreadState::kRunning : EngineThreadState::kEnded;
      gWoken = false;
      ++gPass;
    }
    if (!continuing) {
      AtEndStep(EngineThreadEndStep::kReset);
      EndEngineThread();
      return;
    }
  }
}

void InstallerTerminateApplication() {
  InstallerEngine& engine = GetInstallerEngine();
  std::unique_lock<std::mutex> lock(gMutex);
  if (gState == EngineThreadState::kNotStarted) {
    // No engine thread runs that could end the application.
    lock.unlock();
    QuitApplication();
    return;
  }
  if (gState == EngineThreadState::kEnded || gWoken) return;  // decided already, or woken in this pass
  gWoken = true;
  const uint64_t pass = gPass;
  // The engine thread cannot wait for itself, and the main thread must keep its loop running (the
  // engine's reset may need it): both return, and the engine thread ends the application itself.
  // Asked before the wake: once woken, the engine thread may end the run and the loop may go.
  const bool returnAtOnce = tIsEngineThread || Kestrune::System::IsMainRunLoopThread();
  Kestrune::Thread::SignalEvent(&engine.GetEngineEvent());
  if (returnAtOnce) return;
  // A worker thread (the install thread, the patch-on-demand runner) returns once the end of this pass
  // is decided.
  gDecided.wait(lock, [pass] { return gDecidedPass >= pass; });
}

void WaitForEngineThreadEnd() {
  std::unique_lock<std::mutex> lock(gMutex);
  gLeft.wait(lock, [] { return !gInside; });
}

void SetEngineThreadEndHook(EngineThreadEndHook hook) { gEndHook.store(hook, std::memory_order_release); }

bool IsEngineThreadWaiting() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gState == EngineThreadState::kWaiting && !gWoken;
}

void ResetEngineThreadForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gSteps = EngineRunSteps();
  gState = EngineThreadState::kNotStarted;
  gWoken = false;
  gPass = 1;
  gDecidedPass = 0;
}
