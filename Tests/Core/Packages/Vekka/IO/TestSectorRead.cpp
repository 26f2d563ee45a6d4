// Sector reading: files inside an in-memory archive image read through the IO stack.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Core/Packages/Vekka/Support/SectorImageBuilder.h"

using namespace System_Vekka;
using VekkaTest::Bytes;
using VekkaTest::SectorLayout;

namespace {

// Equals 512 << 3 and has to agree with the shift of 3 passed to each SectorArchive below. If one
// changes without the other, the offsets in these tests no longer fall on sector edges.
constexpr uint32_t kSector = 4096;  // shift 3

// Compressible but not trivial contents.
Bytes Contents(size_t size, uint32_t seed = 1) {
  // A fixed seed gives the same bytes on every run, so a failing offset can be reproduced. Each
  // byte is one of 16 letters, 'a' to 'p', which carries four bits of information in eight and
  // leaves a compressor about half to gain.
  std::mt19937 rng(seed);
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((rng() % 16) + 'a');
  return data;
}

struct NamedLayout {
  const char* name;
  SectorLayout layout;
};

// The variable l carries its settings from one push to the next, and each push stores a copy.
// Assigning SectorLayout{} starts a new group; without it flags pile up, as they do on purpose for
// "enciphered, key by position", which has both encipher and fixKey set. A case inserted in the
// middle changes those after it up to the next reset.
std::vector<NamedLayout> Layouts() {
  std::vector<NamedLayout> all;
  SectorLayout l;
  all.push_back({"zlib", l});
  l.compress = false;
  all.push_back({"stored sectors", l});
  l = SectorLayout{};
  l.encipher = true;
  all.push_back({"enciphered", l});
  l.fixKey = true;
  all.push_back({"enciphered, key by position", l});
  l = SectorLayout{};
  l.checksums = true;
  all.push_back({"checksums", l});
  l.encipher = true;
  all.push_back({"checksums, enciphered", l});
  l = SectorLayout{};
  l.checksumSlot = true;
  all.push_back({"empty checksum table", l});
  l = SectorLayout{};
  l.singleUnit = true;
  all.push_back({"single unit", l});
  l.encipher = true;
  all.push_back({"single unit, enciphered", l});
  return all;
}

// The head of the chain is the newest record. An empty chain gives 0, so a test that expects a
// nonzero code also fails when nothing was recorded.
int32_t NewestErrorCode() {
  Kestrune::File::ErrorRecord* record = Kestrune::File::GetErrorChain();
  return record ? record->code : 0;
}

// The cast is unchecked: use it only on units opened from sector files, whose handler really is a
// SectorReadHandler.
SectorReadHandler* Handler(IOUnit* unit) { return static_cast<SectorReadHandler*>(unit->Object()->handler); }

// Counts the decompressions of the real dispatch.
thread_local int gDecompressions = 0;
// Has the signature of the handler's decompress pointer and passes the work on, so the data read
// stays right while calls are counted. The counter is per thread: reads must run on the thread
// that checks it.
bool CountingDecompress(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  ++gDecompressions;
  return System_SComp::Decompress(dest, size, src, srcSize);
}

}  // namespace

