// Name lookups and archive opening of the SFile API, as ratios against baselines measured in the same
// run: looking up every name of an archive with 100,000 files against a std::unordered_map of the same
// names, and opening the archive (header search and table load) against reading the table bytes from
// disk. Prints "ratio ..." lines at the end (library time over baseline time).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "../Tests/Core/Packages/Vekka/Support/ArchiveImageBuilder.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

constexpr uint32_t kFiles = 100000;
constexpr int kRounds = 5;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string NameOf(uint32_t i) { return "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat"; }

}  // namespace

int main() {
  std::vector<std::string> names;
  names.reserve(kFiles);
  for (uint32_t i = 0; i < kFiles; ++i) names.push_back(NameOf(i));

  VekkaTest::ArchiveImageBuilder builder;
  builder.SetHashCount(1u << 18);
  for (uint32_t i = 0; i < kFiles; ++i) builder.AddFile(names[i], {static_cast<uint8_t>(i)});
  const VekkaTest::Bytes image = builder.Build();
  const VekkaTest::ImageLayout layout = builder.Layout();
  char path[] = "/tmp/bench_sfile-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) return 1;

  // Lookups.
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path, 0, kArchiveOpenLoadTables, &archive)) return 1;
  std::unordered_map<std::string, uint32_t> map;
  double mapBuild = 1e9, mapBest = 1e9, sfileBest = 1e9;
  size_t found = 0;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = Now();
    map.clear();
    map.reserve(kFiles);
    for (uint32_t i = 0; i < kFiles; ++i) map.emplace(names[i], i);
    double t1 = Now();
    size_t hits = 0;
    for (const std::string& name : names) hits += map.find(name) != map.end();
    double t2 = Now();
    for (const std::string& name : names)
      found += SFileFindFileEx(archive, name.c_str(), nullptr, 0, nullptr) == kLookupInArchive;
    double t3 = Now();
    if (hits != kFiles) return 1;
    mapBuild = std::min(mapBuild, t1 - t0);
    mapBest = std::min(mapBest, t2 - t1);
    sfileBest = std::min(sfileBest, t3 - t2);
  }
  if (found != static_cast<size_t>(kFiles) * kRounds) {
    fprintf(stderr, "lookups found %zu of %zu\n", found, static_cast<size_t>(kFiles) * kRounds);
    return 1;
  }
  // Across every open archive (no handle): the same lookups through the registry.
  double acrossBest = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = Now();
    for (const std::string& name : names) SFileFindFileEx(0, name.c_str(), nullptr, 0, nullptr);
    acrossBest = std::min(acrossBest, Now() - t0);
  }
  SFileCloseArchive(archive);

  // Opening against reading the table bytes.
  const uint64_t tablesAt = layout.archiveStart + layout.hashTablePos;
  const size_t tableBytes = static_cast<size_t>(layout.hashStoredSize) + layout.blockStoredSize;
  std::vector<uint8_t> tables(tableBytes);
  double readBest = 1e9, openBest = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double t0 = Now();
    if (pread(fd, tables.data(), tableBytes, static_cast<off_t>(tablesAt)) != static_cast<ssize_t>(tableBytes)) return 1;
    double t1 = Now();
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(path, 0, kArchiveOpenLoadTables, &h)) return 1;
    double t2 = Now();
    SFileCloseArchive(h);
    readBest = std::min(readBest, t1 - t0);
    openBest = std::min(openBest, t2 - t1);
  }
  close(fd);
  unlink(path);

  printf("lookup %u names: sfile %.2f ms, unordered_map %.2f ms (built in %.2f ms)\n", kFiles, sfileBest * 1e3,
         mapBest * 1e3, mapBuild * 1e3);
  printf("open with tables: %.2f ms, reading %zu table bytes: %.3f ms\n", openBest * 1e3, tableBytes, readBest * 1e3);
  printf("ratio lookup_100k sfile/unordered_map = %.2f\n", sfileBest / mapBest);
  printf("ratio lookup_100k_all_archives sfile/unordered_map = %.2f\n", acrossBest / mapBest);
  printf("ratio open_100k open/read_tables = %.2f\n", openBest / readBest);
  return 0;
}
