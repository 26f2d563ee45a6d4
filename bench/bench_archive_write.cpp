// Two measures of the archive writer, each against a baseline taken in the same run:
//  - creating an archive of 10,000 files of mixed data (text, binary records, bytes that are already
//    compressed; sizes from 1 KiB to 16 KiB) with zlib, and closing it, against bare deflate
//    (compress2 at the same level) of the same sectors in memory;
//  - the write-back alone (SFileCloseArchive) of an archive of 100,000 small files, against the same
//    work by plain means: the special files compressed by sector as the format stores them, the tables
//    enciphered, the bytes the close wrote (tables, special files, header) written with plain writes,
//    and a sync that flushes the files' data with them, as the close's does.
// Prints "ratio ..." lines at the end with the machine's load: archive time / baseline time, the best of
// the rounds for the creation, medians for the write-back. "write-back" as the argument runs the
// write-back alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MachineLoad.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFiles = 10000;
constexpr uint32_t kSectorSize = 16384;  // the creation default
constexpr uint32_t kManyFiles = 100000;
constexpr int kRounds = 3;
constexpr int kWriteBackRounds = 7;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Random {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// Text: words of a small vocabulary in lines, as configuration files, scripts and logs are.
Bytes Text(uint32_t size, Random& r) {
  static const char* const kWords[] = {"the",   "player", "level",  "texture", "sound", "=",     "1",    "0.5",
                                       "model", "name",   "value",  "if",      "end",   "local", "true", "false",
                                       "quest", "item",   "damage", "{",       "}",     "path",  "data", "return"};
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = kWords[r.Next() % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(r.Next() % 9 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

// Binary: fixed-size records of counters, small integers and floats that change slowly.
Bytes Binary(uint32_t size, Random& r) {
  Bytes out(size);
  float f = static_cast<float>(r.Next() % 1000);
  for (uint32_t i = 0; i + 16 <= size; i += 16) {
    const uint32_t id = i / 16;
    const uint32_t small = r.Next() % 64;
    f += static_cast<float>(r.Next() % 100) / 100.0f;
    std::memcpy(out.data() + i, &id, 4);
    std::memcpy(out.data() + i + 4, &small, 4);
    std::memcpy(out.data() + i + 8, &f, 4);
    const uint32_t flags = (r.Next() % 4 == 0) ? 0xFFFF0000u : 0;
    std::memcpy(out.data() + i + 12, &flags, 4);
  }
  return out;
}

// Already compressed: the deflate output of text, cut or repeated to size (images, sound, packed data).
Bytes Compressed(uint32_t size, Random& r) {
  Bytes packed;
  while (packed.size() < size) {
    const Bytes text = Text(2 * size + 1024, r);
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    Bytes piece(length);
    compress2(piece.data(), &length, text.data(), static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
    packed.insert(packed.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length));
  }
  packed.resize(size);
  return packed;
}

std::vector<Bytes> MixedFiles() {
  Random r{12345};
  std::vector<Bytes> files;
  files.reserve(kFiles);
  for (uint32_t i = 0; i < kFiles; ++i) {
    const uint32_t size = 1024 + r.Next() % (15 * 1024);
    const uint32_t kind = i % 10;  // 5 text, 3 binary, 2 already compressed
    files.push_back(kind < 5 ? Text(size, r) : kind < 8 ? Binary(size, r) : Compressed(size, r));
  }
  return files;
}

// Bare deflate of every sector of every file at the archive's zlib level, into memory.
double BareDeflate(const std::vector<Bytes>& files, uint64_t* packedBytes) {
  Bytes out(compressBound(kSectorSize));
  uint64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const Bytes& file : files) {
    for (size_t at = 0; at < file.size(); at += kSectorSize) {
      const uLong n = static_cast<uLong>(std::min<size_t>(kSectorSize, file.size() - at));
      uLongf length = static_cast<uLongf>(out.size());
      if (compress2(out.data(), &length, file.data() + at, n, Z_DEFAULT_COMPRESSION) != Z_OK) return -1;
      total += std::min<uint64_t>(length, n);
    }
  }
  const double seconds = Seconds(start);
  *packedBytes = total;
  return seconds;
}

bool AddFile(ArchiveHandle archive, const std::string& name, const uint8_t* data, uint32_t size, uint32_t flags) {
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(archive, name.c_str(), size, flags, &unit) || !unit) return false;
  const bool ok = size == 0 || SFileWriteFile(unit, data, size);
  IOUnit::Release(unit);
  return ok;
}

ArchiveHandle NewArchive(const std::string& path) {
  unlink(path.c_str());
  unlink((path + ".writeCacheBackup").c_str());
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.sectorSize = kSectorSize;
  ArchiveHandle archive = 0;
  return SFileCreateArchive(path.c_str(), 0, 0, &archive, &params) ? archive : 0;
}

double CreateMixed(const std::string& path, const std::vector<Bytes>& files) {
  const auto start = std::chrono::steady_clock::now();
  ArchiveHandle archive = NewArchive(path);
  if (!archive) return -1;
  const uint16_t zlib = System_SComp::MakeListEntry(System_SComp::kMethodZlib);  // the default level
  if (!SFileSetCompressionList(archive, 1, &zlib)) return -1;
  for (uint32_t i = 0; i < kFiles; ++i) {
    const std::string name = "data\\dir" + std::to_string(i % 50) + "\\file" + std::to_string(i) + ".bin";
    if (!AddFile(archive, name, files[i].data(), static_cast<uint32_t>(files[i].size()), System_Vekka::kFileCompress))
      return -1;
  }
  if (!SFileCloseArchive(archive)) return -1;
  return Seconds(start);
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What the write-back of an archive must do, whoever does it: besides writing its tables, special
// files and header and flushing the file (the new files' data with it), "(listfile)" and "(attributes)"
// are stored compressed, sector by sector, and the hash and block tables enciphered.
struct WriteBackWork {
  Bytes data;        // the archive's bytes before the close (the files' data), dirty when the close runs
  Bytes tail;        // the bytes the close appended behind them
  Bytes listfile;    // the special files' plain contents
  Bytes attributes;
  uint32_t hashSlots = 0;
  uint32_t blocks = 0;
};

Bytes LoadArchived(ArchiveHandle archive, const char* name) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name, &buffer, &size, 0, 0)) return Bytes();
  Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  Kestrune::Memory::FreePlain(buffer);
  return out;
}

