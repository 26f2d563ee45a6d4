// The space accounts at the end of an archive's data, and the handlers that write archived files.
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

using Kestrune::Thread::ScopedLock;

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint16_t kDefaultCompression = 0x0002;
constexpr uint16_t kChecksumTableCompression = 0x0020;

// The archive object behind a unit (null for units served by another ArchiveIO).
SFileArchive* ArchiveOf(const IOUnitObject* owner) {
  return owner ? dynamic_cast<SFileArchive*>(owner->archive) : nullptr;
}

// The entry of the owner unit into its archive's table (units that update no entry keep theirs).
void StoreOwnerEntry(IOUnitObject* owner) {
  SFileArchive* archive = ArchiveOf(owner);
  if (!archive || owner->blockIndex == kNoBlockIndex) return;
  ScopedLock guard(&archive->lock);
  StoreFileEntry(archive, owner->blockIndex, owner->entry);
}

bool CallReadData(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count) {
  return handler->ReadData(buffer, offset, count);
}

// A file that grows before its first write reserves the grown bytes in its archive's space accounts,
// as its creation reserved its first size. False when the archive has no room for them.
bool ReserveGrowth(const IOUnitObject* owner, uint64_t* reservedSize) {
  const uint64_t size = owner->entry.size;
  if (size <= *reservedSize) return true;
  // A writer detached from its archive (a compressor stream) puts its bytes into a unit of its caller's:
  // it takes no archive space.
  if (!owner->archive) {
    *reservedSize = size;
    return true;
  }
  SFileArchive* archive = ArchiveOf(owner);
  if (!archive || !ReserveArchiveSpace(archive, size - *reservedSize)) return false;
  *reservedSize = size;
  return true;
}

// The sector offset that ends length bytes after start, in *end. An entry's sector offsets and its stored
// size are 32-bit: a stored form that would pass 2^32 - 1 cannot be recorded, and is refused (with the
// file's name and the reason) rather than wrapped into an offset that reads other bytes.
bool AddStoredBytes(const IOUnitObject* owner, uint32_t start, uint64_t length, uint32_t* end) {
  const uint64_t sum = uint64_t{start} + length;
  if (sum > UINT32_MAX) {
    ReportError(kSFileErrorFileInvalid, "%s\"%s\" (its stored form would exceed the 4 GiB an archive entry can hold)",
                kSFileStoredFormTooLargeText, owner && owner->name ? owner->name : "");
    return false;
  }
  *end = static_cast<uint32_t>(sum);
  return true;
}

uint32_t* AllocateTableWords(uint64_t words) {
  return static_cast<uint32_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(words * 4), Kestrune::Memory::kZeroFill));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Space accounts

uint64_t AddMD5Room(SFileArchive* archive, uint64_t value) {
  const uint64_t b = archive ? archive->header.md5BlockSize : 0;
  if (b == 0 || value == 0) return value;
  return value + 16 * ((value - 1) / b) + 16;
}

ArchiveSpaceLock::ArchiveSpaceLock(SFileArchive* archive) : archive_(archive) {
  if (!archive_) return;
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    Kestrune::Thread::LockMutex(&archive_->spaceMutex);
    if (!archive_->spaceHolder) {
      held_ = true;
      return;
    }
    const bool mine = archive_->spaceHolderThread == self;
    Kestrune::Thread::UnlockMutex(&archive_->spaceMutex);
    // A file this thread is appending holds the space: it can only be finished by this thread.
    if (mine) return;
    Kestrune::Thread::Sleep(1);
  }
}

ArchiveSpaceLock::~ArchiveSpaceLock() {
  if (held_) Kestrune::Thread::UnlockMutex(&archive_->spaceMutex);
}

bool TakeSpaceReservation(SFileArchive* archive, const void* holder, uint64_t* endOfData) {
  if (!archive || !holder) return false;
  ArchiveSpaceLock space(archive);
  if (!space.Held() || archive->endOfData == kEndOfDataUnknown) return false;
  archive->spaceHolder = holder;
  archive->spaceHolderThread = std::this_thread::get_id();
  *endOfData = archive->endOfData;
  return true;
}

void ReleaseSpaceReservation(SFileArchive* archive, const void* holder) {
  if (!archive || !holder) return;
  Kestrune::Thread::ScopedLock guard(&archive->spaceMutex);
  if (archive->spaceHolder != holder) return;
  archive->spaceHolder = nullptr;
  archive->spaceHolderThread = std::thread::id();
}

