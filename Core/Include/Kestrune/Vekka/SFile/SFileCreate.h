// Creating and changing archives: new archives, new files and delete markers, removing files, the
// write-back of a changed archive at its close, the special files "(listfile)" and "(attributes)", the
// name list that "(listfile)" is verified against, and the bit-packed tables built at the write-back.
//
// A created archive is writable from the start; an opened one (open flag 0x10) is prepared for change
// by its first SFileCreateFile or SFileRemoveFile. New file data goes to the end of the archive's data
// while it is written; the tables, "(listfile)", "(attributes)" and the header reach the disk only when
// the last reference to the archive goes (WriteArchiveChanges, the archive's pre-close callback). Until
// then the header on disk does not carry its signature, so a writer that dies midway never leaves a
// file that is taken for a sound archive.
//
// Names of archive entries are stored with '\\' separators. Names and sizes read from "(listfile)" and
// "(attributes)" are untrusted: the parsers never read or write outside their buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"

// =====================================================================================================
// Creating archives and files
// =====================================================================================================

// SFileCreateFile flags. Bits outside kCreateOpenFlagsMask and the two below are the new entry's block
// flags (kFileCompress, kFileImplode, kFileSingleUnit, kFileEncrypted, kFileFixKey, kFilePatch, ...).
enum SFileCreateFlags : uint32_t {
  kCreateReplace = 0x1,        // replace the name's existing entry (removed once the new file is complete)
  kCreateDiskFile = 0x2,       // a plain disk file under the base path instead of an archive entry
  kCreateOpenFlagsMask = 0x424,  // IOOpenFlags of the writer unit (0x20 locking, 0x400 raw bytes)
};

// SFileRemoveFile results.
enum SFileRemoveResult : uint32_t {
  kRemoveFailed = 0,
  kRemovedFromArchive = 1,
  kRemovedFromDisk = 2,
};

// The defaults: sector size 16384, tables not compressed, format version 1, no MD5 blocks, the file cut
// at the archive's end at close, no minimum size.
void InitCreateArchiveParams(CreateArchiveParams* params);

// Creates a new archive in a new disk file (an existing file is never replaced). userDataSize above 0
// reserves a user-data area in front of the header (needs an MD5 block size of 512 or more). params may
// be null (sector size 4096, the other defaults). False with last error 110 on failure; a file this call
// created is deleted again.
bool SFileCreateArchive(const char* path, uint32_t priority, uint32_t userDataSize, ArchiveHandle* outArchive,
                        const CreateArchiveParams* params);
// The same on a unit the caller opened; the archive keeps a reference of its own to the unit.
bool SFileCreateArchiveOnIOUnit(IOUnit* io, const char* name, uint32_t priority, uint32_t userDataSize,
                                ArchiveHandle* outArchive, const CreateArchiveParams* params);

// Creates a file of size bytes and returns a new writer unit positioned at 0 in *outFile (release it
// with IOUnit::Release; the file is complete when size bytes were written, or its stored form when its
// entry information came from a source; a unit released before then leaves no file and the release
// answers false).
// Names with CR or LF, names of 260 characters or more, an existing name without kCreateReplace, an
// archive that is not writable and a full archive are refused (false, no error code). The empty name and
// the names of the special files ("(listfile)", "(attributes)", "(signature)", any letter case) are
// refused with last error 87; a file beyond kMaxArchiveFiles with last error 1006. With
// kCreateReplace the name keeps finding its existing entry until the writer unit's last release: the
// old entry is removed then when the new file is complete, and the new one is dropped otherwise.
bool SFileCreateFile(ArchiveHandle archive, const char* name, uint32_t size, uint32_t flags, IOUnit** outFile);
// An existing empty entry that hides name in this archive and in the archives searched after it.
bool SFileCreateDeleteMarker(ArchiveHandle archive, const char* name);
// Removes an archive entry (kRemovedFromArchive) or a loose disk file (kRemovedFromDisk); 0 with last
// error 87 (bad arguments), 2 (not found or only a delete marker) or 104 (refused).
uint32_t SFileRemoveFile(ArchiveHandle archive, const char* name, uint32_t flags);
// The location code of name (1 archive entry, 2 file of a folder archive, 3 disk file), 0 when it is
// missing or only a delete marker; *outArchive (may be null) the archive that holds it (no reference).
uint32_t SFileFindFile(ArchiveHandle archive, const char* name, uint32_t flags, ArchiveHandle* outArchive);

