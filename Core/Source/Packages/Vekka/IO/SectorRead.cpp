// Per-file read handlers: plain byte ranges and compressed (possibly enciphered) sectors.

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Vekka/IO/IOLayersInternal.h"

static_assert(std::endian::native == std::endian::little, "sector tables are read as native little-endian words");

namespace Kestrune::Vekka {

bool VkaErrorHandler::OnSectorTableError(IOUnitObject*, void*, uint64_t, uint32_t) { return false; }
bool VkaErrorHandler::OnSectorChecksumError(IOUnitObject*) { return false; }
bool VkaErrorHandler::OnTransformError(uint32_t) { return false; }
bool VkaErrorHandler::OnReadError(IOUnitObject*, void*, uint64_t, uint32_t*) { return false; }
bool VkaErrorHandler::OnWriteError(IOUnitObject*, const void*, uint64_t) { return false; }
bool VkaErrorHandler::OnMD5BlockError(IOUnitObject*, const void*, uint64_t, uint32_t, uint32_t, uint32_t, uint8_t*) {
  return false;
}
bool VkaErrorHandler::OnFileDataError(IOUnitObject*, void*, uint64_t, uint32_t) { return false; }
uint32_t VkaErrorHandler::GetRecordedErrors() { return 0; }

}  // namespace Kestrune::Vekka

namespace System_Vekka {

namespace {

using Internal::PushArchiveError;

constexpr uint64_t k4GiB = uint64_t{1} << 32;

bool CallReadData(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
  return handler->ReadData(buffer, offset, count);
}

bool CallWriteData(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t count) {
  return handler->WriteData(buffer, offset, count);
}

// Decompress the stored bytes into the output with the sector length as capacity; the result must be
// exactly the sector length.
bool ExpandSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output, uint32_t storedLength,
                  uint32_t sectorLength) {
  uint32_t size = sectorLength;
  return handler->decompress(output, &size, stored, storedLength) && size == sectorLength;
}

bool PlainSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output, uint32_t storedLength,
                 uint32_t sectorLength, uint32_t) {
  return ExpandSector(handler, stored, output, storedLength, sectorLength);
}

bool CheckedPlainSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output, uint32_t storedLength,
                        uint32_t sectorLength, uint32_t sector) {
  return handler->CheckSectorChecksum(sector, stored, storedLength) &&
         ExpandSector(handler, stored, output, storedLength, sectorLength);
}

uint32_t* AllocateWords(uint64_t words) {
  return static_cast<uint32_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(words * 4), Kestrune::Memory::kZeroFill));
}

void FreeWords(uint32_t*& words) {
  if (words) KESTRUNE_FREE(words);
  words = nullptr;
}

}  // namespace

// ---- Shared helpers

uint32_t SectorChecksum(const void* data, uint32_t length) {
  const uint32_t value = Kestrune::Hash::Adler32(0, data, length);
  return value ? value : 0xFFFFFFFFu;
}

uint64_t SectorCountForSize(uint64_t size, uint32_t sectorSize) {
  if (size == 0 || sectorSize == 0) return 0;
  return (size - 1) / sectorSize + 1;
}

bool IsValidSectorSize(uint32_t sectorSize) {
  return sectorSize >= 512 && sectorSize <= (512u << kMaxSectorSizeShift) && std::has_single_bit(sectorSize);
}

uint64_t LargestBackedSize(const VKAFileEntry& entry, uint32_t sectorSize, uint64_t available) {
  // The stored size is a claim too: only the bytes the archive file holds from the entry's offset on
  // can back anything.
  const uint64_t stored = std::min(entry.storedSize, available);
  // Delta and metadata files stand for a file that their own layers build and bound.
  if (entry.flags & kFileMetadataMask) return UINT64_MAX;
  // Stored plainly: the stored bytes are the file.
  if ((entry.flags & kFileCompressMask) == 0) return stored;
  if (entry.flags & kFileSingleUnit) {
    // One block expanded in one piece: the claim is believed up to the largest sector the format has,
    // and beyond that only within a ratio no honest block of these methods reaches.
    const uint64_t ratioBound = stored > UINT64_MAX / kMaxSingleUnitExpansion ? UINT64_MAX
                                                                                 : stored * kMaxSingleUnitExpansion;
    return std::max<uint64_t>(uint64_t{512} << kMaxSectorSizeShift, ratioBound);
  }
  // The sector offset table (n + 2 words) lies inside the stored bytes.
  if (!IsValidSectorSize(sectorSize) || stored < 8) return 0;
  const uint64_t sectors = (stored - 8) / 4;
  return sectors > UINT64_MAX / sectorSize ? UINT64_MAX : sectors * sectorSize;
}

