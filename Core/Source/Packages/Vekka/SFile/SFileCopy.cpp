// Copying files between archives: the fast copy of stored bytes, the slow copy of decoded bytes, the
// entry-information copy, and the range copier of the write-cache backup.
#include "Kestrune/Vekka/SFile/SFileCopy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Platform/StandardError.h"
#include "SFileArchive.h"

namespace System_Vekka {

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint64_t kUnknownSize = ~uint64_t{0};

// The archive object behind a unit's owner (the holding archive, the base for a view).
SFileArchive* OwnerArchiveOf(IOUnit* unit) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  return object && object->archive ? dynamic_cast<SFileArchive*>(object->archive) : nullptr;
}

// Every copy failure prints its line and pushes its text with its code.
void Fail(const char* line, uint32_t code, const char* text) {
  Kestrune::Platform::WriteStandardError(line);
  ReportError(code, "%s", text);
}

// A write the writer refused for a stored form too large for an entry keeps that reason (the file's
// name and why) as the copy's error; other write failures are the copy's write error.
void FailWrite(const char* line, const char* text) {
  if (LastErrorIsStoredFormTooLarge()) {
    Kestrune::Platform::WriteStandardError(line);
    return;
  }
  Fail(line, kSFileErrorCopyWriteFailed, text);
}

// The target itself, or the base archive of a target view (the one whose tables a new file joins).
// Holds a reference for its scope.
class TargetArchive {
 public:
  explicit TargetArchive(ArchiveHandle handle) : guard_(handle, false) {
    if (guard_ && guard_->IsView()) guard_.Reset(guard_->baseArchive);
  }
  SFileArchive* Get() const { return guard_.Get(); }

 private:
  ArchiveLockGuard guard_;
};

// What a copy needs to undo the file it created: the name as the target's tables hold it and the
// entry's block index, taken from the writer unit before it goes.
struct CreatedFile {
  SFileArchive* archive = nullptr;  // null for a loose disk file
  std::vector<char> storedName;
  uint32_t blockIndex = kNoBlockIndex;
};

// Also takes over the outcome of a replacement: the copy decides whether the new file is kept, after
// its checks, and not the writer's release (a plain file cut short at its release counts as complete).
CreatedFile DescribeCreated(IOUnit* unit) {
  CreatedFile created;
  created.archive = OwnerArchiveOf(unit);
  const char* name = IOUnit::GetName(unit);
  created.storedName.assign(name, name + std::strlen(name) + 1);
  if (created.archive) {
    created.blockIndex = unit->Object()->blockIndex;
    HoldReplacement(created.archive, created.blockIndex);
  }
  return created;
}

// Removes the file a failed copy created (after its writer unit was released); an entry it was to
// replace stays. The removal's own failure is not reported, and the last error stays the copy's.
void RemoveCreated(ArchiveHandle target, const char* name, uint32_t flags, const CreatedFile& created) {
  const uint32_t lastError = SFileGetLastError();
  if (!created.archive) {
    SFileRemoveFile(target, name, (flags & kCreateDiskFile) ? 9u : 0u);
  } else if (created.blockIndex != kNoBlockIndex) {
    // Removed by its block index, not looked up by name: an entry that never became a file is not
    // found by name (nothing may keep pointing at it when the block table is compacted at close), and
    // the name may still find the entry being replaced.
    ArchiveLockGuard lock(created.archive, true);
    ResolveReplacement(created.archive, created.blockIndex, false);
    const int32_t slot = FindHashSlotOfBlock(created.archive, created.blockIndex);
    if (slot >= 0) RemoveHashEntry(created.archive, created.storedName.data(), slot);
  }
  SetLastError(lastError);
}

