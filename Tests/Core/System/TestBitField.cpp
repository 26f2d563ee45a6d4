/*
 * Exercises BitField, a bit array over raw bytes whose count field holds bytes after Allocate or
 * Create and bits after Initialize. The single-bit calls are tested on the first kind and the
 * range calls on the second, because each group measures its limit in its own unit. Random range
 * calls are compared with a plain vector of bools, then ranges at and past the end are tried.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Kestrune/Sys/BitField.h"
#include "Kestrune/Sys/Memory.h"

namespace Kestrune {
namespace {

struct FieldHolder {
  BitField field;
  ~FieldHolder() { Memory::FreeIndirect(&field.bytes); }
};

TEST(BitFieldSetUp, AllocateCountsBytesInitializeCountsBits) {
  FieldHolder empty, nine, created, init;
  empty.field.Allocate(0);
  EXPECT_EQ(empty.field.count, 0u);
  EXPECT_EQ(nine.field.Allocate(9), nine.field.bytes);
  ASSERT_EQ(nine.field.count, 2u);
  EXPECT_EQ(nine.field.bytes[0], 0);
  EXPECT_EQ(nine.field.bytes[1], 0);
  created.field.Create(100);
  EXPECT_EQ(created.field.count, 13u);
  init.field.Initialize(12, 0xFF);
  ASSERT_EQ(init.field.count, 12u);
  EXPECT_EQ(init.field.bytes[0], 0xFF);
  EXPECT_EQ(init.field.bytes[1], 0xFF);
  FieldHolder huge;
  huge.field.Create(UINT32_MAX);  // (bitCount + 7) / 8 must not wrap
  // 4294967295 + 7 wraps to 6 in 32 bits, which would give 0 bytes instead of 536870912.
  EXPECT_EQ(huge.field.count, 0x20000000u);
}

// The byte-count set-up: a 13-byte field holds bits 0 to 103; indexes beyond are refused without
// touching memory (the block is exactly 13 bytes, so a stray write shows under the sanitizer).
TEST(BitFieldBits, SetTestAndAllSetStayInsideTheBytes) {
  FieldHolder h;
  BitField& f = h.field;
  f.Create(100);
  EXPECT_TRUE(f.SetBit(99));
  EXPECT_EQ(f.TestBit(99), 1u);
  // Bit 99 is bit 3 of byte 12 (99 >> 3 is 12, 99 & 7 is 3), hence 0x08.
  EXPECT_EQ(f.bytes[12], 0x08);
  EXPECT_TRUE(f.SetBit(103));  // inside the last byte
  const uint64_t outside[] = {104, 1000, UINT32_MAX, uint64_t{UINT32_MAX} * 8, UINT64_MAX};
  for (uint64_t n : outside) {
    EXPECT_FALSE(f.SetBit(n)) << n;
    EXPECT_EQ(f.TestBit(n), 0u) << n;
  }
  EXPECT_EQ(f.TestBit(0), 0u);

  struct Case {
    uint64_t n;
    bool want;
  };
  for (uint32_t i = 0; i < 10; ++i) f.SetBit(i);
  // AllSet(n) asks about bits 0 to n - 1. Bits 0 to 9 are set here, so 10 holds and 11 fails at
  // bit 10; with n = 0 there is no bit that could fail.
  const Case cases[] = {{0, true}, {1, true}, {8, true}, {10, true}, {11, false}, {104, false}, {105, false}};
  for (const auto& c : cases) EXPECT_EQ(f.AllSet(c.n), c.want) << c.n;
  for (uint32_t i = 0; i < 104; ++i) f.SetBit(i);
  EXPECT_TRUE(f.AllSet(104));
  EXPECT_FALSE(f.AllSet(105));
}

// Reference model of the bit-count set-up.
bool ModelBit(const std::vector<bool>& m, uint64_t i) { return m[i]; }

TEST(BitFieldBits, GetAndSetBitsMatchABitByBitModel) {
  std::mt19937 rng(2024);
  for (uint32_t bits : {1u, 7u, 8u, 13u, 64u, 200u}) {
    FieldHolder h;
    BitField& f = h.field;
    f.Initialize(bits, 0);
    std::vector<bool> model(bits, false);
    for (int round = 0; round < 300; ++round) {
      const uint32_t pos = rng() % bits;
      // Keeps pos + width at or below bits, so each call must succeed. Width 0 can occur, and the
      // largest, 200 bits, takes 25 of the 32 bytes.
      const uint32_t width = rng() % (bits - pos + 1);
      uint8_t value[32];
      for (auto& b : value) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(f.SetBits(pos, width, value));
      for (uint32_t k = 0; k < width; ++k) model[pos + k] = (value[k >> 3] >> (k & 7)) & 1;
      const uint32_t rpos = rng() % bits;
      const uint32_t rwidth = rng() % (bits - rpos + 1);
      uint8_t out[32];
      memset(out, 0xCC, sizeof out);
      ASSERT_TRUE(f.GetBits(rpos, rwidth, out));
      for (uint32_t k = 0; k < rwidth; ++k)
        ASSERT_EQ((out[k >> 3] >> (k & 7)) & 1, ModelBit(model, rpos + k) ? 1 : 0) << bits << " " << rpos + k;
      if (rwidth & 7) {
        ASSERT_EQ(out[rwidth >> 3] >> (rwidth & 7), 0) << "top byte not masked";
      }
      ASSERT_EQ(out[(rwidth + 7) / 8], 0xCC) << "wrote past the value";
    }
  }
}

TEST(BitFieldBits, RangesEndingBeyondTheBitCountAreRefused) {
  FieldHolder h;
  BitField& f = h.field;
  f.Initialize(12, 0xFF);
  const uint8_t zeros[4] = {};
  EXPECT_TRUE(f.SetBits(4, 8, zeros));  // ends exactly at bit 12
  EXPECT_EQ(f.bytes[0], 0x0F);
  EXPECT_EQ(f.bytes[1], 0xF0);  // bits past the count are left alone
  struct Case {
    uint64_t pos;
    uint32_t width;
  };
  // {UINT64_MAX, 2} sums to 1 in 64 bits and {1, UINT32_MAX} to 0 in 32 bits, so a plain
  // comparison of pos + width would let them through. {13, 0} is refused for its start alone.
  const Case refused[] = {{5, 8}, {12, 1}, {13, 0}, {0, 13}, {UINT64_MAX, 2}, {1, UINT32_MAX}};
  for (const auto& c : refused) {
    EXPECT_FALSE(f.SetBits(c.pos, c.width, zeros)) << c.pos << " " << c.width;
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // A refused read still zeroes the bytes the value would fill, so the UINT32_MAX case must not
    // be given this 4-byte array.
    if (c.width <= 16) {
      EXPECT_FALSE(f.GetBits(c.pos, c.width, out));
      for (uint32_t i = 0; i < (c.width + 7) / 8; ++i) EXPECT_EQ(out[i], 0);
    }
  }
  EXPECT_EQ(f.bytes[0], 0x0F);
  EXPECT_EQ(f.bytes[1], 0xF0);
  EXPECT_TRUE(f.SetBits(12, 0, zeros));
  uint8_t out = 0xAA;
  EXPECT_TRUE(f.GetBits(8, 4, &out));
  EXPECT_EQ(out, 0x00);
  EXPECT_TRUE(f.GetBits(0, 4, &out));
  EXPECT_EQ(out, 0x0F);
}

}  // namespace
}  // namespace Kestrune
