// Repair on demand: the error handlers of archives with per-block MD5s and the repair operations behind
// them, installed into the archive library's seams when this library loads.
#include "Kestrune/Streaming/Repair.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <new>

#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Log.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Vekka/IO/IOLayersInternal.h"
#include "Vekka/SFile/SFileArchive.h"

namespace Kestrune::Vekka {

namespace {

using System_Vekka::Internal::PushArchiveError;
using System_Vekka::SFileArchive;

constexpr uint32_t kDigest = Hash::kMD5DigestSize;
constexpr int32_t kAttempts = 3;
constexpr int32_t kRepairCode = 1006;

void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void RepairLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log::Write(0, kRepairLogName, format, args);
  va_end(args);
}

long long Signed(uint64_t value) { return static_cast<long long>(value); }
int Int(uint32_t value) { return static_cast<int>(value); }

SFileArchive* ArchiveOf(IOUnitObject* object) {
  return object && object->archive ? dynamic_cast<SFileArchive*>(object->archive) : nullptr;
}

// The streamed record behind a disk unit's handle, with a reference (release it); null for others.
Streaming::StreamedFile* StreamedFileOfDisk(IOUnit* unit) {
  File::PosixFile* handle = unit ? IOUnit::GetStreamHandle(unit) : nullptr;
  return handle ? Streaming::RetainStreamedFileOf(handle) : nullptr;
}

// The disk unit a unit's bytes come from: its owner archive's file, else the unit itself (a unit read
// from disk, or the archive file).
IOUnit* ArchiveFileOf(IOUnitObject* object, IOUnit* self) {
  if (object && object->archive) return object->archive->GetArchiveFile();
  return self;
}

// Marks [offset, offset + length) of the disk unit's streamed file remote; false when it has none.
bool MarkRemote(IOUnit* archiveFile, uint64_t offset, uint32_t length) {
  Streaming::StreamedFile* file = StreamedFileOfDisk(archiveFile);
  if (!file) return false;
  const bool ok = Streaming::RaiseChunkStateRange(file, offset, length, 0);
  Streaming::ReleaseStreamedFile(file);
  return ok;
}

bool ReadExact(IOUnit* unit, void* buffer, uint64_t offset, uint32_t length) {
  uint32_t got = 0;
  return IOUnit::Read(unit, buffer, offset, length, &got) && got == length;
}

bool DigestMatches(const uint8_t* data, uint32_t length, const uint8_t* expected, uint8_t* actual) {
  Hash::MD5(actual, data, length);
  return std::memcmp(actual, expected, kDigest) == 0;
}

bool NameIsWav(const char* name) {
  const size_t n = name ? strlen(name) : 0;
  return n >= 4 && strcasecmp(name + n - 4, ".wav") == 0;
}

bool AllZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

// A version-3 header as the repair checks it: a version of 2 or above, a size of 208 or above, and the
// MD5 of its first 192 bytes behind them.
enum class HeaderState { kSound, kBadDigest, kNotThree };
HeaderState CheckHeader(const uint8_t* bytes) {
  uint16_t version;
  uint32_t size;
  std::memcpy(&version, bytes + 12, sizeof version);
  std::memcpy(&size, bytes + 4, sizeof size);
  if (version < 2 || size < System_Vekka::kHeaderSizeV3) return HeaderState::kNotThree;
  return System_Vekka::HeaderMD5Matches(bytes) ? HeaderState::kSound : HeaderState::kBadDigest;
}

}  // namespace

// --- Handlers.

bool VkaRepairOnDemandErrorHandler::OnSectorTableError(IOUnitObject* unit, void* table, uint64_t offset, uint32_t size) {
  if (!unit) return false;
  IOUnit self(unit);
  if (IsStorageReadOnly(ArchiveFileOf(unit, &self))) return false;
  return RepairFile(unit, table, offset, size);
}

bool VkaRepairOnDemandErrorHandler::OnMD5BlockError(IOUnitObject* unit, const void* data, uint64_t dataSize,
                                                    uint32_t block, uint32_t blockSize, uint32_t length,
                                                    uint8_t* digest) {
  // The data is the caller's block buffer, which the repair reads the block into again.
  return HandleMD5BlockError(unit, const_cast<void*>(data), dataSize, block, blockSize, length, digest);
}

bool VkaRepairOnDemandErrorHandler::OnFileDataError(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t count) {
  return RepairCacheFile(unit, buffer, offset, count);
}

bool VkaStandaloneRepairErrorHandler::OnTransformError(uint32_t sector) {
  errors_.push_back(sector);
  return true;
}

