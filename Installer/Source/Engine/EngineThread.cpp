#include "Engine/EngineThread.h"

#include <mutex>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"

namespace {

enum class EngineThreadState { kNotStarted, kRunning, kWaiting, kResetting, kEnded };

std::mutex gMutex;  // guards everything below
EngineRunSteps gSteps;
EngineThreadState gState = EngineThreadState::kNotStarted;
bool gWoken = false;         // the engine event was signalled in this pass
bool gResetWaiter = false;   // a terminating thread waits for the reset-done event
bool gQuitOnEnd = false;     // a terminating thread that did not wait leaves the quit to the thread
bool gContinuing = false;    // the last woken pass goes on with the next patch

void QuitApplication() {
  GetInstallerEngine().RequestStop();
  GetFrontEndBridge().QuitApplication();
}

}  // namespace

void SetEngineRunSteps(const EngineRunSteps& steps) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSteps = steps;
}

void InstallerEngineThread(uintptr_t) {
  InstallerEngine& engine = GetInstallerEngine();
  for (;;) {
    EngineRunSteps steps;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      steps = gSteps;
      gState = EngineThreadState::kRunning;
    }
    engine.SetLastOutcome(InstallerEngine::RunOutcome::kNone);
    if (steps.startup == nullptr || !steps.startup()) {
      {
        std::lock_guard<std::mutex> lock(gMutex);
        gState = EngineThreadState::kEnded;
      }
      InstallerTerminateApplication();
      return;
    }
    const bool chainMode = GetInstallerState().patchChainMode != 0;
    if (steps.runStep != nullptr) steps.runStep();
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gState = EngineThreadState::kWaiting;
    }
    Kestrune::Thread::WaitEvent(&engine.GetEngineEvent());
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gState = EngineThreadState::kResetting;
    }
    // A chain goes on only after a run that succeeded and was not stopped: a failed conflict
    // resolution, postflight or final wait ends it like a stop.
    const bool continuing = chainMode && !engine.IsStopRequested() &&
                            engine.GetLastOutcome() == InstallerEngine::RunOutcome::kSucceeded;
    engine.Reset();
    bool signalReset = false;
    bool quitHere = false;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gContinuing = continuing;
      gState = continuing ? EngineThreadState::kRunning : EngineThreadState::kEnded;
      gWoken = false;
      signalReset = gResetWaiter;
      gResetWaiter = false;
      quitHere = !continuing && gQuitOnEnd && !signalReset;
      gQuitOnEnd = false;
    }
    if (signalReset) Kestrune::Thread::SignalEvent(&engine.GetResetDoneEvent());
    if (!continuing) {
      if (quitHere) QuitApplication();
      return;
    }
  }
}

void InstallerTerminateApplication() {
  InstallerEngine& engine = GetInstallerEngine();
  bool waitForReset = false;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gState == EngineThreadState::kNotStarted || gState == EngineThreadState::kEnded) {
      // No engine thread is left to wake.
    } else if (gWoken) {
      return;  // this pass was woken already
    } else {
      gWoken = true;
      Kestrune::Thread::SignalEvent(&engine.GetEngineEvent());
      if (gState == EngineThreadState::kWaiting) {
        gResetWaiter = true;
        waitForReset = true;
      } else {
        // The thread is still working (or this is the thread itself): it quits when it ends.
        gQuitOnEnd = true;
        return;
      }
    }
  }
  if (waitForReset) {
    Kestrune::Thread::WaitEvent(&engine.GetResetDoneEvent());
    std::lock_guard<std::mutex> lock(gMutex);
    if (gContinuing) return;
  }
  QuitApplication();
}

void ResetEngineThreadForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gSteps = EngineRunSteps();
  gState = EngineThreadState::kNotStarted;
  gWoken = false;
  gResetWaiter = false;
  gQuitOnEnd = false;
  gContinuing = false;
}
