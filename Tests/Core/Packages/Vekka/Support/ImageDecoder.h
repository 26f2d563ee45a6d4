// Test-only decoding of an in-memory archive image with the format layer's functions, in the steps the
// archive opener takes: user-data hop, header validation, then the classic tables (hash, block,
// extended) and, when asked, the bit-packed tables. Used by the format tests and the header fuzz target
// until the opener exists.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/Format/NameHash.h"

namespace VekkaTest {

enum class DecodeStep { kOk, kNoHeader, kHeader, kRegions, kHashTable, kBlockTable, kExtTable };

struct DecodedArchive {
  uint64_t archiveStart = 0;
  uint64_t archiveEnd = 0;
  bool hasUserData = false;
  uint64_t userDataStart = 0;
  uint32_t userDataSize = 0;
  System_Vekka::HeaderCheck headerCheck = System_Vekka::HeaderCheck::kBadSignature;
  System_Vekka::VKAHeader header;
  std::vector<System_Vekka::VKAHashEntry> hashTable;
  std::vector<System_Vekka::VKAFileEntry> files;
  std::unique_ptr<System_Vekka::HetTable> het;
  std::unique_ptr<System_Vekka::BetTable> bet;
  bool bitPackedFailed = false;
};

// Decodes the header at `start` (following one user-data header there) and the tables.
inline DecodeStep DecodeImage(const uint8_t* image, uint64_t size, uint64_t start, bool bitPacked,
                              System_Vekka::TableExpander expand, DecodedArchive* out,
                              uint32_t openFlags = 0) {
  using namespace System_Vekka;
  if (start >= size) return DecodeStep::kNoHeader;
  System_Vekka::VKAUserDataHeader ud;
  if (DecodeUserDataHeader(image + start, size - start, &ud)) {
    out->hasUserData = true;
    out->userDataStart = start + kUserDataHeaderSize;
    out->userDataSize = ud.userDataSize;
    start += ud.headerOffset;
    if (start >= size) return DecodeStep::kNoHeader;
  }
  out->archiveStart = start;
  out->headerCheck = ParseArchiveHeader(image + start, size - start, size - start, &out->header);
  if (out->headerCheck != HeaderCheck::kValid) return DecodeStep::kHeader;
  const VKAHeader& h = out->header;
  out->archiveEnd = start + h.archiveSize64;

  if (bitPacked && h.formatVersion > 1) {
    TableRegion hetRegion, betRegion;
    bool ok = GetExtTableRegion(h, kHetSignature, start, size, &hetRegion) &&
              GetExtTableRegion(h, kBetSignature, start, size, &betRegion);
    if (ok) {
      std::vector<uint8_t> rec(image + betRegion.position, image + betRegion.position + betRegion.storedSize);
      FormatVector<uint8_t> data;
      bool compressed = false;
      ok = DecodeExtTableRecord(rec.data(), betRegion.storedSize, kBetSignature, kBlockTableKey, kMaxExtTableDataSize,
                                expand, &data, &compressed);
      if (ok) out->bet = LoadBetTable(data.data(), static_cast<uint32_t>(data.size()), openFlags);
      rec.assign(image + hetRegion.position, image + hetRegion.position + hetRegion.storedSize);
      ok = ok && out->bet &&
           DecodeExtTableRecord(rec.data(), hetRegion.storedSize, kHetSignature, kHashTableKey, kMaxExtTableDataSize,
                                expand, &data, &compressed);
      if (ok) out->het = LoadHetTable(data.data(), static_cast<uint32_t>(data.size()));
      ok = ok && out->het;
    }
    if (ok) return DecodeStep::kOk;
    out->het.reset();
    out->bet.reset();
    out->bitPackedFailed = true;
  }

  ClassicTableRegions regions;
  if (!GetClassicTableRegions(h, start, out->archiveEnd, size, &regions)) return DecodeStep::kRegions;

  // The counts are claims: the entries are made once their table has expanded to them.
  std::vector<uint8_t> stored(image + regions.hashTable.position,
                              image + regions.hashTable.position + regions.hashTable.storedSize);
  ExpandedTable table;
  if (!ExpandTableBytes(stored.data(), regions.hashTable.storedSize, regions.hashTable.expandedSize, kHashTableKey,
                        expand, &table)) {
    return DecodeStep::kHashTable;
  }
  out->hashTable.resize(h.hashTableCount);
  if (!DecodeHashTable(table.data, h.hashTableCount, h.blockTableCount, out->hashTable.data())) {
    return DecodeStep::kHashTable;
  }

  // The block table is copied into the start of the entry array and expanded there.
  stored.assign(image + regions.blockTable.position, image + regions.blockTable.position + regions.blockTable.storedSize);
  if (!ExpandTableBytes(stored.data(), regions.blockTable.storedSize, regions.blockTable.expandedSize, kBlockTableKey,
                        expand, &table)) {
    return DecodeStep::kBlockTable;
  }
  out->files.resize(h.blockTableCount);
  uint8_t* entryBytes = reinterpret_cast<uint8_t*>(out->files.data());
  std::memcpy(entryBytes, table.data, table.size);
  ExpandBlockTable(entryBytes, h.blockTableCount, start, out->files.data());
  if (regions.extBlockTable.storedSize) {
    ApplyExtendedBlockTable(image + regions.extBlockTable.position, h.blockTableCount, out->files.data());
  }
  return DecodeStep::kOk;
}

inline DecodeStep DecodeImage(const std::vector<uint8_t>& image, uint64_t start, bool bitPacked,
                              System_Vekka::TableExpander expand, DecodedArchive* out, uint32_t openFlags = 0) {
  return DecodeImage(image.data(), image.size(), start, bitPacked, expand, out, openFlags);
}

// The classic lookup: home slot, then linear probing up to an empty entry or back at home.
inline int64_t FindClassic(const DecodedArchive& a, const char* name) {
  using namespace System_Vekka;
  const uint32_t count = static_cast<uint32_t>(a.hashTable.size());
  if (count == 0) return -1;
  const uint32_t home = HashString(name, 0) & (count - 1);
  const uint64_t ab = HashNameAB(name);
  uint32_t i = home;
  do {
    const VKAHashEntry& e = a.hashTable[i];
    if (e.blockIndex == kHashEntryEmpty) return -1;
    if (e.nameCheckA == static_cast<uint32_t>(ab) && e.nameCheckB == static_cast<uint32_t>(ab >> 32) &&
        e.blockIndex != kHashEntryDeleted) {
      return e.blockIndex;
    }
    i = (i + 1) & (count - 1);
  } while (i != home);
  return -1;
}

}  // namespace VekkaTest
