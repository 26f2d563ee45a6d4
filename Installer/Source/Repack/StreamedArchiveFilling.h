// The filling of a streamed archive in place: a "repack_into" scope of type "streamvka" goes through
// the archive's files when it executes and, for every file the machine can make from what it already
// holds, runs a job chain that writes the file's stored bytes at their offset in the local partial file.
// Sources are, in this order: a patch the installer patch list names for the file's MD5 (a copy-patch
// when it needs no base, else a patch of a base file), then the same file in another open archive.
// Files without a source are left to the streaming layer, which fetches them when they are read.
//
// A bit field per archive path remembers the files already handled, so scopes over the same archive
// with overlapping file ranges handle each file once. Runs on the install thread; the jobs it submits
// write into the archive from the write pool.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "Repack/JobGraphs.h"
#include "Repack/Repack.h"
#include "Status/InstallerStatus.h"

class OpenRepackTarget;
class RepackTarget;
class VKAFile;

// One file of the streamed archive that the scope fills.
struct StreamFileWork {
  enum Kind : int32_t { kPatchOrCopy = 2, kCopyPatch = 4 };

  RepackMD5 md5{};       // as stored in the streamed archive's entry
  std::string fileName;  // the name in the streamed archive
  uint64_t offset = 0;   // of the file's data in the local archive file
  uint64_t size = 0;
  uint64_t storedSize = 0;
  JobGraphBuilder builder = nullptr;
  ArchiveHandle sourceArchive = 0;  // the archive in which input 0 was found
  int32_t kind = kPatchOrCopy;
  std::vector<std::string> inputPaths;
  std::vector<uint16_t> inputChannels;
  std::vector<RepackMD5> inputMD5s;
};

using StreamFileList = std::list<StreamFileWork>;

class StreamedArchiveFilling {
 public:
  explicit StreamedArchiveFilling(OpenRepackTarget& scope) : scope_(scope) {}

  // The whole filling, after the scope made its target current.
  InstallerStatus Execute();

  // Writes the zeros of a partial file for size data bytes (data, block bitmap and trailer) into the
  // existing file at path. false when the file does not open or a write fails; a stop ends it early
  // with true.
  static bool PreallocateStreamFile(const char* path, uint64_t size);
  // The records of the files in the scope's file range that are neither handled yet nor present.
  InstallerStatus BuildStreamFileList(ArchiveHandle archive, StreamFileList& list);
  // Whether the file is handled: present already, marked present, or a record was appended for it.
  bool AddStreamFileWork(ArchiveHandle archive, VKAFile& file, const std::string& fileName, StreamFileList& list);
  InstallerStatus ProcessStreamFileList(StreamFileList& list);
  InstallerStatus SubmitStreamFileWork(JobGraphBuilder builder, ArchiveHandle sourceArchive, const RepackInputSet& inputs,
                                       const RepackOutput& output, const RepackParams& params);

  // A record's share of the scope's duration weight; 0 when the file's size or the total is 0.
  static float StreamFileWeight(const StreamFileWork& work, uint64_t totalStoredSize, float durationFactor,
                                float scopeWeight);
  // The "-md5.lst" of a container: its file name without the extension, then "-md5.lst".
  static std::string MD5ListName(const std::string& container);
  // The bytes a file occupies in the streamed archive: the stored bytes and one 16-byte digest per
  // 16 KB block of them (0 for nothing stored).
  static uint64_t StoredRangeLength(uint64_t storedSize);

 private:
  // Whether the archive (a handle found by a lookup) is the streamed archive itself.
  bool IsStreamedArchive(ArchiveHandle archive) const;
  // Marks the file's bytes present in the streamed archive's partial file without writing them.
  bool MarkPresent(ArchiveHandle archive, IOUnit* unit);

  OpenRepackTarget& scope_;
  std::string archiveName_;  // of the open streamed archive
};

// The call the repack-target scopes make for type "streamvka".
InstallerStatus FillStreamedArchive(OpenRepackTarget& scope);
// Whether the manifests hold a file item for the container (its full path in installer form).
bool HasStreamingInfo(const std::string& containerPath);