// Ends the writer unit of an archive entry: flushes it (which completes the file and stores its entry;
// the release alone would drop that result) and releases it. True when the flush succeeded and the
// target's entry is a complete file with the expected sizes (and flags, when checkFlags is set). A
// loose disk file is only released.
bool FinishCreated(IOUnit* unit, const CreatedFile& created, uint64_t storedSize, uint64_t size, bool checkStored,
                   uint32_t flags, bool checkFlags) {
  if (!created.archive) return IOUnit::Release(unit);
  ArchiveLockGuard hold(created.archive, false);
  const bool ok = IOUnit::Flush(unit);
  IOUnit::Release(unit);
  if (!ok) return false;
  ArchiveLockGuard lock(created.archive, true);
  VKAFileEntry entry;
  if (!GetFileEntry(created.archive, created.blockIndex, &entry)) return false;
  if (!(entry.flags & kFileExists) || entry.size != size) return false;
  if (checkStored && entry.storedSize != storedSize) return false;
  if (checkFlags && entry.flags != flags) return false;
  // Complete: an entry the file replaces goes now.
  ResolveReplacement(created.archive, created.blockIndex, true);
  return true;
}

// The sector-offset-table words of a stored head (little-endian u32).
uint32_t Word(const uint8_t* head, uint64_t index) { return LoadLE32(head + 4 * index); }

uint32_t SectorLengthOf(uint64_t size, uint32_t sectorSize, uint64_t sector, uint64_t sectorCount) {
  if (sector + 1 < sectorCount) return sectorSize;
  const uint32_t tail = static_cast<uint32_t>(size % sectorSize);
  return tail ? tail : sectorSize;
}

