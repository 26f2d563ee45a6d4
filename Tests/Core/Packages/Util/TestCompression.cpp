// The compression dispatch and the library-backed codecs (zlib, bzip2, LZMA), checked against the bare
// library calls and the xz tool as independent decoders.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/Packages/Util/CompressionTestData.h"
#include "Kestrune/Util/Compression.h"

namespace {

using namespace CompressionTestData;
namespace SC = System_SComp;

// Outcome of one SC::Compress call. The flag starts at 0xEE, a value the tests never expect, so a
// call that leaves it unwritten cannot pass for one that set 0 or 1.
struct Compressed {
  Bytes block;
  uint8_t needsChecksum = 0xEE;
  bool ok = false;
};

// Size goes in as the capacity and comes back as the block length. The buffer has one byte more
// than the input, so a codec that grows the data by a byte has room to show it, and empty data
// still gives a valid destination pointer. The block is cut to the returned size even when the
// call fails, so check ok before using it.
Compressed CompressList(const Bytes& data, std::vector<uint16_t> list) {
  Compressed c;
  c.block.assign(data.size() + 1, 0xCC);
  uint32_t size = static_cast<uint32_t>(c.block.size());
  c.ok = SC::Compress(c.block.data(), &size, &c.needsChecksum, data.data(), static_cast<uint32_t>(data.size()),
                      static_cast<uint32_t>(list.size()), list.data());
  c.block.resize(size);
  return c;
}

// Capacity is more than a limit: a block exactly as long as the capacity is taken as stored and
// copied. Callers that expect a round trip must therefore pass the original data length. Out is
// trimmed to the decoded length only on success; after a failure it keeps the full capacity.
bool DecompressTo(const Bytes& block, uint32_t capacity, Bytes* out) {
  out->assign(capacity, 0xCC);
  uint32_t size = capacity;
  const bool ok = SC::Decompress(out->data(), &size, block.data(), static_cast<uint32_t>(block.size()));
  if (ok) out->resize(size);
  return ok;
}

struct NamedInput {
  const char* name;
  Bytes data;
};

std::vector<NamedInput> Inputs() {
  return {{"one byte", Bytes{0x41}},
          {"two bytes", Bytes{0, 0}},
          {"incompressible 16K", Random(16384)},
          {"repetitive 16K", Repetitive(16384)},
          {"text 16K", Text(16384)},
          {"binary 16K", Binary(16384)},
          {"sparse 16K", Sparse(16384)},
          {"mixed 64K", Mixed(65536)},
          {"zeros 64K", Bytes(65536, 0)},
          {"text 300", Text(300)}};
}

// The low byte of an entry is the method that the block records, so 0x0002, 0x0102 and 0x0202 all
// give blocks that start with 0x02. The last three lists hold several entries and make the methods
// compete.
const std::vector<std::vector<uint16_t>>& Lists() {
  static const std::vector<std::vector<uint16_t>> lists = {
      {0x0002}, {0x0102}, {0x0202}, {0x0008}, {0x0010}, {0x0012}, {0x0020}, {0x0022}, {0x0030},
      {0x0020, 0x0002}, {0x0002, 0x0010, 0x0012}, {0x0030, 0x0022, 0x0020, 0x0008, 0x0012}};
  return lists;
}

TEST(CompressionDispatch, RoundTripsEveryMethodAndListOverTheInputTable) {
  for (const auto& input : Inputs()) {
    for (const auto& list : Lists()) {
      SCOPED_TRACE(std::string(input.name) + " list[0]=" + std::to_string(list[0]) + " entries=" +
                   std::to_string(list.size()));
      const Compressed c = CompressList(input.data, list);
      ASSERT_TRUE(c.ok);
      ASSERT_LE(c.block.size(), input.data.size());
      // Equal length is the only sign of a stored block. It has no method byte in front, so its
      // first byte is data and must not be compared with the list.
      if (c.block.size() == input.data.size()) {
        EXPECT_EQ(c.block, input.data);
        EXPECT_EQ(c.needsChecksum, 1);
      } else {
        bool listed = false;
        // Only the low byte is compared: entry 0x0102 matches a block that starts with 0x02.
        for (uint16_t e : list) listed |= (e & 0xFF) == c.block[0];
        EXPECT_TRUE(listed);
        const uint8_t m = c.block[0];
        // Blocks of zlib (0x02), bzip2 (0x10) and LZMA (0x12) clear the flag; blocks of the other
        // methods, like stored data, set it to 1.
        EXPECT_EQ(c.needsChecksum, (m == 0x02 || m == 0x10 || m == 0x12) ? 0 : 1);
      }
      Bytes out;
      ASSERT_TRUE(DecompressTo(c.block, static_cast<uint32_t>(input.data.size()), &out));
      EXPECT_EQ(out, input.data);
    }
  }
}

TEST(CompressionDispatch, EmptyDataIsStoredAndAnEmptyBlockIsRefused) {
  const Bytes empty;
  for (const auto& list : Lists()) {
    const Compressed c = CompressList(empty, list);
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(c.block.empty());
  }
  ClearErrors();
  uint8_t out[4];
  uint32_t size = 4;
  // A length of zero is refused before any method byte could matter. The two numbers in the
  // message are the capacity and the block length, here 4 and 0.
  EXPECT_FALSE(SC::Decompress(out, &size, out, 0));
  const PushedError e = TakeError();
  EXPECT_EQ(e.code, 87);
  EXPECT_EQ(e.category, 4u);
  EXPECT_EQ(e.text.rfind("Decompress - size error 4 0 ", 0), 0u) << e.text;
}

// The block is five bytes for a capacity of four. Its first byte is a known method, yet the error
// reported is about the sizes and not about the stream.
TEST(CompressionDispatch, CapacityBelowTheInputIsASizeError) {
  ClearErrors();
  const Bytes block = {0x02, 1, 2, 3, 4};
  uint8_t out[4];
  uint32_t size = 4;
  EXPECT_FALSE(SC::Decompress(out, &size, block.data(), 5));
  const PushedError e = TakeError();
  EXPECT_EQ(e.code, 87);
  EXPECT_EQ(e.text.rfind("Decompress - size error 4 5 ", 0), 0u) << e.text;
}

// With four bytes in and a capacity of four the block counts as stored, so the first byte is plain
// data. The values 0x00, 0x31 and 0xFF are copied here although the next test shows them refused
// as methods.
TEST(CompressionDispatch, EqualCapacityCopiesWhateverTheFirstByte) {
  for (uint8_t first : {0x00, 0x02, 0x31, 0xFF}) {
    const Bytes block = {first, 9, 8, 7};
    Bytes out;
    ASSERT_TRUE(DecompressTo(block, 4, &out));
    EXPECT_EQ(out, block);
  }
}

TEST(CompressionDispatch, UnrecognisedMethodBytesAreRefusedWithTheByteAsCode) {
  for (uint8_t method : {0x00, 0x01, 0x03, 0x21, 0x31, 0x40, 0x80, 0xFF}) {
    ClearErrors();
    const Bytes block = {method, 1, 2, 3};
    Bytes out;
    // The capacity of 64 differs from the block length of 4, which keeps the stored-data copy out
    // of the way and forces the method byte to be looked at.
    EXPECT_FALSE(DecompressTo(block, 64, &out));
    const PushedError e = TakeError();
    EXPECT_EQ(e.code, method);
    EXPECT_EQ(e.category, 4u);
    EXPECT_EQ(e.text, "System_SComp::Decompress - Unrecognized Compression Type");
  }
  ClearErrors();
  const Bytes data = Text(1000);
  // The valid zlib entry comes first and could shrink this text, but one unknown entry still fails
  // the whole call. The error code is the method, 0x31.
  const Compressed c = CompressList(data, {0x0002, 0x0031});
  EXPECT_FALSE(c.ok);
  const PushedError e = TakeError();
  EXPECT_EQ(e.code, 0x31);
  EXPECT_EQ(e.text, "System_SComp::Compress - Unrecognized Compression Type");
}

TEST(CompressionDispatch, DataNoMethodShrinksIsStored) {
  const Bytes data = Random(5000);
  const Compressed c = CompressList(data, {0x0002, 0x0010, 0x0012, 0x0020, 0x0022, 0x0030});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.block, data);
  EXPECT_EQ(c.needsChecksum, 1);
}

