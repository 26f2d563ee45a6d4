// zlib deflate and inflate of 16 KiB blocks with the per-thread compression arena (reset before each
// call) against zlib's default allocator, printed as ratios of throughput (arena / default; the goal
// is 1.0 or more).
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Kestrune/Sys/Memory.h"

namespace {

constexpr uint32_t kBlock = 16 << 10;

// Text-like input: words drawn from a small vocabulary compress the way game data tables do.
const std::vector<uint8_t>& Plain() {
  // The lambda fills the block once. With the fixed seed, both allocators work on identical input.
  static const std::vector<uint8_t> data = [] {
    static const char* words[] = {"sector ", "archive ", "table ", "block ", "hash ", "entry ",
                                  "patch ",  "0x1A2B ", "name\n", "file ",  "data ", "size "};
    std::vector<uint8_t> v;
    std::mt19937 rng(3);
    while (v.size() < kBlock) {
      // The modulus is the number of words in the table and must follow it if words are added or
      // removed.
      const char* w = words[rng() % 12];
      v.insert(v.end(), w, w + strlen(w));
    }
    // Whole words are appended until the block is full, so the last one may run past the end and
    // is cut here to give exactly 16384 bytes.
    v.resize(kBlock);
    return v;
  }();
  return data;
}

// zlib hands back the stream's opaque pointer on each call, which is how the arena reaches these
// two callbacks without a global.
voidpf ArenaZAlloc(voidpf opaque, uInt items, uInt size) {
  return Kestrune::Memory::ArenaAlloc(static_cast<Kestrune::Memory::CompressionArena*>(opaque), items, size);
}
void ArenaZFree(voidpf opaque, voidpf address) {
  Kestrune::Memory::ArenaFree(static_cast<Kestrune::Memory::CompressionArena*>(opaque), address);
}

// Has to run before deflateInit or inflateInit, since those already allocate through zalloc.
// Without the arena the zeroed fields stay as they are, and zlib then installs its own allocator.
void SetAllocator(z_stream* z, bool arena) {
  if (arena) {
    auto* a = Kestrune::Memory::GetThreadArena();
    // The reset reclaims what the previous call took, so no earlier stream on this thread may
    // still be in use. Deflate and Inflate end theirs before returning.
    a->Reset();
    z->zalloc = ArenaZAlloc;
    z->zfree = ArenaZFree;
    z->opaque = a;
  }
}

// Sets up and tears down a stream on each call, so the allocations being compared are part of the
// measured time. Returns the compressed size, or 0 on failure.
uLong Deflate(bool arena, const uint8_t* in, uint8_t* out, uLong outSize) {
  z_stream z{};
  SetAllocator(&z, arena);
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = kBlock;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(outSize);
  // One call with Z_FINISH must complete the stream. Any result but Z_STREAM_END, such as running
  // out of output room, is turned into 0 below.
  const int rc = deflate(&z, Z_FINISH);
  const uLong n = z.total_out;
  deflateEnd(&z);
  return rc == Z_STREAM_END ? n : 0;
}

uLong Inflate(bool arena, const uint8_t* in, uLong inSize, uint8_t* out) {
  z_stream z{};
  SetAllocator(&z, arena);
  if (inflateInit(&z) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(inSize);
  z.next_out = out;
  // Room for exactly one block: a stream that holds more does not reach its end and returns 0.
  z.avail_out = kBlock;
  const int rc = inflate(&z, Z_FINISH);
  const uLong n = z.total_out;
  inflateEnd(&z);
  return rc == Z_STREAM_END ? n : 0;
}

void BenchDeflate(benchmark::State& state, bool arena) {
  // compressBound gives the worst-case size for a block, so deflate can finish in one call even on
  // input that does not shrink.
  std::vector<uint8_t> out(compressBound(kBlock));
  for (auto _ : state) benchmark::DoNotOptimize(Deflate(arena, Plain().data(), out.data(), out.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BenchInflate(benchmark::State& state, bool arena) {
  std::vector<uint8_t> packed(compressBound(kBlock));
  // Packed with the default allocator in both variants, so they inflate the same stream and differ
  // in the allocator alone.
  const uLong packedSize = Deflate(false, Plain().data(), packed.data(), packed.size());
  std::vector<uint8_t> out(kBlock);
  // One checked round trip before timing. The loop below ignores the result of Inflate, so a
  // broken path has to be caught here.
  if (packedSize == 0 || Inflate(arena, packed.data(), packedSize, out.data()) != kBlock ||
      memcmp(out.data(), Plain().data(), kBlock) != 0) {
    state.SkipWithError("round trip failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Inflate(arena, packed.data(), packedSize, out.data()));
  // Counts uncompressed bytes, as the deflate side does, so the MB/s of both directions are on the
  // same scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void DeflateDefault(benchmark::State& s) { BenchDeflate(s, false); }
void DeflateArena(benchmark::State& s) { BenchDeflate(s, true); }
void InflateDefault(benchmark::State& s) { BenchInflate(s, false); }
void InflateArena(benchmark::State& s) { BenchInflate(s, true); }
// The function names are the result keys: main puts them together from the operation and "Arena"
// or "Default".
BENCHMARK(DeflateDefault);
BENCHMARK(DeflateArena);
BENCHMARK(InflateDefault);
BENCHMARK(InflateArena);

}  // namespace

int main(int argc, char** argv) {
  Kestrune::Bench::Results results = Kestrune::Bench::RunAll(argc, argv, "0.3");
  auto& bytesPerSecond = results.bytesPerSecond;
  for (const char* op : {"Deflate", "Inflate"}) {
    const std::string a = std::string(op) + "Arena", d = std::string(op) + "Default";
    // A filter on the command line can leave out either half of a pair, and then there is no ratio
    // to print.
    if (!bytesPerSecond.count(a) || !bytesPerSecond.count(d)) continue;
    const double x = bytesPerSecond[a], y = bytesPerSecond[d];
    // Arena throughput over default throughput: 220 MB/s against 200 MB/s prints 1.100, meaning
    // the arena is faster.
    std::printf("ratio %s 16 KiB: arena %.0f MB/s, default allocator %.0f MB/s, ratio %.3f\n", op, x / 1e6,
                y / 1e6, x / y);
  }
  return 0;
}
