// Repacking a whole source archive into a new archive through the real install pipeline: the repack
// operations of a file list, queued on the three job pools and throttled by the queue marks, into an
// archive target that is closed and read back.
//
// The source archive (at least 1 GiB by default, mixed files in zlib sectors: text-like, noise, plainly
// stored) is made by this program with the archive library in a temporary folder and removed at the end.
//
// Ratios printed:
//   vkacopy / cp      - the block-copy repack's throughput against `cp` of the source archive;
//   raw / ideal       - the raw repack (inflate, deflate) against single-threaded bare zlib doing the
//                       same codec work (every sector deflated, the compressed files' sectors inflated)
//                       divided by the computing pool's threads (1.0 would be perfectly linear scaling;
//                       the goal is 0.6);
//   library / zlib    - the archive library's read, decompress and compress of every file on one thread
//                       against that bare zlib work (goal: at most 1.2);
//   raw / ideal-library - the same against the archive library doing the chains' work (read, decompress,
//                       compress with its checksums) on one thread, divided by the computing threads: how
//                       well the pipeline spreads the library's work over the cores;
// with the peak resident memory of each run, the most bytes its chains held at once (bounded by the
// dispatcher's byte budget, 512 MiB by default) and the jobs handed off per second.
//
// Usage: bench_repack [size in MiB, default 1024] [--noverify]
// (--noverify is the installer's option: the archive target writes without reading each write back.)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ConflictResolution.h"
#include "Repack/InstallJob.h"
#include "Repack/Repack.h"
#include "Repack/VKATarget.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSector = 16384;

struct File {
  std::string name;
  uint32_t size;
  int kind;  // 0 text-like, 1 noise, 2 stored plainly
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void FillText(std::vector<uint8_t>& out, uint32_t size, uint32_t seed) {
  static const char* const kWords[] = {"archive ", "sector ", "install ", "repack ", "target ",
                                       "texture ", "model ",  "sound ",   "\n",       "0123 "};
  out.resize(size);
  uint32_t state = seed * 2654435761u + 1;
  uint32_t at = 0;
  while (at < size) {
    state = state * 1103515245u + 12345u;
    for (const char* c = kWords[(state >> 16) % 10]; *c && at < size; ++c) out[at++] = uint8_t(*c);
  }
}

void FillNoise(std::vector<uint8_t>& out, uint32_t size, uint32_t seed) {
  out.resize(size);
  uint64_t state = seed + 0x9E3779B97F4A7C15ull;
  for (uint32_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = uint8_t(state);
  }
}

void Fill(const File& file, uint32_t seed, std::vector<uint8_t>& out) {
  if (file.kind == 1) {
    FillNoise(out, file.size, seed);
  } else {
    FillText(out, file.size, seed);
  }
}

std::vector<File> PlanFiles(uint64_t total) {
  static const uint32_t kSizes[] = {4096, 70000, 1u << 20, 300000, 8u << 20, 20000, 3u << 20, 500, 16u << 20, 150000};
  std::vector<File> files;
  uint64_t sum = 0;
  for (uint32_t i = 0; sum < total; ++i) {
    const uint32_t size = kSizes[i % 10];
    const int kind = (i % 5 == 1) ? 1 : (i % 5 == 3 ? 2 : 0);
    files.push_back({"Data\\Folder" + std::to_string(i % 17) + "\\file" + std::to_string(i) + (kind == 1 ? ".dat" : ".txt"),
                     size, kind});
    sum += size;
  }
  return files;
}

bool MakeSource(const std::string& path, const std::vector<File>& files) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.sectorSize = kSector;
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return false;
  std::vector<uint8_t> data;
  bool ok = true;
  for (size_t i = 0; i < files.size() && ok; ++i) {
    Fill(files[i], uint32_t(i), data);
    IOUnit* unit = nullptr;
    ok = SFileCreateFile(archive, files[i].name.c_str(), files[i].size, files[i].kind == 2 ? 0 : System_Vekka::kFileCompress,
                         &unit) &&
         SFileWriteFile(unit, data.data(), files[i].size);
    ok = IOUnit::Release(unit) && ok;
  }
  return SFileCloseArchive(archive) && ok;
}

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double RunCp(const std::string& from, const std::string& to) {
  const auto start = Clock::now();
  pid_t pid = 0;
  const char* argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return Seconds(start);
}

// The raw chains' codec work done with bare zlib on one thread: every sector of every file deflated
// (the plainly stored files are compressed for the target too), and the sectors of the files stored
// compressed inflated as the chains decompress them (the plain bytes are made before the clock starts).
double RunBareZlib(const std::vector<File>& files) {
  std::vector<uint8_t> data, packed(compressBound(kSector)), plain(kSector);
  double seconds = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    Fill(files[i], uint32_t(i), data);
    const bool storedCompressed = files[i].kind != 2;
    const auto start = Clock::now();
    for (uint32_t at = 0; at < files[i].size; at += kSector) {
      const uint32_t length = std::min(kSector, files[i].size - at);
      uLongf packedSize = packed.size();
      compress2(packed.data(), &packedSize, data.data() + at, length, Z_DEFAULT_COMPRESSION);
      uLongf plainSize = plain.size();
      if (storedCompressed) uncompress(plain.data(), &plainSize, packed.data(), packedSize);
    }
    seconds += Seconds(start);
  }
  return seconds;
}

