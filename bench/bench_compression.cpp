// Compression and decompression throughput of each method through the dispatch, on 16 KiB sectors of
// mixed data (text, binary records and already-compressed bytes), against the bare library call on
// the same sectors in the same run; the sparse codec against memcpy. Prints "ratio ..." lines at the
// end (ours / baseline; the goal for the library methods is 0.95 or more).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Core/Packages/Util/CompressionTestData.h"
#include "Kestrune/Util/Compression.h"
#include "Lzma/LzmaSdk.h"

namespace {

namespace SC = System_SComp;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = 16 << 10;
// A multiple of four, so each of the four kinds of data below gets six sectors.
constexpr uint32_t kSectors = 24;

// Sectors of text, binary and already-compressed data, some of them mixed within the sector.
const std::vector<Bytes>& Sectors() {
  // Made on the first call and kept, so the methods and their baselines see the same bytes.
  static const std::vector<Bytes> sectors = [] {
    namespace D = CompressionTestData;
    std::vector<Bytes> s;
    for (uint32_t i = 0; i < kSectors; ++i) {
      Bytes v;
      // A seed for each sector keeps sectors of the same kind from being copies of each other.
      const uint32_t seed = 42 + i;
      switch (i % 4) {
        case 0: v = D::Text(kSector, seed); break;
        case 1: v = D::Binary(kSector, seed); break;
        case 2: v = D::Random(kSector, seed); break;
        default:
          // Half text, a quarter binary and a quarter random: 8192 + 4096 + 4096 bytes make up one
          // full sector.
          v = D::Text(kSector / 2, seed);
          for (uint8_t b : D::Binary(kSector / 4, seed)) v.push_back(b);
          for (uint8_t b : D::Random(kSector / 4, seed)) v.push_back(b);
      }
      s.push_back(std::move(v));
    }
    return s;
  }();
  return sectors;
}

// 24 sectors of 16384 bytes, 393216 in all: the uncompressed size one pass over the sectors stands
// for, in either direction.
uint64_t TotalBytes() { return uint64_t{kSectors} * kSector; }

// ---- Bare library calls with the same parameters as the codecs, default allocators ----

uint32_t BareZlibCompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t n) {
  z_stream z{};
  // Picks the smallest window that covers the input, from 8 up to 15 bits. For 16384 bytes the
  // loop passes 13 (8192 is too small) and stops at 14, where 1 << 14 equals n.
  int bits = 8;
  while (bits < 15 && n > (1u << bits)) ++bits;
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = n;
  z.next_out = out;
  z.avail_out = capacity;
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  // Failure, including output that does not fit, is reported as the full capacity. CompressBare
  // takes that to mean the sector did not shrink and stores it.
  return rc == Z_STREAM_END ? static_cast<uint32_t>(z.total_out) : capacity;
}

// Returns 0 unless the stream ends within the given capacity. The caller compares the result with
// the sector size, so a 0 shows up as an error.
uint32_t BareZlibDecompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t n) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = n;
  z.next_out = out;
  z.avail_out = capacity;
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? static_cast<uint32_t>(z.total_out) : 0;
}

uint32_t BareBzip2Compress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t n) {
  // Carries the capacity in and the compressed size out.
  unsigned int size = capacity;
  // The trailing arguments are the largest block size (9, for 900 kB), no verbosity, and 0 for the
  // library's default work factor.
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &size,
                                          reinterpret_cast<char*>(const_cast<uint8_t*>(in)), n, 9, 0, 0);
  return rc == BZ_OK ? size : capacity;
}

uint32_t BareBzip2Decompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t n) {
  unsigned int size = capacity;
  // The two zeros choose the faster decoder over the one that saves memory, and no verbosity.
  const int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &size,
                                            reinterpret_cast<char*>(const_cast<uint8_t*>(in)), n, 0, 0);
  return rc == BZ_OK ? size : 0;
}

// The LZMA SDK has no default allocator and takes these callbacks from its caller. The first
// parameter is the allocator object, which malloc has no use for.
void* MallocAlloc(void*, size_t size) { return std::malloc(size); }
void MallocFree(void*, void* p) { std::free(p); }
ISzAlloc gMalloc = {MallocAlloc, MallocFree};