uint32_t LoadLE32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Fills an archive with 100,000 small stored files and times its close alone. *work receives what the
// baseline needs to do the same work (read back after the close).
double CloseMany(const std::string& path, WriteBackWork* work) {
  ArchiveHandle archive = NewArchive(path);
  if (!archive) return -1;
  const auto fill = std::chrono::steady_clock::now();
  uint8_t data[40];
  for (uint32_t i = 0; i < kManyFiles; ++i) {
    for (uint32_t j = 0; j < sizeof data; ++j) data[j] = static_cast<uint8_t>(i + j);
    const std::string name = "many\\d" + std::to_string(i % 100) + "\\f" + std::to_string(i);
    if (!AddFile(archive, name, data, sizeof data, 0)) return -1;
  }
  fprintf(stderr, "100,000 files added in %.1f s\n", Seconds(fill));
  const uint64_t dataEnd = FileSize(path);
  const auto start = std::chrono::steady_clock::now();
  if (!SFileCloseArchive(archive)) return -1;
  const double seconds = Seconds(start);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const uint64_t end = FileSize(path);
  if (fd < 0 || end <= dataEnd || dataEnd < 32) return -1;
  work->data.resize(dataEnd);
  work->tail.resize(end - dataEnd);
  const bool read = pread(fd, work->data.data(), work->data.size(), 0) == static_cast<ssize_t>(work->data.size()) &&
                    pread(fd, work->tail.data(), work->tail.size(), static_cast<off_t>(dataEnd)) ==
                        static_cast<ssize_t>(work->tail.size());
  close(fd);
  Bytes header(32);
  const int again = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool headerRead = again >= 0 && pread(again, header.data(), header.size(), 0) == 32;
  if (again >= 0) close(again);
  if (!read || !headerRead) return -1;
  work->hashSlots = LoadLE32(header.data() + 24);
  work->blocks = LoadLE32(header.data() + 28);
  ArchiveHandle reopened = 0;
  if (!SFileOpenArchive(path.c_str(), 0, 0, &reopened)) return -1;
  work->listfile = LoadArchived(reopened, "(listfile)");
  work->attributes = LoadArchived(reopened, "(attributes)");
  SFileCloseArchive(reopened);
  return work->listfile.empty() ? -1 : seconds;
}

// A special file's sectors compressed as the archive's writer stores them: with the default method,
// and the rest stored once the first whole sector does not shrink.
uint64_t CompressSectors(const Bytes& file) {
  const uint16_t zlib = System_SComp::MakeListEntry(System_SComp::kMethodZlib);
  Bytes out(kSectorSize);
  uint64_t total = 0;
  for (size_t at = 0; at < file.size(); at += kSectorSize) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kSectorSize, file.size() - at));
    uint32_t produced = 0;
    uint8_t needsChecksum = 0;
    if (!System_SComp::Compress(out.data(), &produced, &needsChecksum, file.data() + at, n, 1, &zlib)) return 0;
    total += produced;
    if (at == 0 && n == kSectorSize && produced >= n) return file.size();
  }
  return total;
}

