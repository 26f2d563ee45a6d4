// The cipher layer: media files enciphered as a whole with Salsa20, read and written at any offset.
#include <cryptopp/salsa.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Vekka/Format/VekkaConstants.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks that a media file opened with a key holds Salsa20 cipher text on disk and gives plain
// text to its reader, at whatever offset it is accessed. Each fixture test puts a file in its own
// temporary directory and opens it through the layer. The expected cipher text comes from Crypto++
// directly, and files are read back with plain stdio to see the stored bytes. Units are released
// before the file is inspected or reopened.
constexpr uint32_t kReadWriteExisting = 0x1003;

// A fixed sequence, so reopening with the same length gives the same key. Key(16) is the first
// half of Key(32).
Bytes Key(size_t length) {
  Bytes key(length);
  for (size_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  return key;
}

Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Salsa20 used directly, with the system's vector: the oracle of the layer.
Bytes Encipher(const Bytes& plain, const Bytes& key, uint64_t at = 0) {
  CryptoPP::Salsa20::Encryption cipher;
  cipher.SetKeyWithIV(key.data(), key.size(), System_Vekka::MediaCipherIV(), 8);
  // Places the key stream at a file offset. The cipher XORs data with that stream, so enciphering
  // and deciphering are the same operation.
  cipher.Seek(at);
  Bytes out(plain.size());
  if (!plain.empty()) cipher.ProcessData(out.data(), plain.data(), plain.size());
  return out;
}

class CipherLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/cipher-layer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Uses one file name per fixture and truncates it, so a second call in the same test replaces
  // the first file. Empty input creates an empty file.
  std::string Put(const Bytes& bytes) {
    std::string path = dir_ + "/media.bin";
    FILE* f = fopen(path.c_str(), "wb");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  // Reads past the layer, so for a keyed file the result is cipher text.
  Bytes Get(const std::string& path) {
    Bytes out(std::filesystem::file_size(path));
    FILE* f = fopen(path.c_str(), "rb");
    if (!out.empty()) { EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size()); }
    fclose(f);
    return out;
  }
  std::string dir_;
};

TEST(CipherConstants, InitialisationVectorIsPinned) {
  // Encipher takes its vector from MediaCipherIV too, so a changed vector could alter both sides
  // of the other tests alike; these literal bytes would expose it.
  const uint8_t expected[8] = {0x76, 0x80, 0x1A, 0xD0, 0xDA, 0x7E, 0x9D, 0x66};
  EXPECT_EQ(0, memcmp(System_Vekka::Constants::kMediaIV.data(), expected, 8));
  EXPECT_EQ(0, memcmp(System_Vekka::MediaCipherIV(), expected, 8));
}

TEST_F(CipherLayer, ReadsAtAnyOffsetGiveThePlainText) {
  for (size_t keyLength : {16u, 32u}) {
    const Bytes key = Key(keyLength);
    const Bytes plain = Pattern(5000, 1);
    const std::string path = Put(Encipher(plain, key));
    IOUnit* unit = nullptr;
    ASSERT_TRUE(IOUnit::OpenMediaFile(path.c_str(), 0x1005, key.data(), static_cast<int32_t>(keyLength), &unit));
    struct Range { uint64_t offset; uint32_t count; };
    // Salsa20 produces its stream in 64-byte blocks, so the ranges start and end around multiples
    // of 64: 127 + 129 takes the last byte of one block and two whole ones. The repeated 1000 +
    // 3000 checks that reads in between leave no trace.
    const Range ranges[] = {{0, 5000}, {0, 1}, {63, 1}, {63, 2}, {64, 64}, {65, 200}, {127, 129}, {1000, 3000},
                            {4999, 1}, {4990, 100}, {1000, 3000}};
    for (const Range& r : ranges) {
      Bytes got(r.count);
      uint32_t n = 0;
      ASSERT_TRUE(IOUnit::Read(unit, got.data(), r.offset, r.count, &n)) << r.offset;
      // A read past the end is cut short: at 4990 only 10 of the 100 bytes asked for remain.
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(r.count, plain.size() - r.offset));
      ASSERT_EQ(n, want);
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, plain.begin() + static_cast<long>(r.offset)))
          << "offset " << r.offset << " count " << r.count;
    }
    // Two halves read the same bytes as the whole.
    Bytes halves(5000);
    // The later half is read first, so the second read has to move the key stream backwards.
    ASSERT_TRUE(IOUnit::Read(unit, halves.data() + 2500, 2500, 2500, nullptr));
    ASSERT_TRUE(IOUnit::Read(unit, halves.data(), 0, 2500, nullptr));
    EXPECT_EQ(halves, plain);
    IOUnit::Release(unit);
  }
}