uint64_t AvailableStoredBytes(IOUnitObject* unit) {
  IOUnit* archiveFile = unit && unit->archive ? unit->archive->GetArchiveFile() : nullptr;
  const uint64_t fileSize = archiveFile ? IOUnit::GetSize(archiveFile) : ~uint64_t{0};
  if (fileSize == ~uint64_t{0}) return UINT64_MAX;
  return fileSize > unit->entry.offset ? fileSize - unit->entry.offset : 0;
}

uint32_t CountBlocksInRange(const BlockSizeRecord* record, uint64_t offset, uint64_t length) {
  if (!record || record->blockSize == 0) return 0;
  if (length == 0) return 3;
  uint64_t b = record->blockSize;
  return static_cast<uint32_t>((offset + length - 1) / b - offset / b + 4);
}

// ---- IOHandler

IOHandler::IOHandler(IOUnitObject* ownerUnit, const IOUnit& dataUnit, uint64_t baseOffset)
    : owner(ownerUnit), unit(dataUnit), base(baseOffset) {
  owner->readFunction = CallReadData;
  owner->writeFunction = CallWriteData;
}

IOHandler::~IOHandler() = default;  // unit drops its reference

bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (offset > UINT64_MAX - base) return false;
  return IOUnit::Read(&unit, buffer, base + offset, *count, count);
}

bool IOHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
  return ReadData(buffer, offset, count);
}

bool IOHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  if (offset > UINT64_MAX - base) return false;
  return IOUnit::Write(&unit, buffer, base + offset, count);
}

bool IOHandler::Flush() { return true; }

uint32_t IOHandler::ClampReadCount(uint32_t count, const VKAFileEntry& entry, uint64_t offset) {
  if (count == 0 || offset >= entry.size) return 0;
  uint64_t left = entry.size - offset;
  return left < static_cast<uint64_t>(count) ? static_cast<uint32_t>(left) : static_cast<uint32_t>(count);
}

uint64_t IOHandler::ReadEnd(const VKAFileEntry& entry) const { return entry.size; }

void IOHandler::ResetBaseOffset() { base = owner->entry.offset; }

bool IOHandler::GrowSectorTable() { return true; }

void IOHandler::SetTargetSize(uint64_t) {}

bool IOHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
  if (offset > UINT64_MAX - base) return false;
  uint32_t got = 0;
  return IOUnit::Read(&unit, buffer, base + offset, count, &got) && got == count;
}

// ---- VekkaReadHandler

VekkaReadHandler::VekkaReadHandler(IOUnitObject* ownerUnit, const IOUnit& archiveUnit)
    : IOHandler(ownerUnit, archiveUnit, ownerUnit->entry.offset) {}

bool VekkaReadHandler::IsStreamed() const {
  if (owner->archive) {
    IOUnit* file = owner->archive->GetArchiveFile();
    return file && Internal::IsStreamedUnit(*file);
  }
  return Internal::IsStreamedUnit(unit);
}

bool VekkaReadHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
  return IOHandler::PerformRead(buffer, offset, count);
}

bool VekkaReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (PerformRead(buffer, offset, *count)) return true;
  PushArchiveError(104, "%s - PerformRead error %" PRId64 " %d", "ReadData", static_cast<int64_t>(offset),
                   static_cast<int32_t>(*count));
  if (IsStreamed()) return false;
  return owner->errorHandler && owner->errorHandler->OnFileDataError(owner, buffer, offset, *count);
}

