// The on-disk layout of a VKA archive and its decoders: the user-data header, the archive header of
// every version, the classic hash and block tables with the extended block table, the bit-packed
// tables (HetTable, BetTable), block flags, special file names, and the in-memory file entry
// VKAFileEntry that every table form is expanded into.
//
// Every integer on disk is little-endian and is read byte by byte (no struct punning). Positions are
// relative to the archive start unless a field says otherwise.
//
// Everything read from an archive is untrusted. The decoders here check every count, size and position
// before it drives an allocation, a read length or an index, with 64-bit overflow-checked arithmetic,
// and refuse what does not fit; they never read or write outside the buffers they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Kestrune/Sys/Allocator_STL.h"
#include "Kestrune/Sys/BitField.h"

namespace System_Vekka {

template <typename T>
using FormatVector = std::vector<T, Kestrune::Memory::AllocSTL<T>>;

// ---------------------------------------------------------------------------------------------------
// Signatures, sizes and limits

inline constexpr uint32_t kUserDataSignature = 0x1B414B56u;  // 'V' 'K' 'A' 0x1B
inline constexpr uint32_t kHeaderSignature = 0x1A414B56u;    // 'V' 'K' 'A' 0x1A
inline constexpr uint32_t kHetSignature = 0x1A544548u;       // 'H' 'E' 'T' 0x1A
inline constexpr uint32_t kBetSignature = 0x1A544542u;       // 'B' 'E' 'T' 0x1A
inline constexpr uint32_t kStrongSignature = 0x5349474Eu;    // 'N' 'G' 'I' 'S'

inline constexpr uint32_t kUserDataHeaderSize = 12;
inline constexpr uint32_t kHeaderSizeV0 = 32;
inline constexpr uint32_t kHeaderSizeV1 = 44;
inline constexpr uint32_t kHeaderSizeV2 = 68;
inline constexpr uint32_t kHeaderSizeV3 = 208;
// The reader always takes this many bytes from the header position (zero-filled past the file).
inline constexpr uint32_t kHeaderCopySize = 208;
// Bytes 0 .. 191 are covered by the header MD5 stored at 192.
inline constexpr uint32_t kHeaderMD5Offset = 192;
inline constexpr uint32_t kHeaderAlignment = 512;

inline constexpr uint32_t kHashEntrySize = 16;
inline constexpr uint32_t kBlockEntrySize = 16;
inline constexpr uint32_t kExtBlockEntrySize = 2;
inline constexpr uint32_t kExtTableHeaderSize = 12;
inline constexpr uint32_t kHetHeaderSize = 32;
inline constexpr uint32_t kBetHeaderSize = 76;
inline constexpr uint32_t kStrongSignatureSize = 260;  // signature word + 256 bytes

// Limits of this system (not fixed by the format). The effective sector size shift (stored shift & 31)
// may be at most 15 (16 MiB sectors): larger shifts overflow 32-bit sector sizes or ask for absurd
// sector buffers. Hash and block counts read from a file may be at most 2^20 each, which bounds the
// table allocations a compressed table can ask for.
inline constexpr uint32_t kMaxSectorSizeShift = 15;
inline constexpr uint32_t kMaxTableEntries = 1u << 20;
// The expanded data of a bit-packed table may be at most 64 MiB (room for kMaxTableEntries files).
inline constexpr uint32_t kMaxExtTableDataSize = 64u << 20;

// Hash entry block index values.
inline constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFFu;
inline constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFEu;

// ---------------------------------------------------------------------------------------------------
// Block flags (copied unchanged into VKAFileEntry::flags)

inline constexpr uint32_t kFileImplode = 0x00000100u;
inline constexpr uint32_t kFileCompress = 0x00000200u;
inline constexpr uint32_t kFileCompressMask = 0x0000FF00u;
inline constexpr uint32_t kFileEncrypted = 0x00010000u;
inline constexpr uint32_t kFileFixKey = 0x00020000u;
inline constexpr uint32_t kFileCipherMask = 0x000F0000u;
inline constexpr uint32_t kFilePatch = 0x00100000u;
inline constexpr uint32_t kFileMetadataMask = 0x00F00000u;
inline constexpr uint32_t kFileSingleUnit = 0x01000000u;
inline constexpr uint32_t kFileDeleteMarker = 0x02000000u;
inline constexpr uint32_t kFileSectorChecksums = 0x04000000u;
inline constexpr uint32_t kFileExists = 0x80000000u;
// None of these set: the stored bytes are the file itself (stored size must equal file size).
inline constexpr uint32_t kFileTransformMask = 0x001FFF00u;

// Archive open flags that the table decoders look at.
inline constexpr uint32_t kOpenKeepMD5 = 0x0040u;
inline constexpr uint32_t kOpenKeepCRC = 0x0080u;
inline constexpr uint32_t kOpenKeepTime = 0x0100u;
inline constexpr uint32_t kOpenVerifyBits = 0x0200u;
inline constexpr uint32_t kOpenKeepPatchBit = 0x1000u;

// Special files.
inline constexpr const char kListfileName[] = "(listfile)";
inline constexpr const char kAttributesName[] = "(attributes)";
inline constexpr const char kSignatureName[] = "(signature)";
inline constexpr const char kPatchMetadataName[] = "(patch_metadata)";

// Sector size for a stored shift: 512 << (shift & 31). Only meaningful for accepted headers, whose
// effective shift is at most kMaxSectorSizeShift.
constexpr uint32_t SectorSizeFromShift(uint16_t shift) {
  return (shift & 31u) <= kMaxSectorSizeShift ? 512u << (shift & 31u) : 0u;
}

// ---------------------------------------------------------------------------------------------------
// Little-endian helpers

inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------------------------------
// User-data header (12 bytes at a 512-byte boundary)

struct VKAUserDataHeader {
  uint32_t signature = 0;
  uint32_t userDataSize = 0;
  uint32_t headerOffset = 0;  // distance from this header to the archive header
};

// Decodes 12 bytes. False when the signature is not the user-data one, or the distance is 0 (such a
// header points back at itself; the search treats it as not valid).
bool DecodeUserDataHeader(const uint8_t* bytes, size_t count, VKAUserDataHeader* out);
void EncodeUserDataHeader(const VKAUserDataHeader& header, uint8_t* out);  // 12 bytes

// ---------------------------------------------------------------------------------------------------
// Archive header (the reader's 208-byte form with the derived fields filled in)

struct VKAHeader {
  uint32_t signature = 0;             //   0
  uint32_t headerSize = 0;            //   4
  uint32_t archiveSize32 = 0;         //   8
  uint16_t formatVersion = 0;         //  12 (2 is rewritten to 1 by the reader)
  uint16_t sectorSizeShift = 0;       //  14
  uint32_t hashTablePos = 0;          //  16 low 32 bits
  uint32_t blockTablePos = 0;         //  20 low 32 bits
  uint32_t hashTableCount = 0;        //  24
  uint32_t blockTableCount = 0;       //  28
  uint64_t extBlockTablePos = 0;      //  32 (0: none)
  uint16_t hashTablePosHi = 0;        //  40
  uint16_t blockTablePosHi = 0;       //  42
  uint64_t archiveSize64 = 0;         //  44
  uint64_t betTablePos = 0;           //  52
  uint64_t hetTablePos = 0;           //  60
  uint64_t hashTableSize = 0;         //  68 stored size
  uint64_t blockTableSize = 0;        //  76
  uint64_t extBlockTableSize = 0;     //  84
  uint64_t hetTableSize = 0;          //  92
  uint64_t betTableSize = 0;          // 100
  uint32_t md5BlockSize = 0;          // 108
  uint8_t md5BlockTable[16] = {};     // 112
  uint8_t md5HashTable[16] = {};      // 128
  uint8_t md5ExtBlockTable[16] = {};  // 144
  uint8_t md5BetTable[16] = {};       // 160
  uint8_t md5HetTable[16] = {};       // 176
  uint8_t md5Header[16] = {};         // 192