bool HoldsSpaceReservation(SFileArchive* archive, const void* holder) {
  if (!archive || !holder) return false;
  Kestrune::Thread::ScopedLock guard(&archive->spaceMutex);
  return archive->spaceHolder == holder;
}

bool ReleaseAtEnd(SFileArchive* archive, uint64_t offset, uint64_t reserved, uint64_t used, bool raw) {
  if (!archive) return false;
  ArchiveSpaceLock space(archive);
  if (!space.Held()) return false;
  if (!raw) {
    reserved = AddMD5Room(archive, reserved);
    used = AddMD5Room(archive, used);
  }
  if (offset > UINT64_MAX - reserved || offset + reserved != archive->endOfData) return true;
  uint64_t end = offset + used;
  // Bytes below the tail saved in the write-cache backup are the old archive's: new data must not go
  // over them while the backup is all that a restore would have.
  if (end < archive->backupTailOffset) end = std::max(offset, archive->backupTailOffset);
  archive->endOfData = std::min(end, archive->endOfData);
  return true;
}

bool CommitAtEnd(SFileArchive* archive, const void* holder, uint64_t stored, uint64_t size) {
  if (!archive || !holder) return false;
  Kestrune::Thread::ScopedLock guard(&archive->spaceMutex);
  if (archive->spaceHolder != holder) return false;
  archive->endOfData += AddMD5Room(archive, stored);
  archive->reservedBytes -= static_cast<int64_t>(AddMD5Room(archive, size));
  archive->spaceHolder = nullptr;
  archive->spaceHolderThread = std::thread::id();
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Files stored without compression

VekkaReadWriteHandler::VekkaReadWriteHandler(IOUnitObject* ownerUnit, const IOUnit& archiveUnit)
    : VekkaReadHandler(ownerUnit, archiveUnit), reservedSize(ownerUnit->entry.size) {}

bool VekkaReadWriteHandler::PlaceFile() {
  SFileArchive* archive = ArchiveOf(owner);
  if (!archive) return false;
  if (owner->blockIndex != kNoBlockIndex) {
    // The table's entry may carry bits set meanwhile; the size is the unit's (it may have grown).
    ScopedLock guard(&archive->lock);
    VKAFileEntry entry;
    const uint64_t unitSize = owner->entry.size;
    if (GetFileEntry(archive, owner->blockIndex, &entry)) {
      owner->entry = entry;
      owner->entry.size = unitSize;
    }
  }
  const uint64_t size = owner->entry.storedSize ? owner->entry.storedSize : owner->entry.size;
  const uint64_t start = AllocateAtEnd(archive, size, false);
  if (static_cast<int64_t>(start) < 0) return false;  // no space given
  base = start;
  owner->entry.offset = start;
  SetMD5ValidatorBase(unit, start);
  StoreOwnerEntry(owner);
  return true;
}

bool VekkaReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  VKAFileEntry& entry = owner->entry;
  const uint64_t end = offset + count;
  if (offset != written || end > UINT32_MAX || end > std::max(entry.storedSize, entry.size) || end > limit) return false;
  if (BaseUnset() && !PlaceFile()) return false;
  const bool ok = IOUnit::Write(&unit, buffer, base + offset, count);
  written += count;  // also after a failed write: the caller must not retry the range
  if (!ok) failed = 1;
  // A file with a range that did not reach the archive is never complete.
  if (written == CompleteSize() && !failed) {
    entry.storedSize = written;
    entry.flags |= kFileExists;
    StoreOwnerEntry(owner);
  }
  return ok;
}

