// The delta file header, the metadata layer (0x200) that reads it on first use and moves a delta unit
// onto the delta chain, and the delta context's life.
#include "Kestrune/Vekka/Patches/DeltaFile.h"

#include <cstring>
#include <new>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Vekka/IO/IOLayersInternal.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsZero(const uint8_t* digest) {
  for (int i = 0; i < 16; ++i)
    if (digest[i]) return false;
  return true;
}

SFileArchive* ArchiveObjectOf(ArchiveIO* archive) { return archive ? dynamic_cast<SFileArchive*>(archive) : nullptr; }

bool ArchiveReadsRawDeltas(IOUnitObject* unit) {
  SFileArchive* archive = unit ? ArchiveObjectOf(unit->archive) : nullptr;
  return archive && (archive->openFlags & kArchiveOpenRawDeltas) != 0;
}

// The room a patch of count bytes may take when stored: the header, the patch, and for a compressed
// file its sector offset table and checksum table (each sector is stored at most at its own length).
uint64_t DeltaRoom(const VKAFileEntry& entry, uint32_t count, uint32_t sectorSize) {
  uint64_t room = uint64_t{count} + kDeltaHeaderSize;
  if ((entry.flags & kFileCompressMask) && sectorSize) {
    const uint64_t sectors = (uint64_t{count} + sectorSize - 1) / sectorSize;
    room += 8 * sectors + 8;
  }
  return room;
}

// Writes the header of a delta file whose patch was written whole, and its final entry.
bool CompleteDeltaWrite(IOUnitObject* unit, DeltaContext* context, SFileArchive* archive) {
  IOHandler* handler = unit->handler;
  VKAFileEntry& entry = unit->entry;
  // The handler marks the entry existing once the whole patch is stored.
  if (!context->writeStarted || context->writeFailed || !archive || !archive->archiveFile || !handler ||
      !(entry.flags & kFileExists) || entry.size != context->deltaSize || context->reserved == 0)
    return false;
  // The header carries the MD5 of the bytes written, also in an archive that keeps no MD5 checksums.
  uint8_t header[kDeltaHeaderSize];
  EncodeDeltaHeader(context->deltaSize, context->patchDataMD5, header);
  if (!IOUnit::Write(&handler->unit, header, context->base, kDeltaHeaderSize)) return false;

  entry.offset = context->base;
  handler->SetTargetSize(entry.size);  // the handler's Flush counts the patch bytes, not the result's
  entry.size = context->sizeAfter;
  std::memcpy(entry.md5, context->md5After, 16);
  entry.storedSize += kDeltaHeaderSize;
  entry.patchBit = 1;
  if (unit->blockIndex != kNoBlockIndex) {
    Kestrune::Thread::ScopedLock guard(&archive->lock);
    StoreFileEntry(archive, unit->blockIndex, entry);
  }
  ReleaseAtEnd(archive, context->base, context->reserved, entry.storedSize, false);
  return true;
}

// The plain handler that reads a delta file's header through its MD5 validation unit. It lives on the
// heap (the unit's handler slot belongs to the handler the delta chain builds); the delta layer's Open
// takes its data unit over and deletes it.
void DropHeaderHandler(IOUnitObject* unit) {
  delete unit->handler;
  unit->handler = nullptr;
  unit->readFunction = nullptr;
  unit->writeFunction = nullptr;
}

// The re-open after a chain swap keeps the unit's mutex: the Read that swapped the chain may hold it.
// A mutex the re-open made is destroyed again.
void KeepMutex(IOUnitObject* unit, Kestrune::Thread::Mutex* kept) {
  if (unit->mutex == kept) return;
  if (unit->mutex) {
    Kestrune::Thread::DestroyMutex(unit->mutex);
    delete unit->mutex;
  }
  unit->mutex = kept;
}

// ---- Metadata layer (0x200)

bool MetadataOpen(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  ArchiveIO* archive = unit->archive;
  if (!archive) return false;
  const uint32_t flags = p->flags;
  const bool redispatch = (flags & kIOOpenRedispatch) != 0;
  if (!redispatch) {
    // The archived-file Open's first step: entry, block index, position and the name in the block.
    const char* name = p->path ? p->path : "";
    const VKAFileEntry& entry = p->entry ? *p->entry : unit->entry;
    Internal::ArchivedBlockLayout layout{};
    if (!Internal::ArchivedLayout(name, entry, archive->GetSectorSize(), flags, &layout) ||
        layout.total > unit->blockSize)
      return false;
    if (p->entry) unit->entry = *p->entry;
    unit->blockIndex = p->blockIndex;
    unit->position = 0;
    char* nameSlot = reinterpret_cast<char*>(unit) + layout.nameOffset;
    std::memmove(nameSlot, name, layout.nameBytes - 1);
    nameSlot[layout.nameBytes - 1] = 0;
    unit->name = nameSlot;
    archive->AddReference();
  }
  if (!(flags & kIOOpenMetadataAtOpen) && !ArchiveReadsRawDeltas(unit)) return true;
  if (ReadAndInitializeMetadata(unit)) return true;
  // A failed Open is never closed: give back the reference taken above (a failed delta Open closed the
  // unit already and left no archive).
  if (!redispatch && unit->archive) {
    unit->archive->Dereference();
    unit->archive = nullptr;
  }
  return false;
}

