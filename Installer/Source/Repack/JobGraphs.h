// The job chains of the job converters. A builder opens the source file, strings together a read job,
// the transforms the file needs and a write job, and submits the chain; the dispatcher then holds the
// install thread back while the pools have too much waiting (jobs or bytes).
//
// Every chain is linear: each job's output is one input of the next. Only the first job (the read) is
// ready at submission; the others become ready as their predecessors finish, or are skipped when one
// fails.
#pragma once

#include <cstdint>
#include <string>

#include "Kestrune/Sys/Jobs.h"
#include "Repack/InstallJob.h"
#include "Repack/Repack.h"

using JobGraphBuilder = InstallerStatus (*)(ArchiveHandle archive, uint32_t fileFlags,
                                            Kestrune::Jobs::JobController& controller, const RepackInputSet& inputs,
                                            const RepackOutput& output, const RepackParams& params);

// Finds input 0, asks the target for the output's file flags, runs the builder and throttles.
InstallerStatus SubmitJobGraph(JobGraphBuilder builder, const RepackInputSet& inputs, const RepackOutput& output,
                               const RepackParams& params);

// The archive of the channel's search list (newest first) that holds path, or 0 with searchedName the
// working path on disk when the list is empty. Always success.
InstallerStatus FindRepackInput(const std::string& path, const RepackMD5& md5, uint32_t channel, ArchiveHandle* holder,
                                std::string* searchedName);

InstallerStatus BuildPassthroughGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                                      const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params);
InstallerStatus BuildMigrationPassthroughGraph(ArchiveHandle archive, uint32_t fileFlags,
                                               Kestrune::Jobs::JobController& controller, const RepackInputSet& inputs,
                                               const RepackOutput& output, const RepackParams& params);
InstallerStatus BuildVekkaCopyGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                                    const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params);
InstallerStatus BuildMigrationVekkaCopyGraph(ArchiveHandle archive, uint32_t fileFlags,
                                             Kestrune::Jobs::JobController& controller, const RepackInputSet& inputs,
                                             const RepackOutput& output, const RepackParams& params);

// The size above which a whole-file output goes in ranges into a target that takes them (a fraction of
// the byte budget); 0 when the budget is off.
uint64_t GetRangedFileThreshold();
// Whether a whole-file output of size bytes (plain or stored, the larger) goes through its chain in
// ranges (see the pass-through graph).
bool FileGoesInRanges(uint64_t size, const RepackOutput& output, const RepackParams& params);

// The jobs at the head of each range's chain of a file written in ranges: they leave the range's plain
// bytes (or, for a block copy, its stored blocks) as the last job's output; BuildRangedFile adds the
// compression and the write.
class RangeHeads {
 public:
  virtual ~RangeHeads() = default;
  // Called once, before the first range, with the size of the ranges.
  virtual InstallerStatus Prepare(uint32_t range, RepackTargetData& slot) = 0;
  // Adds the head of range index: the bytes [offset, offset + count) of the file (last: its last range).
  // A head job that fails sets slot.rangeLost.
  virtual InstallerStatus Add(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t index, uint64_t offset,
                              uint32_t count, bool last, RepackTargetData& slot) = 0;
  // The file's first count plain bytes (for the target's compression rule); false when unknown.
  virtual bool ReadFirst(uint8_t* destination, uint32_t count) = 0;
  // Whether the heads compute on the computing pool (the bytes in flight are bounded for that).
  virtual bool Computes() const { return false; }
  // Of a block copy: the source whose entry information the target file takes.
  virtual Kestrune::Jobs::RefPtr<HSFileJobData> BlockSource() const { return {}; }
  // Flags added to the open of the target file (0x200 compresses it whatever its name).
  virtual uint32_t OpenFlags() const { return 0; }
};

// How many ranges of range bytes a file of size bytes takes (the last one may be shorter).
uint32_t RangeCount(uint64_t size, uint32_t range);
// The size of the ranges of a file written in ranges into output (blocks: a block copy's).
uint32_t RangeSizeFor(const RepackOutput& output, bool blocks);
// Writes a file of size bytes (plain, or a block copy's stored size) in ranges made by heads (see
// FileGoesInRanges for which files go so).
InstallerStatus BuildRangedFile(Kestrune::Jobs::JobController& controller, const RepackInputSet& inputs,
                                const RepackOutput& output, const RepackParams& params, uint32_t size,
                                uint32_t fileFlags, RangeHeads& heads);

// The add-job functions: each appends one job, links the last job's output into its chain input and
// makes it the last job.
InstallerStatus AddReadJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line,
                           const Kestrune::Jobs::RefPtr<HSFileJobData>& file);
InstallerStatus AddMigrationReadJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line,
                                    const Kestrune::Jobs::RefPtr<HSFileJobData>& file);
InstallerStatus AddDecompressJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line, const char* name,
                                 const RepackMD5& md5, ArchiveHandle archive, int32_t input,
                                 const PlainDigests* digests = nullptr);
InstallerStatus AddCompressJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line, RepackTarget* target,
                               uint32_t size, uint32_t fileFlags, int32_t input, const PlainDigests* digests = nullptr);
InstallerStatus AddBlockEntryJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line,
                                 const Kestrune::Jobs::RefPtr<HSFileJobData>& file, int32_t input);
InstallerStatus AddWriteJob(Kestrune::Jobs::JobGraph& graph, int32_t& lastJob, uint32_t line, const char* name,
                            const char* sourceName, RepackTarget* target, uint32_t fileFlags, const char* options,
                            float weight, int32_t input, int64_t offset, uint32_t expectedSize);

// Bytes of chain buffers (and of queued reads) above which the dispatcher waits until they are down to
// three quarters: the job-count marks alone would let 200 queued whole files hold gigabytes. 0 turns the
// byte bound off.
void SetJobBufferByteBudget(int64_t bytes);
int64_t GetJobBufferByteBudget();
// Drives the jobs until the chain buffers in flight are back under the budget (what SubmitJobGraph does
// after each graph), for callers that run the graph builders themselves.
void WaitForJobBufferBudget(Kestrune::Jobs::JobController& controller);
// Once the target's last chains are made: waits for the jobs, then closes unfinished a file written in
// ranges that no last range closed and drops the writes held behind it (the install then fails).
InstallerStatus SettleWriteTurns(RepackTarget& target);
