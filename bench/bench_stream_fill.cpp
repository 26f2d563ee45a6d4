// Filling a streamed archive of 1 GiB in place from a local archive that holds every file (block copies,
// "vkacopy"), through the repack pipeline's job pools into the partial file, against `cp` of the local
// archive in the same run (goal: 0.7 of cp's rate or more). The streamed archive is served by a local
// nginx; only its header, tables and MD5 list are fetched. Each figure is the median of five runs. The
// process's peak resident size is printed beside them, against the largest file.
//
// Usage: bench_stream_fill [count of files, default 256] [MiB of each, default 4] [record kind]: one file
// of 1024 MiB measures the memory a large file takes (goal: under 512 MiB whatever the file sizes). The
// kinds: "vkacopy" (the default: block copies of files stored as they are), "raw" (pass-through records:
// the streamed archive keeps its files compressed, the local archive as they are, and the scope has no
// "vkacopy", so every file is decoded and compressed again), "copypatch" (copy-patch records: the
// installer patch list names a patch archive's file for each, whose bytes are no patch) and "patch"
// (patch records: a run-length packed patch of an old file, held by a base archive, that changes a few
// bytes all through it).
//
// The archives are written once into the bench's own build folder (stream_fill_data/ beside the
// program, or stream_fill_data_<count>x<MiB>/ for other shapes; below $KESTRUNE_BENCH_DATA when it is
// set, e.g. a tmpfs) and kept for later runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MachineLoad.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Installer/Repack/StreamFillSupport.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/File.h"
#include "Operations/OperationAttributes.h"
#include "Operations/RepackTargetScopes.h"
#include "Repack/MD5Lists.h"
#include "Repack/StreamedArchiveFilling.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;

uint32_t kFileCount = 256;
uint32_t kFileSize = 4u << 20;  // 1 GiB in all
std::string kKind = "vkacopy";
bool Recompressed() { return kKind != "vkacopy"; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ProgramFolder() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().string();
}