bool VekkaReadWriteHandler::Flush() {
  VKAFileEntry& entry = owner->entry;
  SFileArchive* archive = ArchiveOf(owner);
  if (failed) {
    // Not all of the file reached the archive: it is not recorded, and its place goes back unused.
    if (!BaseUnset()) ReleaseAtEnd(archive, base, entry.size, 0, false);
    entry.flags &= ~kFileExists;
    StoreOwnerEntry(owner);
    return false;
  }
  if (written == 0) {
    // Never written: the file is empty. A place taken by a zero-length write goes back.
    if (!BaseUnset()) ReleaseAtEnd(archive, base, entry.size, 0, false);
    entry.offset = 0;
    entry.size = 0;
    entry.storedSize = 0;
    entry.flags |= kFileExists;
    StoreOwnerEntry(owner);
    return true;
  }
  if (targetSize != 0 && written == targetSize) return true;
  if (written == CompleteSize()) {
    // A stored form written as it is (its entry information came from the source) is complete at its
    // stored size, shorter or longer than the plain size; the tail of a place taken for the plain size
    // goes back.
    if (written != entry.size) ReleaseAtEnd(archive, base, entry.size, written, false);
    return true;
  }
  // The file ended before all its bytes were written: a shorter file would pass for the whole one, so
  // it is not recorded and its place goes back unused.
  failed = 1;
  ReleaseAtEnd(archive, base, entry.size, 0, false);
  entry.flags &= ~kFileExists;
  StoreOwnerEntry(owner);
  return false;
}

uint64_t VekkaReadWriteHandler::CompleteSize() const {
  const VKAFileEntry& entry = owner->entry;
  return entry.storedSize != 0 ? entry.storedSize : entry.size;
}

void VekkaReadWriteHandler::SetTargetSize(uint64_t size) { targetSize = size; }

bool VekkaReadWriteHandler::GrowSectorTable() {
  // The file's room is taken at its first write: from then on it cannot grow. A detached stream's place
  // is its caller's unit, given before its first write.
  if (!BaseUnset() && (owner->archive || written != 0)) return false;
  return ReserveGrowth(owner, &reservedSize);
}

VekkaInPlaceReadWriteHandler::VekkaInPlaceReadWriteHandler(IOUnitObject* ownerUnit, const IOUnit& archiveUnit)
    : VekkaReadWriteHandler(ownerUnit, archiveUnit) {}

bool VekkaInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  VKAFileEntry& entry = owner->entry;
  if (offset != 0 || count > entry.size) return false;
  entry.storedSize = entry.size = count;
  if (BaseUnset() && !PlaceFile()) return false;
  const bool ok = IOUnit::Write(&unit, buffer, base, count);
  writtenInPlace += count;
  if (writtenInPlace == entry.size) {
    entry.storedSize = entry.size;
    entry.flags |= kFileExists;
    StoreOwnerEntry(owner);
  }
  return ok;
}

bool VekkaInPlaceReadWriteHandler::Flush() { return true; }

// ---------------------------------------------------------------------------------------------------
// Compressed files

SectorReadWriteHandler::SectorReadWriteHandler(IOUnitObject* ownerUnit, const IOUnit& archiveUnit,
                                               uint32_t archiveSectorSize, uint32_t* inlineTable,
                                               uint32_t inlineWords)
    : SectorReadHandler(ownerUnit, archiveUnit, archiveSectorSize, inlineTable, inlineWords) {
  SFileArchive* archive = ArchiveOf(owner);
  if (archive && !archive->compressionList.empty())
    compressionList = archive->compressionList;
  else
    compressionList.push_back(kDefaultCompression);
  reservedSize = owner->entry.size;
  // The read side sized a single-unit entry's sector as the file; writing decides that at the first
  // write (PrepareSectorTable).
  if (!(owner->entry.flags & kFileSingleUnit)) return;
  sectorSize = archiveSectorSize;
}

SectorReadWriteHandler::~SectorReadWriteHandler() {
  // A writer that gave up before its commit must not keep the archive's other writers waiting.
  AbandonReservation();
}

void SectorReadWriteHandler::AbandonReservation() {
  if (!holdsSpaceLock) return;
  ReleaseSpaceReservation(ArchiveOf(owner), this);
  holdsSpaceLock = 0;
}