bool VekkaReadHandler::WriteData(const void*, uint64_t, uint32_t) { return false; }

uint32_t VekkaReadHandler::ClampReadCount(uint32_t count, const VKAFileEntry& entry, uint64_t offset) {
  if (count == 0 || offset >= entry.storedSize) return 0;
  uint64_t left = entry.storedSize - offset;
  return left < static_cast<uint64_t>(count) ? static_cast<uint32_t>(left) : static_cast<uint32_t>(count);
}

// Stored bytes read as they are run to the stored size; a file being written has no stored size yet.
uint64_t VekkaReadHandler::ReadEnd(const VKAFileEntry& entry) const { return std::max(entry.size, entry.storedSize); }

// ---- SectorReadHandler

SectorReadHandler::SectorReadHandler(IOUnitObject* ownerUnit, const IOUnit& archiveUnit, uint32_t archiveSectorSize,
                                     uint32_t* inlineTable, uint32_t inlineWords)
    : VekkaReadHandler(ownerUnit, archiveUnit),
      sectorSize(archiveSectorSize),
      fileKey(0),
      sectorTable(inlineTable),
      checksumTable(nullptr),
      firstSector(0),
      lastSector(0),
      sectorCount(0),
      transform(PlainSector),
      decompress(nullptr),
      tableStorage(inlineTable ? 2u : 1u),
      tableCapacity(inlineTable ? inlineWords : 0),
      tableReady(0) {
  const VKAFileEntry& entry = owner->entry;
  decompress = (entry.flags & kFileCompressMask) == kFileCompress ? System_SComp::Decompress
                                                                  : System_SComp::DecompressImplodeFile;
  if (entry.flags & kFileCipherMask) {
    transform = DecipherSector;
    uint64_t archiveStart = owner->archive ? owner->archive->GetArchiveStart() : 0;
    fileKey = ComputeFileKey(owner->name, entry, archiveStart);
  }
  if (entry.flags & kFileSingleUnit) {
    if (!sectorTable || tableCapacity < 2) {
      sectorTable = AllocateWords(3);
      tableCapacity = 3;
      tableStorage = 0;
    } else {
      tableStorage = 2;
    }
    sectorCount = 1;
    sectorTable[0] = 0;
    // A stored size that does not fit a word cannot fit the sector either; the read refuses it.
    sectorTable[1] = entry.storedSize < k4GiB ? static_cast<uint32_t>(entry.storedSize) : UINT32_MAX;
    sectorSize = static_cast<uint32_t>(entry.size);  // below 4 GiB: the archived-file layer checks it
    // A read needs a buffer of the whole claimed size: a claim the stored bytes cannot back is never
    // read (ReadData refuses it before anything is allocated). Writers become readable at their commit.
    tableReady = SingleUnitClaimBacked() ? 1 : 0;
  } else {
    owner->readFunction = FirstRead;
  }
}

bool SectorReadHandler::SingleUnitClaimBacked() {
  const VKAFileEntry& entry = owner->entry;
  // Claims up to the largest sector are believed without asking the archive file for its size.
  if (entry.size <= (uint64_t{512} << kMaxSectorSizeShift)) return true;
  return entry.size <= LargestBackedSize(entry, 0, AvailableFromBase());
}

uint64_t SectorReadHandler::AvailableFromBase() {
  const uint64_t fileSize = IOUnit::GetSize(&unit);
  return fileSize == ~uint64_t{0} ? UINT64_MAX : (fileSize > base ? fileSize - base : 0);
}

SectorReadHandler::~SectorReadHandler() {
  FreeWords(checksumTable);
  if (sectorCache.ptr) KESTRUNE_FREE(sectorCache.ptr);
  sectorCache.ptr = nullptr;
  if (tableStorage == 0) FreeWords(sectorTable);
}

uint32_t SectorReadHandler::ClampReadCount(uint32_t count, const VKAFileEntry& entry, uint64_t offset) {
  return IOHandler::ClampReadCount(count, entry, offset);
}

uint64_t SectorReadHandler::ReadEnd(const VKAFileEntry& entry) const { return IOHandler::ReadEnd(entry); }

