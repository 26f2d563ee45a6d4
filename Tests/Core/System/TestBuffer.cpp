/*
 * Exercises Buffer<N, T>, which keeps up to N elements inside the object and takes a heap array
 * beyond that; with N = 0 nothing is inline and an empty buffer has a null pointer. The tests
 * resize back and forth across that boundary and check that the elements common to the old and new
 * size survive. AssignString and DigestToHex are checked for the room they need for a terminator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kestrune/Sys/Buffer.h"

namespace Kestrune::Util {
namespace {

// The values repeat only after 256 bytes, because 7 is odd, so a copy shifted by a few bytes is
// noticed.
void FillPattern(uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
}
bool HasPattern(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
  return true;
}

TEST(Buffer, InlineUpToNHeapBeyond) {
  Buffer<300> fits(300), over(301), empty(0);
  EXPECT_TRUE(fits.IsInline());
  EXPECT_EQ(fits.size, 300u);
  EXPECT_FALSE(over.IsInline());
  EXPECT_EQ(over.size, 301u);
  memset(over.data, 1, 301);  // the heap array has all 301 elements
  EXPECT_TRUE(empty.IsInline());
  Buffer<1024> byDefault;
  Buffer<4096> byDefault4k;
  EXPECT_EQ(byDefault.size, 1024u);
  EXPECT_TRUE(byDefault.IsInline());
  EXPECT_EQ(byDefault4k.size, 4096u);
  EXPECT_TRUE(byDefault4k.IsInline());
}

TEST(Buffer, ResizeKeepsContentsAcrossTheInlineBoundary) {
  Buffer<1024> b(5000);
  FillPattern(b.data, 5000);
  b.Resize(1000);  // back inline, heap array released
  EXPECT_TRUE(b.IsInline());
  EXPECT_EQ(b.size, 1000u);
  EXPECT_TRUE(HasPattern(b.data, 1000));
  b.Resize(5000);
  EXPECT_FALSE(b.IsInline());
  // Only the first 1000 bytes are compared, since the shrink dropped the ones after them.
  EXPECT_TRUE(HasPattern(b.data, 1000));
  FillPattern(b.data, 5000);
  uint8_t* before = b.data;
  b.Resize(5000);  // same size: nothing moves
  EXPECT_EQ(b.data, before);
  b.Resize(3000);  // heap to a smaller heap array of exactly 3000
  EXPECT_FALSE(b.IsInline());
  EXPECT_TRUE(HasPattern(b.data, 3000));
  b.Resize(7000);
  EXPECT_TRUE(HasPattern(b.data, 3000));
  b.Resize(1024);
  EXPECT_TRUE(b.IsInline());
  EXPECT_TRUE(HasPattern(b.data, 1024));
  b.Resize(10);  // inline to inline
  EXPECT_TRUE(b.IsInline());
  EXPECT_EQ(b.size, 10u);
}

struct Record16 {
  uint64_t a, b;
};

TEST(Buffer, RecordElementsMoveWhole) {
  Buffer<1, Record16> r(1);
  r[0] = {1, 2};
  r.Resize(3);
  r[2] = {5, 6};
  EXPECT_EQ(r[0].a, 1u);
  // Growing has to copy whole 16-byte elements: taking the old size of 1 as a byte count would
  // lose b.
  EXPECT_EQ(r[0].b, 2u);
  r.Resize(1);
  EXPECT_TRUE(r.IsInline());
  EXPECT_EQ(r[0].b, 2u);
}

TEST(HeapBuffer, NullAtZeroExactOtherwise) {
  Buffer<0> none(0);
  EXPECT_EQ(none.data, nullptr);
  none.Resize(10);
  ASSERT_NE(none.data, nullptr);
  memset(none.data, 0xAB, 10);
  none.Resize(20);
  EXPECT_EQ(none.data[9], 0xAB);
  uint8_t* before = none.data;
  none.Resize(20);
  EXPECT_EQ(none.data, before);
  none.Resize(0);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.size, 0u);
  Buffer<0, uint16_t> units(5);
  units[4] = 0xBEEF;
  EXPECT_EQ(units.size, 5u);
  EXPECT_EQ(units.data[4], 0xBEEF);
}

TEST(DigestToHex, NeedsRoomForThirtyTwoDigitsAndTheTerminator) {
  uint8_t digest[16];
  // Gives 0x0A, 0x1B, 0x2C and so on up to 0xF8; byte 15 gets nothing added because 0xFF is
  // already the largest value. The first byte shows that a leading zero digit is kept.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i * 0x11 + (i == 15 ? 0 : 0x0A));
  // Room for the 32 digits but not for the terminator: the call must refuse before it writes
  // anything.
  char small[32];
  memset(small, 'x', sizeof small);
  EXPECT_FALSE(DigestToHex(digest, small, sizeof small));
  EXPECT_EQ(std::string(small, 32), std::string(32, 'x'));
  char out[40];
  ASSERT_TRUE(DigestToHex(digest, out, 33));
  EXPECT_STREQ(out, "0A1B2C3D4E5F708192A3B4C5D6E7F8FF");
}

}  // namespace
}  // namespace Kestrune::Util

namespace Kestrune::Util {
namespace {

TEST(BufferAssignString, SizesToTheTextAndItsTerminator) {
  struct Case {
    const char* text;
    uint32_t size;
    bool inlined;
  };
  const std::string longText(400, 'p');
  const std::string fits(299, 'q');
  // 299 characters plus the terminator just fill the 300 inline elements, and a null text counts
  // as an empty one.
  const Case cases[] = {
      {"abc", 4, true}, {"", 1, true}, {nullptr, 1, true}, {fits.c_str(), 300, true}, {longText.c_str(), 401, false}};
  for (const auto& c : cases) {
    Buffer<300, char> b(0);
    b.AssignString(c.text);
    EXPECT_EQ(b.size, c.size);
    EXPECT_EQ(b.IsInline(), c.inlined);
    EXPECT_STREQ(b.data, c.text ? c.text : "");
  }
}

}  // namespace
}  // namespace Kestrune::Util