bool SectorReadWriteHandler::PrepareSectorTable() {
  VKAFileEntry& entry = owner->entry;
  // A file flagged as one unit is one sector as long as the file, whatever the archive's sector size.
  if ((entry.flags & kFileSingleUnit) && entry.size >= sectorSize) {
    if (entry.size >= k4GiB) return false;
    sectorSize = static_cast<uint32_t>(entry.size);
  }
  const uint64_t n = SectorCountForSize(entry.size, sectorSize);
  if (n > (UINT32_MAX - 8) / 4 - 2) return false;
  const uint64_t words = n + 2;
  if (!sectorTable || tableCapacity < words) {
    if (tableStorage == 0 && sectorTable) KESTRUNE_FREE(sectorTable);
    sectorTable = AllocateTableWords(words);
    tableCapacity = static_cast<uint32_t>(words);
    tableStorage = 0;
  } else {
    std::memset(sectorTable, 0, tableCapacity * 4ull);
  }
  if (checksumTable) KESTRUNE_FREE(checksumTable);
  checksumTable = nullptr;
  sectorCount = static_cast<uint32_t>(n);
  incompressible = 0;
  if (n == 0) {
    // An empty file has no sector at all: it keeps the flags it was created with, and never carries
    // the single-unit flag.
    sectorTable[0] = 0;
    entry.flags &= ~kFileSingleUnit;
    owner->readFunction = CallReadData;
  } else if (n < 2) {
    sectorTable[0] = 0;
    entry.flags |= kFileSingleUnit;
    entry.flags &= ~kFileSectorChecksums;
    owner->readFunction = CallReadData;
  } else {
    sectorTable[0] = static_cast<uint32_t>(n * 4 + 8);
  }
  return true;
}

namespace {

// Compresses one sector (length plain bytes at data) into output as a sector writer stores it:
// *outLength the stored length, *checksum its checksum (0 when it needs none). The file's first whole
// sector that does not compress sets *incompressible, and with it set the later sectors are stored
// without a try.
bool EncodeSector(const FormatVector<uint16_t>& methodList, uint32_t sectorSize, uint32_t sectorCount,
                  const uint8_t* data, uint32_t sector, uint32_t length, uint8_t* incompressible, uint8_t* output,
                  uint32_t* outLength, uint32_t* checksum) {
  uint8_t needsChecksum = 0;
  uint32_t produced = length;
  const uint32_t methods = *incompressible ? 0 : static_cast<uint32_t>(methodList.size());
  if (!System_SComp::Compress(output, &produced, &needsChecksum, data, length, methods, methodList.data()))
    return false;
  // A sector stored as it is carries a checksum as when every method was tried and none won.
  if (methods == 0 && !methodList.empty()) needsChecksum = 1;
  if (sector == 0 && sectorCount > 1 && length == sectorSize && produced == length && !methodList.empty()) {
    *incompressible = 1;
  }
  *outLength = produced;
  *checksum = needsChecksum && sectorCount > 1 ? SectorChecksum(output, produced) : 0;
  return true;
}

uint32_t EncodedSectorLength(const SectorEncoding& encoding, uint32_t sector) {
  const uint64_t start = static_cast<uint64_t>(sector) * encoding.sectorSize;
  return static_cast<uint32_t>(std::min<uint64_t>(encoding.sectorSize, encoding.fileSize - start));
}

}  // namespace

bool SectorReadWriteHandler::TransformSector(const uint8_t* data, uint32_t sector, uint32_t length,
                                             uint8_t* output, uint32_t* outLength) {
  uint32_t checksum = 0;
  if (!EncodeSector(compressionList, sectorSize, sectorCount, data, sector, length, &incompressible, output, outLength,
                    &checksum))
    return false;
  if (checksum != 0) {
    if (!checksumTable) checksumTable = AllocateTableWords(sectorCount);
    checksumTable[sector] = checksum;
  }
  // The checksum covers the stored bytes as they are before enciphering (the reader checks them after
  // deciphering).
  if (owner->entry.flags & kFileCipherMask) EncipherBlock(output, *outLength, fileKey + sector);
  return true;
}

bool GetSectorEncoding(IOUnit* unit, uint64_t size, SectorEncoding* out) {
  if (!unit || !unit->Object() || !out) return false;
  auto* writer = dynamic_cast<SectorReadWriteHandler*>(unit->Object()->handler);
  if (!writer || (unit->Object()->entry.flags & kFileSingleUnit) || !IsValidSectorSize(writer->sectorSize)) return false;
  const uint64_t n = SectorCountForSize(size, writer->sectorSize);
  if (n < 2 || size >= k4GiB) return false;
  out->sectorSize = writer->sectorSize;
  out->sectorCount = static_cast<uint32_t>(n);
  out->fileSize = size;
  out->compressionList = writer->compressionList;
  return true;
}

