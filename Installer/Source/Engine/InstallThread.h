// The install thread: the thread on which a run changes the disk. It shows the progress sheet, runs the
// install, undoes a failed or stopped install, tells the user how it went (or writes it to the message
// log in unattended runs), writes the HTML install log, may offer the repair tool, and hands the end of
// the run to FinishRun on the main thread.
#pragma once

#include <cstdint>
#include <string>

// The thread's body. Returns 0.
int InstallThreadMain();
// Starts it on a new detached thread through the front end; false when no thread could be started.
bool StartInstallThread();

// Whether the repair tool at the native path may be launched: a regular file (not a link) inside the
// install folder, whose folder and itself others cannot write.
bool IsRepairToolLaunchable(const std::string& nativePath, const std::string& nativeInstallFolder);
