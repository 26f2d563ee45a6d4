// The flat SFile API of the archive library.
//
// Sections are added by the parts of the library that implement them; each section declares only what
// its part builds. The error codes and SFileGetLastError are in Kestrune/Vekka/SFileErrors.h.
#pragma once

#include <cstdint>

#include "Kestrune/Vekka/SFile/SFileErrors.h"

class IOUnit;

// An archive handle: a pointer-sized opaque value, 0 meaning none. The library turns a handle into its
// archive only after finding it among the open archives, so an unknown or closed handle is refused
// (last error 6) and never dereferenced.
using ArchiveHandle = uintptr_t;

// The creation parameters an archive carries (set by the creating code, and by opening for the fields
// noted in the archive object).
struct CreateArchiveParams {
  uint32_t sectorSize = 16384;
  uint32_t reserved = 0;
  uint8_t compressTables = 0;
  uint8_t forceVersion3 = 0;
  uint32_t md5BlockSize = 0;
  uint8_t setSizeOnClose = 1;
  uint64_t minimumFileSize = 0;
  // Slots of a new archive's hash table until it grows (a power of two from 4 to 2^20); 0 is the
  // writer's own starting size (65,536).
  uint32_t hashTableSize = 0;
};

// =====================================================================================================
// Archives: opening, the registry of open archives, closing
// =====================================================================================================

// Open flags (the flags of SFileOpenArchive and SFileOpenArchiveFromIOUnit, kept in the archive).
enum ArchiveOpenFlags : uint32_t {
  kArchiveOpenHeaderAtStart = 0x0008,  // the header must stand at the first candidate position
  kArchiveOpenForChange = 0x0010,      // the archive file is opened for writing; no bit-packed tables
  kArchiveOpenLastHeader = 0x0020,     // use the last valid header of the file
  kArchiveOpenKeepMD5 = 0x0040,        // bit-packed archives: keep these attributes from "(attributes)"
  kArchiveOpenKeepCRC = 0x0080,
  kArchiveOpenKeepTime = 0x0100,
  kArchiveOpenVerifyBits = 0x0200,     // bit-packed archives: keep a verify flag per file
  kArchiveOpenBitPacked = 0x0400,      // use bit-packed tables (read them, or build them in memory)
  kArchiveOpenLoadTables = 0x0800,     // load the tables during the open
  kArchiveOpenKeepPatchBit = 0x1000,
  kArchiveOpenRawDeltas = 0x2000,      // patch files read as their raw patch data
  kArchiveOpenKeepFileSize = 0x4000,   // the write-back does not cut the file at the archive end
  kArchiveOpenDiskFlag = 0x8000,       // passed on to the disk file open
};

// Opens the archive at path (a folder opens as a folder archive). A path that does not exist as given
// and has no root is looked up under the base path (SFileSetBasePath); names that would leave the base
// path ("..", absolute forms) are not found there. Failures: 2 not found, 5 present but not openable,
// 108 no valid header / HTTP failure / tables not loadable with kArchiveOpenLoadTables.
bool SFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* outArchive);
// Opens an archive in an already open unit (the unit is not consumed: the archive takes a reference of
// its own). path names the archive in messages and SFileGetArchiveName (may be null).
bool SFileOpenArchiveFromIOUnit(IOUnit* unit, const char* path, int32_t priority, uint32_t flags,
                                ArchiveHandle* outArchive);
// Opens the sub-tree viewName of an open archive as an archive of its own. A view of a view is a view of
// the underlying archive with the joined name; a view of a folder archive opens the sub-folder. viewName
// is relative: absolute names and ".." components are refused (161).
bool SFileOpenArchiveView(ArchiveHandle base, const char* viewName, int32_t priority, ArchiveHandle* outArchive);
// Sets the base path for relative archive paths; null or "" means the folder of the application bundle.
// 259 characters or more: false, code 161.
bool SFileSetBasePath(const char* path);

// Ends an open. The archive lives on while views, open files or running operations hold references;
// the last reference runs its write-back (when it was changed) and frees it. False for an invalid
// handle or when the write-back failed.
bool SFileCloseArchive(ArchiveHandle archive);
// Closes without writing any pending change back.
bool SFileDiscardArchive(ArchiveHandle archive);
// Flushes the archive file; true for a folder archive.
bool SFileFlushArchive(ArchiveHandle archive);
// The open archive after archive in search order (higher priority first, then the newest first); the
// first one for 0; 0 at the end or for an unknown handle.
ArchiveHandle SFileGetNextOpenArchive(ArchiveHandle archive);
// The first open archive (in search order) whose path equals path ignoring ASCII case; 0 when none.
ArchiveHandle SFileFindOpenArchive(const char* path);
// Copies the archive's path (at most size - 1 characters, always terminated when size > 0); for an
// invalid handle the buffer is emptied and the result is false.
bool SFileGetArchiveName(ArchiveHandle archive, char* buffer, uint32_t size);
// As SFileGetArchiveName, with "path#prefix" for archives that have a name prefix.
bool SFileGetArchiveDisplayName(ArchiveHandle archive, char* buffer, uint32_t size);