bool EncodeSectors(const SectorEncoding& encoding, const uint8_t* data, uint32_t first, uint32_t count,
                   uint8_t incompressible, uint8_t* output, EncodedSectors* out) {
  if (!out || first >= encoding.sectorCount || count > encoding.sectorCount - first) return false;
  out->first = first;
  out->count = count;
  out->encoding = encoding;
  out->incompressibleBefore = incompressible;
  out->anyChecksum = 0;
  out->ends.assign(count, 0);
  out->checksums.assign(count, 0);
  out->bytes = output;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    uint32_t checksum = 0;
    if (!EncodeSector(encoding.compressionList, encoding.sectorSize, encoding.sectorCount,
                      data + static_cast<uint64_t>(i) * encoding.sectorSize, first + i,
                      EncodedSectorLength(encoding, first + i), &incompressible, output + total, &length, &checksum))
      return false;
    total += length;
    out->ends[i] = static_cast<uint32_t>(total);
    out->checksums[i] = checksum;
    if (checksum != 0) out->anyChecksum = 1;
  }
  out->incompressibleAfter = incompressible;
  return true;
}

bool SectorReadWriteHandler::TakeEncodedSectors(uint32_t first, uint32_t count) {
  const EncodedSectors* taken = encoded;
  if (!taken || taken->first != first || taken->count != count || taken->incompressibleBefore != incompressible ||
      taken->encoding.sectorSize != sectorSize || taken->encoding.sectorCount != sectorCount ||
      taken->encoding.fileSize != owner->entry.size || taken->encoding.compressionList != compressionList ||
      taken->ends.size() != count || taken->checksums.size() != count || first >= sectorCount ||
      count > sectorCount - first)
    return false;
  return true;
}

bool SectorReadWriteHandler::WriteEncodedSectors(uint32_t first, uint32_t count) {
  const EncodedSectors& taken = *encoded;
  if (!PrepareFileKey()) return false;
  const uint32_t total = taken.ends[count - 1];
  // The ends only grow: when the last one fits, every one does.
  uint32_t last = 0;
  if (!AddStoredBytes(owner, sectorTable[first], total, &last)) return false;
  for (uint32_t i = 0; i < count; ++i) sectorTable[first + i + 1] = sectorTable[first] + taken.ends[i];
  if (taken.anyChecksum) {
    if (!checksumTable) checksumTable = AllocateTableWords(sectorCount);
    for (uint32_t i = 0; i < count; ++i) {
      if (taken.checksums[i] != 0) checksumTable[first + i] = taken.checksums[i];
    }
  }
  incompressible = taken.incompressibleAfter;
  if (!(owner->entry.flags & kFileCipherMask)) return WriteRaw(taken.bytes, sectorTable[first], total);
  // The caller's stored bytes stay as they are: an enciphered file's sectors are enciphered in a copy.
  FormatVector<uint8_t> output(taken.bytes, taken.bytes + total);
  uint32_t start = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EncipherBlock(output.data() + start, taken.ends[i] - start, fileKey + first + i);
    start = taken.ends[i];
  }
  return WriteRaw(output.data(), sectorTable[first], total);
}

bool SectorReadWriteHandler::TakePlace() {
  uint64_t end = 0;
  if (!TakeSpaceReservation(ArchiveOf(owner), this, &end)) return false;
  holdsSpaceLock = 1;
  base = end;
  owner->entry.offset = end;
  SetMD5ValidatorBase(unit, end);
  return true;
}

bool SectorReadWriteHandler::PrepareFileKey() {
  VKAFileEntry& entry = owner->entry;
  if (!(entry.flags & kFileCipherMask)) return true;
  // A position-adjusted key depends on the file's place: it is placed before anything is enciphered.
  if (BaseUnset() && !TakePlace()) return false;
  // Sectors enciphered under the key of another size cannot be read with the key of this one.
  if (keyedSize != kNotKeyed && (entry.flags & kFileFixKey) && keyedSize != entry.size) return false;
  VKAFileEntry placed = entry;
  placed.offset = base;
  fileKey = ComputeFileKey(owner->name, placed, owner->archive ? owner->archive->GetArchiveStart() : 0);
  keyedSize = entry.size;
  return true;
}

bool SectorReadWriteHandler::WriteSectorTable() {
  const uint32_t bytes = sectorCount * 4 + 8;
  if (!(owner->entry.flags & kFileCipherMask)) return WriteRaw(sectorTable, 0, bytes);
  if (!PrepareFileKey()) return false;
  // The table stays plain in memory: the commit and the reads after it use it.
  FormatVector<uint32_t> copy(sectorTable, sectorTable + sectorCount + 2);
  EncipherBlock(copy.data(), bytes, fileKey - 1);
  return WriteRaw(copy.data(), 0, bytes);
}

