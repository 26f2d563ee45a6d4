// Opening an archive of 100,000 files (header search and table load), with classic and with bit-packed
// tables, against the work its format requires: reading the stored table bytes from disk and
// deciphering them. Prints "ratio ..." lines at the end (open time over baseline time, best of rounds).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../Tests/Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFile.h"

namespace {

constexpr uint32_t kFiles = 100000;
constexpr int kRounds = 7;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Keeps the compiler from dropping work whose result is not otherwise used.
void Keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

std::string NameOf(uint32_t i) { return "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat"; }

struct Region {
  uint64_t at;
  uint32_t size;
  uint32_t key;
};

struct Result {
  double open = 1e9, baseline = 1e9;
  size_t bytes = 0;
};

// Writes the image, then times opening it against reading and deciphering its table regions.
bool Measure(VekkaTest::ArchiveImageBuilder& builder, uint32_t openFlags, bool bitPacked, Result* result) {
  const VekkaTest::Bytes image = builder.Build();
  const VekkaTest::ImageLayout layout = builder.Layout();
  char path[] = "/tmp/bench_archive_open-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return false;
  const uint64_t base = layout.archiveStart;
  std::vector<Region> regions;
  if (bitPacked) {
    regions.push_back({base + layout.hetTablePos, layout.hetStoredSize, System_Vekka::kHashTableKey});
    regions.push_back({base + layout.betTablePos, layout.betStoredSize, System_Vekka::kBlockTableKey});
  } else {
    regions.push_back({base + layout.hashTablePos, layout.hashStoredSize, System_Vekka::kHashTableKey});
    regions.push_back({base + layout.blockTablePos, layout.blockStoredSize, System_Vekka::kBlockTableKey});
  }
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    // Like an open, the baseline reads into memory of its own, made for the read (left uninitialised).
    double t0 = Now();
    for (const Region& r : regions) {
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[r.size]);
      ok = ok && pread(fd, buffer.get(), r.size, static_cast<off_t>(r.at)) == static_cast<ssize_t>(r.size);
      // Bit-packed table records are enciphered after their 12-byte header.
      const uint32_t skip = bitPacked ? 12 : 0;
      if (r.size > skip) System_Vekka::DecipherBlock(buffer.get() + skip, r.size - skip, r.key);
      Keep(buffer.get());
    }
    double t1 = Now();
    ArchiveHandle h = 0;
    ok = ok && SFileOpenArchive(path, 0, openFlags, &h);
    double t2 = Now();
    if (h) SFileCloseArchive(h);
    result->baseline = std::min(result->baseline, t1 - t0);
    result->open = std::min(result->open, t2 - t1);
  }
  result->bytes = 0;
  for (const Region& r : regions) result->bytes += r.size;
  close(fd);
  unlink(path);
  return ok;
}

}  // namespace

int main() {
  std::vector<std::string> names;
  names.reserve(kFiles);
  for (uint32_t i = 0; i < kFiles; ++i) names.push_back(NameOf(i));

  Result classic, bitPacked;
  {
    VekkaTest::ArchiveImageBuilder builder;
    builder.SetHashCount(1u << 18);
    for (uint32_t i = 0; i < kFiles; ++i) builder.AddFile(names[i], {static_cast<uint8_t>(i)});
    if (!Measure(builder, kArchiveOpenLoadTables, false, &classic)) return 1;
  }
  {
    VekkaTest::ArchiveImageBuilder builder;
    builder.SetVersion(3).SetHashCount(1u << 18).SetBitPackedTables(true);
    for (uint32_t i = 0; i < kFiles; ++i) builder.AddFile(names[i], {static_cast<uint8_t>(i)});
    if (!Measure(builder, kArchiveOpenLoadTables | kArchiveOpenBitPacked, true, &bitPacked)) return 1;
  }
  printf("open classic: %.2f ms, reading and deciphering %zu table bytes: %.2f ms\n", classic.open * 1e3,
         classic.bytes, classic.baseline * 1e3);
  printf("open bit-packed: %.2f ms, reading and deciphering %zu table bytes: %.2f ms\n", bitPacked.open * 1e3,
         bitPacked.bytes, bitPacked.baseline * 1e3);
  printf("ratio open_100k_classic open/read_and_decipher_tables = %.2f\n", classic.open / classic.baseline);
  printf("ratio open_100k_bitpacked open/read_and_decipher_tables = %.2f\n", bitPacked.open / bitPacked.baseline);
  return 0;
}
