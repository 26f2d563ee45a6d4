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

// Whether a whole-file output of size bytes (plain or stored, the larger) goes through its chain in
// ranges (see the pass-through graph).
bool FileGoesInRanges(uint64_t size, const RepackOutput& output, const RepackParams& params);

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
                               uint32_t size, uint32_t fileFlags, int32_t input);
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