bool SectorReadWriteHandler::TransformSectors(const uint8_t* data, uint32_t first, uint32_t count,
                                              FormatVector<uint8_t>* output, uint32_t* produced) {
  if (first >= sectorCount || count > sectorCount - first) return false;
  const uint64_t capacity = static_cast<uint64_t>(count) * sectorSize;
  if (capacity > UINT32_MAX) return false;
  if (!PrepareFileKey()) return false;
  output->resize(static_cast<size_t>(capacity));
  uint64_t total = 0;
  for (uint32_t i = first; i < first + count; ++i) {
    uint32_t length = 0;
    if (!TransformSector(data + static_cast<uint64_t>(i - first) * sectorSize, i, SectorLength(i),
                         output->data() + total, &length))
      return false;
    if (!AddStoredBytes(owner, sectorTable[i], length, &sectorTable[i + 1])) return false;
    total += length;
  }
  *produced = static_cast<uint32_t>(total);
  return true;
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
  if (count == 0) return true;
  if (TakeEncodedSectors(first, count)) return WriteEncodedSectors(first, count);
  FormatVector<uint8_t> output;
  uint32_t produced = 0;
  if (!TransformSectors(data, first, count, &output, &produced)) return false;
  return WriteRaw(output.data(), sectorTable[first], produced);
}

bool SectorReadWriteHandler::WriteRaw(const void* buffer, uint64_t offset, uint32_t count) {
  if (offset > limit || count > limit - offset) return false;
  if (BaseUnset() && !TakePlace()) return false;
  return IOUnit::Write(&unit, buffer, base + offset, count);
}

bool SectorReadWriteHandler::PackChecksumTable(uint64_t* n, uint32_t* length, bool* packed) {
  *n = SectorCountForSize(owner->entry.size, sectorSize);
  *length = 0;
  *packed = false;
  if (*n + 2 > tableCapacity) return false;
  if (!checksumTable || sectorCount < 2) return true;
  uint8_t unused = 0;
  *length = static_cast<uint32_t>(*n * 4);
  if (!System_SComp::Compress(checksumTable, length, &unused, checksumTable, *length, 1, &kChecksumTableCompression))
    return false;
  *packed = true;
  return true;
}

bool SectorReadWriteHandler::WriteChecksumTable() {
  uint64_t n = 0;
  uint32_t length = 0;
  bool packed = false;
  if (!PackChecksumTable(&n, &length, &packed)) return false;
  uint32_t end = 0;
  if (!AddStoredBytes(owner, sectorTable[n], length, &end)) return false;
  if (packed && !WriteRaw(checksumTable, sectorTable[n], length)) return false;
  sectorTable[n + 1] = end;
  return true;
}

bool SectorReadWriteHandler::FinishWrite() {
  bool ok = !failed && WriteChecksumTable();
  // A file laid out with a table (word 0 above 0) gets it written, also when it ended after one sector.
  if (ok && sectorTable[0] != 0) ok = WriteSectorTable();
  if (!ok) {
    // Not all of the file reached the archive: it is not recorded, and its space goes back unused.
    failed = 1;
    AbandonReservation();
    return false;
  }
  Commit();
  return true;
}

void SectorReadWriteHandler::Commit() {
  VKAFileEntry& entry = owner->entry;
  const uint64_t n = SectorCountForSize(entry.size, sectorSize);
  entry.storedSize = (n && n + 2 <= tableCapacity) ? sectorTable[n + 1] : 0;
  if (BaseUnset()) entry.offset = 0;  // nothing was stored (an empty file)
  entry.flags |= kFileExists;
  if (holdsSpaceLock) {
    CommitAtEnd(ArchiveOf(owner), this, entry.storedSize, entry.size);
    holdsSpaceLock = 0;
  }
  // Stored after the space is committed: the archive's lock is never taken while holding the space.
  StoreOwnerEntry(owner);
  committed = 1;
  // From here on the unit reads what was written, through the read paths.
  sectorCache.mark = Kestrune::Memory::kNoMark;
  if (entry.flags & kFileSingleUnit) {
    tableReady = 1;
    owner->readFunction = CallReadData;
  } else {
    tableReady = 0;
    owner->readFunction = FirstRead;
  }
}

bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  VKAFileEntry& entry = owner->entry;
  const uint64_t end = offset + count;
  if (committed || offset != written || end > entry.size || end > UINT32_MAX) return false;
  if (written == 0 && !PrepareSectorTable()) return false;
  const auto* data = static_cast<const uint8_t*>(buffer);
  const bool last = end == entry.size;
  uint32_t sector = written / sectorSize;
  const uint32_t held = written % sectorSize;
  uint32_t taken = 0;
  bool ok = true;
  if (!sectorCache.ptr) Kestrune::Memory::SizedHolderAllocate(&sectorCache, sectorSize);
  sectorCache.mark = Kestrune::Memory::kNoMark;  // the buffer holds data being written, not a read sector
  auto* cache = static_cast<uint8_t*>(sectorCache.ptr);
  if (held != 0) {
    if (held + static_cast<uint64_t>(count) < sectorSize && !last) {
      std::memcpy(cache + held, data, count);
      written += count;
      return true;
    }
    taken = std::min(count, sectorSize - held);
    std::memcpy(cache + held, data, taken);
    // That sector began with an earlier write: it is compressed here, never taken from encoded.
    const EncodedSectors* given = std::exchange(encoded, nullptr);
    ok = WriteSectors(cache, sector, 1);
    encoded = given;
    ++sector;
  }
  uint32_t rest = count - taken;
  if (ok && (rest >= sectorSize || last)) {
    uint32_t k = rest / sectorSize + ((last && rest % sectorSize) ? 1 : 0);
    ok = WriteSectors(data + taken, sector, k);
    const uint64_t done = static_cast<uint64_t>(k) * sectorSize;
    taken += static_cast<uint32_t>(std::min<uint64_t>(done, rest));
    rest = done >= rest ? 0 : rest - static_cast<uint32_t>(done);
  }
  if (ok && rest > 0) std::memcpy(cache, data + taken, rest);
  written += count;  // also when a step failed: the caller must not retry the range
  if (!ok) {
    failed = 1;
    AbandonReservation();
    return false;
  }
  return last ? FinishWrite() : true;
}

bool SectorReadWriteHandler::Flush() {
  VKAFileEntry& entry = owner->entry;
  if (committed) return true;
  if (failed) {
    AbandonReservation();
    return false;
  }
  if (written == 0) {
    // Never written: the file is empty, nothing is stored and no space is taken.
    entry.size = 0;
    entry.offset = 0;
    if (!PrepareSectorTable()) return false;
    return FinishWrite();
  }
  const uint64_t target = targetSize ? targetSize : entry.size;
  if (written == target) return true;
  // The file ended before all its bytes were written: a shorter file would pass for the whole one, so
  // it is not recorded and the space it took goes back.
  failed = 1;
  AbandonReservation();
  return false;
}

void SectorReadWriteHandler::SetTargetSize(uint64_t size) { targetSize = size; }

bool SectorReadWriteHandler::GrowSectorTable() {
  if (written != 0) return false;
  if (!ReserveGrowth(owner, &reservedSize)) return false;
  const uint64_t n = SectorCountForSize(owner->entry.size, sectorSize);
  if (n <= sectorCount) return true;
  if (n > (UINT32_MAX - 8) / 4 - 2) return false;
  if (tableStorage == 0 && sectorTable) KESTRUNE_FREE(sectorTable);
  sectorTable = AllocateTableWords(n + 2);
  tableCapacity = static_cast<uint32_t>(n + 2);
  tableStorage = 0;
  sectorCount = static_cast<uint32_t>(n);
  return true;
}

// ---- In-place rewrites of compressed files

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(IOUnitObject* ownerUnit, const IOUnit& archiveUnit,
                                                             uint32_t archiveSectorSize, uint32_t* inlineTable,
                                                             uint32_t inlineWords)
    : SectorReadWriteHandler(ownerUnit, archiveUnit, archiveSectorSize, inlineTable, inlineWords) {}

bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  VKAFileEntry& entry = owner->entry;
  if (committed || offset != 0 || count > entry.size) return false;
  entry.size = count;
  if (!PrepareSectorTable()) return false;
  written += count;
  if (!WriteSectors(static_cast<const uint8_t*>(buffer), 0, sectorCount)) {
    failed = 1;
    return false;
  }
  return FinishWrite();
}

