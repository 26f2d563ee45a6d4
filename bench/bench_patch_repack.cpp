// Patch repacks of a file set through the real install pipeline against applying the same patches with
// the archive library alone on one thread.
//
// The program makes a source archive of old files and their patches (chunked "BSDP" patches of a
// structured next version, made with the tests' patch writer) and a target folder, then runs:
//   library  - one thread: read each old file and its patch from the archive, apply the patch with the
//              library's patch object, write the result as a plain file;
//   pipeline - one "patch" repack per file into a plain-file target: read, patch set-up, patch and write
//              jobs on the job pools.
// Ratios printed:
//   pipeline / library        - the speed-up of the pipeline over the single thread;
//   pipeline / (library x N)  - the same divided by the computing pool's N threads (1.0 would be linear
//                               scaling with the cores).
//
// Usage: bench_patch_repack [size of the new files in MiB, default 256]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ConflictManager.h"
#include "Repack/FileTarget.h"
#include "Repack/Repack.h"

namespace {

using Clock = std::chrono::steady_clock;
using PatchWriter::Bytes;
constexpr uint32_t kFileSize = 4u << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A patch from old to new as one add run over the whole file: the difference bytes (mostly zero where
// the versions agree) and no extra block.
Bytes MakePatch(const Bytes& oldData, const Bytes& newData) {
  Bytes diff(newData.size());
  for (size_t i = 0; i < newData.size(); ++i) diff[i] = uint8_t(newData[i] - (i < oldData.size() ? oldData[i] : 0));
  const int64_t seek = -static_cast<int64_t>(std::min(oldData.size(), newData.size()));
  const Bytes bsdiff =
      PatchWriter::MakeBsdiff({{int64_t(newData.size()), 0, seek}}, diff, Bytes(), uint32_t(newData.size()));
  return PatchWriter::MakePtch(Kestrune::Patch::kTagBSDP, bsdiff, oldData, newData);
}

bool ReadEntry(ArchiveHandle archive, const std::string& name, Bytes& out) {
  IOUnit* unit = nullptr;
  if (!SFileOpenFile(archive, name.c_str(), 0, &unit)) return false;
  out.resize(size_t(SFileGetFileSize(unit)));
  uint32_t got = 0;
  const bool ok = SFileReadFile(unit, out.data(), uint32_t(out.size()), &got) && got == out.size();
  IOUnit::Release(unit);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const size_t count = std::max<size_t>(1, size_t((mib << 20) / kFileSize));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrune-bench-patch-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "library");
  std::filesystem::create_directories(folder / "pipeline");
  const std::string sourcePath = (folder / "source.vka").string();

  std::printf("making %zu old files of %u MiB and their patches\n", count, kFileSize >> 20);
  std::vector<Bytes> expected(count);
  {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle archive = 0;
    if (!SFileCreateArchive(sourcePath.c_str(), 0, 0, &archive, &params)) return 1;
    for (size_t i = 0; i < count; ++i) {
      const Bytes oldData = PatchWriter::MakeOldFile(kFileSize, i + 1);
      expected[i] = PatchWriter::MakeNewFile(oldData, i + 1000);
      const Bytes patch = MakePatch(oldData, expected[i]);
      for (const auto& [name, data] : {std::pair<std::string, const Bytes*>{"Data\\f" + std::to_string(i), &oldData},
                                       {"Patch\\f" + std::to_string(i), &patch}}) {
        IOUnit* unit = nullptr;
        if (!SFileCreateFile(archive, name.c_str(), uint32_t(data->size()), System_Vekka::kFileCompress, &unit) ||
            !SFileWriteFile(unit, data->data(), uint32_t(data->size()))) {
          return 1;
        }
        IOUnit::Release(unit);
      }
    }
    if (!SFileCloseArchive(archive)) return 1;
  }
  uint64_t total = 0;
  for (const Bytes& file : expected) total += file.size();

  InstallerState& state = GetInstallerState();
  state.jobController.CreatePools();
  state.jobController.SetQueueMarks(50, 200);
  const uint32_t processors = Kestrune::System::GetProcessorCount();
  const uint32_t workers = processors > 2 ? processors - 2 : 1;
  ArchiveHandle source = 0;
  if (!SFileOpenArchive(sourcePath.c_str(), 6001, 0, &source) || !state.PushArchive(0, source)) return 1;

  // The library alone on one thread.
  int failures = 0;
  const auto libraryStart = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    Bytes oldData, patch;
    if (!ReadEntry(source, "Data\\f" + std::to_string(i), oldData) || !ReadEntry(source, "Patch\\f" + std::to_string(i), patch)) {
      ++failures;
      continue;
    }
    std::unique_ptr<Kestrune::Patch::Patch> object(CreatePatchFromBuffer(patch.data(), uint32_t(patch.size())));
    Bytes out(object ? object->GetTargetSize() : 0);
    std::string reason;
    if (!object || !object->Verify(oldData.data(), uint32_t(oldData.size()), &reason) ||
        !object->Apply(oldData.data(), uint32_t(oldData.size()), out.data(), uint32_t(out.size()))) {
      ++failures;
      continue;
    }
    std::ofstream((folder / "library" / ("f" + std::to_string(i))).string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  }
  const double librarySeconds = Seconds(libraryStart);

  // The pipeline into a plain-file target.
  const auto pipelineStart = Clock::now();
  state.targetPath = ToInstallerPath((folder / "pipeline").string() + "/");
  state.passNumber = 1;
  FileTarget* target = FileTarget::Create(ConflictResolution(), &UninstallInfo::Normal);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back("f" + std::to_string(i));
    if (target->ConflictCheck(names.back().c_str()).code > StatusWarning) ++failures;
  }
  std::vector<InstallerStatus> errors;
  ConflictManager::Get().CreateAllObjects(errors);
  state.SetRepackTarget(target);
  InstallerStatus worst;
  for (size_t i = 0; i < count; ++i) {
    const std::string input0 = "Data\\f" + std::to_string(i), input1 = "Patch\\f" + std::to_string(i);
    const std::string size = std::to_string(kFileSize);
    const char* attributes[] = {"type", "patch", "input0", input0.c_str(), "input1", input1.c_str(),
                                "to", names[i].c_str(), "size", size.c_str(), nullptr};
    FileOperation* op = nullptr;
    KeepWorstStatus(worst, Repack::Create(op, attributes));
    std::unique_ptr<FileOperation> owned(op);
    KeepWorstStatus(worst, op->Validate());
    op->weight = 1.0f / float(count);
    KeepWorstStatus(worst, op->Execute());
  }
  KeepWorstStatus(worst, GetInstallerEngine().WaitForJobs(false));
  const double pipelineSeconds = Seconds(pipelineStart);
  state.SetRepackTarget(nullptr);
  for (size_t i = 0; i < count; ++i) {
    std::string full;
    FileTarget::GetFullPath(names[i].c_str(), full);
    Bytes back;
    if (!PatchWriter::ReadFile(ToNativePath(ConflictManager::Get().GetWorkingPath(1, full)), &back) || back != expected[i]) {
      ++failures;
    }
  }
  target->ReleaseTarget();
  if (worst.code > StatusWarning) {
    std::printf("pipeline failed: %s\n", worst.message.c_str());
    ++failures;
  }

  const double libraryRate = total / 1048576.0 / librarySeconds;
  const double pipelineRate = total / 1048576.0 / pipelineSeconds;
  std::printf("library  %7.2f s  %8.1f MiB/s  (one thread)\n", librarySeconds, libraryRate);
  std::printf("pipeline %7.2f s  %8.1f MiB/s  (%u computing threads)\n", pipelineSeconds, pipelineRate, workers);
  std::printf("pipeline / library       = %.2f\n", pipelineRate / libraryRate);
  std::printf("pipeline / (library x %u) = %.2f\n", workers, pipelineRate / (libraryRate * workers));
  std::printf("%s\n", failures == 0 ? "all outputs match" : "SOME OUTPUTS DIFFER");
  SFileCloseArchive(source);
  ConflictManager::Get().Reset();
  std::filesystem::remove_all(folder);
  return failures == 0 ? 0 : 1;
}
