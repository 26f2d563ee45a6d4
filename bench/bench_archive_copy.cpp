// Copying the compressed files of one archive into a new archive by the fast copy (stored bytes moved as
// they are), against copying the same archive file with `cp` in the same run. Both read a source that
// is in the page cache; the archive copy includes closing the target (its tables and its flush).
// Prints "ratio ..." lines: cp time / archive copy time (1.0 means as fast as cp), once for the files
// alone against cp, once for the whole copy with its close against cp and a sync of the copy.
//
// Usage: bench_archive_copy [total MiB, default 256] [runs, default 3]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Kestrune/Vekka/SFile/SFileCopy.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

constexpr uint32_t kFileSize = 4u << 20;
const uint8_t kNoKey[16] = {};

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Text-like data that deflates to roughly a half.
std::vector<uint8_t> Contents(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(kFileSize);
  for (auto& b : data) b = static_cast<uint8_t>('a' + (rng() % 23) + ((rng() & 7) == 0 ? 40 : 0));
  return data;
}

bool MakeSource(const std::string& path, uint32_t files) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return false;
  for (uint32_t i = 0; i < files; ++i) {
    const std::vector<uint8_t> data = Contents(i + 1);
    IOUnit* unit = nullptr;
    const std::string name = "data\\file" + std::to_string(i);
    if (!SFileCreateFile(archive, name.c_str(), kFileSize, System_Vekka::kFileCompress, &unit)) return false;
    const bool ok = SFileWriteFile(unit, data.data(), kFileSize);
    IOUnit::Release(unit);
    if (!ok) return false;
  }
  return SFileCloseArchive(archive);
}

double gLoopSeconds = 0;  // the files of the last archive copy, without the target's close

bool CopyArchive(const std::string& sourcePath, const std::string& targetPath, uint32_t files) {
  ArchiveHandle source = 0, target = 0;
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  if (!SFileOpenArchive(sourcePath.c_str(), 0, 0, &source)) return false;
  bool ok = SFileCreateArchive(targetPath.c_str(), 0, 0, &target, &params);
  auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; ok && i < files; ++i) {
    const std::string name = "data\\file" + std::to_string(i);
    IOUnit* unit = nullptr;
    ok = SFileOpenFileEx(source, name.c_str(), kNoKey, 0, &unit) == kOpenedFromArchive &&
         SFileCopyFile(unit, target, name.c_str(), System_Vekka::kFileCompress, 0, 0);
    IOUnit::Release(unit);
  }
  gLoopSeconds = Seconds(start);
  if (target) ok = SFileCloseArchive(target) && ok;
  SFileCloseArchive(source);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t totalMiB = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint32_t files = std::max<uint32_t>(1, totalMiB / (kFileSize >> 20));

  char folder[] = "/tmp/bench_archive_copy_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;
  const std::string source = dir + "/source.vka";
  if (!MakeSource(source, files)) {
    std::fprintf(stderr, "could not build the source archive\n");
    return 1;
  }
  const double archiveMiB = static_cast<double>(std::filesystem::file_size(source)) / (1 << 20);
  std::printf("%u files of %u MiB, archive of %.1f MiB\n", files, kFileSize >> 20, archiveMiB);

  // Warm the source into the page cache.
  if (std::system(("cat '" + source + "' > /dev/null").c_str()) != 0) return 1;

  // The archive copy ends with the target's close, whose write-back flushes the archive file to the
  // disk (fsync); cp does not. So the copy of the files alone is set against cp, and the whole copy
  // with its close against cp followed by a sync of the copied file.
  double bestCp = 1e9, bestCpSync = 1e9, bestFiles = 1e9, bestWhole = 1e9;
  for (int run = 0; run < runs; ++run) {
    const std::string cpTarget = dir + "/cp.vka", copyTarget = dir + "/copy.vka";
    auto start = std::chrono::steady_clock::now();
    if (std::system(("cp '" + source + "' '" + cpTarget + "'").c_str()) != 0) return 1;
    bestCp = std::min(bestCp, Seconds(start));
    std::filesystem::remove(cpTarget);

    start = std::chrono::steady_clock::now();
    if (std::system(("cp '" + source + "' '" + cpTarget + "' && sync '" + cpTarget + "'").c_str()) != 0) return 1;
    bestCpSync = std::min(bestCpSync, Seconds(start));
    std::filesystem::remove(cpTarget);

    start = std::chrono::steady_clock::now();
    if (!CopyArchive(source, copyTarget, files)) {
      std::fprintf(stderr, "archive copy failed\n");
      return 1;
    }
    bestWhole = std::min(bestWhole, Seconds(start));
    bestFiles = std::min(bestFiles, gLoopSeconds);
    std::filesystem::remove(copyTarget);
  }
  std::printf("cp:                  %.3f s (%.0f MiB/s)\n", bestCp, archiveMiB / bestCp);
  std::printf("cp and sync:         %.3f s\n", bestCpSync);
  std::printf("fast copy of files:  %.3f s (%.0f MiB/s)\n", bestFiles, archiveMiB / bestFiles);
  std::printf("fast copy and close: %.3f s\n", bestWhole);
  std::printf("ratio fast_copy_files_vs_cp %.3f\n", bestCp / bestFiles);
  std::printf("ratio fast_copy_and_close_vs_cp_and_sync %.3f\n", bestCpSync / bestWhole);
  std::filesystem::remove_all(dir);
  return 0;
}