bool MetadataRead(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!ReadAndInitializeMetadata(unit)) return false;
  IOLayer* top = unit->top;
  return top && top->ops[kIORead] && top->ops[kIORead](top, p);
}

bool MetadataGetSize(IOLayer*, IOParams* p) {
  p->offset = p->unit->entry.size;
  return true;
}

const IOLayer kMetadataLayer = {
    kLayerMetadata,
    nullptr,
    {MetadataOpen, nullptr, MetadataRead, nullptr, nullptr, MetadataGetSize, nullptr, nullptr, nullptr, nullptr}};

[[maybe_unused]] const bool kRegistered = RegisterLayerTemplate(kLayerMetadata, &kMetadataLayer);

void FreeContext(IOUnitObject* unit, DeltaContext* context) {
  if (context->applied) KESTRUNE_FREE(context->applied);
  context->applied = nullptr;
  context->appliedSize = 0;
  if (context->source) {
    IOUnit::Reset(context->source);
    IOUnit::Release(context->source);
    context->source = nullptr;
  }
  delete context;
  unit->delta = nullptr;
}

}  // namespace

const IOLayer* MetadataLayerTemplate() { return &kMetadataLayer; }

DeltaHeaderCheck DecodeDeltaHeader(const uint8_t* bytes, uint32_t count, DeltaFileHeader* out) {
  if (!bytes || count < kDeltaHeaderSize) return kDeltaHeaderShort;
  const uint32_t marker = LoadU32(bytes + 4);
  if (bytes[2] != 0 || marker != kDeltaHeaderMarker) return kDeltaHeaderCorrupted;
  if (out) {
    out->headerSize = LoadU32(bytes);
    out->marker = marker;
    out->deltaSize = LoadU32(bytes + 8);
    std::memcpy(out->patchDataMD5, bytes + 12, 16);
  }
  return kDeltaHeaderValid;
}

void EncodeDeltaHeader(uint32_t deltaSize, const uint8_t* patchDataMD5, uint8_t* out) {
  StoreU32(out, kDeltaHeaderSize);
  StoreU32(out + 4, kDeltaHeaderMarker);
  StoreU32(out + 8, deltaSize);
  if (patchDataMD5)
    std::memcpy(out + 12, patchDataMD5, 16);
  else
    std::memset(out + 12, 0, 16);
}