TEST(CompressionDispatch, EmptyListStoresTheData) {
  const Bytes data = Text(1000);
  const Compressed c = CompressList(data, {});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.block, data);
}

TEST(CompressionDispatch, ZlibBlockOfCompressibleData) {
  const Bytes data = Text(16384);
  const Compressed c = CompressList(data, {0x0002});
  ASSERT_TRUE(c.ok);
  ASSERT_LT(c.block.size(), data.size() / 2);
  EXPECT_EQ(c.block[0], 0x02);
  EXPECT_EQ(c.needsChecksum, 0);
  // The payload is a plain zlib stream.
  Bytes out(data.size());
  uLongf outSize = out.size();
  // The stream starts after the method byte, hence the offset of one and the length less one.
  ASSERT_EQ(uncompress(out.data(), &outSize, c.block.data() + 1, c.block.size() - 1), Z_OK);
  out.resize(outSize);
  EXPECT_EQ(out, data);
}

TEST(CompressionDispatch, TheShorterCandidateWinsAndTiesGoToTheLaterEntry) {
  // Sparse-friendly data: sparse beats zlib; text: zlib beats sparse.
  for (const Bytes& data : {Bytes(2000, 0), Text(2000)}) {
    const Compressed sparse = CompressList(data, {0x0020});
    const Compressed zlib = CompressList(data, {0x0002});
    const Compressed both = CompressList(data, {0x0020, 0x0002});
    // On equal sizes this picks zlib, the later entry of the combined list, so the expectation
    // follows the tie rule as well as the size rule.
    const Compressed& expected = sparse.block.size() < zlib.block.size() ? sparse : zlib;
    EXPECT_EQ(both.block, expected.block);
  }
  // Find data on which sparse and zlib give blocks of the same size: the zlib block must win.
  bool tied = false;
  for (uint32_t seed = 0; seed < 20000 && !tied; ++seed) {
    // Each seed gives 40 to 79 bytes, mostly zero, with a random byte every 1 to 12 places. Such
    // short, sparse data makes the two methods land close together. The generator's output is
    // fixed by the standard, so the search takes the same course on each run.
    std::mt19937 rng(seed);
    Bytes data(40 + rng() % 40, 0);
    for (size_t i = 0; i < data.size(); i += 1 + rng() % 12) data[i] = static_cast<uint8_t>(rng());
    const Compressed sparse = CompressList(data, {0x0020});
    const Compressed zlib = CompressList(data, {0x0002});
    // Two blocks as long as the data are both stored and identical, so such a tie would not show
    // which entry won.
    if (sparse.block.size() != zlib.block.size() || sparse.block.size() == data.size()) continue;
    tied = true;
    // Both orders are tried on the same data, which proves that position in the list decides and
    // not a preference for one method.
    EXPECT_EQ(CompressList(data, {0x0020, 0x0002}).block, zlib.block);
    EXPECT_EQ(CompressList(data, {0x0002, 0x0020}).block, sparse.block);
  }
  // Without this check a search that found no tie would pass without having tested the rule.
  EXPECT_TRUE(tied);
}

