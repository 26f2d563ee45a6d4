// The sparse run-length codec: the encoder's exact choices, the decoder's clipping, and refusal of
// blocks that are truncated or run past their input.
#include <gtest/gtest.h>

#include <random>

#include "Core/Packages/Util/CompressionTestData.h"
#include "Kestrune/Util/Compression.h"

namespace {

using CompressionTestData::Bytes;
namespace SC = System_SComp;

// A capacity of 0 selects twice the input plus 16, so five bytes get a 26-byte buffer; testing a
// real capacity of 0 means calling the encoder directly.
Bytes Encode(const Bytes& data, uint32_t capacity = 0) {
  if (capacity == 0) capacity = static_cast<uint32_t>(data.size() * 2 + 16);
  Bytes out(capacity, 0xCC);
  uint32_t size = capacity;
  // Starts nonzero so that the check after the call shows the encoder clears it.
  uint32_t reserved = 5;
  const bool ok = SC::CompressSparse(out.data(), &size, data.data(), static_cast<uint32_t>(data.size()), &reserved, 0);
  EXPECT_EQ(reserved, 0u);
  // A failed call leaves the size at the capacity, so only a smaller size means success.
  EXPECT_EQ(ok, size < capacity);
  out.resize(size);
  return out;
}

bool Decode(const Bytes& block, uint32_t capacity, Bytes* out) {
  // The 0xCC fill exposes bytes the decoder skipped where zeros belong. After a refusal the vector
  // keeps its full capacity and its content means nothing.
  out->assign(capacity, 0xCC);
  uint32_t size = capacity;
  if (!SC::DecompressSparse(out->data(), &size, block.data(), static_cast<uint32_t>(block.size()))) return false;
  out->resize(size);
  return true;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(CompressionSparse, EncoderChoices) {
  Bytes literal129(129);
  for (size_t i = 0; i < 129; ++i) literal129[i] = static_cast<uint8_t>(i + 1);
  // A literal code is 0x80 plus the length minus one, for at most 128 bytes. The 129 bytes split
  // as 1 (0x80) and 128 (0xFF), the single byte first.
  const Bytes run129Encoded =
      Cat({Bytes{0x00, 0x00, 0x00, 0x81, 0x80, 0x01, 0xFF}, Bytes(literal129.begin() + 1, literal129.end())});

  // After the big-endian length, a code below 0x80 stands for code + 3 zeros, so 3 to 130. 1000
  // zeros are seven runs of 130 and one of 90 (0x57 = 87). 131 zeros cannot be 130 + 1 and become
  // 3 + 128. A tail of three bytes or fewer takes the longest code, 0xFF or 0x7F, and relies on
  // the decoder clipping it.
  const struct {
    const char* name;
    Bytes data;
    Bytes encoded;
  } cases[] = {
      {"worked example", {0x41, 0, 0, 0, 0x42}, {0, 0, 0, 5, 0x80, 0x41, 0x00, 0xFF, 0x42}},
      {"1000 zeros", Bytes(1000, 0), Cat({{0x00, 0x00, 0x03, 0xE8}, Bytes(7, 0x7F), {0x57}})},
      {"130 zeros, x, two zeros", Cat({Bytes(130, 0), {0x58, 0, 0}}), {0, 0, 0, 133, 0x7F, 0xFF, 0x58, 0, 0}},
      {"empty", {}, {0, 0, 0, 0}},
      {"one byte", {0x07}, {0, 0, 0, 1, 0xFF, 0x07}},
      {"three zeros", {0, 0, 0}, {0, 0, 0, 3, 0x7F}},
      {"three bytes", {1, 0, 2}, {0, 0, 0, 3, 0xFF, 1, 0, 2}},
      {"literal span of 129", literal129, run129Encoded},
      {"two zeros inside a span", {1, 0, 0, 2, 3}, {0, 0, 0, 5, 0x84, 1, 0, 0, 2, 3}},
      {"trailing zeros go to the tail", {1, 2, 3, 4, 0, 0}, {0, 0, 0, 6, 0x83, 1, 2, 3, 4, 0x7F}},
      {"131 zeros then data", Cat({Bytes(131, 0), {9, 9, 9, 9}}), {0, 0, 0, 135, 0x00, 0x7D, 0x83, 9, 9, 9, 9}},
      {"134 zeros then data", Cat({Bytes(134, 0), {9, 9, 9, 9}}), {0, 0, 0, 138, 0x7F, 0x01, 0x83, 9, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.data), c.encoded);
    Bytes back;
    if (c.data.empty()) {  // the header alone is not a block the decoder takes
      EXPECT_FALSE(Decode(c.encoded, 0, &back));
      continue;
    }
    ASSERT_TRUE(Decode(c.encoded, static_cast<uint32_t>(c.data.size()), &back));
    EXPECT_EQ(back, c.data);
  }
}

TEST(CompressionSparse, DecoderEdgeCases) {
  Bytes out;
  EXPECT_FALSE(Decode({0, 0, 0, 0}, 16, &out));            // no runs at all: 4 bytes or less
  EXPECT_FALSE(Decode({0, 0, 0}, 16, &out));
  ASSERT_TRUE(Decode({0, 0, 0, 3, 0x7F}, 3, &out));         // a zero run clipped to 3
  EXPECT_EQ(out, Bytes(3, 0));
  EXPECT_FALSE(Decode({0, 0, 0, 17, 0x7F}, 16, &out));      // promises more than the capacity
  EXPECT_FALSE(Decode({0, 0, 0, 4, 0x83, 1, 2}, 16, &out));  // literal run past the input
  EXPECT_FALSE(Decode({0, 0, 0, 8, 0x01}, 16, &out));       // runs end after 4 of 8 bytes: truncated
  EXPECT_FALSE(Decode({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 1000, &out));
  ASSERT_TRUE(Decode({0, 0, 0, 2, 0x81, 5, 6, 0x7F, 0x7F}, 2, &out));  // runs after the end write nothing
  EXPECT_EQ(out, (Bytes{5, 6}));
}

TEST(CompressionSparse, EncoderGivesUpWhenTheOutputWouldReachTheCapacity) {
  const Bytes data = {0x41, 0, 0, 0, 0x42};  // encodes to 9 bytes
  // Capacity 9 fails although the block is 9 bytes long: the size must stay below the capacity, so
  // 10 is the smallest that works.
  for (uint32_t capacity : {0u, 4u, 5u, 8u, 9u}) {
    Bytes out(capacity + 1);
    uint32_t size = capacity;
    uint32_t reserved = 0;
    EXPECT_FALSE(SC::CompressSparse(out.data(), &size, data.data(), 5, &reserved, 0));
    EXPECT_EQ(size, capacity);
  }
  EXPECT_EQ(Encode(data, 10).size(), 9u);
}

TEST(CompressionSparse, RoundTripsRunsAroundEveryBoundary) {
  std::mt19937 rng(7);
  // Lengths sit around the limits of 130 zeros and 128 literals and their multiples, such as 263 =
  // 130 + 130 + 3. None is 0, so the data is never empty.
  const uint32_t zeroRuns[] = {1, 2, 3, 4, 129, 130, 131, 132, 133, 134, 260, 263, 264, 1000};
  const uint32_t literalRuns[] = {1, 2, 3, 127, 128, 129, 130, 256, 257, 258, 300};
  for (int round = 0; round < 200; ++round) {
    Bytes data;
    const int pieces = 1 + static_cast<int>(rng() % 8);
    for (int p = 0; p < pieces; ++p) {
      if (rng() % 2) {
        data.insert(data.end(), zeroRuns[rng() % std::size(zeroRuns)], 0);
      } else {
        for (uint32_t n = literalRuns[rng() % std::size(literalRuns)]; n > 0; --n) {
          // Setting the low bit keeps the other bytes nonzero; the occasional zeros leave short
          // zero spans inside literals.
          data.push_back(rng() % 5 == 0 ? 0 : static_cast<uint8_t>(rng() | 1));
        }
      }
    }
    const Bytes block = Encode(data);
    Bytes back;
    ASSERT_TRUE(Decode(block, static_cast<uint32_t>(data.size()), &back));
    ASSERT_EQ(back, data);
    // Every proper prefix of a block is refused.
    for (size_t cut = 1; cut + 4 < block.size(); cut += 1 + block.size() / 7) {
      EXPECT_FALSE(Decode(Bytes(block.begin(), block.end() - static_cast<std::ptrdiff_t>(cut)),
                          static_cast<uint32_t>(data.size()), &back));
    }
  }
}

}  // namespace
