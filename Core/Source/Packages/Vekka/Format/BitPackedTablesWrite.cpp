// Building the bit-packed tables from the classic ones, serialising them, and writing their records at
// the write-back.
#include <algorithm>
#include <cstdio>
#include <string>
#include <cstring>
#include <new>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Vekka/SFile/SFileArchive.h"

namespace System_Vekka {

namespace {

// Number of bits needed to hold the value: 0 gives 0, 5 gives 3, 255 gives 8 and 256 gives 9.
uint32_t BitLength64(uint64_t value) {
  uint32_t bits = 0;
  while (value) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

uint32_t BytesForBits(uint64_t bits) { return static_cast<uint32_t>((bits + 7) / 8); }

bool PutBits(OwnedBitField& field, uint64_t position, uint32_t width, uint64_t value) {
  // A zero-width field is one whose values are all 0, so there is nothing to store and the write
  // counts as done.
  if (width == 0) return true;
  uint8_t raw[8];
  StoreLE64(raw, value);
  return field.field.SetBits(position, width, raw);
}

// A failed read and a stored 0 look the same to the caller, unlike with a reader that reports
// success separately.
uint64_t GetBitsOr0(const OwnedBitField& field, uint64_t position, uint32_t width) {
  if (width == 0 || width > 64 || field.empty()) return 0;
  uint8_t raw[8] = {};
  if (!field.field.GetBits(position, width, raw)) return 0;
  return LoadLE64(raw);
}

// Needs hashBits of at least 1 for the shift below. MakeHetTable clamps the width to 8..64, and
// FillHetTableFromText stops widening at 64.
void SetMasks(HetTable& het, uint32_t hashBits) {
  het.hashBits = hashBits;
  het.andMask = hashBits >= 64 ? ~0ull : (1ull << hashBits) - 1;
  het.orMask = 1ull << (hashBits - 1);
}

// The BetTable's second-name-hash part at width bits per file (nothing when it already has that width).
void SetNameHashWidth(BetTable& bet, uint32_t width) {
  // Keeping the width also keeps the hashes already stored; a change of width below starts over
  // with an all-zero array.
  if (bet.nameHashBitCount == width && !bet.nameHashArray.empty()) return;
  bet.nameHashTotalBits = width;
  bet.nameHashExtraBits = 0;
  bet.nameHashBitCount = width;
  bet.nameHashArray.Initialize(static_cast<uint32_t>(static_cast<uint64_t>(bet.fileCount) * width), 0);
}

// The index array is only released here; InsertHetEntry allocates it again, filled with 0xFF, on
// the next insert.
void ClearHetTable(HetTable& het) {
  std::fill(het.nameHashes.begin(), het.nameHashes.end(), 0);
  het.indexArray.Release();
}

// Enters each listed name with the block index the classic hash table gives for it, so that table
// must still be populated. When an insert is refused, both tables are emptied, the hash grows by
// one bit and the whole text is read again. A caller starting at 64 bits therefore gets false on
// the first refusal.
bool FillHetTableFromText(SFileArchive* archive, HetTable& het, BetTable& bet, const char* text, uint32_t size) {
  for (;;) {
    // The reader cuts lines in place, so every attempt works on a fresh copy.
    std::string copy(text, size);
    ListfileLineReader reader(copy.data(), copy.size());
    bool added = false;
    bool restart = false;
    while (const char* name = reader.Next(&added)) {
      const int32_t slot = FindHashEntry(archive, name, true);
      if (slot < 0) {
        // Names the reader marks as added may be missing from the archive and are skipped; any
        // other name without a hash entry makes the fill fail.
        if (added) continue;
        return false;
      }
      const uint32_t blockIndex = archive->hashTable[static_cast<uint32_t>(slot)].blockIndex;
      if (InsertHetEntry(het, name, blockIndex, bet)) continue;
      // Refused: a wider hash might separate the names; at 64 bits nothing can.
      if (het.hashBits >= 64) return false;
      ClearHetTable(het);
      SetMasks(het, het.hashBits + 1);
      // Eight of the hash bits live in the slot tag, so the BetTable stores the remaining hashBits
      // - 8. The two widths must change together or lookups would compare unlike values.
      SetNameHashWidth(bet, het.hashBits - 8);
      restart = true;
      break;
    }
    if (!restart) return true;
  }
}

}  // namespace

// Two passes over the entries: the first finds the largest values and the distinct flags, which
// fix the field widths, and the second packs the records. The entries must not change in between.
std::unique_ptr<BetTable> BuildBetTable(const VKAFileEntry* entries, uint32_t count, uint32_t flagsWord) {
  std::unique_ptr<BetTable> bet(new (std::nothrow) BetTable);
  if (!bet) Kestrune::Memory::FatalStop("Out of memory");
  bet->fileCount = count;
  bet->flagsWord = flagsWord;
  uint64_t maxOffset = 0, maxStored = 0, maxSize = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const VKAFileEntry& e = entries[i];
    if (e.offset > maxOffset) maxOffset = e.offset;
    if (e.storedSize > maxStored) maxStored = e.storedSize;
    if (e.size > maxSize) maxSize = e.size;
    // Flag values are kept once each, in order of first appearance; a record refers to them by
    // position.
    bool known = false;
    for (uint32_t value : bet->flagValues) known = known || value == e.flags;
    if (!known) bet->flagValues.push_back(e.flags);
  }
  const uint32_t flagCount = static_cast<uint32_t>(bet->flagValues.size());
  const uint32_t w0 = BitLength64(maxOffset), w1 = BitLength64(maxSize), w2 = BitLength64(maxStored);
  // The width is that of the count, so the largest index, flagCount - 1, always fits. A single
  // value needs no index at all.
  const uint32_t w3 = flagCount > 1 ? BitLength64(flagCount) : 0;
  // Fields lie back to back. With maxima of 1000 for the offset, 300 for the size and 200 for the
  // stored size, and two flag values, the widths are 10, 9, 8 and 2. The fields then start at bits
  // 0, 10, 19 and 27, and a record takes 29 bits.
  bet->fieldBitIndex[kBetOffset] = 0;
  bet->fieldBitIndex[kBetFileSize] = w0;
  bet->fieldBitIndex[kBetStoredSize] = w0 + w1;
  bet->fieldBitIndex[kBetFlagIndex] = w0 + w1 + w2;
  bet->fieldBitIndex[kBetUnused] = w0 + w1 + w2 + w3;
  bet->fieldBitCount[kBetOffset] = w0;
  bet->fieldBitCount[kBetFileSize] = w1;
  bet->fieldBitCount[kBetStoredSize] = w2;
  bet->fieldBitCount[kBetFlagIndex] = w3;
  bet->fieldBitCount[kBetUnused] = 0;
  bet->entrySize = w0 + w1 + w2 + w3;
  if (flagsWord & kOpenVerifyBits) bet->verifyBits.Initialize(count, 0);
  if (flagsWord & kOpenKeepTime) bet->times.assign(count, 0);
  if (flagsWord & kOpenKeepCRC) bet->crcs.assign(count, 0);
  if (flagsWord & kOpenKeepMD5) bet->md5s.assign(static_cast<size_t>(count) * 16, 0);
  if (flagsWord & kOpenKeepPatchBit) bet->patchBits.assign((static_cast<size_t>(count) + 7) / 8, 0);

