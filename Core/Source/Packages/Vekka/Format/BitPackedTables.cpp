// The bit-packed tables: parsing HetTable and BetTable data, name lookup and record reading.
#include <cstring>
#include <new>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/Format/NameHash.h"

namespace System_Vekka {

OwnedBitField::~OwnedBitField() { Release(); }

// Nulling the pointer and count after the free makes a repeated call harmless, which matters
// because Initialize and the destructor both come through here.
void OwnedBitField::Release() {
  if (field.bytes) Kestrune::Memory::FreeIndirect(&field.bytes);
  field.bytes = nullptr;
  field.count = 0;
}

// The old buffer is released first, so initialising a field that already holds bits does not leak
// them. The previous contents are lost, never carried over.
void OwnedBitField::Initialize(uint32_t bitCount, uint8_t fill) {
  Release();
  field.Initialize(bitCount, fill);
}

namespace {

// Reads a value of up to 64 bits; false (value 0) when it does not lie inside the field.
bool ReadBits(const OwnedBitField& bits, uint64_t position, uint32_t width, uint64_t* value) {
  *value = 0;
  // A width above 64 would overrun the eight-byte raw buffer below, so it is refused before
  // GetBits runs.
  if (width > 64 || bits.empty()) return false;
  // Zeroed up front so that a value narrower than 64 bits has clean high bytes when all eight are
  // loaded as one number.
  uint8_t raw[8] = {};
  if (!bits.field.GetBits(position, width, raw)) return false;
  *value = LoadLE64(raw);
  return true;
}

// ceil(bits / 8) of a 64-bit count.
uint64_t BytesForBits(uint64_t bits) { return bits / 8 + ((bits & 7) ? 1 : 0); }

}  // namespace

// Every size in the header is checked against the others and against the buffer before anything is
// allocated, and any mismatch yields null. Behind the header come slotCount tag bytes, then the
// packed index array. Bytes past tableSize are ignored.
std::unique_ptr<HetTable> LoadHetTable(const uint8_t* buffer, uint32_t size) {
  if (!buffer || size < kHetHeaderSize) return nullptr;
  const uint32_t tableSize = LoadLE32(buffer);
  const uint32_t entryCount = LoadLE32(buffer + 4);
  const uint32_t slotCount = LoadLE32(buffer + 8);
  const uint32_t hashBits = LoadLE32(buffer + 12);
  const uint32_t bitsPerSlot = LoadLE32(buffer + 16);
  const uint32_t extraBits = LoadLE32(buffer + 20);
  const uint32_t indexWidth = LoadLE32(buffer + 24);
  const uint32_t indexArraySize = LoadLE32(buffer + 28);

  if (tableSize < kHetHeaderSize || tableSize > size) return nullptr;
  if (entryCount > kMaxTableEntries) return nullptr;
  // The slot count must be the one MakeHetTable derives, rounded down: 10 entries give 1000 / 75 =
  // 13 slots. The product is taken in 64 bits so it cannot wrap.
  if (slotCount != static_cast<uint64_t>(entryCount) * 100 / 75) return nullptr;
  // Eight bits is the minimum because the top eight become the slot tag; fewer would make the
  // shift by hashBits - 8 in HetFind wrap.
  if (hashBits < 8 || hashBits > 64) return nullptr;
  if (bitsPerSlot > 64 || indexWidth > bitsPerSlot) return nullptr;
  const uint64_t indexBits = static_cast<uint64_t>(slotCount) * bitsPerSlot;
  // Initialize takes a 32-bit bit count, so larger arrays are refused. The stored byte size must
  // match exactly: 13 slots of 4 bits are 52 bits, hence 7 bytes.
  if (indexBits > UINT32_MAX || indexArraySize != BytesForBits(indexBits)) return nullptr;
  if (static_cast<uint64_t>(kHetHeaderSize) + slotCount + indexArraySize > tableSize) return nullptr;

  std::unique_ptr<HetTable> het(new (std::nothrow) HetTable);
  if (!het) Kestrune::Memory::FatalStop("Out of memory");
  // The index of slot n starts at bit n * indexSizeTotal and only its first indexSize bits are
  // read, so the two widths may differ.
  het->indexSizeTotal = bitsPerSlot;
  het->indexSizeExtra = extraBits;
  het->indexSize = indexWidth;
  het->maxFileCount = entryCount;
  het->slotCount = slotCount;
  het->hashBits = hashBits;
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask directly.
  het->andMask = hashBits == 64 ? ~0ull : (1ull << hashBits) - 1;
  // Forcing the top hash bit on makes every tag at least 0x80, which leaves tag 0 free to mark an
  // empty slot.
  het->orMask = 1ull << (hashBits - 1);
  het->nameHashes.assign(buffer + kHetHeaderSize, buffer + kHetHeaderSize + slotCount);
  het->indexArray.Initialize(static_cast<uint32_t>(indexBits), 0xFF);
  if (indexArraySize) std::memcpy(het->indexArray.field.bytes, buffer + kHetHeaderSize + slotCount, indexArraySize);
  return het;
}

// Parses the header, checks it, then copies three consecutive parts: flag values, packed records
// and packed name hashes. The word at offset 8 is not read; flagsWord is taken from openFlags
// instead. Any inconsistency yields null.
std::unique_ptr<BetTable> LoadBetTable(const uint8_t* buffer, uint32_t size, uint32_t openFlags) {
  if (!buffer || size < kBetHeaderSize) return nullptr;
  const uint32_t tableSize = LoadLE32(buffer);
  const uint32_t fileCount = LoadLE32(buffer + 4);
  const uint32_t entrySize = LoadLE32(buffer + 12);
  uint32_t bitIndex[kBetFieldCount];
  uint32_t bitCount[kBetFieldCount];
  for (uint32_t i = 0; i < kBetFieldCount; ++i) {
    bitIndex[i] = LoadLE32(buffer + 16 + 4 * i);
    bitCount[i] = LoadLE32(buffer + 36 + 4 * i);
  }
  const uint32_t hashTotal = LoadLE32(buffer + 56);
  const uint32_t hashExtra = LoadLE32(buffer + 60);
  const uint32_t hashWidth = LoadLE32(buffer + 64);
  const uint32_t hashArraySize = LoadLE32(buffer + 68);
  const uint32_t flagCount = LoadLE32(buffer + 72);

  if (tableSize < kBetHeaderSize || tableSize > size) return nullptr;
  if (fileCount > kMaxTableEntries) return nullptr;
  // Every field that is read must be at most 64 bits wide and lie inside the record; the flag index is
  // read only with two or more flag values.
  for (uint32_t i = kBetOffset; i <= kBetFlagIndex; ++i) {
    if (i == kBetFlagIndex && flagCount == 1) continue;
    // The sum is made in 64 bits, since a large start position plus a width could wrap in 32 and
    // appear to fit the record.
    if (bitCount[i] > 64 || static_cast<uint64_t>(bitIndex[i]) + bitCount[i] > entrySize) return nullptr;
  }
  if (hashWidth > 64 || hashWidth > hashTotal) return nullptr;
  const uint64_t recordBits = static_cast<uint64_t>(fileCount) * entrySize;
  const uint64_t hashBits = static_cast<uint64_t>(fileCount) * hashTotal;
  if (recordBits > UINT32_MAX || hashBits > UINT32_MAX) return nullptr;
  if (hashArraySize != BytesForBits(hashBits)) return nullptr;
  const uint64_t flagBytes = static_cast<uint64_t>(flagCount) * 4;
  const uint64_t recordBytes = BytesForBits(recordBits);
  // This also bounds flagCount by the table size, so the resize and the copies below stay within
  // the bytes the buffer holds.
  if (kBetHeaderSize + flagBytes + recordBytes + hashArraySize > tableSize) return nullptr;

  std::unique_ptr<BetTable> bet(new (std::nothrow) BetTable);
  if (!bet) Kestrune::Memory::FatalStop("Out of memory");
  bet->entrySize = entrySize;
  for (uint32_t i = 0; i < kBetFieldCount; ++i) {
    bet->fieldBitIndex[i] = bitIndex[i];
    bet->fieldBitCount[i] = bitCount[i];
  }
  bet->nameHashTotalBits = hashTotal;
  bet->nameHashExtraBits = hashExtra;
  bet->nameHashBitCount = hashWidth;
  bet->fileCount = fileCount;
  bet->flagsWord = openFlags;

  const uint8_t* p = buffer + kBetHeaderSize;
  bet->flagValues.resize(flagCount);
  for (uint32_t i = 0; i < flagCount; ++i, p += 4) bet->flagValues[i] = LoadLE32(p);
  bet->entryArray.Initialize(static_cast<uint32_t>(recordBits), 0);
  if (recordBytes) std::memcpy(bet->entryArray.field.bytes, p, recordBytes);
  p += recordBytes;
  bet->nameHashArray.Initialize(static_cast<uint32_t>(hashBits), 0);
  if (hashArraySize) std::memcpy(bet->nameHashArray.field.bytes, p, hashArraySize);

  // These per-file arrays are not part of the stored table. They exist only when the matching open
  // flag is set and start at zero; ReadBetRecord and SetBetVerifyBit test for their presence
  // before using them.
  if (openFlags & kOpenVerifyBits) bet->verifyBits.Initialize(fileCount, 0);
  if (openFlags & kOpenKeepTime) bet->times.assign(fileCount, 0);
  if (openFlags & kOpenKeepCRC) bet->crcs.assign(fileCount, 0);
  if (openFlags & kOpenKeepMD5) bet->md5s.assign(static_cast<size_t>(fileCount) * 16, 0);
  if (openFlags & kOpenKeepPatchBit) bet->patchBits.assign((static_cast<size_t>(fileCount) + 7) / 8, 0);
  return bet;
}

// Returns the file index or -1. The masked hash is split into a tag (top 8 bits) and a second hash
// (the rest). With 64 hash bits and 4 slots, a name hash of 5 becomes 0x8000000000000005: tag
// 0x80, second hash 5, home slot 1.
int64_t HetFind(const HetTable& het, uint64_t nameHash64, const BetTable& bet) {
  if (het.slotCount == 0 || het.nameHashes.size() < het.slotCount) return -1;
  if (het.hashBits < 8 || het.hashBits > 64) return -1;
  const uint64_t h = (nameHash64 & het.andMask) | het.orMask;
  const uint8_t tag = static_cast<uint8_t>(h >> (het.hashBits - 8));
  const uint64_t secondHash = h & (het.andMask >> 8);
  const uint32_t home = static_cast<uint32_t>(h % het.slotCount);
  uint32_t slot = home;
  do {
    const uint8_t slotTag = het.nameHashes[slot];
    // An empty slot ends the probe chain, so clearing a single slot in the middle of a chain would
    // hide the names stored behind it.
    if (slotTag == 0) return -1;
    if (slotTag == tag) {
      uint64_t index = 0;
      uint64_t stored = 0;
      // A matching tag is only a hint, as different names can share it. The slot's index leads to
      // the second hash in the BetTable, and it is range-checked before it is used as a position
      // there. On a mismatch the probe goes on.
      if (ReadBits(het.indexArray, static_cast<uint64_t>(slot) * het.indexSizeTotal, het.indexSize, &index) &&
          index < bet.fileCount &&
          ReadBits(bet.nameHashArray, index * bet.nameHashTotalBits, bet.nameHashBitCount, &stored) &&
          stored == secondHash) {
        return static_cast<int64_t>(index);
      }
    }
    slot = slot + 1 == het.slotCount ? 0 : slot + 1;
  } while (slot != home);
  return -1;
}

int64_t HetFindName(const HetTable& het, const char* name, const BetTable& bet) {
  return HetFind(het, HashName64(name), bet);
}

// On failure *entry is left untouched, because the result is gathered in a local copy and assigned
// at the end. Records have a fixed stride of entrySize bits, so file n starts at bit n *
// entrySize.
bool ReadBetRecord(const BetTable& bet, uint32_t fileIndex, VKAFileEntry* entry) {
  if (!entry || fileIndex >= bet.fileCount || bet.entryArray.empty() || bet.flagValues.empty()) return false;
  const uint64_t base = static_cast<uint64_t>(fileIndex) * bet.entrySize;
  uint64_t offset = 0, fileSize = 0, storedSize = 0, flagIndex = 0;
  if (!ReadBits(bet.entryArray, base + bet.fieldBitIndex[kBetOffset], bet.fieldBitCount[kBetOffset], &offset) ||
      !ReadBits(bet.entryArray, base + bet.fieldBitIndex[kBetFileSize], bet.fieldBitCount[kBetFileSize], &fileSize) ||
      !ReadBits(bet.entryArray, base + bet.fieldBitIndex[kBetStoredSize], bet.fieldBitCount[kBetStoredSize],
                &storedSize)) {
    return false;
  }
  // With a single flag value the records need no flag index, and flagIndex stays 0, which selects
  // that value.
  if (bet.flagValues.size() != 1 &&
      !ReadBits(bet.entryArray, base + bet.fieldBitIndex[kBetFlagIndex], bet.fieldBitCount[kBetFlagIndex],
                &flagIndex)) {
    return false;
  }
  if (flagIndex >= bet.flagValues.size()) return false;

  VKAFileEntry e;
  e.offset = offset;
  e.storedSize = storedSize;
  e.size = fileSize;
  e.flags = bet.flagValues[flagIndex];
  // Arrays that were not requested at open are empty, so these size tests fail and the entry keeps
  // its initial values.
  if (fileIndex < bet.times.size()) e.time = bet.times[fileIndex];
  if (fileIndex < bet.crcs.size()) e.crc = bet.crcs[fileIndex];
  if (static_cast<size_t>(fileIndex) * 16 + 16 <= bet.md5s.size()) std::memcpy(e.md5, &bet.md5s[fileIndex * 16ull], 16);
  // Patch bits are packed lowest bit first: file 10 is bit 2 of byte 1.
  if (fileIndex / 8 < bet.patchBits.size()) e.patchBit = (bet.patchBits[fileIndex / 8] >> (fileIndex & 7)) & 1;
  uint64_t verify = 0;
  if (!bet.verifyBits.empty() && ReadBits(bet.verifyBits, fileIndex, 1, &verify)) e.verifyFlag = verify ? 1 : 0;
  *entry = e;
  return true;
}

// Does nothing when the table was opened without kOpenVerifyBits or when the index is out of
// range; the caller gets no sign of it.
void SetBetVerifyBit(BetTable& bet, uint32_t fileIndex, bool value) {
  if (bet.verifyBits.empty() || fileIndex >= bet.fileCount) return;
  const uint8_t bit = value ? 1 : 0;
  bet.verifyBits.field.SetBits(fileIndex, 1, &bit);
}

}  // namespace System_Vekka