uint32_t SectorReadHandler::SectorLength(uint32_t sector) const {
  if (sectorSize == 0) return 0;
  if (sector + 1 == sectorCount) {
    uint32_t rest = static_cast<uint32_t>(owner->entry.size % sectorSize);
    return rest ? rest : sectorSize;
  }
  return sectorSize;
}

bool SectorReadHandler::CheckSectorChecksum(uint32_t sector, const uint8_t* stored, uint32_t storedLength) const {
  if (!checksumTable || sector >= sectorCount) return true;
  uint32_t expected = checksumTable[sector];
  return expected == 0 || SectorChecksum(stored, storedLength) == expected;
}

bool SectorReadHandler::FirstRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
  handler->owner->readFunction = CallReadData;
  return handler->InitializeAndRead(buffer, offset, count);
}

bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
  if (InitializeSectorTable() && ReadData(buffer, offset, count)) return true;
  owner->readFunction = FirstRead;
  PushArchiveError(87, "%s - fail to repair offset %" PRId64 " amount %d", "InitializeAndRead",
                   static_cast<int64_t>(offset), static_cast<int32_t>(*count));
  return false;
}

bool SectorReadHandler::InitializeSectorTable() {
  tableReady = 0;
  const VKAFileEntry& entry = owner->entry;
  uint64_t sectors = SectorCountForSize(entry.size, sectorSize);
  // n + 2 words must fit a 32-bit read length.
  if (sectors > (UINT32_MAX - 8) / 4) {
    PushArchiveError(104, "%s - fail to read sector table of size:%u, streaming:%d", "InitializeSectorTable",
                     UINT32_MAX, IsStreamed() ? 1 : 0);
    return false;
  }
  sectorCount = static_cast<uint32_t>(sectors);
  if (sectorCount == 0) {  // an empty file has no sectors
    tableReady = 1;
    return true;
  }
  const uint32_t words = sectorCount + 2;
  const uint32_t tableSize = words * 4;
  // The table is the start of the stored bytes: a size that needs a larger one is refused before the
  // table is made. The stored size is a claim too: a table above 64 KiB must also lie inside the archive
  // file (a smaller one is read, and a read that fails is handled as such: a streamed archive may fetch
  // it).
  constexpr uint32_t kTableWithoutCheck = 64 << 10;
  if (tableSize > entry.storedSize || (tableSize > kTableWithoutCheck && tableSize > AvailableFromBase())) {
    PushArchiveError(104, "%s - fail to validate %u %u %u entry: %" PRId64 " %" PRIu64 " %" PRIu64 " %u %d",
                     "ValidateSectorTable", sectorCount, tableSize, 0u, static_cast<int64_t>(entry.offset),
                     entry.storedSize, entry.size, entry.flags, entry.patchBit);
    return false;
  }
  if (tableStorage == 1 || tableCapacity < words) {
    // No table yet, or one made for a smaller file (the size grew): a heap table of the right size.
    if (tableStorage == 0) FreeWords(sectorTable);
    sectorTable = AllocateWords(words);
    tableCapacity = words;
    tableStorage = 0;
  }

  if (!PerformRead(sectorTable, 0, tableSize)) {
    bool streaming = IsStreamed();
    PushArchiveError(104, "%s - fail to read sector table of size:%u, streaming:%d", "InitializeSectorTable",
                     tableSize, streaming ? 1 : 0);
    if (!streaming) return false;
    if (!owner->errorHandler || !owner->errorHandler->OnSectorTableError(owner, sectorTable, 0, tableSize))
      return false;
  }
  if (entry.flags & kFileCipherMask) DecipherBlock(sectorTable, tableSize, fileKey - 1);
  if (!ValidateSectorTable()) return false;
  if (!InitializeChecksumTable()) return false;
  tableReady = 1;
  return true;
}

