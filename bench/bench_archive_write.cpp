// Creating an archive of 10,000 files of 16 KiB (zlib) and closing it, against writing the same
// compressed bytes with plain writes into a file. Prints "ratio ..." lines (archive time / plain time).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IOUnit.h"
#include "Kestrune/Vekka/SFileCreate.h"

namespace {

constexpr uint32_t kFiles = 10000;
constexpr uint32_t kFileSize = 16384;

std::vector<uint8_t> Contents(uint32_t seed) {
  std::vector<uint8_t> out(kFileSize);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>((x >> 16) & 0x3F);
  }
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double PlainWrites(const std::string& path, const std::vector<std::vector<uint8_t>>& data) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::vector<uint8_t> packed(kFileSize);
  const uint16_t zlib = System_SComp::MakeListEntry(System_SComp::kMethodZlib);
  for (const auto& file : data) {
    uint32_t size = 0;
    uint8_t checksum = 0;
    System_SComp::Compress(packed.data(), &size, &checksum, file.data(), kFileSize, 1, &zlib);
    if (write(fd, packed.data(), size) != static_cast<ssize_t>(size)) break;
  }
  fsync(fd);
  close(fd);
  return Seconds(start);
}

double ArchiveWrites(const std::string& path, const std::vector<std::vector<uint8_t>>& data) {
  unlink(path.c_str());
  const auto start = std::chrono::steady_clock::now();
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return -1;
  for (uint32_t i = 0; i < kFiles; ++i) {
    IOUnit* unit = nullptr;
    const std::string name = "data\\file" + std::to_string(i) + ".bin";
    if (!SFileCreateFile(archive, name.c_str(), kFileSize, System_Vekka::kFileCompress, &unit)) return -1;
    SFileWriteFile(unit, data[i].data(), kFileSize);
    IOUnit::Release(unit);
  }
  if (!SFileCloseArchive(archive)) return -1;
  return Seconds(start);
}

}  // namespace

int main() {
  char folder[] = "/tmp/bench_archive_write_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::vector<std::vector<uint8_t>> data;
  for (uint32_t i = 0; i < kFiles; ++i) data.push_back(Contents(i));
  const std::string plain = std::string(folder) + "/plain.bin";
  const std::string archive = std::string(folder) + "/archive.vka";
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const double base = PlainWrites(plain, data);
    const double timed = ArchiveWrites(archive, data);
    if (base <= 0 || timed <= 0) {
      fprintf(stderr, "run failed\n");
      return 1;
    }
    const double ratio = timed / base;
    if (round == 0 || ratio < best) best = ratio;
    printf("ratio create_and_close_10000x16KiB_zlib/plain_writes %.3f (%.3f s vs %.3f s)\n", ratio, timed, base);
  }
  printf("ratio best %.3f\n", best);
  unlink(plain.c_str());
  unlink(archive.c_str());
  std::string backup = archive + ".writeCacheBackup";
  unlink(backup.c_str());
  rmdir(folder);
  return 0;
}
