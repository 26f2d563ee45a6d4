// The base layers of the IO chains (archived file, disk file, memory) and the locking layer.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Status/FormatIntoBuffer.h"
#include "Vekka/IO/IOLayersInternal.h"

namespace System_Vekka {

namespace {

using Kestrune::Vekka::VkaErrorHandler;

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint32_t kSlotAlignment = 16;
// Sector tables up to this size live in the unit's block; larger ones are made on the heap at the
// first read (where a table sized from a malformed entry is refused before anything is allocated).
constexpr uint64_t kMaxInlineTableBytes = 64 * 1024;
constexpr uint64_t kSmallInlineTableBytes = 12;
constexpr uint32_t kMaxNameBytes = 64 * 1024;

ErrorHandlerFactory gErrorHandlerFactory = nullptr;
WriteHandlerFactory gWriteHandlerFactory = nullptr;

static_assert(sizeof(SectorReadHandler) <= kHandlerSlotSize, "handler slot too small");
static_assert(sizeof(VkaErrorHandler) <= kErrorHandlerSlotSize, "error handler slot too small");

uint64_t AlignUp(uint64_t value) { return (value + kSlotAlignment - 1) & ~uint64_t{kSlotAlignment - 1}; }

// ---- Archived-file layer (0x2)

bool ArchivedOpen(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  ArchiveIO* archive = unit->archive;
  if (!archive) return false;
  uint32_t openFlags = p->flags;
  bool redispatch = (openFlags & kIOOpenRedispatch) != 0;
  const char* name = redispatch ? unit->name : p->path;
  if (!name) name = "";
  const VKAFileEntry& entry = (!redispatch && p->entry) ? *p->entry : unit->entry;

  Internal::ArchivedBlockLayout layout{};
  if (!Internal::ArchivedLayout(name, entry, archive->GetSectorSize(), openFlags, &layout) ||
      layout.total > unit->blockSize)
    return false;
  auto* block = reinterpret_cast<uint8_t*>(unit);

  if (!redispatch) {
    if (p->entry) unit->entry = *p->entry;
    unit->blockIndex = p->blockIndex;
    unit->position = 0;
    char* nameSlot = reinterpret_cast<char*>(block + layout.nameOffset);
    std::memmove(nameSlot, name, layout.nameBytes - 1);
    nameSlot[layout.nameBytes - 1] = 0;
    unit->name = nameSlot;
  }

  const uint32_t flags = unit->entry.flags;
  const bool sectors = (flags & kFileCompressMask) != 0 && (openFlags & kIOOpenRaw) == 0;
  uint32_t* inlineTable = layout.tableBytes ? reinterpret_cast<uint32_t*>(block + layout.tableOffset) : nullptr;
  void* handlerSlot = block + layout.handlerOffset;

  IOUnit* archiveFile = archive->GetArchiveFile();
  if (!archiveFile || archiveFile->Empty()) return false;

  IOHandler* handler = nullptr;
  if ((openFlags & kIOOpenInPlace) || ((openFlags & kIOOpenWriter) && archive->IsWritable())) {
    if (gWriteHandlerFactory) handler = gWriteHandlerFactory(handlerSlot, unit, openFlags, sectors, inlineTable, layout.tableBytes / 4);
  } else if (sectors) {
    uint32_t sectorSize = archive->GetSectorSize();
    // Sector offsets are 32-bit; a single-unit file is one sector as long as the file.
    if (IsValidSectorSize(sectorSize) && !((flags & kFileSingleUnit) && unit->entry.size >= k4GiB))
      handler = new (handlerSlot) SectorReadHandler(unit, *archiveFile, sectorSize, inlineTable, layout.tableBytes / 4);
  } else {
    handler = new (handlerSlot) VekkaReadHandler(unit, *archiveFile);
  }
  if (!handler) return false;
  unit->handler = handler;

  void* errorSlot = block + layout.errorHandlerOffset;
  VkaErrorHandler* errorHandler = gErrorHandlerFactory ? gErrorHandlerFactory(errorSlot, openFlags, archive) : nullptr;
  unit->errorHandler = errorHandler ? errorHandler : new (errorSlot) VkaErrorHandler();

  if (!redispatch) archive->AddReference();
  return true;
}

bool ArchivedClose(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  bool result = true;
  if (unit->handler) {
    result = unit->handler->Flush();
    // A file of a block or more is closed once its bytes have gone down (below the archive a layer may
    // still be writing them behind the writer): a disk that refused them fails this close, so the file
    // that met a full disk is the one named, and not only the archive's flush at its end. A smaller
    // file's bytes mostly still wait in the alignment cache at its close, as before (they go down with
    // a later file's, or at the flush), and a wait at each of thousands of small closes is dear.
    if (result && unit->handler->bytesWritten >= kAlignBlockSize) result = IOUnit::SettleWrites(&unit->handler->unit);
    unit->handler->~IOHandler();
    unit->handler = nullptr;
  }
  if (unit->errorHandler) {
    unit->errorHandler->~VkaErrorHandler();
    unit->errorHandler = nullptr;
  }
  if (unit->archive) {
    // The last reference to the archive runs its write-back here: its failure is this close's.
    if (!unit->archive->Dereference()) result = false;
    unit->archive = nullptr;
  }
  return result;
}

bool ArchivedRead(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!unit->handler || !unit->readFunction) return false;
  // A raw unit's stored bytes may run past the plain size (sectors that do not compress, and the
  // tables): its reads are bounded by what it reads.
  const uint64_t size = unit->handler->ReadEnd(unit->entry);
  if (p->offset > size || static_cast<int64_t>(p->offset) < 0) {
    Internal::PushArchiveError(87, "%s - offset:%" PRId64 " out of range (0, %" PRIu64 ")", "vekka_read",
                               static_cast<int64_t>(p->offset), size);
    return false;
  }
  unit->position = p->offset;
  uint32_t count = unit->handler->ClampReadCount(p->count, unit->entry, p->offset);
  p->count = count;
  if (count == 0) return true;
  if (unit->readFunction(unit->handler, p->buffer, unit->position, &count)) {
    unit->position += count;
    p->count = count;
    return true;
  }
  if (unit->errorHandler && unit->errorHandler->OnReadError(unit, p->buffer, unit->position, &count)) return false;
  Internal::PushArchiveError(87, "%s - fail to repair offset %" PRId64 " amount %d", "vekka_read",
                             static_cast<int64_t>(unit->position), static_cast<int32_t>(count));
  return false;
}

bool ArchivedWrite(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!unit->handler || !unit->writeFunction) return false;
  if (unit->writeFunction(unit->handler, p->buffer, unit->position, p->count)) {
    unit->position += p->count;
    unit->handler->bytesWritten += p->count;
    return true;
  }
  if (unit->errorHandler) unit->errorHandler->OnWriteError(unit, p->buffer, unit->position);
  return false;
}