TEST(SectorRead, EveryLayoutReadsAtAnyOffset) {
  const Bytes data = Contents(kSector * 3 + kSector / 2);  // 3.5 sectors
  // At 8192 bytes this file ends on a sector edge, while the other one, at 14336, ends in a sector
  // of 2048 bytes. Together they cover both ways of sizing the last sector.
  const Bytes exact = Contents(kSector * 2, 2);            // the last sector is a full one
  struct Pattern {
    uint64_t offset;
    uint32_t count;
  };
  // Traced on the 14336-byte file: 12288 bytes from offset 100 take 3996 bytes of sector 0,
  // sectors 1 and 2 whole, and 100 bytes of sector 3. A count of 100000 from 12298 leaves the 2038
  // bytes up to the end.
  std::vector<Pattern> patterns = {
      {0, 0xFFFFFF},                 // whole file
      {kSector, kSector},            // one aligned sector
      {kSector * 3, kSector},        // the short last sector, through its end
      {kSector - 1, 2},              // across a sector edge
      {kSector * 2 - 1, 1},          // last byte of a sector
      {100, kSector * 3},            // head, two whole sectors, tail
      {kSector / 2, kSector * 2},    // head and tail only
      {kSector * 3 + 10, 100000},    // cut by the file size
  };
  for (const NamedLayout& named : Layouts()) {
    VekkaTest::SectorArchive archive(3);
    uint32_t a = archive.AddSectorFile("dir\\sub\\file.bin", data, named.layout);
    uint32_t b = archive.AddSectorFile("exact.bin", exact, named.layout);
    // Files are added first, then the archive is built, and only after that are entries, image
    // bytes and units asked for. Every test here keeps this order.
    archive.Build();
    for (auto [index, contents] : {std::pair{a, &data}, std::pair{b, &exact}}) {
      IOUnit* unit = archive.Open(index);
      ASSERT_NE(unit, nullptr) << named.name;
      for (const Pattern& p : patterns) {
        // Offsets past the end would put the iterators of the expected bytes outside the contents.
        // For the 8192-byte file this drops the patterns at 12288 and 12298.
        if (p.offset > contents->size()) continue;
        Bytes out;
        ASSERT_TRUE(VekkaTest::ReadRange(unit, p.offset, p.count, &out)) << named.name << " @" << p.offset;
        uint64_t end = std::min<uint64_t>(contents->size(), p.offset + p.count);
        EXPECT_EQ(out, Bytes(contents->begin() + p.offset, contents->begin() + end)) << named.name << " @" << p.offset;
      }
      // Byte by byte across two sector edges.
      for (uint64_t offset = kSector - 3; offset < std::min<uint64_t>(kSector * 2 + 3, contents->size()); offset += (offset == kSector + 3 ? kSector - 6 : 1)) {
        // The loop step visits 4093 to 4099 one by one, then adds 4090 at 4099 to land on 8189,
        // three bytes before the next edge. It stops before 8195 or at the end of the file, so the
        // 8192-byte file gets 8189 to 8191 there.
        uint8_t byte = 0;
        uint32_t got = 0;
        ASSERT_TRUE(IOUnit::Read(unit, &byte, offset, 1, &got)) << named.name;
        ASSERT_EQ(got, 1u);
        EXPECT_EQ(byte, (*contents)[offset]) << named.name << " @" << offset;
      }
      IOUnit::Release(unit);
    }
  }
}

// One unit serves all 300 reads, so each starts from whatever sector state the earlier ones left
// in the handler. The 28795 bytes make seven full sectors and one of 123 bytes, with checksums and
// cipher both on.
TEST(SectorRead, RandomRangesMatch) {
  const Bytes data = Contents(kSector * 7 + 123, 3);
  SectorLayout layout;
  layout.checksums = true;
  layout.encipher = true;
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("random.bin", data, layout);
  archive.Build();
  IOUnit* unit = archive.Open(index);
  ASSERT_NE(unit, nullptr);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // The modulus is size + 1 so that an offset exactly at the end can come up; such a read must
    // succeed with no bytes. A count of 0 is possible too.
    uint64_t offset = rng() % (data.size() + 1);
    uint32_t count = rng() % (kSector * 3);
    Bytes out;
    ASSERT_TRUE(VekkaTest::ReadRange(unit, offset, count, &out));
    uint64_t end = std::min<uint64_t>(data.size(), offset + count);
    ASSERT_EQ(out, Bytes(data.begin() + offset, data.begin() + end)) << offset << "+" << count;
  }
  IOUnit::Release(unit);
}

TEST(SectorRead, TableLayoutOfOneSector) {
  // One sector, not single-unit: word 0 is 8 without a checksum slot and 12 with one.
  for (bool slot : {false, true}) {
    SectorLayout layout;
    layout.checksumSlot = slot;
    VekkaTest::SectorArchive archive(3);
    Bytes data = Contents(1000);
    uint32_t index = archive.AddSectorFile("one", data, layout);
    archive.Build();
    VKAFileEntry entry = archive.Entry(index);
    // Compares only the first byte of word 0. The table is little-endian and both values fit one
    // byte. The word holds the start of sector 0, which is the table's own length: two words make
    // 8 bytes, and the extra slot makes 12.
    EXPECT_EQ(archive.image()[entry.offset], slot ? 12 : 8);
    IOUnit* unit = archive.Open(index);
    Bytes out;
    ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, 1000, &out));
    EXPECT_EQ(out, data);
    EXPECT_EQ(Handler(unit)->sectorCount, 1u);
    IOUnit::Release(unit);
  }
}

