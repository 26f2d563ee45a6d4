// IOUnit handles: reference counting, the openers that choose a chain, and the facades.
#include "Kestrune/Vekka/IO/IOUnit.h"

#include <cstring>
#include <new>
#include <string>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Vekka/IO/IOLayersInternal.h"

using namespace System_Vekka;

namespace {

// Stands for "no size" where 0 would be a real answer: GetSize and GetFileCompressedSize return it
// when they have nothing to report.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Maps a null handle and an empty one to the same null, so callers test one pointer.
IOUnitObject* ObjectOf(const IOUnit* unit) { return unit ? unit->Object() : nullptr; }

// The new handle takes a reference, which raises a fresh object's count from 0 to 1.
IOUnit* NewHandle(IOUnitObject* object) {
  auto* handle = new (std::nothrow) IOUnit(object);
  if (!handle) Kestrune::Memory::FatalStop("Out of memory");
  return handle;
}

// Runs one operation through the unit's chain.
bool CallTop(IOUnitObject* object, IOParams* params) {
  // params->op must already be set; the unit is filled in here. An operation the head layer lacks
  // was copied up from a lower layer by CompactEntries, so one lookup at the top is enough.
  if (!object || !object->top) return false;
  IOLayer* top = object->top;
  params->unit = object;
  return top->ops[params->op] && top->ops[params->op](top, params);
}

// Allocates a plain unit, runs Open through the chain of mask, hands out the handle or frees it.
bool OpenPlainUnit(uint32_t mask, IOParams* params, IOUnit** out) {
  *out = nullptr;
  IOUnitObject* object = Internal::AllocateObject(sizeof(IOUnitObject));
  object->top = IOStackManager::Get(mask);
  params->op = kIOOpen;
  if (!CallTop(object, params)) {
    // No handle exists yet and the count is still 0, so the block is freed directly. Close does
    // not run after a failed Open.
    Internal::FreeObject(object);
    return false;
  }
  *out = NewHandle(object);
  return true;
}

// Bit 0x20 puts the locking layer (0x10) over the disk file layer (0x01).
uint32_t CreateMask(uint32_t flags) { return (flags & 0x20) ? 0x11u : 0x01u; }

}  // namespace

// --- Object blocks

namespace System_Vekka::Internal {

IOUnitObject* AllocateObject(uint32_t blockSize) {
  void* block = Kestrune::Memory::Allocate(blockSize, Kestrune::Memory::kZeroFill, __FILE__, __LINE__, "IOUnit");
  auto* object = new (block) IOUnitObject();
  // ArchivedOpen compares its layout with this size before it places the name, table and handlers
  // behind the object.
  object->blockSize = blockSize;
  return object;
}

// Gives back the block only. The file, handler, name copy or mutex that layers attached must have
// been released by Close before.
void FreeObject(IOUnitObject* object) {
  if (!object) return;
  object->~IOUnitObject();
  Kestrune::Memory::Free(object, 0, __FILE__, __LINE__, "IOUnit");
}

}  // namespace System_Vekka::Internal

// --- The handle

IOUnit::IOUnit(IOUnitObject* object) : object_(object) {
  // Relaxed order is enough to add a reference; the ordering that matters is on the drop in
  // DropObjectReference.
  if (object_) object_->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

// Copies share one object, and with it one file position.
IOUnit::IOUnit(const IOUnit& other) : IOUnit(other.object_) {}

IOUnit& IOUnit::operator=(const IOUnit& other) {
  Assign(this, &other);
  return *this;
}

// A failed close cannot be reported from here; callers who need to know use Release.
IOUnit::~IOUnit() {
  if (object_) ReleaseObject(object_);
}

uint32_t IOUnit::ReleaseObject(IOUnitObject* object) {
  bool closed = true;
  return DropObjectReference(object, &closed);
}

uint32_t IOUnit::DropObjectReference(IOUnitObject* object, bool* closed) {
  if (!object) return 0;
  // fetch_sub returns the count before the drop, so 1 gives 0 and this thread closes. The
  // acquire-release order lets it see what other threads did before dropping theirs.
  uint32_t left = object->referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    if (object->top) {
      // An archive that waits for this writer hears how its close ended; the reference keeps it alive
      // past the close, which drops the unit's own.
      System_Vekka::ArchiveIO* archive = object->archive;
      // Read before the close, like the archive pointer, which ArchivedClose clears in the object.
      const uint32_t blockIndex = object->blockIndex;
      const bool awaited = archive && archive->AwaitsWriterClose(blockIndex);
      if (awaited) archive->AddReference();
      IOParams params{};
      params.op = kIOClose;
      *closed = CallTop(object, &params);
      if (awaited) {
        archive->WriterClosed(blockIndex, *closed);
        // After the close this may be the archive's last reference, so a failure here counts as a
        // failed close too.
        if (!archive->Dereference()) *closed = false;
      }
    }
    Internal::FreeObject(object);
  }
  return left;
}