bool ArchivedFlush(IOLayer*, IOParams* p) { return p->unit->handler ? p->unit->handler->Flush() : false; }

bool ArchivedGetSize(IOLayer*, IOParams* p) {
  p->offset = p->unit->entry.size;
  return true;
}

bool ArchivedSetSize(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  uint64_t old = unit->entry.size;
  unit->entry.size = p->offset;
  if (p->offset <= old) return true;
  // A growth the handler cannot take leaves the file as it was.
  const bool grown = unit->handler && unit->handler->GrowSectorTable();
  if (!grown) unit->entry.size = old;
  return grown;
}

const IOLayer kArchivedFileLayer = {
    kLayerArchivedFile,
    nullptr,
    {ArchivedOpen, ArchivedClose, ArchivedRead, ArchivedWrite, ArchivedFlush, ArchivedGetSize, ArchivedSetSize,
     nullptr, nullptr, nullptr}};

// ---- Disk-file layer (0x1)

char* CopyName(const char* text) {
  size_t length = std::strlen(text);
  if (length >= UINT32_MAX) Kestrune::Memory::FatalStop("Name too long");
  auto* copy = static_cast<char*>(KESTRUNE_ALLOC(static_cast<uint32_t>(length + 1), 0));
  std::memcpy(copy, text, length + 1);
  return copy;
}

