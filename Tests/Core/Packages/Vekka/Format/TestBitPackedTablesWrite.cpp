// Building, serialising and reloading the bit-packed tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"

using namespace System_Vekka;

namespace {

// Builds the bit-packed tables from a list of file entries, saves them to byte buffers and loads
// them back. Entries and Name make predictable input, so a loaded record or lookup can be compared
// with its index. BuildBetTable takes the records, while name hashes are added one by one with
// InsertHetEntry, which works on both tables. The BetTable's hash array therefore has to be sized
// before the first insertion.
std::vector<VKAFileEntry> Entries(uint32_t count, uint32_t distinctFlags) {
  std::vector<VKAFileEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].offset = 44 + 1000ull * i;
    entries[i].size = 700 + i;
    entries[i].storedSize = 500 + i;
    // With distinctFlags 1 the remainder is 0 and all entries share one flag word; with 2 every
    // odd entry adds kFileSingleUnit. It must not be 0, as it is a divisor.
    entries[i].flags = kFileExists | kFileCompress | (i % distinctFlags) * kFileSingleUnit;
  }
  return entries;
}

std::string Name(uint32_t i) { return "folder\\file" + std::to_string(i) + ".dat"; }

}  // namespace

TEST(BitPackedTablesWrite, FlagIndexWidthFollowsFlagCount) {
  struct Case {
    // One flag word needs no index at all. Two take 2 bits, although 1 bit could number them, so
    // the field can also hold the unused values 2 and 3.
    uint32_t distinct, width;
  } cases[] = {{1, 0}, {2, 2}};
  for (const Case& c : cases) {
    auto entries = Entries(5, c.distinct);
    auto bet = BuildBetTable(entries.data(), 5, 0);
    EXPECT_EQ(bet->flagValues.size(), c.distinct);
    EXPECT_EQ(bet->fieldBitCount[kBetFlagIndex], c.width);
    EXPECT_EQ(bet->fieldBitCount[kBetUnused], 0u);
  }
}

TEST(BitPackedTablesWrite, HetSlotsAndIndexWidth) {
  struct Case {
    uint32_t files, slots, indexBits;
  } cases[] = {{3, 4, 2}, {100, 133, 7}};
  for (const Case& c : cases) {
    auto het = MakeHetTable(c.files, 64);
    EXPECT_EQ(het->slotCount, c.slots);
    EXPECT_EQ(het->indexSize, c.indexBits);
    EXPECT_EQ(het->indexSizeTotal, c.indexBits);
  }
}

TEST(BitPackedTablesWrite, SerialisedTablesLoadBackAndFindEveryName) {
  const uint32_t count = 100;
  for (uint32_t distinct : {1u, 2u}) {
    auto entries = Entries(count, distinct);
    auto bet = BuildBetTable(entries.data(), count, 0);
    // The one-byte tag in the HetTable covers 8 of the 64 hash bits, leaving 56 per file for this
    // array.
    bet->nameHashTotalBits = bet->nameHashBitCount = 56;
    bet->nameHashArray.Initialize(count * 56, 0);
    auto het = MakeHetTable(count, 64);
    for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(InsertHetEntry(*het, Name(i).c_str(), i, *bet));
    EXPECT_FALSE(InsertHetEntry(*het, Name(7).c_str(), 7, *bet));  // a name listed twice is refused

    std::vector<uint8_t> betBytes(GetBetSaveSize(*bet));
    std::vector<uint8_t> hetBytes(GetHetSaveSize(*het));
    // A buffer one byte short has to be refused. The sizes from GetBetSaveSize and GetHetSaveSize
    // are thus exact minimums, as the next two calls succeed with them.
    ASSERT_FALSE(SaveBlockTableToBuffer(*bet, betBytes.data(), static_cast<uint32_t>(betBytes.size() - 1)));
    ASSERT_FALSE(SaveHashEntryTableToBuffer(*het, hetBytes.data(), static_cast<uint32_t>(hetBytes.size() - 1)));
    ASSERT_TRUE(SaveBlockTableToBuffer(*bet, betBytes.data(), static_cast<uint32_t>(betBytes.size())));
    ASSERT_TRUE(SaveHashEntryTableToBuffer(*het, hetBytes.data(), static_cast<uint32_t>(hetBytes.size())));
    // The first word of each saved table is its own total length in bytes.
    EXPECT_EQ(LoadLE32(hetBytes.data()), hetBytes.size());
    EXPECT_EQ(LoadLE32(betBytes.data()), betBytes.size());

    auto loadedBet = LoadBetTable(betBytes.data(), static_cast<uint32_t>(betBytes.size()), 0);
    auto loadedHet = LoadHetTable(hetBytes.data(), static_cast<uint32_t>(hetBytes.size()));
    ASSERT_TRUE(loadedBet);
    ASSERT_TRUE(loadedHet);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(HetFindName(*loadedHet, Name(i).c_str(), *loadedBet), static_cast<int64_t>(i));
      VKAFileEntry e;
      ASSERT_TRUE(ReadBetRecord(*loadedBet, i, &e));
      EXPECT_EQ(e.offset, entries[i].offset);
      EXPECT_EQ(e.size, entries[i].size);
      EXPECT_EQ(e.storedSize, entries[i].storedSize);
      EXPECT_EQ(e.flags, entries[i].flags);
    }
    // A miss is reported as a negative value, since 0 is a valid file index.
    EXPECT_LT(HetFindName(*loadedHet, "not\\there", *loadedBet), 0);
  }
}

TEST(BitPackedTablesWrite, EmptyHetTableSerialisesAsAllFreeSlots) {
  auto het = MakeHetTable(3, 64);
  std::vector<uint8_t> bytes(GetHetSaveSize(*het));
  ASSERT_TRUE(SaveHashEntryTableToBuffer(*het, bytes.data(), static_cast<uint32_t>(bytes.size())));
  auto loaded = LoadHetTable(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_TRUE(loaded);
  // Tag 0 marks a free slot, and nothing was inserted, so saving and loading must not turn a slot
  // into a used one.
  for (uint8_t tag : loaded->nameHashes) EXPECT_EQ(tag, 0);
}
