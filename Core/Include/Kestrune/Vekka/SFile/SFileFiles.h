// The file-level SFile API: finding a file by name (and optionally by the MD5 of its contents) in one
// archive or across every open archive, opening it as an IOUnit, reading it, and the small handle-based
// entry points of the library (checksum and compression settings, the caller's word, archive facts,
// raw-copy eligibility, locality, the compressor stream, patch digests).
//
// Archive handles are those of Kestrune/Vekka/SFile.h. A search across all archives goes through them in registry order: higher priority first, then the most
// recently opened.
//
// Names and sizes come from archives and file lists and are untrusted. Loose-file lookups never join a
// name with ".." components (or, relative lookups, a root) under the base path or a folder archive; every
// allocation made from an entry's size is checked first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"

// Find flags (SFileOpenFileEx, SFileOpenFile, SFileFindFileEx, SFileLoadFile). The bits not listed are
// IO open flags passed on to the file's IO stack (IOOpenFlags: 0x20 locking, 0x200 in-place rewrite,
// 0x400 raw stored bytes, 0x800 standalone repair, 0x2000 early metadata header; for loose files the
// disk open flags, 0x4 read and write).
enum SFileFindFlags : uint32_t {
  kFindLooseByName = 0x0001,       // before the archives: the name itself when rooted, else under the base path
  kFindLooseByFileName = 0x0002,   // before the archives: the name's last component under the base path
  kFindLooseOnly = 0x0008,         // only the loose file; never search archives
  kFindClosedArchives = 0x0010,    // also archives whose open count is 0 (closed but still referenced)
  kFindAfterHandle = 0x1000,       // with a handle: the archives after it in registry order, not itself
};

// Lookup results (FindFileInOpenArchives, SFileFindFileEx).
enum SFileLookupResult : int32_t {
  kLookupNotFound = 0,
  kLookupInArchive = 1,       // in an archive's tables
  kLookupInFolderArchive = 2, // a loose file inside a folder archive
  kLookupOnDisk = 3,          // a loose file on disk
  kLookupDeleteMarker = 4,    // found, but the entry is a delete marker
};

// Results of SFileOpenFileEx.
enum SFileOpenResult : int32_t {
  kOpenFailed = 0,
  kOpenedFromArchive = 1,
  kOpenedFromDisk = 2,
};

// Largest file SFileLoadFile and ReadFileIntoBuffer take whole into memory (size plus extra bytes).
// Larger files are read in parts with SFileReadFile.
inline constexpr uint64_t kMaxLoadFileSize = 1ull << 30;

// Opens name (found in the archive of handle, or across all archives when handle is 0) as a new IOUnit
// in *out. extraKey: 16 bytes, all zero (or null) for none, else the MD5 of the wanted contents. Returns
// kOpenedFromArchive, kOpenedFromDisk, or 0 with *out null and the last error set (2 not found or a
// delete marker, 1006 an invalid entry, 104 when the file's IO stack could not be built).
int SFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, IOUnit** out);
int SFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, IOUnit** out);

// Looks the name up like SFileOpenFileEx; the result code (a delete marker is reported as 0), and the
// handle of the archive that holds it in *outHandle (may be null; 0 for a loose file on disk).
int SFileFindFileEx(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, ArchiveHandle* outHandle);

// Reads count bytes at the unit's position and advances the position by the bytes read. A short read
// (past the end) succeeds and sets the last error to 38. *read (may be null) gets the count read.
bool SFileReadFile(IOUnit* unit, void* buffer, uint32_t count, uint32_t* read);

// Loads a whole file into a new block of size + extra bytes (the extra bytes zeroed), which the caller
// frees with Kestrune::Memory::Free. *size may be null. False (nothing allocated) when the file cannot
// be opened or read, or size + extra exceeds kMaxLoadFileSize.
bool SFileLoadFile(ArchiveHandle handle, const char* name, void** buffer, uint32_t* size, uint32_t extra, uint32_t flags);
// The same into the caller's buffer of capacity bytes; false (last error 87) when size + extra does not
// fit in it.
bool ReadFileIntoBuffer(ArchiveHandle handle, const char* name, void* buffer, size_t capacity, uint32_t* size,
                        uint32_t extra, uint32_t flags);