// Alone, entry 0x0008 leaves the data stored. Beside another method it must not alter the block,
// whether it stands before or after that method.
TEST(CompressionDispatch, ImplodeEntriesNeverChangeTheResult) {
  for (const Bytes& data : {Text(4096), Bytes(4096, 0), Random(100)}) {
    EXPECT_EQ(CompressList(data, {0x0008}).block, data);
    EXPECT_EQ(CompressList(data, {0x0002, 0x0008}).block, CompressList(data, {0x0002}).block);
    EXPECT_EQ(CompressList(data, {0x0008, 0x0010}).block, CompressList(data, {0x0010}).block);
  }
}

TEST(CompressionDispatch, InPlaceCompressionGivesTheSameBytes) {
  for (const Bytes& data : {Text(16384), Sparse(16384), Random(3000), Mixed(20000)}) {
    for (const auto& list : Lists()) {
      const Compressed separate = CompressList(data, list);
      Bytes buffer = data;
      uint32_t size = static_cast<uint32_t>(buffer.size());
      uint8_t needsChecksum = 0xEE;
      // Source and destination are the same buffer, with a capacity equal to the input length and
      // so one byte less than CompressList gives. Candidates tried along the list must not spoil
      // the source for later ones, and data that ends up stored must come back intact.
      ASSERT_TRUE(SC::Compress(buffer.data(), &size, &needsChecksum, buffer.data(), size,
                               static_cast<uint32_t>(list.size()), list.data()));
      buffer.resize(size);
      EXPECT_EQ(buffer, separate.block);
      EXPECT_EQ(needsChecksum, separate.needsChecksum);
    }
  }
}

