// The jobs of the "patch" and "copypatch" repack types.
//
//   PatchSetupJob ("psup", run inline): gets the bytes of the first patch input; decides whether the file
//                 to patch is needed at all, then builds and submits the rest of the chain: read of the
//                 file to patch, one patch job per patch input in input order, compress, write.
//   PatchJob ("ptch"): applies one patch to one buffer.
//   CopyPatchJob ("cppt"): streams a patch input too large for memory straight into the target file in
//                 pieces, refusing data that is a patch. It runs on the writing pool's one thread, so
//                 that it never uses the target beside a write job.
#pragma once

#include <cstdint>
#include <string>

#include "Kestrune/Sys/Jobs.h"
#include "Repack/InstallJob.h"
#include "Repack/JobGraphs.h"
#include "Repack/Repack.h"
#include "Repack/WriteTurns.h"

// A patch input above this size is copied by a copy-patch job instead of being patched in memory.
inline constexpr uint64_t kPatchSizeLimitForCopyPatch = 104857600;
// The pieces a copy-patch job copies.
inline constexpr uint32_t kCopyPatchPieceSize = 10485760;

class PatchJobParams : public Kestrune::Jobs::JobData {
 public:
  PatchJobParams(const std::string& patchName, uint32_t reservedWord) : name(patchName), reserved(reservedWord) {}
  std::string name;
  uint32_t reserved;
};

class PatchSetupData : public Kestrune::Jobs::JobData {
 public:
  PatchSetupData(const RepackInputSet& inputs, uint32_t firstPatch, RepackTarget* repackTarget, const std::string& output,
                 const std::string& outputOptions, float durationWeight, ArchiveHandle inputArchive, int64_t offset,
                 uint32_t expected);

  uint32_t channels[8];
  std::string paths[8];
  RepackMD5 md5s[8];
  uint32_t firstPatchInput;
  RepackTarget* target;  // not owned
  std::string outputName;
  // A copy: the set-up job runs after the repack operation has returned.
  std::string options;
  float weight;
  int64_t writeOffset;
  uint32_t expectedSize;
  ArchiveHandle archive;  // holds input 0; 0: looked up when needed
};

// Inputs: 0 the bytes to patch (empty when the patch needs none), 1 the patch, 2 PatchJobParams.
class PatchJob : public InstallerJob {
 public:
  explicit PatchJob(uint32_t fileListLine) : InstallerJob(3, fileListLine) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kPatch; }
};

// Inputs: 0 the plain bytes of the first patch input, 1 the PatchSetupData. No output.
class PatchSetupJob : public InstallerJob {
 public:
  // Counted among the jobs that will look inputs up (JobEpochs::pendingInputLookups) until destroyed.
  explicit PatchSetupJob(uint32_t fileListLine);
  ~PatchSetupJob() override;
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kPatchSetup; }

  static int32_t NewPatchJob(Kestrune::Jobs::JobGraph& graph, const std::string& name, uint32_t reserved, uint32_t line);
};

// Input 0: an HSFileJobData of the patch input. No output, no successor. Writes in its turn among the
// target's writes (WriteTurns).
class CopyPatchJob : public InstallerJob, public TurnWriter {
 public:
  CopyPatchJob(uint32_t fileListLine, RepackTarget* repackTarget, const std::string& output)
      : InstallerJob(1, fileListLine), target(repackTarget), outputName(output) {
    turn_.Take(repackTarget);
  }
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kCopyPatch; }
  void WriteInTurn() override;

  RepackTarget* target;
  std::string outputName;

 private:
  bool Copy();

  WholeWriteTurn turn_;
};

// Appends a patch job whose chain input (1) is the last job's output and whose input 0 is empty.
InstallerStatus AddPatchJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line, const std::string& name);

InstallerStatus BuildPatchGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                                const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params);
// Copy-patch inputs stored compressed that proved to be sounds ("CPOG" patches) once decoded on the
// computing pool: their ranges pace the jobs, which only the install thread may do, so they wait here
// until it makes them, before its next repack and when their target is settled. MakeWaitingSoundRanges
// makes those of one target (null: of all); DropWaitingSoundRanges forgets one target's (after a failure
// or a stop). Both on the install thread, never while a chain is being made.
bool HasWaitingSoundRanges(const RepackTarget* target);
InstallerStatus MakeWaitingSoundRanges(const RepackTarget* target);
void DropWaitingSoundRanges(const RepackTarget* target);

InstallerStatus BuildCopyPatchGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                                    const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params);
