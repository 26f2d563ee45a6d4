// Chunk states and the locality records built from them, over a real partial-file store.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/Streaming.h"

namespace {

namespace St = Kestrune::Streaming;
using St::ChunkRecord;
// Drives the per-chunk state bytes of a streamed file and the locality records derived from them.
// The fixture pairs a small file_ with a real store, and the tests overwrite chunkStates directly
// to set up each case. State 0 means nothing is known yet, so the answer comes from the store; the
// other states in the tables decide by themselves. The two setters change the states, and raising
// to 0 also makes the store forget its blocks. The last tests need no file at all.
constexpr uint64_t C = St::kChunkSize;

// A file of four chunks, the last one 100 bytes long; the store holds chunks 0 and 2.
class ChunkTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    file_.size = 3 * C + 100;
    auto* store = Kestrune::Storage::OpenStorageFile(nullptr, At("f.bin").c_str(), file_.size, 1);
    ASSERT_NE(store, nullptr);
    const std::string data(C, 'd');
    ASSERT_TRUE(store->WriteBlocks(data.data(), 0, C));
    ASSERT_TRUE(store->WriteBlocks(data.data(), 2 * C, C));
    file_.store.reset(store);
    // The states start at 0 although two chunks are already stored, so the first query has to ask
    // the store.
    file_.chunkStates.assign(4, 0);
  }
  void TearDown() override {
    // The store works on a file in the temporary folder, so it is let go before the base class
    // tears that folder down.
    file_.store.reset();
    FileTest::TempFolder::TearDown();
  }
  St::StreamedFile file_;
};

// Compares the records for a range and the states left behind, since building records can also
// change states. A state-0 chunk found in the store turns to 4 only when the range covers it
// whole: in the first case chunk 2 does, while chunk 0, entered at byte 100, stays 0.
TEST_F(ChunkTest, BuildChunkRecordsTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> states;
    uint64_t offset, length;
    std::vector<ChunkRecord> records;
    std::vector<uint8_t> statesAfter;
  };
  // Each record is offset, length, fetchOffset, fetchLength, locality. A missing or queued chunk
  // is fetched whole, so 10 bytes at C + 10 give a fetch of C + 0 for C bytes, and the tail's
  // fetch is 100 bytes, not C. States 2, 3 and 4 leave the fetch range at zero.
  const Case cases[] = {
      {"unchecked: head present, middle missing, middle present (becomes local), tail of 100 missing",
       {0, 0, 0, 0}, 100, 3 * C - 50,
       {{100, uint32_t(C - 100), 100, uint32_t(C - 100), 0},
        {C, uint32_t(C), C, uint32_t(C), 2},
        {2 * C, uint32_t(C), 2 * C, uint32_t(C), 0},
        {3 * C, 50, 3 * C, 100, 2}},
       {0, 0, 4, 0}},
      {"queued, downloading, cached, local over the whole file", {1, 2, 3, 4}, 0, 3 * C + 100,
       {{0, uint32_t(C), 0, uint32_t(C), 3}, {C, uint32_t(C), 0, 0, 1}, {2 * C, uint32_t(C), 0, 0, 0}, {3 * C, 100, 0, 0, 0}},
       {1, 2, 3, 4}},
      {"a state that does not occur gives no record", {0, 5, 0, 0}, C, C + 10,
       {{2 * C, 10, 2 * C, 10, 0}}, {0, 5, 0, 0}},
      {"a range inside one missing chunk takes its whole chunk", {0, 0, 0, 0}, C + 10, 10,
       {{C + 10, 10, C, uint32_t(C), 2}}, {0, 0, 0, 0}},
      {"local by state although the store lacks it", {0, 4, 0, 0}, C + 10, 10, {{C + 10, 10, 0, 0, 0}}, {0, 4, 0, 0}},
      {"the pinned bit is kept and does not count", {0, 0, 0x80, 0}, 2 * C, C,
       {{2 * C, uint32_t(C), 2 * C, uint32_t(C), 0}}, {0, 0, 0x84, 0}},
      {"a queued tail", {0, 0, 0, 1}, 3 * C + 1, 99, {{3 * C + 1, 99, 3 * C, 100, 3}}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    file_.chunkStates = c.states;
    std::vector<ChunkRecord> records;
    {
      // BuildChunkRecords reads and writes the chunk states, so the streaming lock is held around
      // the call; GetLocality below is called without it.
      std::lock_guard<std::recursive_mutex> lock(St::StreamingMutex());
      records = St::BuildChunkRecords(&file_, c.offset, c.length);
    }
    ASSERT_EQ(records.size(), c.records.size()) << c.what;
    for (size_t i = 0; i < records.size(); ++i) {
      const ChunkRecord& r = records[i];
      const ChunkRecord& e = c.records[i];
      EXPECT_EQ(r.offset, e.offset) << c.what << " #" << i;
      EXPECT_EQ(r.length, e.length) << c.what << " #" << i;
      EXPECT_EQ(r.fetchOffset, e.fetchOffset) << c.what << " #" << i;
      EXPECT_EQ(r.fetchLength, e.fetchLength) << c.what << " #" << i;
      EXPECT_EQ(r.locality, e.locality) << c.what << " #" << i;
    }
    EXPECT_EQ(file_.chunkStates, c.statesAfter) << c.what;
  }
}

