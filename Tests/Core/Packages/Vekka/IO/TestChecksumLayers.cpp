// MD5 block validation of archived files and the whole-file checksum layer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace System_Vekka;

// Checks the layer that validates archived data against MD5 digests per block, and the layer that
// sums a whole file while it is read. The helpers make repeatable bytes, compute the expected
// digest table independently and count error records. TestArchive puts a memory unit over an image
// buffer, so tests can damage bytes beneath the layers or inspect what was written. Damage is done
// before the file is opened, and units are released before the archive whose buffer they use. The
// error chain is shared state, cleared where a test counts records or leaves some behind.
Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Builds the table the layer is expected to hold: 16 bytes per block, with the last block hashed
// at its real length. For 1690 bytes and blocks of 512 the lengths are 512, 512, 512 and 154,
// giving 4 digests or 64 bytes. An empty region gives an empty table.
Bytes Digests(const Bytes& region, uint32_t blockSize) {
  Bytes out;
  for (size_t at = 0; at < region.size(); at += blockSize) {
    uint8_t d[16];
    Kestrune::Hash::MD5(d, region.data() + at, static_cast<uint32_t>(std::min<size_t>(blockSize, region.size() - at)));
    out.insert(out.end(), d, d + 16);
  }
  return out;
}

// Walks the chain from the newest record back through previous and counts the texts that start
// with the prefix. Records accumulate, so a caller that wants the count for one read must clear
// the chain first.
size_t CountTexts(const char* prefix) {
  size_t n = 0;
  for (auto* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
    if (r->text && std::strncmp(r->text, prefix, std::strlen(prefix)) == 0) ++n;
  return n;
}

// An archive over an in-memory image, with MD5 blocks and whole-file checksums.
class TestArchive final : public ArchiveIO, public ChecksumArchive {
 public:
  explicit TestArchive(const Bytes& image, uint32_t md5BlockSize = 512, uint32_t checksumFlags = 0)
      : md5BlockSize_(md5BlockSize), checksumFlags_(checksumFlags), buffer_(static_cast<uint32_t>(image.size())) {
    if (!image.empty()) std::memcpy(buffer_.data, image.data(), image.size());
    // The unit works directly on buffer_, so bytes written through GetArchiveFile show up in
    // ImageBytes, and bytes changed through Image are what later reads see.
    IOUnit::CreateMemoryFile(&file_, &buffer_);
  }
  // The destructor body runs before the members are destroyed, so the unit is released while
  // buffer_ still exists.
  ~TestArchive() { IOUnit::Release(file_); }

  IOUnit* GetArchiveFile() override { return file_; }
  uint32_t GetSectorSize() override { return 4096; }
  uint32_t GetMD5BlockSize() override { return md5BlockSize_; }
  uint64_t GetArchiveStart() override { return 0; }
  bool IsWritable() override { return false; }
  // References are not counted: the archive lives as long as the scope that declares it, so units
  // opened on it must be released earlier.
  void AddReference() override {}
  bool Dereference() override { return true; }
  uint32_t GetChecksumFlags() override { return checksumFlags_; }
  // Keeps only the latest entry, while stores counts the calls, so a test can tell one store from
  // repeated ones.
  bool StoreChecksumEntry(uint32_t blockIndex, const VKAFileEntry& entry) override {
    ++stores;
    storedIndex = blockIndex;
    stored = entry;
    return true;
  }

  uint8_t* Image() { return buffer_.data; }
  Bytes ImageBytes() const { return Bytes(buffer_.data, buffer_.data + buffer_.size); }

  int stores = 0;
  uint32_t storedIndex = 0;
  VKAFileEntry stored;

 private:
  uint32_t md5BlockSize_;
  uint32_t checksumFlags_;
  Kestrune::Util::Buffer<0, uint8_t> buffer_;
  IOUnit* file_ = nullptr;
};

// The region does not start at 0, so a lookup that dropped the base would land in the 0xEE prefix
// and fail its digest.
constexpr uint64_t kRegionAt = 100;
constexpr uint32_t kB = 512;

// prefix, region (3.3 blocks), digest table.
struct ValidatedFile {
  // The same size and seed as the image built in the constructor, so this copy equals the stored
  // region and stays intact when a test damages the image.
  Bytes data = Pattern(1690, 11);
  TestArchive archive;
  IOUnit* unit = nullptr;

  ValidatedFile() : archive(Image(Pattern(1690, 11))) {}
  // Lays out the prefix at 0..99, the region at 100..1789 and its 64-byte digest table at
  // 1790..1853, directly behind the data.
  static Bytes Image(const Bytes& data) {
    Bytes image(kRegionAt, 0xEE);
    image.insert(image.end(), data.begin(), data.end());
    Bytes table = Digests(data, kB);
    image.insert(image.end(), table.begin(), table.end());
    return image;
  }
  // Opens the region as an uncompressed file, then attaches validation to the opened object. A
  // test that damages the image does so before this call. If attaching fails, the unit is still
  // held and the destructor releases it.
  bool Open() {
    VKAFileEntry entry;
    entry.offset = kRegionAt;
    entry.storedSize = entry.size = data.size();
    entry.flags = kFileExists;
    if (!IOUnit::OpenArchivedFile("file.bin", &archive, 0, &entry, 3, kLayerArchivedFile, &unit)) return false;
    return AttachMD5Validation(unit->Object(), kB, 0);
  }
  ~ValidatedFile() { IOUnit::Release(unit); }
};

TEST(MD5Validation, ReadPatternsValidateAndReturnTheData) {
  ValidatedFile f;
  ASSERT_TRUE(f.Open());
  struct Case { uint64_t offset; uint32_t count; const char* what; };
  // The ranges cover each way a read can meet block edges. For example 500 + 700 takes the last 12
  // bytes of block 0, all 512 of block 1 and the first 176 of block 2. Block 3 starts at 1536 and
  // holds only 154 bytes.
  const Case cases[] = {
      {0, 1690, "whole region"},          {20, 10, "10 bytes in one block"},
      {500, 700, "partial head and tail"}, {300, 1390, "partial head to the end"},
      {1536, 154, "short last block"},    {1600, 50, "inside the short last block"},
      {512, 512, "one aligned block"},    {0, 1536, "whole blocks"},
      {511, 2, "across a block edge"},    {1535, 155, "last full byte to the end"},
      {1, 1688, "all but the ends"},
  };
  for (const Case& c : cases) {
    Bytes got(c.count);
    uint32_t n = 0;
    ASSERT_TRUE(IOUnit::Read(f.unit, got.data(), c.offset, c.count, &n)) << c.what;
    EXPECT_EQ(n, c.count) << c.what;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), f.data.begin() + static_cast<long>(c.offset))) << c.what;
  }
}

