// The main flow of a run on the engine thread, before anything on disk is changed: the run's
// conditions, loading and validating the file list, the install folder, the conflict check, the notes
// page and the install log; then the install thread. Also the finding of the install folder and the
// question for the game's folder.
//
// These belong to the engine object; they are free functions over GetInstallerEngine() so that they
// live beside the rest of the main module.
#pragma once

#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

// The conflict manager's creation of the registered objects (placeholders and new folders), installed
// by the operations library's user (the program); null creates nothing.
using CreateAllObjectsCall = void (*)(std::vector<InstallerStatus>& statuses);
void SetCreateAllObjectsCall(CreateAllObjectsCall call);

// The file list's place inside the installer data: "InstallCD\\InstallerFileList\\InstallerFileList.xml",
// or "{InstallerFileListPath}" when the file-list symbols define it at the first call. Kept for the
// process.
const std::string& GetInstallerFileListPath();

// One run of the main flow with the comma-separated conditions of "--conditions".
void InstallerEngineRun(const char* conditions);
// Loads the file list into the engine and validates it. The empty cancelled status when the loader has
// shown the problem and ended the run itself.
InstallerStatus InstallerEngineLoadFileList();
// Settles the folder the run installs into: the candidate (null ends the run) with the folder name
// appended. false when no folder was given or a check failed; the run has then been ended.
bool InstallerEngineFindInstall(const char* candidate, const char* folderName);
// Asks the user for the game's folder until one holds the game; native form with a trailing '/', or
// empty when the user gave up.
std::string InstallerEngineAskForGameFolder();
// Puts the path in native form with a trailing '/' and tells whether it holds the game's application.
bool IsGameFolder(std::string& path);