TEST_F(ChunkTest, GetLocalityClampsTheRange) {
  struct Case {
    int64_t offset;
    uint32_t length;
    size_t records;
    uint64_t firstOffset, lastEnd;
  };
  // The end is clamped as well as the start: -100 + 200 leaves bytes 0 to 100. In the last row
  // offset plus length would pass INT64_MAX, and the sum must not wrap round into a valid range.
  const Case cases[] = {
      {-100, 200, 1, 0, 100},                // a negative offset counts from 0
      {int64_t(3 * C + 100), 10, 0, 0, 0},   // at the end
      {int64_t(5 * C), 10, 0, 0, 0},         // beyond it
      {10, 0, 0, 0, 0},                      // nothing asked
      {int64_t(3 * C), 1000, 1, 3 * C, 3 * C + 100},  // cut at the end
      {INT64_MAX - 5, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto records = St::GetLocality(&file_, c.offset, c.length, true);
    ASSERT_EQ(records.size(), c.records) << c.offset;
    if (!records.empty()) {
      EXPECT_EQ(records.front().offset, c.firstOffset) << c.offset;
      EXPECT_EQ(records.back().offset + records.back().length, c.lastEnd) << c.offset;
    }
  }
}

// Raising only moves a state upwards, except that 0 resets it, and it keeps the 0x80 bit: 0x84
// raised to 0 becomes 0x80. Setting writes the value whatever was there, and a length of zero or
// less still touches the chunk holding the offset.
TEST_F(ChunkTest, SettersTable) {
  enum Setter { kRaise, kSet };
  struct Case {
    const char* what;
    Setter setter;
    std::vector<uint8_t> before;
    uint64_t offset;
    // Wide enough for both setters: raising takes the length as unsigned 32 bits, setting as
    // signed, which the -7 row relies on.
    int64_t length;
    uint8_t value;
    std::vector<uint8_t> after;
  };
  const Case cases[] = {
      {"raise 1 leaves a local chunk local", kRaise, {4, 0, 0, 0}, 0, 2 * C, 1, {4, 1, 0, 0}},
      {"raise keeps the pinned bit", kRaise, {0x80, 0, 0, 0}, 0, 1, 2, {0x82, 0, 0, 0}},
      {"raise 0 forces 0", kRaise, {4, 0x84, 4, 4}, 0, 2 * C, 0, {0, 0x80, 4, 4}},
      {"a range past the end is clamped", kRaise, {0, 0, 0, 0}, 3 * C, 10 * C, 2, {0, 0, 0, 2}},
      {"a range beyond the end touches nothing", kRaise, {0, 0, 0, 0}, 9 * C, 100, 2, {0, 0, 0, 0}},
      {"an empty raise touches nothing", kRaise, {0, 0, 0, 0}, 0, 0, 2, {0, 0, 0, 0}},
      {"set is unconditional", kSet, {4, 4, 4, 4}, C, C + 1, 1, {4, 1, 1, 4}},
      {"set with length 0 touches the chunk of offset", kSet, {4, 4, 4, 4}, 2 * C + 5, 0, 0, {4, 4, 0, 4}},
      {"set with a negative length likewise", kSet, {4, 4, 4, 4}, 5, -7, 2, {2, 4, 4, 4}},
      {"set past the end is clamped", kSet, {4, 4, 4, 4}, 3 * C, int64_t(INT32_MAX), 0, {4, 4, 4, 0}},
      {"set beyond the end touches nothing", kSet, {4, 4, 4, 4}, 99 * C, 1, 0, {4, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    file_.chunkStates = c.before;
    // Raising reports true even when the range is empty or lies beyond the end and no state
    // changes.
    if (c.setter == kRaise)
      EXPECT_TRUE(St::RaiseChunkStateRange(&file_, c.offset, static_cast<uint32_t>(c.length), c.value)) << c.what;
    else
      St::SetChunkStateRange(&file_, c.offset, static_cast<int32_t>(c.length), c.value);
    EXPECT_EQ(file_.chunkStates, c.after) << c.what;
  }
}

TEST_F(ChunkTest, RaisingToZeroForgetsTheStoredBlocks) {
  ASSERT_TRUE(file_.store->IsRangePresent(0, C));
  file_.chunkStates = {4, 0, 4, 0};
  // Without dropping the blocks too, state 0 would send the next query to the store, which would
  // report the chunk as local again.
  St::RaiseChunkStateRange(&file_, 0, C, 0);
  EXPECT_FALSE(file_.store->IsRangePresent(0, C));
  EXPECT_TRUE(file_.store->IsRangePresent(2 * C, C));
  const auto records = St::GetLocality(&file_, 0, 10, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].locality, St::kLocalityMissing);
}

TEST(ChunkIds, RequestIdsAreNeverZero) {
  std::set<int16_t> seen;
  // A 16-bit id has 65536 values, 65535 without zero. 70000 draws go past a full cycle, so the
  // wrap is exercised, and the set's size shows that zero alone is skipped and negative ids occur.
  for (int i = 0; i < 70000; ++i) {
    const int16_t id = St::NewReadRequestId();
    ASSERT_NE(id, 0);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 65535u);
}

TEST(ChunkIds, LocalityWithoutStreaming) {
  // With nothing streamed, a null handle and an unknown path count as local (1), so callers go on
  // to ordinary reads; only a null name is an error (-1).
  EXPECT_EQ(St::GetRangeLocality(nullptr, 0, 10), 1);
  EXPECT_EQ(St::GetRangeLocalityByName(nullptr, 0, 10), -1);
  EXPECT_EQ(St::GetRangeLocalityByName("/no/such/file", 0, 10), 1);
  EXPECT_EQ(St::GetStreamingQueueLength(6), 0u);
  EXPECT_EQ(St::GetStreamingQueueLength(99), 0u);
}

}  // namespace