TEST(SectorRead, InlineAndHeapTables) {
  const Bytes data = Contents(kSector * 3);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("t", data, SectorLayout{});
  archive.Build();
  // By default the 20-byte table lives in the unit's block; with 0x20000 it goes to the heap.
  for (uint32_t flags : {0u, static_cast<uint32_t>(kIOOpenSmallInlineTable)}) {
    IOUnit* unit = archive.Open(index, flags);
    ASSERT_NE(unit, nullptr);
    // Checked before any read and again after one. Without the flag the value is 2 both times;
    // with it, the value is 1 until the first read has set up the table and 0 from then on.
    EXPECT_EQ(Handler(unit)->tableStorage, flags ? 1u : 2u);
    Bytes out;
    ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, kSector * 3, &out));
    EXPECT_EQ(out, data);
    EXPECT_EQ(Handler(unit)->tableStorage, flags ? 0u : 2u);
    IOUnit::Release(unit);
  }
}

TEST(SectorRead, UnalignedReadsOfOneSectorDecompressItOnce) {
  const Bytes data = Contents(kSector * 3);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("c", data, SectorLayout{});
  archive.Build();
  IOUnit* unit = archive.Open(index);
  uint8_t byte = 0;
  ASSERT_TRUE(IOUnit::Read(unit, &byte, 0, 1, nullptr));  // builds the table
  // Installed only after the first read, so neither the table setup nor sector 0 adds to the
  // count.
  Handler(unit)->decompress = CountingDecompress;
  gDecompressions = 0;
  // Offsets 4101, 4102 and 4196 all lie in sector 1. The first read has to decompress it and the
  // other two must be served from the decompressed sector the handler kept, hence a count of 1.
  for (uint64_t offset : {kSector + 5, kSector + 6, kSector + 100}) {
    ASSERT_TRUE(IOUnit::Read(unit, &byte, offset, 1, nullptr));
    EXPECT_EQ(byte, data[offset]);
  }
  EXPECT_EQ(gDecompressions, 1);
  IOUnit::Release(unit);
}

TEST(SectorRead, FailedFillIsRetried) {
  const Bytes data = Contents(kSector * 2);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("r", data, SectorLayout{});
  archive.Build();
  IOUnit* unit = archive.Open(index);
  VKAFileEntry entry = archive.Entry(index);
  // Damage sector 1's stored bytes in the image, read (fails), repair, read again.
  uint8_t byte = 0;
  // Builds the table while the image is still whole, so the damage below can only be met when
  // sector 1 itself is filled.
  ASSERT_TRUE(IOUnit::Read(unit, &byte, 1, 1, nullptr));
  // Two sectors take three words: the start of sector 0, the start of sector 1 and the end of
  // sector 1. They count from the file's own offset, which is why entry.offset is added to reach
  // the image byte.
  uint32_t words[3];
  std::memcpy(words, archive.image().data() + entry.offset, 12);
  uint8_t& sector1 = archive.archive().image()[entry.offset + words[1] + 3];
  const uint8_t keep = sector1;
  // Flipping all eight bits guarantees that the byte differs, whatever it held.
  sector1 ^= 0xFF;
  EXPECT_FALSE(IOUnit::Read(unit, &byte, kSector + 1, 1, nullptr));
  EXPECT_EQ(NewestErrorCode(), 87);
  sector1 = keep;
  // Same unit and same offset as the failed read. It succeeds only if the failure did not leave
  // the half-filled buffer marked as holding sector 1.
  ASSERT_TRUE(IOUnit::Read(unit, &byte, kSector + 1, 1, nullptr));
  EXPECT_EQ(byte, data[kSector + 1]);
  IOUnit::Release(unit);
}