namespace System_Vekka {

struct SFileArchive;

// ---------------------------------------------------------------------------------------------------
// Tables and space of a writable archive

inline constexpr uint32_t kInitialHashTableSize = 65536;
// Names of this length or more are refused by SFileCreateFile: the name list keeps 259 characters, and
// a longer name would leave the archive's listfile incomplete for good.
inline constexpr uint32_t kMaxCreateNameLength = 259;
// The most files an archive can hold, the special files its write-back adds included: its hash table is
// sized at 4/3 of the count or more, and a reader accepts at most kMaxTableEntries slots.
inline constexpr uint32_t kMaxArchiveFiles = kMaxTableEntries / 4 * 3;

// Inserts name with entry (appended to the block table at blockIndex) into the hash table, growing the
// table once when it is full. No duplicate check.
bool InsertHashEntry(SFileArchive* archive, const char* name, const VKAFileEntry& entry, uint32_t blockIndex);
// Rebuilds the hash table at newSize slots (a power of two; may be smaller) from the name list, dropping
// deleted slots. False, with the old table untouched, when a name is not known or the table would be
// full.
bool GrowHashTable(SFileArchive* archive, uint32_t newSize);
// Reserves room for size more bytes of file data (plus per-block MD5 room); false when the archive's
// format cannot address them, or while the end of data is unknown.
bool ReserveArchiveSpace(SFileArchive* archive, uint64_t size);
// Takes size bytes (plus MD5 room unless raw) at the end of data; returns their file offset.
uint64_t AllocateAtEnd(SFileArchive* archive, uint64_t size, bool raw);

// Writers of archive structures through the archive's own unit.
bool WriteUserDataHeader(SFileArchive* archive, uint32_t userDataSize);
bool WriteArchiveHeader(SFileArchive* archive);
// The same header, with or without its signature word (an unsigned header is not taken for an archive).
bool WriteHeaderBytes(SFileArchive* archive, bool withSignature);
// The writer unit of a new file (the archived-file open with the open flags plus 0x4).
bool OpenFileForWrite(const char* name, SFileArchive* archive, uint32_t openFlags, const VKAFileEntry& entry,
                      uint32_t blockIndex, IOUnit** out);

// ---------------------------------------------------------------------------------------------------
// The name list

// Fills the archive's name list from "(listfile)" and verifies it against the hash table; sets the
// names-complete flag.
void LoadListfileNames(SFileArchive* archive);
// Uses of the name list are counted by EnsureFileNames and ReleaseFileNames (Kestrune/Vekka/SFile/SFileFiles.h).
// Orders the name list: names ignoring ASCII case, equal names by ascending block index.
void SortNameList(SFileArchive* archive);

// "(listfile)" parsing, shared by the name list and the fuzz target: calls take(name, length) for every
// non-empty line that ends with CR or LF. A name that reaches 1024 bytes ends the parse. Returns the
// count of names taken.
using ListfileNameSink = void (*)(void* context, const char* name, size_t length);
class ListfileParser {
 public:
  ListfileParser(ListfileNameSink sink, void* context) : sink_(sink), context_(context) {}
  // Feeds the next piece of the file; false once the parse has ended (the rest is ignored).
  bool Feed(const uint8_t* bytes, size_t count);
  size_t NamesTaken() const { return taken_; }

