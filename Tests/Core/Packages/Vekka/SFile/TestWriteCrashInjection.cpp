// A writer whose N-th write fails, whose writes fail from the N-th on, or that stops dead at its N-th
// write, for every N from the first write to the last one an undisturbed run makes: changing an
// existing archive (files added, one replaced, one removed, closed) and creating a new one. After each
// run a clean open (which may restore from the write-cache backup) must find the archive as it was or
// as it was meant to become, read back byte for byte; never an archive that does not open, never a mix.
// A run whose every step reported success must give the new archive. A step that reports a failure
// ends the run with the archive discarded; in the scenarios "closed after a failure" the caller goes on
// with the other steps and closes the archive instead, and each file must then read as it was or as it
// was meant to become (or be missing, where its step failed), the files the change does not touch
// intact. A write into the write-cache backup that fails refuses the change: the archive file is
// then byte for byte as it was.
//
// The fault-injecting file layer is pushed in a forked child per run (pushes are for good), and counts
// every write-like operation (Write, WriteAt, SetSize) of the whole process from the scenario's start,
// so the writes of the write-cache backup are among the ones injected.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Vekka/SFile/SFileArchive.h"
#include "Core/Packages/Vekka/Support/ArchiveContents.h"

using namespace System_Vekka;

namespace {

using Bytes = std::vector<uint8_t>;
namespace F = Kestrune::File;

enum class Mode : uint32_t { kCount, kFailOne, kFailFromN, kStop };
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kCount: return "count";
    case Mode::kFailOne: return "fail the N-th write";
    case Mode::kFailFromN: return "fail every write from the N-th";
    case Mode::kStop: return "stop at the N-th write";
  }
  return "?";
}

// Shared with the parent through an anonymous shared mapping made before the fork.
struct Shared {
  std::atomic<uint32_t> writes;  // write-like operations seen since the scenario started
  uint32_t op;                   // the operation, size and offset of the injected write
  uint32_t count;
  int64_t offset;
  uint32_t reported;             // 1: every step reported success; 2: one reported a failure
  uint32_t backupHit;            // the injected write went to the write-cache backup
};
Shared* gShared = nullptr;
std::atomic<bool> gArmed{false};
Mode gMode = Mode::kCount;
uint32_t gAt = 0;

constexpr int kStoppedExit = 42;

bool InjectingWrite(F::FileLayer* self, F::FileParams* p) {
  if (!gArmed.load()) return F::PassDown(self, p);
  const uint32_t n = gShared->writes.fetch_add(1) + 1;
  const bool hit = gMode != Mode::kCount && n == gAt;
  if (hit) {
    gShared->op = p->op;
    gShared->count = p->count;
    gShared->offset = p->offset;
    const char* path = p->file && p->file->path ? p->file->path : "";
    const size_t length = strlen(path), suffix = strlen(kWriteCacheBackupSuffix);
    gShared->backupHit = length >= suffix && strcmp(path + length - suffix, kWriteCacheBackupSuffix) == 0;
  }
  if (hit && gMode == Mode::kStop) _exit(kStoppedExit);
  if ((hit && gMode == Mode::kFailOne) || (gMode == Mode::kFailFromN && n >= gAt)) {
    F::SetLastError(28);  // no space left
    return false;
  }
  return F::PassDown(self, p);
}
constexpr F::FileLayer MakeInjecting(const F::FileLayer* self) {
  F::FileLayer layer{self, nullptr, {}};
  for (auto& op : layer.ops) op = &F::PassDown;
  layer.ops[F::kOpWrite] = &InjectingWrite;
  layer.ops[F::kOpWriteAt] = &InjectingWrite;
  layer.ops[F::kOpSetSize] = &InjectingWrite;
  return layer;
}
constinit F::FileLayer gInjecting = MakeInjecting(&gInjecting);

constexpr uint32_t kSector = 4096;

// Text, noise and a counter: some sectors compress, some do not.
Bytes Data(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 3;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    const size_t kind = (i / 700 + seed) % 3;
    out[i] = kind == 0   ? static_cast<uint8_t>("archive data "[i % 13])
             : kind == 1 ? static_cast<uint8_t>(x >> 24)
                         : static_cast<uint8_t>(i / 5 + seed);
  }
  return out;
}