TEST(SectorRead, ChecksumsCatchDamageAndZeroIsUnchecked) {
  const Bytes data = Contents(kSector * 3);
  for (bool zeroEntry : {false, true}) {
    SectorLayout layout;
    layout.checksums = true;
    // The second run clears sector 1's checksum entry and keeps the same damage. The read must
    // fail in both runs.
    if (zeroEntry) layout.checksumHook = [](std::vector<uint32_t>& sums) { sums[1] = 0; };
    VekkaTest::SectorArchive archive(3);
    uint32_t index = archive.AddSectorFile("k", data, layout);
    archive.Build();
    VKAFileEntry entry = archive.Entry(index);
    // Three sectors with checksums need five words: three sector starts, the end of the last
    // sector, which is where the checksum table begins, and the end of that table.
    uint32_t words[5];
    std::memcpy(words, archive.image().data() + entry.offset, sizeof words);
    // Flip a byte inside sector 1's zlib stream past its header: only the checksum (or zlib's own
    // adler at the end) sees it.
    archive.archive().image()[entry.offset + words[1] + 4] ^= 0x01;
    IOUnit* unit = archive.Open(index);
    Bytes out;
    EXPECT_FALSE(VekkaTest::ReadRange(unit, kSector, kSector, &out));
    bool sawTransform = false;
    // Searches the whole chain because outer steps put their own records on top of the cause, so
    // the transform error need not be the newest.
    for (auto* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
      if (std::string(r->text).find("ProcessSectors - transform error 1,") == 0 && r->code == 1006) sawTransform = true;
    EXPECT_TRUE(sawTransform);
    // Undamaged sectors read either way.
    ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, kSector, &out));
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + kSector));
    IOUnit::Release(unit);
  }
}

TEST(SectorRead, SectorWhoseAdlerIsZeroCarriesAllOnes) {
  // Zero bytes add nothing to either Adler sum, so a sum started from 0 stays 0; started from 1 it
  // would be 0x10000001 for 4096 bytes. As a table entry of 0 stands for an unchecked sector, a
  // real result of 0 is replaced by all ones.
  EXPECT_EQ(SectorChecksum(Bytes(kSector, 0).data(), kSector), 0xFFFFFFFFu);
  SectorLayout layout;
  layout.checksums = true;
  layout.compress = false;  // all-zero sectors stored as they are: Adler-32 0
  Bytes data(kSector * 2 + 7, 0);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("z", data, layout);
  archive.Build();
  IOUnit* unit = archive.Open(index);
  Bytes out;
  ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, static_cast<uint32_t>(data.size()), &out));
  EXPECT_EQ(out, data);
  ASSERT_NE(Handler(unit)->checksumTable, nullptr);
  EXPECT_EQ(Handler(unit)->checksumTable[0], 0xFFFFFFFFu);
  IOUnit::Release(unit);
}