// The same transforms as the raw chains, one file after another on this thread: the source file's plain
// bytes read through the archive library, then written through a compressor stream of a scratch
// archive (the library's own sector compression, checksums and MD5), into memory.
double RunLibrarySingleThread(ArchiveHandle source, const std::vector<File>& files, const std::string& scratchPath) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle scratch = 0;
  if (!SFileCreateArchive(scratchPath.c_str(), 0, 0, &scratch, &params)) return 0;
  static const uint16_t kZlib[] = {0x0002};
  SFileSetChecksumFlags(scratch, 5);
  SFileSetCompressionList(scratch, 1, kZlib);
  std::vector<uint8_t> plain;
  const auto start = Clock::now();
  for (const File& file : files) {
    IOUnit* unit = nullptr;
    if (!SFileOpenFile(source, file.name.c_str(), 0, &unit)) continue;
    plain.resize(file.size);
    uint32_t got = 0;
    SFileReadFile(unit, plain.data(), file.size, &got);
    IOUnit::Release(unit);
    IOUnit* stream = nullptr;
    if (!SFileOpenVekkaCompressor(scratch, file.size, System_Vekka::kFileCompress | 0x4, &stream)) continue;
    Kestrune::Util::Buffer<0, uint8_t> stored(file.size + file.size / 1024 + 4096);
    IOUnit* memory = nullptr;
    if (IOUnit::CreateMemoryFile(&memory, &stored) && IOUnit::RedirectHandler(stream, *memory, 0)) {
      SFileWriteFile(stream, plain.data(), file.size);
    }
    IOUnit::Release(memory);
    IOUnit::Release(stream);
  }
  const double seconds = Seconds(start);
  SFileCloseArchive(scratch);
  return seconds;
}

struct PipelineResult {
  double submitSeconds = 0;  // the repack operations, until the last chain is queued
  double jobSeconds = 0;     // until every job has finished
  double seconds = 0;        // until the target archive is closed
  int64_t bufferPeak = 0;    // the most bytes the chains held (and queued reads were to read)
  long peakKiB = 0;
  bool ok = false;
  std::string message;
};

PipelineResult RunPipeline(const char* type, ArchiveHandle source, const std::vector<File>& files, const std::string& target) {
  InstallerState& state = GetInstallerState();
  PipelineResult result;
  ResetPeak();
  ResetJobBufferBytesPeak();
  const auto start = Clock::now();
  state.SetRepackTarget(VKATarget::Create(target.c_str(), 0, ConflictResolution(), &UninstallInfo::Normal, ""));
  InstallerStatus worst;
  for (const File& file : files) {
    const std::string size = std::to_string(file.size);
    const char* attributes[] = {"type", type, "input0", file.name.c_str(), "size", size.c_str(), nullptr};
    FileOperation* op = nullptr;
    KeepWorstStatus(worst, Repack::Create(op, attributes));
    KeepWorstStatus(worst, op->Validate());
    op->weight = 1.0f / files.size();
    KeepWorstStatus(worst, op->Execute());
    delete op;
  }
  result.submitSeconds = Seconds(start);
  KeepWorstStatus(worst, GetInstallerEngine().WaitForJobs(false));
  result.jobSeconds = Seconds(start);
  KeepWorstStatus(worst, state.PopRepackTarget());
  result.seconds = Seconds(start);
  result.peakKiB = PeakKiB();
  result.bufferPeak = GetJobBufferBytesPeak();
  result.ok = worst.code <= StatusInfo;
  result.message = worst.message;
  (void)source;
  return result;
}

