// Shared ground of the repack pipeline's tests: a temporary folder, source archives written by the
// archive library, a target that records what the pipeline hands it, and the job pools.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ConflictManager.h"
#include "Operations/InstallLog.h"
#include "Repack/InstallJob.h"
#include "Repack/JobGraphs.h"
#include "Repack/MD5Lists.h"
#include "Repack/Repack.h"
#include "Repack/RepackTarget.h"

namespace RepackTest {

using Bytes = std::vector<uint8_t>;

// The chain buffers' byte budget for one test: the files it fits go whole, larger ones (above an eighth
// of it and four 64 KiB ranges) in ranges.
class ScopedByteBudget {
 public:
  explicit ScopedByteBudget(int64_t bytes) : before_(GetJobBufferByteBudget()) { SetJobBufferByteBudget(bytes); }
  ~ScopedByteBudget() { SetJobBufferByteBudget(before_); }

 private:
  int64_t before_;
};

// Text-like bytes that compress well; seed varies them.
inline Bytes Compressible(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"archive ", "sector ", "install ", "repack ", "target ", "\n"};
  Bytes out;
  out.reserve(size);
  uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    for (const char* c = kWords[(state >> 16) % 6]; *c && out.size() < size; ++c) out.push_back(uint8_t(*c));
  }
  return out;
}

inline Bytes Random(size_t size, uint32_t seed) {
  Bytes out(size);
  uint64_t state = seed + 0x9E3779B97F4A7C15ull;
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = uint8_t(state);
  }
  return out;
}

struct SourceFile {
  std::string name;
  Bytes data;
  uint32_t flags;  // kFileCompress for a compressed entry, 0 for a stored one
};

// Writes a new archive with the files and closes it; an MD5 block size other than 0 gives it block digests.
inline bool WriteArchive(const std::string& path, const std::vector<SourceFile>& files, uint32_t sectorSize = 16384,
                         uint32_t md5BlockSize = 0) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  params.sectorSize = sectorSize;
  params.md5BlockSize = md5BlockSize;
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return false;
  bool ok = true;
  for (const SourceFile& file : files) {
    IOUnit* unit = nullptr;
    ok = ok && SFileCreateFile(archive, file.name.c_str(), uint32_t(file.data.size()), file.flags, &unit);
    ok = ok && (file.data.empty() || SFileWriteFile(unit, file.data.data(), uint32_t(file.data.size())));
    ok = IOUnit::Release(unit) && ok;
  }
  return SFileCloseArchive(archive) && ok;
}

// Reads a whole entry back; false when it is missing or does not read.
inline bool ReadEntry(ArchiveHandle archive, const std::string& name, Bytes* out) {
  IOUnit* unit = nullptr;
  if (!SFileOpenFile(archive, name.c_str(), 0, &unit)) return false;
  const uint64_t size = SFileGetFileSize(unit);
  out->assign(size_t(size), 0);
  uint32_t got = 0;
  const bool ok = SFileReadFile(unit, out->data(), uint32_t(size), &got) && got == size;
  IOUnit::Release(unit);
  return ok;
}

// A target that keeps every file it is given in memory. Its answers are set by the test.
class RecordingTarget : public RepackTarget {
 public:
  struct File {
    Bytes data;
    std::string sourceName;
    uint32_t openFlags = 0;
    bool closed = false;
    bool aborted = false;
  };

  bool WritesNamedOutputs() override { return true; }
  bool ToleratesErrors() override { return tolerates; }
  InstallerStatus ConflictCheck(const char*) override { return InstallerStatus(); }
  InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
  OpenResult Open(const char* name, const char* sourceName, uint32_t, const char*, uint32_t openFlags) override {
    std::lock_guard<std::mutex> lock(mutex);
    OpenResult result;
    calls.push_back(std::string("open ") + name);
    result.status = openStatus;
    if (openStatus.code > StatusWarning) return result;
    File& file = files[name];
    file = File();
    file.sourceName = sourceName != nullptr ? sourceName : "";
    file.openFlags = openFlags;
    // The handle is only a token that names the file.
    names.push_back(name);
    result.handle = reinterpret_cast<IOUnit*>(names.size());
    return result;
  }
  InstallerStatus Write(IOUnit* handle, const void* data, uint32_t count, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    File& file = files[NameOf(handle)];
    calls.push_back("write " + NameOf(handle));
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    file.data.insert(file.data.end(), bytes, bytes + count);
    return writeStatus;
  }
  InstallerStatus Close(IOUnit* handle) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("close " + NameOf(handle));
    files[NameOf(handle)].closed = true;
    return closeStatus;
  }
  InstallerStatus Abort(IOUnit* handle) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("abort " + NameOf(handle));
    files[NameOf(handle)].aborted = true;
    return InstallerStatus();
  }
  InstallerStatus Preflight(const char*) override { return InstallerStatus(); }
  InstallerStatus Postflight(const char*) override { return InstallerStatus(); }
  InstallerStatus ReleaseTarget() override { return InstallerStatus(); }
  float GetDurationFactor() override { return 1.0f; }
  float GetDiskSizeFactor() override { return 1.0f; }

  std::string NameOf(IOUnit* handle) const {
    const size_t index = reinterpret_cast<size_t>(handle);
    return index >= 1 && index <= names.size() ? names[index - 1] : std::string("?");
  }

  bool tolerates = false;
  InstallerStatus openStatus;
  InstallerStatus writeStatus;
  InstallerStatus closeStatus;
  std::mutex mutex;
  std::map<std::string, File> files;
  std::vector<std::string> names;
  std::vector<std::string> calls;
};

