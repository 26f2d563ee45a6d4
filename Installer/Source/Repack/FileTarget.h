// FileTarget: the repack target of "repack_into" type "file": every output of the scope is a plain
// file at the target folder joined with the output name (never outside it). It registers each output
// with the conflict manager, writes at the output's working path, sets the classic type and creator
// codes on request ("type_and_creator"), waits before replacing a file of a running application,
// touches the bundle of an installed "Info.plist" and counts the space it writes.
//
// One InstallerFile: the target handles one output at a time, which the single write thread gives.
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/InstallerFile.h"
#include "Repack/RepackTarget.h"

class FileTarget : public RepackTarget {
 public:
  static FileTarget* Create(const ConflictResolution& conflict, const UninstallInfo* uninstall);

  bool WritesNamedOutputs() override { return true; }
  bool TakesCompressedData() override { return false; }
  bool ToleratesErrors() override { return false; }
  InstallerStatus ConflictCheck(const char* name) override;
  InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
  InstallerStatus Preflight(const char* name) override;
  OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                  uint32_t openFlags) override;
  InstallerStatus Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) override;
  InstallerStatus Close(IOUnit* handle) override;
  InstallerStatus Abort(IOUnit* handle) override;
  InstallerStatus Postflight(const char* name) override;
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() override { return 1.0f; }
  float GetDiskSizeFactor() override { return 1.0f; }

  // The output's path: the target folder of the installer state joined with the name, kept inside it.
  static InstallerStatus GetFullPath(const char* name, std::string& full);
  // Opens the file at a working path of the conflict manager into file: through the descriptor the
  // conflict manager's disk takes on it (ConflictManager::OpenForWriting), never by another look at
  // the path, so a name renamed or linked elsewhere since the file was made opens nothing.
  static InstallerStatus OpenWorkingFile(InstallerFile& file, const std::string& working, const char* caller);

  // What the preflight wait asks and how it pauses (tests replace them; null restores the defaults).
  struct WaitCalls {
    bool (*isApplicationRunning)(const char* nativePath);
    void (*sleepMilliseconds)(uint32_t milliseconds);
  };
  static void SetWaitCalls(const WaitCalls* calls);

 private:
  FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall) : RepackTarget(conflict, uninstall) {}

  InstallerFile file_;
  uint32_t bytesWritten_ = 0;
};
