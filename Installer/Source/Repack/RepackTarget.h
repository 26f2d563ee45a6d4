// RepackTarget: where the repack pipeline's output files go. A "repack_into" scope of the file list
// makes one target of its type in every phase but validation and makes it the installer state's
// current target; the repacks inside the scope, their converters and their install jobs write through
// it; the end of the scope releases it (ReleaseTarget finishes the target and deletes it).
//
// The kinds: "vka" (VKATarget, entries of an archive that is created or extended), "streamvka" (byte
// ranges of an existing streamed archive), "file" (plain files) and "fork" (data or resource forks).
//
// The per-file protocol: Open (a status above 2 means there is no handle: nothing else is called for
// the file), Write zero or more times (offset -1: at the current position), then Close, or Abort, which
// discards what was written. Open, Write, Close and Abort take no lock: the write jobs run on the single
// write-pool thread, the converters that write directly on the install thread while no job runs.
// GetVKAArchive may be reached from both at once, so the archive targets guard their lazy opening.
#pragma once

#include <cstdint>
#include <memory>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

class VKAFile;
class WriteTurns;

namespace System_Vekka {
struct EncodedSectors;
}  // namespace System_Vekka

namespace Kestrune::Streaming::Manifests {
class FileItem;
}  // namespace Kestrune::Streaming::Manifests

class RepackTarget {
 public:
  // What Open gives back: the status, and the handle of the opened output (an archived-file unit for
  // the archive targets), handed back to Write, Close and Abort of the same target.
  struct OpenResult {
    InstallerStatus status;
    IOUnit* handle = nullptr;
  };

  RepackTarget();
  // The scope's conflict attribute is copied; its uninstall record is only pointed at (the scope
  // outlives every target it makes).
  RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);
  RepackTarget(const RepackTarget&) = delete;
  RepackTarget& operator=(const RepackTarget&) = delete;
  virtual ~RepackTarget();

  // Whether the target writes whole named outputs (every kind but the fork target, which reads a
  // trailer from the end of one write): only such a target takes a large file in ranges.
  virtual bool WritesNamedOutputs() = 0;
  // true when the pipeline is to compress data for the target (a compress job feeds OpenCompressor).
  virtual bool TakesCompressedData() { return false; }
  // true when a failing job is only a warning of the install log.
  virtual bool ToleratesErrors() { return false; }
  // Registers an output name with the conflict manager (kinds that write plain files).
  virtual InstallerStatus ConflictCheck(const char* name) = 0;
  // Registers the target's own file (the archive kinds).
  virtual InstallerStatus ConflictCheckTarget() = 0;
  // The flags given, with the compression flag 0x200 added where the target compresses the file.
  virtual uint32_t GetFileFlags(const char* name, uint32_t flags) {
    (void)name;
    return flags;
  }
  virtual OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                          uint32_t openFlags) = 0;
  virtual InstallerStatus Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) = 0;
  // Writes count plain bytes at the handle's position, with sectors of them already compressed (null
  // for none) for a target that keeps them compressed (one that does not writes the plain bytes). hold
  // keeps the bytes alive and unchanged: the target may go on reading them after the call (an archive
  // hashes them beside its writer) as long as it keeps a reference to it.
  virtual InstallerStatus WriteEncoded(IOUnit* handle, const void* data, uint32_t count,
                                       const System_Vekka::EncodedSectors* /*sectors*/, Kestrune::Jobs::JobData* /*hold*/) {
    return Write(handle, data, count, -1);
  }
  // Opens a writer of one file's stored form at offset of a target that writes at named offsets, for a
  // file written in ranges there: size plain bytes go in through WriteEncoded and come out compressed
  // under flags as OpenCompressor's stream would make them, and nothing is written past room bytes
  // from offset (the file's place). Close finishes it. The other kinds have none.
  virtual OpenResult OpenPlaced(int64_t offset, uint32_t size, uint32_t flags, uint64_t room);
  virtual InstallerStatus Close(IOUnit* handle) = 0;
  virtual InstallerStatus Abort(IOUnit* handle) = 0;
  virtual InstallerStatus Preflight(const char* name) = 0;
  virtual InstallerStatus Postflight(const char* name) = 0;
  virtual InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, IOUnit** out);
  // Finishes the target and deletes it: the pointer is dead afterwards.
  virtual InstallerStatus ReleaseTarget() = 0;
  virtual float GetDurationFactor() = 0;
  virtual float GetDiskSizeFactor() = 0;
  virtual InstallerStatus DoVKACopy(VKAFile& source, const char* name);
  virtual InstallerStatus GetVKAArchive(ArchiveHandle* out);
  virtual InstallerStatus SetBitField();
  // The streamed kind keeps the manifest entry of the archive it writes in place; the others ignore it.
  virtual void AddManifestFileItem(const char* path, const Kestrune::Streaming::Manifests::FileItem* item) {
    (void)path;
    (void)item;
  }
  virtual void RemoveManifestFileItem() {}
  // Bytes written at [offset, offset + length) of a target that writes at named offsets, for a file
  // that was not finished there: the streamed kind takes them as not present again, so they are
  // fetched when read; the others keep them (a failure there fails the install).
  virtual void ForgetWritten(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }

  // The extension rule of the archive kinds: flags | 0x200 unless the output's extension (letter case
  // ignored) names data that is already compressed or does not compress.
  static uint32_t CompressUnlessIncompressible(const char* name, uint32_t flags);

  // The order in which the jobs' writes take the target's one open file (Repack/WriteTurns.h).
  WriteTurns& GetWriteTurns() { return *writeTurns_; }
  std::shared_ptr<WriteTurns> ShareWriteTurns() { return writeTurns_; }

  ConflictResolution conflict;
  const UninstallInfo* uninstall = &UninstallInfo::Normal;

 private:
  std::shared_ptr<WriteTurns> writeTurns_;
};

// Adds a closed output's bytes, taken up to whole 4096-byte pages in 64 bits, to the install's consumed
// disk space (saturating). Closes run on the write thread while the install thread may read the total, so
// this takes the installer state's mutex.
void AddConsumedDiskPages(uint64_t bytes);
