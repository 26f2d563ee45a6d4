/*
 * Holds one process-wide set of calls behind a mutex and forwards to it, giving a default status
 * or an empty path while a call is not set.
 */
#include "Engine/PatchCompilerCalls.h"

#include <mutex>

namespace {
std::mutex gMutex;
PatchCompilerCalls gCalls;

PatchCompilerCalls Current() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}
}  // namespace

void SetPatchCompilerCalls(const PatchCompilerCalls& calls) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls = calls;
}

InstallerStatus CompilePatchCommands(ArchiveHandle bootstrapArchive) {
  // The copy is called after the lock is released, so a long compile does not block the other
  // functions here.
  const PatchCompilerCalls calls = Current();
  return calls.compile != nullptr ? calls.compile(bootstrapArchive) : InstallerStatus();
}

std::string GetPatchCompilerInstallPath() {
  const PatchCompilerCalls calls = Current();
  return calls.getInstallPath != nullptr ? calls.getInstallPath() : std::string();
}

