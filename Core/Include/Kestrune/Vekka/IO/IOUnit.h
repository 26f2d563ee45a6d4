// IOUnit: the handle of every open file of the archive library (an archive file on disk, a file inside
// an archive, a file of the install media, a byte buffer in memory).
//
// An IOUnit is one pointer to a reference-counted IOUnitObject. Every operation on a unit (open, close,
// read, write, flush, size, set size, seek, reopen, discard) enters the unit's chain of IO layers at its
// top (Kestrune/Vekka/IO/IOStack.h). The chain is chosen by a mask of layer flags when the unit is opened;
// the object holds all per-file state, so the layers themselves are shared by every unit of one mask.
//
// Copying an IOUnit copies the pointer and adds a reference; destroying or resetting one drops it. The
// last reference closes the unit through its chain and frees the object. Openers hand out a heap IOUnit
// that the caller ends with IOUnit::Release.
//
// Units are not serialised: one unit must not be used from two threads at once unless its chain has
// the locking layer (open flag kIOOpenLocking, disk flag 0x20).
#pragma once

#include <atomic>
#include <cstdint>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"

namespace Kestrune::Vekka {
class VkaErrorHandler;
}  // namespace Kestrune::Vekka

namespace Kestrune::Util {
template <uint32_t N, typename T>
class Buffer;
}  // namespace Kestrune::Util

class IOUnit;

namespace System_Vekka {

struct IOLayer;
class IOHandler;

// Layer flags: one bit per layer type; a chain is chosen by the union of the bits of its layers.
enum IOLayerFlag : uint32_t {
  kLayerDiskFile = 0x1,
  kLayerArchivedFile = 0x2,
  kLayerMemory = 0x4,
  kLayerChecksum = 0x8,
  kLayerLocking = 0x10,
  kLayerCipher = 0x20,
  kLayerEmpty = 0x40,
  kLayerAlignUnit = 0x80,
  kLayerWriteVerify = 0x100,
  kLayerMetadata = 0x200,
  kLayerDelta = 0x400,
  kLayerMD5Validation = 0x4000,
};

// What the IO stack asks of the archive that holds an archived unit. The archive object derives from
// it; its address is what IOUnitObject::archive holds.
class ArchiveIO {
 public:
  // The archive's own unit (the file that holds it); its reference stays with the archive.
  virtual IOUnit* GetArchiveFile() = 0;
  // The archive's sector size (512 << shift).
  virtual uint32_t GetSectorSize() = 0;
  // The size of the blocks whose MD5 digests accompany stored data; 0 when there are none.
  virtual uint32_t GetMD5BlockSize() = 0;
  // File offset of the archive header (file keys of position-adjusted files are relative to it).
  virtual uint64_t GetArchiveStart() = 0;
  // Opened for change (archive open flag 0x10).
  virtual bool IsWritable() = 0;
  // One reference more; every open archived unit holds one.
  virtual void AddReference() = 0;
  // Drops one reference (the archive registry's DereferenceArchive).
  virtual bool Dereference() = 0;
  // Whether the archive may wait for the close of the writer of block entry blockIndex (a file that
  // replaces another one). Asked just before the last release of an archived unit closes it, while its
  // handler may hold the archive's space: it must not wait for a lock.
  virtual bool AwaitsWriterClose(uint32_t /*blockIndex*/) { return false; }
  // The close of that writer ended (closed: the whole stack's Close reported success).
  virtual void WriterClosed(uint32_t /*blockIndex*/, bool /*closed*/) {}

 protected:
  ~ArchiveIO() = default;
};

// The read and write entries of an archived unit (set by its handler).
using IOReadFunction = bool (*)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count);
using IOWriteFunction = bool (*)(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t count);

// The memory layer's buffer holder (what IOUnitObject::memory points to).
struct MemoryHolder {
  Kestrune::Util::Buffer<0, uint8_t>* buffer;
  uint8_t owned;  // the holder made the buffer and destroys it
};

}  // namespace System_Vekka