struct File {
  std::string name;
  Bytes data;
};
using Contents = std::vector<File>;  // sorted by name

bool Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit) || !unit) return false;
  bool ok = true;
  for (size_t at = 0; at < data.size(); at += 3000) {
    const size_t n = std::min<size_t>(3000, data.size() - at);
    ok = SFileWriteFile(unit, data.data() + at, static_cast<uint32_t>(n)) && ok;
  }
  ok = IOUnit::Flush(unit) && ok;
  IOUnit::Release(unit);
  return ok;
}

std::optional<Bytes> Load(ArchiveHandle archive, const std::string& name) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) return std::nullopt;
  Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
  return out;
}

ArchiveHandle CreateNew(const std::string& path) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.sectorSize = kSector;
  ArchiveHandle archive = 0;
  return SFileCreateArchive(path.c_str(), 0, 0, &archive, &params) ? archive : 0;
}

// The archive before the change, and the change: two files added, one replaced, one removed.
const Contents& OldFiles() {
  static const Contents files = {
      {"art\\a.bin", Data(3000, 1)}, {"art\\b.bin", Data(2 * kSector + 100, 2)}, {"art\\c.bin", Data(2000, 3)}};
  return files;
}
const Contents& ChangedFiles() {
  static const Contents files = {{"art\\a.bin", Data(3000, 1)},
                                 {"art\\b.bin", Data(kSector + 900, 12)},
                                 {"art\\d.bin", Data(5000, 14)},
                                 {"art\\e.bin", Data(1000, 15)}};
  return files;
}
const Contents& CreatedFiles() {
  static const Contents files = {
      {"new\\f.bin", Data(4500, 21)}, {"new\\g.bin", Data(700, 22)}, {"new\\h.bin", Data(kSector, 23)}};
  return files;
}

// The scenarios, run in the child. A step that reports a failure ends the run as a careful caller
// would: the archive is discarded, nothing of the change is meant to remain.
bool Give(ArchiveHandle archive, bool ok) {
  if (!ok) SFileDiscardArchive(archive);
  return ok;
}
bool ChangeArchive(const std::string& path) {
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive)) return false;
  const Contents& to = ChangedFiles();
  return Give(archive, Add(archive, to[2].name, to[2].data, kFileCompress)) &&
         Give(archive, Add(archive, to[1].name, to[1].data, kFileCompress | kCreateReplace)) &&
         Give(archive, SFileRemoveFile(archive, "art\\c.bin", 0) == kRemovedFromArchive) &&
         Give(archive, Add(archive, to[3].name, to[3].data, 0)) && SFileCloseArchive(archive);
}
// The same change by a caller that goes on after a failed step and closes the archive at the end.
bool ChangeArchiveThenClose(const std::string& path) {
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive)) return false;
  const Contents& to = ChangedFiles();
  bool ok = Add(archive, to[2].name, to[2].data, kFileCompress);
  ok = Add(archive, to[1].name, to[1].data, kFileCompress | kCreateReplace) && ok;
  ok = SFileRemoveFile(archive, "art\\c.bin", 0) == kRemovedFromArchive && ok;
  ok = Add(archive, to[3].name, to[3].data, 0) && ok;
  return SFileCloseArchive(archive) && ok;
}
bool CreateArchive(const std::string& path) {
  ArchiveHandle archive = CreateNew(path);
  if (!archive) return false;
  const Contents& files = CreatedFiles();
  return Give(archive, Add(archive, files[0].name, files[0].data, kFileCompress)) &&
         Give(archive, Add(archive, files[1].name, files[1].data, 0)) &&
         Give(archive, Add(archive, files[2].name, files[2].data, kFileCompress | kFileEncrypted)) &&
         SFileCloseArchive(archive);
}

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteWholeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What a clean open finds.
struct Found {
  bool opened = false;
  std::vector<std::string> listed;                              // names in "(listfile)", sorted
  std::vector<std::pair<std::string, std::optional<Bytes>>> files;  // every name asked for
};