TEST(MD5Validation, AFlippedByteFailsItsBlockAfterThreeRepairAttempts) {
  ValidatedFile f;
  f.archive.Image()[kRegionAt + 700] ^= 0x40;  // block 1
  ASSERT_TRUE(f.Open());
  // Starts from an empty chain, so the counts below belong to this test's reads alone.
  Kestrune::File::SetErrorChain(nullptr);
  Bytes got(100);
  EXPECT_TRUE(IOUnit::Read(f.unit, got.data(), 0, 100, nullptr));     // block 0 is good
  EXPECT_TRUE(IOUnit::Read(f.unit, got.data(), 1100, 100, nullptr));  // block 2 is good
  // Bytes 650..749 lie wholly in block 1 (512..1023), the one with the flipped byte at 700.
  EXPECT_FALSE(IOUnit::Read(f.unit, got.data(), 650, 100, nullptr));
  // A single failing read leaves one record per attempt, while the outer failure below is recorded
  // once, with block 1 and offset 650.
  EXPECT_EQ(CountTexts("ValidateBlock - ValidateBlock fail"), 3u);
  EXPECT_EQ(CountTexts("ValidateRead - InitializeMD5Buffer fail 1 650"), 1u);
  bool code1006 = false;
  for (auto* r = Kestrune::File::GetErrorChain(); r; r = r->previous)
    if (r->code == 1006 && r->category == Kestrune::File::kCategoryArchive) code1006 = true;
  EXPECT_TRUE(code1006);
  Bytes whole(1690);
  // One bad block among four is enough to fail a read of the whole region.
  EXPECT_FALSE(IOUnit::Read(f.unit, whole.data(), 0, 1690, nullptr));
  Kestrune::File::SetErrorChain(nullptr);
}

