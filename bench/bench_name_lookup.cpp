// Name lookups in an archive of 100,000 files written by the library itself (format version 3, so it
// stores both the classic and the bit-packed tables), against a std::unordered_map of the same names
// measured in the same run: through the classic tables, through the bit-packed ones (opened with
// 0x0400), and in the archive while it is open for change (lookups then read the tables under the
// archive's reader-writer lock). Prints "ratio ..." lines at the end (library time over map time).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

constexpr uint32_t kFiles = 100000;
constexpr int kRounds = 21;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string NameOf(uint32_t i) { return "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat"; }

// The time of one pass over every name; false when a name is not found.
bool TimeLookups(ArchiveHandle archive, const std::vector<std::string>& names, double* seconds) {
  const double t0 = Now();
  size_t found = 0;
  for (const std::string& name : names)
    found += SFileFindFileEx(archive, name.c_str(), nullptr, 0, nullptr) == kLookupInArchive;
  *seconds = Now() - t0;
  return found == names.size();
}

}  // namespace

int main() {
  std::vector<std::string> names;
  names.reserve(kFiles);
  for (uint32_t i = 0; i < kFiles; ++i) names.push_back(NameOf(i));

  char folder[] = "/tmp/bench_name_lookup-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string path = std::string(folder) + "/archive.vka";
  {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.forceVersion3 = 1;
    ArchiveHandle archive = 0;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return 1;
    for (uint32_t i = 0; i < kFiles; ++i) {
      IOUnit* unit = nullptr;
      if (!SFileCreateFile(archive, names[i].c_str(), 1, 0, &unit)) return 1;
      const uint8_t byte = static_cast<uint8_t>(i);
      SFileWriteFile(unit, &byte, 1);
      IOUnit::Release(unit);
    }
    if (!SFileCloseArchive(archive)) return 1;
  }

  std::unordered_map<std::string, uint32_t> map;
  map.reserve(kFiles);
  for (uint32_t i = 0; i < kFiles; ++i) map.emplace(names[i], i);

  struct Variant {
    const char* name;
    uint32_t flags;
    ArchiveHandle archive;
    double best;
  };
  Variant variants[] = {
      {"classic", kArchiveOpenLoadTables, 0, 1e9},
      {"bit_packed", kArchiveOpenLoadTables | kArchiveOpenBitPacked, 0, 1e9},
      {"classic_open_for_change", kArchiveOpenLoadTables | kArchiveOpenForChange, 0, 1e9},
  };
  for (Variant& v : variants)
    if (!SFileOpenArchive(path.c_str(), 0, v.flags, &v.archive)) return 1;
  // Each round times the map and every variant one after the other, so that a change in the machine's
  // load meets all of them alike; the best round of each counts.
  double mapBest = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double t0 = Now();
    size_t hits = 0;
    for (const std::string& name : names) hits += map.find(name) != map.end();
    mapBest = std::min(mapBest, Now() - t0);
    if (hits != kFiles) return 1;
    for (Variant& v : variants) {
      double best = 0;
      if (!TimeLookups(v.archive, names, &best)) {
        fprintf(stderr, "%s: a name was not found\n", v.name);
        return 1;
      }
      v.best = std::min(v.best, best);
    }
  }
  for (Variant& v : variants) SFileDiscardArchive(v.archive);
  std::filesystem::remove_all(folder);

  printf("lookup %u names: unordered_map %.2f ms", kFiles, mapBest * 1e3);
  for (const Variant& v : variants) printf(", %s %.2f ms", v.name, v.best * 1e3);
  printf("\n");
  for (const Variant& v : variants) printf("ratio lookup_100k_%s sfile/unordered_map = %.2f\n", v.name, v.best / mapBest);
  return 0;
}