// The writer's next open (for change) restores a change that stopped half way; then a reader looks.
Found Look(const std::string& path, const std::vector<std::string>& names) {
  Found found;
  VekkaTest::RecoverUnfinishedChange(path);
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(path.c_str(), 0, 0, &archive)) return found;
  found.opened = true;
  if (std::optional<Bytes> list = Load(archive, "(listfile)")) {
    std::string name;
    for (uint8_t c : *list) {
      if (c == '\r' || c == '\n') {
        if (!name.empty()) found.listed.push_back(name);
        name.clear();
      } else {
        name.push_back(static_cast<char>(c));
      }
    }
    std::sort(found.listed.begin(), found.listed.end());
  }
  for (const std::string& name : names) found.files.emplace_back(name, Load(archive, name));
  SFileCloseArchive(archive);
  return found;
}

const Bytes* Find(const Contents& in, const std::string& name) {
  for (const File& f : in)
    if (f.name == name) return &f.data;
  return nullptr;
}

bool Matches(const Found& found, const Contents& want) {
  if (!found.opened) return false;
  std::vector<std::string> names;
  for (const File& f : want) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  if (found.listed != names) return false;
  for (const auto& [name, data] : found.files) {
    const Bytes* wanted = Find(want, name);
    if (wanted ? (!data || *data != *wanted) : data.has_value()) return false;
  }
  return true;
}

// After a close that followed a failed step: every file reads as before or after (or is missing), the
// listfile names exactly the files present, and the files the change leaves alone are there.
bool Consistent(const Found& found, const Contents& before, const Contents& after) {
  if (!found.opened) return false;
  std::vector<std::string> present;
  for (const auto& [name, data] : found.files) {
    const Bytes* was = Find(before, name);
    const Bytes* will = Find(after, name);
    const bool untouched = was && will && *was == *will;
    if (!data) {
      if (untouched) return false;
      continue;
    }
    if (!((was && *data == *was) || (will && *data == *will))) return false;
    present.push_back(name);
  }
  std::sort(present.begin(), present.end());
  return found.listed == present;
}

std::string Describe(const Found& found, const Contents& before, const Contents& after) {
  if (!found.opened) return "the archive does not open";
  std::string out = "listfile {";
  for (const std::string& n : found.listed) out += " " + n;
  out += " }; files:";
  for (const auto& [name, data] : found.files) {
    const Bytes* was = Find(before, name);
    const Bytes* will = Find(after, name);
    out += " " + name + "=";
    if (!data) out += "missing";
    else if (will && *data == *will) out += "new";
    else if (was && *data == *was) out += "old";
    else out += std::to_string(data->size()) + " bytes of neither";
  }
  return out;
}

// The archive file's size and first word, and whether a backup lies beside it.
std::string DiskState(const std::string& path) {
  const Bytes image = ReadWholeFile(path);
  char word[32] = "none";
  if (image.size() >= 4) snprintf(word, sizeof word, "%02x%02x%02x%02x", image[0], image[1], image[2], image[3]);
  return std::string(std::filesystem::exists(path) ? std::to_string(image.size()) + " bytes, first word " + word
                                                   : "no archive file") +
         (std::filesystem::exists(path + kWriteCacheBackupSuffix) ? ", backup present" : ", no backup");
}

struct Scenario {
  const char* what;
  bool created;  // the state before is no archive at all
  bool closesAfterFailure;  // a failed step does not end the run: the archive is closed at the end
  bool (*run)(const std::string& path);
  const Contents& (*before)();
  const Contents& (*after)();
};

class WriteCrashInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/kestrune_crash_XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    folder_ = t;
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    gShared = new (map) Shared{};
  }
  void TearDown() override {
    if (gShared) munmap(gShared, sizeof(Shared));
    gShared = nullptr;
    std::filesystem::remove_all(folder_);
  }

  // Puts the state before the scenario in place: the old archive image, or nothing.
  void Reset(const std::string& path, const Bytes& oldImage) {
    std::remove((path + kWriteCacheBackupSuffix).c_str());
    std::remove(path.c_str());
    if (!oldImage.empty()) WriteWholeFile(path, oldImage);
  }

  // Runs the scenario in a child under the injecting layer; the child's exit status.
  int RunChild(const Scenario& s, const std::string& path, Mode mode, uint32_t at) {
    gShared->writes = 0;
    gShared->op = gShared->count = 0;
    gShared->offset = 0;
    gShared->reported = 0;
    gShared->backupHit = 0;
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      if (!F::PushLayer(&gInjecting)) _exit(3);
      gMode = mode;
      gAt = at;
      gArmed = true;
      gShared->reported = s.run(path) ? 1 : 2;
      _exit(0);
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  void RunScenario(const Scenario& s) {
    SCOPED_TRACE(s.what);
    const std::string path = folder_ + "/archive.vka";
    Bytes oldImage;
    if (!s.created) {
      ArchiveHandle archive = CreateNew(path);
      ASSERT_TRUE(archive);
      for (const File& f : s.before()) ASSERT_TRUE(Add(archive, f.name, f.data, kFileCompress)) << f.name;
      ASSERT_TRUE(SFileCloseArchive(archive));
      oldImage = ReadWholeFile(path);
      ASSERT_FALSE(oldImage.empty());
    }
    std::vector<std::string> names;
    for (const File& f : s.before()) names.push_back(f.name);
    for (const File& f : s.after()) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    // The undisturbed run: how many writes, and that it gives the new archive.
    Reset(path, oldImage);
    ASSERT_EQ(RunChild(s, path, Mode::kCount, 0), 0);
    ASSERT_EQ(gShared->reported, 1u);
    const uint32_t total = gShared->writes;
    ASSERT_GT(total, 0u);
    {
      const Found found = Look(path, names);
      ASSERT_TRUE(Matches(found, s.after())) << Describe(found, s.before(), s.after());
    }

    uint32_t backupRuns = 0;
    for (Mode mode : {Mode::kFailOne, Mode::kFailFromN, Mode::kStop}) {
      for (uint32_t n = 1; n <= total; ++n) {
        Reset(path, oldImage);
        const int status = RunChild(s, path, mode, n);
        const std::string where = std::string(s.what) + ", " + ModeName(mode) + ", N = " + std::to_string(n) + " of " +
                                  std::to_string(total) + " (op " + std::to_string(gShared->op) + ", " +
                                  std::to_string(gShared->count) + " bytes at " + std::to_string(gShared->offset) + ")";
        EXPECT_EQ(status, mode == Mode::kStop ? kStoppedExit : 0) << where;
        const bool succeeded = gShared->reported == 1;
        const std::string disk = DiskState(path);
        if (gShared->backupHit && !s.created && !s.closesAfterFailure) {
          // No backup, no change: the archive file is as it was (a stop leaves at most a backup
          // without its record, which is never applied).
          ++backupRuns;
          EXPECT_TRUE(ReadWholeFile(path) == oldImage) << where << ", a write of the backup; on disk: " << disk;
        }
        for (int look = 0; look < 2; ++look) {  // the second open must find what the first one left
          const Found found = Look(path, names);
          const bool before = !succeeded && (s.created ? !found.opened : Matches(found, s.before()));
          const bool after = Matches(found, s.after());
          if (before || after) continue;
          if (s.closesAfterFailure && gShared->reported == 2 && Consistent(found, s.before(), s.after())) continue;
          const std::string report = where + (succeeded ? ", the writer reported success" : "") +
                                     (look ? ", second open" : "") + "; on disk after the run: " + disk +
                                     "; found: " + Describe(found, s.before(), s.after());
          ADD_FAILURE() << report;
        }
      }
    }
    // The backup's writes are among the ones that failed or stopped.
    if (!s.created && !s.closesAfterFailure) {
      EXPECT_GT(backupRuns, 0u);
    }
  }

  std::string folder_;
};

}  // namespace

TEST_F(WriteCrashInjection, ChangingAnArchiveGivesTheOldOrTheNewOne) {
  RunScenario({"changing an archive", false, false, &ChangeArchive, &OldFiles, &ChangedFiles});
}

TEST_F(WriteCrashInjection, ChangingAnArchiveAndClosingItAfterAFailureLosesNothing) {
  RunScenario({"changing an archive, closed after a failure", false, true, &ChangeArchiveThenClose, &OldFiles,
               &ChangedFiles});
}

TEST_F(WriteCrashInjection, CreatingAnArchiveGivesNoneOrTheNewOne) {
  static const Contents none;
  RunScenario({"creating an archive", true, false, &CreateArchive, []() -> const Contents& { return none; }, &CreatedFiles});
}