TEST(MD5Validation, AFlippedDigestIsCaughtToo) {
  ValidatedFile f;
  // The table begins at region offset 1690, so entry 3 starts 48 bytes into it. The data itself is
  // intact; only reads that touch block 3 (1536..1689) may fail.
  f.archive.Image()[kRegionAt + 1690 + 16 * 3 + 5] ^= 1;  // digest of the short last block
  ASSERT_TRUE(f.Open());
  Bytes got(10);
  EXPECT_TRUE(IOUnit::Read(f.unit, got.data(), 0, 10, nullptr));
  EXPECT_FALSE(IOUnit::Read(f.unit, got.data(), 1680, 10, nullptr));
  Kestrune::File::SetErrorChain(nullptr);
}

// A repair handler that puts the good byte back, as repair on demand would after a download.
struct FixingHandler : Kestrune::Vekka::VkaErrorHandler {
  // The layer gets its handler from a maker that takes no arguments, so the test shares the image
  // and the call count through statics and must set both before opening.
  static inline uint8_t* image = nullptr;
  static inline int calls = 0;
  bool OnMD5BlockError(IOUnitObject*, const void* data, uint64_t, uint32_t block, uint32_t blockSize, uint32_t length,
                       uint8_t*) override {
    ++calls;
    // This toggles the bit, so a second call would damage the byte again; the test therefore also
    // checks that exactly one call was made.
    image[kRegionAt + 700] ^= 0x40;
    // Refreshes the caller's copy of the block as well as the image. Block 1 is copied from image
    // offset 100 + 512 = 612. Widening before the multiplication keeps the offset from wrapping at
    // 32 bits.
    std::memcpy(const_cast<void*>(data), image + kRegionAt + uint64_t{block} * blockSize, length);
    return true;
  }
};

TEST(MD5Validation, ABadBlockReachesTheRepairHookAndARepairedBlockReads) {
  ValidatedFile f;
  f.archive.Image()[kRegionAt + 700] ^= 0x40;
  FixingHandler::image = f.archive.Image();
  FixingHandler::calls = 0;
  SetMD5RepairHandlerMaker([]() -> Kestrune::Vekka::VkaErrorHandler* { return new FixingHandler(); });
  const bool opened = f.Open();
  // The maker is global, so it is cleared before the assertion, which could otherwise leave the
  // test with it still set. The read below still reaches the handler, so the handler is made
  // during Open.
  SetMD5RepairHandlerMaker(nullptr);
  ASSERT_TRUE(opened);
  Bytes got(700);
  ASSERT_TRUE(IOUnit::Read(f.unit, got.data(), 500, 700, nullptr));  // the bad block is the partial head's neighbour
  EXPECT_EQ(FixingHandler::calls, 1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), f.data.begin() + 500));
  Kestrune::File::SetErrorChain(nullptr);
}

TEST(MD5Validation, UntrustedSizesAreRefused) {
  VKAFileEntry entry;
  entry.storedSize = entry.size = 1000;
  for (int32_t bad : {0, -512, 1, 16, 511, kMaxMD5BlockSize + 1})
    EXPECT_EQ(OpenMD5ValidationUnit(&entry, bad, 0), nullptr) << bad;
  // At 512 bytes a block, 2^62 bytes would need 2^53 digests, a table of 2^57 bytes.
  entry.storedSize = entry.size = uint64_t{1} << 62;  // a digest table far beyond any we write
  EXPECT_EQ(OpenMD5ValidationUnit(&entry, kB, 0), nullptr);

  // A request that runs past the region fails without touching digests beyond the table.
  ValidatedFile f;
  ASSERT_TRUE(f.Open());
  // Validation sits beneath the file's object, so the validator is found through the unit of that
  // object's handler.
  MD5BlockValidator* v = GetMD5Validator(f.unit->Object()->handler->unit);
  ASSERT_NE(v, nullptr);
  // With 1000 bytes there are digests for blocks 0 and 1 only, while the read below runs to 1200
  // and would need block 2.
  v->dataSize = 1000;  // as if the entry claimed less than the handler reads
  Bytes got(800);
  EXPECT_FALSE(IOUnit::Read(f.unit, got.data(), 500, 700, nullptr));
  Kestrune::File::SetErrorChain(nullptr);
}