bool SectorInPlaceReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
  if (count == 0) return true;
  FormatVector<uint8_t> output;
  uint32_t produced = 0;
  if (!TransformSectors(data, first, count, &output, &produced)) return false;
  // The new sectors must fit in the file's present place.
  const uint64_t stored = owner->entry.storedSize;
  if (stored < k4GiB && sectorTable[first + count] > stored) return false;
  return WriteRaw(output.data(), sectorTable[first], produced);
}

bool SectorInPlaceReadWriteHandler::WriteChecksumTable() {
  uint64_t n = 0;
  uint32_t length = 0;
  bool packed = false;
  if (!PackChecksumTable(&n, &length, &packed)) return false;
  uint32_t end = 0;
  if (!AddStoredBytes(owner, sectorTable[n], length, &end)) return false;
  if (packed) {
    // The table must fit in the file's present place too.
    const uint64_t stored = owner->entry.storedSize;
    if (stored < k4GiB && static_cast<uint64_t>(sectorTable[n]) + length >= stored) return false;
    if (!WriteRaw(checksumTable, sectorTable[n], length)) return false;
  }
  sectorTable[n + 1] = end;
  return true;
}

bool SectorInPlaceReadWriteHandler::Flush() {
  if (written == 0 && !failed) return true;
  return SectorReadWriteHandler::Flush();
}

bool SectorInPlaceReadWriteHandler::FinishWrite() { return SectorReadWriteHandler::FinishWrite(); }

// ---------------------------------------------------------------------------------------------------
// The factory

static_assert(sizeof(SectorInPlaceReadWriteHandler) <= kHandlerSlotSize, "handler slot too small");
static_assert(sizeof(VekkaInPlaceReadWriteHandler) <= kHandlerSlotSize, "handler slot too small");

IOHandler* MakeWriteHandler(void* slot, IOUnitObject* owner, uint32_t openFlags, bool sectors, uint32_t* inlineTable,
                            uint32_t inlineWords) {
  // Writers place data through the archive object's space accounts and tables.
  if (!slot || !ArchiveOf(owner)) return nullptr;
  ArchiveIO* archive = owner->archive;
  IOUnit* file = archive->GetArchiveFile();
  if (!file || file->Empty()) return nullptr;
  const uint32_t sectorSize = archive->GetSectorSize();
  if (sectors && !IsValidSectorSize(sectorSize)) return nullptr;
  if (openFlags & kIOOpenInPlace) {
    if (sectors) return new (slot) SectorInPlaceReadWriteHandler(owner, *file, sectorSize, inlineTable, inlineWords);
    return new (slot) VekkaInPlaceReadWriteHandler(owner, *file);
  }
  if (!(openFlags & kIOOpenWriter) || !archive->IsWritable()) return nullptr;
  if (sectors) return new (slot) SectorReadWriteHandler(owner, *file, sectorSize, inlineTable, inlineWords);
  return new (slot) VekkaReadWriteHandler(owner, *file);
}

}  // namespace System_Vekka

bool SFileWriteFileEncoded(IOUnit* unit, const void* buffer, uint32_t count, const System_Vekka::EncodedSectors& encoded) {
  auto* writer = unit && unit->Object() ? dynamic_cast<System_Vekka::SectorReadWriteHandler*>(unit->Object()->handler)
                                        : nullptr;
  if (!writer) return SFileWriteFile(unit, buffer, count);
  writer->encoded = &encoded;
  const bool ok = SFileWriteFile(unit, buffer, count);
  writer->encoded = nullptr;
  return ok;
}

bool SFileWriteFileHeld(IOUnit* unit, const void* buffer, uint32_t count, const System_Vekka::EncodedSectors* encoded,
                        Kestrune::Jobs::JobData* hold) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  const bool offered = object && System_Vekka::OfferChecksumHold(object, buffer, count, hold);
  const bool ok = encoded ? SFileWriteFileEncoded(unit, buffer, count, *encoded) : SFileWriteFile(unit, buffer, count);
  if (offered) System_Vekka::WithdrawChecksumHold(object);
  return ok;
}

bool SFileTakeKnownMD5(IOUnit* unit, uint32_t crc, const uint8_t* md5) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  return object && System_Vekka::TakeKnownMD5(object, crc, md5);
}

namespace System_Vekka {

namespace {
const bool gWriteHandlersInstalled = (SetWriteHandlerFactory(MakeWriteHandler), true);
}  // namespace

}  // namespace System_Vekka