// Copies the unit's name (bounded, terminated; empty without one); nothing for a null buffer or size 0.
// Always true.
bool SFileGetFileName(IOUnit* unit, char* buffer, uint32_t size);
// The entry's MD5 (all zero for a unit without object); true when it is not all zero.
bool SFileGetFileMD5(IOUnit* unit, uint8_t* md5);
// Turns the single retry of failed reads on or off (the streaming start-up turns it off). Always true.
bool SFileSetReadRetry(bool on);

// --- Handle-based entry points. An invalid handle sets code 6 with the invalid-handle text.
bool SFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags);
bool SFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags);
bool SFileSetCompressionList(ArchiveHandle handle, uint32_t count, const uint16_t* entries);
bool SFileSetArchiveUserData(ArchiveHandle handle, uint32_t word);
// Marks an archive as a local cache of files held elsewhere (patch-on-demand's cache): a damaged file of
// a cache open for change may be deleted from it and loaded again from the next archive. Off at open.
bool SFileSetArchiveIsCache(ArchiveHandle handle, bool isCache);
bool SFileIsArchiveCache(ArchiveHandle handle);
uint32_t SFileGetArchiveUserData(ArchiveHandle handle);
bool SFileGetArchivePriority(ArchiveHandle handle, int32_t* priority);
// Always true; *fileBacked 1 when the archive has an archive file, else 0 (also for an invalid handle).
bool SFileIsArchiveFileBacked(ArchiveHandle handle, uint8_t* fileBacked);
bool SFileGetArchiveFileHandle(ArchiveHandle handle, IOUnit** out);
bool SFileReopenArchiveFile(ArchiveHandle handle);
uint32_t SFileGetCreateMD5BlockSize(ArchiveHandle handle);
bool SFileCanCopyFileFast(IOUnit* source, ArchiveHandle destination, uint32_t copyFlags, uint32_t word1, uint32_t word2);
// 1 local, 0 missing, 2 partly local or being fetched.
int SFileGetFileLocality(IOUnit* unit, uint32_t request, bool force);
// A stream that turns what is written into it into the stored form of an entry of the archive (size
// plain bytes, entry flags as for SFileCreateFile; the open-only bits 0x1, 0x2, 0x4, 0x20 and 0x400 pick
// the open flags and are not stored). The entry is placed nowhere: the caller points the stream's output
// at a unit of its own (IOUnit::RedirectHandler) before writing, and reads the stored size, flags and
// checksums from the stream's entry afterwards. The stream keeps no tie to the archive once opened: it
// neither keeps the archive alive nor reaches it later. Last error 1006 when no stream results (an
// unknown handle, an archive not open for change).
bool SFileOpenVekkaCompressor(ArchiveHandle handle, uint64_t size, uint32_t flags, IOUnit** out);