// Every file of the target reads back as it was made.
bool Verify(const std::string& path, const std::vector<File>& files) {
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) return false;
  std::vector<uint8_t> expected, got;
  bool ok = true;
  for (size_t i = 0; i < files.size() && ok; ++i) {
    Fill(files[i], uint32_t(i), expected);
    IOUnit* unit = nullptr;
    ok = SFileOpenFile(archive, files[i].name.c_str(), 0, &unit) != 0;
    got.assign(files[i].size, 0);
    uint32_t read = 0;
    ok = ok && SFileReadFile(unit, got.data(), files[i].size, &read) && read == files[i].size && got == expected;
    IOUnit::Release(unit);
    if (!ok) std::fprintf(stderr, "mismatch: %s\n", files[i].name.c_str());
  }
  SFileCloseArchive(archive);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  bool noVerify = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--noverify") == 0) {
      noVerify = true;
    } else {
      mib = std::strtoull(argv[i], nullptr, 10);
    }
  }
  if (noVerify) {
    std::string program = "bench_repack", option = "--noverify", value = "1";
    char* options[] = {program.data(), option.data(), value.data(), nullptr};
    InstallerMain::ParseCommandLine(3, options);
  }
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kestrune-bench-repack-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string sourcePath = (folder / "source.vka").string();
  const std::vector<File> files = PlanFiles(mib << 20);
  uint64_t total = 0;
  for (const File& file : files) total += file.size;

  std::printf("archive target %s\n", noVerify ? "without read-back (--noverify)" : "with verified writes");
  std::printf("making a source archive of %zu files, %.0f MiB\n", files.size(), total / 1048576.0);
  if (!MakeSource(sourcePath, files)) {
    std::fprintf(stderr, "could not make the source archive\n");
    std::filesystem::remove_all(folder);
    return 1;
  }
  const uint64_t archiveBytes = std::filesystem::file_size(sourcePath);

  InstallerState& state = GetInstallerState();
  state.jobController.CreatePools();
  state.jobController.SetQueueMarks(50, 200);
  const int32_t computing = state.jobController.GetPoolIndex(InstallerJobController::kPoolComputing);
  (void)computing;
  const uint32_t processors = Kestrune::System::GetProcessorCount();
  const uint32_t workers = InstallerJobController::ComputingThreadsFor(processors);
  ArchiveHandle source = 0;
  if (!SFileOpenArchive(sourcePath.c_str(), 6001, 0, &source) || !state.PushArchive(0, source)) {
    std::fprintf(stderr, "could not open the source archive\n");
    std::filesystem::remove_all(folder);
    return 1;
  }

  const double cpSeconds = RunCp(sourcePath, (folder / "copy.vka").string());
  std::filesystem::remove(folder / "copy.vka");
  const double bareSeconds = RunBareZlib(files);
  const double librarySeconds = RunLibrarySingleThread(source, files, (folder / "scratch.vka").string());
  std::filesystem::remove(folder / "scratch.vka");

  int failures = 0;
  PipelineResult results[2];
  const char* types[2] = {"vkacopy", "raw"};
  const char* only = std::getenv("BENCH_REPACK_ONLY");  // profiling one run: "vkacopy" or "raw"
  for (int i = 0; i < 2; ++i) {
    if (only != nullptr && std::strcmp(only, types[i]) != 0) continue;
    const std::string target = (folder / (std::string("target-") + types[i] + ".vka")).string();
    results[i] = RunPipeline(types[i], source, files, target);
    const bool verified = results[i].ok && Verify(target, files);
    if (!verified) ++failures;
    std::printf("%-8s %7.2f s  %8.1f MiB/s  peak %ld MiB resident, %lld MiB in chains  (queued %.2f s, jobs done %.2f s)  %s%s\n",
                types[i], results[i].seconds, total / 1048576.0 / results[i].seconds, results[i].peakKiB / 1024,
                static_cast<long long>(results[i].bufferPeak >> 20),
                results[i].submitSeconds, results[i].jobSeconds, verified ? "read back whole" : "FAILED ",
                results[i].message.c_str());
    std::filesystem::remove(target);
  }
  std::printf("cp       %7.2f s  %8.1f MiB/s (archive file %.0f MiB)\n", cpSeconds, archiveBytes / 1048576.0 / cpSeconds,
              archiveBytes / 1048576.0);
  std::printf("zlib     %7.2f s  single thread, the raw chains' deflate and inflate of every sector; %u computing threads\n",
              bareSeconds, workers);
  std::printf("library  %7.2f s  single thread, the raw chains' read, decompress and compress of every file\n",
              librarySeconds);
  const double load = [] {
    double one = 0;
    FILE* file = std::fopen("/proc/loadavg", "r");
    if (file != nullptr) {
      if (std::fscanf(file, "%lf", &one) != 1) one = 0;
      std::fclose(file);
    }
    return one;
  }();
  std::printf("\nratio vkacopy/cp (throughput): %.2f  (load %.1f)\n", cpSeconds / results[0].seconds, load);
  std::printf("ratio raw/ideal (throughput against zlib / %u threads, goal at least 0.6): %.2f  (load %.1f)\n", workers,
              (bareSeconds / workers) / results[1].seconds, load);
  std::printf("ratio library/zlib (one thread, goal at most 1.2): %.2f  (load %.1f)\n", librarySeconds / bareSeconds, load);
  std::printf("ratio raw/ideal-library (throughput against the same work on one thread / %u threads): %.2f\n", workers,
              (librarySeconds / workers) / results[1].seconds);
  std::printf("jobs handed off: about %.0f per second in the raw run\n", 4.0 * files.size() / results[1].seconds);

  state.PopArchive();
  std::filesystem::remove_all(folder);
  return failures == 0 ? 0 : 1;
}