uint32_t VkaStandaloneRepairErrorHandler::GetRecordedErrors() { return static_cast<uint32_t>(errors_.size()); }

bool VkaStandaloneRepairErrorHandler::CopyRecordedErrors(std::vector<uint32_t>* out) const {
  if (out) *out = errors_;
  return true;
}

// --- Operations.

bool IsStorageReadOnly(IOUnit* archiveFile) {
  Streaming::StreamedFile* file = StreamedFileOfDisk(archiveFile);
  if (!file) return true;
  bool readOnly = true;
  {
    std::lock_guard<std::recursive_mutex> guard(Streaming::StreamingMutex());
    if (file->store) readOnly = file->store->IsReadOnly();
  }
  Streaming::ReleaseStreamedFile(file);
  return readOnly;
}

bool MarkOffsetRemote(System_Vekka::IOHandler* handler, uint64_t offset, uint32_t length) {
  if (!handler) return false;
  const uint64_t absolute = handler->base + offset;
  IOUnit* archiveFile = ArchiveFileOf(handler->owner, &handler->unit);
  // The handler may read through a validation unit: the streamed file is the archive's.
  const bool ok = absolute >= offset && MarkRemote(archiveFile, absolute, length);
  if (ok) {
    RepairLog("Succeeded to mark data (offset = %lld, length = %d) remote \n", Signed(absolute), Int(length));
  } else {
    RepairLog("Failed to mark data (offset = %lld, length = %d) remote \n", Signed(absolute), Int(length));
    PushArchiveError(kRepairCode, "%s -  Failed to mark data (offset = %lld, length = %d) remote", "MarkOffsetRemote",
                     Signed(absolute), Int(length));
  }
  return ok;
}

bool RepairChunk(IOUnit* archiveFile, uint64_t offset, uint32_t length) {
  RepairLog("Detected bad section: offset = %lld, length = %d\n", Signed(offset), Int(length));
  if (MarkRemote(archiveFile, offset, length)) {
    RepairLog("Repaired bad section: offset = %lld, length = %d\n", Signed(offset), Int(length));
    return true;
  }
  RepairLog("Failed to repair bad section: offset = %lld, length = %d\n", Signed(offset), Int(length));
  PushArchiveError(kRepairCode, "%s - Failed to repair bad section: offset = %lld, length = %d", "RepairChunk",
                   Signed(offset), Int(length));
  return false;
}

bool HandleLoadAndVerify(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length,
                         const uint8_t expectedMD5[16]) {
  RepairLog("Detected Vekka B/H table error: offset = %lld, length = %d\n", Signed(offset), Int(length));
  if (IsStorageReadOnly(archiveFile)) {
    RepairLog("Could not repair because the storage file is readonly.\n");
    return false;
  }
  if (!buffer || !expectedMD5 || !RepairChunk(archiveFile, offset, length)) return false;
  for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (ReadExact(archiveFile, buffer, offset, length)) {
      uint8_t actual[kDigest];
      if (DigestMatches(buffer, length, expectedMD5, actual)) {
        RepairLog("Successfully re-read and verify the bad section: offset = %lld, length = %d\n", Signed(offset),
                  Int(length));
        return true;
      }
      char expectedHex[33], actualHex[33];
      Util::DigestToHex(expectedMD5, expectedHex, sizeof expectedHex);
      Util::DigestToHex(actual, actualHex, sizeof actualHex);
      PushArchiveError(kRepairCode, "%s - fail md5 verification %s %s", "HandleLoadAndVerify", expectedHex, actualHex);
    }
    RepairLog("Failed to re-read and verify the bad section: offset = %lld, length = %d\n", Signed(offset),
              Int(length));
  }
  return false;
}

bool HandleVKAHeaderV3Error(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length) {
  RepairLog("Detected Vekka v3 header error: offset = %lld, length = %d\n", Signed(offset), Int(length));
  if (!buffer || length < System_Vekka::kHeaderSizeV3) return false;
  if (IsStorageReadOnly(archiveFile)) {
    RepairLog("Could not repair because the storage file is readonly.\n");
    return false;
  }
  if (!RepairChunk(archiveFile, offset, length)) return false;
  for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
    const bool read = ReadExact(archiveFile, buffer, offset, length);
    const HeaderState state = read ? CheckHeader(buffer) : HeaderState::kBadDigest;
    if (state == HeaderState::kSound) {
      RepairLog("Successfully re-read and verify the bad vka header: offset = %lld, length = %d\n", Signed(offset),
                Int(length));
      return true;
    }
    if (state == HeaderState::kNotThree) continue;
    PushArchiveError(kRepairCode, "%s - Failed to re-read and verify the bad vka header: offset = %lld, length = %d",
                     "HandleVKAHeaderV3Error", Signed(offset), Int(length));
    RepairLog("Failed to re-read and verify the bad vka header: offset = %lld, length = %d\n", Signed(offset),
              Int(length));
  }
  return false;
}

