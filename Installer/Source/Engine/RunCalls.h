// What the end of a run needs of the libraries above the engine: the conflict manager's reset,
// resolution, change log and roll-back, the install log's file, and the repack pipeline's registry of
// archive bit fields. Those libraries install the calls from static registrations; until then a null
// call does nothing (a resolution without a conflict manager succeeds, an install log without one is
// empty).
#pragma once

#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

struct ConflictManagerCalls {
  void (*reset)() = nullptr;
  // Carries out the registered replacements and removals; false when they could not all be done.
  bool (*resolveConflicts)(std::vector<InstallerStatus>& errors) = nullptr;
  // Writes the installed and deleted files and folders to the install log.
  void (*logChanges)() = nullptr;
  // Undoes what the install created, appending a status for each object that cannot be undone.
  void (*uncreateAllObjects)(std::vector<InstallerStatus>& errors) = nullptr;
  // The native paths of what a committed install created where nothing was before, without the folders
  // registered with grant_everyone off.
  std::vector<std::string> (*createdPathsToShare)() = nullptr;
};

struct InstallLogFileCalls {
  bool (*isEmpty)() = nullptr;
  void (*clear)() = nullptr;
  // The log file's path, empty when the product data names none.
  std::string (*getFileName)() = nullptr;
  // Loads the templates (once per process) and takes the earlier runs' blocks from the file at path.
  InstallerStatus (*loadTemplates)(const std::string& path) = nullptr;
  InstallerStatus (*writeFile)(const std::string& path) = nullptr;
};

void SetConflictManagerCalls(const ConflictManagerCalls& calls);
ConflictManagerCalls GetConflictManagerCalls();
void SetInstallLogFileCalls(const InstallLogFileCalls& calls);
InstallLogFileCalls GetInstallLogFileCalls();
// Empties the registry of archive bit fields (the repack pipeline's); null does nothing.
using ClearBitFieldsFunction = void (*)();
void SetClearBitFieldsFunction(ClearBitFieldsFunction function);

// Shorthands of the calls in use.
void ResetConflictManager();
bool ResolveConflicts(std::vector<InstallerStatus>& errors);
void LogConflictChanges();
void UncreateAllObjects(std::vector<InstallerStatus>& errors);
std::vector<std::string> GetCreatedPathsToShare();
bool IsInstallLogEmpty();
void ClearInstallLog();
std::string GetInstallLogFileName();
InstallerStatus LoadInstallLogTemplates(const std::string& path);
InstallerStatus WriteInstallLog(const std::string& path);
void ClearBitFields();

// Called by an archive target as it is released, after its jobs are done and before it looks whether
// the run was stopped (the program's fault hook for its tests holds a stop there); none by default.
using ArchiveReleaseHook = void (*)(const std::string& archivePath);
void SetArchiveReleaseHook(ArchiveReleaseHook hook);
void AtArchiveRelease(const std::string& archivePath);