// One repack element made from its attributes (null-ended), validated and executed with a small weight.
inline InstallerStatus RunRepackElement(const char** attributes) {
  FileOperation* op = nullptr;
  InstallerStatus status = Repack::Create(op, attributes);
  std::unique_ptr<FileOperation> owned(op);
  if (status.code > StatusInfo) return status;
  status = op->Validate();
  if (status.code > StatusInfo) return status;
  op->weight = 0.001f;
  return op->Execute();
}

// Ogg pages changed in place: calls change(page, isLast) for every page of the file (page points at
// its header: granule position at 6), then seals the page again with its checksum (CRC-32 of
// polynomial 0x04C11DB7, not reflected, over the page with its checksum field taken as zero).
template <typename Change>
inline bool RewriteOggPages(Bytes& ogg, Change change) {
  for (size_t at = 0; at < ogg.size();) {
    uint8_t* page = ogg.data() + at;
    if (at + 27 > ogg.size() || std::memcmp(page, "OggS", 4) != 0 || at + 27 + page[26] > ogg.size()) return false;
    size_t size = 27 + page[26];
    for (int segment = 0; segment < page[26]; ++segment) size += page[27 + segment];
    if (at + size > ogg.size()) return false;
    change(page, at + size == ogg.size());
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
      crc ^= uint32_t{i >= 22 && i < 26 ? 0u : page[i]} << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i) page[22 + i] = uint8_t(crc >> (8 * i));
    at += size;
  }
  return true;
}

inline void PutLE64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(value >> (8 * i));
}

// An Ogg Vorbis file of frames sample frames of a tone (one per channel), encoded from raw 16-bit PCM by
// the vorbis-tools encoder into stem.ogg (stem a path); its bytes, empty when the encoder fails.
inline Bytes EncodeOgg(const std::string& stem, uint32_t rate, uint32_t channels, uint32_t frames) {
  const std::string raw = stem + ".raw";
  const std::string ogg = stem + ".ogg";
  Bytes pcm;
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const int16_t sample = int16_t(8000 * std::sin(2 * M_PI * (440.0 + 110 * c) * i / rate));
      pcm.push_back(uint8_t(sample));
      pcm.push_back(uint8_t(uint16_t(sample) >> 8));
    }
  }
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
  // A serial number of each file's own: oggenc's default comes from the clock, and two files made in one
  // second would chain into one stream with a serial number twice (a malformed chain).
  static uint32_t serial = 1000;
  const std::string command = "oggenc -Q -r -B 16 -C " + std::to_string(channels) + " -R " + std::to_string(rate) +
                              " -q 2 -s " + std::to_string(++serial) + " -o '" + ogg + "' '" + raw + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return Bytes();
  std::ifstream in(ogg, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RepackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-repack-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ResetGlobals();
    // The test's folder is the installer's own (the medium): archives named there by full path open.
    InstallerMain::SetSourcePath((root_ + "/").c_str());
    GetInstallerState().jobController.CreatePools(2);
    GetInstallerState().jobController.ResumePools();
    GetInstallerState().jobController.SetQueueMarks(50, 200);
  }
  void TearDown() override {
    GetInstallerEngine().WaitForJobs(false);
    ResetGlobals();
    InstallerMain::SetSourcePath("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  static void ResetGlobals() {
    InstallerState& state = GetInstallerState();
    state.SetRepackTarget(nullptr);
    state.Reset();
    state.statusQueue.Clear();
    GetMD5List().Clear();
    GetProgressRangeStack().Reset();
    InstallLog::Get().Clear();
    GetInstallerEngine().SetStopRequested(false);
  }

  std::string At(const std::string& name) const { return root_ + "/" + name; }

  // An Ogg Vorbis file of frames sample frames of a tone, name.ogg in the fixture's folder.
  Bytes EncodeOgg(const std::string& name, uint32_t rate, uint32_t channels, uint32_t frames) {
    return RepackTest::EncodeOgg(At(name), rate, channels, frames);
  }

  // Every status the jobs queued, in order (the queue is emptied).
  static std::vector<InstallerStatus> DrainStatuses() {
    std::vector<InstallerStatus> out;
    InstallerStatus status;
    while (GetInstallerState().statusQueue.TryPop(status)) {
      out.push_back(status);
      status = InstallerStatus();
    }
    return out;
  }
  // Runs the jobs to their end without touching the status queue.
  static void RunJobs() {
    Kestrune::Jobs::JobController& controller = GetInstallerState().jobController;
    while (controller.Update()) controller.WaitForActivity(10);
  }

  std::string root_;
};

// Turns one byte of the entry's stored bytes into another value, in the archive file: the byte at
// offset, or (the default) one near the end.
inline void DamageEntry(const std::string& archivePath, const std::string& name, int64_t offset = -7) {
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(archivePath.c_str(), 0, 0, &archive));
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileOpenFile(archive, name.c_str(), 0, &unit));
  const uint64_t at = IOUnit::GetFileOffset(unit) + (offset < 0 ? IOUnit::GetCompressedSize(unit) : 0) + offset;
  IOUnit::Release(unit);
  SFileCloseArchive(archive);
  std::fstream file(archivePath, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  const char before = static_cast<char>(file.get());
  file.seekp(static_cast<std::streamoff>(at));
  file.put(static_cast<char>(before ^ 0x21));
  ASSERT_TRUE(file.good());
}

}  // namespace RepackTest