// The sector reader reads the stored bytes into the tail of the output area and expands them to its
// start: the output overlaps the input and starts before it.
TEST(CompressionDispatch, DecompressesIntoAnAreaThatOverlapsTheBlock) {
  const Bytes data = Mixed(16384, 9);
  for (const auto& list : Lists()) {
    const Compressed c = CompressList(data, list);
    // Shift 0 puts the block at the very start of the output; the other shift makes it end where
    // the area ends. For 16384 bytes packed into 6000 that shift would be 10384. A stored block
    // fills the area, so both shifts are then 0.
    for (size_t shift : {size_t{0}, data.size() - c.block.size()}) {
      Bytes area(data.size(), 0xCC);
      std::memcpy(area.data() + shift, c.block.data(), c.block.size());
      uint32_t size = static_cast<uint32_t>(area.size());
      ASSERT_TRUE(SC::Decompress(area.data(), &size, area.data() + shift, static_cast<uint32_t>(c.block.size())));
      ASSERT_EQ(size, data.size());
      EXPECT_EQ(area, data);
    }
  }
}

TEST(CompressionDispatch, TruncatedBlocksFail) {
  const Bytes data = Mixed(16384, 11);
  for (uint8_t method : {0x02, 0x10, 0x12, 0x20, 0x22, 0x30}) {
    const Compressed c = CompressList(data, {method});
    // Makes sure the method really shrank the data. A stored block would have no stream to cut.
    ASSERT_EQ(c.block[0], method);
    // The cuts run from a single lost byte to a block of only two bytes, the method byte and one
    // more, so both the end of a stream and its beginning are tested.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{7}, c.block.size() / 2, c.block.size() - 2}) {
      SCOPED_TRACE("method " + std::to_string(method) + " cut " + std::to_string(cut));
      const Bytes truncated(c.block.begin(), c.block.end() - static_cast<std::ptrdiff_t>(cut));
      Bytes out;
      const bool ok = DecompressTo(truncated, static_cast<uint32_t>(data.size()), &out);
      // The LZMA stream carries no end mark: losing flush bytes that the last symbols do not need
      // still gives the whole data, never less.
      if (method == 0x12 && ok) {
        EXPECT_EQ(out, data);
      } else {
        EXPECT_FALSE(ok);
      }
    }
  }
}

