/*
 * Holds one process-wide set of log functions, replaced as a whole under a mutex.
 */
#include "Engine/InstallLogCalls.h"

#include <mutex>

namespace {

std::mutex gMutex;
InstallLogCalls gCalls;

// Callers invoke the copy after the lock is released, so a log function may itself log without
// deadlock.
InstallLogCalls Current() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}

}  // namespace

void SetInstallLogCalls(const InstallLogCalls& calls) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls = calls;
}

void AddInstallLogStatus(const InstallerStatus& status) {
  const InstallLogCalls calls = Current();
  if (calls.addStatus != nullptr) calls.addStatus(status);
}

void AddInstallLogEntry(const char* text) {
  const InstallLogCalls calls = Current();
  if (calls.addEntry != nullptr) calls.addEntry(text);
}
