// A whole patch run against Debian's bspatch. The product: about 300 MB of mixed data (tables, text and
// blobs of about 1 MiB each), archived in a base and a locale archive and loose on disk; the next
// version changes a fifth of the files and adds, removes and renames others. The fixture (version 1,
// the unsigned patch archive and bsdiff's patches of the changed files) is made once and cached below
// this program's folder, in a step of its own (the timed rounds run in a new process of this program).
// bspatch, bunzip2 and the installer are started with posix_spawn.
//
// Prints, from the same run:
//   - the patch run (the installer's command line: compile, then the install on all cores) against
//     bspatch applying bsdiff's patches to the changed files one by one (goal: ratio 1 or less);
//   - the time bsdiff took to make the patches (when the fixture was made);
//   - the patch archive's size against the total of bsdiff's patches (goal: ratio 1 or less), and the
//     same for the archive in the archive writer's default storage;
//   - the patch run against the same work done one by one by the tools and the codec: bspatch of every
//     patch the run applies (the disk files' patches twice, as the run also patches them into the rebuilt
//     backup archive), bunzip2 of the added files' data, every output the run stores in an archive
//     deflated in the archive's sectors at its level, and an fsync of every file the run writes (the
//     loose files and one file per archive). bspatch of the changed files alone leaves that work out;
//   - the compile alone against enumerating its archives with the archive library plus `find` over the
//     install folder (goal: ratio 2 or less).
//
//   bench_patch_run [megabytes] [--rounds N] [--installer PATH]
//
// The patch run and bspatch's pass take turns, N rounds (3 by default), and their medians are compared.
//
// KESTRUNE_BENCH_WRAP, when set, is a command (words split at blanks, the program by its full path) that
// the patch run runs under, for a profile of it: KESTRUNE_BENCH_WRAP="/usr/bin/perf record -g".
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Installer/PatchCompiler/Support/PatchRun.h"
#include "Installer/PatchCompiler/Support/ProductTreeBuilder.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "PatchCompiler/CompileDriver.h"
#include "PatchCompiler/PatchArchiveAnalysis.h"
#include "MachineLoad.h"