TEST(SectorRead, MalformedTablesFailWithTheirCodes) {
  const Bytes data = Contents(kSector * 3 + 100);  // n = 4
  // The hook edits the table words the builder made. With n = 4 these are t[0] to t[4], and t[5]
  // as the end of the checksum table when there is one. In the case of 17 against 16, the limit is
  // 4n = 16 bytes, one 4-byte checksum for each sector.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint32_t>&)> hook;
    bool checksums;
    const char* text;  // start of the newest record below the first-read one
    int32_t code;
  } cases[] = {
      {"equal words", [](std::vector<uint32_t>& t) { t[2] = t[1]; }, false, "ValidateSectorTable - fail to validate 2 ", 104},
      {"decreasing", [](std::vector<uint32_t>& t) { t[3] = t[1]; }, false, "ValidateSectorTable - fail to validate 3 ", 104},
      {"past stored size", [](std::vector<uint32_t>& t) { t[4] = 0x7FFFFFFF; }, false, "ValidateSectorTable", 104},
      {"sector longer than its length", [](std::vector<uint32_t>& t) { t[1] = t[0] + 1; t[2] = t[1] + kSector + 1; }, false,
       "ValidateSectorTable", 104},
      {"checksum table larger than 4n", [](std::vector<uint32_t>& t) { t[5] = t[4] + 17; }, true,
       "InitializeChecksumTable - fail to validate checksum 17 16", 104},
      {"checksum table beyond the image", [](std::vector<uint32_t>& t) { t[4] = 0xFFFFFFF0; t[5] = 0xFFFFFFFC; }, true,
       "ValidateSectorTable", 104},
  };
  for (const Case& c : cases) {
    SectorLayout layout;
    layout.checksums = c.checksums;
    layout.tableHook = c.hook;
    VekkaTest::SectorArchive archive(3);
    uint32_t index = archive.AddSectorFile("bad", data, layout);
    archive.Build();
    IOUnit* unit = archive.Open(index);
    ASSERT_NE(unit, nullptr) << c.name;
    // Emptied just before the read, so the records walked below belong to this case and not to the
    // one before.
    Kestrune::File::SetErrorChain(nullptr);
    Bytes out;
    EXPECT_FALSE(VekkaTest::ReadRange(unit, 0, 10, &out)) << c.name;
    // Newest: vekka_read, then InitializeAndRead, then the cause.
    auto* record = Kestrune::File::GetErrorChain();
    ASSERT_NE(record, nullptr) << c.name;
    // rfind with position 0 tests for a prefix. Only the start of each text is compared, since the
    // messages go on with further details.
    EXPECT_EQ(std::string(record->text).rfind("vekka_read - fail to repair offset", 0), 0u) << record->text;
    ASSERT_NE(record->previous, nullptr);
    EXPECT_EQ(std::string(record->previous->text).rfind("InitializeAndRead - fail to repair offset 0 amount 10", 0), 0u);
    auto* cause = record->previous->previous;
    ASSERT_NE(cause, nullptr) << c.name;
    EXPECT_EQ(std::string(cause->text).rfind(c.text, 0), 0u) << c.name << ": " << cause->text;
    EXPECT_EQ(cause->code, c.code) << c.name;
    EXPECT_EQ(cause->category, Kestrune::File::kCategoryArchive);
    // The first-read step is armed again: the next read starts over and fails the same way.
    EXPECT_FALSE(VekkaTest::ReadRange(unit, 0, 10, &out)) << c.name;
    IOUnit::Release(unit);
  }
}

TEST(SectorRead, EntryEqualToStoredSizePasses) {
  const Bytes data = Contents(kSector * 2);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("e", data, SectorLayout{});
  archive.Build();
  VKAFileEntry entry = archive.Entry(index);
  uint32_t words[3];
  std::memcpy(words, archive.image().data() + entry.offset, sizeof words);
  // The edge next to the "past stored size" case above: an end equal to the stored size is valid,
  // and only a larger one may be refused.
  EXPECT_EQ(words[2], entry.storedSize);  // the last word ends the stored bytes exactly
  IOUnit* unit = archive.Open(index);
  Bytes out;
  ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, kSector * 2, &out));
  EXPECT_EQ(out, data);
  IOUnit::Release(unit);
}

