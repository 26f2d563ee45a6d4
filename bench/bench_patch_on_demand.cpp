// Patch-on-demand of a 2,000-file patch view against the same work done directly on one thread: each
// file loaded through its patch chain with SFileLoadFile and written into a new cache archive with
// SFileCreateFile and SFileWriteFile. Both runs start from the same product (a locale archive with the
// files and a patch archive with a delta of each in its "enUS" view) and a missing cache archive.
// Prints the files per second of both and their ratio (patch-on-demand / direct; goal 0.8 or more).
//
//   bench_patch_on_demand [files] [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Kestrune/Streaming/PatchOnDemand.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace fs = std::filesystem;
namespace St = Kestrune::Streaming;

namespace {

using Bytes = std::vector<uint8_t>;

// The code appends relative names to this string directly, so without the trailing '/' every path
// would run into the folder name. main sets it before WriteProduct and InstallCalls.
std::string gSource;  // the product folder, with a trailing '/'
constexpr const char* kPatchArchive = "lof-update-1.VKA";
constexpr const char* kCache = "Data/enUS/patch_enUS_1.vka";

// Ends the program on failure, so callers can use the handle unchecked; they must close it
// themselves.
ArchiveHandle Create(const std::string& path) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle h = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &h, &params)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    exit(1);
  }
  return h;
}

void Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
  IOUnit* unit = nullptr;
  // The declared size equals the length written in one call. The || skips the write when no unit
  // was created.
  if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit) ||
      !SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size()))) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
    exit(1);
  }
  IOUnit::Release(unit);
}

void WriteProduct(int files) {
  fs::create_directories(gSource + "Data/enUS");
  ArchiveHandle locale = Create(gSource + "Data/enUS/locale-enUS.VKA");
  ArchiveHandle patch = Create(gSource + kPatchArchive);
  for (int i = 0; i < files; ++i) {
    // Sizes repeat every 13 files, from 4096 bytes up to 4096 + 12 * 512 = 10240; file 14, for
    // example, gets 4096 + 1 * 512 = 4608. Contents depend only on i and k, so every run with the
    // same count builds the same product.
    Bytes v0(4096 + static_cast<size_t>(i % 13) * 512);
    for (size_t k = 0; k < v0.size(); ++k) v0[k] = static_cast<uint8_t>((k * 31 + static_cast<size_t>(i)) >> 3);
    const Bytes v1 = DeltaTest::NextVersion(v0, static_cast<uint32_t>(i), 200);
    const std::string name = "Files\\file" + std::to_string(i) + ".dat";
    Add(locale, name, v0, 0);
    // The "enUS\\" prefix puts the delta in the part of the patch archive that RunDirect opens as
    // a view, while the locale archive holds the old version under the plain name.
    Add(patch, "enUS\\" + name, DeltaTest::MakePatch(v0, v1), System_Vekka::kFilePatch);
  }
  SFileCloseArchive(locale);
  SFileCloseArchive(patch);
}

// The direct way: every file of the view loaded and written into a new cache archive on this thread.
int RunDirect() {
  ArchiveHandle locale = 0, patch = 0, view = 0;
  SFileOpenArchive((gSource + "Data/enUS/locale-enUS.VKA").c_str(), 0, 0x8000, &locale);
  SFileOpenArchive((gSource + kPatchArchive).c_str(), 0, 0x8000, &patch);
  SFileOpenArchiveView(patch, "enUS", 0, &view);
  ArchiveHandle cache = Create(gSource + kCache);
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  SFileOpenArchiveEnumerator(view, "", 0x13, &enumerator);
  char name[1025];
  int done = 0;
  // The names come from the view, so only files that have a delta are visited.
  while (SFileEnumeratorNext(enumerator, name, 1024) == kEnumerateFile) {
    void* buffer = nullptr;
    uint32_t size = 0;
    // The archive argument is 0, not view, so the load isn't tied to one handle. The old version
    // is in locale and the delta in patch, so both stay open until the loop ends. A failed load is
    // skipped and shows up as a lower count in main.
    if (!SFileLoadFile(0, name, &buffer, &size, 0, 0)) continue;
    IOUnit* unit = nullptr;
    if (SFileCreateFile(cache, name, size, 0x200, &unit)) {
      if (SFileWriteFile(unit, buffer, size)) ++done;
      IOUnit::Release(unit);
    }
    // Runs even when the cache file could not be created, since the loaded buffer belongs to this
    // loop either way.
    Kestrune::Memory::FreePlain(buffer);
  }
  SFileCloseArchiveEnumerator(enumerator);
  // Closing the cache happens inside the time main measures, so that cost counts towards the
  // direct run.
  SFileCloseArchive(cache);
  SFileCloseArchive(view);
  SFileCloseArchive(patch);
  SFileCloseArchive(locale);
  return done;
}

