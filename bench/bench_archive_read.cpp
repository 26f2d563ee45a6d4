// Reading every file of an in-memory archive image through the IO stack, against the bare work:
// zlib-compressed 16 KiB sectors against inflating the same sectors with zlib directly, stored files
// against memcpy. Prints "ratio ..." lines (baseline time / IO stack time; 1.0 means no overhead).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "../Tests/Core/Packages/Vekka/Support/SectorImageBuilder.h"

namespace {

using VekkaTest::Bytes;

constexpr uint16_t kShift = 5;  // 16 KiB sectors
// Works out to 512 << 5 = 16384. The zlib baseline steps through the image by this size, so it has
// to come from the same shift the archives are constructed with.
constexpr uint32_t kSector = 512u << kShift;
constexpr uint32_t kFiles = 16;
// 1 MiB is exactly 64 sectors of 16 KiB, so the baseline's sector loop has no short last sector to
// handle.
constexpr uint32_t kFileSize = 1u << 20;

// The generator is seeded by the caller, so a given seed yields the same bytes on each run. Bytes
// fall in 'a' to 'k', or 20 higher for about one in eight, which keeps them between 97 and 127.
Bytes Contents(uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(kFileSize);
  // Text-like data that deflates to roughly a third.
  for (auto& b : data) b = static_cast<uint8_t>('a' + (rng() % 11) + ((rng() & 7) == 0 ? 20 : 0));
  return data;
}

// Holds the two archives and one output buffer that the benchmarks share. Each file is read over
// the previous one, so the buffer needs room for a single file.
struct Fixture {
  VekkaTest::SectorArchive compressed{kShift};
  VekkaTest::SectorArchive stored{kShift};
  std::vector<uint32_t> compressedFiles, storedFiles;
  Bytes output = Bytes(kFileSize);

  Fixture() {
    VekkaTest::SectorLayout layout;
    for (uint32_t i = 0; i < kFiles; ++i) {
      // Seeds 1 to 16 make the files differ from each other, while both archives receive the same
      // bytes for a given i.
      Bytes data = Contents(i + 1);
      compressedFiles.push_back(compressed.AddSectorFile("data\\file" + std::to_string(i), data, layout));
      storedFiles.push_back(stored.AddPlainFile("data\\plain" + std::to_string(i), data));
    }
    // Build runs once the files are in; the benchmarks then take the image and the entry offsets
    // from the built archives.
    compressed.Build();
    stored.Build();
  }
};

// The static is constructed on the first call and reused afterwards, so the cost of building the
// archives is paid once.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void ReadThroughStack(benchmark::State& state, VekkaTest::SectorArchive& archive, const std::vector<uint32_t>& files) {
  Fixture& f = Shared();
  std::vector<IOUnit*> units;
  // Opened ahead of the timed loop, so the figures cover reads alone and not opening or releasing
  // a unit.
  for (uint32_t index : files) units.push_back(archive.Open(index));
  for (auto _ : state) {
    for (IOUnit* unit : units) {
      uint32_t got = 0;
      // A short read counts as a failure as well, because the byte total below assumes whole
      // files.
      if (!IOUnit::Read(unit, f.output.data(), 0, kFileSize, &got) || got != kFileSize) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(f.output.data());
    }
  }
  for (IOUnit* unit : units) IOUnit::Release(unit);
  // The cast comes first so that the product is 64-bit: one iteration is 16 MiB, and 256 of them
  // would already overflow 32 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}

void BM_CompressedThroughIOStack(benchmark::State& state) {
  ReadThroughStack(state, Shared().compressed, Shared().compressedFiles);
}

// Does by hand what a read of a compressed file needs: find each sector through the offset table
// at the start of the file's data, then inflate or copy it to its place in the output.
void BM_CompressedBareZlib(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes& image = f.compressed.image();
  for (auto _ : state) {
    for (uint32_t index : f.compressedFiles) {
      const System_Vekka::VKAFileEntry entry = f.compressed.Entry(index);
      const uint8_t* base = image.data() + entry.offset;
      const uint32_t n = kFileSize / kSector;
      // Sector i lies between table entries i and i + 1, both relative to the file's start. For i
      // = 2 the entries are read at bytes 8 and 12. The last sector, 63, uses entry 64, so the
      // table has one entry more than there are sectors.
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t from, to;
        std::memcpy(&from, base + 4 * i, 4);
        std::memcpy(&to, base + 4 * (i + 1), 4);
        // uncompress takes the room available here and overwrites it with the size produced, so it
        // is set again for each sector.
        uLongf produced = kSector;
        // A span of exactly 16384 bytes is a sector stored as it is and is copied. Any other span
        // starts with one byte that is not part of the zlib stream, hence the + 1 and - 1 in the
        // call.
        if (to - from == kSector)
          std::memcpy(f.output.data() + i * kSector, base + from, kSector);
        else if (uncompress(f.output.data() + i * kSector, &produced, base + from + 1, to - from - 1) != Z_OK)
          state.SkipWithError("inflate failed");
      }
      benchmark::DoNotOptimize(f.output.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}

void BM_StoredThroughIOStack(benchmark::State& state) { ReadThroughStack(state, Shared().stored, Shared().storedFiles); }

void BM_StoredMemcpy(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes& image = f.stored.image();
  for (auto _ : state) {
    for (uint32_t index : f.storedFiles) {
      // A stored file lies in one piece at its entry's offset with no sector table before it, so a
      // single copy is the whole baseline.
      std::memcpy(f.output.data(), image.data() + f.stored.Entry(index).offset, kFileSize);
      benchmark::DoNotOptimize(f.output.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}

// MinTime becomes part of the benchmark's name, as "/min_time:0.500". The names looked up in main
// have to change with it.
BENCHMARK(BM_CompressedThroughIOStack)->MinTime(0.5);
BENCHMARK(BM_CompressedBareZlib)->MinTime(0.5);
BENCHMARK(BM_StoredThroughIOStack)->MinTime(0.3);
BENCHMARK(BM_StoredMemcpy)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  // Builds the archives before any benchmark starts, so that no timed run includes it.
  Shared();
  Kestrune::Bench::Results results = Kestrune::Bench::RunAll(argc, argv, "0.5");
  // Divides baseline time by stack time, so 8 ms against 10 ms prints 0.800. Both times must be
  // positive, which also keeps the division from a zero.
  auto ratio = [&](const char* stack, const char* baseline) {
    double a = results.realTime[stack], b = results.realTime[baseline];
    if (a > 0 && b > 0) std::printf("ratio %s / %s: %.3f\n", baseline, stack, b / a);
  };
  ratio("BM_CompressedThroughIOStack/min_time:0.500", "BM_CompressedBareZlib/min_time:0.500");
  ratio("BM_StoredThroughIOStack/min_time:0.300", "BM_StoredMemcpy/min_time:0.300");
  return 0;
}
