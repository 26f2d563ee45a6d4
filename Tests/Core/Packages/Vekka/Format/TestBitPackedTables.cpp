// The bit-packed tables: records from the image builder, name lookup with probing and collisions,
// hostile table data.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Core/Packages/Vekka/Support/ImageDecoder.h"

namespace {

using namespace System_Vekka;
using VekkaTest::ArchiveImageBuilder;
using VekkaTest::Bytes;
using VekkaTest::DecodedArchive;
using VekkaTest::DecodeImage;
using VekkaTest::DecodeStep;
using VekkaTest::ToBytes;

// Builds archive images in memory, decodes them again and checks what the bit-packed tables
// return, with the classic tables of the same image as the reference. A lookup uses two
// structures: the HetTable maps a name hash to slots holding a one-byte tag and a file index, and
// the BetTable confirms the match with the rest of the hash and holds the file's record. Builder
// hooks edit or copy the table data while Build runs, so they are set before it. Tests that need
// planned collisions fill SmallTables by hand, and the last test decodes a single record without
// an archive.
ArchiveImageBuilder BitPackedImage(uint32_t fileCount, bool twoFlagValues, bool compress) {
  ArchiveImageBuilder b;
  b.SetVersion(3).SetBitPackedTables(true).SetCompressTables(compress).SetHashCount(64);
  for (uint32_t i = 0; i < fileCount; ++i) {
    // Odd-numbered files get the extra flag, so twoFlagValues yields two distinct flag words once
    // there are at least two files.
    const uint32_t flags = kFileExists | (twoFlagValues && (i & 1) ? kFileSingleUnit : 0u);
    b.AddFile("Folder\\File" + std::to_string(i) + ".dat", Bytes(5 + i, static_cast<uint8_t>(i)), flags);
  }
  return b;
}

TEST(VekkaBitPacked, RecordsMatchTheClassicTables) {
  struct Case {
    uint32_t files;
    bool twoFlags;
    bool compress;
    // Expected bits per record for the index into the list of distinct flag words; 0 when every
    // file shares one word, since there is nothing to choose.
    uint32_t flagIndexWidth;
  };
  const Case cases[] = {{3, false, false, 0}, {3, true, false, 2}, {40, true, true, 2}, {1, false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.files << " files, two flags " << c.twoFlags);
    ArchiveImageBuilder b = BitPackedImage(c.files, c.twoFlags, c.compress);
    const Bytes image = b.Build();
    DecodedArchive packed;
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &packed));
    ASSERT_TRUE(packed.het && packed.bet);
    // Slots are allotted for a 75% fill, rounded down: 3 files give 4 slots, 40 give 53, and 1
    // gives 1. In that last case the table is full, so the missing name below must end its search
    // without meeting a free slot.
    EXPECT_EQ(c.files * 100 / 75, packed.het->slotCount);
    EXPECT_EQ(c.flagIndexWidth, packed.bet->fieldBitCount[kBetFlagIndex]);
    DecodedArchive classic;
    // The same image read through its classic tables supplies the expected offsets, sizes and
    // flags, so the test needs no knowledge of the builder's layout.
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, false, System_SComp::DecompressClaimed, &classic));
    for (uint32_t i = 0; i < c.files; ++i) {
      // Case and separators differ on purpose from the names the builder was given, so a hit also
      // shows that the lookup folds both.
      const std::string name = "folder/file" + std::to_string(i) + ".DAT";
      ASSERT_EQ(i, HetFindName(*packed.het, name.c_str(), *packed.bet)) << name;
      VKAFileEntry e;
      ASSERT_TRUE(ReadBetRecord(*packed.bet, i, &e));
      EXPECT_EQ(classic.files[i].offset, e.offset);
      EXPECT_EQ(classic.files[i].storedSize, e.storedSize);
      EXPECT_EQ(classic.files[i].size, e.size);
      EXPECT_EQ(classic.files[i].flags, e.flags);
    }
    EXPECT_EQ(-1, HetFindName(*packed.het, "Folder\\Missing.dat", *packed.bet));
    VKAFileEntry e;
    // Valid record indexes end at files - 1, so an index equal to the file count has to be
    // refused.
    EXPECT_FALSE(ReadBetRecord(*packed.bet, c.files, &e));
  }
}