// A bare validation unit over the archive's memory unit, as a writer uses it.
struct ValidationWriter {
  // Declared before unit, so it is destroyed after it: closing the unit can still write the digest
  // table into this archive.
  TestArchive archive{Bytes(kRegionAt, 0xEE)};
  IOUnit unit;
  explicit ValidationWriter(uint32_t flags = kIOOpenWriter) {
    VKAFileEntry entry;
    IOUnitObject* object = OpenMD5ValidationUnit(&entry, kB, flags);
    // Leaves unit empty on failure; the test checks Empty before it writes.
    if (!object) return;
    object->handler = new IOHandler(object, *archive.GetArchiveFile(), kRegionAt);
    unit = IOUnit(object);
    // Write passes offsets counted from the archive's start, so the validator needs the same base
    // to find the block: 100 is byte 0 of block 0.
    SetMD5ValidatorBase(unit, kRegionAt);
  }
  bool Write(const Bytes& data, uint64_t at) { return IOUnit::Write(&unit, data.data(), kRegionAt + at, static_cast<uint32_t>(data.size())); }
};

TEST(MD5Validation, WrittenDigestTablesEqualARecomputation) {
  struct Piece { uint64_t at; uint32_t count; };
  // In the third plan the rewrites touch block 0 and then blocks 1 to 3, so digests of finished
  // blocks must be renewed. Its 2100 bytes need 5 digests, making an image of 100 + 2100 + 80 =
  // 2280 bytes.
  const std::vector<std::vector<Piece>> plans = {
      {{0, 300}, {300, 300}, {600, 1000}, {1600, 90}},  // sequential, odd pieces
      {{0, 700}, {1500, 600}},                          // a gap from 700 to 1500
      {{0, 2100}, {300, 100}, {1000, 1024}},            // rewrites inside written data
      {{1030, 5}},                                      // gap from 0, partial block
      {{0, 512}, {512, 512}},                           // whole blocks
  };
  uint32_t seed = 1;
  for (const auto& plan : plans) {
    ValidationWriter w;
    ASSERT_FALSE(w.unit.Empty());
    Bytes expected;
    for (const Piece& p : plan) {
      const Bytes data = Pattern(p.count, seed++);
      ASSERT_TRUE(w.Write(data, p.at)) << p.at;
      // Grows only, and fills any gap with zeros, so the digests expected over a gap are those of
      // zero bytes.
      if (expected.size() < p.at + p.count) expected.resize(p.at + p.count, 0);
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(p.at));
    }
    IOUnit::Reset(&w.unit);  // Close writes the table behind the data
    const Bytes image = w.archive.ImageBytes();
    Bytes table = Digests(expected, kB);
    ASSERT_EQ(image.size(), kRegionAt + expected.size() + table.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + kRegionAt));
    EXPECT_TRUE(std::equal(table.begin(), table.end(), image.begin() + static_cast<long>(kRegionAt + expected.size())));
  }
}

TEST(MD5Validation, AWritersZeroDigestPassesAndAReaderRejectsIt) {
  for (uint32_t flags : {uint32_t{kIOOpenWriter}, uint32_t{0}}) {
    Bytes image(kRegionAt, 0);
    const Bytes data = Pattern(600, 5);
    image.insert(image.end(), data.begin(), data.end());
    image.resize(image.size() + 32, 0);  // two all-zero digests
    TestArchive archive(image);
    VKAFileEntry entry;
    entry.storedSize = entry.size = 600;
    IOUnitObject* object = OpenMD5ValidationUnit(&entry, kB, flags);
    ASSERT_NE(object, nullptr);
    object->handler = new IOHandler(object, *archive.GetArchiveFile(), kRegionAt);
    IOUnit unit(object);
    Bytes got(100);
    // Bytes 520..569 lie in block 1, whose stored digest is all zeros. The writer's read is
    // expected to succeed and the reader's to fail.
    EXPECT_EQ(IOUnit::Read(&unit, got.data(), 520, 50, nullptr), flags != 0);
    GetMD5Validator(unit)->writer = 0;  // nothing to write back
    Kestrune::File::SetErrorChain(nullptr);
  }
}