  uint64_t HashTablePosition() const { return hashTablePos | (static_cast<uint64_t>(hashTablePosHi) << 32); }
  uint64_t BlockTablePosition() const { return blockTablePos | (static_cast<uint64_t>(blockTablePosHi) << 32); }
  uint32_t SectorSize() const { return SectorSizeFromShift(sectorSizeShift); }
};

// Raw field copy of 208 bytes, no checks, no derived fields.
void DecodeHeaderFields(const uint8_t* bytes208, VKAHeader* out);
// Writes the header's fields as they stand into out, headerBytes long (32, 44, 68 or 208; any other value
// is taken as the largest of these not above it, at least 32). With 208 the header MD5 is computed over
// bytes 0 .. 191 and stored at 192 (header.md5Header is not used).
void EncodeHeader(const VKAHeader& header, uint8_t* out, uint32_t headerBytes);

enum class HeaderCheck : uint8_t {
  kValid = 0,
  kBadSignature,    // not the header signature
  kBadVersionSize,  // version and header size do not match the table of accepted sizes
  kBadMD5,          // version 3 header whose MD5 of bytes 0..191 does not match (repair may follow)
  kBadSectorShift,  // effective sector size shift above kMaxSectorSizeShift
  kBadCounts,       // hash or block count above kMaxTableEntries
  kBadLayout,       // one of the layout rules fails (positions or sizes beyond the available bytes)
};

// Whether bytes 192..207 are the MD5 of bytes 0..191.
bool HeaderMD5Matches(const uint8_t* bytes208);

// Validates a header candidate and fills out. bytes holds validCount bytes from the candidate position
// (at least 44 for any header to stand there; missing bytes up to 208 count as 0). available is the file
// size minus the archive start. Steps: signature; for version 3 and higher with a header size of 208 or
// more, the header MD5 (kBadMD5, unless checkMD5 is false because a repair already replaced the bytes);
// the version and size table; the derived fields of smaller headers; the layout rules; this system's
// limits on the sector size shift and the table counts. out is filled whenever the signature matched;
// it is only meaningful with kValid.
HeaderCheck ParseArchiveHeader(const uint8_t* bytes, size_t validCount, uint64_t available, VKAHeader* out,
                               bool checkMD5 = true);

// ---------------------------------------------------------------------------------------------------
// Where the classic tables lie, checked against the file (positions here are file offsets)

struct TableRegion {
  uint64_t position = 0;    // file offset
  uint32_t storedSize = 0;  // bytes to read
  uint32_t expandedSize = 0;
  bool compressed() const { return storedSize < expandedSize; }
};

struct ClassicTableRegions {
  TableRegion hashTable;
  TableRegion blockTable;
  TableRegion extBlockTable;  // storedSize 0 when there is none
};

// The regions of the hash table, the block table and the extended block table of an accepted header
// whose archive starts at archiveStart in a file of fileSize bytes. The stored sizes follow the loader's
// rules (hash table: block position - hash position; block table: to the extended table, else to the
// archive end); false when a count is 0, a stored size is 0 or larger than its expanded size
// (count x 16), or a region does not lie inside the file.
bool GetClassicTableRegions(const VKAHeader& header, uint64_t archiveStart, uint64_t archiveEnd, uint64_t fileSize,
                            ClassicTableRegions* out);

// The region of a bit-packed table record (with its 12-byte table header): which = kHetSignature or
// kBetSignature. False when the header has none (version below 2 after rewriting, position 0), the stored
// size is below 12 or above 4 GiB, or the record does not lie inside the file.
bool GetExtTableRegion(const VKAHeader& header, uint32_t which, uint64_t archiveStart, uint64_t fileSize,
                       TableRegion* out);

// ---------------------------------------------------------------------------------------------------
// Decoding tables

// A block decompressor of the compression dispatch's shape: *size holds dest's capacity on entry and the
// produced count on success. The table loader passes the dispatch's Decompress.
using TableDecompressor = bool (*)(void* dest, uint32_t* size, const void* src, uint32_t srcSize);

// Deciphers the stored bytes in place with key (stored holds storedSize bytes) and, when storedSize is
// below expandedSize, decompresses them into out (expandedSize bytes), which must then yield exactly
// expandedSize bytes; with equal sizes the deciphered bytes are copied to out (nothing when out is
// stored). False when storedSize is 0 or above expandedSize, or decompression fails or is short.
bool DecodeTableBytes(uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t expandedSize, uint32_t key,
                      TableDecompressor decompress);

// An expander of compressed blocks whose expanded size is a claim, of the shape of the dispatch's
// DecompressClaimed (which the table loaders pass): on success *out holds exactly claimedSize bytes in a
// block of the core allocator.
using TableExpander = bool (*)(const void* src, uint32_t srcSize, uint32_t claimedSize, uint8_t** out);

// A table's bytes once deciphered and expanded: the stored bytes themselves when the table is stored
// plainly, else a block of its own (released with the object).
struct ExpandedTable {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  bool compressed = false;
  uint8_t* block = nullptr;  // owned
  ExpandedTable() = default;
  ExpandedTable(const ExpandedTable&) = delete;
  ExpandedTable& operator=(const ExpandedTable&) = delete;
  ~ExpandedTable() { Reset(); }
  void Reset();
};

// Deciphers the stored bytes in place with key and expands them to the size the archive claims for the
// table (its entry count, its header's data size). The sizes are equal for a table stored plainly, whose
// deciphered bytes are then the table; otherwise the bytes are a compressed block, expanded by expand
// into memory that grows with the decoder's output, so a short table that claims a large size costs
// what it truly expands to before it is refused. False when storedSize is 0 or above claimedSize, when
// expand is null for a compressed table, or the block does not expand to exactly claimedSize bytes.
bool ExpandTableBytes(uint8_t* stored, uint32_t storedSize, uint32_t claimedSize, uint32_t key,
                      TableExpander expand, ExpandedTable* out);

struct VKAHashEntry {
  uint32_t nameCheckA = 0;
  uint32_t nameCheckB = 0;
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint8_t reserved = 0;
  uint32_t blockIndex = kHashEntryEmpty;
};

struct VKABlockEntry {
  uint32_t position = 0;  // low 32 bits, relative to the archive start
  uint32_t storedSize = 0;
  uint32_t fileSize = 0;
  uint32_t flags = 0;
};

VKAHashEntry DecodeHashEntry(const uint8_t* bytes16);
void EncodeHashEntry(const VKAHashEntry& entry, uint8_t* out16);
VKABlockEntry DecodeBlockEntry(const uint8_t* bytes16);
void EncodeBlockEntry(const VKABlockEntry& entry, uint8_t* out16);

// Decodes hashCount entries from the expanded table bytes (hashCount x 16), clearing each reserved byte.
// False, with out left partly filled, when an entry's block index is neither empty (0xFFFFFFFF) nor below
// blockCount (a deleted entry 0xFFFFFFFE is therefore refused too).
bool DecodeHashTable(const uint8_t* bytes, uint32_t hashCount, uint32_t blockCount, VKAHashEntry* out);

// The in-memory file entry: the expanded form of a block entry or a BetTable record.
struct VKAFileEntry {
  uint64_t offset = 0;  // position of the data in the containing file
  uint64_t storedSize = 0;
  uint64_t size = 0;
  uint32_t flags = 0;
  uint64_t time = 0;  // from "(attributes)"
  uint32_t crc = 0;
  uint8_t md5[16] = {};
  uint8_t verifyFlag = 0;
  uint8_t patchBit = 0;
};

// Expands blockCount block entries (blockCount x 16 bytes at blockBytes) into entries. blockBytes may be
// the start of the entries array itself (the loader reads the stored table there): the entries are
// written from the last to the first, each after its block entry was read. offset = archiveStart +
// position; every field besides the four of the block entry is 0.
void ExpandBlockTable(const uint8_t* blockBytes, uint32_t blockCount, uint64_t archiveStart, VKAFileEntry* entries);
// Adds (value << 32) of each of the blockCount 16-bit values to its entry's offset.
void ApplyExtendedBlockTable(const uint8_t* extBytes, uint32_t blockCount, VKAFileEntry* entries);

// ---------------------------------------------------------------------------------------------------
// Bit-packed tables

// The 12-byte header in front of a bit-packed table record.
struct VKAExtTableHeader {
  uint32_t signature = 0;
  uint32_t version = 1;
  uint32_t dataSize = 0;  // size of the table data once expanded
};
VKAExtTableHeader DecodeExtTableHeader(const uint8_t* bytes12);
void EncodeExtTableHeader(const VKAExtTableHeader& header, uint8_t* out12);

// Decodes a bit-packed table record in place: record holds recordSize bytes (the 12-byte header and the
// stored table); checks the signature (expectedSignature), deciphers the bytes after the header with key
// and, when dataSize differs from recordSize - 12, expands them (ExpandTableBytes: the data size is a
// claim, never allocated before the decoder gives it). The data size may be at most maxDataSize. On
// success data holds the table data (dataSize bytes) and *compressed tells whether it was stored
// compressed.
bool DecodeExtTableRecord(uint8_t* record, uint32_t recordSize, uint32_t expectedSignature, uint32_t key,
                          uint32_t maxDataSize, TableExpander expand, FormatVector<uint8_t>* data,
                          bool* compressed);

// A BitField that releases its bytes.
struct OwnedBitField {
  Kestrune::BitField field;
  OwnedBitField() = default;
  ~OwnedBitField();
  OwnedBitField(const OwnedBitField&) = delete;
  OwnedBitField& operator=(const OwnedBitField&) = delete;
  // Bit set-up of bitCount bits filled with fill; releases what was there before.
  void Initialize(uint32_t bitCount, uint8_t fill);
  void Release();
  bool empty() const { return field.bytes == nullptr; }
};

struct HetTable {
  uint32_t indexSizeTotal = 0;  // bits per slot in the index array
  uint32_t indexSizeExtra = 0;
  uint32_t indexSize = 0;       // index width: the low bits of a slot that hold the file index
  FormatVector<uint8_t> nameHashes;  // one tag byte per slot, 0 = free
  OwnedBitField indexArray;          // slotCount x indexSizeTotal bits; all ones = empty
  uint32_t maxFileCount = 0;
  uint32_t slotCount = 0;
  uint32_t hashBits = 0;
  uint64_t andMask = 0;  // 2^hashBits - 1 (all ones for 64)
  uint64_t orMask = 0;   // 1 << (hashBits - 1)
};

// The BetTable record layout: the five fields in this order.
enum BetField : uint32_t { kBetOffset = 0, kBetFileSize, kBetStoredSize, kBetFlagIndex, kBetUnused, kBetFieldCount };

struct BetTable {
  FormatVector<uint32_t> flagValues;
  uint32_t entrySize = 0;  // bits per file record
  uint32_t fieldBitIndex[kBetFieldCount] = {};
  uint32_t fieldBitCount[kBetFieldCount] = {};
  uint32_t nameHashTotalBits = 0;  // bits per second-name-hash entry
  uint32_t nameHashExtraBits = 0;
  uint32_t nameHashBitCount = 0;   // width of the second name hash
  OwnedBitField verifyBits;        // one bit per file, only with open flag 0x200
  OwnedBitField nameHashArray;     // fileCount x nameHashTotalBits
  OwnedBitField entryArray;        // fileCount x entrySize
  uint32_t fileCount = 0;
  // Attribute arrays, zeroed, present according to the flags word (0x100 time, 0x80 CRC, 0x40 MD5,
  // 0x1000 patch bits); filled from "(attributes)".
  FormatVector<uint64_t> times;
  FormatVector<uint32_t> crcs;
  FormatVector<uint8_t> md5s;       // 16 bytes per file
  FormatVector<uint8_t> patchBits;  // one bit per file
  uint32_t flagsWord = 0;
};

// Parse the table data (after the 12-byte header, already expanded; size bytes). Null on refusal. Besides
// the stored table size, every count, width, offset and array size is checked against the data, so no
// array is read beyond it: a HetTable whose slot count is not entry count x 100 / 75, whose index array
// size is not what slot count and bits per slot need, whose widths exceed 64 bits or whose hash width is
// not 8..64 is refused; so is a BetTable whose fields exceed 64 bits or its record, or whose arrays do not
// fit the table size.
std::unique_ptr<HetTable> LoadHetTable(const uint8_t* buffer, uint32_t size);
std::unique_ptr<BetTable> LoadBetTable(const uint8_t* buffer, uint32_t size, uint32_t openFlags);

// The file index of the name hash, or -1. A slot whose index is not below the BetTable's file count
// counts as a mismatch.
int64_t HetFind(const HetTable& het, uint64_t nameHash64, const BetTable& bet);
int64_t HetFindName(const HetTable& het, const char* name, const BetTable& bet);
// Fills entry from record index (fields the record does not hold are 0, attributes from the arrays kept
// beside the table). False when the index is out of range, the table has no records or no flag values,
// or the flag index is out of range.
bool ReadBetRecord(const BetTable& bet, uint32_t fileIndex, VKAFileEntry* entry);
// Writes the file's verify bit when the table keeps that array.
void SetBetVerifyBit(BetTable& bet, uint32_t fileIndex, bool value);

}  // namespace System_Vekka
