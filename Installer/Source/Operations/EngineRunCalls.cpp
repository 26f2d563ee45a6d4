// Hands the engine the conflict manager's and the install log's calls it makes at the end of a run.
#include "Engine/RunCalls.h"
#include "Operations/ConflictManager.h"
#include "Operations/InstallLog.h"

namespace {

// These wrappers look the manager up when they are called, so registering their addresses does not
// create it. They are plain functions because a member function's address does not fit a plain
// function pointer.
void ResetCall() { ConflictManager::Get().Reset(); }
bool ResolveConflictsCall(std::vector<InstallerStatus>& errors) { return ConflictManager::Get().ResolveConflicts(errors); }
void LogChangesCall() { ConflictManager::Get().LogChanges(); }
void UncreateAllObjectsCall(std::vector<InstallerStatus>& errors) { ConflictManager::Get().UncreateAllObjects(errors); }
std::vector<std::string> CreatedPathsToShareCall() { return ConflictManager::Get().GetCreatedPathsToShare(); }

// The same pattern for the install log, whose object is made by the first Get().
bool IsEmptyCall() { return InstallLog::Get().IsEmpty(); }
void ClearCall() { InstallLog::Get().Clear(); }
std::string GetFileNameCall() { return InstallLog::Get().GetFileName(); }
InstallerStatus LoadTemplatesCall(const std::string& path) { return InstallLog::Get().LoadTemplates(path); }
InstallerStatus WriteFileCall(const std::string& path) { return InstallLog::Get().WriteFile(path); }

// Runs during static initialization, so it does no more than fill two tables of addresses and hand
// them over.
struct RegisterEngineRunCalls {
  RegisterEngineRunCalls() {
    ConflictManagerCalls conflicts;
    conflicts.reset = &ResetCall;
    conflicts.resolveConflicts = &ResolveConflictsCall;
    conflicts.logChanges = &LogChangesCall;
    conflicts.uncreateAllObjects = &UncreateAllObjectsCall;
    conflicts.createdPathsToShare = &CreatedPathsToShareCall;
    // The table is a local of this constructor and is handed over complete: a call added to it
    // must be assigned above this line.
    SetConflictManagerCalls(conflicts);
    InstallLogFileCalls log;
    log.isEmpty = &IsEmptyCall;
    log.clear = &ClearCall;
    log.getFileName = &GetFileNameCall;
    log.loadTemplates = &LoadTemplatesCall;
    log.writeFile = &WriteFileCall;
    SetInstallLogFileCalls(log);
  }
} registerEngineRunCalls;

}  // namespace