bool DiskOpen(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  const char* path = p->altPath ? p->altPath : p->path;
  if (!path) return false;
  Kestrune::File::PosixFile* file = nullptr;
  if (!Kestrune::File::Open(path, p->flags, &file) || !file) return false;
  unit->file = file;
  Kestrune::File::FileInfo info{};
  if (Kestrune::File::GetFileInfo(file, &info) && info.size != Kestrune::File::kNoSize) {
    unit->entry.storedSize = info.size;
    unit->entry.size = info.size;
  }
  unit->name = CopyName(path);
  unit->position = 0;
  return true;
}

bool DiskClose(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (unit->name) {
    KESTRUNE_FREE(unit->name);
    unit->name = nullptr;
  }
  // A unit whose Open never ran (or failed) has no file: nothing to close.
  if (!unit->file) return true;
  if (!Kestrune::File::Close(unit->file)) return false;
  unit->file = nullptr;
  return true;
}

// The file layer keeps cached information in each open file (its size and whether that is still
// valid), which writes invalidate and size queries refresh. Several threads write one archive file at
// once (files appended side by side) and ask its size, so those operations on one file are serialised
// here; reads touch no cached information and run side by side.
std::mutex& CachedInfoLock(const Kestrune::File::PosixFile* file) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(file) >> 4) % 64];
}

bool DiskRead(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!unit->file || p->offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return Kestrune::File::ReadAt(unit->file, p->buffer, static_cast<int64_t>(p->offset), &p->count, 0);
}

bool DiskWrite(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!unit->file || p->offset > static_cast<uint64_t>(INT64_MAX)) return false;
  std::lock_guard<std::mutex> hold(CachedInfoLock(unit->file));
  return Kestrune::File::WriteAt(unit->file, p->buffer, static_cast<int64_t>(p->offset), &p->count, 0);
}

bool DiskFlush(IOLayer*, IOParams* p) {
  if (!p->unit->file) return false;
  Kestrune::File::FileParams fp{};
  fp.op = Kestrune::File::kOpFlush;
  fp.file = p->unit->file;
  // A flush changes cached information only for a resource fork (its length in the sidecar).
  if (!p->unit->file->isFork) return Kestrune::File::CallTop(&fp);
  std::lock_guard<std::mutex> hold(CachedInfoLock(p->unit->file));
  return Kestrune::File::CallTop(&fp);
}

bool DiskGetSize(IOLayer*, IOParams* p) {
  if (!p->unit->file) return false;
  Kestrune::File::FileInfo info{};
  {
    std::lock_guard<std::mutex> hold(CachedInfoLock(p->unit->file));
    if (!Kestrune::File::GetFileInfo(p->unit->file, &info) || info.size == Kestrune::File::kNoSize) return false;
  }
  p->offset = info.size;
  return true;
}

bool DiskSetSize(IOLayer*, IOParams* p) {
  if (!p->unit->file || p->offset > static_cast<uint64_t>(INT64_MAX)) return false;
  Kestrune::File::FileParams fp{};
  fp.op = Kestrune::File::kOpSetSize;
  fp.file = p->unit->file;
  fp.offset = static_cast<int64_t>(p->offset);
  fp.whence = 0;
  std::lock_guard<std::mutex> hold(CachedInfoLock(p->unit->file));
  return Kestrune::File::CallTop(&fp);
}