TEST_F(CipherLayer, WritesAtRandomOffsetsReadBackAndMatchTheCipher) {
  const Bytes key = Key(32);
  Bytes plain(20000, 0);
  const std::string path = Put(Encipher(plain, key));  // a file of enciphered zeros
  std::mt19937 rng(7);
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::OpenMediaFile(path.c_str(), kReadWriteExisting, key.data(), 32, &unit));
  for (int i = 0; i < 60; ++i) {
    const uint32_t count = 1 + rng() % 700;
    // With count between 1 and 700 the divisor is never zero and offset + count is at most 19999,
    // so the file never grows.
    const uint64_t offset = rng() % (plain.size() - count);
    const Bytes piece = Pattern(count, static_cast<uint32_t>(i + 100));
    ASSERT_TRUE(IOUnit::Write(unit, piece.data(), offset, count));
    // Mirrors each write in order, so where pieces overlap the later one wins, as in the file.
    std::copy(piece.begin(), piece.end(), plain.begin() + static_cast<long>(offset));
  }
  IOUnit::Release(unit);
  EXPECT_EQ(Get(path), Encipher(plain, key));
  ASSERT_TRUE(IOUnit::OpenMediaFile(path.c_str(), 0x1005, key.data(), 32, &unit));
  Bytes back(plain.size());
  uint32_t n = 0;
  ASSERT_TRUE(IOUnit::Read(unit, back.data(), 0, static_cast<uint32_t>(back.size()), &n));
  IOUnit::Release(unit);
  EXPECT_EQ(n, back.size());
  EXPECT_EQ(back, plain);
}

TEST_F(CipherLayer, SequentialFileWrittenInOneOpenIsTheCipherText) {
  const Bytes key = Key(16);
  const std::string path = Put({});
  const Bytes plain = Pattern(3000, 9);
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::OpenMediaFile(path.c_str(), kReadWriteExisting, key.data(), 16, &unit));
  ASSERT_TRUE(IOUnit::Write(unit, plain.data(), 0, 1000));
  // Offset 1000 is 40 bytes into stream block 15, so the second write must resume in the middle of
  // a block.
  ASSERT_TRUE(IOUnit::Write(unit, plain.data() + 1000, 1000, 2000));
  IOUnit::Release(unit);
  EXPECT_EQ(Get(path), Encipher(plain, key));
  ASSERT_TRUE(IOUnit::OpenMediaFile(path.c_str(), 0x1005, key.data(), 16, &unit));
  Bytes back(3000);
  ASSERT_TRUE(IOUnit::Read(unit, back.data(), 0, 3000, nullptr));
  IOUnit::Release(unit);
  EXPECT_EQ(back, plain);
}

// A null key of length 0 still opens the file; the raw bytes are read unchanged, and a write
// replaces just bytes 100..149.
TEST_F(CipherLayer, WithoutAKeyDataPassesThroughBothWays) {
  const Bytes raw = Pattern(600, 3);
  const std::string path = Put(raw);
  IOUnit* unit = nullptr;
  ASSERT_TRUE(IOUnit::OpenMediaFile(path.c_str(), kReadWriteExisting, nullptr, 0, &unit));
  Bytes got(600);
  ASSERT_TRUE(IOUnit::Read(unit, got.data(), 0, 600, nullptr));
  EXPECT_EQ(got, raw);
  const Bytes piece = Pattern(50, 4);
  ASSERT_TRUE(IOUnit::Write(unit, piece.data(), 100, 50));
  IOUnit::Release(unit);
  Bytes expected = raw;
  std::copy(piece.begin(), piece.end(), expected.begin() + 100);
  EXPECT_EQ(Get(path), expected);
}

TEST_F(CipherLayer, KeyLengthsTheCipherRefusesFailTheOpen) {
  const std::string path = Put(Pattern(10, 5));
  const Bytes key = Key(32);
  for (int32_t length : {1, 8, 20, 31}) {
    IOUnit* unit = nullptr;
    EXPECT_FALSE(IOUnit::OpenMediaFile(path.c_str(), 0x1005, key.data(), length, &unit)) << length;
    // A failed media open can still hand out a unit, so it is released on each turn.
    IOUnit::Release(unit);
  }
}

}  // namespace
