// VKATarget: the repack target of "repack_into" type "vka". Every output file of the scope becomes an
// entry of one archive, which the target creates when the archive file is absent or empty and extends
// otherwise. The archive is opened lazily (first Open, OpenCompressor, DoVKACopy or GetVKAArchive), at
// the conflict manager's working path of the current pass, so targets made in the phases before the
// executing one never touch the disk.
//
// ReleaseTarget waits for every install job, flushes and closes the archive (or, after a stop, discards
// every change of this run), adds the archive file's growth to the consumed-disk-space total and
// deletes the target, whatever failed on the way.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Repack/RepackTarget.h"

class VKATarget : public RepackTarget {
 public:
  static VKATarget* Create(const char* path, int32_t vkaVersion, const ConflictResolution& conflict,
                           const UninstallInfo* uninstall, const char* options);

  bool WritesNamedOutputs() override { return true; }
  bool TakesCompressedData() override { return true; }
  bool ToleratesErrors() override { return false; }
  InstallerStatus ConflictCheck(const char* name) override;
  InstallerStatus ConflictCheckTarget() override;
  uint32_t GetFileFlags(const char* name, uint32_t flags) override;
  OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                  uint32_t openFlags) override;
  InstallerStatus Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) override;
  InstallerStatus WriteEncoded(IOUnit* handle, const void* data, uint32_t count,
                               const System_Vekka::EncodedSectors* sectors, Kestrune::Jobs::JobData* hold) override;
  InstallerStatus Close(IOUnit* handle) override;
  InstallerStatus Abort(IOUnit* handle) override;
  InstallerStatus Preflight(const char* name) override;
  InstallerStatus Postflight(const char* name) override;
  InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, IOUnit** out) override;
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() override { return 6.0f; }
  float GetDiskSizeFactor() override { return 0.5f; }
  InstallerStatus DoVKACopy(VKAFile& source, const char* name) override;
  InstallerStatus GetVKAArchive(ArchiveHandle* out) override;

  const std::string& GetPath() const { return path_; }

 private:
  VKATarget(const char* path, int32_t vkaVersion, const ConflictResolution& conflict, const UninstallInfo* uninstall);
  ~VKATarget() override;

  // Adds the archive file's growth since it was opened (or last reported) to the consumed-space total.
  InstallerStatus ReportConsumedDiskSpace(IOUnit* unit);
  // The archive's file name for the progress sheet, cut after its first ".vka".
  std::string GetProgressName() const;

  ArchiveHandle archive_ = 0;
  std::string path_;
  uint64_t sizeAtOpen_ = 0;
  std::recursive_mutex lock_;
  int32_t vkaVersion_ = 0;
};