// Random bytes for block copies; for the kinds that compress again, words of a small vocabulary, which
// compress about as game data does.
std::string FileData(uint32_t index) {
  std::string out(kFileSize, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull * (index + 1);
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  if (!Recompressed()) {
    for (size_t at = 0; at + 8 <= out.size(); at += 8) {
      const uint64_t word = next();
      std::memcpy(&out[at], &word, 8);
    }
    return out;
  }
  static const char* const kWords[] = {"mesh ", "bone ", "frame ", "texel ", "vertex ", "normal ", "shader ", "quad ",
                                       "0.125 ", "-3.5 ", "light ", "alpha ", "index ", "42 ", "\n", "mip "};
  for (size_t at = 0; at < out.size();) {
    const char* word = kWords[next() & 15];
    for (; *word != 0 && at < out.size(); ++word) out[at++] = *word;
  }
  return out;
}

std::string Hex(const uint8_t* bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Writes the streamed archive (MD5 blocks and its own list) and the local archive unless both exist.
bool MakeFixture(const std::string& folder) {
  const std::string streamed = folder + "/Stream.vka", local = folder + "/Local.vka", done = folder + "/complete";
  if (std::filesystem::exists(done)) return true;
  std::filesystem::create_directories(folder);
  std::printf("writing the 1 GiB fixture into %s (once)\n", folder.c_str());
  std::vector<StreamFill::Entry> files, sources, bases;
  std::string patchList;
  for (uint32_t i = 0; i < kFileCount; ++i) {
    const std::string name = "Data\\file" + std::to_string(i) + ".bin";
    files.push_back({name, FileData(i), Recompressed() ? 0x200u : 0u});
    if (kKind == "patch") {
      // The old file is the new one with a few bytes changed back; the patch changes them again.
      std::string& data = files.back().data;
      PatchWriter::Bytes diff(data.size(), 0);
      std::string old = data;
      for (size_t at = 777; at < diff.size(); at += 65521) {
        diff[at] = 0x5A;
        old[at] = char(uint8_t(data[at]) - 0x5A);
      }
      const PatchWriter::Bytes bsdiff =
          PatchWriter::MakeBsdiff({{int64_t(data.size()), 0, 0}}, diff, {}, uint32_t(data.size()));
      const PatchWriter::Bytes oldBytes(old.begin(), old.end()), newBytes(data.begin(), data.end());
      const PatchWriter::Bytes patch = PatchWriter::MakePtch(Kestrune::Patch::kTagBSD0,
                                                             PatchWriter::EncodeRunLength(bsdiff, 0), oldBytes, newBytes);
      uint8_t md5[16], oldMD5[16], patchMD5[16];
      Kestrune::Hash::MD5(md5, data.data(), uint32_t(data.size()));
      Kestrune::Hash::MD5(oldMD5, old.data(), uint32_t(old.size()));
      Kestrune::Hash::MD5(patchMD5, patch.data(), uint32_t(patch.size()));
      const std::string baseName = "Old\\file" + std::to_string(i) + ".bin", patchName = "pt" + std::to_string(i) + ".patch";
      patchList += Hex(md5) + ";" + Hex(oldMD5) + ";" + baseName + ";" + Hex(patchMD5) + ";" + patchName + "\n";
      sources.push_back({patchName, std::string(patch.begin(), patch.end()), 0});
      bases.push_back({baseName, std::move(old), 0});
      continue;
    }
    if (kKind != "copypatch") {
      sources.push_back({name, files.back().data, 0});
      continue;
    }
    // The patch is the file itself under another name: no patch, so its bytes are the new file's.
    const std::string patch = "cp" + std::to_string(i) + ".patch";
    uint8_t md5[16];
    Kestrune::Hash::MD5(md5, files.back().data.data(), uint32_t(files.back().data.size()));
    patchList += Hex(md5) + ";;;" + Hex(md5) + ";" + patch + "\n";
    sources.push_back({patch, files.back().data, 0});
  }
  if (!StreamFill::WriteArchive(streamed, files, "Stream-md5.lst")) return false;
  if (!patchList.empty()) sources.push_back({"installerpatch.lst", patchList, 0});
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(local.c_str(), 0, 0, &archive, &params)) return false;
  const bool added = StreamFill::AddFiles(archive, sources);
  if (!SFileCloseArchive(archive) || !added) return false;
  if (!bases.empty()) {
    if (!SFileCreateArchive((folder + "/Base.vka").c_str(), 0, 0, &archive, &params)) return false;
    const bool based = StreamFill::AddFiles(archive, bases);
    if (!SFileCloseArchive(archive) || !based) return false;
  }
  std::FILE* mark = std::fopen(done.c_str(), "w");
  if (mark == nullptr) return false;
  std::fclose(mark);
  return true;
}

// One fill from a fresh partial file; the seconds it took, or a negative value when it failed.
// Reads the filled archive back through the streaming layer in 1 MiB pieces against the server's copy;
// the requests nginx saw meanwhile (0 when every byte was filled), or -1 when a byte differs.
long CheckReadBack(const std::string& server, const std::string& streamed, const StreamingTest::NginxServer& nginx) {
  const auto lines = [&] {
    const std::string log = nginx.RangeLog();
    return long(std::count(log.begin(), log.end(), '\n'));
  };
  const long before = lines();
  F::PosixFile* handle = nullptr;
  std::FILE* reference = std::fopen(server.c_str(), "rb");
  if (reference == nullptr || !F::Open(streamed.c_str(), F::kOpenRead, &handle)) {
    if (reference != nullptr) std::fclose(reference);
    return -1;
  }
  std::vector<char> a(1u << 20), b(1u << 20);
  bool same = true;
  for (int64_t at = 0;; at += int64_t(a.size())) {
    const size_t expected = std::fread(b.data(), 1, b.size(), reference);
    if (expected == 0) break;
    uint32_t n = uint32_t(expected);
    if (!F::ReadAt(handle, a.data(), at, &n, 0) || n != expected || std::memcmp(a.data(), b.data(), n) != 0) {
      same = false;
      break;
    }
  }
  F::Close(handle);
  std::fclose(reference);
  return same ? lines() - before : -1;
}

double FillOnce(const std::string& folder, const std::string& game, const StreamingTest::NginxServer& nginx,
                long* check) {
  std::error_code ignored;
  std::filesystem::remove(game + "/Stream.vka", ignored);
  std::filesystem::remove(game + "/Stream.vka.lock", ignored);
  if (!St::InitializeStreaming((game + "/game.mfil").c_str(), nullptr)) return -1;
  InstallerState& state = GetInstallerState();
  ArchiveHandle local = 0;
  if (kKind == "copypatch" || kKind == "patch") {
    // A patch archive, as the file list loads it, with the patch list it holds.
    if (!SFileOpenArchive((folder + "/Local.vka").c_str(), 10, 0, &local)) return -1;
    state.AddPatchArchive(local);
    if (GetInstallerPatchListObject().Read(local).IsError()) return -1;
    ArchiveHandle base = 0;
    if (kKind == "patch" &&
        (!SFileOpenArchive((folder + "/Base.vka").c_str(), 6001, 0, &base) || !state.PushArchive(0, base))) {
      return -1;
    }
  } else if (!SFileOpenArchive((folder + "/Local.vka").c_str(), 6001, 0, &local) || !state.PushArchive(0, local)) {
    return -1;
  }
  std::unique_ptr<FileOperation> op;
  {
    FileOperation* made = nullptr;
    const char* copies = kKind == "vkacopy" ? "true" : "false";
    const char* attributes[] = {"type", "streamvka", "container", "Stream.vka", "vkacopy", copies, "size", "1", nullptr};
    if (OpenRepackTarget::Create(made, attributes).IsError()) return -1;
    op.reset(made);
  }
  auto* scope = static_cast<OpenRepackTarget*>(op.get());
  state.targetPath = ToInstallerPath(game) + "\\";
  scope->weight = 1.0f;
  const auto start = std::chrono::steady_clock::now();
  InstallerStatus status = scope->Execute();
  const double submitted = Seconds(start);
  KeepWorstStatus(status, GetInstallerEngine().WaitForJobs(false));
  const double ran = Seconds(start);
  KeepWorstStatus(status, state.PopRepackTarget());
  if (std::getenv("STREAM_FILL_PHASES") != nullptr) std::printf("submitted %.2f s, jobs done %.2f s, released %.2f s\n", submitted, ran, Seconds(start));
  const double seconds = Seconds(start);
  if (check != nullptr) *check = CheckReadBack(folder + "/Stream.vka", game + "/Stream.vka", nginx);
  state.EndPhase();
  ClearBitFields(GetBitFieldRegistry());
  GetInstallerPatchListObject().Clear();
  St::ShutdownStreaming();
  if (status.IsError()) {
    std::printf("fill failed: %s\n", status.message.c_str());
    return -1;
  }
  return seconds;
}

double CopyOnce(const std::string& folder) {
  const std::string command = "cp '" + folder + "/Local.vka' '" + folder + "/copy.vka'";
  const auto start = std::chrono::steady_clock::now();
  const int result = std::system(command.c_str());
  const double seconds = Seconds(start);
  std::error_code ignored;
  std::filesystem::remove(folder + "/copy.vka", ignored);
  return result == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* data = std::getenv("KESTRUNE_BENCH_DATA");
  std::string folder = (data != nullptr && *data != 0 ? std::string(data) : ProgramFolder()) + "/stream_fill_data";
  if (argc > 1) {
    const long count = std::atol(argv[1]), mib = argc > 2 ? std::atol(argv[2]) : 4;
    if (argc > 3) kKind = argv[3];
    if (count < 1 || mib < 1 || mib > 4095 || count * mib > 8192 ||
        (kKind != "vkacopy" && kKind != "raw" && kKind != "copypatch" && kKind != "patch")) {
      std::printf("usage: bench_stream_fill [count of files] [MiB of each] [vkacopy|raw|copypatch|patch] (8 GiB in all at most)\n");
      return 1;
    }
    kFileCount = uint32_t(count);
    kFileSize = uint32_t(mib) << 20;
    if (count != 256 || mib != 4) folder += "_" + std::to_string(count) + "x" + std::to_string(mib);
    if (kKind != "vkacopy") folder += "_" + kKind;
  }
  // Written in a child, so the peak resident size is the fill's alone.
  std::fflush(stdout);
  const pid_t writer = fork();
  if (writer == 0) {
    const bool made = MakeFixture(folder);
    std::fflush(stdout);
    _exit(made ? 0 : 1);
  }
  int written = -1;
  if (writer < 0 || waitpid(writer, &written, 0) != writer || !WIFEXITED(written) || WEXITSTATUS(written) != 0) {
    std::printf("could not write the fixture\n");
    return 1;
  }
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) {
    std::printf("nginx did not start: %s\n", error.c_str());
    return 1;
  }
  std::filesystem::create_symlink(folder + "/Stream.vka", nginx.Root() + "/Stream.vka");
  const std::string game = folder + "/game";
  std::filesystem::create_directories(game);
  const uint64_t size = std::filesystem::file_size(folder + "/Stream.vka");
  {
    std::FILE* manifest = std::fopen((game + "/game.mfil").c_str(), "wb");
    const std::string text = StreamingTest::VersionTwoManifest(nginx.Url(""), "", {{"Stream.vka", "Stream.vka", int64_t(size), ""}});
    std::fwrite(text.data(), 1, text.size(), manifest);
    std::fclose(manifest);
  }
  InstallerState& state = GetInstallerState();
  state.jobController.CreatePools();
  state.jobController.ResumePools();
  state.jobController.SetQueueMarks(50, 200);

  std::vector<double> fills, copies;
  long requests = -1;
  for (int run = 0; run < 5; ++run) {
    const double fill = FillOnce(folder, game, nginx, run == 0 ? &requests : nullptr);
    const double copy = CopyOnce(folder);
    if (fill <= 0 || copy <= 0) return 1;
    fills.push_back(fill);
    copies.push_back(copy);
  }
  const double fill = Median(fills), copy = Median(copies);
  const double gib = double(kFileCount) * kFileSize / double(1u << 30);
  std::printf("streamed archive fill: %.2f s (%.0f MiB/s); cp of the local archive: %.2f s (%.0f MiB/s)\n", fill,
              gib * 1024 / fill, copy, gib * 1024 / copy);
  std::printf("fill rate / cp rate: %.2f (goal >= 0.70), %s\n", copy / fill, Kestrune::Bench::MachineLoad().c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("records: %s; ", kKind.c_str());
  std::printf("peak RSS %.1f MiB for files of %u MiB: RSS / largest file %.2f (goal: under 512 MiB whatever the files)\n",
              double(usage.ru_maxrss) / 1024, kFileSize >> 20, double(usage.ru_maxrss) * 1024 / kFileSize);
  if (requests < 0) {
    std::printf("the filled archive does not read back as the server's copy\n");
    return 1;
  }
  std::printf("requests while the filled archive was read back whole: %ld (ideal 0)\n", requests);
  std::filesystem::remove_all(game);
  nginx.Stop();
  return 0;
}