bool DiskSeek(IOLayer*, IOParams* p) {
  if (!p->unit->file || p->offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return Kestrune::File::SetPos(p->unit->file, static_cast<int64_t>(p->offset), 0);
}

bool DiskReopen(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  if (!unit->file) return false;
  std::string path(unit->file->path ? unit->file->path : "");
  uint32_t mode = unit->file->openMode;
  Kestrune::File::Close(unit->file);
  unit->file = nullptr;
  Kestrune::File::PosixFile* file = nullptr;
  if (path.empty() || !Kestrune::File::Open(path.c_str(), mode, &file) || !file) return false;
  unit->file = file;
  return true;
}

const IOLayer kDiskFileLayer = {
    kLayerDiskFile,
    nullptr,
    {DiskOpen, DiskClose, DiskRead, DiskWrite, DiskFlush, DiskGetSize, DiskSetSize, DiskSeek, DiskReopen, nullptr}};

// ---- Memory layer (0x4)

using ByteBuffer = Kestrune::Util::Buffer<0, uint8_t>;
constexpr uint32_t kDefaultMemorySize = 32768;

bool MemoryOpen(IOLayer*, IOParams* p) {
  IOUnitObject* unit = p->unit;
  auto* holder = new (std::nothrow) MemoryHolder{};
  if (!holder) Kestrune::Memory::FatalStop("Out of memory");
  if (p->buffer) {
    holder->buffer = reinterpret_cast<ByteBuffer*>(p->buffer);
    holder->owned = 0;
  } else {
    holder->buffer = new (std::nothrow) ByteBuffer(kDefaultMemorySize);
    if (!holder->buffer) Kestrune::Memory::FatalStop("Out of memory");
    holder->owned = 1;
  }
  unit->memory = holder;
  unit->position = 0;
  return true;
}

bool MemoryClose(IOLayer*, IOParams* p) {
  MemoryHolder* holder = p->unit->memory;
  if (holder) {
    if (holder->owned) delete holder->buffer;
    delete holder;
    p->unit->memory = nullptr;
  }
  return true;
}

bool MemoryRead(IOLayer*, IOParams* p) {
  MemoryHolder* holder = p->unit->memory;
  if (!holder) return false;
  ByteBuffer& buffer = *holder->buffer;
  if (p->offset > buffer.size) return false;
  uint32_t left = buffer.size - static_cast<uint32_t>(p->offset);
  uint32_t count = p->count < left ? p->count : left;
  if (count) std::memcpy(p->buffer, buffer.data + p->offset, count);
  p->count = count;
  return true;
}

bool MemoryWrite(IOLayer*, IOParams* p) {
  MemoryHolder* holder = p->unit->memory;
  if (!holder || p->offset >= k4GiB) return false;
  uint64_t end = p->offset + p->count;
  if (end >= k4GiB) return false;
  ByteBuffer& buffer = *holder->buffer;
  if (end > buffer.size) buffer.Resize(static_cast<uint32_t>(end));
  if (p->count) std::memcpy(buffer.data + p->offset, p->buffer, p->count);
  return true;
}

bool MemoryFlush(IOLayer*, IOParams*) { return true; }

bool MemoryGetSize(IOLayer*, IOParams* p) {
  if (!p->unit->memory) return false;
  p->offset = p->unit->memory->buffer->size;
  return true;
}

bool MemorySetSize(IOLayer*, IOParams* p) {
  MemoryHolder* holder = p->unit->memory;
  if (!holder || p->offset >= k4GiB) return false;
  holder->buffer->Resize(static_cast<uint32_t>(p->offset));
  return true;
}

const IOLayer kMemoryLayer = {
    kLayerMemory,
    nullptr,
    {MemoryOpen, MemoryClose, MemoryRead, MemoryWrite, MemoryFlush, MemoryGetSize, MemorySetSize, nullptr, nullptr,
     nullptr}};

// ---- Locking layer (0x10)

bool LockingOpen(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  auto* mutex = new (std::nothrow) Kestrune::Thread::Mutex;
  if (!mutex) Kestrune::Memory::FatalStop("Out of memory");
  Kestrune::Thread::InitializeMutex(mutex);
  p->unit->mutex = mutex;
  return true;
}

bool LockingClose(IOLayer* self, IOParams* p) {
  bool result = PassDown(self, p);
  if (Kestrune::Thread::Mutex* mutex = p->unit->mutex) {
    Kestrune::Thread::DestroyMutex(mutex);
    delete mutex;
    p->unit->mutex = nullptr;
  }
  return result;
}

bool LockingPass(IOLayer* self, IOParams* p) {
  Kestrune::Thread::Mutex* mutex = p->unit->mutex;
  if (!mutex) return PassDown(self, p);
  Kestrune::Thread::ScopedLock lock(mutex);
  return PassDown(self, p);
}

const IOLayer kLockingLayer = {
    kLayerLocking,
    nullptr,
    {LockingOpen, LockingClose, LockingPass, LockingPass, LockingPass, LockingPass, LockingPass, LockingPass,
     LockingPass, LockingPass}};

}  // namespace

