// The ranges a large file is cut into, at the edges of the sizes the archive format allows (up to
// 4,294,967,295 bytes): every range size the budget can give (64 KiB to 8 MiB), the count of ranges
// and the bytes of each add up to the file, where a 32-bit sum of the size and a range would wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "Repack/JobGraphs.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

TEST(RangeArithmetic, TheRangesOfEverySizeUpToTheFormatsLimitCoverTheFileOnce) {
  const uint64_t sizes[] = {1,
                            0x7FFFFFFFull,
                            0x80000000ull,
                            0x80000001ull,
                            (1ull << 32) - 8 * kMiB - 1,
                            (1ull << 32) - 8 * kMiB,
                            (1ull << 32) - 4 * kMiB - 1,
                            (1ull << 32) - 4 * kMiB,
                            (1ull << 32) - 4 * kMiB + 1,
                            (1ull << 32) - kMiB - 1,
                            (1ull << 32) - kMiB,
                            (1ull << 32) - kMiB + 1,
                            (1ull << 32) - 65536,
                            (1ull << 32) - 65535,
                            (1ull << 32) - 2,
                            0xFFFFFFFFull};
  const uint32_t ranges[] = {64u << 10, 256u << 10, 1u << 20, 2u << 20, 4u << 20, 8u << 20};
  for (const uint64_t size : sizes) {
    for (const uint32_t range : ranges) {
      SCOPED_TRACE("size " + std::to_string(size) + ", ranges of " + std::to_string(range));
      const uint32_t count = RangeCount(size, range);
      ASSERT_GE(count, 1u);
      // Whole ranges before the last one, which ends the file.
      EXPECT_LT(uint64_t{count - 1} * range, size);
      EXPECT_GE(uint64_t{count} * range, size);
      const uint64_t lastOffset = uint64_t{count - 1} * range;
      const uint64_t lastBytes = std::min<uint64_t>(range, size - lastOffset);
      EXPECT_EQ(lastOffset + lastBytes, size);
      EXPECT_GT(lastBytes, 0u);
    }
  }
  EXPECT_EQ(RangeCount(0xFFFFFFFFull, 4u << 20), 1024u);
  EXPECT_EQ(RangeCount((1ull << 32) - 4 * kMiB, 4u << 20), 1023u);
  EXPECT_EQ(RangeCount((1ull << 32) - 4 * kMiB + 1, 4u << 20), 1024u);
  EXPECT_EQ(RangeCount(0, 4u << 20), 0u);
}

}  // namespace