  bet->entryArray.Initialize(static_cast<uint32_t>(static_cast<uint64_t>(count) * bet->entrySize), 0);
  for (uint32_t i = 0; i < count; ++i) {
    const VKAFileEntry& e = entries[i];
    const uint64_t base = static_cast<uint64_t>(i) * bet->entrySize;
    PutBits(bet->entryArray, base + bet->fieldBitIndex[kBetOffset], w0, e.offset);
    PutBits(bet->entryArray, base + bet->fieldBitIndex[kBetFileSize], w1, e.size);
    PutBits(bet->entryArray, base + bet->fieldBitIndex[kBetStoredSize], w2, e.storedSize);
    if (flagCount >= 2) {
      // The search needs no end test, because the first pass put every entry's flags into the
      // list.
      uint32_t index = 0;
      while (bet->flagValues[index] != e.flags) ++index;
      PutBits(bet->entryArray, base + bet->fieldBitIndex[kBetFlagIndex], w3, index);
    }
  }
  return bet;
}

// Creates an empty table whose index array is allocated only by the first insert. Zero files give
// zero slots, and InsertHetEntry then refuses every name.
std::unique_ptr<HetTable> MakeHetTable(uint32_t fileCount, uint32_t hashBits) {
  std::unique_ptr<HetTable> het(new (std::nothrow) HetTable);
  if (!het) Kestrune::Memory::FatalStop("Out of memory");
  het->maxFileCount = fileCount;
  het->slotCount = static_cast<uint32_t>(static_cast<uint64_t>(fileCount) * 100 / 75);
  // Taking the width of the count rather than of the last index keeps the all-ones fill pattern
  // out of range: 10 files need 4 bits, and 15 is not a valid index.
  het->indexSize = BitLength64(fileCount);
  het->indexSizeTotal = het->indexSize;
  het->indexSizeExtra = 0;
  het->nameHashes.assign(het->slotCount, 0);
  SetMasks(*het, hashBits < 8 ? 8 : (hashBits > 64 ? 64 : hashBits));
  return het;
}

// Splits and probes the hash exactly as HetFind does; a change to one must be made in the other or
// stored names are no longer found. False covers an index out of range, a full table, a failed
// write, and a name whose tag and second hash are already present, and the caller cannot tell
// these apart.
bool InsertHetEntry(HetTable& het, const char* name, uint32_t blockIndex, BetTable& bet) {
  if (het.slotCount == 0 || blockIndex >= bet.fileCount) return false;
  if (het.indexArray.empty())
    het.indexArray.Initialize(static_cast<uint32_t>(static_cast<uint64_t>(het.slotCount) * het.indexSizeTotal), 0xFF);
  const uint64_t h = (HashName64(name) & het.andMask) | het.orMask;
  const uint32_t home = static_cast<uint32_t>(h % het.slotCount);
  const uint8_t tag = static_cast<uint8_t>(h >> (het.hashBits - 8));
  const uint64_t namePart = h & (het.andMask >> 8);
  uint32_t slot = home;
  while (het.nameHashes[slot] != 0) {
    if (het.nameHashes[slot] == tag) {
      const uint64_t index = GetBitsOr0(het.indexArray, static_cast<uint64_t>(slot) * het.indexSizeTotal, het.indexSize);
      // Tag and second hash together are all the hash bits, so equality means the same name or one
      // that collides at this width. A lookup could not separate the two.
      if (index < bet.fileCount &&
          GetBitsOr0(bet.nameHashArray, index * bet.nameHashTotalBits, bet.nameHashBitCount) == namePart)
        return false;  // already in
    }
    slot = slot + 1 == het.slotCount ? 0 : slot + 1;
    // Back at the home slot, every slot has been seen occupied; without this test the loop would
    // never end.
    if (slot == home) return false;  // full
  }
  if (!PutBits(het.indexArray, static_cast<uint64_t>(slot) * het.indexSizeTotal, het.indexSize, blockIndex)) return false;
  if (bet.nameHashBitCount &&
      !PutBits(bet.nameHashArray, static_cast<uint64_t>(blockIndex) * bet.nameHashTotalBits, bet.nameHashBitCount,
               namePart))
    return false;
  // The tag is written last, since a nonzero tag is what makes the slot occupied. If one of the
  // writes above fails, the slot still reads as empty.
  het.nameHashes[slot] = tag;
  return true;
}

void CreateBetTable(SFileArchive* archive, bool dropClassic) {
  const uint32_t count = static_cast<uint32_t>(archive->fileEntries.size());
  archive->betTable = BuildBetTable(archive->fileEntries.data(), count, archive->openFlags);
  // clear() keeps the vector's capacity, so shrink_to_fit follows to ask for the memory back.
  if (dropClassic) {
    archive->fileEntries.clear();
    archive->fileEntries.shrink_to_fit();
  }
}

// Needs the BetTable and, for any names to be entered, the classic hash table. Without a text from
// the caller it loads the archive's own listfile. The new table stays local until it is filled, so
// the archive never holds a half-built one.
void CreateHetTable(SFileArchive* archive, const char* listfileText, uint32_t textSize, bool dropClassic) {
  if (!archive->betTable) return;
  BetTable& bet = *archive->betTable;
  // Starts at the full 64 bits: 8 go to the tag and 56 to the BetTable.
  SetNameHashWidth(bet, 64 - 8);
  std::unique_ptr<HetTable> het = MakeHetTable(bet.fileCount, 64);
  bool filled = false;
  if (listfileText) {
    filled = FillHetTableFromText(archive, *het, bet, listfileText, textSize);
  } else {
    void* text = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive->Handle(), kListfileName, &text, &size, 1, kFindClosedArchives)) {
      filled = FillHetTableFromText(archive, *het, bet, static_cast<const char*>(text), size);
      Kestrune::Memory::Free(text, 0, __FILE__, __LINE__, "CreateHetTable");
    } else {
      // When the listfile cannot be loaded, only the result kLookupNotFound counts as success, and
      // the table then has no entries. A listfile that exists but fails to load is an error.
      filled = SFileFindFileEx(archive->Handle(), kListfileName, nullptr, kFindClosedArchives, nullptr) == kLookupNotFound;
    }
  }
  if (!filled) {
    archive->hetTable.reset();
    return;
  }
  // With no name inserted the index array was never allocated, so it is created here with every
  // index at the unset pattern.
  if (het->indexArray.empty())
    het->indexArray.Initialize(static_cast<uint32_t>(static_cast<uint64_t>(het->slotCount) * het->indexSizeTotal), 0xFF);
  archive->hetTable = std::move(het);
  if (dropClassic) {
    archive->hashTable.clear();
    archive->hashTable.shrink_to_fit();
  }
}

