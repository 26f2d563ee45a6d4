// The engine thread and the end of a run.
//
// The engine thread runs start-up, then one run step (loading the file list and starting the install
// thread), then waits on the engine event. InstallerTerminateApplication wakes it, once per pass: the
// woken thread resets the engine, and then either ends (the application is asked to quit) or, in a
// chain of patches whose last run succeeded and was not stopped, starts over with the next patch.
//
// Start-up and the run step belong to later parts of the engine and are installed with
// SetEngineRunSteps; without a start-up the thread ends at once.
#pragma once

#include <cstdint>

struct EngineRunSteps {
  // Start-up; false ends the thread (and the application).
  bool (*startup)() = nullptr;
  // One run step: everything of a run up to the install thread.
  void (*runStep)() = nullptr;
};

void SetEngineRunSteps(const EngineRunSteps& steps);

// The engine thread's body (started by the front end when the application has finished launching).
void InstallerEngineThread(uintptr_t unused);

// Wakes the engine thread at the end of a run. When it was waiting, waits until it has reset the
// engine; then, unless it goes on with the next patch of a chain, requests a stop and asks the
// application to quit. A second call in the same pass wakes nothing.
void InstallerTerminateApplication();

// Waits until the engine thread has left its body: its last step asks the application to quit, so
// the main thread calls this once its loop has returned, before the loop goes. Returns at once when
// no engine thread runs.
void WaitForEngineThreadEnd();

// The steps of the engine thread's end, in order: the end of the run was decided; the engine was
// reset (not when start-up failed); a stop was requested; the application was asked to quit (the
// thread then leaves).
enum class EngineThreadEndStep { kDecided, kReset, kStopRequested, kQuitAsked };
using EngineThreadEndHook = void (*)(EngineThreadEndStep step);
// A function the engine thread calls at each step of its end (null: none), so that tests can hold it
// there.
void SetEngineThreadEndHook(EngineThreadEndHook hook);

// Whether the engine thread waits for the end of its run now (its run step is done and nothing has
// woken it yet in this pass).
bool IsEngineThreadWaiting();

// Forgets the engine thread's state (tests).
void ResetEngineThreadForTesting();