bool IsSectorFile(const VKAFileEntry& entry) {
  return (entry.flags & kFileCompressMask) && !(entry.flags & kFileSingleUnit) && entry.size > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The stored layout

bool StoredFormFits(const VKAFileEntry& entry, uint32_t sourceSectorSize, uint32_t targetSectorSize) {
  if (!IsSectorFile(entry) || sourceSectorSize == targetSectorSize) return true;
  return IsValidSectorSize(sourceSectorSize) && IsValidSectorSize(targetSectorSize) &&
         entry.size <= std::min(sourceSectorSize, targetSectorSize);
}

uint64_t StoredLayoutHeadSize(const VKAFileEntry& entry, uint32_t sectorSize) {
  if (!IsSectorFile(entry) || !IsValidSectorSize(sectorSize)) return 0;
  const uint64_t words = SectorCountForSize(entry.size, sectorSize) + 2;
  return std::min<uint64_t>(words * 4, entry.storedSize);
}

bool CheckStoredLayout(const VKAFileEntry& entry, uint32_t sectorSize, const uint8_t* head, uint64_t headSize) {
  const uint64_t stored = entry.storedSize;
  // The block table keeps 32-bit sizes.
  if (stored >= k4GiB || entry.size >= k4GiB) return false;
  if (stored == 0) return entry.size == 0;
  if (!(entry.flags & kFileCompressMask)) {
    // Without compression bits only a patch file's stored form may differ from the file.
    return (entry.flags & kFileTransformMask) || stored == entry.size;
  }
  if (entry.size == 0) return true;  // nothing of it is ever read
  if (entry.flags & kFileSingleUnit) return stored <= entry.size;

  if (!IsValidSectorSize(sectorSize) || !head) return false;
  const uint64_t n = SectorCountForSize(entry.size, sectorSize);
  // The table (n + 1 words at least) must lie inside the stored bytes and the head.
  if ((n + 1) * 4 > stored || headSize < (n + 1) * 4) return false;
  const uint64_t first = Word(head, 0);
  if (first < 4 * n + 4) return false;
  for (uint64_t i = 1; i <= n; ++i) {
    const uint32_t word = Word(head, i);
    const uint32_t previous = Word(head, i - 1);
    if (word <= previous || word > stored || word - previous > SectorLengthOf(entry.size, sectorSize, i - 1, n))
      return false;
  }
  if (first - (4 * n + 4) < 4) return true;  // no room for a checksum table
  if (headSize < (n + 2) * 4) return false;
  const uint32_t end = Word(head, n);
  const uint32_t checksumEnd = Word(head, n + 1);
  return checksumEnd >= end && checksumEnd - end <= 4 * n && checksumEnd <= stored;
}

// ---------------------------------------------------------------------------------------------------
// The fast copy

bool TryCopyFileFast(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags, uint64_t start) {
  if (flags & kCreateDiskFile) return false;
  if (!SFileCanCopyFileFast(sourceFile, target, flags, static_cast<uint32_t>(start),
                            static_cast<uint32_t>(start >> 32)))
    return false;
  SFileArchive* owner = OwnerArchiveOf(sourceFile);
  TargetArchive targetArchive(target);
  if (!owner || !targetArchive.Get()) return false;
  // Sectors cut with another sector size would not read back in the target.
  if (!StoredFormFits(sourceFile->Object()->entry, owner->GetSectorSize(), targetArchive.Get()->GetSectorSize()))
    return false;
  return CopyFileFast(sourceFile, target, name, flags);
}

bool CopyFileFast(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags) {
  SFileArchive* owner = OwnerArchiveOf(sourceFile);
  if (!owner) {
    Fail("System_Vekka::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n", kSFileErrorNotArchive,
         "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  // The writer takes 32-bit sizes: a stored size that does not fit is as unusable as an unknown one.
  const uint64_t stored = IOUnit::GetFileCompressedSize(sourceFile);
  if (stored == kUnknownSize || stored >= k4GiB) {
    Fail("System_Vekka::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n", kSFileErrorInvalidHandle,
         "System_Vekka::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
    return false;
  }
  const VKAFileEntry source = sourceFile->Object()->entry;

  ArchiveLockGuard sourceArchive(owner, false);
  if (!sourceArchive || !owner->archiveFile) return false;
  IOUnit archiveFile(*owner->archiveFile);

  // The stored form must be sound before anything is created: the bytes lie inside the source's
  // archive file, the sector table fits the file, and the target reads the sectors with their size.
  {
    TargetArchive targetArchive(target);
    const uint32_t sectorSize = owner->GetSectorSize();
    const uint64_t fileSize = IOUnit::GetSize(&archiveFile);
    // (A target that is not valid is reported by the checksum-flag step below.)
    bool sound = (!targetArchive.Get() || StoredFormFits(source, sectorSize, targetArchive.Get()->GetSectorSize())) &&
                 fileSize != kUnknownSize && source.offset <= fileSize && stored <= fileSize - source.offset;
    const uint64_t headSize = sound ? StoredLayoutHeadSize(source, sectorSize) : 0;
    std::vector<uint8_t> head(static_cast<size_t>(headSize));
    if (sound && headSize > 0) {
      uint32_t got = 0;
      sound = IOUnit::Read(&archiveFile, head.data(), source.offset, static_cast<uint32_t>(headSize), &got) &&
              got == headSize;
    }
    if (!sound || !CheckStoredLayout(source, sectorSize, head.data(), headSize)) {
      Fail("System_Vekka::CopyFileFast: Read() failed\n", kSFileErrorCopyReadFailed,
           "System_Vekka::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
      return false;
    }
  }

  // The raw bytes are written without checksums of their own: the entry takes the source's.
  uint32_t savedChecksumFlags = 0;
  if (!SFileGetChecksumFlags(target, &savedChecksumFlags)) {
    Fail("System_Vekka::CopyFileFast: SFileGetChecksumFlags() failed\n", kSFileErrorNotArchive,
         "System_Vekka::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  if (!SFileSetChecksumFlags(target, 0)) {
    Fail("System_Vekka::CopyFileFast: SFileSetChecksumFlags() failed\n", kSFileErrorNotArchive,
         "System_Vekka::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    return false;
  }

  // Created as a plain file of the stored size, so that the writer stores the bytes as they are given.
  const uint32_t createFlags = flags & ~(kFileCompressMask | kFileSingleUnit | kFileCipherMask);
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(target, name, static_cast<uint32_t>(stored), createFlags, &unit) || !unit) {
    Fail("System_Vekka::CopyFileFast: SFileCreateFile() failed\n", kSFileErrorCannotCreateCopyFile,
         "System_Vekka::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    SFileSetChecksumFlags(target, savedChecksumFlags);
    return false;
  }
  const CreatedFile created = DescribeCreated(unit);

  bool ok = true;
  const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(stored, kCopyChunkSize));
  std::vector<uint8_t> buffer(chunk);
  for (uint64_t position = 0; ok && position < stored; position += chunk) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk, stored - position));
    uint32_t got = 0;
    if (!IOUnit::Read(&archiveFile, buffer.data(), source.offset + position, count, &got) || got != count) {
      Fail("System_Vekka::CopyFileFast: Read() failed\n", kSFileErrorCopyReadFailed,
           "System_Vekka::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
      ok = false;
    } else if (!IOUnit::Write(unit, buffer.data(), position, count)) {
      FailWrite("System_Vekka::CopyFileFast: Write() failed\n", "System_Vekka::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
      ok = false;
    }
  }

  if (ok) {
    // The entry takes the source's information once all stored bytes are in: before that, a stored
    // size above the file's size (sectors that did not shrink, plus their tables) would make the
    // writer take the file for complete too early. The file is complete at the stored size.
    ok = SFileCopyFileInfo(unit, sourceFile);
    if (ok && unit->Object()->handler) unit->Object()->handler->SetTargetSize(stored);
    if (!ok)
      Fail("System_Vekka::CopyFileFast: Write() failed\n", kSFileErrorCopyWriteFailed,
           "System_Vekka::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
  }
  if (!ok) {
    IOUnit::Release(unit);
    RemoveCreated(target, name, flags, created);
  } else if (!FinishCreated(unit, created, stored, source.size, true, source.flags, true)) {
    Fail("System_Vekka::CopyFileFast: Release() failed\n", kSFileErrorCopyCloseFailed,
         "System_Vekka::CopyFileFast - SFILE_ERROR_COPY_CLOSE_FAILED");
    RemoveCreated(target, name, flags, created);
    ok = false;
  }
  SFileSetChecksumFlags(target, savedChecksumFlags);
  return ok;
}

// ---------------------------------------------------------------------------------------------------
// The slow copy

bool InternalCopyFileSlow(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags,
                          uint64_t start) {
  const uint64_t size = IOUnit::GetSize(sourceFile);
  if (size == kUnknownSize) return false;
  if (size >= k4GiB) {
    Fail("InternalCopyFileSlow: source file is too large\n", kSFileErrorFileInvalid,
         "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  if (start > size) {
    Fail("InternalCopyFileSlow: start offset is beyond the source file\n", kSFileErrorInvalidParameter,
         "InternalCopyFileSlow - SFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  const uint64_t length = size - start;

  // The writer enciphers compressed files (in sectors or as one unit, with the plain or the
  // position-adjusted key); a file without compression bits is written and read plain, so cipher bits
  // on it would not read back, and neither would cipher bits beyond those two. Those arrive deciphered.
  uint32_t createFlags = flags & ~kFileCipherMask;
  if (flags & kFileCompressMask) createFlags |= flags & (kFileEncrypted | kFileFixKey);
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(target, name, static_cast<uint32_t>(length), createFlags, &unit) || !unit) {
    Fail("InternalCopyFileSlow: SFileCreateFile() failed\n", kSFileErrorCannotCreateCopyFile,
         "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    return false;
  }
  const CreatedFile created = DescribeCreated(unit);

  bool ok = true;
  const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size, kCopyChunkSize));
  std::vector<uint8_t> buffer(chunk);
  for (uint64_t position = start; ok && position < size; position += chunk) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk, size - position));
    uint32_t got = 0;
    if (!IOUnit::Read(sourceFile, buffer.data(), position, count, &got) || got != count) {
      Fail("InternalCopyFileSlow: Read() failed\n", kSFileErrorCopyReadFailed,
           "InternalCopyFileSlow - SFILE_ERROR_COPY_READ_FAILED");
      ok = false;
    } else if (!IOUnit::Write(unit, buffer.data(), position - start, count)) {
      FailWrite("InternalCopyFileSlow: Write() failed\n", "InternalCopyFileSlow - SFILE_ERROR_COPY_WRITE_FAILED");
      ok = false;
    }
  }
  if (!ok) {
    IOUnit::Release(unit);
    RemoveCreated(target, name, flags, created);
    return false;
  }
  if (!FinishCreated(unit, created, 0, length, false, 0, false)) {
    Fail("InternalCopyFileSlow: Release() failed\n", kSFileErrorCopyCloseFailed,
         "InternalCopyFileSlow - SFILE_ERROR_COPY_CLOSE_FAILED");
    RemoveCreated(target, name, flags, created);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// The range copier

void RangeCopier::Init(Kestrune::File::PosixFile* sourceFile, IOUnit* destinationUnit) {
  sourceUnit_ = nullptr;
  sourceFile_ = sourceFile;
  destinationUnit_ = destinationUnit;
  destinationFile_ = nullptr;
  buffer_.Resize(0);
}

void RangeCopier::Init(IOUnit* sourceUnit, Kestrune::File::PosixFile* destinationFile) {
  sourceUnit_ = sourceUnit;
  sourceFile_ = nullptr;
  destinationUnit_ = nullptr;
  destinationFile_ = destinationFile;
  buffer_.Resize(0);
}

bool RangeCopier::CopyRange(uint64_t sourceOffset, uint64_t destinationOffset, uint32_t size) {
  if ((!sourceUnit_ && !sourceFile_) || (!destinationUnit_ && !destinationFile_)) return false;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);
  if (sourceOffset > kMaxOffset - size || destinationOffset > kMaxOffset - size) return false;
  const uint32_t piece = std::min(size, kMaxPieceSize);
  if (buffer_.size < piece) buffer_.Resize(piece);
  for (uint32_t done = 0; done < size;) {
    const uint32_t count = std::min(piece, size - done);
    uint32_t moved = count;
    const bool read = sourceFile_ ? Kestrune::File::ReadAt(sourceFile_, buffer_.data,
                                                           static_cast<int64_t>(sourceOffset + done), &moved, 0)
                                  : IOUnit::Read(sourceUnit_, buffer_.data, sourceOffset + done, count, &moved);
    if (!read || moved != count) return false;
    moved = count;
    const bool written =
        destinationFile_
            ? Kestrune::File::WriteAt(destinationFile_, buffer_.data, static_cast<int64_t>(destinationOffset + done),
                                      &moved, 0) &&
                  moved == count
            : IOUnit::Write(destinationUnit_, buffer_.data, destinationOffset + done, count);
    if (!written) return false;
    done += count;
  }
  return true;
}

}  // namespace System_Vekka

using namespace System_Vekka;

// ---------------------------------------------------------------------------------------------------
// The flat API

bool SFileCopyFile(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags, uint32_t startLow,
                   uint32_t startHigh) {
  const uint64_t start = (static_cast<uint64_t>(startHigh) << 32) | startLow;
  if (TryCopyFileFast(sourceFile, target, name, flags, start)) return true;
  return InternalCopyFileSlow(sourceFile, target, name, flags, start);
}

bool SFileCopyFileInfo(IOUnit* destinationFile, IOUnit* sourceFile) {
  IOUnitObject* destination = destinationFile ? destinationFile->Object() : nullptr;
  IOUnitObject* source = sourceFile ? sourceFile->Object() : nullptr;
  if (!destination || !source) return false;
  SFileArchive* archive = OwnerArchiveOf(destinationFile);
  if (!archive) return false;
  VKAFileEntry& to = destination->entry;
  const VKAFileEntry& from = source->entry;
  to.storedSize = from.storedSize;
  to.size = from.size;
  to.flags = from.flags;
  to.time = from.time;
  to.crc = from.crc;
  std::memcpy(to.md5, from.md5, sizeof(to.md5));
  to.verifyFlag = from.verifyFlag;
  to.patchBit = from.patchBit;
  ArchiveLockGuard lock(archive, true);
  // Only an entry of the archive's own block table can take it.
  if (!lock || destination->blockIndex >= archive->fileEntries.size()) return false;
  StoreFileEntry(archive, destination->blockIndex, to);
  return true;
}