// Ends in one of two states: both bit-packed tables in place and the classic ones emptied, or the
// classic ones kept and neither bit-packed table left.
void BuildBitPackedTables(SFileArchive* archive) {
  // Only archives that store none: stored tables that could not be read leave the classic ones in use.
  if (archive->header.hetTablePos || archive->header.betTablePos) return;
  // The BetTable comes first because CreateHetTable returns at once without it. Neither call drops
  // the classic tables, which are needed for filling the HetTable and as the fallback.
  CreateBetTable(archive, false);
  CreateHetTable(archive, nullptr, 0, false);
  if (archive->hetTable) {
    // The bit-packed tables serve every lookup from now on.
    archive->hashTable.clear();
    archive->hashTable.shrink_to_fit();
    archive->fileEntries.clear();
    archive->fileEntries.shrink_to_fit();
  } else {
    archive->betTable.reset();
  }
}

// --- Serialising

uint32_t GetBetSaveSize(const BetTable& bet) {
  // With 4 files, 29-bit records, two flag values and 56-bit hashes this is the header plus 8 + 15
  // + 28 = 51 bytes. Each packed part is rounded up to whole bytes on its own.
  const uint64_t size = kBetHeaderSize + 4ull * bet.flagValues.size() +
                        BytesForBits(static_cast<uint64_t>(bet.fileCount) * bet.entrySize) +
                        BytesForBits(static_cast<uint64_t>(bet.fileCount) * bet.nameHashTotalBits);
  // UINT32_MAX stands for a table too large to store, and SaveBlockTableToBuffer refuses that
  // size.
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

uint32_t GetHetSaveSize(const HetTable& het) {
  const uint64_t size = kHetHeaderSize + static_cast<uint64_t>(het.slotCount) +
                        BytesForBits(static_cast<uint64_t>(het.slotCount) * het.indexSizeTotal);
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Writes the layout LoadBetTable parses, so offsets and part order must stay in step between the
// two. Nothing is written when the buffer is too small.
bool SaveBlockTableToBuffer(const BetTable& bet, uint8_t* buffer, uint32_t bufferSize) {
  const uint32_t size = GetBetSaveSize(bet);
  if (!buffer || bufferSize < size || size == UINT32_MAX) return false;
  const uint32_t recordBytes = BytesForBits(static_cast<uint64_t>(bet.fileCount) * bet.entrySize);
  const uint32_t hashBytes = BytesForBits(static_cast<uint64_t>(bet.fileCount) * bet.nameHashTotalBits);
  StoreLE32(buffer + 0, size);
  StoreLE32(buffer + 4, bet.fileCount);
  StoreLE32(buffer + 8, bet.flagsWord);
  StoreLE32(buffer + 12, bet.entrySize);
  for (uint32_t i = 0; i < kBetFieldCount; ++i) {
    StoreLE32(buffer + 16 + 4 * i, bet.fieldBitIndex[i]);
    StoreLE32(buffer + 36 + 4 * i, bet.fieldBitCount[i]);
  }
  StoreLE32(buffer + 56, bet.nameHashTotalBits);
  StoreLE32(buffer + 60, bet.nameHashExtraBits);
  StoreLE32(buffer + 64, bet.nameHashBitCount);
  StoreLE32(buffer + 68, hashBytes);
  StoreLE32(buffer + 72, static_cast<uint32_t>(bet.flagValues.size()));
  uint8_t* p = buffer + kBetHeaderSize;
  for (uint32_t value : bet.flagValues) {
    StoreLE32(p, value);
    p += 4;
  }
  // Clearing both packed parts first means that an array which was never allocated is saved as
  // zeros instead of whatever the buffer held.
  std::memset(p, 0, recordBytes + hashBytes);
  if (recordBytes && !bet.entryArray.empty()) std::memcpy(p, bet.entryArray.field.bytes, recordBytes);
  p += recordBytes;
  if (hashBytes && !bet.nameHashArray.empty()) std::memcpy(p, bet.nameHashArray.field.bytes, hashBytes);
  return true;
}

// Counterpart of LoadHetTable, with the same offsets. The loader recomputes the slot count from
// maxFileCount and the byte size from the slot width, and rejects the table if the stored numbers
// disagree.
bool SaveHashEntryTableToBuffer(const HetTable& het, uint8_t* buffer, uint32_t bufferSize) {
  const uint32_t size = GetHetSaveSize(het);
  if (!buffer || bufferSize < size || size == UINT32_MAX || het.nameHashes.size() < het.slotCount) return false;
  const uint32_t indexBytes = BytesForBits(static_cast<uint64_t>(het.slotCount) * het.indexSizeTotal);
  StoreLE32(buffer + 0, size);
  StoreLE32(buffer + 4, het.maxFileCount);
  StoreLE32(buffer + 8, het.slotCount);
  StoreLE32(buffer + 12, het.hashBits);
  StoreLE32(buffer + 16, het.indexSizeTotal);
  StoreLE32(buffer + 20, het.indexSizeExtra);
  StoreLE32(buffer + 24, het.indexSize);
  StoreLE32(buffer + 28, indexBytes);
  if (het.slotCount) std::memcpy(buffer + kHetHeaderSize, het.nameHashes.data(), het.slotCount);
  uint8_t* index = buffer + kHetHeaderSize + het.slotCount;
  // An index array that was never allocated is saved as all ones, the same pattern unset indexes
  // have in memory.
  std::memset(index, 0xFF, indexBytes);
  if (indexBytes && !het.indexArray.empty()) std::memcpy(index, het.indexArray.field.bytes, indexBytes);
  return true;
}

}  // namespace System_Vekka