// The capacity is half the original length. Apart from LZMA, a decoder must report failure and not
// hand back a cut-down result as if it were whole.
TEST(CompressionDispatch, OutputLargerThanTheCapacityFails) {
  const Bytes data = Text(8192);
  for (uint8_t method : {0x02, 0x10, 0x12, 0x20, 0x22, 0x30}) {
    const Compressed c = CompressList(data, {method});
    Bytes out;
    const bool ok = DecompressTo(c.block, 4096, &out);
    if (method == 0x12) {
      // LZMA decodes up to the capacity (its stored size is not consulted): the first 4096 bytes.
      ASSERT_TRUE(ok);
      EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 4096));
    } else {
      EXPECT_FALSE(ok) << int{method};
    }
  }
}

TEST(CompressionZlib, WindowBitsAndLevelsFollowTheSizeAndParameter) {
  // Reads the settings back from the two-byte zlib header. The high half of the first byte is the
  // window bits less 8, so 0x78 means 15 bits; the top two bits of the second byte are the level
  // class. The lambda returns a value, so it can use EXPECT but not ASSERT, which returns nothing.
  auto header = [](const Bytes& data, uint8_t parameter) {
    Bytes out(data.size());
    uint32_t size = static_cast<uint32_t>(out.size());
    // Starts at a nonzero value so that the check for 0 proves the call wrote it.
    uint32_t reserved = 7;
    EXPECT_TRUE(SC::CompressZlib(out.data(), &size, data.data(), static_cast<uint32_t>(data.size()), &reserved,
                                 parameter));
    EXPECT_EQ(reserved, 0u);
    return std::pair<int, int>{out[0] >> 4, out[1] >> 6};  // window bits - 8, level class
  };
  // For these inputs the window is the smallest power of two that holds the data: 300 fits in 512
  // (9 bits), 1024 in 10 bits, 16384 in 14, and 20000 needs 32768 (15 bits).
  EXPECT_EQ(header(Text(300), 0).first, 9 - 8);
  EXPECT_EQ(header(Text(1024), 0).first, 10 - 8);
  EXPECT_EQ(header(Text(16384), 0).first, 14 - 8);
  EXPECT_EQ(header(Text(20000), 0).first, 15 - 8);
  EXPECT_EQ(header(Text(5000), 2).second, 0);  // level 1: fastest
  EXPECT_EQ(header(Text(5000), 0).second, 2);  // the library's default level
  EXPECT_EQ(header(Text(5000), 1).second, 3);  // level 9: best
}