// 16385 bytes are one full block of 16384 and a block of a single byte, hence two digests and 32
// bytes of table. Only the table is compared.
TEST(MD5Validation, RegionDigestsOfAByteOverABlockAreTwoEntries) {
  TestArchive archive({});
  Bytes region = Pattern(16385, 2);
  const Bytes expected = Digests(region, 16384);
  ASSERT_TRUE(WriteRegionDigests(archive.GetArchiveFile(), region.data(), 16385, 16385, 16384));
  const Bytes image = archive.ImageBytes();
  ASSERT_EQ(image.size(), 16385u + 32u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + 16385));
  // A region shorter than its table still gets the whole digest, without writing past the buffer.
  TestArchive small({});
  Bytes tiny = Pattern(5, 3);
  const Bytes tinyDigest = Digests(tiny, 512);
  ASSERT_TRUE(WriteRegionDigests(small.GetArchiveFile(), tiny.data(), 5, 5, 512));
  const Bytes smallImage = small.ImageBytes();
  ASSERT_EQ(smallImage.size(), 21u);
  EXPECT_TRUE(std::equal(tinyDigest.begin(), tinyDigest.end(), smallImage.begin() + 5));
}

// ---- Checksum layer

struct ChecksummedFile {
  Bytes data = Pattern(3000, 21);
  TestArchive archive;
  IOUnit* unit = nullptr;
  // Passes 0 as the MD5 block size, unlike the 512 used above, and asks for the checksum layer. A
  // failed open leaves unit null, which the tests check first.
  explicit ChecksummedFile(uint32_t flags) : archive(Pattern(3000, 21), 0, flags) {
    VKAFileEntry entry;
    entry.storedSize = entry.size = data.size();
    entry.flags = kFileExists;
    IOUnit::OpenArchivedFile("c.bin", &archive, 0, &entry, 7, kLayerArchivedFile | kLayerChecksum, &unit);
  }
  ~ChecksummedFile() { IOUnit::Release(unit); }
  bool Read(uint64_t at, uint32_t count) {
    Bytes got(count);
    return IOUnit::Read(unit, got.data(), at, count, nullptr);
  }
};

// The layer takes bytes only in file order. The reads advance it to 1000, then not at all because
// 1000..1999 is missing, then to 1500, then not at all, and finally to 3000, where the entry is
// stored once.
TEST(ChecksumLayer, OrderedBytesAreFedOnceAndTheEntryIsStored) {
  for (uint32_t flags : {kChecksumCRC, kChecksumMD5, kChecksumCRC | kChecksumMD5}) {
    ChecksummedFile f(flags);
    ASSERT_NE(f.unit, nullptr);
    ASSERT_TRUE(f.Read(0, 1000));
    ASSERT_TRUE(f.Read(2000, 500));  // beyond the bytes taken: ignored
    ASSERT_TRUE(f.Read(500, 1000));  // overlaps: only 1000..1500 is new
    ASSERT_TRUE(f.Read(0, 1500));    // all seen: ignored
    EXPECT_EQ(f.archive.stores, 0);
    ASSERT_TRUE(f.Read(1500, 1500));
    EXPECT_EQ(f.archive.stores, 1);
    EXPECT_EQ(f.archive.storedIndex, 7u);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())));
    uint8_t md5[16];
    Kestrune::Hash::MD5(md5, f.data.data(), static_cast<uint32_t>(f.data.size()));
    // A checksum whose flag is not set stays zero in the stored entry.
    EXPECT_EQ(f.archive.stored.crc, (flags & kChecksumCRC) ? crc : 0u);
    uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(f.archive.stored.md5, (flags & kChecksumMD5) ? md5 : zero, 16));
  }
}

TEST(ChecksumLayer, AnArchiveWithoutChecksumFlagsStoresNothing) {
  ChecksummedFile f(0);
  ASSERT_NE(f.unit, nullptr);
  ASSERT_TRUE(f.Read(0, 3000));
  EXPECT_EQ(f.archive.stores, 0);
}

}  // namespace