TEST(VekkaBitPacked, EmptyArchiveFindsNothing) {
  ArchiveImageBuilder b = BitPackedImage(0, false, false);
  const Bytes image = b.Build();
  DecodedArchive a;
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &a));
  ASSERT_TRUE(a.het && a.bet);
  // With no slots there is no home slot to compute: a hash taken modulo slotCount would divide by
  // zero, so both lookups have to return before probing.
  EXPECT_EQ(0u, a.het->slotCount);
  EXPECT_EQ(-1, HetFindName(*a.het, "anything", *a.bet));
  EXPECT_EQ(-1, HetFind(*a.het, 0, *a.bet));
}

TEST(VekkaBitPacked, VerifyBitsAndAttributeArrays) {
  const Bytes image = BitPackedImage(4, false, false).Build();
  DecodedArchive a;
  // The optional per-file arrays exist when their open flag is given. Times are not requested
  // here, which is why that array stays empty below.
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &a,
                                         kOpenVerifyBits | kOpenKeepCRC | kOpenKeepPatchBit));
  EXPECT_EQ(4u, a.bet->crcs.size());
  EXPECT_TRUE(a.bet->times.empty());
  SetBetVerifyBit(*a.bet, 2, true);
  SetBetVerifyBit(*a.bet, 99, true);  // out of range: ignored
  a.bet->crcs[2] = 0xC0FFEE;
  // Patch bits are packed eight files to a byte, lowest bit first: 0x04 is bit 2 of byte 0, hence
  // file 2.
  a.bet->patchBits[0] = 0x04;
  VKAFileEntry e;
  ASSERT_TRUE(ReadBetRecord(*a.bet, 2, &e));
  EXPECT_EQ(1, e.verifyFlag);
  EXPECT_EQ(0xC0FFEEu, e.crc);
  EXPECT_EQ(1, e.patchBit);
  // The neighbouring record shares the same packed byte and must not have picked up file 2's bit.
  ASSERT_TRUE(ReadBetRecord(*a.bet, 1, &e));
  EXPECT_EQ(0, e.verifyFlag);
  SetBetVerifyBit(*a.bet, 2, false);
  ASSERT_TRUE(ReadBetRecord(*a.bet, 2, &e));
  EXPECT_EQ(0, e.verifyFlag);

  DecodedArchive plain;
  ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &plain));
  SetBetVerifyBit(*plain.bet, 2, true);  // no array: nothing to write
  ASSERT_TRUE(ReadBetRecord(*plain.bet, 2, &e));
  EXPECT_EQ(0, e.verifyFlag);
}

// A hand-made HetTable of 4 slots over a BetTable of 4 files, with 64-bit hashes chosen directly.
struct SmallTables {
  HetTable het;
  BetTable bet;
  SmallTables() {
    het.slotCount = 4;
    het.maxFileCount = 3;
    het.hashBits = 64;
    het.andMask = ~0ull;
    // Forces the top bit of every hash, so a tag, which is the hash's top byte, is at least 0x80
    // and cannot be confused with the 0 that marks a free slot.
    het.orMask = 1ull << 63;
    // Three bits per slot hold indexes 0 to 7, enough for the four files. The array starts as all
    // ones, so an unused slot reads 7.
    het.indexSize = het.indexSizeTotal = 3;
    het.nameHashes.assign(4, 0);
    het.indexArray.Initialize(4 * 3, 0xFF);
    bet.fileCount = 4;
    // The tag takes the top 8 of the 64 hash bits; the remaining 56 are kept here, one entry per
    // file.
    bet.nameHashTotalBits = bet.nameHashBitCount = 56;
    bet.nameHashArray.Initialize(4 * 56, 0);
  }
  // Places file index `file` with hash h in the first free slot from its home.
  void Insert(uint64_t h, uint32_t file) {
    h |= het.orMask;
    // Linear probing from the home slot. At least one slot must be free, or the loop below never
    // ends; the tests insert no more than four entries.
    uint32_t slot = static_cast<uint32_t>(h % 4);
    while (het.nameHashes[slot]) slot = (slot + 1) % 4;
    het.nameHashes[slot] = static_cast<uint8_t>(h >> 56);
    uint8_t idx[1] = {static_cast<uint8_t>(file)};
    // Both arrays are addressed in bits, but by different keys: the index by slot (slot 2 starts
    // at bit 6), the second hash by file (file 2 starts at bit 112).
    ASSERT_TRUE(het.indexArray.field.SetBits(slot * 3ull, 3, idx));
    uint8_t second[8];
    StoreLE64(second, h & ((1ull << 56) - 1));
    ASSERT_TRUE(bet.nameHashArray.field.SetBits(file * 56ull, 56, second));
  }
};