bool HandleMD5BlockError(IOUnitObject* unit, void* data, uint64_t dataSize, uint32_t block, uint32_t blockSize,
                         uint32_t amount, uint8_t* digest) {
  RepairLog("Detected corruption for MD5 block #%d, amount = %d\n", Int(block), Int(amount));
  if (!unit || !unit->handler || !data || !digest) return false;
  if (SFileArchive* archive = ArchiveOf(unit); archive && unit->name)
    RepairLog("Corruption in archive = %s, file = %s\n", archive->path, unit->name);
  System_Vekka::IOHandler* handler = unit->handler;
  if (IsStorageReadOnly(ArchiveFileOf(unit, &handler->unit))) return false;

  // Offsets of a block and of its digest within the region, in 64 bits.
  const uint64_t blockOffset = static_cast<uint64_t>(block) * blockSize;
  if (!MarkOffsetRemote(handler, blockOffset, amount)) {
    RepairLog("MarkOffsetRemote failed to mark the data as remote (block #%d, amount = %d)\n", Int(block), Int(amount));
    PushArchiveError(kRepairCode, "%s - MarkOffsetRemote error (block #%d, amount = %d)", "HandleMD5BlockError",
                     Int(block), Int(amount));
    return false;
  }
  uint32_t count = amount;
  if (!handler->ReadData(data, blockOffset, &count) || count != amount) {
    RepairLog("Failed to re-read data (offset = %lld, length = %u)\n", Signed(blockOffset), amount);
    PushArchiveError(kRepairCode, "%s - Failed to re-read data (offset = %lld, length = %u)", "HandleMD5BlockError",
                     Signed(blockOffset), amount);
    return false;
  }
  RepairLog("Succeeded to re-read data (offset = %lld, length = %u)\n", Signed(blockOffset), amount);

  const uint64_t digestOffset = dataSize + static_cast<uint64_t>(kDigest) * block;
  if (!MarkOffsetRemote(handler, digestOffset, kDigest)) {
    RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (block #%d, amount = %d)\n", Int(block), Int(amount));
    PushArchiveError(kRepairCode, "%s - Failed to mark the MD5 as remote (block #%d, amount = %d)",
                     "HandleMD5BlockError", Int(block), Int(amount));
    return false;
  }
  count = kDigest;
  if (!handler->ReadData(digest, digestOffset, &count) || count != kDigest) {
    RepairLog("Failed to re-read MD5 (offset = %lld, length = %ud)\n", Signed(digestOffset), kDigest);
    PushArchiveError(kRepairCode, "%s - Failed to re-read data (offset = %lld, length = %u)", "HandleMD5BlockError",
                     Signed(digestOffset), kDigest);
    return false;
  }
  RepairLog("Succeeded to re-read MD5 (offset = %lld, length = %u)\n", Signed(digestOffset), kDigest);
  return true;
}

bool RepairFile(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t length) {
  if (!unit || !unit->handler || !buffer) return false;
  const char* name = unit->name ? unit->name : "";
  RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", name, Signed(offset), Int(length));
  System_Vekka::IOHandler* handler = unit->handler;
  IOUnit self(unit);
  IOUnit* archiveFile = ArchiveFileOf(unit, &self);
  const System_Vekka::VKAFileEntry& entry = unit->entry;
  const uint64_t start = entry.offset;

  bool marked = start <= UINT64_MAX - offset && MarkRemote(archiveFile, start + offset, length);
  // The file's digest table lies behind its stored bytes: one digest per started block.
  const uint32_t blockSize = unit->archive ? unit->archive->GetMD5BlockSize() : 0;
  const uint64_t s = entry.storedSize ? entry.storedSize : entry.size;
  if (marked && blockSize > 0 && s > 0) {
    const uint64_t digestBytes = static_cast<uint64_t>(kDigest) * ((s - 1) / blockSize + 1);
    marked = start <= UINT64_MAX - s && digestBytes <= UINT32_MAX &&
             MarkRemote(archiveFile, start + s, static_cast<uint32_t>(digestBytes));
  }
  if (!marked) {
    // The buffer holds stored bytes (a sector table): decoded file bytes from another archive are no
    // substitute, so the read fails and the caller's reopen takes over.
    RepairLog("Failed to make remote the section: offset = %lld, length = %d\n", Signed(offset), Int(length));
    PushArchiveError(kRepairCode, "%s - Failed to make remote the section: offset = %lld, length = %d", "RepairFile",
                     Signed(offset), Int(length));
    return false;
  }
  RepairLog("Successfully made remote the section: offset = %lld, length = %d\n", Signed(offset), Int(length));
  for (int32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (ReadExact(&handler->unit, buffer, handler->base + offset, length)) {
      RepairLog("Successfully re-read the bad section: offset = %lld, length = %d\n", Signed(offset), Int(length));
      return true;
    }
    PushArchiveError(kRepairCode, "%s - Failed to re-read the bad section: offset = %lld, length = %d", "RepairFile",
                     Signed(offset), Int(length));
    RepairLog("Failed to re-read the bad section: offset = %lld, length = %d\n", Signed(offset), Int(length));
  }
  return false;
}

bool RepairCacheFile(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t length) {
  SFileArchive* archive = ArchiveOf(unit);
  // Only a cache open for change gives up its copy; other archives (an install's target among them)
  // keep their files.
  if (!archive || !archive->IsWritable() || !archive->isCache.load() || !unit->name || !buffer) return false;
  const char* name = unit->name;
  uint8_t md5[kDigest];
  std::memcpy(md5, unit->entry.md5, kDigest);
  const bool removed = SFileRemoveFile(archive->Handle(), name, 0) != kRemoveFailed;
  if (NameIsWav(name)) {
    if (removed)
      RepairLog("Deleted and skipped reloading cached WAV file %s\n", name);
    else
      PushArchiveError(kRepairCode, "%s -  Failed to delete %s", "RepairCacheFile", name);
    return false;
  }
  if (!removed) {
    RepairLog("Failed to delete %s\n", name);
    PushArchiveError(kRepairCode, "%s -  Error in deleting %s", "RepairCacheFile", name);
    return false;
  }
  RepairLog("Successfully deleted %s\n", name);
  // Only the version the removed entry held: without its MD5 no other copy can be told to be it.
  bool reloaded = false;
  IOUnit* copy = nullptr;
  if (!AllZero(md5, kDigest) && SFileOpenFileEx(0, name, md5, 0, &copy) == kOpenedFromArchive)
    reloaded = ReadExact(copy, buffer, offset, length);
  IOUnit::Release(copy);
  if (reloaded) {
    RepairLog("Successfully reloaded %s\n", name);
    return true;
  }
  RepairLog("Failed to reload %s\n", name);
  PushArchiveError(kRepairCode, "%s -  Failed to reload %s ", "RepairCacheFile", name);
  return false;
}

bool RepairFileRange(IOUnit* file) {
  IOUnitObject* object = file ? file->Object() : nullptr;
  if (!object) return false;
  // A streamed loose file is its own streamed file; an archived file is streamed with its archive.
  IOUnit* disk = object->file ? file : ArchiveFileOf(object, file);
  Streaming::StreamedFile* streamed = StreamedFileOfDisk(disk);
  if (!streamed) return false;
  const uint64_t start = object->entry.offset;
  const uint64_t stored = object->entry.storedSize;
  bool ok = true;
  // Ranges are marked in pieces a 32-bit length holds.
  for (uint64_t at = 0; ok && at < stored;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(stored - at, uint64_t{1} << 30));
    ok = start + at >= start && Streaming::RaiseChunkStateRange(streamed, start + at, piece, 0);
    at += piece;
  }
  Streaming::ReleaseStreamedFile(streamed);
  RepairLog("Repair of %s: %s, %lld, %lld\n", IOUnit::GetFileName(file), ok ? "success" : "failed", Signed(start),
            Signed(stored));
  return ok;
}