void InstallCalls() {
  St::PatchOnDemandCalls calls;
  calls.getOptOut = [] { return std::string(kPatchArchive); };
  calls.getSourcePath = [] { return gSource; };
  calls.findInstallPath = [](std::string& path) {
    path = gSource;
    return InstallerStatus();
  };
  calls.setLanguage = [](const char*, St::PatchOnDemandChannels& out) {
    out = St::PatchOnDemandChannels();
    snprintf(out.codes[0], sizeof out.codes[0], "enUS");
    return InstallerStatus();
  };
  calls.getLocaleRecords = [] {
    // With the code "enUS" this pattern becomes Data\enUS\locale-enUS.VKA, the locale archive
    // WriteProduct created.
    return std::vector<St::PatchOnDemandNameRule>{{"Data\\****\\locale-****.VKA", "", true, false}};
  };
  calls.isChannelRuleAllowed = [](bool, bool, const char*) { return true; };
  calls.substituteLocaleCode = [](const std::string& pattern, const char* code) {
    std::string out = pattern;
    // Replaces each "****" and searches on 4 characters later, past the inserted code. In the
    // locale pattern the matches are at 5 and 17.
    for (size_t at = out.find("****"); at != std::string::npos; at = out.find("****", at + 4)) out.replace(at, 4, code);
    return out;
  };
  St::SetPatchOnDemandCalls(calls);
}

int CountCache() {
  ArchiveHandle cache = 0;
  // A cache that can't be opened counts as 0 files, which main then reports as a mismatch.
  if (!SFileOpenArchive((gSource + kCache).c_str(), 0, 0, &cache)) return 0;
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  SFileOpenArchiveEnumerator(cache, "", 0x3, &enumerator);
  char name[1025];
  int count = 0;
  while (SFileEnumeratorNext(enumerator, name, 1024) == kEnumerateFile) ++count;
  SFileCloseArchiveEnumerator(enumerator);
  SFileCloseArchive(cache);
  return count;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  char pattern[] = "/tmp/kestrune-bench-pod-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gSource = std::string(pattern) + "/";
  WriteProduct(files);
  InstallCalls();

  // Larger than any real time, so the first round always replaces it.
  double direct = 1e30;
  double onDemand = 1e30;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(gSource + kCache);
    auto start = std::chrono::steady_clock::now();
    const int written = RunDirect();
    direct = std::min(direct, Seconds(std::chrono::steady_clock::now() - start));
    if (written != files) std::fprintf(stderr, "direct: %d of %d files\n", written, files);

    // Removes the cache the direct run just wrote, and below it the .applied file, so that nothing
    // from earlier runs is there when the clock starts.
    fs::remove(gSource + kCache);
    fs::remove(gSource + "lof-update-1.applied");
    start = std::chrono::steady_clock::now();
    St::PatchOnDemandThread(new St::PatchOnDemandRecord{kPatchArchive, gSource, gSource, -1});
    onDemand = std::min(onDemand, Seconds(std::chrono::steady_clock::now() - start));
    const int cached = CountCache();
    if (cached != files) std::fprintf(stderr, "patch-on-demand: %d of %d files\n", cached, files);
  }
  std::printf("files %d, best of %d rounds\n", files, rounds);
  std::printf("direct load and write:  %.0f files/s\n", files / direct);
  std::printf("patch-on-demand:        %.0f files/s\n", files / onDemand);
  // Dividing the times this way round gives the ratio of the files/s: 2.0 s direct against 2.5 s
  // on demand is 0.80, just at the goal.
  std::printf("ratio patch-on-demand / direct: %.2f (goal >= 0.80)\n", direct / onDemand);
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(pattern, ignored);
  return 0;
}