// IOOpenFlags: the open flags of an archived unit.
enum IOOpenFlags : uint32_t {
  kIOOpenWriter = 0x4,            // written by SFileCreateFile
  kIOOpenLocking = 0x20,          // add the locking layer
  kIOOpenInPlace = 0x200,         // in-place rewrite
  kIOOpenRaw = 0x400,             // no sector handler: the stored bytes as they are
  kIOOpenStandaloneRepair = 0x800,
  kIOOpenMetadataAtOpen = 0x2000,
  kIOOpenRedispatch = 0x10000,    // Open again after a chain swap: entry, name, position and archive
                                  // reference are kept
  kIOOpenSmallInlineTable = 0x20000,  // sector tables above 12 bytes go to the heap
};

// blockIndex value of units that update no block entry.
inline constexpr uint32_t kNoBlockIndex = 0xFFFFFFFEu;

// The object behind every IOUnit. Zero-filled when created. For an archived unit it is the start of one
// block that also holds the name, the inline sector offset table, the handler and the error handler
// (IOUnit::OpenArchivedFile lays it out); freeing the object frees all of it.
struct IOUnitObject {
  System_Vekka::VKAFileEntry entry;  // disk and memory units use only the offset and the sizes
  uint32_t blockIndex;
  uint64_t position;                 // position of the sequential calls
  Kestrune::File::PosixFile* file;   // the disk layer's file
  char* name;                        // owned copy for disk units; inside the block for archived units
  void* checksum;                    // checksum layer state
  Kestrune::Thread::Mutex* mutex;    // locking layer
  System_Vekka::IOHandler* handler;  // archived units only
  Kestrune::Vekka::VkaErrorHandler* errorHandler;
  System_Vekka::IOReadFunction readFunction;
  System_Vekka::IOWriteFunction writeFunction;
  System_Vekka::IOLayer* top;        // head of the chain
  System_Vekka::ArchiveIO* archive;  // the archive holding the file; null for disk and memory units
  void* requestedArchive;            // the archive the caller opened the file through, when different
  void* cipher;                      // cipher layer state
  std::atomic<uint32_t> referenceCount;
  System_Vekka::MemoryHolder* memory;  // memory layer
  void* alignUnit;                   // alignment cache state
  void* writeVerify;                 // write-verification state
  void* delta;                       // delta context
  void* md5Validator;                // MD5 block validation state
  uint32_t blockSize;                // bytes allocated for the object's block
};

// The file-layer open mode of a file on an install medium: an existing file, read only, never locked.
// Media are read-only (discs, disc images, read-only shares, files of another user), so nothing on
// them is ever opened for writing.
inline constexpr uint32_t kMediaReadMode = 0x1005;

class IOUnit {
 public:
  IOUnit() = default;
  explicit IOUnit(IOUnitObject* object);  // adds a reference
  IOUnit(const IOUnit& other);
  IOUnit& operator=(const IOUnit& other);
  ~IOUnit();

  IOUnitObject* Object() const { return object_; }
  bool Empty() const { return object_ == nullptr; }

  // --- Openers. Each returns true and the new heap unit in *out, or false and null.

  // Opens a disk file. flags: 0x4 read and write (created when missing), else read an existing file;
  // 0x20 adds the locking layer; 0x40 no system caching; 0x80 verified aligned writes; 0x8000 passed on.
  // name is kept as the unit's name unless path (the resolved path) is given.
  static bool OpenDiskFile(const char* name, uint32_t flags, const char* path, uint32_t unused, IOUnit** out);
  // Creates a disk file: flags 0x1 create or truncate, else exclusive create; 0x20 adds locking.
  static bool CreateDiskFile(const char* path, uint32_t flags, uint32_t unused1, uint32_t unused2, IOUnit** out);
  // As CreateDiskFile after creating the folders of the path.
  static bool CreateDiskFileWithFolders(const char* path, uint32_t flags, IOUnit** out);
  // A file of the install media: disk file plus cipher layer. The handle is handed out before the Open
  // runs; the caller releases it whatever the result. Media are opened with kMediaReadMode.
  static bool OpenMediaFile(const char* path, uint32_t mode, const uint8_t* key, int32_t keyLength, IOUnit** out);
  // A unit over the caller's byte buffer, or over a buffer of its own (32768 bytes) when buffer is null.
  static bool CreateMemoryFile(IOUnit** out, Kestrune::Util::Buffer<0, uint8_t>* buffer);
  // A file inside an archive, through the chain of mask: lays out the unit's block, sets its archive and
  // runs the archived-file Open with openFlags (IOOpenFlags), entry and blockIndex.
  static bool OpenArchivedFile(const char* name, System_Vekka::ArchiveIO* archive, uint32_t openFlags,
                               const System_Vekka::VKAFileEntry* entry, uint32_t blockIndex, uint32_t mask,
                               IOUnit** out);
  // The mask of an archived file opened for reading.
  static uint32_t ReadMask(uint32_t openFlags, const System_Vekka::VKAFileEntry& entry, bool archiveKeepsChecksums);

