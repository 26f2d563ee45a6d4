// Copying files between archives.
//
// SFileCopyFile copies an open file (the source unit, from any archive) into a target archive under a
// new name. When the stored form of the file can be kept, its stored bytes are moved as they are,
// together with its entry's sizes, flags, time, CRC, MD5 and flag bytes (the fast copy): nothing is
// decompressed, recompressed or checksummed again. The stored form is kept only when the copy flags
// ask for no patch file and no disk file, the start is 0, the source is not enciphered (file keys of
// position-adjusted files depend on where the file lies, and every file key depends on its name), both
// archives have archive files, and a file stored in sectors keeps the sector size it was cut with.
// Otherwise the file is read decoded and written again through a new entry, compressed as the flags
// ask (the slow copy). A failed fast copy is followed by the slow copy, which starts over.
//
// Sizes, offsets and sector tables of the source come from its archive and are untrusted: the fast copy
// checks the stored layout (the stored bytes lie inside the source archive file, the sector table is
// sound for the file's size and stored size) before it creates anything, and both copies check that
// every read moved the bytes it asked for. A copy that fails removes the file it created before it
// reports the failure, so the target never keeps a half-written file; a copy reports success only when
// the target's entry is complete (exists, with the sizes and flags the copy wrote).
//
// The target's checksum flags are set to 0 while a fast copy runs (the raw bytes are not checksummed
// again) and restored afterwards: other writers of the same target archive must not run meanwhile.
//
// Failures set the archive library's last error and push a record (category 4) with the texts of the
// copy functions; they also print one line to the standard error stream. Codes: 2001 the target file
// could not be created, 2002 a read failed, 2003 a write failed, 2004 the finished file could not be
// closed; also 6, 108 and 1006 (Kestrune/Vekka/SFile/SFileErrors.h).
#pragma once

#include <cstdint>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"

// Copies sourceFile into target under name with the SFileCreateFile flags given (Kestrune/Vekka/
// SFileCreate.h). startLow and startHigh form a 64-bit start offset in the source: the target gets the
// source's bytes from there on (size - start bytes); a start beyond the source's size is refused (87).
// The fast copy is tried first; when it is not allowed or fails, the slow copy runs.
bool SFileCopyFile(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags, uint32_t startLow,
                   uint32_t startHigh);

// Copies the source's entry information into the destination's entry (stored size, size, flags, time,
// CRC, MD5 and both flag bytes; not the data offset) and stores the destination's entry into its owner
// archive's block table at its block index. For callers that copy the stored bytes themselves. False
// when either unit has no stack object, or the destination has no owner archive or no block entry.
bool SFileCopyFileInfo(IOUnit* destinationFile, IOUnit* sourceFile);

namespace System_Vekka {

struct SFileArchive;

// Both copies move their data in pieces of at most this many bytes through one buffer.
inline constexpr uint32_t kCopyChunkSize = 131072;

// The fast copy when it is allowed (see above), else false without an error.
bool TryCopyFileFast(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags, uint64_t start);
// The stored bytes moved as they are; the target entry takes the source's information.
bool CopyFileFast(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags);
// The decoded bytes from start on written through a new entry (files of 4 GiB or more are refused).
bool InternalCopyFileSlow(IOUnit* sourceFile, ArchiveHandle target, const char* name, uint32_t flags,
                          uint64_t start);

// Whether a file stored in the form of entry can be read in an archive whose sector size is
// targetSectorSize when its stored bytes are kept: files without sectors (stored, or single unit) always
// can; sector files when sourceSectorSize equals targetSectorSize, or when the file is no larger than
// one sector of either size (one sector on both sides, so its offset table and its sector read alike).
// Every other sector file is cut at other places in the target, and its bytes cannot stand there.
bool StoredFormFits(const VKAFileEntry& entry, uint32_t sourceSectorSize, uint32_t targetSectorSize);

// The checks of a stored form taken as it is, over the first headSize bytes of the stored data (head,
// at least the sector offset table of a sector file, or fewer when the stored data is shorter): both
// sizes fit 32 bits (as the block table keeps them) and the stored size is 0 only for an empty file; a
// plain file's stored size is its size; a single unit is not stored longer than the file; a sector
// file's table (n + 2 words for n sectors of sectorSize) is strictly increasing from a first word that
// leaves room for it, ends inside the stored size, stores no sector longer than its length, and its
// checksum table (when there is one) lies between the last sector and the stored size and holds at
// most 4 bytes per sector. The table is taken as stored (this is never called for enciphered files).
bool CheckStoredLayout(const VKAFileEntry& entry, uint32_t sectorSize, const uint8_t* head, uint64_t headSize);
// The number of head bytes CheckStoredLayout needs for entry: the sector table of a sector file, else 0.
uint64_t StoredLayoutHeadSize(const VKAFileEntry& entry, uint32_t sectorSize);

// Moves byte ranges between a unit and a disk file of the file API (the write-cache backup uses it).
// Exactly one source and one destination are set; the copier owns neither.
class RangeCopier {
 public:
  RangeCopier() = default;
  RangeCopier(const RangeCopier&) = delete;
  RangeCopier& operator=(const RangeCopier&) = delete;

  // From a disk file into a unit.
  void Init(Kestrune::File::PosixFile* sourceFile, IOUnit* destinationUnit);
  // From a unit into a disk file.
  void Init(IOUnit* sourceUnit, Kestrune::File::PosixFile* destinationFile);

  // Reads size bytes at sourceOffset and writes them at destinationOffset. A read or a write that moves
  // fewer bytes than asked fails. Large ranges go through the buffer in pieces of at most
  // kMaxPieceSize bytes (the buffer never grows beyond that, whatever size a caller passes).
  bool CopyRange(uint64_t sourceOffset, uint64_t destinationOffset, uint32_t size);

  static constexpr uint32_t kMaxPieceSize = 1u << 20;

 private:
  IOUnit* sourceUnit_ = nullptr;
  Kestrune::File::PosixFile* sourceFile_ = nullptr;
  IOUnit* destinationUnit_ = nullptr;
  Kestrune::File::PosixFile* destinationFile_ = nullptr;
  Kestrune::Util::Buffer<4096, uint8_t> buffer_{0};
};

}  // namespace System_Vekka
