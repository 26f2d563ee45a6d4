/*
 * Keeps the function pointers through which the engine reaches the libraries above it, and
 * forwards the engine's calls to them. The two tables are copied in and out whole under one mutex,
 * while the two lone pointers are atomics. Each table shorthand works on its own copy with the
 * lock already released, so a called function may use the setters and getters here without
 * deadlock.
 */
#include "Engine/RunCalls.h"

#include <atomic>
#include <mutex>

namespace {

// These globals are constant-initialized, so a registration that runs during another file's static
// initialization is not overwritten afterwards.
std::mutex gMutex;
ConflictManagerCalls gConflictCalls;
InstallLogFileCalls gLogCalls;
std::atomic<ClearBitFieldsFunction> gClearBitFields{nullptr};
std::atomic<ArchiveReleaseHook> gArchiveReleaseHook{nullptr};

}  // namespace

void SetConflictManagerCalls(const ConflictManagerCalls& calls) {
  std::lock_guard<std::mutex> lock(gMutex);
  gConflictCalls = calls;
}

ConflictManagerCalls GetConflictManagerCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gConflictCalls;
}

void SetInstallLogFileCalls(const InstallLogFileCalls& calls) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLogCalls = calls;
}

InstallLogFileCalls GetInstallLogFileCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLogCalls;
}

// The release store pairs with the acquire load in ClearBitFields: a thread that sees the pointer
// also sees what was written before it was set.
void SetClearBitFieldsFunction(ClearBitFieldsFunction function) {
  gClearBitFields.store(function, std::memory_order_release);
}

void ResetConflictManager() {
  const ConflictManagerCalls calls = GetConflictManagerCalls();
  if (calls.reset != nullptr) calls.reset();
}

bool ResolveConflicts(std::vector<InstallerStatus>& errors) {
  const ConflictManagerCalls calls = GetConflictManagerCalls();
  return calls.resolveConflicts == nullptr || calls.resolveConflicts(errors);
}

void LogConflictChanges() {
  const ConflictManagerCalls calls = GetConflictManagerCalls();
  if (calls.logChanges != nullptr) calls.logChanges();
}

// With no call installed, errors stays as it was, so RollBackInstall shows nothing but still marks
// the run rolled back.
void UncreateAllObjects(std::vector<InstallerStatus>& errors) {
  const ConflictManagerCalls calls = GetConflictManagerCalls();
  if (calls.uncreateAllObjects != nullptr) calls.uncreateAllObjects(errors);
}

std::vector<std::string> GetCreatedPathsToShare() {
  const ConflictManagerCalls calls = GetConflictManagerCalls();
  return calls.createdPathsToShare != nullptr ? calls.createdPathsToShare() : std::vector<std::string>();
}

bool IsInstallLogEmpty() {
  const InstallLogFileCalls calls = GetInstallLogFileCalls();
  // Null counts as empty, which makes WriteInstallLogFile return before it asks for a file name.
  return calls.isEmpty == nullptr || calls.isEmpty();
}

void ClearInstallLog() {
  const InstallLogFileCalls calls = GetInstallLogFileCalls();
  if (calls.clear != nullptr) calls.clear();
}

std::string GetInstallLogFileName() {
  const InstallLogFileCalls calls = GetInstallLogFileCalls();
  // An empty name makes WriteInstallLogFile return with the log neither written nor cleared.
  return calls.getFileName != nullptr ? calls.getFileName() : std::string();
}

InstallerStatus LoadInstallLogTemplates(const std::string& path) {
  const InstallLogFileCalls calls = GetInstallLogFileCalls();
  return calls.loadTemplates != nullptr ? calls.loadTemplates(path) : InstallerStatus();
}

InstallerStatus WriteInstallLog(const std::string& path) {
  const InstallLogFileCalls calls = GetInstallLogFileCalls();
  return calls.writeFile != nullptr ? calls.writeFile(path) : InstallerStatus();
}

void ClearBitFields() {
  const ClearBitFieldsFunction function = gClearBitFields.load(std::memory_order_acquire);
  if (function != nullptr) function();
}

void SetArchiveReleaseHook(ArchiveReleaseHook hook) { gArchiveReleaseHook.store(hook, std::memory_order_release); }

void AtArchiveRelease(const std::string& archivePath) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // changes the hook in between.
  if (ArchiveReleaseHook hook = gArchiveReleaseHook.load(std::memory_order_acquire)) hook(archivePath);
}
