// The layered file API. Every file and folder access of the system goes through one process-wide stack
// of file layers. The bottom is a root layer that refuses everything; above it sits the POSIX layer that
// calls the operating system; other subsystems may push layers of their own (streaming). Callers use the
// free functions below (the facades): each fills one FileParams and calls one operation of the top
// layer, which either answers the request or hands the same block to the layer beneath (PassDown).
//
// Failures leave a code in the calling thread's last error and, for opens, reads, writes and
// preallocation, a record on the thread's error chain (Kestrune/Sys/FileError.h).
//
// On this platform the POSIX layer also stands in for what the original file system did itself:
// a missing path component is looked up again ignoring ASCII case, and the "/..namedfork/rsrc" suffix
// reaches the resource fork kept in the file's AppleDouble sidecar ("._<name>").
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::File {

// The operations of a layer, in slot order.
enum Operation : uint32_t {
  kOpSetWorkingDirectory = 0,
  kOpClose,
  kOpReserved,
  kOpGetWorkingDirectory,
  kOpEnumerateDirectory,
  kOpGetPathType,
  kOpFlush,
  kOpGetInfo,
  kOpGetFreeSpace,
  kOpGetPos,
  kOpGetRootLength,
  kOpIsAbsolutePath,
  kOpIsFileLocked,
  kOpMakeAbsolutePath,
  kOpCreateDirectory,
  kOpMove,
  kOpCopy,
  kOpOpen,
  kOpRead,
  kOpReadAt,
  kOpRemoveDirectory,
  kOpSetCacheMode,
  kOpSetSize,
  kOpSetAttributes,
  kOpSetPos,
  kOpDelete,
  kOpWrite,
  kOpWriteAt,
  kOpShutdown,
  kOperationCount
};

// Bits of an open mode.
enum OpenMode : uint32_t {
  kOpenRead = 0x0001,
  kOpenWrite = 0x0002,          // takes an exclusive lock when LockOnOpen is set
  kOpenReadNoLock = 0x0004,     // read access; never locks, even with kOpenWrite
  kOpenWriteNoLock = 0x0008,
  kOpenNoCache = 0x0040,
  kOpenUnlinkAtOnce = 0x0080,   // the name goes at once; the data lives until the handle is closed
  kOpenTruncate = 0x0100,
  kOpenAtEnd = 0x0200,
  kOpenCreateAlways = 0x0400,   // create when missing, truncate when present
  kOpenExclusive = 0x0800,      // fail when the file exists
  kOpenExisting = 0x1000,       // without it a missing file is created
  kPreallocateFast = 0x2000,    // Preallocate only
  kPreallocateSlow = 0x4000,    // Preallocate only
  // The file is a program (a launch target): it gets the execute bits wherever it has read bits. New
  // files are otherwise 0666 under the umask; a file whose first written bytes are an ELF or "#!"
  // header becomes executable without this bit.
  kOpenExecutable = 0x8000,
  // Scratch data that goes before anyone needs it on the disk: what is written is left to the system's
  // own write-back, never handed to the disk early (see the POSIX layer's write-behind).
  kOpenScratch = 0x10000,
};

// Path types (FileInfo::type, GetPathType).
enum PathType : uint32_t { kPathMissing = 0, kPathFile = 1, kPathDirectory = 2 };

// FileInfo::attributes.
enum FileAttribute : uint32_t {
  kAttributeReadOnly = 0x01,
  kAttributeFile = 0x20,
  kAttributeDirectory = 0x40,
};

// FileParams::attributeMask of SetAttributes.
enum AttributeChange : uint32_t {
  kChangeReadOnly = 0x04,
  kChangeModificationTime = 0x10,
};

constexpr uint64_t kNoSize = ~uint64_t{0};

struct FileInfo {
  const char* name;    // a handle's path; null for path queries
  uint64_t size;       // kNoSize: no size
  uint32_t attributes;  // FileAttribute bits
  uint64_t times[3];   // nanoseconds since 2000-01-01 UTC; the first two are the modification time
  uint32_t type;       // PathType
  uint8_t regular;     // a regular file
};

struct EnumerateEntry {
  const char* directory;  // the folder, in slash form
  const char* name;
  void* context;
  uint8_t isDirectory;
};
// Returns false to stop the enumeration (which then fails).
using EnumerateCallback = bool (*)(EnumerateEntry* entry);

// The open-file handle. Layers that make their own handles (streaming) keep this layout and set
// streamRecord; when the first 32-bit word of that record is non-zero, refreshing info leaves size alone.
struct PosixFile {
  int32_t fd;
  uint32_t openMode;
  uint8_t infoValid;
  uint8_t isFork;     // the handle reaches a resource fork inside an AppleDouble sidecar
  uint8_t forkDirty;  // the fork was written; its length in the sidecar header is brought up to date
  FileInfo info;      // name points at pathText
  void* streamRecord;
  char* path;          // points at pathText
  int64_t forkOffset;  // where the fork starts in the sidecar; 0 for a file's data
  uint32_t unsynced;   // bytes written since the disk was last asked to start writing them
  char pathText[];     // the path in slash form, NUL-terminated
};

struct FileParams {
  uint32_t op;            // Operation
  const char* path;       // either separator is accepted
  const char* newPath;    // destination of Move and Copy
  PosixFile* file;
  FileInfo* info;         // path queries point it at infoStorage or the caller's record
  FileInfo infoStorage;
  uint32_t attributeMask;  // AttributeChange bits; the layer clears each one it carried out
  uint32_t mode;          // OpenMode; EnumerateDirectory: low byte = no-follow; SetCacheMode: 0x40
  void* buffer;
  uint32_t count;         // bytes asked; replaced by the bytes moved
  int64_t offset;         // -1: current position; also the 64-bit result of some operations
  uint32_t whence;        // 0 start, 1 current, anything else end
  char* outBuffer;
  int32_t outSize;
  uint8_t recursive;
  uint8_t resolveLinks;
  void* context;
  EnumerateCallback callback;
  uint8_t overwrite;
  uint8_t createFlag;     // carried for the layers; the POSIX layer does not read it
  uint32_t ioFlags;       // carried for the layers; the POSIX layer does not read it
};

struct FileLayer;
using LayerOperation = bool (*)(FileLayer* self, FileParams* params);

// One layer. A template is a static record whose layerTemplate points at itself and whose next is
// null; it may leave operations empty, and PushLayer fills them from the layer beneath. Layers on the
// stack are heap copies of their templates, owned by the stack.
struct FileLayer {
  const FileLayer* layerTemplate;
  FileLayer* next;
  LayerOperation ops[kOperationCount];
};

// Set around one open, Open takes an exclusive lock on files opened with kOpenWrite and without
// kOpenReadNoLock. Kept per thread, so an open on another thread is never affected.
extern thread_local uint8_t LockOnOpen;

// Stack operations. PushLayer copies the template, links it above the current top, fills its empty
// operations from the layer beneath and only then publishes it as the top (other threads may be
// calling the API). Returns the new top, or null once the stack has been shut down.
FileLayer* PushLayer(const FileLayer* layerTemplate);
// Fills each empty operation of the top layer from the layer directly beneath it.
void InheritSlots();
// Hands the request to the same operation of the layer beneath self; false when there is none.
bool PassDown(FileLayer* self, FileParams* params);
// Calls the operation named by params->op on the current top layer (the way callers reach the
// operations without a facade: Flush, SetSize, MakeAbsolutePath, IsAbsolutePath). False without a
// stack.
bool CallTop(FileParams* params);
// The current top layer (builds the stack on first use); null after Shutdown.
FileLayer* GetTopLayer();
// Calls the top layer's Shutdown, then frees every layer; every facade fails from then on.
void Shutdown();

// Facades.
bool Open(const char* path, uint32_t mode, PosixFile** out);
bool Close(PosixFile* file);
bool Read(PosixFile* file, void* buffer, uint32_t* count);
bool ReadExact(PosixFile* file, void* buffer, uint32_t count);
bool ReadAt(PosixFile* file, void* buffer, int64_t offset, uint32_t* count, uint32_t ioFlags);
bool WriteAt(PosixFile* file, const void* buffer, int64_t offset, uint32_t* count, uint32_t ioFlags);
bool WriteBytesAt(PosixFile* file, const void* buffer, int64_t offset, uint32_t count, uint32_t ioFlags);
bool SetPos(PosixFile* file, int64_t offset, uint32_t whence);
bool GetPos(PosixFile* file, uint64_t* out);
bool GetFileInfo(PosixFile* file, FileInfo* out);
// The handle's own record, valid while it is open; a static empty record on failure.
const FileInfo* GetFileInfoPtr(PosixFile* file);
bool GetPathInfo(const char* path, FileInfo* out);
uint32_t GetPathType(const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
bool IsFileLocked(const char* path);
uint64_t GetFreeSpace(const char* path);
uint32_t GetRootLength(const char* path);
bool EnumerateDirectory(const char* path, void* context, EnumerateCallback callback, bool noFollowLinks);
bool CreateDirectoryEx(const char* path, bool recursive, uint8_t createFlag);
bool CreateDirectory(const char* path, bool recursive);
bool RemoveDirectory(const char* path);
bool Delete(const char* path);
bool Move(const char* from, const char* to);
bool GetWorkingDirectory(char* buffer, int32_t size);
bool SetWorkingDirectory(const char* path);

// The "file://" fetcher of the streaming sources: the second field of the source record is the URL.
struct FileUrlSource {
  const void* reserved;
  const char* url;
};
// Opens the file behind "file://" for reading without following a link another user may have made and
// without waiting on a FIFO (Platform/Unfollowed.h), reads count bytes at offset when it is a regular
// file, and closes it; true only when exactly count bytes were read. The streaming sources read theirs
// through Streaming/LocalSources.h, which also keeps them inside the medium's folder.
bool ReadFileUrlRange(const FileUrlSource* source, void* buffer, uint32_t, uint32_t, int64_t offset,
                      uint32_t count);

// Preallocation. Creates the file and, with kPreallocateFast or kPreallocateSlow in mode, reserves
// params->size bytes; otherwise (or when the method fails) the file is opened with mode and closed.
using PreallocateProgress = bool (*)(uint64_t bytesWritten, void* context);  // false cancels
struct PreallocateParams {
  uint64_t size;
  PreallocateProgress progress;  // may be null
  void* progressContext;
  int32_t blockSize;  // slow method; clamped to 1,000,000 ... 100,000,000
};
bool Preallocate(const char* path, uint32_t mode, const PreallocateParams* params);
bool PreallocateFast(const char* path, uint32_t mode, const PreallocateParams* params);
bool PreallocateSlow(const char* path, uint32_t mode, const PreallocateParams* params);

// The POSIX layer's template (the first use of the API pushes it above the root layer).
const FileLayer* PosixLayerTemplate();

}  // namespace Kestrune::File