bool IOUnit::Release(IOUnit* unit) {
  if (!unit) return true;
  // The last release closes the file (and may drop its archive's last reference, which runs the
  // write-back): a failure there is this caller's to hear.
  bool closed = true;
  IOUnitObject* object = unit->object_;
  unit->object_ = nullptr;
  DropObjectReference(object, &closed);
  // The handle was emptied above, so its destructor does not drop a second reference.
  delete unit;
  return closed;
}

bool IOUnit::Discard(IOUnit* unit) {
  // Must come before the release, which may close the unit. The discard's own outcome is ignored;
  // the caller gets that of the close.
  DiscardData(unit);
  return Release(unit);
}

// Empties the handle but does not delete it, so it can be assigned again.
void IOUnit::Reset(IOUnit* unit) {
  if (!unit || !unit->object_) return;
  IOUnitObject* object = unit->object_;
  // The handle no longer holds a reference, so it must not keep the pointer either.
  unit->object_ = nullptr;
  ReleaseObject(object);
}

void IOUnit::Assign(IOUnit* target, const IOUnit* source) {
  if (!target) return;
  IOUnitObject* fresh = ObjectOf(source);
  // Counted before the old object is released: assigning a handle to itself with a count of 1 goes
  // 1, 2, 1, where the other order would close the file. A null source just empties the target.
  if (fresh) fresh->referenceCount.fetch_add(1, std::memory_order_relaxed);
  IOUnitObject* old = target->object_;
  target->object_ = fresh;
  if (old) ReleaseObject(old);
}

// --- Openers

bool IOUnit::OpenDiskFile(const char* name, uint32_t flags, const char* path, uint32_t, IOUnit** out) {
  uint32_t mode = (flags & 0x4) ? 0x0207u : 0x1005u;
  if (flags & 0x40) mode |= 0x0040;
  if (flags & 0x8000) mode |= 0x0008;
  // The disk file layer is the base and flags add to it. For example, flags 0x60 give mask 0xD1
  // and mode 0x1045.
  uint32_t mask = 0x01;
  if (flags & 0x20) mask |= 0x10;
  if (flags & 0x40) mask |= 0xC0;
  if (flags & 0x80) mask |= 0x100;
  IOParams params{};
  params.path = name;
  // DiskOpen prefers this path and uses name only when it is null.
  params.altPath = path;
  params.flags = mode;
  return OpenPlainUnit(mask, &params, out);
}

bool IOUnit::CreateDiskFile(const char* path, uint32_t flags, uint32_t, uint32_t, IOUnit** out) {
  IOParams params{};
  params.path = path;
  // The two modes differ only in bit 0x0800, which is set when flag 0x1 is clear.
  params.flags = (flags & 0x1) ? 0x0407u : 0x0C07u;
  return OpenPlainUnit(CreateMask(flags), &params, out);
}

bool IOUnit::CreateDiskFileWithFolders(const char* path, uint32_t flags, IOUnit** out) {
  *out = nullptr;
  if (!path) return false;
  std::string folder(path);
  size_t cut = folder.find_last_of("/\\");
  // "a/b/c.dat" creates "a/b"; a bare "c.dat" or "/c.dat" has no folder to create.
  if (cut != std::string::npos && cut > 0) {
    folder.resize(cut);
    Kestrune::File::CreateDirectory(folder.c_str(), true);
  }
  return CreateDiskFile(path, flags, 0, 0, out);
}

bool IOUnit::OpenMediaFile(const char* path, uint32_t mode, const uint8_t* key, int32_t keyLength, IOUnit** out) {
  uint32_t mask = (mode & 0x40) ? 0x61u : 0x21u;
  IOUnitObject* object = Internal::AllocateObject(sizeof(IOUnitObject));
  object->top = IOStackManager::Get(mask);
  *out = NewHandle(object);
  IOParams params{};
  params.op = kIOOpen;
  params.path = path;
  params.flags = mode;
  params.key = key;
  params.keyLength = keyLength;
  // The handle was handed out before this call, so unlike the other openers a failure still leaves
  // the caller a handle to release.
  return CallTop(object, &params);
}