TEST(VekkaBitPacked, ProbingCollisionsAndWrapAround) {
  SmallTables t;
  const uint64_t tag = 0xA5ull << 56;
  const uint64_t h1 = tag | 0x1003;  // home slot 3
  const uint64_t h2 = tag | 0x2003;  // same tag, home slot 3: wraps to slot 0
  const uint64_t h3 = (0xB1ull << 56) | 0x3001;  // home slot 1
  t.Insert(h1, 0);
  t.Insert(h2, 1);
  t.Insert(h3, 2);
  EXPECT_EQ(0, HetFind(t.het, h1, t.bet));
  // Slot 3 matches h2's tag but belongs to h1, so the second hash has to reject it before the
  // search moves on to slot 0.
  EXPECT_EQ(1, HetFind(t.het, h2, t.bet));
  EXPECT_EQ(2, HetFind(t.het, h3, t.bet));
  // Same tag and home as h1, other second hash: probes 3, 0, 1, then the free slot 2.
  EXPECT_EQ(-1, HetFind(t.het, tag | 0x4003, t.bet));
  // A full table without the name ends back at the home slot.
  t.Insert((0xC2ull << 56) | 0x5002, 3);
  EXPECT_EQ(3, HetFind(t.het, (0xC2ull << 56) | 0x5002, t.bet));
  // Home slot 2. The probe visits 2, 3, 0 and 1, meets the tags C2, A5, A5 and B1, and must stop
  // on returning to 2 because no free slot is left to end it.
  EXPECT_EQ(-1, HetFind(t.het, (0xD3ull << 56) | 0x6002, t.bet));
}

TEST(VekkaBitPacked, SlotIndexBeyondTheBetTableIsAMismatch) {
  SmallTables t;
  const uint64_t h = (0xA5ull << 56) | 0x11;
  t.Insert(h, 3);
  EXPECT_EQ(3, HetFind(t.het, h, t.bet));
  t.bet.fileCount = 3;  // the slot now names a file the BetTable does not hold
  // The index is checked against fileCount before it counts as a hit; tag and second hash are
  // unchanged and would still match.
  EXPECT_EQ(-1, HetFind(t.het, h, t.bet));
}

// Hostile table data, edited after the builder laid it out (the record stays well formed).
TEST(VekkaBitPacked, HostileHetData) {
  struct Case {
    const char* what;
    // Byte offset of the little-endian 32-bit word to overwrite, counted from the start of the
    // table data the hook receives.
    uint32_t offset;
    uint32_t value;
  };
  // Six files give 6 * 100 / 75 = 8 slots, so a slot count of 1000, or an entry count of 100 that
  // would call for 133 slots, contradicts the rest of the header.
  const Case cases[] = {
      {"table size beyond data", 0, 0xFFFFFFF0u},
      {"table size below header", 0, 16},
      {"entry count without matching slots", 4, 100},
      {"slot count", 8, 1000},
      {"hash width 7", 12, 7},
      {"hash width 65", 12, 65},
      {"bits per slot 65", 16, 65},
      {"index wider than slot", 24, 40},
      {"index array size", 28, 0xFFFF},
      {"entry count huge", 4, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveImageBuilder b = BitPackedImage(6, false, false);
    b.SetHetDataHook([&](Bytes& d) { StoreLE32(&d[c.offset], c.value); });
    const Bytes image = b.Build();
    DecodedArchive a;
    // A refused bit-packed table does not fail the archive: decoding still reports kOk and sets
    // bitPackedFailed.
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &a));
    EXPECT_TRUE(a.bitPackedFailed);  // fell back to the classic tables
    EXPECT_FALSE(a.het);
    EXPECT_EQ(6u, a.files.size());
  }
}