bool SectorReadHandler::ValidateSectorTable() {
  const VKAFileEntry& entry = owner->entry;
  const bool boundByStored = entry.storedSize < k4GiB;
  for (uint32_t i = 1; i <= sectorCount; ++i) {
    uint32_t word = sectorTable[i];
    uint32_t previous = sectorTable[i - 1];
    // Besides the order and the stored size: no sector is stored longer than its length (the sector
    // run is read into the tail of its output, which must not reach before the output's start).
    bool bad = word <= previous || (boundByStored && word > entry.storedSize) ||
               word - previous > SectorLength(i - 1);
    if (bad) {
      PushArchiveError(104, "%s - fail to validate %u %u %u entry: %" PRId64 " %" PRIu64 " %" PRIu64 " %u %d",
                       "ValidateSectorTable", i, word, previous, static_cast<int64_t>(entry.offset),
                       entry.storedSize, entry.size, entry.flags, entry.patchBit);
      return false;
    }
  }
  return true;
}

bool SectorReadHandler::InitializeChecksumTable() {
  FreeWords(checksumTable);
  const uint32_t n = sectorCount;
  transform = (owner->entry.flags & kFileCipherMask) ? DecipherSector : PlainSector;
  if (sectorTable[0] - (4 * n + 4) < 4) return true;  // no room left for a checksum table
  const uint32_t position = sectorTable[n];
  const uint32_t size = sectorTable[n + 1] - sectorTable[n];
  if (size == 0) return true;
  if (size > 4 * n) {
    PushArchiveError(104, "%s - fail to validate checksum %u %u", "InitializeChecksumTable", size, 4 * n);
    // Going on can only mean going on without checksums.
    return owner->errorHandler && owner->errorHandler->OnSectorChecksumError(owner);
  }
  checksumTable = AllocateWords(n);
  if (!PerformRead(checksumTable, position, size)) {
    FreeWords(checksumTable);
    PushArchiveError(104, "%s - fail to read checksum %u %u", "InitializeChecksumTable", position, size);
    return owner->errorHandler && owner->errorHandler->OnSectorChecksumError(owner);
  }
  uint32_t expanded = 4 * n;
  if (!decompress(checksumTable, &expanded, checksumTable, size) || expanded != 4 * n) {
    FreeWords(checksumTable);
    PushArchiveError(1006, "%s - fail to decompress checksum %u", "InitializeChecksumTable", size);
    return owner->errorHandler && owner->errorHandler->OnSectorChecksumError(owner);
  }
  transform = (owner->entry.flags & kFileCipherMask) ? DecipherAndCheckSector : CheckedPlainSector;
  return true;
}

bool SectorReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  const VKAFileEntry& entry = owner->entry;
  const uint64_t size = entry.size;
  if (!tableReady && (entry.flags & kFileSingleUnit)) {
    PushArchiveError(104, "%s - fail to validate %u %u %u entry: %" PRId64 " %" PRIu64 " %" PRIu64 " %u %d",
                     "ValidateSectorTable", 1u, sectorTable ? sectorTable[1] : 0u, 0u,
                     static_cast<int64_t>(entry.offset), entry.storedSize, entry.size, entry.flags, entry.patchBit);
    return false;
  }
  if (!tableReady || sectorSize == 0 || offset > size) return false;
  uint32_t wanted = *count;
  if (wanted > size - offset) wanted = static_cast<uint32_t>(size - offset);
  if (wanted == 0) {
    *count = 0;
    return true;
  }
  const uint64_t end = offset + wanted;
  const bool aligned = offset % sectorSize == 0 && ((end == size && size < k4GiB) || end % sectorSize == 0);
  auto* out = static_cast<uint8_t*>(buffer);
  bool ok = aligned ? ReadAndDecompressData(out, offset, wanted) : ReadUnaligned(out, offset, wanted);
  if (ok) {
    *count = wanted;
    return true;
  }
  if (IsStreamed()) return false;
  if (owner->errorHandler && owner->errorHandler->OnFileDataError(owner, buffer, offset, wanted)) return true;
  PushArchiveError(87, "%s - fail to repair non-streamed file offset %" PRId64 " amount %d", "ReadData",
                   static_cast<int64_t>(offset), static_cast<int32_t>(wanted));
  return false;
}

