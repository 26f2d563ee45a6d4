/*
 * Checks the memory functions at their edges: zero sizes, null pointers, overlapping copies,
 * overflowing products and blocks that must be wiped before release. The second half tests the
 * compression arena, first with chosen fill levels and then as zlib's allocator on several
 * threads. An arena hands out blocks by moving a cursor and turns to the heap when a request does
 * not fit; Reset takes all its blocks back at once, so no stream may still be using them. Leaks
 * show only in builds with a leak checker, which is why each block is released even where nothing
 * is asserted.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Memory.h"
#include "Support/AllocationPeak.h"
#include "System/MemoryInternal.h"

namespace M = Kestrune::Memory;

TEST(Memory, ZeroSizeAndNullAreHandled) {
  void* p = M::Allocate(0, 0, __FILE__, __LINE__, "");
  ASSERT_NE(p, nullptr);
  // Shrinking to zero gives a block back instead of just freeing the old one, so the result still
  // has to be freed.
  p = M::Reallocate(p, 0, 0, __FILE__, __LINE__, "");
  ASSERT_NE(p, nullptr);
  M::Free(p, 0, __FILE__, __LINE__, "");

  // Without an old block Reallocate acts as an allocation.
  void* q = M::Reallocate(nullptr, 32, 0, __FILE__, __LINE__, "");
  ASSERT_NE(q, nullptr);
  M::FreePlain(q);

  M::Free(nullptr, 0, nullptr, 0, nullptr);
  M::FreePlain(nullptr);
  M::FreeHook(nullptr);
  EXPECT_TRUE(M::FreeChecked(nullptr));
  // FreeIndirect gets the address of the pointer, so the null case here is a stored null, not a
  // null argument.
  char* stored = nullptr;
  M::FreeIndirect(&stored);
  EXPECT_EQ(stored, nullptr);
}

TEST(Memory, ZeroFillFollowsBitZero) {
  // Binary 01 and 11: bit zero is set in both, and the other bit must not stop the zero fill.
  for (uint32_t flags : {1u, 3u}) {
    auto* p = static_cast<uint8_t*>(M::Allocate(4096, flags, __FILE__, __LINE__, ""));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << "flags " << flags;
    M::FreePlain(p);
  }
  auto* z = static_cast<uint8_t*>(M::AllocateZeroed148());
  for (int i = 0; i < 148; ++i) ASSERT_EQ(z[i], 0);
  M::FreePlain(z);
}

TEST(Memory, HoldersAndFreeIndirect) {
  // Starts with junk in both fields, so the checks show that the call overwrites them.
  M::SizedHolder sized{reinterpret_cast<void*>(0x1), 7};
  void* p = M::SizedHolderAllocate(&sized, 64);
  EXPECT_EQ(sized.ptr, p);
  EXPECT_EQ(sized.mark, M::kNoMark);
  // The block is gone after this although the holder still points to it; the pointer may be
  // compared but not followed.
  M::FreeIndirect(&sized.ptr);
  EXPECT_EQ(sized.ptr, p);  // the stored pointer is left as it was

  M::Holder h;
  EXPECT_EQ(M::HolderAllocate(&h, 8), h.ptr);
  EXPECT_TRUE(M::FreeChecked(h.ptr));
}

TEST(Memory, CopyMatchesMoveForEveryOverlap) {
  // The source is bytes 10 to 29. Shift 5 writes 15 to 34, where a plain forward copy would
  // overwrite source bytes before reading them; -5 is the mirror case, and 30 writes 40 to 59 with
  // no overlap.
  for (int shift : {-5, -1, 0, 1, 5, 30}) {
    std::vector<uint8_t> a(64), b(64);
    // 7 is odd, so the 64 values stay distinct modulo 256 and a misplaced byte always shows.
    for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
    int src = 10, dst = 10 + shift;
    M::Copy(a.data() + dst, a.data() + src, 20);
    memmove(b.data() + dst, b.data() + src, 20);
    EXPECT_EQ(a, b) << "shift " << shift;
  }
  uint8_t buf[4] = {1, 2, 3, 4};
  M::Fill(buf, 3, 0xAB);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[2], 0xAB);
  EXPECT_EQ(buf[3], 4);
}

namespace {

// What SecureFree releases, looked at just before the release.
struct Released {
  size_t size = 0;
  bool allZero = false;
  int calls = 0;
};
// Global because InspectAndFree has no other way to hand its findings to the test.
Released gReleased;

// Must look at the bytes before free, as reading them afterwards is undefined. For size 0 the loop
// does not run and allZero stays true.
void InspectAndFree(void* ptr, size_t size) {
  ++gReleased.calls;
  gReleased.size = size;
  gReleased.allZero = true;
  for (size_t i = 0; i < size; ++i) gReleased.allZero &= static_cast<uint8_t*>(ptr)[i] == 0;
  free(ptr);
}

}  // namespace

TEST(Memory, SecureFreeZeroesAndReleases) {
  // Installed before the first SecureFree, so that the block can still be inspected after the
  // wipe.
  M::Internal::SetSecureRelease(InspectAndFree);
  auto* secret = static_cast<uint8_t*>(M::AllocateSimple(64));
  memset(secret, 0xA5, 64);
  M::SecureFree(nullptr, secret, 64);
  EXPECT_EQ(gReleased.calls, 1);
  EXPECT_EQ(gReleased.size, 64u);
  EXPECT_TRUE(gReleased.allZero) << "the block is zeroed before it is released";

  auto* untouched = static_cast<uint8_t*>(M::AllocateSimple(16));
  memset(untouched, 0x5A, 16);
  M::SecureFree(nullptr, untouched, 0);  // size 0: released as it is
  EXPECT_EQ(gReleased.calls, 2);
  // Takes the hook out again, so that later tests do not release through it.
  M::Internal::SetSecureRelease(nullptr);
  M::SecureFree(nullptr, nullptr, 0);
  EXPECT_EQ(gReleased.calls, 2);
}

// The observer of the allocator's blocks is told of every thread's blocks, from several threads at once
// (the ThreadSanitizer build checks that), with their sizes on the way in and out.
TEST(Memory, BlockObserverSeesEveryThreadsBlocks) {
  constexpr int kThreads = 4;
  constexpr uint32_t kBlock = 1u << 20;
  int64_t peak = 0;
  {
    // Measures while it is alive, so it encloses the threads, and Bytes is read after they have
    // joined.
    TestSupport::AllocationPeak measure;
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&holding] {
        void* block = M::Allocate(kBlock, 0, __FILE__, __LINE__, "");
        // Growing from 1 to 2 MiB shows whether the old block's size is taken off when the new one
        // is added.
        block = M::Reallocate(block, 2 * kBlock, 0, __FILE__, __LINE__, "");
        holding.fetch_add(1);
        // Every thread holds its block until all hold theirs (each gets there by itself).
        while (holding.load() < kThreads) std::this_thread::yield();
        M::Free(block, 0, __FILE__, __LINE__, "");
      });
    }
    for (std::thread& t : threads) t.join();
    peak = measure.Bytes();
  }
  // Four threads holding 2 MiB each make at least 8 MiB. Were the old 1 MiB blocks still counted,
  // the sum would reach 12 MiB and break the upper bound.
  EXPECT_GE(peak, int64_t{kThreads} * 2 * kBlock);
  EXPECT_LT(peak, int64_t{kThreads} * 3 * kBlock);
}

TEST(Memory, CallocHookRefusesOverflowingProducts) {
  void* p = M::CallocHook(3, 5, __FILE__, __LINE__);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(static_cast<uint8_t*>(p)[i], 0);
  M::FreeHook(p);
  // The product is 2^32, which wraps to 0 in 32 bits; a wrapped size would give a tiny block for a
  // huge request.
  EXPECT_DEATH(M::CallocHook(0x10000, 0x10000, __FILE__, __LINE__), "Out of memory");
}

TEST(MemoryDeath, FatalStopPrintsAndAborts) {
  // Death tests run the statement in a child process, so the abort does not end the test run.
  EXPECT_DEATH(M::FatalStop("Out of memory"), "Out of memory");
  EXPECT_DEATH(M::FatalStop(nullptr), "");
}

TEST(Arena, TakesFromArenaOnlyWhenStrictlyLessThanWhatIsLeft) {
  struct Case {
    uint32_t used, count, size;
    bool fromArena;
    uint32_t taken;
  };
  // The arena holds 300000 bytes. With 299968 used, 32 are left and a request for 16 fits; with
  // 299984 used, 16 are left, and 16 is not less than 16, so the heap serves it.
  const Case cases[] = {
      {0, 3, 5, true, 16},          // 15 rounds up to 16
      {0, 1, 0, true, 0},           // an empty request takes nothing
      {0, 1, 299984, true, 299984},  // leaves 16 bytes
      {299996, 1, 4, false, 0},     // 4 rounds to 16, only 4 left
      {299984, 1, 16, false, 0},    // an exact fit goes to the heap
      {299968, 1, 16, true, 16},
      {0, 1, 300000, false, 0},
  };
  // An arena of its own, on the heap for its size, so the thread's arena is not touched.
  auto arena = std::make_unique<M::CompressionArena>();
  for (const auto& c : cases) {
    arena->Reset();
    // Moves the cursor directly to reach fill levels such as 299996, which blocks rounded to 16
    // would never leave.
    arena->cursor += c.used;
    void* p = M::ArenaAlloc(arena.get(), c.count, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(arena->Contains(p), c.fromArena) << c.used << "+" << c.count << "x" << c.size;
    if (c.fromArena) {
      EXPECT_EQ(arena->Used(), c.used + c.taken);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, c.used % 16 == 0 ? 0u : reinterpret_cast<uintptr_t>(p) % 16);
    } else {
      // A request served by the heap must leave the cursor where it was.
      EXPECT_EQ(arena->Used(), c.used);
    }
    M::ArenaFree(arena.get(), p);  // heap blocks are released, arena blocks ignored (LSan checks)
  }
}

TEST(Arena, BlocksAreSixteenByteAligned) {
  M::CompressionArena* arena = M::GetThreadArena();
  arena->Reset();
  // Mostly sizes that are not multiples of 16, so each following block is aligned only if the one
  // before was rounded up: 17 takes 32 bytes.
  for (uint32_t size : {1u, 3u, 8u, 17u, 100u, 4095u}) {
    void* p = M::ArenaAlloc(arena, 1, size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
  }
  arena->Reset();
}

namespace {
// zlib passes back the opaque pointer set in the stream, which is how the callbacks find their
// arena.
voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  return M::ArenaAlloc(static_cast<M::CompressionArena*>(opaque), items, size);
}
void ZFree(voidpf opaque, voidpf p) { M::ArenaFree(static_cast<M::CompressionArena*>(opaque), p); }

// Compresses and expands the data with one arena, used by the two streams in turn, and reports
// whether the result equals the input.
bool RoundTrip(const std::vector<uint8_t>& in) {
  M::CompressionArena* arena = M::GetThreadArena();
  // compressBound is the worst case, so one deflate call with Z_FINISH can complete.
  std::vector<uint8_t> packed(compressBound(in.size()));
  arena->Reset();
  z_stream d{};
  d.zalloc = ZAlloc;
  d.zfree = ZFree;
  d.opaque = arena;
  // Window 15 and memory level 8 need roughly 256 KiB, so most of the arena is in use.
  if (deflateInit2(&d, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  d.next_in = const_cast<Bytef*>(in.data());
  d.avail_in = in.size();
  d.next_out = packed.data();
  d.avail_out = packed.size();
  if (deflate(&d, Z_FINISH) != Z_STREAM_END) return false;
  packed.resize(d.total_out);
  deflateEnd(&d);

  std::vector<uint8_t> out(in.size());
  // Allowed only after deflateEnd, because the deflate state lived in this arena.
  arena->Reset();
  z_stream i{};
  i.zalloc = ZAlloc;
  i.zfree = ZFree;
  i.opaque = arena;
  if (inflateInit2(&i, 15) != Z_OK) return false;
  i.next_in = packed.data();
  i.avail_in = packed.size();
  i.next_out = out.data();
  i.avail_out = out.size();
  // The result is kept, as inflateEnd has to run before the verdict is returned.
  int rc = inflate(&i, Z_FINISH);
  inflateEnd(&i);
  return rc == Z_STREAM_END && out == in;
}
}  // namespace

TEST(Arena, ZlibRoundTripsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      std::mt19937 rng(t);
      for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> data(65536);
        // Round 0 draws from two byte values and round 7 from nine, so the data gets harder to
        // compress. Seeding with the thread number keeps failures repeatable.
        for (auto& b : data) b = static_cast<uint8_t>(rng() % (round + 2));
        // Each thread gets its own arena inside RoundTrip, so only the failure counter is shared.
        if (!RoundTrip(data)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