TEST(SectorRead, MalformedEntriesFailCleanly) {
  const Bytes data = Contents(kSector * 2 + 10);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("m", data, SectorLayout{});
  SectorLayout single;
  single.singleUnit = true;
  uint32_t unitIndex = archive.AddSectorFile("s", data, single);
  archive.Build();
  // A size of 2^32 - 1 makes 1,048,576 sectors and so a table of over 4 MiB, far more than this
  // image holds. In the wrapping case the offset is 2^64 - 5; adding the 16 bytes of a four-word
  // table in 64 bits gives 11, which would pass for a place inside the image.
  struct Case {
    const char* name;
    uint32_t file;
    std::function<void(VKAFileEntry&)> edit;
  } cases[] = {
      {"size of 2^40: table does not fit a 32-bit read", index, [](VKAFileEntry& e) { e.size = uint64_t{1} << 40; }},
      {"size 2^32 - 1: huge table read past the image", index, [](VKAFileEntry& e) { e.size = 0xFFFFFFFFu; }},
      {"offset past the image", index, [](VKAFileEntry& e) { e.offset = uint64_t{1} << 62; }},
      {"offset that wraps", index, [](VKAFileEntry& e) { e.offset = ~uint64_t{0} - 4; }},
      {"single unit stored longer than the file", unitIndex, [](VKAFileEntry& e) { e.size = 10; }},
      {"single unit stored size past the image", unitIndex, [](VKAFileEntry& e) { e.storedSize = uint64_t{1} << 33; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so an edit reaches only the unit opened with it and not the
    // archive's own entry.
    VKAFileEntry entry = archive.Entry(c.file);
    c.edit(entry);
    IOUnit* unit = archive.OpenEntry(c.file, entry);
    ASSERT_NE(unit, nullptr) << c.name;
    Bytes out;
    EXPECT_FALSE(VekkaTest::ReadRange(unit, 0, 64, &out)) << c.name;
    // A second try on the same unit, now from an unaligned offset. It still lies inside the
    // smallest size used, 10, so the failure cannot be explained by an empty range.
    EXPECT_FALSE(VekkaTest::ReadRange(unit, 3, 64, &out)) << c.name;
    IOUnit::Release(unit);
  }
  // A compressed file of size 0 has no sectors: reads give nothing and succeed.
  VKAFileEntry empty = archive.Entry(index);
  empty.size = 0;
  IOUnit* unit = archive.OpenEntry(index, empty);
  Bytes out;
  ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, 64, &out));
  EXPECT_TRUE(out.empty());
  IOUnit::Release(unit);
}