TEST(VekkaBitPacked, HostileBetData) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
    bool loads;  // loads, but the records cannot be read
  };
  // The flag count word at offset 72 ends at byte 76, so a table size of 75 is one byte too small
  // for the fixed fields.
  const Case cases[] = {
      {"table size beyond data", 0, 0xFFFFFFF0u, false},
      {"table size below header", 0, 75, false},
      {"file count huge", 4, 0x00FFFFFFu, false},
      {"record bits overflow", 12, 0xFFFFFFFFu, false},
      {"offset width 65", 36, 65, false},
      {"size field past record", 20, 1000, false},
      {"second hash width 65", 64, 65, false},
      {"second hash array size", 68, 1, false},
      {"flag count huge", 72, 0x40000000u, false},
      {"no flag values", 72, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveImageBuilder b = BitPackedImage(6, false, false);
    Bytes data;
    b.SetBetDataHook([&](Bytes& d) {
      StoreLE32(&d[c.offset], c.value);
      // Copied after the edit, so LoadBetTable below sees the same changed bytes as the full
      // decode.
      data = d;
    });
    const Bytes image = b.Build();
    DecodedArchive a;
    ASSERT_EQ(DecodeStep::kOk, DecodeImage(image, 0, true, System_SComp::DecompressClaimed, &a));
    EXPECT_EQ(!c.loads, a.bitPackedFailed);
    std::unique_ptr<BetTable> bet = LoadBetTable(data.data(), static_cast<uint32_t>(data.size()), 0);
    EXPECT_EQ(c.loads, bet != nullptr);
    if (bet) {
      VKAFileEntry e;
      // The single flag word makes the index field 0 bits wide, so the index reads as 0; with an
      // empty flag list even that is out of range, and the record is refused rather than the
      // table.
      EXPECT_FALSE(ReadBetRecord(*bet, 0, &e));
    }
  }
}

TEST(VekkaBitPacked, FlagIndexOutOfRange) {
  ArchiveImageBuilder b = BitPackedImage(4, true, false);
  Bytes data;
  b.SetBetDataHook([&](Bytes& d) { data = d; });
  // Built for the hook's side effect: data is empty until Build has run, and the image itself is
  // not needed.
  b.Build();
  std::unique_ptr<BetTable> bet = LoadBetTable(data.data(), static_cast<uint32_t>(data.size()), 0);
  ASSERT_TRUE(bet);
  ASSERT_EQ(2u, bet->flagValues.size());
  VKAFileEntry e;
  ASSERT_TRUE(ReadBetRecord(*bet, 1, &e));
  EXPECT_EQ(kFileExists | kFileSingleUnit, e.flags);
  const uint8_t three = 3;  // the 2-bit index field of record 1 now names a third flag value
  // Records are packed back to back, so record 1 starts at bit entrySize and its flag index lies
  // fieldBitIndex bits further on.
  ASSERT_TRUE(bet->entryArray.field.SetBits(bet->entrySize + bet->fieldBitIndex[kBetFlagIndex], 2, &three));
  EXPECT_FALSE(ReadBetRecord(*bet, 1, &e));
  // The range check is made per record, so damage to record 1 leaves record 0 readable.
  EXPECT_TRUE(ReadBetRecord(*bet, 0, &e));
}

TEST(VekkaBitPacked, RecordSignatureAndSizes) {
  Bytes data(40, 7);
  Bytes record(12);
  EncodeExtTableHeader({kHetSignature, 1, 40}, record.data());
  record.insert(record.end(), data.begin(), data.end());
  // Only the 40 data bytes are enciphered; the 12-byte header stays plain.
  EncipherBlock(record.data() + 12, 40, kHashTableKey);
  FormatVector<uint8_t> out;
  bool compressed = true;
  // Each call gets a fresh copy, so nothing one decode does to the bytes can decide the result of
  // the next.
  Bytes copy = record;
  ASSERT_TRUE(DecodeExtTableRecord(copy.data(), 52, kHetSignature, kHashTableKey, kMaxExtTableDataSize,
                                   System_SComp::DecompressClaimed, &out, &compressed));
  // The stored length, 52 - 12 = 40, equals the size in the header, which marks the data as not
  // compressed. The variable started as true, so the call must have written it.
  EXPECT_FALSE(compressed);
  EXPECT_EQ(Bytes(out.begin(), out.end()), data);
  copy = record;
  EXPECT_FALSE(DecodeExtTableRecord(copy.data(), 52, kBetSignature, kHashTableKey, kMaxExtTableDataSize,
                                    System_SComp::DecompressClaimed, &out, &compressed));
  copy = record;
  // The limit is one byte below the 40 the header states.
  EXPECT_FALSE(DecodeExtTableRecord(copy.data(), 52, kHetSignature, kHashTableKey, 39,
                                    System_SComp::DecompressClaimed, &out, &compressed));
  copy = record;
  EXPECT_FALSE(DecodeExtTableRecord(copy.data(), 12, kHetSignature, kHashTableKey, kMaxExtTableDataSize,
                                    System_SComp::DecompressClaimed, &out, &compressed));
  // Stored bytes longer than the data they claim to expand to.
  StoreLE32(record.data() + 8, 30);
  EXPECT_FALSE(DecodeExtTableRecord(record.data(), 52, kHetSignature, kHashTableKey, kMaxExtTableDataSize,
                                    System_SComp::DecompressClaimed, &out, &compressed));
}

}  // namespace
