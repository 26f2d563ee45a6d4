// The main module's steps of the engine thread and of the application's end: start-up (options,
// folders, the bootstrap archive, the symbol tables, free space, the single instance, streaming,
// conditions, the patch compiler), the run step (patch-on-demand, or finding the install and the main
// flow), and shutdown (the program launched at quit, the preference files, the temporary data folder).
#pragma once

#include <cstdint>
#include <string>

namespace InstallerMain {

// The first step of every pass of the engine thread; false when the application must end.
bool Startup();
// One run step, after a successful start-up.
void RunStep();
// The last step of the application, on the main thread, before the paths registered for deletion at
// exit are deleted.
void Shutdown();

// Installs Startup and RunStep as the engine thread's steps, and finding the install folder as the check
// of the install-path sheet.
void InstallEngineRunSteps();

// The install folder last accepted for a run (installer or native form; empty before any).
std::string GetAcceptedInstallFolder();
// The folder of the installer's own resources (its texts, the archive signature key): the running
// bundle's Contents/Resources/ unless the front end names the one it uses (empty: the bundle's again).
std::string GetResourcesFolder();
void SetResourcesFolder(const std::string& folder);
// The native path of a file (or a relative path below it) in a resources folder given in installer or
// native form, with or without its trailing separator: both front ends name the folder, and every file
// of the installer's own is found through this one join. Empty for an empty folder.
std::string ResourcesFilePath(const std::string& resourcesFolder, const std::string& name);
void SetAcceptedInstallFolder(const std::string& folder);

// Whether the program to launch at quit may be launched: a regular file or bundle that resolves (links
// followed) to a place inside the install folder.
bool IsLaunchPathInsideInstallFolder(const std::string& launchPath, const std::string& installFolder);
// Why the program to launch at quit must not be launched; empty when it may. It must lie inside the
// install folder, and the program (a bundle's executable), resolved with its links, and every folder from
// it up to the install folder must belong to the running user or root and be writable by nobody else:
// otherwise another user may have put a program of their own in its place, which this process would run.
std::string WhyLaunchPathIsRefused(const std::string& launchPath, const std::string& installFolder);

// The product's required space for start-up's free-space check: decimal, "0x" hexadecimal or
// leading-0 octal, in 64 bits (a requirement of 4 GiB or more does not wrap); 0 for no number.
uint64_t ReadRequiredSpace(const std::string& text);

// How shutdown waits for the program's ".patch" copy to end: the pause between two looks and the
// number of looks before it gives up (tests replace the pause).
using ShutdownPause = void (*)(uint32_t milliseconds);
void SetShutdownPauseForTesting(ShutdownPause pause, uint32_t maxLooks);

// Whether the run counts as root's for the program at quit: a run whose effective user is root starts
// no program of the medium's (whoever made the medium would run it as root), and says so in one line.
// Tests of the launch itself, which run as root, give a run of another user.
using EffectiveUserIsRoot = bool (*)();
void SetEffectiveUserIsRootForTesting(EffectiveUserIsRoot isRoot);

}  // namespace InstallerMain