// Small buffers and whole sectors are made by two codecs: every stream is a zlib stream that zlib's own
// decoder reads back, and the reader takes zlib's own streams.
TEST(CompressionZlib, StreamsOfEverySizeAreZlibStreamsBothWays) {
  for (const size_t size : {size_t{300}, size_t{3000}, size_t{4096}, size_t{16384}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const Bytes data = Text(size, static_cast<uint32_t>(size));
    Bytes packed(size);
    uint32_t packedSize = static_cast<uint32_t>(packed.size());
    uint32_t reserved = 0;
    ASSERT_TRUE(SC::CompressZlib(packed.data(), &packedSize, data.data(), static_cast<uint32_t>(size), &reserved, 0));
    Bytes back(size);
    uLongf backSize = back.size();
    ASSERT_EQ(uncompress(back.data(), &backSize, packed.data(), packedSize), Z_OK);
    EXPECT_EQ(backSize, size);
    EXPECT_EQ(back, data);

    Bytes theirs(compressBound(size));
    uLongf theirSize = theirs.size();
    ASSERT_EQ(compress2(theirs.data(), &theirSize, data.data(), size, 9), Z_OK);
    Bytes ours(size);
    uint32_t oursSize = static_cast<uint32_t>(ours.size());
    ASSERT_TRUE(SC::DecompressZlib(ours.data(), &oursSize, theirs.data(), static_cast<uint32_t>(theirSize)));
    EXPECT_EQ(oursSize, size);
    EXPECT_EQ(ours, data);
    // A damaged stream does not decode.
    theirs[theirSize / 2] ^= 0x40;
    oursSize = static_cast<uint32_t>(ours.size());
    // Passes if the decoder refuses the stream or if it yields different bytes; it fails only when
    // decoding succeeds with the right data. The buffer still holds the good result of the earlier
    // call, but a refusal ends the condition before the comparison.
    EXPECT_FALSE(SC::DecompressZlib(ours.data(), &oursSize, theirs.data(), static_cast<uint32_t>(theirSize)) &&
                 ours == data);
  }
}

// Random data cannot be packed into half its length. Besides failing, the call must leave the size
// at the capacity it was given, for a small and a larger input.
TEST(CompressionZlib, CompressorThatCannotFitLeavesTheCapacity) {
  for (const uint32_t length : {1000u, 8192u}) {
    const Bytes data = Random(length);
    Bytes out(length / 2);
    uint32_t size = length / 2;
    uint32_t reserved = 0;
    EXPECT_FALSE(SC::CompressZlib(out.data(), &size, data.data(), length, &reserved, 0)) << length;
    EXPECT_EQ(size, length / 2);
  }
}

TEST(CompressionBzip2, PayloadIsAPlainBzip2Stream) {
  const Bytes data = Binary(16384);
  const Compressed c = CompressList(data, {0x0010});
  ASSERT_EQ(c.block[0], 0x10);
  Bytes out(data.size());
  unsigned int outSize = static_cast<unsigned int>(out.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &outSize,
                                       reinterpret_cast<char*>(const_cast<uint8_t*>(c.block.data() + 1)),
                                       static_cast<unsigned int>(c.block.size() - 1), 0, 0),
            BZ_OK);
  out.resize(outSize);
  EXPECT_EQ(out, data);

  // And a stream made by the bare library decodes through the dispatch.
  Bytes packed(data.size() + 1000);
  // One byte at the front is kept for the method. bzip2 needs at most 1% plus 600 bytes beyond the
  // input, about 764 here, so the 1000 spare bytes are enough.
  unsigned int packedSize = static_cast<unsigned int>(packed.size() - 1);
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data() + 1), &packedSize,
                                     reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                     static_cast<unsigned int>(data.size()), 1, 0, 0),
            BZ_OK);
  packed[0] = 0x10;
  packed.resize(packedSize + 1);
  Bytes back;
  ASSERT_TRUE(DecompressTo(packed, static_cast<uint32_t>(data.size()), &back));
  EXPECT_EQ(back, data);
}

// Runs a shell command with the given bytes on its standard input and returns its standard output.
bool RunFilter(const std::string& command, const Bytes& input, Bytes* output) {
  // Must be a writable array, since mkstemp replaces the X characters with the name it chose.
  char inPath[] = "/tmp/kestrune-comp-XXXXXX";
  const int fd = mkstemp(inPath);
  if (fd < 0) return false;
  const bool wrote = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(fd);
  if (!wrote) return false;
  FILE* pipe = popen((command + " < " + inPath).c_str(), "r");
  if (!pipe) return false;
  output->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->insert(output->end(), chunk, chunk + n);
  // Called after the output is read to its end. It waits for the command to finish, so the input
  // file can be removed afterwards.
  const int status = pclose(pipe);
  unlink(inPath);
  return status == 0;
}

TEST(CompressionLzma, BlockHeaderAndTheXzToolAsDecoder) {
  const Bytes data = Text(5000);
  Bytes block(data.size());
  uint32_t size = static_cast<uint32_t>(block.size());
  uint32_t reserved = 3;
  ASSERT_TRUE(SC::CompressLzma(block.data(), &size, data.data(), 5000, &reserved, 0));
  EXPECT_EQ(reserved, 0u);
  block.resize(size);
  EXPECT_EQ(block[0], 0);
  // The three settings are packed into one byte: (2 * 5 + 0) * 9 + 3 = 93.
  EXPECT_EQ(block[1], (2 * 5 + 0) * 9 + 3);  // the encoder's defaults: lc 3, lp 0, pb 2
  // The dictionary size is little-endian in bytes 2 to 5. For 5000 bytes it is 8192, the next
  // power of two.
  EXPECT_EQ(block[2] | block[3] << 8 | block[4] << 16 | block[5] << 24, 8192);
  uint64_t stored = 0;
  // The original length follows as eight little-endian bytes, from byte 6 to byte 13, so the coded
  // data starts at byte 14.
  for (int i = 0; i < 8; ++i) stored |= uint64_t{block[6 + i]} << (8 * i);
  EXPECT_EQ(stored, 5000u);

  // Less its filter byte the block is a ".lzma" stream.
  Bytes decoded;
  ASSERT_TRUE(RunFilter("xz --format=lzma -dc", Bytes(block.begin() + 1, block.end()), &decoded));
  EXPECT_EQ(decoded, data);
}

