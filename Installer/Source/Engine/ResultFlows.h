// The engine's end-of-run routines: showing a failure's errors, undoing a failed install, the failure
// sound, the HTML install log, opening the install folder to every user, and FinishRun, which closes
// every run.
#pragma once

#include <cstdint>
#include <vector>

#include "Status/InstallerStatus.h"

class InstallerEngine;

// What PlaySoundCallback plays; made with new by the poster and freed by the callback.
struct SoundRequest {
  const char* path;
  uint8_t flag;
  int32_t number;
};

// Shows the errors and cancels of the list (warnings alone show nothing) under "{InstallFailed}" with
// the failure sound.
void ShowInstallErrors(const std::vector<InstallerStatus>& statuses);
// Undoes what the install created and shows whatever could not be undone under "{InstallFailed}".
void RollBackInstall();
// On the main thread: plays the request's sound and frees the request. Returns 0.
int PlaySoundCallback(SoundRequest* request);
// Writes the HTML install log when it holds entries and the product data names its file, then empties
// it.
void WriteInstallLogFile(InstallerEngine& engine);
// Gives others read and write permission on the install folder's tree when others cannot write the
// folder; links are never followed and the walk stays on the folder's device. A warning when that fails.
InstallerStatus EnsureFolderWritableByAll();
// Closes a run: clears busy, opens a successful install to every user or rolls back a failed one (once),
// records the outcome, sets "InstallComplete", closes an open sheet, handles "PromptForRestart", resets
// the installer state, tells the launcher, and ends the application (or goes on with the next patch of a
// chain) when the run was automatic. Wakes the engine thread at most once. Returns 0.
int FinishRun(uintptr_t unused);