const IOLayer* ArchivedFileLayerTemplate() { return &kArchivedFileLayer; }
const IOLayer* DiskFileLayerTemplate() { return &kDiskFileLayer; }
const IOLayer* MemoryLayerTemplate() { return &kMemoryLayer; }
const IOLayer* LockingLayerTemplate() { return &kLockingLayer; }

void SetErrorHandlerFactory(ErrorHandlerFactory factory) { gErrorHandlerFactory = factory; }
void SetWriteHandlerFactory(WriteHandlerFactory factory) { gWriteHandlerFactory = factory; }

namespace Internal {

bool ArchivedLayout(const char* name, const VKAFileEntry& entry, uint32_t sectorSize, uint32_t openFlags,
                    ArchivedBlockLayout* layout) {
  size_t nameLength = name ? std::strlen(name) : 0;
  if (nameLength >= kMaxNameBytes) return false;
  uint64_t tableBytes = 0;
  if ((entry.flags & kFileCompressMask) && !(openFlags & kIOOpenRaw)) {
    uint64_t sectors = (entry.flags & kFileSingleUnit) ? 1 : SectorCountForSize(entry.size, sectorSize);
    tableBytes = sectors * 4 + 8;  // sectors < 2^55: cannot overflow
    uint64_t inlineLimit = (openFlags & kIOOpenSmallInlineTable) ? kSmallInlineTableBytes : kMaxInlineTableBytes;
    if ((entry.flags & kFileSingleUnit) == 0 && tableBytes > inlineLimit) tableBytes = 0;
  }
  uint64_t offset = sizeof(IOUnitObject);
  layout->nameOffset = static_cast<uint32_t>(offset);
  layout->nameBytes = static_cast<uint32_t>(nameLength + 1);
  offset = AlignUp(offset + nameLength + 1);
  layout->tableOffset = static_cast<uint32_t>(offset);
  layout->tableBytes = static_cast<uint32_t>(tableBytes);
  offset = AlignUp(offset + tableBytes);
  layout->handlerOffset = static_cast<uint32_t>(offset);
  offset += kHandlerSlotSize;
  layout->errorHandlerOffset = static_cast<uint32_t>(offset);
  offset += kErrorHandlerSlotSize;
  layout->total = static_cast<uint32_t>(offset);
  return true;
}

bool ArchivedBlockSize(const char* name, const VKAFileEntry& entry, uint32_t sectorSize, uint32_t openFlags,
                       uint32_t* blockSize) {
  ArchivedBlockLayout layout{};
  if (!ArchivedLayout(name, entry, sectorSize, openFlags, &layout)) return false;
  *blockSize = layout.total;
  return true;
}

bool IsStreamedUnit(const IOUnit& unit) {
  IOUnitObject* object = unit.Object();
  if (!object || !object->file || !object->file->streamRecord) return false;
  uint32_t firstWord = 0;
  std::memcpy(&firstWord, object->file->streamRecord, sizeof firstWord);
  return firstWord != 0;
}

void PushArchiveError(int32_t code, const char* format, ...) {
  char text[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  VFormatIntoBuffer1024(text, format, args);
  va_end(args);
  Kestrune::File::PushError(code, text, Kestrune::File::kCategoryArchive);
}

}  // namespace Internal

}  // namespace System_Vekka