namespace fs = std::filesystem;
using PatchCompilerTest::ArchiveFile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileSize = 1u << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs the program (arguments[0], a full path) to its end and returns its exit code (-1 when it could not
// run or was killed). Started with posix_spawn, which copies nothing of this process: a fork of a large
// parent costs the child its page tables before it runs, and bspatch's runs are short.
int Spawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string ToText(const PatchWriter::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// File i of version 1: a table, a text or a blob.
std::string OldFile(size_t i) {
  PatchWriter::Rng rng(i * 7919 + 1);
  switch (i % 3) {
    case 0:
      return ToText(PatchWriter::MakeOldFile(kFileSize, i + 1));
    case 1: {
      static const char* const words[] = {"the",  "ember", "of",   "north", "gate", "stone", "river",
                                          "wind", "keep",  "road", "quest", "gold", "and",   "night"};
      std::string text;
      while (text.size() < kFileSize) {
        text += words[rng.Next() % 14];
        text += rng.Next() % 12 == 0 ? ".\n" : " ";
      }
      text.resize(kFileSize);
      return text;
    }
    default: {
      std::string blob(kFileSize, '\0');
      for (char& c : blob) c = char(rng.Next());
      return blob;
    }
  }
}
std::string NewFile(const std::string& old, size_t i) {
  if (i % 3 == 2) {
    // A blob: some of its pieces rewritten.
    std::string blob = old;
    PatchWriter::Rng rng(i + 99);
    for (int k = 0; k < 8; ++k) {
      const size_t at = rng.Next() % (blob.size() - 4096);
      for (size_t j = 0; j < 4096; ++j) blob[at + j] = char(rng.Next());
    }
    return blob;
  }
  return ToText(PatchWriter::MakeNewFile(PatchWriter::Bytes(old.begin(), old.end()), i + 1000));
}

struct Layout {
  size_t files = 0;  // version 1's files
  std::string ArchiveOf(size_t i) const {
    if (i % 3 == 1 && i % 10 == 1) return "Data\\enUS\\locale-enUS.VKA";
    return i * 3 < files * 2 ? "Data\\tessar.VKA" : "";  // the last third loose
  }
  static std::string Name(size_t i) {
    return "Data\\Set" + std::to_string(i % 7) + "\\file" + std::to_string(i) +
           (i % 3 == 0   ? ".dbc"
            : i % 3 == 1 ? ".txt"
                         : ".blob");
  }
  static std::string LooseName(size_t i) {
    return "Loose\\Set" + std::to_string(i % 5) + "\\file" + std::to_string(i) +
           (i % 3 == 0   ? ".dbc"
            : i % 3 == 1 ? ".txt"
                         : ".blob");
  }
  static bool Changed(size_t i) { return i % 5 == 0; }
  static bool Removed(size_t i) { return i % 29 == 1; }
  static bool Renamed(size_t i) { return i % 31 == 2; }
};

// The sector size of the archive at path (from its header at the start of the file); 16 KiB when the
// header cannot be read.
uint32_t ArchiveSectorSize(const fs::path& path) {
  const std::string bytes = ReadAll(path);
  uint32_t signature = 0;
  uint16_t shift = 0;
  if (bytes.size() < 16) return 16384;
  std::memcpy(&signature, bytes.data(), 4);
  std::memcpy(&shift, bytes.data() + 14, 2);
  const uint32_t size = System_Vekka::SectorSizeFromShift(shift);
  return signature == System_Vekka::kHeaderSignature && size != 0 ? size : 16384;
}

// Makes a written file durable, as the run syncs what it writes.
bool SyncPath(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return synced;
}

// A file the baseline writes as the run writes an archive: appended to, then synced.
class SyncedFile {
 public:
  explicit SyncedFile(const fs::path& path) : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~SyncedFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool Append(const void* data, size_t size) { return fd_ >= 0 && write(fd_, data, size) == ssize_t(size); }
  bool Sync() { return fd_ >= 0 && fsync(fd_) == 0; }

 private:
  int fd_;
};

// Stores data as the archive writer stores a compressed file: each sector deflated by the archive
// library's zlib codec at the default level, kept as it is where that is no shorter, appended to the
// archive's file.
bool StoreInSectors(const std::string& data, uint32_t sectorSize, SyncedFile& archive) {
  std::vector<uint8_t> packed(sectorSize + 1024);
  for (size_t at = 0; at < data.size(); at += sectorSize) {
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(sectorSize, data.size() - at));
    uint32_t size = static_cast<uint32_t>(packed.size());
    uint32_t reserved = 0;
    const bool shorter = System_SComp::CompressZlib(packed.data(), &size, data.data() + at, length, &reserved, 0) &&
                         size < length;
    if (!(shorter ? archive.Append(packed.data(), size) : archive.Append(data.data() + at, length))) return false;
  }
  return true;
}

// The stored bytes of the files of the archive at path whose names end with suffix.
uint64_t StoredBytes(const fs::path& path, const std::string& suffix) {
  ArchiveHandle archive = 0;
  uint64_t stored = 0;
  if (!SFileOpenArchive(path.c_str(), 1, 0, &archive)) return 0;
  Kestrune::Vekka::Enumerator* enumerator = nullptr;
  if (SFileOpenArchiveEnumerator(archive, "", kEnumerateFiles, &enumerator)) {
    char name[1024];
    while (SFileEnumeratorNext(enumerator, name, sizeof name) == kEnumerateFile) {
      const std::string text = name;
      if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      IOUnit* unit = nullptr;
      if (SFileOpenFile(archive, name, 0, &unit) != 0 && unit != nullptr) {
        stored += IOUnit::GetCompressedSize(unit);
        IOUnit::Release(unit);
      }
    }
    SFileCloseArchiveEnumerator(enumerator);
  }
  SFileCloseArchive(archive);
  return stored;
}

// What cache/ready holds: a cached fixture of another version is made again.
constexpr const char* kFixtureVersion = "4";

// Makes version 1 in cache/v1, the unsigned patch archive cache/Patch.VKA (and cache/Patch-default.VKA,
// the same files in the archive writer's default storage) and bsdiff's patches of the changed files in
// cache/bsdiff (with their old files); writes the bsdiff time to cache/bsdiff.time, and the stored
// bytes of the added files and of the patches to cache/<archive>.added and cache/<archive>.patches.
bool MakeFixture(const fs::path& cache, size_t files) {
  std::printf("making the fixture of %zu files in %s (once)\n", files, cache.c_str());
  fs::remove_all(cache);
  const fs::path v1 = cache / "v1";
  fs::create_directories(cache / "bsdiff");
  Layout layout{files};
  std::map<std::string, std::vector<ArchiveFile>> archives;
  std::vector<ArchiveFile> patchFiles = PatchCompilerTest::InstallerTables();
  std::string patchLst, hdfilesLst, deleteLst;
  double bsdiffSeconds = 0;
  const std::string scratch = (cache / "scratch").string();
  fs::create_directories(scratch);
  for (size_t i = 0; i < files; ++i) {
    const std::string old = OldFile(i);
    const std::string archive = layout.ArchiveOf(i);
    const std::string name = archive.empty() ? Layout::LooseName(i) : Layout::Name(i);
    const char* channel = archive.find("enUS") != std::string::npos ? "enUS" : "base";
    if (archive.empty()) {
      WriteAll(v1 / ToNativePath(name), old);
    } else {
      archives[archive].push_back({name, old});
    }
    if (Layout::Removed(i)) {
      if (archive.empty()) {
        deleteLst += name + "\r\n";
      } else {
        patchLst += "D:" + name + ";" + channel + "\r\n";
      }
      continue;
    }
    const bool renamed = Layout::Renamed(i);
    if (!Layout::Changed(i) && !renamed) continue;
    const std::string fresh = Layout::Changed(i) ? NewFile(old, i) : old;
    const std::string target = renamed ? name + ".renamed" : name;
    const std::string patchName = "p" + std::to_string(i) + ".ptch";
    const auto start = Clock::now();
    const std::string patch = PatchCompilerTest::MakeBsdiffPatch(scratch, old, fresh);
    bsdiffSeconds += Seconds(start);
    if (patch.empty()) return false;
    fs::copy_file(scratch + "/patch.bsdiff", cache / "bsdiff" / (std::to_string(i) + ".bsdiff"));
    WriteAll(cache / "bsdiff" / (std::to_string(i) + ".old"), old);
    patchFiles.push_back({patchName, patch, System_Vekka::kFileCompress});
    patchLst += name + ";" + patchName + ";" + channel + (renamed ? ";" + target : "") + "\r\n";
    if (archive.empty()) {
      hdfilesLst += target + ";base\r\n";
      if (renamed) deleteLst += name + "\r\n";
    } else if (renamed) {
      patchLst += "D:" + name + ";" + channel + "\r\n";
    }
  }
  // Additions: new archived files made from the patch data alone (bsdiff has nothing to make of them).
  uint64_t addedBytes = 0;
  for (size_t k = 0; k < files / 30 + 1; ++k) {
    const std::string name = "Data\\Added\\new" + std::to_string(k) + ".txt";
    patchFiles.push_back({"new" + std::to_string(k) + ".dat", OldFile(k * 3 + 1), System_Vekka::kFileCompress});
    addedBytes += kFileSize;
    patchLst += name + ";new" + std::to_string(k) + ".dat;base\r\n";
  }
  patchFiles.push_back({"patch.cmd", "TargetVersion 2.1.0.200\r\nPatchVersion Benchmark patch\r\n"});
  patchFiles.push_back({"patch.lst", patchLst});
  patchFiles.push_back({"revert.lst", ""});
  patchFiles.push_back({"hdfiles.lst", hdfilesLst});
  patchFiles.push_back({"delete.lst", deleteLst});

  PatchCompilerTest::ProductTree tree(v1.string() + "/");
  PatchCompilerTest::ProductTreeOptions options;
  options.level = 2;
  options.locales = {"enUS"};
  options.appVersion = "2.0.0.100";
  if (!tree.Build(options)) return false;
  for (auto& [archive, list] : archives) {
    fs::remove(tree.At(archive));
    if (!PatchCompilerTest::WriteArchive(tree.At(archive), list)) return false;
  }
  // The patch archive as the archive writer stores it by default (the baseline of the size comparison),
  // then with the storage chosen for patch data.
  if (!PatchCompilerTest::WriteArchive((cache / "Patch-default.VKA").string(), patchFiles)) return false;
  if (!PatchCompilerTest::WriteCompressedPatchArchive((cache / "Patch.VKA").string(), patchFiles)) return false;
  WriteAll(cache / "bsdiff.time", std::to_string(bsdiffSeconds));
  // The stored size of the added files' data, which the size comparison leaves out, and that of the
  // patches alone.
  for (const char* name : {"Patch-default.VKA", "Patch.VKA"}) {
    const uint64_t stored = StoredBytes(cache / name, ".dat");
    WriteAll(cache / (std::string(name) + ".added"), std::to_string(stored != 0 ? stored : addedBytes));
    WriteAll(cache / (std::string(name) + ".patches"), std::to_string(StoredBytes(cache / name, ".ptch")));
  }
  fs::remove_all(scratch);
  WriteAll(cache / "ready", kFixtureVersion);
  return true;
}

bool CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::remove_all(to, error);
  fs::copy(from, to, fs::copy_options::recursive, error);
  return !error;
}