// Writes the property bytes from out + 1 and the stream after the header, leaving out[0]
// untouched. The size returned includes the header.
uint32_t BareLzmaCompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t n) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.algo = 2;
  // Ends at the first power of two strictly above n, so 16384 bytes of input get a dictionary of
  // 32768.
  uint32_t dictionary = 1;
  while (dictionary <= n) dictionary <<= 1;
  props.dictSize = dictionary;
  props.fb = 64;
  // Checked before the subtraction below, which is unsigned and would wrap to a huge size.
  if (capacity < SC::kLzmaHeaderSize) return capacity;
  SizeT size = capacity - SC::kLzmaHeaderSize;
  SizeT propsSize = LZMA_PROPS_SIZE;
  // The 0 after the properties asks for no end mark, so the decoder has to know the plain size;
  // the null is the unused progress callback.
  const SRes rc = LzmaEncode(out + SC::kLzmaHeaderSize, &size, in, n, &props, out + 1, &propsSize, 0, nullptr,
                             &gMalloc, &gMalloc);
  return rc == SZ_OK ? static_cast<uint32_t>(size + SC::kLzmaHeaderSize) : capacity;
}

uint32_t BareLzmaDecompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t n) {
  SizeT size = capacity;
  // n must be at least the header size, since this subtraction is unsigned.
  SizeT inSize = n - SC::kLzmaHeaderSize;
  ELzmaStatus status;
  // LZMA_FINISH_ANY lets decoding stop once the output is full, which suits a stream written
  // without an end mark.
  const SRes rc = LzmaDecode(out, &size, in + SC::kLzmaHeaderSize, &inSize, in + 1, LZMA_PROPS_SIZE,
                             LZMA_FINISH_ANY, &status, &gMalloc);
  return rc == SZ_OK ? static_cast<uint32_t>(size) : 0;
}

using BareFn = uint32_t (*)(uint8_t*, uint32_t, const uint8_t*, uint32_t);

// Ties a method to its baseline calls. Both pointers are null for a method measured against
// memcpy, and the benchmarks test them before calling.
struct MethodInfo {
  const char* name;
  uint8_t method;
  BareFn bareCompress;    // null: memcpy is the baseline
  BareFn bareDecompress;
};

// The registered benchmarks keep pointers to these elements, so the table has to outlive the runs;
// main also walks it to print the ratios.
const MethodInfo kMethods[] = {
    {"zlib", SC::kMethodZlib, BareZlibCompress, BareZlibDecompress},
    {"bzip2", SC::kMethodBzip2, BareBzip2Compress, BareBzip2Decompress},
    {"lzma", SC::kMethodLzma, BareLzmaCompress, BareLzmaDecompress},
    {"sparse", SC::kMethodSparse, nullptr, nullptr},
};

