// MD5, SHA-1 and CRC-32 throughput of our hashes at 64 KiB and 1 MiB blocks, each printed as a ratio
// against Crypto++'s implementation of the same hash measured in the same run (higher is better; the
// goal is 0.9 or more).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Kestrune/Sys/Hash.h"

#if KESTRUNE_HAVE_CRYPTOPP
// Has to precede the Crypto++ headers, because md5.h tests it and gives a compile-time warning
// when it is missing.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/crc.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#endif

namespace {

// The buffer is filled on the first call and then shared, so our hashes and the library's read the
// same bytes. The fixed seed repeats them from run to run.
const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return data;
}

// Fetches the data before the timed loop, so filling it is not measured. The benchmark's argument
// is the block size and must not exceed the 1 MiB that Data() holds, as the hash reads that many
// bytes from its start. Iterations times block size gives the bytes per second that main compares.
template <typename F>
void Run(benchmark::State& state, F&& hash) {
  const auto& data = Data();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) hash(data.data(), n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void OursMD5(benchmark::State& s) {
  Run(s, [](const uint8_t* p, uint32_t n) {
    uint8_t d[16];
    Kestrune::Hash::MD5(d, p, n);
    // Marks the digest as used, so the compiler cannot drop the hash call.
    benchmark::DoNotOptimize(d);
  });
}
void OursSHA1(benchmark::State& s) {
  Run(s, [](const uint8_t* p, uint32_t n) {
    uint8_t d[20];
    Kestrune::Hash::SHA1(d, p, n);
    benchmark::DoNotOptimize(d);
  });
}
void OursCRC32(benchmark::State& s) {
  Run(s, [](const uint8_t* p, uint32_t n) { benchmark::DoNotOptimize(Kestrune::Hash::CRC32(0, p, n)); });
}
// The argument becomes part of the benchmark's name, such as OursMD5/65536, and main looks results
// up by that name.
BENCHMARK(OursMD5)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OursSHA1)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OursCRC32)->Arg(64 << 10)->Arg(1 << 20);

#if KESTRUNE_HAVE_CRYPTOPP
// The hash object is built anew for each block, so its construction counts in the library's time.
template <typename H>
void Lib(benchmark::State& s) {
  Run(s, [](const uint8_t* p, uint32_t n) {
    H h;
    uint8_t d[H::DIGESTSIZE];
    h.CalculateDigest(d, p, n);
    benchmark::DoNotOptimize(d);
  });
}
// Plain wrapper functions give the names LibMD5, LibSHA1 and LibCRC32, which main pairs with the
// Ours names.
void LibMD5(benchmark::State& s) { Lib<CryptoPP::Weak1::MD5>(s); }
void LibSHA1(benchmark::State& s) { Lib<CryptoPP::SHA1>(s); }
void LibCRC32(benchmark::State& s) { Lib<CryptoPP::CRC32>(s); }
BENCHMARK(LibMD5)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(LibSHA1)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(LibCRC32)->Arg(64 << 10)->Arg(1 << 20);
#endif

}  // namespace

int main(int argc, char** argv) {
  Kestrune::Bench::Results results = Kestrune::Bench::RunAll(argc, argv, "0.2");
  auto& bytesPerSecond = results.bytesPerSecond;
#if KESTRUNE_HAVE_CRYPTOPP
  for (const char* hash : {"MD5", "SHA1", "CRC32"}) {
    // These repeat the registered arguments as text (64 << 10 is 65536); a size changed in only
    // one place is skipped without a message.
    for (const char* size : {"65536", "1048576"}) {
      const std::string ours = std::string("Ours") + hash + "/" + size;
      const std::string lib = std::string("Lib") + hash + "/" + size;
      // Tested before indexing, since operator[] on a map would insert a zero for a benchmark that
      // did not run.
      if (!bytesPerSecond.count(ours) || !bytesPerSecond.count(lib)) continue;
      const double o = bytesPerSecond[ours], l = bytesPerSecond[lib];
      std::printf("ratio %s %s bytes: ours %.0f MB/s, Crypto++ %.0f MB/s, ratio %.3f\n", hash, size, o / 1e6,
                  l / 1e6, o / l);
    }
  }
#else
  std::printf("ratio: Crypto++ not found, no baseline\n");
#endif
  return 0;
}