bool PurgeFromCache(IOUnit* file) {
  IOUnitObject* object = file ? file->Object() : nullptr;
  if (!object || !object->name) return false;
  // The archive the file was found through when that was another one (a handle, looked up), else its owner.
  const ArchiveHandle requested = reinterpret_cast<ArchiveHandle>(object->requestedArchive);
  SFileArchive* owner = ArchiveOf(object);
  const ArchiveHandle handle = requested ? requested : owner ? owner->Handle() : 0;
  SFileArchive* archive = handle ? System_Vekka::GetArchivePtr(handle, true) : nullptr;
  const bool writable = archive && archive->IsWritable() && archive->isCache.load();
  if (archive) System_Vekka::ReleaseArchivePtr(archive);
  if (!writable) return false;
  const bool removed = SFileRemoveFile(handle, object->name, 0) != kRemoveFailed;
  RepairLog("Cache Purge of %s: %s\n", object->name, removed ? "success" : "failed");
  return removed;
}

bool RepairAndReopenFile(IOUnit* file) {
  IOUnitObject* object = file ? file->Object() : nullptr;
  if (!object || !object->top) return false;
  if (RepairFileRange(file)) return true;
  if (!PurgeFromCache(file)) return false;
  SFileArchive* owner = ArchiveOf(object);
  if (!owner) return false;
  IOUnit* reopened = nullptr;
  if (!SFileOpenFileEx(owner->Handle(), object->name, object->entry.md5, kFindAfterHandle, &reopened)) {
    IOUnit::Release(reopened);
    return false;
  }
  // The caller's unit takes the new stack; the old one closes with the last reference.
  const uint64_t position = object->position;
  IOUnit old(*file);
  IOUnit::Assign(file, reopened);
  IOUnit::Release(reopened);
  if (file->Object()) file->Object()->position = position;
  return true;
}

