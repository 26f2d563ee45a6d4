// Repair on demand: damaged bytes of streamed archives are fetched again.
//
// A streamed archive file is a partial local copy filled from servers, and may hold damaged bytes.
// When a check fails while such an archive is read (a table's MD5, the version-3 header's MD5, a
// per-block MD5, a sector offset table that cannot be read), the damaged byte range is marked missing
// in the streaming layer (its chunks go back to unchecked and the store forgets the blocks), so the
// next read downloads it again; the range is then read and checked once more, up to three times.
// Files of a local cache archive open for change (marked with SFileSetArchiveIsCache) that cannot be
// read are removed from it and loaded again from the other open archives, only in the version whose MD5
// the removed entry had. Other archives, an install's target among them, never lose a file to a repair.
//
// Every step is written to the repair log (channel 0, "Logs/repair-on-demand.log"); failures push their
// texts with code 1006 and category 4. A read-only store (another process holds its lock) is never
// changed: nothing is marked and nothing is requested.
//
// The streaming library installs these into the archive library's seams when it loads: the error
// handler factory and the MD5 repair handler maker, header and table repair, and repair-and-reopen.
#pragma once

#include <cstdint>
#include <vector>

#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace Kestrune::Vekka {

inline constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// The handler of files in archives with per-block MD5s: sector tables of streamed archives are fetched
// again (RepairFile), bad blocks and their digests too (HandleMD5BlockError), and unreadable files of a
// local cache archive are reloaded (RepairCacheFile).
class VkaRepairOnDemandErrorHandler : public VkaErrorHandler {
 public:
  bool OnSectorTableError(IOUnitObject* unit, void* table, uint64_t offset, uint32_t size) override;
  bool OnMD5BlockError(IOUnitObject* unit, const void* data, uint64_t dataSize, uint32_t block, uint32_t blockSize,
                       uint32_t length, uint8_t* digest) override;
  bool OnFileDataError(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t count) override;
};

// The handler of units opened with kIOOpenStandaloneRepair: a sector that cannot be transformed is
// recorded and skipped.
class VkaStandaloneRepairErrorHandler : public VkaRepairOnDemandErrorHandler {
 public:
  bool OnTransformError(uint32_t sector) override;
  // The number of sectors recorded.
  uint32_t GetRecordedErrors() override;
  // Copies the recorded sectors to the caller; always true.
  bool CopyRecordedErrors(std::vector<uint32_t>* out) const;

 private:
  std::vector<uint32_t> errors_;
};

// --- Repair operations. Each logs its steps and answers false when nothing was repaired.

// Marks [handler base + offset, + length) of the handler's archive file remote; false without a
// streamed file.
bool MarkOffsetRemote(System_Vekka::IOHandler* handler, uint64_t offset, uint32_t length);
// Marks a section of an archive file remote.
bool RepairChunk(IOUnit* archiveFile, uint64_t offset, uint32_t length);
// A table region whose MD5 failed: marked remote and read again into buffer, up to three times, until
// its MD5 is the expected one.
bool HandleLoadAndVerify(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length,
                         const uint8_t expectedMD5[16]);
// A version-3 header whose MD5 failed: marked remote and read again, up to three times, until it is a
// sound header (version 2 or above, size 208 or above, its MD5 right).
bool HandleVKAHeaderV3Error(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length);
// A block whose MD5 failed (Kestrune/Vekka/IO/IOLayers.h): the block and then its digest are marked remote
// and read again; the caller compares them.
bool HandleMD5BlockError(IOUnitObject* unit, void* data, uint64_t dataSize, uint32_t block, uint32_t blockSize,
                         uint32_t amount, uint8_t* digest);
// A section of a file's stored bytes (offset relative to its data) that could not be read: the section
// and the file's digest table are marked remote and the section read again into buffer. When marking
// fails it fails: the buffer holds stored bytes (a sector table), which only the archive can give.
bool RepairFile(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t length);
// A file of a local cache archive open for change whose data cannot be read: removed from it, and the
// section reloaded into buffer from the next archive holding the same version (the removed entry's MD5).
// ".wav" files are removed and not reloaded.
bool RepairCacheFile(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t length);
// After a failed read of an open file: its stored range is marked remote (true: read again), or the
// file is purged from the cache archive it was found in and the unit reopened on the next archive's
// copy of the same version (true: read again through the same IOUnit).
bool RepairAndReopenFile(IOUnit* file);
bool RepairFileRange(IOUnit* file);
bool PurgeFromCache(IOUnit* file);
// True unless the archive file is streamed into a store that may be written.
bool IsStorageReadOnly(IOUnit* archiveFile);

}  // namespace Kestrune::Vekka