// The compile in this process, as start-up runs it, against a copy of version 1.
double TimeCompile(const fs::path& game, const fs::path& temp) {
  PatchCompiler::ReleaseInstalledLanguages();
  ResetBaseDataArchiveCountForTesting();
  PatchCompiler::ResetForTesting();
  GetInstallerState().Reset();
  InstallerMain::ResetCommandLineForTesting();
  std::vector<std::string> arguments = {"installer", "--path", game.string() + "/", "--patchlist", "Patch.VKA"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  InstallerMain::ParseCommandLine(int(argv.size()), argv.data());
  InstallerMain::SetSourcePath(ToInstallerPath(game.string() + "/").c_str());
  fs::create_directories(temp);
  SetTemporaryDataFolderForTesting(ToInstallerPath(temp.string() + "/"));
  const auto start = Clock::now();
  const InstallerStatus status = PatchCompiler::Compile();
  const double seconds = Seconds(start);
  if (status.IsError()) {
    std::fprintf(stderr, "the compile failed: %s\n", status.message.c_str());
    exit(1);
  }
  return seconds;
}

// What the compile must at least do: open the installed archives and list their files, and walk the
// install folder.
double TimeEnumeration(const fs::path& game) {
  const auto start = Clock::now();
  size_t entries = 0;
  for (const auto& item : fs::recursive_directory_iterator(game / "Data")) {
    if (!item.is_regular_file() || item.path().extension() != ".VKA") continue;
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(item.path().c_str(), 1, 0, &archive)) continue;
    Kestrune::Vekka::Enumerator* enumerator = nullptr;
    if (SFileOpenArchiveEnumerator(archive, "", kEnumerateFiles, &enumerator)) {
      char name[1024];
      while (SFileEnumeratorNext(enumerator, name, sizeof name) == kEnumerateFile) ++entries;
      SFileCloseArchiveEnumerator(enumerator);
    }
    SFileCloseArchive(archive);
  }
  const std::string find = "find '" + game.string() + "' > /dev/null";
  if (std::system(find.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  if (entries == 0) std::fprintf(stderr, "no archived file was listed\n");
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 300;
  int rounds = 3;
  std::string installer;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--installer" && i + 1 < argc) {
      installer = argv[++i];
    } else {
      megabytes = std::strtoull(argv[i], nullptr, 10);
    }
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  if (installer.empty())
    installer = (self.parent_path().parent_path() / "Kestrune.app/Contents/MacOS/installer").string();
  if (!fs::exists(installer)) {
    std::fprintf(stderr, "no installer at %s (build the installer target, or give --installer)\n", installer.c_str());
    return 1;
  }
  const size_t files = std::max<size_t>(30, megabytes * (1u << 20) / kFileSize);
  const fs::path cache = self.parent_path() / ("patch-run-cache-" + std::to_string(files));
  if (ReadAll(cache / "ready") != kFixtureVersion) {
    // The fixture is made in a step of its own: the timed rounds then run in a new process of this
    // program, which never held the fixture's data (a large process slows every child it starts).
    const auto start = Clock::now();
    if (!MakeFixture(cache, files)) {
      std::fprintf(stderr, "the fixture could not be made\n");
      return 1;
    }
    std::printf("the fixture was made in %.1f s; the rounds run in a new process\n", Seconds(start));
    std::fflush(stdout);
    execv(self.c_str(), argv);
    std::fprintf(stderr, "%s could not be started again: %s\n", self.c_str(), std::strerror(errno));
    return 1;
  }

  const fs::path work = fs::temp_directory_path() / ("kestrune-bench-patch-run-" + std::to_string(getpid()));
  fs::create_directories(work / "home/runtime");
  for (const auto& [name, folder] :
       std::vector<std::pair<const char*, std::string>>{{"HOME", "home"},
                                                        {"XDG_CONFIG_HOME", "home/config"},
                                                        {"XDG_STATE_HOME", "home/state"},
                                                        {"XDG_DATA_HOME", "home/data"},
                                                        {"KESTRUNE_SHARED_FOLDER", "home/shared"},
                                                        {"XDG_RUNTIME_DIR", "home/runtime"}}) {
    setenv(name, (work / folder).c_str(), 1);
  }

  // Rounds that alternate bspatch over the changed files alone, one by one, and the whole patch run
  // through the installer's command line (on a fresh copy of version 1 each time); the medians count.
  std::vector<double> bspatchTimes, runTimes;
  uint64_t bsdiffBytes = 0;
  size_t patched = 0;
  const fs::path game = work / "game";
  const std::string program = PatchCompilerTest::MakeInstallerBundle(installer, work.string());
  uint64_t patchArchiveBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    double bspatchSeconds = 0;
    bsdiffBytes = 0;
    patched = 0;
    sync();
    for (const auto& item : fs::directory_iterator(cache / "bsdiff")) {
      if (item.path().extension() != ".bsdiff") continue;
      fs::path old = item.path();
      old.replace_extension(".old");
      bsdiffBytes += fs::file_size(item.path());
      const auto start = Clock::now();
      if (Spawn(
              {"/usr/bin/bspatch", old.string(), (work / "out.bin").string(), item.path().string()}) != 0) {
        std::fprintf(stderr, "bspatch failed on %s\n", item.path().c_str());
        return 1;
      }
      bspatchSeconds += Seconds(start);
      ++patched;
    }
    bspatchTimes.push_back(bspatchSeconds);

    if (!CopyTree(cache / "v1", game)) return 1;
    fs::copy_file(cache / "Patch.VKA", game / "Patch.VKA");
    if (!PatchCompilerTest::SignArchiveFile((game / "Patch.VKA").string())) return 1;
    patchArchiveBytes = fs::file_size(game / "Patch.VKA");
    std::vector<std::string> command;
    if (const char* wrap = getenv("KESTRUNE_BENCH_WRAP")) {
      std::vector<std::string> words;
      SplitString(wrap, ' ', words);
      for (const std::string& word : words)
        if (!word.empty()) command.push_back(word);
    }
    for (const std::string& word : {program, std::string("--path"), game.string() + "/", std::string("--patchlist"),
                                    std::string("Patch.VKA"), std::string("--errors"), (work / "messages.log").string()})
      command.push_back(word);
    // The fresh copy of version 1 reaches the disk first: a run that makes what it writes durable with a
    // sync of the file system (a build before the syncs by file, or one of many files) would otherwise
    // write the benchmark's own copy too.
    sync();
    const auto start = Clock::now();
    const int exitCode = Spawn(command);
    runTimes.push_back(Seconds(start));
    if (exitCode != 0) {
      std::fprintf(stderr, "the patch run exited with %d:\n%s\n", exitCode, ReadAll(work / "messages.log").c_str());
      return 1;
    }
  }
  const double bspatchSeconds = Median(bspatchTimes);
  const double runSeconds = Median(runTimes);
  // The baseline archive signed the same way, for its size alone.
  fs::copy_file(cache / "Patch-default.VKA", work / "Patch-default.VKA");
  if (!PatchCompilerTest::SignArchiveFile((work / "Patch-default.VKA").string())) return 1;
  const uint64_t defaultArchiveBytes = fs::file_size(work / "Patch-default.VKA");

  // The same work one by one: what the run must do beyond bspatch's patching of the changed files.
  const uint32_t sectorSize = ArchiveSectorSize(game / "Data" / "patch.VKA");
  const size_t addedCount = files / 30 + 1;
  for (size_t k = 0; k < addedCount; ++k) {
    // The added files' data as bzip2 stores it (the patch archive keeps these texts in bzip2).
    const fs::path packed = cache / "added" / (std::to_string(k) + ".bz2");
    if (!fs::exists(packed)) {
      const std::string data = OldFile(k * 3 + 1);
      std::vector<char> out(data.size() + data.size() / 50 + 1024);
      uint32_t size = static_cast<uint32_t>(out.size());
      uint32_t reserved = 0;
      if (!System_SComp::CompressBzip2(out.data(), &size, data.data(), static_cast<uint32_t>(data.size()), &reserved,
                                       0))
        return 1;
      WriteAll(packed, std::string(out.data(), size));
    }
    fs::copy_file(packed, work / ("added" + std::to_string(k) + ".bz2"), fs::copy_options::overwrite_existing);
  }
  size_t applications = 0, stored = 0;
  const auto sameStart = Clock::now();
  {
    SyncedFile patchArchive(work / "patch.bin"), backupArchive(work / "backup.bin");
    const Layout layout{files};
    for (const auto& item : fs::directory_iterator(cache / "bsdiff")) {
      if (item.path().extension() != ".bsdiff") continue;
      const size_t i = std::strtoull(item.path().stem().c_str(), nullptr, 10);
      fs::path old = item.path();
      old.replace_extension(".old");
      const bool loose = layout.ArchiveOf(i).empty();
      // A disk file is patched onto the disk and again into the rebuilt backup archive.
      for (int pass = 0; pass < (loose ? 2 : 1); ++pass) {
        const fs::path out = work / ("same" + std::to_string(i) + "-" + std::to_string(pass));
        if (Spawn({"/usr/bin/bspatch", old.string(), out.string(), item.path().string()}) != 0)
          return 1;
        ++applications;
        const bool synced = loose && pass == 0 ? SyncPath(out)
                                               : StoreInSectors(ReadAll(out), sectorSize, pass == 0 ? patchArchive : backupArchive);
        if (!synced) return 1;
        stored += loose && pass == 0 ? 0 : 1;
      }
    }
    for (size_t k = 0; k < addedCount; ++k) {
      const fs::path packed = work / ("added" + std::to_string(k) + ".bz2");
      if (Spawn({"/usr/bin/bunzip2", "-f", packed.string()}) != 0) return 1;
      if (!StoreInSectors(ReadAll(work / ("added" + std::to_string(k))), sectorSize, patchArchive)) return 1;
      ++stored;
    }
    if (!patchArchive.Sync() || !backupArchive.Sync()) return 1;
  }
  const double sameWorkSeconds = Seconds(sameStart);

  // The compile alone, in this process, against a fresh copy of version 1.
  if (!CopyTree(cache / "v1", game)) return 1;
  fs::copy_file(cache / "Patch.VKA", game / "Patch.VKA", fs::copy_options::overwrite_existing);
  PatchCompilerTest::SignArchiveFile((game / "Patch.VKA").string());
  PatchCompilerTest::SigningKey::Get().MakeBuiltIn();
  const double compileSeconds = TimeCompile(game, work / "temp");
  const double enumerateSeconds = TimeEnumeration(game);

  const double bsdiffSeconds = std::strtod(ReadAll(cache / "bsdiff.time").c_str(), nullptr);
  // Without the added files' data, which bsdiff has nothing to set against.
  const auto withoutAdded = [&cache](uint64_t archiveBytes, const char* name) {
    const uint64_t added = std::strtoull(ReadAll(cache / (std::string(name) + ".added")).c_str(), nullptr, 10);
    return archiveBytes > added ? archiveBytes - added : 0;
  };
  const uint64_t patchEntryBytes = std::strtoull(ReadAll(cache / "Patch.VKA.patches").c_str(), nullptr, 10);
  const uint64_t patchDataBytes = withoutAdded(patchArchiveBytes, "Patch.VKA");
  const uint64_t defaultDataBytes = withoutAdded(defaultArchiveBytes, "Patch-default.VKA");
  std::printf("\n%zu files of %zu KiB, %zu changed or renamed\n", files, kFileSize >> 10, patched);
  const std::string load = Kestrune::Bench::MachineLoad();
  std::printf("patch run (compile + install): %.3f s; bspatch one by one: %.3f s; ratio %.2f (goal <= 0.8)  (%s)\n",
              runSeconds, bspatchSeconds, runSeconds / bspatchSeconds, load.c_str());
  std::printf("  medians of %d alternated rounds; the run:", rounds);
  for (const double seconds : runTimes) std::printf(" %.3f", seconds);
  std::printf(" s; bspatch:");
  for (const double seconds : bspatchTimes) std::printf(" %.3f", seconds);
  std::printf(" s\n");
  std::printf(
      "the same work one by one: %.3f s (bspatch of %zu patches, the disk files' twice; bunzip2 of %zu added files; "
      "%zu archived outputs deflated in %u-byte sectors; the loose files and the archives synced); ratio %.2f  (%s)\n",
      sameWorkSeconds, applications, addedCount, stored, sectorSize, runSeconds / sameWorkSeconds, load.c_str());
  std::printf("bsdiff made the patches in %.3f s\n", bsdiffSeconds);
  std::printf(
      "patch archive: %llu bytes, %llu without the added files' data; bsdiff patches: %llu bytes; ratio %.3f "
      "(goal <= 1)\n",
      static_cast<unsigned long long>(patchArchiveBytes), static_cast<unsigned long long>(patchDataBytes),
      static_cast<unsigned long long>(bsdiffBytes), double(patchDataBytes) / double(bsdiffBytes));
  std::printf("  of which the patches' own entries: %llu bytes, ratio %.3f; the rest the archive's tables, lists "
              "and signature\n",
              static_cast<unsigned long long>(patchEntryBytes), double(patchEntryBytes) / double(bsdiffBytes));
  std::printf("  the same files in the archive writer's default storage: %llu bytes, %llu without the added files' "
              "data; ratio %.3f against bsdiff\n",
              static_cast<unsigned long long>(defaultArchiveBytes), static_cast<unsigned long long>(defaultDataBytes),
              double(defaultDataBytes) / double(bsdiffBytes));
  std::printf("compile alone: %.3f s; enumerating its archives and find: %.3f s; ratio %.2f (goal <= 2)\n",
              compileSeconds, enumerateSeconds, compileSeconds / enumerateSeconds);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