bool IOUnit::CreateMemoryFile(IOUnit** out, Kestrune::Util::Buffer<0, uint8_t>* buffer) {
  IOParams params{};
  // MemoryOpen casts this back. A buffer passed in stays the caller's and must outlive the unit;
  // with null the unit makes and owns one.
  params.buffer = reinterpret_cast<uint8_t*>(buffer);
  return OpenPlainUnit(kLayerMemory, &params, out);
}

uint32_t IOUnit::ReadMask(uint32_t openFlags, const VKAFileEntry& entry, bool archiveKeepsChecksums) {
  uint32_t mask = kLayerArchivedFile;
  if (openFlags & kIOOpenLocking) mask |= kLayerLocking;
  if ((openFlags & kIOOpenInPlace) && archiveKeepsChecksums) mask |= kLayerChecksum;
  if (entry.flags & kFileMetadataMask) mask |= kLayerMetadata;
  return mask;
}

bool IOUnit::OpenArchivedFile(const char* name, ArchiveIO* archive, uint32_t openFlags, const VKAFileEntry* entry,
                              uint32_t blockIndex, uint32_t mask, IOUnit** out) {
  *out = nullptr;
  if (!archive || !entry) return false;
  uint32_t blockSize = 0;
  // Must use the same name, entry and flags as the Open below, since ArchivedOpen computes the
  // layout again and refuses one larger than the block.
  if (!Internal::ArchivedBlockSize(name, *entry, archive->GetSectorSize(), openFlags, &blockSize)) return false;
  IOUnitObject* object = Internal::AllocateObject(blockSize);
  // Set before Open, which reads it. ArchivedOpen adds the archive reference only when it
  // succeeds, so the failure path has none to drop.
  object->archive = archive;
  object->top = IOStackManager::Get(mask);
  IOParams params{};
  params.op = kIOOpen;
  params.path = name ? name : "";
  params.flags = openFlags;
  params.entry = entry;
  params.blockIndex = blockIndex;
  if (!CallTop(object, &params)) {
    Internal::FreeObject(object);
    return false;
  }
  *out = NewHandle(object);
  return true;
}

// --- Facades

bool IOUnit::Read(IOUnit* unit, void* buffer, uint64_t offset, uint32_t count, uint32_t* outCount) {
  IOParams params{};
  params.op = kIORead;
  params.buffer = static_cast<uint8_t*>(buffer);
  params.offset = offset;
  params.count = count;
  if (!CallTop(ObjectOf(unit), &params)) return false;
  // Layers may shorten a read and still succeed: 20 bytes at offset 90 of a 100-byte memory file
  // give 10. On failure outCount is left untouched.
  if (outCount) *outCount = params.count;
  return true;
}

bool IOUnit::Write(IOUnit* unit, const void* buffer, uint64_t offset, uint32_t count) {
  IOParams params{};
  params.op = kIOWrite;
  params.buffer = static_cast<uint8_t*>(const_cast<void*>(buffer));
  // The archived layer ignores this offset and writes at the unit's own position.
  params.offset = offset;
  params.count = count;
  return CallTop(ObjectOf(unit), &params);
}

uint64_t IOUnit::GetSize(IOUnit* unit) {
  IOParams params{};
  params.op = kIOGetSize;
  // The layers return the size in the offset field.
  return CallTop(ObjectOf(unit), &params) ? params.offset : kAllOnes;
}

bool IOUnit::SetSize(IOUnit* unit, uint64_t size) {
  IOUnitObject* object = ObjectOf(unit);
  // A null unit counts as success here and in Flush and SettleWrites, while Read and Write fail on
  // it.
  if (!object) return true;
  IOParams params{};
  params.op = kIOSetSize;
  params.offset = size;
  return CallTop(object, &params);
}

bool IOUnit::Flush(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  if (!object) return true;
  IOParams params{};
  params.op = kIOFlush;
  return CallTop(object, &params);
}

void IOUnit::DiscardData(IOUnit* unit) {
  IOParams params{};
  params.op = kIODiscard;
  CallTop(ObjectOf(unit), &params);
}

bool IOUnit::SettleWrites(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  if (!object) return true;
  IOParams params{};
  params.op = kIOSettle;
  // In a chain where no layer implements this, the null layer at the bottom answers true.
  return CallTop(object, &params);
}

