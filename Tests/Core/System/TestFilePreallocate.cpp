// Creating files with reserved space.
#include <string>
#include <vector>

#include <sys/stat.h>

#include "FileTestUtil.h"

namespace F = Kestrune::File;
using FileTest::TempFolder;

namespace {

// Collects what the progress callback reports, reached through the context pointer handed over in
// PreallocateParams. Each run needs a fresh one, because steps only grows.
struct Progress {
  std::vector<uint64_t> steps;
  // The default SIZE_MAX matches no index a test can reach, so the callback then never cancels.
  size_t cancelAt = SIZE_MAX;  // index of the call that returns false
};

// Appends before comparing, so size() - 1 is the zero-based index of the current call and a
// cancelled step is still recorded.
bool Record(uint64_t bytes, void* context) {
  auto* progress = static_cast<Progress*>(context);
  progress->steps.push_back(bytes);
  return progress->steps.size() - 1 != progress->cancelAt;
}

// A path that stat can't read gives ~0ull, so an expected size of 0 also proves that the file
// exists.
uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
}

}  // namespace

using FilePreallocate = TempFolder;

TEST_F(FilePreallocate, PlainOpenCreatesOrEmpties) {
  EXPECT_TRUE(F::Preallocate(At("marker").c_str(), 0x040F, nullptr));
  EXPECT_EQ(SizeOf(At("marker")), 0u);
  Put("marker", "content");
  EXPECT_TRUE(F::Preallocate(At("marker").c_str(), 0x040F, nullptr));
  EXPECT_EQ(SizeOf(At("marker")), 0u);
  // The fast method without parameters fails without a code and the plain open follows.
  F::SetLastError(55);
  EXPECT_TRUE(F::Preallocate(At("other").c_str(), 0x240F, nullptr));
  // The earlier code must survive both the failed fast attempt and the successful open.
  EXPECT_EQ(F::GetLastError(), 55);
  EXPECT_TRUE(Exists("other"));
}

TEST_F(FilePreallocate, FastReservesTheSize) {
  F::PreallocateParams params{5000000, nullptr, nullptr, 0};
  EXPECT_TRUE(F::Preallocate(At("big").c_str(), 0x2000, &params));
  EXPECT_EQ(SizeOf(At("big")), 5000000u);
  // Reusing the 5000000-byte file shows that size 0 empties an existing file.
  params.size = 0;
  EXPECT_TRUE(F::PreallocateFast(At("big").c_str(), 0, &params));
  EXPECT_EQ(SizeOf(At("big")), 0u);
  // Clears the chain so the text checked below comes from this failure.
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(F::PreallocateFast(At("no/such/folder").c_str(), 0, &params));
  EXPECT_EQ(F::GetLastError(), 4);
  ASSERT_NE(F::GetErrorChain(), nullptr);
  EXPECT_EQ(std::string(F::GetErrorChain()->text), "PreallocateFast/Posix - preallocate - " + At("no/such/folder"));
}

TEST_F(FilePreallocate, SlowWritesClampedBlocksWithProgress) {
  const struct {
    uint64_t size;
    int32_t blockSize;
    std::vector<uint64_t> steps;
  } cases[] = {
      {0, 0, {}},
      {2500000, 0, {1000000, 2000000, 2500000}},
      {2500000, -5, {1000000, 2000000, 2500000}},
      {2500000, 1200000, {1200000, 2400000, 2500000}},
      {100000001, 500000000, {100000000, 100000001}},
  };
  // Sizes 0 and -5 fall back to blocks of 1000000, while 500000000 is cut to 100000000, leaving a
  // last step of one byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in blocks of " << c.blockSize);
    Progress progress;
    F::PreallocateParams params{c.size, &Record, &progress, c.blockSize};
    EXPECT_TRUE(F::PreallocateSlow(At("slow").c_str(), 0, &params));
    EXPECT_EQ(progress.steps, c.steps);
    EXPECT_EQ(SizeOf(At("slow")), c.size);
  }
}

TEST_F(FilePreallocate, SlowCancelledAtTheLastBlock) {
  Progress progress;
  // Index 1 is the second and last call: all 1500000 bytes are already reported, yet the result is
  // failure and the file stays at full size.
  progress.cancelAt = 1;
  F::PreallocateParams params{1500000, &Record, &progress, 0};
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(F::PreallocateSlow(At("slow").c_str(), 0, &params));
  EXPECT_EQ(progress.steps, (std::vector<uint64_t>{1000000, 1500000}));
  EXPECT_EQ(F::GetLastError(), 9);
  EXPECT_EQ(SizeOf(At("slow")), 1500000u);
  EXPECT_EQ(std::string(F::GetErrorChain()->text), "PreallocateSlow - canceled - " + At("slow"));
  EXPECT_FALSE(F::PreallocateSlow(nullptr, 0, &params));
  EXPECT_FALSE(F::PreallocateSlow(At("slow").c_str(), 0, nullptr));
}