bool SectorReadHandler::FillCache(uint32_t sector) {
  if (sectorCache.mark == sector) return true;
  sectorCache.mark = Kestrune::Memory::kNoMark;
  if (!ReadAndDecompressData(static_cast<uint8_t*>(sectorCache.ptr), static_cast<uint64_t>(sector) * sectorSize,
                             SectorLength(sector)))
    return false;
  sectorCache.mark = sector;
  return true;
}

bool SectorReadHandler::ReadUnaligned(uint8_t* buffer, uint64_t offset, uint32_t count) {
  const uint64_t size = owner->entry.size;
  if (!sectorCache.ptr) Kestrune::Memory::SizedHolderAllocate(&sectorCache, sectorSize);
  auto* cache = static_cast<const uint8_t*>(sectorCache.ptr);
  uint64_t position = offset;
  uint32_t left = count;
  const uint32_t head = static_cast<uint32_t>(position % sectorSize);
  if (head != 0) {
    const uint32_t sector = static_cast<uint32_t>(position / sectorSize);
    if (!FillCache(sector)) return false;
    const uint32_t available = SectorLength(sector) - head;
    const uint32_t n = available < left ? available : left;
    std::memcpy(buffer, cache + head, n);
    buffer += n;
    position += n;
    left -= n;
  }
  if (left >= sectorSize) {
    const uint64_t end = position + left;
    const bool endAligned = (end == size && size < k4GiB) || end % sectorSize == 0;
    const uint32_t take = endAligned ? left : left - left % sectorSize;
    if (!ReadAndDecompressData(buffer, position, take)) return false;
    buffer += take;
    position += take;
    left -= take;
  }
  if (left != 0) {
    if (!FillCache(static_cast<uint32_t>(position / sectorSize))) return false;
    std::memcpy(buffer, cache, left);
  }
  return true;
}

bool SectorReadHandler::ReadAndDecompressData(uint8_t* output, uint64_t offset, uint64_t count) {
  if (count == 0) return true;
  if (sectorSize == 0 || !tableReady) return false;
  const VKAFileEntry& entry = owner->entry;
  const uint64_t first = offset / sectorSize;
  const uint64_t last = (offset + count - 1) / sectorSize;
  if (last >= sectorCount) return false;
  firstSector = static_cast<uint32_t>(first);
  lastSector = static_cast<uint32_t>(last);
  const uint32_t storedStart = sectorTable[firstSector];
  const uint32_t storedLength = sectorTable[lastSector + 1] - storedStart;
  const uint64_t outLength = SectorLength(lastSector) + (last - first) * sectorSize;
  // The request must be a whole run of sectors, and its stored bytes must fit in its output.
  if (outLength != count || storedLength > outLength || sectorTable[lastSector + 1] < storedStart) {
    PushArchiveError(104, "%s - PerformRead error %u %u %u %u entry: %" PRId64 " %" PRIu64 " %" PRIu64 " %u %d",
                     "ReadAndDecompressData", static_cast<uint32_t>(offset), storedStart, storedLength,
                     static_cast<uint32_t>(outLength), static_cast<int64_t>(entry.offset), entry.storedSize,
                     entry.size, entry.flags, entry.patchBit);
    return false;
  }
  uint8_t* stored = output + (outLength - storedLength);
  if (!PerformRead(stored, storedStart, storedLength)) {
    PushArchiveError(104, "%s - PerformRead error %u %u %u %u entry: %" PRId64 " %" PRIu64 " %" PRIu64 " %u %d",
                     "ReadAndDecompressData", static_cast<uint32_t>(offset), storedStart, storedLength,
                     static_cast<uint32_t>(outLength), static_cast<int64_t>(entry.offset), entry.storedSize,
                     entry.size, entry.flags, entry.patchBit);
    return false;
  }
  return ProcessSectors(stored, output);
}