  // --- Facades. An empty unit is a null pointer or a handle without object.
  static bool Read(IOUnit* unit, void* buffer, uint64_t offset, uint32_t count, uint32_t* outCount);
  static bool Write(IOUnit* unit, const void* buffer, uint64_t offset, uint32_t count);
  static uint64_t GetSize(IOUnit* unit);  // all ones for an empty unit or a failure
  static bool SetSize(IOUnit* unit, uint64_t size);
  static bool Flush(IOUnit* unit);
  static void DiscardData(IOUnit* unit);
  // Waits for the writes a layer still makes behind the writer; false (with the refused write's error)
  // when one was refused. True for a chain that writes at once.
  static bool SettleWrites(IOUnit* unit);
  static void Reopen(IOUnitObject* object);
  // Drops the reference and frees the handle; null accepted. True unless this was the last reference
  // and the close failed: a writer that could not finish its file, or the write-back of the archive
  // whose last reference the close dropped.
  static bool Release(IOUnit* unit);
  static bool Discard(IOUnit* unit);  // DiscardData, then Release
  static void Reset(IOUnit* unit);    // drops the reference and clears the handle
  static void Assign(IOUnit* target, const IOUnit* source);
  // Drops one reference; the last one closes the unit and frees its block. Returns the count left.
  static uint32_t ReleaseObject(IOUnitObject* object);
  // ReleaseObject; *closed takes the close's result when this was the last reference.
  static uint32_t DropObjectReference(IOUnitObject* object, bool* closed);

  static System_Vekka::ArchiveIO* GetOwnerArchive(IOUnit* unit);
  static const char* GetName(IOUnit* unit);
  static const char* GetFileName(IOUnit* unit);
  static uint64_t GetFileOffset(IOUnit* unit);
  static uint64_t GetEntryValue64(IOUnit* unit);
  static uint64_t GetFileCompressedSize(IOUnit* unit);
  static uint64_t GetCompressedSize(IOUnit* unit);
  static Kestrune::File::PosixFile* GetStreamHandle(IOUnit* unit);
  static uint32_t GetCRC(IOUnit* unit);
  static bool IsCompressed(IOUnit* unit);
  // Makes the unit's handler read and write through source at base; its writers refuse to write past
  // limit bytes from there.
  static bool RedirectHandler(IOUnit* unit, const IOUnit& source, uint64_t base, uint64_t limit = UINT64_MAX);
  // For a unit whose handler appended its stored bytes at the archive's end and still holds the
  // archive's space: the end of data grows by the entry's stored size, the reserved space shrinks by
  // its size (each with the room of the MD5 blocks the archive keeps), and the space is released for
  // the archive's other writers. False, changing nothing, for an empty unit, a unit without an archive
  // and one whose handler holds no space.
  static bool CommitAppend(IOUnit* unit);

 private:
  IOUnitObject* object_ = nullptr;
};

// The sequential SFile calls on a unit.
bool SFileWriteFile(IOUnit* unit, const void* buffer, uint32_t count);
uint64_t SFileGetFileSize(IOUnit* unit);
uint32_t SFileGetFileSizeLow(IOUnit* unit);
bool SFileSetFileSize(IOUnit* unit, uint64_t size);
// method 0 from the start, 1 from the position, 2 from the end (others count as 0); never below 0.
uint32_t SFileSetFilePointer(IOUnit* unit, int32_t distance, int32_t* unused, uint32_t method);
bool SFileGetFileArchive(IOUnit* unit, System_Vekka::ArchiveIO** out);