bool ReadAndInitializeMetadata(IOUnitObject* unit) {
  if (!unit || !unit->top) return false;
  if (!(unit->top->flags & kLayerMetadata)) return true;  // on the delta chain already
  ArchiveIO* archive = unit->archive;
  if (!archive) return false;
  IOUnit* archiveFile = archive->GetArchiveFile();

  // Archives with MD5 blocks: the header is read through the file's validation unit, so that it is
  // checked like any other data.
  bool madeHandler = false;
  const uint32_t md5BlockSize = archive->GetMD5BlockSize();
  if (md5BlockSize > 0 && !unit->handler) {
    if (!archiveFile || archiveFile->Empty()) return false;
    unit->handler = new (std::nothrow) IOHandler(unit, *archiveFile, unit->entry.offset);
    if (!unit->handler) Kestrune::Memory::FatalStop("Out of memory");
    madeHandler = true;
    if (!AttachMD5Validation(unit, static_cast<int32_t>(md5BlockSize), 0)) {
      DropHeaderHandler(unit);
      return false;
    }
  }
  auto fail = [&]() {
    if (madeHandler) DropHeaderHandler(unit);
    return false;
  };

  uint8_t header[kDeltaHeaderReadSize] = {};
  uint32_t count = unit->entry.storedSize < kDeltaHeaderReadSize ? static_cast<uint32_t>(unit->entry.storedSize)
                                                                 : kDeltaHeaderReadSize;
  if (unit->handler && unit->readFunction) {
    if (!unit->readFunction(unit->handler, header, 0, &count)) {
      ReportError(kSFileErrorCannotOpenFile, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
      return fail();
    }
  } else if (!IOUnit::Read(archiveFile, header, unit->entry.offset, count, &count)) {
    ReportError(kSFileErrorCannotOpenFile, "%s - fail in Read", "ReadAndInitializeMetadata");
    return fail();
  }
  // The whole header is read before any of it is trusted.
  DeltaFileHeader decoded;
  switch (DecodeDeltaHeader(header, count, &decoded)) {
    case kDeltaHeaderShort:
      ReportError(kSFileErrorCannotOpenFile, "%s - read incomplete %d", "ReadAndInitializeMetadata",
                  static_cast<int>(count));
      return fail();
    case kDeltaHeaderCorrupted:
      ReportError(kSFileErrorMetaCorrupted, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata",
                  static_cast<unsigned>(header[2]), static_cast<int32_t>(LoadU32(header + 4)));
      return fail();
    case kDeltaHeaderValid:
      break;
  }

  // The metadata layer gives way to the delta layer; every other layer of the chain stays.
  IOLayer* chain = IOStackManager::Get((unit->top->flags & ~kLayerMetadata) | kLayerDelta);
  if (!chain) return fail();
  Kestrune::Thread::Mutex* heldMutex = unit->mutex;
  unit->top = chain;
  IOParams params{};
  params.op = kIOOpen;
  params.unit = unit;
  params.flags = kIOOpenRedispatch;
  params.buffer = header;
  const bool ok = chain->ops[kIOOpen] && chain->ops[kIOOpen](chain, &params);
  KeepMutex(unit, heldMutex);
  return ok;
}

bool InitializeDeltaData(IOUnitObject* unit, const DeltaFileHeader* header) {
  if (!unit) return false;
  if (DeltaContext* old = GetDeltaContext(unit)) FreeContext(unit, old);
  auto* context = new (std::nothrow) DeltaContext();
  if (!context) Kestrune::Memory::FatalStop("Out of memory");
  context->unit = unit;
  context->patchedSize = unit->entry.size;
  context->base = unit->entry.offset;
  if (header) {
    context->deltaSize = header->deltaSize;
    std::memcpy(context->patchDataMD5, header->patchDataMD5, 16);
  }
  else {
    context->writer = 1;  // a unit being created: its first write places the patch
  }
  unit->delta = context;
  return header ? AdjustHandleBlockEntry(context) : true;
}

bool AdjustHandleBlockEntry(DeltaContext* context) {
  if (!context || !context->unit) return false;
  IOUnitObject* unit = context->unit;
  if (context->deltaSize == 0) {
    ReportError(kSFileErrorInvalidParameter, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
    return false;
  }
  const uint64_t stored = unit->entry.storedSize;
  // Stored patch data is exactly the stored bytes behind the header. Compressed patch data may expand
  // beyond them: its sectors are checked by the sector reader, and its size by the read path's limit.
  const bool compressed = (unit->entry.flags & kFileCompressMask) != 0;
  const uint64_t limit = compressed ? kMaxDeltaFileSize : stored - kDeltaHeaderSize;
  if (stored < kDeltaHeaderSize || context->deltaSize > limit || context->base > UINT64_MAX - kDeltaHeaderSize) {
    ReportError(kSFileErrorInvalidParameter, "%s - m_deltaSize %u beyond stored size %llu", "AdjustHandleBlockEntry",
                context->deltaSize, static_cast<unsigned long long>(stored));
    return false;
  }
  unit->entry.offset = context->base + kDeltaHeaderSize;
  if (unit->handler) unit->handler->ResetBaseOffset();
  unit->entry.storedSize = stored - kDeltaHeaderSize;
  unit->entry.size = context->deltaSize;
  return true;
}

bool StartDeltaWrite(DeltaContext* context, const uint8_t* buffer, uint32_t count) {
  IOUnitObject* unit = context ? context->unit : nullptr;
  SFileArchive* archive = unit ? ArchiveObjectOf(unit->archive) : nullptr;
  if (!archive || !unit->handler || !buffer || !context->writer) return false;
  // The first write holds the whole patch, and the read path must accept what is written.
  if (count == 0 || count != unit->entry.size || count > kMaxDeltaFileSize) return false;
  uint32_t sizeBefore = 0, sizeAfter = 0;
  uint8_t md5Before[16], md5After[16];
  if (!Kestrune::Patch::ReadPatchSizesFromMemory(buffer, count, &sizeBefore, &sizeAfter) ||
      !Kestrune::Patch::ReadPatchMD5sFromMemory(buffer, count, md5Before, md5After))
    return false;
  if (sizeBefore > kMaxDeltaFileSize || sizeAfter > kMaxDeltaFileSize || std::memcmp(md5Before, md5After, 16) == 0) return false;

  const uint64_t room = DeltaRoom(unit->entry, count, archive->GetSectorSize());
  if (static_cast<int64_t>(context->base) < 0) {
    // A new entry: header and patch go to the end of data.
    const uint64_t start = AllocateAtEnd(archive, room, false);
    if (static_cast<int64_t>(start) < 0) return false;  // no space given
    context->base = start;
    context->allocated = 1;
    SetMD5ValidatorBase(unit->handler->unit, start);
  } else if (context->base > UINT64_MAX - room) {
    return false;
  }
  context->reserved = room;
  context->deltaSize = count;
  context->sizeBefore = sizeBefore;
  context->sizeAfter = sizeAfter;
  std::memcpy(context->md5Before, md5Before, 16);
  std::memcpy(context->md5After, md5After, 16);
  Kestrune::Hash::MD5(context->patchDataMD5, buffer, count);
  unit->entry.offset = context->base + kDeltaHeaderSize;
  unit->handler->ResetBaseOffset();
  return true;
}

bool FinishDeltaWrite(IOUnitObject* unit, ArchiveIO* archive) {
  DeltaContext* context = GetDeltaContext(unit);
  if (!context) return true;
  const bool ok = !context->writer || CompleteDeltaWrite(unit, context, ArchiveObjectOf(archive));
  FreeContext(unit, context);
  return ok;
}

bool TakePendingDeltaWrite(IOUnitObject* unit, PendingDeltaWrite* out) {
  DeltaContext* context = GetDeltaContext(unit);
  if (!context || !context->writer || !out) return false;
  out->blockIndex = unit->blockIndex;
  out->base = context->allocated ? context->base : 0;
  out->reserved = context->allocated ? context->reserved : 0;
  return true;
}

void AbandonDeltaWrite(ArchiveIO* archiveIO, const char* name, const PendingDeltaWrite& pending) {
  SFileArchive* archive = ArchiveObjectOf(archiveIO);
  if (!archive) return;
  int32_t slot = -1;
  if (pending.blockIndex != kNoBlockIndex) {
    Kestrune::Thread::ScopedLock guard(&archive->lock);
    for (size_t i = 0; i < archive->hashTable.size(); ++i) {
      if (archive->hashTable[i].blockIndex == pending.blockIndex) {
        slot = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (slot >= 0) RemoveHashEntry(archive, name, slot);
  if (pending.reserved) ReleaseAtEnd(archive, pending.base, pending.reserved, 0, false);
}

bool CompareDeltaMD5(const DeltaContext* context, const void* data, uint32_t length, int which) {
  if (!context) return false;
  const uint8_t* expected = nullptr;
  switch (which) {
    case kDigestBefore: expected = context->md5Before; break;
    case kDigestAfter: expected = context->md5After; break;
    case kDigestPatchData: expected = context->patchDataMD5; break;
    default: return false;
  }
  uint8_t digest[16];
  Kestrune::Hash::MD5(digest, data, length);
  return std::memcmp(digest, expected, 16) == 0;
}

bool InitializeDeltaSources(DeltaContext* context) {
  if (!context) return false;
  IOUnit* source = context->source;
  for (uint32_t level = 0;; ++level) {
    if (!source || !source->Object()) return true;
    if (level >= kMaxPatchChainLength) return false;
    IOUnitObject* object = source->Object();
    if (!ReadAndInitializeMetadata(object)) return false;
    DeltaContext* next = GetDeltaContext(object);
    if (!next) return true;  // a plain file ends the chain
    if (!next->source) return false;
    source = next->source;
  }
}

bool LoadDeltaMD5s(DeltaContext* context, Kestrune::Patch::ChunkReadFunction read, void* readContext) {
  if (!context || !read) return false;
  if (!IsZero(context->md5Before)) return true;
  uint8_t before[16], after[16];
  if (!Kestrune::Patch::ReadPatchMD5s(read, readContext, context->deltaSize, before, after)) return false;
  if (std::memcmp(before, after, 16) == 0) return false;
  std::memcpy(context->md5Before, before, 16);
  std::memcpy(context->md5After, after, 16);
  return true;
}

}  // namespace System_Vekka

using namespace System_Vekka;

namespace {

// Reads the raw patch data of a delta unit in an archive opened with kArchiveOpenRawDeltas.
bool ReadRawPatch(void* context, uint64_t offset, void* destination, uint32_t count) {
  uint32_t got = 0;
  return IOUnit::Read(static_cast<IOUnit*>(context), destination, offset, count, &got) && got == count;
}

}  // namespace

bool SFileGetPatchMD5s(IOUnit* unit, uint8_t* sourceMD5, uint8_t* targetMD5) {
  IOUnitObject* object = unit ? unit->Object() : nullptr;
  DeltaContext* context = GetDeltaContext(object);
  if (!context) return false;
  if (IsZero(context->md5Before) &&
      (!ArchiveReadsRawDeltas(object) || !LoadDeltaMD5s(context, ReadRawPatch, unit)))
    return false;
  if (sourceMD5) std::memcpy(sourceMD5, context->md5Before, 16);
  if (targetMD5) std::memcpy(targetMD5, context->md5After, 16);
  return true;
}