bool SectorReadHandler::ProcessSectors(uint8_t* stored, uint8_t* output) {
  const VKAFileEntry& entry = owner->entry;
  for (uint32_t i = firstSector; i <= lastSector; ++i) {
    const uint32_t storedLength = sectorTable[i + 1] - sectorTable[i];
    const uint32_t length = SectorLength(i);
    // A sector stored longer than its length would expand over the stored bytes of the next one.
    bool ok = storedLength <= length && transform(this, stored, output, storedLength, length, i);
    if (!ok) {
      PushArchiveError(1006, "%s - transform error %u, %u %u entry: %" PRId64 " %" PRIu64 " %" PRIu64 " %u %d",
                       "ProcessSectors", i, storedLength, length, static_cast<int64_t>(entry.offset),
                       entry.storedSize, entry.size, entry.flags, entry.patchBit);
      if (!owner->errorHandler || !owner->errorHandler->OnTransformError(i)) return false;
      if (storedLength > length) return false;  // cannot skip: the next sector's bytes are unknown
    }
    stored += storedLength;
    output += length;
  }
  return true;
}

namespace {

// The sector handler of unit with its table read (read here first when readTable allows it), and the
// sectors [*first, *last] of the plain bytes [offset, offset + count); null when the unit keeps no
// sectors or the run is off the sector bounds.
SectorReadHandler* SectorRun(IOUnit* unit, uint64_t offset, uint64_t count, bool readTable, uint32_t* first,
                             uint32_t* last) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  auto* handler = object ? dynamic_cast<SectorReadHandler*>(object->handler) : nullptr;
  if (!handler || count == 0 || handler->sectorSize == 0) return nullptr;
  if (!handler->tableReady) {
    if (!readTable) return nullptr;
    if (!handler->InitializeSectorTable()) return nullptr;
    // As after a first read: the table is read once and stays.
    object->readFunction = CallReadData;
  }
  const uint64_t size = object->entry.size;
  const uint32_t sectorSize = handler->sectorSize;
  const uint64_t end = offset + count;
  if (offset % sectorSize != 0 || end > size || (end % sectorSize != 0 && end != size)) return nullptr;
  if ((end - 1) / sectorSize >= handler->sectorCount) return nullptr;
  *first = static_cast<uint32_t>(offset / sectorSize);
  *last = static_cast<uint32_t>((end - 1) / sectorSize);
  return handler;
}

}  // namespace

bool GetStoredSectorRun(IOUnit* unit, uint64_t offset, uint64_t count, uint64_t* storedOffset,
                        uint32_t* storedLength) {
  uint32_t first = 0;
  uint32_t last = 0;
  SectorReadHandler* handler = SectorRun(unit, offset, count, true, &first, &last);
  if (!handler) return false;
  *storedOffset = handler->sectorTable[first];
  *storedLength = handler->sectorTable[last + 1] - handler->sectorTable[first];
  return true;
}

bool DecodeStoredSectorRun(IOUnit* unit, uint64_t offset, uint64_t count, uint8_t* stored, uint8_t* output) {
  uint32_t first = 0;
  uint32_t last = 0;
  // Decodes may run side by side: the table is never read here.
  SectorReadHandler* handler = SectorRun(unit, offset, count, false, &first, &last);
  if (!handler) return false;
  for (uint32_t i = first; i <= last; ++i) {
    const uint32_t storedLength = handler->sectorTable[i + 1] - handler->sectorTable[i];
    const uint32_t length = handler->SectorLength(i);
    if (storedLength > length || !handler->transform(handler, stored, output, storedLength, length, i)) return false;
    stored += storedLength;
    output += length;
  }
  return true;
}

// ---- The steps of enciphered sectors

bool DecipherSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output, uint32_t storedLength,
                    uint32_t sectorLength, uint32_t sector) {
  DecipherBlock(stored, storedLength, handler->fileKey + sector);
  return ExpandSector(handler, stored, output, storedLength, sectorLength);
}

bool DecipherAndCheckSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output, uint32_t storedLength,
                            uint32_t sectorLength, uint32_t sector) {
  DecipherBlock(stored, storedLength, handler->fileKey + sector);
  return handler->CheckSectorChecksum(sector, stored, storedLength) &&
         ExpandSector(handler, stored, output, storedLength, sectorLength);
}

}  // namespace System_Vekka