namespace System_Vekka {

struct SFileArchive;

// Drops the reference an open file's IO stack holds on its archive and clears the field. The file then
// reads through its handler alone: for a unit whose stored bytes are handed to it
// (IOUnit::RedirectHandler), so that it does not keep a closed archive alive.
void ClearArchivePtr(IOUnitObject* stack);

// Lookup state carried through one search.
struct LookupState {
  LookupState() { diskPath[0] = '\0'; }
  bool diskChecked = false;
  SFileArchive* holder = nullptr;   // the archive that holds the file (the base for a view)
  uint32_t blockIndex = 0xFFFFFFFFu;
  // The name's 64-bit hash, worked out once, by the first archive of the search that needs it.
  bool haveNameHash64 = false;
  uint64_t nameHash64 = 0;
  char diskPath[1024];  // a string: only what its terminator bounds is ever read
};

// The search across archives. Out values: the handle under which the file was found (0 for a loose
// file on disk), the holding archive with a reference added for the caller (may be null: not asked),
// the block index (0xFFFFFFFF when none) and the disk path of a loose file (1024 bytes, may be null).
int FindFileInOpenArchives(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags,
                           ArchiveHandle* outHandle, SFileArchive** outArchive, uint32_t* outBlockIndex, char* diskPath);
// nameHash: the name's HashName64, or 0 to have it worked out (once per state) when a table needs it.
int FindFileInArchive(SFileArchive* archive, const char* name, uint64_t nameHash, const uint8_t* extraKey,
                      uint32_t flags, LookupState* state);
// The classic hash table slot of name, or -1.
int32_t FindHashEntry(SFileArchive* archive, const char* name, bool allowFallback);
// The file entry of a block (all zero, not a file, when it cannot be read). False for an index beyond
// the archive's entries.
bool GetFileEntry(SFileArchive* archive, uint32_t blockIndex, VKAFileEntry* entry);
void StoreFileEntry(SFileArchive* archive, uint32_t blockIndex, const VKAFileEntry& entry);
void SetVerifyFlag(SFileArchive* archive, uint32_t blockIndex, uint8_t value);
// True with a copy of the entry and the handle it was found under when the name is in an archive's tables.
bool FindFileEntry(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, ArchiveHandle* outHandle,
                   VKAFileEntry* entry);
struct FoundFile {
  ArchiveHandle archiveHandle = 0;
  Kestrune::File::PosixFile* streamHandle = nullptr;  // the archive file's disk handle (null when not streamed)
  VKAFileEntry entry;
};
bool FindFileAndArchive(ArchiveHandle handle, const char* name, const uint8_t* extraKey, uint32_t flags, FoundFile* out);
// Builds the file's IO stack for reading; the unit keeps handleUsed beside its owner archive.
bool OpenArchivedFile(const char* name, ArchiveHandle handleUsed, SFileArchive* archive, const VKAFileEntry& entry,
                      uint32_t blockIndex, uint32_t flags, IOUnit** out);

// Loads the name list of an archive once (every call counts one user); whether it is loaded.
bool EnsureFileNames(SFileArchive* archive);
// Ends one use of the name list (under the archive's lock); when no use is left the list is freed and
// the loaded flag cleared.
void ReleaseFileNames(SFileArchive* archive);
bool LoadNamesFromListfile(SFileArchive* archive);

// Splits a listfile in place into lines: a line ends at CR, LF or CR LF and is cut off there; a last
// line without a line end is not read. After the text's lines it yields "(listfile)" and
// "(attributes)", marked as added names.
class ListfileLineReader {
 public:
  ListfileLineReader(char* text, size_t size) : cursor_(text), end_(text + size) {}
  // The next line, or null at the end; *added tells whether it is one of the added special names.
  const char* Next(bool* added);

 private:
  char* cursor_;
  char* end_;
  int addedIndex_ = 0;
};

// Stored size plus 16 bytes per started MD5 block when the archive (its base for a view) keeps them.
uint64_t GetStoredSizeWithBlockMD5s(uint64_t storedSize, ArchiveHandle handle);

// The locality of byte ranges of streamed files, answered by the streaming layer once it is loaded
// (1 local, 0 missing, 2 nothing missing but some being fetched): by the path of an archive file, and by
// the handle of a file opened from disk. Until then every range is local.
using RangeLocalityByName = int32_t (*)(const char* path, int64_t offset, uint32_t length);
using RangeLocalityByHandle = int32_t (*)(Kestrune::File::PosixFile* handle, int64_t offset, uint32_t length);
void SetRangeLocalityFunctions(RangeLocalityByName byName, RangeLocalityByHandle byHandle);

}  // namespace System_Vekka