// The dispatch's blocks of a method, one per sector (stored sectors stay stored).
const std::vector<Bytes>& Blocks(const MethodInfo& m) {
  // Filled once per method. References into a std::map stay valid when other methods are added, so
  // callers may hold on to the result.
  static std::map<uint8_t, std::vector<Bytes>> cache;
  auto& blocks = cache[m.method];
  if (blocks.empty()) {
    const uint16_t list[1] = {m.method};
    for (const Bytes& s : Sectors()) {
      Bytes block(kSector);
      uint32_t size = kSector;
      uint8_t needsChecksum;
      SC::Compress(block.data(), &size, &needsChecksum, s.data(), kSector, 1, list);
      // Trimmed to the size Compress reported. The length carries meaning: DecompressBare treats a
      // block of exactly kSector bytes as stored data.
      block.resize(size);
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

void CompressOurs(benchmark::State& state, const MethodInfo* m) {
  Bytes out(kSector);
  const uint16_t list[1] = {m->method};
  for (auto _ : state) {
    for (const Bytes& s : Sectors()) {
      // Set again for each sector, because Compress overwrites it with the result.
      uint32_t size = kSector;
      uint8_t needsChecksum;
      SC::Compress(out.data(), &size, &needsChecksum, s.data(), kSector, 1, list);
      benchmark::DoNotOptimize(size);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

// The baseline of compression: the bare call with the same capacity, keeping the shorter of its result
// and the stored data, as any caller must.
void CompressBare(benchmark::State& state, const MethodInfo* m) {
  Bytes out(kSector);
  for (auto _ : state) {
    for (const Bytes& s : Sectors()) {
      uint32_t size = kSector;
      if (m->bareCompress) {
        // Output starts one byte in, leaving room for the method byte that precedes the data in a
        // dispatch block, and the capacity is one less to match.
        size = m->bareCompress(out.data() + 1, kSector - 1, s.data(), kSector);
        // At 16383 bytes plus the method byte nothing is saved, so the sector is copied instead.
        // Failed calls land here too, as they return the capacity.
        if (size >= kSector - 1) std::memcpy(out.data(), s.data(), kSector);
      } else {
        std::memcpy(out.data(), s.data(), kSector);
      }
      benchmark::DoNotOptimize(size);
      // Makes the compiler assume the buffer is read, so that the copies into it are not dropped
      // as dead writes.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void DecompressOurs(benchmark::State& state, const MethodInfo* m) {
  Bytes out(kSector);
  // Fetched before the loop, so that compressing the blocks is not part of the decompression time.
  const auto& blocks = Blocks(*m);
  for (auto _ : state) {
    for (const Bytes& b : blocks) {
      uint32_t size = kSector;
      // Each block must give back a full sector, otherwise the throughput would count bytes that
      // were not produced.
      if (!SC::Decompress(out.data(), &size, b.data(), static_cast<uint32_t>(b.size())) || size != kSector) {
        state.SkipWithError("decompression failed");
        return;
      }
      benchmark::DoNotOptimize(size);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void DecompressBare(benchmark::State& state, const MethodInfo* m) {
  Bytes out(kSector);
  const auto& blocks = Blocks(*m);
  for (auto _ : state) {
    for (const Bytes& b : blocks) {
      uint32_t size = kSector;
      if (b.size() == kSector || !m->bareDecompress) {
        std::memcpy(out.data(), b.data(), kSector);  // stored sectors; memcpy as the sparse baseline
      } else {
        // Skips the method byte, which the dispatch reads but the bare library does not expect.
        // BareLzmaDecompress steps over one more byte of its own header to reach the properties.
        size = m->bareDecompress(out.data(), kSector, b.data() + 1, static_cast<uint32_t>(b.size() - 1));
        if (size != kSector) {
          state.SkipWithError("bare decompression failed");
          return;
        }
      }
      benchmark::DoNotOptimize(size);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

// Names follow the pattern method/operation/ours or base, for example "zlib/compress/ours". main
// builds the same strings to find the results, so both places must agree.
void Register() {
  for (const MethodInfo& m : kMethods) {
    const std::string n = m.name;
    benchmark::RegisterBenchmark((n + "/compress/ours").c_str(), CompressOurs, &m);
    benchmark::RegisterBenchmark((n + "/compress/base").c_str(), CompressBare, &m);
    benchmark::RegisterBenchmark((n + "/decompress/ours").c_str(), DecompressOurs, &m);
    benchmark::RegisterBenchmark((n + "/decompress/base").c_str(), DecompressBare, &m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks are registered at run time, so this has to come before RunAll.
  Register();
  Kestrune::Bench::Results results = Kestrune::Bench::RunAll(argc, argv, "0.2");
  auto& bytesPerSecond = results.bytesPerSecond;
  for (const MethodInfo& m : kMethods) {
    for (const char* op : {"compress", "decompress"}) {
      const std::string base = std::string(m.name) + "/" + op + "/";
      // Prints a ratio just where both sides of the pair have a result, since a filter may have
      // left one out.
      if (!bytesPerSecond.count(base + "ours") || !bytesPerSecond.count(base + "base")) continue;
      const double ours = bytesPerSecond[base + "ours"], bare = bytesPerSecond[base + "base"];
      // Throughput ratio, ours over baseline: 95 MB/s against 100 MB/s prints 0.950. For the
      // sparse codec the baseline is labelled memcpy.
      std::printf("ratio %s %s 16 KiB sectors: ours %.1f MB/s, %s %.1f MB/s, ratio %.3f\n", m.name, op, ours / 1e6,
                  m.bareCompress ? "bare library call" : "memcpy", bare / 1e6, ours / bare);
    }
  }
  return 0;
}