// The same work by plain means: the data part written beforehand (not synced, as the archive's is not
// at its close); then, timed, the special files compressed by sector, the two tables enciphered, the
// close's bytes appended in 64 KiB pieces, the header rewritten, the size set and the file synced.
double PlainWriteBack(const std::string& path, const WriteBackWork& work) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const uint64_t dataEnd = work.data.size();
  bool ok = pwrite(fd, work.data.data(), work.data.size(), 0) == static_cast<ssize_t>(work.data.size());
  Bytes hashTable(uint64_t{work.hashSlots} * 16), blockTable(uint64_t{work.blocks} * 16);
  const auto start = std::chrono::steady_clock::now();
  ok = ok && CompressSectors(work.listfile) > 0;
  ok = ok && (work.attributes.empty() || CompressSectors(work.attributes) > 0);
  // The cipher's cost does not depend on its key.
  System_Vekka::EncipherBlock(hashTable.data(), static_cast<uint32_t>(hashTable.size()), 1);
  System_Vekka::EncipherBlock(blockTable.data(), static_cast<uint32_t>(blockTable.size()), 2);
  for (size_t at = 0; at < work.tail.size() && ok; at += 65536) {
    const size_t n = std::min<size_t>(65536, work.tail.size() - at);
    ok = pwrite(fd, work.tail.data() + at, n, static_cast<off_t>(dataEnd + at)) == static_cast<ssize_t>(n);
  }
  uint8_t header[44] = {};
  ok = ok && pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ok = ok && ftruncate(fd, static_cast<off_t>(dataEnd + work.tail.size())) == 0;
  ok = ok && fsync(fd) == 0;
  const double seconds = Seconds(start);
  close(fd);
  // Kept from being optimised away.
  ok = ok && (hashTable[0] | blockTable[0] | 1) != 0;
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // "write-back" runs the 100,000-file write-back alone (for profiling it, or for alternating builds).
  const bool writeBackOnly = argc > 1 && std::strcmp(argv[1], "write-back") == 0;
  char folder[] = "/tmp/bench_archive_write_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string archivePath = std::string(folder) + "/mixed.vka";
  const std::string manyPath = std::string(folder) + "/many.vka";
  const std::string plainPath = std::string(folder) + "/plain.bin";

  auto phase = std::chrono::steady_clock::now();
  const std::vector<Bytes> files = writeBackOnly ? std::vector<Bytes>() : MixedFiles();
  fprintf(stderr, "data made in %.1f s\n", Seconds(phase));
  uint64_t rawBytes = 0;
  for (const Bytes& f : files) rawBytes += f.size();

  double bestCreate = 0;
  for (int round = 0; round < kRounds && !writeBackOnly; ++round) {
    uint64_t packed = 0;
    const double deflate = BareDeflate(files, &packed);
    const double created = CreateMixed(archivePath, files);
    if (deflate <= 0 || created <= 0) {
      fprintf(stderr, "mixed archive run failed\n");
      return 1;
    }
    const double ratio = created / deflate;
    bestCreate = round == 0 ? ratio : std::min(bestCreate, ratio);
    printf("create_and_close_10000_mixed_zlib: %.3f s, bare deflate of the same sectors %.3f s (%.1f MB -> %.1f MB, "
           "archive %.1f MB)\n",
           created, deflate, rawBytes / 1e6, packed / 1e6, FileSize(archivePath) / 1e6);
  }
  // The write-back's ratio is the median close over the median baseline: a single round of either moves
  // with what else the machine runs.
  std::vector<double> closes, plains;
  for (int round = 0; round < kWriteBackRounds; ++round) {
    WriteBackWork work;
    const double closed = CloseMany(manyPath, &work);
    if (closed <= 0) {
      fprintf(stderr, "100,000-file archive run failed\n");
      return 1;
    }
    const double plain = PlainWriteBack(plainPath, work);
    if (plain <= 0) {
      fprintf(stderr, "plain write-back failed\n");
      return 1;
    }
    closes.push_back(closed);
    plains.push_back(plain);
    printf("write_back_100000_files: close %.3f s, the same work by plain means %.3f s (%.2f MB appended; "
           "listfile %.2f MB and attributes %.2f MB compressed, tables of %u slots and %u blocks enciphered)\n",
           closed, plain, work.tail.size() / 1e6, work.listfile.size() / 1e6, work.attributes.size() / 1e6,
           work.hashSlots, work.blocks);
  }
  const double closeMedian = Median(closes), plainMedian = Median(plains);
  printf("\n");
  const std::string load = Kestrune::Bench::MachineLoad();
  if (!writeBackOnly) printf("ratio create_and_close_10000_mixed_zlib/bare_deflate %.3f (%s)\n", bestCreate, load.c_str());
  printf("ratio write_back_100000_files/plain_write_back %.3f (medians of %d: close %.3f s, plain %.3f s; %s)\n",
         closeMedian / plainMedian, kWriteBackRounds, closeMedian, plainMedian, load.c_str());

  for (const std::string& p : {archivePath, manyPath, plainPath}) {
    unlink(p.c_str());
    unlink((p + ".writeCacheBackup").c_str());
  }
  rmdir(folder);
  return 0;
}
