// RandomAccessVKATarget: the repack target of "repack_into" type "streamvka". It fills in an archive
// file that already exists (a streamed archive) by writing byte ranges straight at their offsets in
// the file: no entry is created, every output's handle is the archive file's own unit and every write
// names its offset. The archive is opened lazily at the conflict manager's working path of the
// current pass, so targets made in the phases before the executing one never touch the disk.
//
// Its file errors are only warnings (ToleratesErrors): a file that cannot be read or written is logged
// and the install goes on, since the streaming engine can fetch what is missing later. While the scope
// runs it registers the archive with the streaming manifests under the archive's own path.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Repack/RepackTarget.h"

class RandomAccessVKATarget : public RepackTarget {
 public:
  static RandomAccessVKATarget* Create(const char* path, const ConflictResolution& conflict,
                                       const UninstallInfo* uninstall);

  bool WritesNamedOutputs() override { return true; }
  bool TakesCompressedData() override { return true; }
  bool ToleratesErrors() override { return true; }
  InstallerStatus ConflictCheck(const char* name) override;
  // Registers the archive only for an upgrade or when nothing exists at the path: an existing
  // streamed archive is otherwise left out of the conflict check.
  InstallerStatus ConflictCheckTarget() override;
  uint32_t GetFileFlags(const char* name, uint32_t flags) override;
  // Every argument is ignored: the handle is the archive file's unit (none when the archive cannot be
  // prepared).
  OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                  uint32_t openFlags) override;
  InstallerStatus Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) override;
  // A compressor stream of the archive pointed at the file's place in the archive file.
  OpenResult OpenPlaced(int64_t offset, uint32_t size, uint32_t flags, uint64_t room) override;
  // Only into a writer OpenPlaced gave: the plain bytes, with sectors compressed beside it.
  InstallerStatus WriteEncoded(IOUnit* handle, const void* data, uint32_t count,
                               const System_Vekka::EncodedSectors* sectors, Kestrune::Jobs::JobData* hold) override;
  // Nothing to finish or undo per output: the bytes already written stay in place. A writer OpenPlaced
  // gave is released (a file it did not finish is not complete; its bytes stay where they went).
  InstallerStatus Close(IOUnit* handle) override;
  InstallerStatus Abort(IOUnit* handle) override;
  InstallerStatus Preflight(const char* name) override;
  InstallerStatus Postflight(const char* name) override;
  InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, IOUnit** out) override;
  // Waits for the jobs, closes the archive (discards it after a stop), removes the manifest item and
  // deletes the target. The file existed and keeps its size: no consumed space is reported.
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() override { return 6.0f; }
  float GetDiskSizeFactor() override { return 0.5f; }
  InstallerStatus GetVKAArchive(ArchiveHandle* out) override;
  void AddManifestFileItem(const char* path, const Kestrune::Streaming::Manifests::FileItem* item) override;
  void RemoveManifestFileItem() override;
  void ForgetWritten(uint64_t offset, uint64_t length) override;

  const std::string& GetPath() const { return path_; }

 private:
  RandomAccessVKATarget(const char* path, const ConflictResolution& conflict, const UninstallInfo* uninstall);
  ~RandomAccessVKATarget() override;

  IOUnit* archiveFile_ = nullptr;
  ArchiveHandle archive_ = 0;
  std::string path_;
  std::string workingPath_;  // the archive file opened (native form)
  std::string manifestName_;
  std::recursive_mutex lock_;
};