TEST(SectorRead, StreamedArchiveNeverAsksToRepairSectorData) {
  // A handler that records what it is asked.
  struct Recorder : Kestrune::Vekka::VkaErrorHandler {
    int tableCalls = 0, dataCalls = 0;
    // The comma operator counts the call and then answers false, which leaves the read to fail.
    bool OnSectorTableError(IOUnitObject*, void*, uint64_t, uint32_t) override { return ++tableCalls, false; }
    bool OnFileDataError(IOUnitObject*, void*, uint64_t, uint32_t) override { return ++dataCalls, false; }
  };
  const Bytes data = Contents(kSector * 2);
  VekkaTest::SectorArchive archive(3);
  uint32_t index = archive.AddSectorFile("st", data, SectorLayout{});
  archive.Build();
  const VKAFileEntry entry = archive.Entry(index);
  uint32_t words[3];
  std::memcpy(words, archive.image().data() + entry.offset, sizeof words);
  // Stand the archive's unit in for a streamed disk file: a handle whose stream record is set.
  Kestrune::File::PosixFile fake{};
  uint32_t streamRecord = 1;
  fake.streamRecord = &streamRecord;
  // The archive's own unit, shared by the files opened from it. Changing its file field switches
  // what they see as their source, while the bytes still come from the image in memory.
  IOUnitObject* archiveObject = archive.archive().GetArchiveFile()->Object();
  for (bool streamed : {false, true}) {
    archiveObject->file = streamed ? &fake : nullptr;
    // Sector data: damaged sector 1 after the table was read.
    IOUnit* unit = archive.Open(index);
    Recorder recorder;
    // Runs the destructor of the unit's own handler without freeing any storage, then puts the
    // recorder, a local variable, in its place.
    unit->Object()->errorHandler->~VkaErrorHandler();
    unit->Object()->errorHandler = &recorder;
    Bytes out;
    ASSERT_TRUE(VekkaTest::ReadRange(unit, 0, 10, &out));
    uint8_t& byte = archive.archive().image()[entry.offset + words[1] + 3];
    byte ^= 0xFF;
    EXPECT_FALSE(VekkaTest::ReadRange(unit, kSector, 10, &out));
    // The second flip restores the byte, so the next round starts from an undamaged image.
    byte ^= 0xFF;
    EXPECT_EQ(recorder.dataCalls, streamed ? 0 : 1);
    EXPECT_EQ(recorder.tableCalls, 0);
    // Detached before the release, because the recorder lives on this stack frame and is not the
    // unit's to destroy.
    unit->Object()->errorHandler = nullptr;
    IOUnit::Release(unit);
    // The table: only a streamed archive asks for it again.
    VKAFileEntry far = entry;
    // Leaves only four bytes between the entry's offset and the end of the image, so the read of
    // the sector table must come up short.
    far.offset = archive.image().size() - 4;
    unit = archive.OpenEntry(index, far);
    Recorder tableRecorder;
    unit->Object()->errorHandler->~VkaErrorHandler();
    unit->Object()->errorHandler = &tableRecorder;
    Kestrune::File::SetErrorChain(nullptr);
    EXPECT_FALSE(VekkaTest::ReadRange(unit, 0, 10, &out));
    EXPECT_EQ(tableRecorder.tableCalls, streamed ? 1 : 0);
    bool sawText = false;
    // The text is compared in full, so the size and the final streaming digit are both part of the
    // check.
    for (auto* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
      if (std::string(r->text) == std::string("InitializeSectorTable - fail to read sector table of size:16, streaming:") +
                                      (streamed ? "1" : "0"))
        sawText = true;
    EXPECT_TRUE(sawText);
    unit->Object()->errorHandler = nullptr;
    IOUnit::Release(unit);
  }
  // Locals are destroyed in reverse order, so fake goes before archive. Without this reset the
  // archive would be torn down while its unit still points to a dead object.
  archiveObject->file = nullptr;
}

TEST(SectorRead, CountBlocksInRange) {
  // The expected results are the blocks touched plus three. Bytes 16383 and 16384 lie in blocks 0
  // and 1, giving 2 + 3 = 5, although the range is only two bytes long.
  BlockSizeRecord record{16384};
  EXPECT_EQ(CountBlocksInRange(&record, 0, 1), 4u);
  EXPECT_EQ(CountBlocksInRange(&record, 16383, 2), 5u);
  EXPECT_EQ(CountBlocksInRange(&record, 0, 16384 * 3), 6u);
  // The count rounds up, and size 0 needs its own answer: the usual (size - 1) / 4096 + 1 would
  // wrap on an unsigned 0.
  EXPECT_EQ(SectorCountForSize(0, 4096), 0u);
  EXPECT_EQ(SectorCountForSize(4096, 4096), 1u);
  EXPECT_EQ(SectorCountForSize(4097, 4096), 2u);
}

// A read is cut to the bytes the file has from its offset on, for every count a read can ask: the
// format's files reach 4,294,967,295 bytes, and a count of 2^31 or more is as good as a smaller one.
TEST(SectorRead, ReadCountsUpToTheFormatsLimitAreCutToTheFile) {
  VekkaTest::SectorArchive archive(3);
  // The file only supplies a handler. The entry with the huge size is made up below and handed
  // straight to ClampReadCount, so no data of that size is read.
  const uint32_t index = archive.AddSectorFile("e", Contents(kSector), SectorLayout{});
  archive.Build();
  IOUnit* unit = archive.Open(index);
  ASSERT_NE(unit, nullptr);
  IOHandler* handler = unit->Object()->handler;
  VKAFileEntry entry;
  entry.size = 0xFFFFFFFFull;
  entry.storedSize = 0xFFFFFFFFull;
  struct Case {
    uint32_t count;
    uint64_t offset;
    uint32_t cut;
  };
  // The cut is the smaller of the count and size - offset: from 0x80000000 on, 0xFFFFFFFF -
  // 0x80000000 leaves 0x7FFFFFFF. Counts from 2^31 up would turn negative in a signed 32-bit
  // value, and offset plus count can pass 32 bits, as 0xFFFFFFFE + 0x80000000 does. An offset at
  // the very end gives 0.
  const Case cases[] = {{0x7FFFFFFFu, 0, 0x7FFFFFFFu},
                        {0x80000000u, 0, 0x80000000u},
                        {0xFFBFFFFFu, 0, 0xFFBFFFFFu},
                        {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
                        {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu},
                        {0x80000000u, 0xFFFFFFFEull, 1},
                        {1, 0xFFFFFFFFull, 0},
                        {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + " at " + std::to_string(c.offset));
    EXPECT_EQ(handler->ClampReadCount(c.count, entry, c.offset), c.cut);
  }
  IOUnit::Release(unit);
}