// The result is dropped. If DiskReopen cannot open the file again, the unit is left without one
// and later disk reads and writes return false.
void IOUnit::Reopen(IOUnitObject* object) {
  if (!object) return;
  IOParams params{};
  params.op = kIOReopen;
  params.path = object->name;
  CallTop(object, &params);
}

// The pointer is borrowed: no reference is added.
ArchiveIO* IOUnit::GetOwnerArchive(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  return object ? object->archive : nullptr;
}

const char* IOUnit::GetName(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  // Points into the unit's own storage, so it is valid only while the unit stays open.
  return object && object->name ? object->name : "";
}

const char* IOUnit::GetFileName(IOUnit* unit) { return GetName(unit); }

uint64_t IOUnit::GetFileOffset(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  return object ? object->entry.offset : 0;
}

uint64_t IOUnit::GetEntryValue64(IOUnit* unit) { return GetFileOffset(unit); }

uint64_t IOUnit::GetFileCompressedSize(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  // For a disk file this is the size found at open; DiskWrite does not update it.
  return object ? object->entry.storedSize : kAllOnes;
}

uint64_t IOUnit::GetCompressedSize(IOUnit* unit) { return GetFileCompressedSize(unit); }

Kestrune::File::PosixFile* IOUnit::GetStreamHandle(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  return object ? object->file : nullptr;
}

uint32_t IOUnit::GetCRC(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  return object ? object->entry.crc : 0;
}

bool IOUnit::IsCompressed(IOUnit* unit) {
  IOUnitObject* object = ObjectOf(unit);
  return object && (object->entry.flags & kFileCompress) != 0;
}

bool IOUnit::RedirectHandler(IOUnit* unit, const IOUnit& source, uint64_t base, uint64_t limit) {
  IOUnitObject* object = ObjectOf(unit);
  if (!object || !object->handler) return false;
  // The handler holds its own reference to the new source, and its old one is released.
  Assign(&object->handler->unit, &source);
  object->handler->base = base;
  object->handler->limit = limit;
  return true;
}

// --- Sequential calls

bool SFileWriteFile(IOUnit* unit, const void* buffer, uint32_t count) {
  IOUnitObject* object = ObjectOf(unit);
  uint64_t position = object ? object->position : kAllOnes;
  // A null unit fails here, so object can be used unchecked below. From position 10, writing 5
  // bytes leaves a disk unit at 10 and the next lines move it to 15; an archived unit is already
  // at 15.
  if (!IOUnit::Write(unit, buffer, position, count)) return false;
  // An archived unit's layer writes at the position and moves it itself; others leave it to us.
  if (object->position == position) object->position += count;
  return true;
}

uint64_t SFileGetFileSize(IOUnit* unit) { return IOUnit::GetSize(unit); }

// Keeps the low 32 bits, so a failed query gives 0xFFFFFFFF.
uint32_t SFileGetFileSizeLow(IOUnit* unit) { return static_cast<uint32_t>(SFileGetFileSize(unit)); }

bool SFileSetFileSize(IOUnit* unit, uint64_t size) { return IOUnit::SetSize(unit, size); }

// Method 1 counts from the current position, 2 from the end, and other values from the start. The
// new position is not checked against the file size.
uint32_t SFileSetFilePointer(IOUnit* unit, int32_t distance, int32_t*, uint32_t method) {
  IOUnitObject* object = ObjectOf(unit);
  uint64_t base = 0;
  if (method == 1)
    base = object ? object->position : kAllOnes;
  else if (method == 2)
    base = IOUnit::GetSize(unit);
  uint64_t result;
  // Widened before negating, because the lowest int32_t has no 32-bit opposite. Base 10 with
  // distance -20 stops at 0; base 100 gives 80 through unsigned wraparound.
  if (distance < 0 && base < static_cast<uint64_t>(-static_cast<int64_t>(distance)))
    result = 0;
  else
    result = base + static_cast<uint64_t>(static_cast<int64_t>(distance));
  if (object) object->position = result;
  return static_cast<uint32_t>(result);
}

bool SFileGetFileArchive(IOUnit* unit, ArchiveIO** out) {
  IOUnitObject* object = ObjectOf(unit);
  ArchiveIO* archive = object ? object->archive : nullptr;
  // Written even when there is no archive, as null; no reference is added for the caller.
  if (out) *out = archive;
  return archive != nullptr;
}