namespace {

static_assert(sizeof(VkaStandaloneRepairErrorHandler) <= System_Vekka::kErrorHandlerSlotSize);

// The handler an archived unit gets: standalone repair when its open asks for it, repair on demand in
// archives with per-block MD5s, else the plain one (null).
VkaErrorHandler* MakeErrorHandler(void* slot, uint32_t openFlags, System_Vekka::ArchiveIO* archive) {
  if (openFlags & kIOOpenStandaloneRepair) return new (slot) VkaStandaloneRepairErrorHandler();
  if (archive && archive->GetMD5BlockSize() > 0) return new (slot) VkaRepairOnDemandErrorHandler();
  return nullptr;
}

VkaErrorHandler* MakeMD5RepairHandler() { return new (std::nothrow) VkaRepairOnDemandErrorHandler(); }

bool RepairHeaderSeam(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length) {
  return HandleVKAHeaderV3Error(archiveFile, buffer, offset, length);
}

bool RepairTableSeam(IOUnit* archiveFile, uint8_t* buffer, uint64_t offset, uint32_t length,
                     const uint8_t expectedMD5[16]) {
  return HandleLoadAndVerify(archiveFile, buffer, offset, length, expectedMD5);
}

// Header and table bytes of a streamed archive that did not validate (no MD5 of their own to find the
// damaged part by): the range its open read is marked missing, so the next attempt fetches it again.
bool ForgetArchiveRangeSeam(IOUnit* archiveFile, uint64_t offset, uint64_t length) {
  Streaming::StreamedFile* file = StreamedFileOfDisk(archiveFile);
  if (!file) return false;  // a file of the disk: reading again gives the same bytes
  Streaming::ReleaseStreamedFile(file);
  if (IsStorageReadOnly(archiveFile)) {
    RepairLog("Could not repair because the storage file is readonly.\n");
    return false;
  }
  constexpr uint64_t kPiece = 1u << 30;
  for (uint64_t done = 0; done < length;) {
    const uint32_t piece = static_cast<uint32_t>(std::min(kPiece, length - done));
    if (!RepairChunk(archiveFile, offset + done, piece)) return false;
    done += piece;
  }
  return length > 0;
}

// The header or tables of a streamed archive that stayed refused after their refetches: the run's
// messages name the archive, its server and the cause.
void ArchiveBytesRefusedSeam(IOUnit* archiveFile) {
  Streaming::StreamedFile* file = StreamedFileOfDisk(archiveFile);
  if (!file) return;
  Storage::NoteDamagedData(file->canonicalPath, "its header or tables");
  Streaming::ReleaseStreamedFile(file);
}

struct Registration {
  Registration() {
    System_Vekka::SetErrorHandlerFactory(&MakeErrorHandler);
    System_Vekka::SetMD5RepairHandlerMaker(&MakeMD5RepairHandler);
    System_Vekka::SetRepairAndReopenFunction(&RepairAndReopenFile);
    System_Vekka::ArchiveSeams& seams = System_Vekka::GetArchiveSeams();
    seams.repairHeaderV3 = &RepairHeaderSeam;
    seams.repairTableRegion = &RepairTableSeam;
    seams.forgetArchiveRange = &ForgetArchiveRangeSeam;
    seams.archiveBytesRefused = &ArchiveBytesRefusedSeam;
  }
} gRegistration;

}  // namespace

}  // namespace Kestrune::Vekka
