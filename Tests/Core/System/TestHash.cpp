/*
 * Checks the MD5, SHA-1, Adler-32, CRC-32 and lookup3 routines against known answers, zlib, the
 * command-line digest tools and one another. The one-shot helpers MD5Hex and SHA1Hex are pinned by
 * fixed vectors and then serve as the reference for the incremental, block-table, held-back-tail
 * and accumulator tests, so an error in them shows up in many places. Pseudo-random input comes
 * from fixed seeds, so a failing case repeats with the same bytes. The tool comparison needs a
 * writable /tmp and md5sum and sha1sum reachable through the shell.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Hash.h"
#include "System/HashInternal.h"

namespace Kestrune::Hash {
namespace {

// Writes the high four bits first in lower case, the form md5sum and sha1sum print, so digests can
// be compared as plain strings. Byte 0x0c becomes "0c", keeping its leading zero.
std::string Hex(const uint8_t* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

std::string MD5Hex(const void* data, size_t n) {
  uint8_t d[16];
  // The length is narrowed to 32 bits, so this helper suits only inputs below 4 GiB.
  MD5(d, data, static_cast<uint32_t>(n));
  return Hex(d, 16);
}

std::string SHA1Hex(const void* data, size_t n) {
  uint8_t d[20];
  SHA1(d, data, static_cast<uint32_t>(n));
  return Hex(d, 20);
}

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform. Each
// byte is the low eight bits of one draw.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The input is measured with strlen, so it can't contain a zero byte; the digest must be
// lower-case hex to match Hex.
struct Vector {
  const char* input;
  const char* digest;
};

// The 62-character input needs a second block for its padding, since 62 + 1 + 8 exceeds 64, and
// the 80-character one fills a block with data before the last.
TEST(HashMD5, PublishedVectors) {
  const Vector cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(MD5Hex(c.input, strlen(c.input)), c.digest) << c.input;
}

TEST(HashSHA1, PublishedVectors) {
  const Vector cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) EXPECT_EQ(SHA1Hex(c.input, strlen(c.input)), c.digest) << c.input;
  // A million bytes are exactly 15625 blocks of 64, so the padding takes a block of its own.
  std::string million(1000000, 'a');
  EXPECT_EQ(SHA1Hex(million.data(), million.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The portable and the instruction-based SHA-1 routines agree on every block count.
TEST(HashSHA1, PortableAndHardwareRoutinesAgree) {
  if (!Internal::SHA1HasHardware()) GTEST_SKIP() << "no SHA instructions on this processor";
  const auto data = RandomBytes(64 * 37, 7);
  for (size_t blocks : {1u, 2u, 5u, 37u}) {
    // Both routines advance a copy of the standard SHA-1 starting state. The raw words are
    // compared, so padding and byte order of the final digest play no part.
    uint32_t a[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    uint32_t b[5];
    memcpy(b, a, sizeof a);
    Internal::SHA1BlocksGeneric(a, data.data(), blocks);
    Internal::SHA1BlocksHardware(b, data.data(), blocks);
    EXPECT_EQ(0, memcmp(a, b, sizeof a)) << blocks;
  }
}

// Feeding the data in random pieces (including empty ones and pieces that straddle the 64-byte
// buffer) gives the one-shot digest.
TEST(HashIncremental, RandomSplitsMatchOneShot) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    const size_t n = rng() % 3000;
    const auto data = RandomBytes(n, static_cast<uint32_t>(round));
    // The MD5 context is usable as constructed, whereas the SHA-1 context is started by SHA1Init.
    MD5Context md5;
    SHA1Context sha;
    SHA1Init(&sha);
    for (size_t pos = 0; pos < n;) {
      // Draws 0 to 199. A zero leaves pos where it is, which feeds an empty update before the loop
      // draws again.
      size_t piece = rng() % 200;
      if (piece > n - pos) piece = n - pos;
      MD5Update(&md5, data.data() + pos, static_cast<uint32_t>(piece));
      SHA1Update(&sha, data.data() + pos, static_cast<uint32_t>(piece));
      pos += piece;
    }
    uint8_t d5[16], d1[20];
    MD5Final(&md5, d5);
    SHA1Final(&sha, d1);
    EXPECT_EQ(Hex(d5, 16), MD5Hex(data.data(), n)) << n;
    EXPECT_EQ(Hex(d1, 20), SHA1Hex(data.data(), n)) << n;
  }
}

// The digests match md5sum and sha1sum on random data around the padding boundaries.
TEST(HashTools, MatchMd5sumAndSha1sum) {
  // mkstemp writes the chosen name into this array, so it has to be writable and not a pointer to
  // a literal.
  char path[] = "/tmp/kestrune-hash-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // With 9 bytes of padding and length, 55 just fills one block and 56 spills into a second; 119
  // and 120 do the same one block later.
  for (size_t n : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 100003u}) {
    const auto data = RandomBytes(n, static_cast<uint32_t>(n));
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, n, f), n);
    // Closing flushes the buffered bytes, without which the tool could read a short file.
    fclose(f);
    for (const char* tool : {"md5sum", "sha1sum"}) {
      const std::string cmd = std::string(tool) + " " + path;
      FILE* p = popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      char out[128] = {};
      ASSERT_NE(fgets(out, sizeof out, p), nullptr);
      pclose(p);
      std::string want(out);
      // The tools print the digest, a space and then the file name; only the part before the space
      // is kept.
      want = want.substr(0, want.find(' '));
      const std::string got = tool[0] == 'm' ? MD5Hex(data.data(), n) : SHA1Hex(data.data(), n);
      EXPECT_EQ(got, want) << tool << " " << n;
    }
  }
  unlink(path);
}

// Gives each test a table of four digests over 4096-byte blocks, enough for 16384 bytes. SetUp
// fills the slots with 0xEE so that a write to the wrong slot, or by a refused call, can be seen.
class HashMD5Blocks : public ::testing::Test {
 protected:
  static constexpr uint32_t kDigests = 4;
  uint8_t digests[kDigests * 16];
  MD5BlockTable table{digests, kDigests, 4096};
  std::vector<uint8_t> data = RandomBytes(20000, 99);

  void SetUp() override { memset(digests, 0xEE, sizeof digests); }
  bool Untouched(uint32_t i) const {
    for (int k = 0; k < 16; ++k)
      if (digests[i * 16 + k] != 0xEE) return false;
    return true;
  }
};

TEST_F(HashMD5Blocks, DigestsEachBlockFromTheOffsetsBlock) {
  // Offset 8192 / 4096 selects slot 2, and the 5000 bytes split into 4096 and 904. The offset only
  // picks the slot: the data pointer already refers to the first byte to hash.
  ASSERT_TRUE(MD5Blocks(&table, data.data(), 8192, 5000));
  EXPECT_TRUE(Untouched(0));
  EXPECT_TRUE(Untouched(1));
  EXPECT_EQ(Hex(digests + 32, 16), MD5Hex(data.data(), 4096));
  EXPECT_EQ(Hex(digests + 48, 16), MD5Hex(data.data() + 4096, 904));
}

TEST_F(HashMD5Blocks, RefusesBadArgumentsAndWritesNothing) {
  struct Case {
    int32_t blockSize;
    int64_t offset;
    int32_t length;
  };
  const Case refused[] = {
      {0, 0, 100},                  // would divide by zero
      {-4096, 0, 100},              // negative block size
      {4096, -1, 100},              // negative offset
      {4096, 0, 4096 * 4 + 1},      // one digest past the table
      {4096, 4096 * 4, 1},          // starts past the table
      {4096, INT64_MAX, 1},         // index far beyond the table
      {1, 0, 5},                    // five one-byte blocks into four digests
  };
  for (const auto& c : refused) {
    // Only the block size changes between cases; the digests are not refilled, so a stray write
    // would also fail the later cases.
    table.blockSize = c.blockSize;
    EXPECT_FALSE(MD5Blocks(&table, data.data(), c.offset, c.length)) << c.blockSize << " " << c.offset;
    for (uint32_t i = 0; i < kDigests; ++i) EXPECT_TRUE(Untouched(i));
  }
}

TEST_F(HashMD5Blocks, FillsTheTableExactlyAndAcceptsEmptyLength) {
  EXPECT_TRUE(MD5Blocks(&table, data.data(), 0, 0));
  // A negative length counts as nothing to do and succeeds, unlike a negative offset.
  EXPECT_TRUE(MD5Blocks(&table, data.data(), 0, -5));
  for (uint32_t i = 0; i < kDigests; ++i) EXPECT_TRUE(Untouched(i));
  // Blocks are cut from the data pointer, not from the offset's position within its block: 100 /
  // 4096 is 0, and 16384 bytes give four full digests.
  ASSERT_TRUE(MD5Blocks(&table, data.data(), 100, 4096 * 4));  // an offset inside block 0
  for (uint32_t i = 0; i < kDigests; ++i) EXPECT_EQ(Hex(digests + 16 * i, 16), MD5Hex(data.data() + 4096 * i, 4096));
}

// Concatenation of the pieces minus the last tail bytes.
std::string ExpectedExceptTail(const std::vector<uint8_t>& all, uint32_t tail) {
  // The sizes are unsigned, so subtracting a longer tail would wrap. With 50 bytes and a tail of
  // 132 the result is 0, the digest of empty input.
  const size_t hashed = all.size() > tail ? all.size() - tail : 0;
  return SHA1Hex(all.data(), hashed);
}

TEST(HashSHA1ExceptTail, HoldsBackTheLastTailBytesWhateverThePieces) {
  // The totals fall below, on and above the tail of 132: 50 and 132 hash nothing, while 0, 5, 0,
  // 300 hashes the first 173 of 305 bytes. Single-byte pieces move the held window one byte at a
  // time.
  const std::vector<std::vector<uint32_t>> feeds = {
      {1, 100, 10000}, {10000, 1, 100}, {131, 1, 1, 131, 132, 133}, {50}, {132}, {0, 5, 0, 300}};
  for (const auto& pieces : feeds) {
    SHA1TailRecord record;
    record.Reset(132);
    std::vector<uint8_t> all;
    // A new seed for each piece gives it different bytes, so swapped or repeated pieces change the
    // result.
    uint32_t seed = 1;
    for (uint32_t n : pieces) {
      const auto piece = RandomBytes(n, seed++);
      SHA1UpdateExceptTail(&record, piece.data(), n);
      all.insert(all.end(), piece.begin(), piece.end());
    }
    const size_t held = all.size() < 132 ? all.size() : 132;
    ASSERT_EQ(record.heldCount, held);
    // The held bytes must lie in stream order from the start of the buffer, oldest first.
    EXPECT_EQ(0, memcmp(record.held.data, all.data() + all.size() - held, held));
    uint8_t d[20];
    // Finishing the inner SHA-1 context leaves the held bytes out of the digest.
    SHA1Final(&record.sha, d);
    EXPECT_EQ(Hex(d, 20), ExpectedExceptTail(all, 132)) << all.size();
  }
}

TEST(HashSHA1ExceptTail, ZeroTailHashesEverything) {
  SHA1TailRecord record;
  // With no tail nothing is held back, so "ab" and "c" give the known digest of "abc".
  record.Reset(0);
  SHA1UpdateExceptTail(&record, "ab", 2);
  SHA1UpdateExceptTail(&record, "c", 1);
  uint8_t d[20];
  SHA1Final(&record.sha, d);
  EXPECT_EQ(Hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A record whose tail length was set without sizing the held buffer stays inside its buffer.
TEST(HashSHA1ExceptTail, UnsizedRecordIsBroughtInLine) {
  SHA1TailRecord record;
  // Sets the length directly instead of calling Reset. After 10 and then 20 bytes, the last 20 are
  // held and only the first 10 are hashed.
  record.tailLength = 20;
  const auto data = RandomBytes(30, 3);
  SHA1UpdateExceptTail(&record, data.data(), 10);
  SHA1UpdateExceptTail(&record, data.data() + 10, 20);
  EXPECT_EQ(record.heldCount, 20u);
  uint8_t d[20];
  SHA1Final(&record.sha, d);
  EXPECT_EQ(Hex(d, 20), SHA1Hex(data.data(), 10));
}

// The archive's sector checksums and the write verification's block sums are Adler-32 from a start of
// 0, as zlib computes them: stored checksums must keep their values. Lengths around zlib's block of
// 5552 bytes and the vector widths, and starts 0, 1 and a running value.
TEST(HashAdler32, EqualsZlibForEveryLengthAndStart) {
  const auto data = RandomBytes((1u << 20) + 37, 9);
  for (const size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{31}, size_t{64}, size_t{5551}, size_t{5552},
                              size_t{5553}, size_t{16384}, size_t{65537}, data.size()}) {
    for (const uint32_t start : {0u, 1u, 0x12345678u}) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", start " << start);
      EXPECT_EQ(Adler32(start, data.data(), length),
                static_cast<uint32_t>(adler32(start, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(length))));
    }
  }
  // All 0xFF bytes: the sums' largest values before each reduction.
  const std::vector<uint8_t> ones(100000, 0xFF);
  // Both halves of the start value are 65520, the largest remainder modulo 65521, so the sums
  // begin as high as they can.
  EXPECT_EQ(Adler32(0xFFF0FFF0u, ones.data(), ones.size()),
            static_cast<uint32_t>(adler32(0xFFF0FFF0u, ones.data(), static_cast<uInt>(ones.size()))));
}

TEST(HashAccumulator, PiecesEqualTheConcatenation) {
  EXPECT_EQ(CRC32(0, "123456789", 9), 0xCBF43926u);
  const auto data = RandomBytes(5000, 5);
  ChecksumAccumulator pieces, whole, split;
  AccumulateCRCAndMD5(&pieces, data.data(), 1234);
  AccumulateCRCAndMD5(&pieces, data.data() + 1234, 5000 - 1234);
  AccumulateCRCAndMD5(&whole, data.data(), 5000);
  // Feeds the two checksums through their separate functions, which must leave the same state as
  // the combined one.
  AccumulateCRC(&split, data.data(), 77);
  AccumulateMD5(&split, data.data(), 77);
  AccumulateCRC(&split, data.data() + 77, 5000 - 77);
  AccumulateMD5(&split, data.data() + 77, 5000 - 77);
  EXPECT_EQ(pieces.crc, whole.crc);
  EXPECT_EQ(split.crc, whole.crc);
  uint8_t a[16], b[16], c[16];
  MD5Final(&pieces.md5, a);
  MD5Final(&whole.md5, b);
  MD5Final(&split.md5, c);
  EXPECT_EQ(Hex(a, 16), Hex(b, 16));
  EXPECT_EQ(Hex(c, 16), Hex(b, 16));
  // Ties the accumulators to the one-shot digest; the comparisons above show only that they agree
  // with one another.
  EXPECT_EQ(Hex(b, 16), MD5Hex(data.data(), 5000));
}

TEST(HashLookup3, PublishedValues) {
  struct Case {
    const char* key;
    uint32_t primary, secondary;  // seeds in
    uint32_t wantPrimary, wantSecondary;
  };
  const Case cases[] = {
      {"", 0, 0, 0xdeadbeefu, 0xdeadbeefu},
      {"", 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
      {"", 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
      {"Four score and seven years ago", 0, 0, 0x17770551u, 0xce7226e6u},
      {"Four score and seven years ago", 0, 1, 0xe3607caeu, 0xbd371de4u},
      {"Four score and seven years ago", 1, 0, 0xcd628161u, 0x6cbea4b3u},
  };
  for (const auto& c : cases) {
    // hashlittle2 reads its seeds from these variables and overwrites them with the results, so
    // copies keep the seeds for the failure message.
    uint32_t p = c.primary, s = c.secondary;
    hashlittle2(c.key, strlen(c.key), &p, &s);
    EXPECT_EQ(p, c.wantPrimary) << c.key << " " << c.primary << " " << c.secondary;
    EXPECT_EQ(s, c.wantSecondary) << c.key << " " << c.primary << " " << c.secondary;
  }
}

// Every length and alignment gives the same value; keys live in exactly-sized heap blocks so that
// any read past the key shows under the address sanitizer.
TEST(HashLookup3, AnyAlignmentAndLengthReadsOnlyTheKey) {
  const auto data = RandomBytes(64, 11);
  // lookup3 takes 12 bytes at a time, so lengths up to 40 cover every size of remainder, including
  // none, after zero or more full blocks.
  for (size_t n = 0; n <= 40; ++n) {
    uint32_t p0 = 2, s0 = 1;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    memcpy(exact.get(), data.data(), n);
    hashlittle2(exact.get(), n, &p0, &s0);
    for (size_t shift = 1; shift < 4; ++shift) {
      // The key ends exactly where the allocation does, and shifts of 1 to 3 cover the start
      // addresses that are not multiples of four.
      std::unique_ptr<uint8_t[]> shifted(new uint8_t[n + shift]);
      memcpy(shifted.get() + shift, data.data(), n);
      uint32_t p = 2, s = 1;
      hashlittle2(shifted.get() + shift, n, &p, &s);
      EXPECT_EQ(p, p0) << n << " " << shift;
      EXPECT_EQ(s, s0) << n << " " << shift;
    }
  }
}

}  // namespace
}  // namespace Kestrune::Hash