TEST(CompressionLzma, DispatchBlocksDecodeWithTheXzTool) {
  for (const Bytes& data : {Mixed(65536), Binary(16384), Text(100)}) {
    const Compressed c = CompressList(data, {0x0012});
    ASSERT_EQ(c.block[0], 0x12);
    Bytes decoded;
    // Skips two bytes, the method byte added by the dispatch and the filter byte, to reach the
    // ".lzma" header.
    ASSERT_TRUE(RunFilter("xz --format=lzma -dc", Bytes(c.block.begin() + 2, c.block.end()), &decoded));
    EXPECT_EQ(decoded, data);
  }
}

TEST(CompressionLzma, StreamsMadeByTheXzToolDecode) {
  const Bytes data = Mixed(30000, 21);
  Bytes stream;
  ASSERT_TRUE(RunFilter("xz --format=lzma -c -6", data, &stream));
  Bytes block = {0x12, 0x00};  // method byte, filter byte
  block.insert(block.end(), stream.begin(), stream.end());
  Bytes out;
  ASSERT_TRUE(DecompressTo(block, static_cast<uint32_t>(data.size()), &out));
  EXPECT_EQ(out, data);
}

TEST(CompressionLzma, BadHeadersAreRefused) {
  const Bytes data = Text(5000);
  Bytes block(data.size());
  uint32_t size = static_cast<uint32_t>(block.size());
  uint32_t reserved = 0;
  ASSERT_TRUE(SC::CompressLzma(block.data(), &size, data.data(), 5000, &reserved, 0));
  block.resize(size);

  auto decodes = [&](const Bytes& b, uint32_t length) {
    Bytes out(5000);
    uint32_t outSize = 5000;
    return SC::DecompressLzma(out.data(), &outSize, b.data(), length);
  };
  // The unchanged block must decode first; otherwise the refusals below could have some other
  // cause.
  EXPECT_TRUE(decodes(block, static_cast<uint32_t>(block.size())));
  Bytes filtered = block;
  filtered[0] = 1;
  EXPECT_FALSE(decodes(filtered, static_cast<uint32_t>(block.size())));
  Bytes badProps = block;
  // The largest valid value is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first one out of range.
  badProps[1] = 225;
  EXPECT_FALSE(decodes(badProps, static_cast<uint32_t>(block.size())));
  // The header takes 14 bytes: 13 cuts it short, and 14 holds it whole but with no coded data
  // behind it.
  EXPECT_FALSE(decodes(block, 13));
  EXPECT_FALSE(decodes(block, 14));
}

TEST(CompressionLzma, EncoderThatCannotFitFails) {
  const Bytes data = Random(2000);
  // The capacities cover no room at all, less than the header, exactly the header, a small part of
  // the stream, and one byte less than the input.
  for (uint32_t capacity : {0u, 10u, 14u, 100u, 1999u}) {
    // The extra byte keeps the pointer valid when the capacity is 0.
    Bytes out(capacity + 1);
    uint32_t size = capacity;
    uint32_t reserved = 0;
    EXPECT_FALSE(SC::CompressLzma(out.data(), &size, data.data(), 2000, &reserved, 0));
    // After a failure the size must not be below the capacity, so it cannot be mistaken for the
    // length of a shorter result.
    EXPECT_GE(size, capacity);
  }
}

}  // namespace
