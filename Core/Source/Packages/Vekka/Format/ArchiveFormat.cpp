// Archive header, classic tables and table decoding.
#include "Kestrune/Vekka/Format/ArchiveFormat.h"

#include <cstring>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/Format/NameHash.h"

namespace System_Vekka {

// Converts the archive's header and tables between their stored little-endian bytes and structures
// in memory, and checks positions and sizes before they are used. ParseArchiveHeader decodes a
// header, fills in what older versions do not store and tests the layout. The region functions
// turn the header into absolute file ranges, whose bytes are then deciphered and, where stored
// shorter, expanded. Entry decoding comes last: ExpandBlockTable must run before
// ApplyExtendedBlockTable, which adds to the offsets it wrote. Nothing is kept between calls.
static_assert(sizeof(VKAFileEntry) >= kBlockEntrySize, "block entries are expanded in place");

// ---------------------------------------------------------------------------------------------------
// User-data header

bool DecodeUserDataHeader(const uint8_t* bytes, size_t count, VKAUserDataHeader* out) {
  if (!bytes || count < kUserDataHeaderSize) return false;
  VKAUserDataHeader h;
  h.signature = LoadLE32(bytes);
  h.userDataSize = LoadLE32(bytes + 4);
  h.headerOffset = LoadLE32(bytes + 8);
  // A header offset of zero is refused like a wrong signature. The output is written only on
  // success and may be null for a mere test.
  if (h.signature != kUserDataSignature || h.headerOffset == 0) return false;
  if (out) *out = h;
  return true;
}

// Writes 12 bytes and checks nothing; the caller supplies the signature and a header offset that
// DecodeUserDataHeader will accept.
void EncodeUserDataHeader(const VKAUserDataHeader& header, uint8_t* out) {
  StoreLE32(out, header.signature);
  StoreLE32(out + 4, header.userDataSize);
  StoreLE32(out + 8, header.headerOffset);
}

// ---------------------------------------------------------------------------------------------------
// Archive header

void DecodeHeaderFields(const uint8_t* b, VKAHeader* h) {
  // Reads all 208 bytes whatever the version, so a shorter header has to be padded first. Fields
  // are loaded one by one because several 64-bit values, such as the one at 44, are not on 8-byte
  // boundaries.
  h->signature = LoadLE32(b + 0);
  h->headerSize = LoadLE32(b + 4);
  h->archiveSize32 = LoadLE32(b + 8);
  h->formatVersion = LoadLE16(b + 12);
  h->sectorSizeShift = LoadLE16(b + 14);
  h->hashTablePos = LoadLE32(b + 16);
  h->blockTablePos = LoadLE32(b + 20);
  h->hashTableCount = LoadLE32(b + 24);
  h->blockTableCount = LoadLE32(b + 28);
  h->extBlockTablePos = LoadLE64(b + 32);
  h->hashTablePosHi = LoadLE16(b + 40);
  h->blockTablePosHi = LoadLE16(b + 42);
  h->archiveSize64 = LoadLE64(b + 44);
  h->betTablePos = LoadLE64(b + 52);
  h->hetTablePos = LoadLE64(b + 60);
  h->hashTableSize = LoadLE64(b + 68);
  h->blockTableSize = LoadLE64(b + 76);
  h->extBlockTableSize = LoadLE64(b + 84);
  h->hetTableSize = LoadLE64(b + 92);
  h->betTableSize = LoadLE64(b + 100);
  h->md5BlockSize = LoadLE32(b + 108);
  std::memcpy(h->md5BlockTable, b + 112, 16);
  std::memcpy(h->md5HashTable, b + 128, 16);
  std::memcpy(h->md5ExtBlockTable, b + 144, 16);
  std::memcpy(h->md5BetTable, b + 160, 16);
  std::memcpy(h->md5HetTable, b + 176, 16);
  std::memcpy(h->md5Header, b + 192, 16);
}

void EncodeHeader(const VKAHeader& h, uint8_t* out, uint32_t headerBytes) {
  // The requested size is rounded down to a known header size: 60 gives the 44 bytes of version 1.
  // Anything below that gives the version 0 size, so the output needs at least that much room.
  uint32_t size = kHeaderSizeV0;
  if (headerBytes >= kHeaderSizeV3) {
    size = kHeaderSizeV3;
  } else if (headerBytes >= kHeaderSizeV2) {
    size = kHeaderSizeV2;
  } else if (headerBytes >= kHeaderSizeV1) {
    size = kHeaderSizeV1;
  }
  // Filled in completely at first, whatever the size, and cut to length by the final copy.
  uint8_t b[kHeaderCopySize] = {};
  StoreLE32(b + 0, h.signature);
  // The size field goes out as the caller set it, not as rounded above. ParseArchiveHeader refuses
  // the header if it does not fit the version.
  StoreLE32(b + 4, h.headerSize);
  StoreLE32(b + 8, h.archiveSize32);
  StoreLE16(b + 12, h.formatVersion);
  StoreLE16(b + 14, h.sectorSizeShift);
  StoreLE32(b + 16, h.hashTablePos);
  StoreLE32(b + 20, h.blockTablePos);
  StoreLE32(b + 24, h.hashTableCount);
  StoreLE32(b + 28, h.blockTableCount);
  StoreLE64(b + 32, h.extBlockTablePos);
  StoreLE16(b + 40, h.hashTablePosHi);
  StoreLE16(b + 42, h.blockTablePosHi);
  StoreLE64(b + 44, h.archiveSize64);
  StoreLE64(b + 52, h.betTablePos);
  StoreLE64(b + 60, h.hetTablePos);
  StoreLE64(b + 68, h.hashTableSize);
  StoreLE64(b + 76, h.blockTableSize);
  StoreLE64(b + 84, h.extBlockTableSize);
  StoreLE64(b + 92, h.hetTableSize);
  StoreLE64(b + 100, h.betTableSize);
  StoreLE32(b + 108, h.md5BlockSize);
  std::memcpy(b + 112, h.md5BlockTable, 16);
  std::memcpy(b + 128, h.md5HashTable, 16);
  std::memcpy(b + 144, h.md5ExtBlockTable, 16);
  std::memcpy(b + 160, h.md5BetTable, 16);
  std::memcpy(b + 176, h.md5HetTable, 16);
  // Computed last, over the finished bytes. The digest held in the structure is ignored, so
  // callers need not keep it up to date.
  if (size == kHeaderSizeV3) Kestrune::Hash::MD5(b + kHeaderMD5Offset, b, kHeaderMD5Offset);
  std::memcpy(out, b, size);
}

// The digest covers the bytes in front of it, not itself. The caller must supply the full header.
bool HeaderMD5Matches(const uint8_t* bytes208) {
  uint8_t digest[16];
  Kestrune::Hash::MD5(digest, bytes208, kHeaderMD5Offset);
  return std::memcmp(digest, bytes208 + kHeaderMD5Offset, 16) == 0;
}

namespace {

// Applies the derived fields of version 0 and 1 headers (a 68- or 44-byte version 2 header is version 1
// by now). The bytes past the header's own size are not header fields: those the derivation does not
// set are cleared, so nothing read from behind a small header is mistaken for a field.
void DeriveSmallHeaderFields(VKAHeader* h) {
  const uint8_t md5None[16] = {};
  // Version 1 stores these three fields and keeps them; version 0 ends before them. They are
  // cleared first because the derivation below depends on the extended table's position.
  if (h->formatVersion == 0) {
    h->extBlockTablePos = 0;
    h->hashTablePosHi = 0;
    h->blockTablePosHi = 0;
  }
  h->betTablePos = 0;
  h->hetTablePos = 0;
  h->hetTableSize = 0;
  h->betTableSize = 0;
  std::memcpy(h->md5BlockTable, md5None, 16);
  std::memcpy(h->md5HashTable, md5None, 16);
  std::memcpy(h->md5ExtBlockTable, md5None, 16);
  std::memcpy(h->md5BetTable, md5None, 16);
  std::memcpy(h->md5HetTable, md5None, 16);
  std::memcpy(h->md5Header, md5None, 16);

  h->md5BlockSize = 0;
  // Wraps when the block table stands before the hash table; the layout rules refuse that.
  h->hashTableSize = h->BlockTablePosition() - h->HashTablePosition();
  // Widened before multiplying, so a large count cannot wrap.
  const uint64_t blockBytes = static_cast<uint64_t>(h->blockTableCount) * kBlockEntrySize;
  if (h->extBlockTablePos != 0) {
    const uint64_t extBytes = static_cast<uint64_t>(h->blockTableCount) * kExtBlockEntrySize;
    // The block table runs up to the extended one: positions 1000 and 1400 give 400 bytes. A
    // reversed order wraps here and is refused by LayoutHolds.
    h->blockTableSize = h->extBlockTablePos - h->BlockTablePosition();
    h->extBlockTableSize = extBytes;
    h->archiveSize64 = h->extBlockTablePos + extBytes;  // ext position checked before use
  } else {
    h->blockTableSize = blockBytes;
    h->extBlockTableSize = 0;
    const uint64_t tableEnd = h->BlockTablePosition() + blockBytes;
    // Takes the smaller value, since a compressed table ends before its expanded size would. With
    // a table end of 4800, a stored size of 5000 gives 4800 and one of 4700 stays 4700.
    h->archiveSize64 = h->archiveSize32 < tableEnd ? h->archiveSize32 : tableEnd;
  }
}

// Checks that the tables stand in the order hash, block, extended, within the available bytes. A
// gap between two tables may be smaller than the expanded table, which means compression, but not
// larger. Equal positions pass here; GetClassicTableRegions refuses the empty tables they
// describe.
bool LayoutHolds(const VKAHeader& h, uint64_t available) {
  const uint64_t hashPos = h.HashTablePosition();
  const uint64_t blockPos = h.BlockTablePosition();
  const uint64_t ext = h.extBlockTablePos;
  const uint64_t hashBytes = static_cast<uint64_t>(h.hashTableCount) * kHashEntrySize;
  const uint64_t blockBytes = static_cast<uint64_t>(h.blockTableCount) * kBlockEntrySize;
  const uint64_t extBytes = static_cast<uint64_t>(h.blockTableCount) * kExtBlockEntrySize;
  // 1
  if (hashPos == 0 || hashPos > available) return false;
  // 2
  if (hashPos > blockPos || blockPos - hashPos > hashBytes) return false;
  // 3
  if (blockPos > available) return false;
  // 4
  if (ext != 0) {
    if (blockPos > ext || ext - blockPos > blockBytes || ext > available) return false;
  }
  // 5 (ext <= available here, so the sum cannot wrap)
  if (extBytes > available - ext) return false;
  // 6
  if (h.formatVersion >= 3 && h.archiveSize64 > available) return false;
  return true;
}

}  // namespace

// The output is written twice: with the raw fields once the signature matches, and with the
// derived ones once version, size and digest are accepted. After a failure it may therefore hold
// either, and only kValid vouches for the values.
HeaderCheck ParseArchiveHeader(const uint8_t* bytes, size_t validCount, uint64_t available, VKAHeader* out,
                               bool checkMD5) {
  // The zeroed copy lets the decoder read the full length even when the input is short. Whether
  // enough real bytes were present is decided further down.
  uint8_t b[kHeaderCopySize] = {};
  // A null pointer counts as no bytes and ends as kBadSignature.
  const size_t n = bytes ? (validCount < kHeaderCopySize ? validCount : kHeaderCopySize) : 0;
  if (n) std::memcpy(b, bytes, n);
  if (n < 4 || LoadLE32(b) != kHeaderSignature) return HeaderCheck::kBadSignature;
  VKAHeader h;
  DecodeHeaderFields(b, &h);
  if (out) *out = h;

  // Version and size table.
  uint32_t needed = 0;
  switch (h.formatVersion) {
    case 0:
      if (h.headerSize != kHeaderSizeV0) return HeaderCheck::kBadVersionSize;
      needed = kHeaderSizeV0;
      break;
    case 1:
      if (h.headerSize != kHeaderSizeV1) return HeaderCheck::kBadVersionSize;
      needed = kHeaderSizeV1;
      break;
    case 2:
      if (h.headerSize != kHeaderSizeV2 && h.headerSize != kHeaderSizeV1) return HeaderCheck::kBadVersionSize;
      needed = h.headerSize;
      // Treated as version 1 from here on: the small-header derivation applies, the caller sees 1,
      // and GetExtTableRegion finds no tables in it.
      h.formatVersion = 1;
      break;
    default:
      // Later versions may have a longer header, but only the part known here is read.
      if (h.headerSize < kHeaderSizeV3) return HeaderCheck::kBadVersionSize;
      needed = kHeaderSizeV3;
      break;
  }
  // A header cut short by the end of the data is no header.
  if (n < needed) return HeaderCheck::kBadVersionSize;
  // Comes after the length test, so the digest is never taken over padding.
  if (h.formatVersion >= 3 && checkMD5 && !HeaderMD5Matches(b)) return HeaderCheck::kBadMD5;

  if (h.formatVersion < 3) DeriveSmallHeaderFields(&h);
  if (out) *out = h;

  // Only the low five bits count, so a stored shift of 35 is judged as 3. The field itself is left
  // as stored.
  if ((h.sectorSizeShift & 31u) > kMaxSectorSizeShift) return HeaderCheck::kBadSectorShift;
  // Limits the counts before the layout test multiplies them and before a caller sizes tables by
  // them.
  if (h.hashTableCount > kMaxTableEntries || h.blockTableCount > kMaxTableEntries) return HeaderCheck::kBadCounts;
  if (!LayoutHolds(h, available)) return HeaderCheck::kBadLayout;
  return HeaderCheck::kValid;
}

// ---------------------------------------------------------------------------------------------------
// Table regions

namespace {

// position + size within fileSize, without wrapping.
bool FitsIn(uint64_t position, uint64_t size, uint64_t fileSize) {
  return position <= fileSize && size <= fileSize - position;
}

}  // namespace

// Turns positions relative to the archive into absolute file ranges. The output is cleared first
// but may be partly filled when the extended table fails its check, so use it only after true.
bool GetClassicTableRegions(const VKAHeader& h, uint64_t archiveStart, uint64_t archiveEnd, uint64_t fileSize,
                            ClassicTableRegions* out) {
  if (!out) return false;
  *out = ClassicTableRegions{};
  if (h.hashTableCount == 0 || h.blockTableCount == 0) return false;
  if (h.hashTableCount > kMaxTableEntries || h.blockTableCount > kMaxTableEntries) return false;
  if (archiveStart > fileSize) return false;
  const uint64_t hashPos = h.HashTablePosition();
  const uint64_t blockPos = h.BlockTablePosition();
  if (hashPos > blockPos) return false;
  const uint64_t hashExpanded = static_cast<uint64_t>(h.hashTableCount) * kHashEntrySize;
  const uint64_t blockExpanded = static_cast<uint64_t>(h.blockTableCount) * kBlockEntrySize;

  // Hash table: up to the block table.
  const uint64_t hashStored = blockPos - hashPos;
  if (hashStored == 0 || hashStored > hashExpanded) return false;
  // The sum is tested for wrapping before it is formed, as a wrapped position could look valid.
  if (hashPos > UINT64_MAX - archiveStart || !FitsIn(archiveStart + hashPos, hashStored, fileSize)) return false;

  // Block table: up to the extended table, else up to the archive end (32-bit distance, as stored).
  uint64_t blockStored = 0;
  if (h.extBlockTablePos != 0) {
    if (h.extBlockTablePos < blockPos) return false;
    blockStored = h.extBlockTablePos - blockPos;
  } else {
    // Subtracting modulo 2^32 still gives the right distance when the end has crossed 4 GiB: an
    // end of 0x100000100 and a table at 0xFFFFFF00 give 0x200.
    blockStored = static_cast<uint32_t>(static_cast<uint32_t>(archiveEnd) - static_cast<uint32_t>(archiveStart + blockPos));
  }
  // A stored table is never larger than its expanded form; reading more would overrun the entries.
  if (blockStored == 0 || blockStored > blockExpanded) return false;
  if (blockPos > UINT64_MAX - archiveStart || !FitsIn(archiveStart + blockPos, blockStored, fileSize)) return false;

  out->hashTable = {archiveStart + hashPos, static_cast<uint32_t>(hashStored), static_cast<uint32_t>(hashExpanded)};
  out->blockTable = {archiveStart + blockPos, static_cast<uint32_t>(blockStored),
                     static_cast<uint32_t>(blockExpanded)};
  if (h.extBlockTablePos != 0) {
    const uint64_t extBytes = static_cast<uint64_t>(h.blockTableCount) * kExtBlockEntrySize;
    if (h.extBlockTablePos > UINT64_MAX - archiveStart || !FitsIn(archiveStart + h.extBlockTablePos, extBytes, fileSize))
      return false;
    // The extended table is taken as uncompressed, so its stored and expanded sizes are equal.
    out->extBlockTable = {archiveStart + h.extBlockTablePos, static_cast<uint32_t>(extBytes),
                          static_cast<uint32_t>(extBytes)};
  }
  return true;
}

bool GetExtTableRegion(const VKAHeader& h, uint32_t which, uint64_t archiveStart, uint64_t fileSize,
                       TableRegion* out) {
  if (!out) return false;
  *out = TableRegion{};
  // A version 2 header that went through ParseArchiveHeader reads as version 1 and is refused here
  // too.
  if (h.formatVersion < 2) return false;
  uint64_t position = 0;
  uint64_t size = 0;
  if (which == kHetSignature) {
    position = h.hetTablePos;
    size = h.hetTableSize;
  } else if (which == kBetSignature) {
    position = h.betTablePos;
    size = h.betTableSize;
  } else {
    return false;
  }
  // Position zero means that the table is absent. The upper limit keeps the narrowing of the size
  // below from losing bits.
  if (position == 0 || size < kExtTableHeaderSize || size > UINT32_MAX) return false;
  if (position > UINT64_MAX - archiveStart || !FitsIn(archiveStart + position, size, fileSize)) return false;
  out->position = archiveStart + position;
  out->storedSize = static_cast<uint32_t>(size);
  out->expandedSize = 0;  // known from the record's own header
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Decoding tables

bool DecodeTableBytes(uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t expandedSize, uint32_t key,
                      TableDecompressor decompress) {
  if (!stored || !out || storedSize == 0 || storedSize > expandedSize) return false;
  // Deciphers in place, so the stored bytes are changed even if expanding fails later. They must
  // not be passed in a second time.
  DecipherBlock(stored, storedSize, key);
  // Equal sizes are the only sign that a table is not compressed; no flag is stored.
  if (storedSize == expandedSize) {
    // The output may overlap the stored bytes, which memcpy would not allow.
    if (out != stored) std::memmove(out, stored, storedSize);
    return true;
  }
  if (!decompress) return false;
  // Goes in as the room available and comes back as the number of bytes written. Fewer than
  // expected is a failure, so no half-filled table is accepted.
  uint32_t produced = expandedSize;
  if (!decompress(out, &produced, stored, storedSize)) return false;
  return produced == expandedSize;
}

void ExpandedTable::Reset() {
  // Only block is owned. The data pointer may refer to the caller's buffer, so it is dropped
  // without being freed.
  if (block) KESTRUNE_FREE(block);
  block = nullptr;
  data = nullptr;
  size = 0;
  compressed = false;
}

// Does the work of DecodeTableBytes without a copy: the result points either into the caller's
// buffer or to a new block that the table owns.
bool ExpandTableBytes(uint8_t* stored, uint32_t storedSize, uint32_t claimedSize, uint32_t key,
                      TableExpander expand, ExpandedTable* out) {
  out->Reset();
  if (!stored || storedSize == 0 || storedSize > claimedSize) return false;
  // Tested before deciphering, so a table that cannot be expanded leaves the stored bytes
  // unchanged.
  if (storedSize < claimedSize && !expand) return false;
  DecipherBlock(stored, storedSize, key);
  if (storedSize == claimedSize) {
    // The table borrows the caller's buffer here, which must stay alive and unchanged as long as
    // the table is used.
    out->data = stored;
  } else {
    if (!expand(stored, storedSize, claimedSize, &out->block)) return false;
    out->data = out->block;
    out->compressed = true;
  }
  out->size = claimedSize;
  return true;
}

// An entry takes 16 bytes; platform and reserved are single bytes at 10 and 11, between the locale
// and the block index.
VKAHashEntry DecodeHashEntry(const uint8_t* b) {
  VKAHashEntry e;
  e.nameCheckA = LoadLE32(b);
  e.nameCheckB = LoadLE32(b + 4);
  e.locale = LoadLE16(b + 8);
  e.platform = b[10];
  e.reserved = b[11];
  e.blockIndex = LoadLE32(b + 12);
  return e;
}

void EncodeHashEntry(const VKAHashEntry& e, uint8_t* out) {
  StoreLE32(out, e.nameCheckA);
  StoreLE32(out + 4, e.nameCheckB);
  StoreLE16(out + 8, e.locale);
  out[10] = e.platform;
  out[11] = e.reserved;
  StoreLE32(out + 12, e.blockIndex);
}

VKABlockEntry DecodeBlockEntry(const uint8_t* b) {
  VKABlockEntry e;
  e.position = LoadLE32(b);
  e.storedSize = LoadLE32(b + 4);
  e.fileSize = LoadLE32(b + 8);
  e.flags = LoadLE32(b + 12);
  return e;
}

void EncodeBlockEntry(const VKABlockEntry& e, uint8_t* out) {
  StoreLE32(out, e.position);
  StoreLE32(out + 4, e.storedSize);
  StoreLE32(out + 8, e.fileSize);
  StoreLE32(out + 12, e.flags);
}

bool DecodeHashTable(const uint8_t* bytes, uint32_t hashCount, uint32_t blockCount, VKAHashEntry* out) {
  if (!bytes || !out) return false;
  for (uint32_t i = 0; i < hashCount; ++i) {
    VKAHashEntry e = DecodeHashEntry(bytes + static_cast<size_t>(i) * kHashEntrySize);
    // The stored value is dropped, so encoding a decoded table again writes zero here.
    e.reserved = 0;
    // An index must be the empty marker or name an existing block: with 10 blocks, 9 passes and 10
    // is refused. One bad entry rejects the whole table, with the entries before it already
    // written.
    if (e.blockIndex != kHashEntryEmpty && e.blockIndex >= blockCount) return false;
    out[i] = e;
  }
  return true;
}

void ExpandBlockTable(const uint8_t* blockBytes, uint32_t blockCount, uint64_t archiveStart, VKAFileEntry* entries) {
  // Last to first: entry i starts at or after block entry i, so every block entry is read before the
  // larger expanded entry written at its index can reach it.
  for (uint32_t i = blockCount; i-- > 0;) {
    // Read into a local copy first: when expanding in place, the write to the same index may cover
    // these bytes.
    const VKABlockEntry b = DecodeBlockEntry(blockBytes + static_cast<size_t>(i) * kBlockEntrySize);
    VKAFileEntry e;
    // The sum is 64-bit, so an archive that starts beyond 4 GiB works as well.
    e.offset = archiveStart + b.position;
    e.storedSize = b.storedSize;
    e.size = b.fileSize;
    e.flags = b.flags;
    entries[i] = e;
  }
}

// Adds the upper 16 bits of each position, so an extended value of 1 moves an offset of 0x200 to
// 0x100000200. Run it exactly once, as a second pass would add them again.
void ApplyExtendedBlockTable(const uint8_t* extBytes, uint32_t blockCount, VKAFileEntry* entries) {
  for (uint32_t i = 0; i < blockCount; ++i) {
    // Added rather than combined with OR, because the offset already includes the archive start
    // and may have bits above 32 set.
    entries[i].offset += static_cast<uint64_t>(LoadLE16(extBytes + static_cast<size_t>(i) * 2)) << 32;
  }
}

VKAExtTableHeader DecodeExtTableHeader(const uint8_t* b) {
  VKAExtTableHeader h;
  h.signature = LoadLE32(b);
  h.version = LoadLE32(b + 4);
  h.dataSize = LoadLE32(b + 8);
  return h;
}

void EncodeExtTableHeader(const VKAExtTableHeader& h, uint8_t* out) {
  StoreLE32(out, h.signature);
  StoreLE32(out + 4, h.version);
  StoreLE32(out + 8, h.dataSize);
}

// Decodes a record made of a plain header followed by enciphered data. The data is deciphered
// inside the record itself, so a record can be decoded only once.
bool DecodeExtTableRecord(uint8_t* record, uint32_t recordSize, uint32_t expectedSignature, uint32_t key,
                          uint32_t maxDataSize, TableExpander expand, FormatVector<uint8_t>* data,
                          bool* compressed) {
  // A record with nothing after its header is refused, which also keeps the size passed on below
  // above zero.
  if (!record || !data || recordSize <= kExtTableHeaderSize) return false;
  data->clear();
  const VKAExtTableHeader h = DecodeExtTableHeader(record);
  // The claimed size is limited before the expander is asked to produce that many bytes.
  if (h.signature != expectedSignature || h.dataSize > maxDataSize) return false;
  ExpandedTable table;
  if (!ExpandTableBytes(record + kExtTableHeaderSize, recordSize - kExtTableHeaderSize, h.dataSize, key, expand,
                        &table))
    return false;
  // Copied because the table may point into the record, and the result has to stand on its own.
  data->assign(table.data, table.data + table.size);
  if (compressed) *compressed = table.compressed;
  return true;
}

}  // namespace System_Vekka