 private:
  static constexpr size_t kMaxName = 1024;
  ListfileNameSink sink_;
  void* context_;
  char name_[kMaxName];
  size_t length_ = 0;
  size_t taken_ = 0;
  bool ended_ = false;
};

// The text of "(listfile)" for the (sorted) name list: every name whose block index is not 0xFFFFFFFF,
// each followed by CR LF.
std::string BuildListfileText(const SFileArchive* archive);
// The same text in SortNameList's order, the name list left as it is.
std::string BuildSortedListfileText(const SFileArchive* archive);

// ---------------------------------------------------------------------------------------------------
// "(attributes)"

inline constexpr uint32_t kAttributesVersion = 100;
enum AttributeFlags : uint32_t {
  kAttributeCRC = 0x1,
  kAttributeTime = 0x2,
  kAttributeMD5 = 0x4,
  kAttributeDeltaFlag = 0x8,
};

// The attribute blocks of count files, as written: the flags word tells which blocks are present.
struct AttributeBlocks {
  uint32_t flags = 0;
  FormatVector<uint32_t> crcs;
  FormatVector<uint64_t> times;
  FormatVector<uint8_t> md5s;        // 16 bytes per file
  FormatVector<uint8_t> deltaBits;   // (count + 6) / 8 bytes, most significant bit first
};
// The blocks of the archive's block table plus the entry of "(attributes)" itself (all zero).
AttributeBlocks BuildAttributeBlocks(const SFileArchive* archive);
// The serialised file (8-byte header and the present blocks).
FormatVector<uint8_t> SerializeAttributes(const AttributeBlocks& blocks, uint32_t count);

// The values parsed from an "(attributes)" of fileCount files; false when the file is refused.
struct ParsedAttributes {
  uint32_t flags = 0;
  const uint8_t* crcs = nullptr;   // 4 bytes per file, little-endian
  const uint8_t* times = nullptr;  // 8 bytes per file
  const uint8_t* md5s = nullptr;   // 16 bytes per file
  const uint8_t* deltaBits = nullptr;
  uint32_t deltaBitCount = 0;      // files whose delta bit the block holds
};
bool ParseAttributes(const uint8_t* bytes, uint64_t size, uint32_t fileCount, ParsedAttributes* out);

// Applies "(attributes)" to the archive's entries (the opener's seam).
bool ReadAttributeFile(SFileArchive* archive);
// Per-file setters of the reader: into the file entry, or into the BetTable's arrays when the archive
// has one and its open flags keep that attribute. Indexes beyond the arrays are ignored.
void SetFileCRC(SFileArchive* archive, uint32_t blockIndex, uint32_t value);
void SetFileTimeValue(SFileArchive* archive, uint32_t blockIndex, uint64_t value);
void SetFileMD5Value(SFileArchive* archive, uint32_t blockIndex, const uint8_t* value);
void SetFileDeltaFlag(SFileArchive* archive, uint32_t blockIndex, uint8_t value);

// ---------------------------------------------------------------------------------------------------
// The write-back

// The pre-close callback of every archive being written: tables, special files, header, size, flush.
bool WriteArchiveChanges(SFileArchive* archive);
// The hash-table size for a final file count.
uint32_t HashTableSizeForCount(uint32_t count);

// ---------------------------------------------------------------------------------------------------
// Bit-packed tables

void CreateBetTable(SFileArchive* archive, bool dropClassic);
// listfileText null: the archive's own "(listfile)".
void CreateHetTable(SFileArchive* archive, const char* listfileText, uint32_t textSize, bool dropClassic);
// The seam of archives opened with 0x0400 that have no stored bit-packed tables.
void BuildBitPackedTables(SFileArchive* archive);

uint32_t GetBetSaveSize(const BetTable& bet);
uint32_t GetHetSaveSize(const HetTable& het);
bool SaveBlockTableToBuffer(const BetTable& bet, uint8_t* buffer, uint32_t bufferSize);
bool SaveHashEntryTableToBuffer(const HetTable& het, uint8_t* buffer, uint32_t bufferSize);

// Builds a table for tests and tools: a BetTable of the entries, and a HetTable of names (each found
// at its block index) into bet; false when a name is refused.
std::unique_ptr<BetTable> BuildBetTable(const VKAFileEntry* entries, uint32_t count, uint32_t flagsWord);
std::unique_ptr<HetTable> MakeHetTable(uint32_t fileCount, uint32_t hashBits);
bool InsertHetEntry(HetTable& het, const char* name, uint32_t blockIndex, BetTable& bet);

bool WriteHetTable(SFileArchive* archive);
bool WriteBetTable(SFileArchive* archive);

}  // namespace System_Vekka
