// Large blocks go back to the system when freed, also after blocks of that size came and went (which
// raises the allocator's own threshold).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Platform/LargeBlocks.h"

namespace {

// Resident pages of this process.
long ResidentPages() {
  long size = 0, resident = 0;
  FILE* file = fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  const int read = fscanf(file, "%ld %ld", &size, &resident);
  fclose(file);
  return read == 2 ? resident : -1;
}

TEST(LargeBlocks, AFreedLargeBlockLeavesTheProcess) {
  // The sanitizers' allocators take no such setting.
  if (!Kestrune::Platform::ReturnLargeBlocksToTheSystem(8u << 20)) GTEST_SKIP() << "the allocator refused";
  constexpr size_t kBlock = 24u << 20;
  const long page = sysconf(_SC_PAGESIZE);
  for (int round = 0; round < 3; ++round) {
    const long before = ResidentPages();
    auto* block = new unsigned char[kBlock];
    memset(block, round + 1, kBlock);
    const long held = ResidentPages();
    delete[] block;
    const long after = ResidentPages();
    EXPECT_GT(held - before, long(kBlock / 2) / page) << round;
    EXPECT_LT(after - before, long(kBlock / 4) / page) << round;
  }
}

}  // namespace
