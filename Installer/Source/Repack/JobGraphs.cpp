#include "Repack/JobGraphs.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Operations/ConflictManager.h"
#include "Repack/InstallJobs.h"
#include "Repack/MD5Lists.h"
#include "Repack/PatchJobs.h"
#include "Repack/RepackTarget.h"
#include "Repack/VKAWrappers.h"
#include "Repack/WriteTurns.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/SFile/SFileCopy.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Kestrune/Sys/SystemInfo.h"

using Kestrune::Jobs::JobController;
using Kestrune::Jobs::JobGraph;
using Kestrune::Jobs::RefPtr;

namespace {

std::atomic<int64_t> byteBudget{256ll << 20};

bool IsZeroMD5(const RepackMD5& md5) {
  for (uint8_t byte : md5) {
    if (byte != 0) return false;
  }
  return true;
}

InstallerStatus InstallFailed(const char* logText) {
  WriteInstallerErrorsLog(logText);
  return InstallerStatus(FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
}

// Appends the job; with input >= 0, links the last job into that input (the job becomes the last one
// only then); with input < 0, the job starts the chain.
InstallerStatus AddJob(JobGraph& graph, int32_t& lastJob, const RefPtr<Kestrune::Jobs::Job>& job, int32_t input) {
  const int32_t index = graph.AddJob(job);
  if (input < 0) {
    lastJob = index;
    return InstallerStatus();
  }
  if (index < 0 || !graph.Connect(lastJob, index, input)) return InstallFailed("Failed to connect jobs");
  lastJob = index;
  return InstallerStatus();
}

// Opens the source file for a chain: raw stored bytes (open flags 0x400).
InstallerStatus OpenSource(const std::string& path, const RepackMD5& md5, ArchiveHandle archive,
                           RefPtr<HSFileJobData>& out) {
  out = new HSFileJobData();
  out->name = path;
  out->key = md5;
  out->archive = archive;
  return VKAFile::OpenFromArchive(path.c_str(), md5.data(), &archive, 0x400, &out->file);
}

// A stored size a chain can carry: files of 4 GiB and more are refused before anything is queued.
InstallerStatus CheckStoredSize(IOUnit* unit) {
  const uint64_t stored = IOUnit::GetCompressedSize(unit);
  if (stored < kMaxJobBufferSize) return InstallerStatus();
  return InstallerStatus(
      FormatLocalizedString("{File%sIsOver4GB} (VKAFile::GetCompressedFileSize)", ToNativePath(IOUnit::GetName(unit)).c_str()));
}

// The sector size of an archive open for change, read from the sector writer of a compressor stream
// (0 when none opens).
uint32_t WritableArchiveSectorSize(ArchiveHandle archive) {
  IOUnit* stream = nullptr;
  if (!SFileOpenVekkaCompressor(archive, 1u << 24, System_Vekka::kFileCompress | 0x4, &stream) || stream == nullptr) return 0;
  uint32_t size = 0;
  if (stream->Object() != nullptr) {
    auto* handler = dynamic_cast<System_Vekka::SectorReadHandler*>(stream->Object()->handler);
    if (handler != nullptr) size = handler->sectorSize;
  }
  IOUnit::Release(stream);
  return size;
}

// Whether the stored blocks of the source can be taken into the target archive as they are. Beside the
// library's own answer, a file kept in sectors needs the same sector size on both sides, or it would be
// unreadable there.
bool CanCopyStoredBlocks(IOUnit* source, ArchiveHandle target, uint32_t fileFlags) {
  if (!SFileCanCopyFileFast(source, target, fileFlags, 0, 0)) return false;
  System_Vekka::ArchiveIO* owner = IOUnit::GetOwnerArchive(source);
  if (owner == nullptr || source->Object() == nullptr) return false;
  return System_Vekka::StoredFormFits(source->Object()->entry, owner->GetSectorSize(), WritableArchiveSectorSize(target));
}

InstallerStatus SubmitGraph(JobGraph& graph, JobController& controller, InstallerStatus status) {
  if (status.code > StatusInfo) return status;
  if (!graph.Submit(controller)) KeepWorstStatus(status, InstallFailed("Failed to assign work order"));
  return status;
}

// Whether the install thread stops making a large file's ranges: a stop, or an error that a wait has
// still to read (the install fails, and the ranges would be read and held for nothing).
bool StopsMakingChains() {
  return GetInstallerEngine().IsStopRequested() || GetInstallerState().statusQueue.HoldsError();
}

// Drives the jobs until the chain buffers in flight are down to bound bytes (or nothing is left to run).
void DriveJobsDownTo(JobController& controller, int64_t bound) {
  while (GetJobBufferBytesInFlight() > bound && !GetInstallerEngine().IsStopRequested()) {
    if (!controller.Update()) break;
    controller.WaitForAnyJobEnd(10);  // a job that ends frees its buffers
  }
}

// Files larger than an eighth of the byte budget (and than four ranges) go through their chain in ranges
// of a 64th of it (whole 64 KiB units, so whole sectors of either archive, from 64 KiB to 8 MiB): a
// whole file would hold up to three copies of itself at once. 0 when the budget is off.
uint32_t RangeSize() {
  constexpr uint64_t kUnit = 64u << 10;
  const int64_t budget = std::max<int64_t>(byteBudget.load(std::memory_order_relaxed), 0);
  const uint64_t share = static_cast<uint64_t>(budget) / 64 / kUnit * kUnit;
  return static_cast<uint32_t>(std::clamp<uint64_t>(share, kUnit, 8u << 20));
}

uint64_t RangedFileThreshold() {
  const int64_t budget = byteBudget.load(std::memory_order_relaxed);
  return budget > 0 ? std::max<uint64_t>(static_cast<uint64_t>(budget) / 8, uint64_t{RangeSize()} * 4) : 0;
}

// Whether a whole-file output of size bytes (plain or stored, the larger) goes in ranges: only into a
// target that writes named outputs at its current position and reports its failures, and only while no
// digest list adds bytes behind the file.
bool GoesInRanges(uint64_t size, const RepackOutput& output, const RepackParams& params) {
  const uint64_t threshold = RangedFileThreshold();
  return threshold > 0 && size > threshold && params.writeOffset == -1 && output.target != nullptr &&
         output.target->WritesNamedOutputs() && !output.target->ToleratesErrors() && GetMD5List().IsEmpty();
}

// Whether the ranges of a pass-through decode on the computing pool: the source is kept compressed in
// sectors that the ranges are whole runs of, and its digests add up out of order (a CRC-32; an MD5,
// checked without a recorded CRC-32 or named by the repack, is taken in order on the reading thread).
bool DecodesOnThePool(const HSFileJobData& source, IOUnit* decoder) {
  if (!IOUnit::IsCompressed(source.file) || source.digests.HashesMD5()) return false;
  const uint64_t size = IOUnit::GetSize(decoder);
  uint64_t storedOffset = 0;
  uint32_t storedLength = 0;
  return System_Vekka::GetStoredSectorRun(decoder, 0, std::min<uint64_t>(RangeSize(), size), &storedOffset,
                                          &storedLength);
}

// How the ranges of a file are compressed on the computing pool for a target that keeps the file
// compressed in sectors, the ranges being whole numbers of them. Null when the target takes the plain
// bytes as they come (a plain-file target, a file stored as it is or in one unit): its writer then
// gets them plain. The file's first sector is compressed here once: whether it compresses decides for
// every sector of the file, so each range compresses as the file's one writer would.
RefPtr<RangeEncodingData> PrepareRangeEncoding(RepackTarget& target, uint32_t fileFlags, RangeHeads& heads, uint32_t size,
                                               uint32_t range) {
  if (!target.TakesCompressedData()) return {};
  RefPtr<RangeEncodingData> how(new RangeEncodingData());
  if (target.OpenCompressor(size, fileFlags, &how->file).code > StatusInfo || how->file == nullptr) return {};
  if (!System_Vekka::GetSectorEncoding(how->file, size, &how->encoding) || range % how->encoding.sectorSize != 0) {
    return {};
  }
  const uint32_t sector = how->encoding.sectorSize;
  std::vector<uint8_t> plain(sector);
  std::vector<uint8_t> stored(sector);
  System_Vekka::EncodedSectors probe;
  // A first sector that cannot be read here leaves the state open: the writer then compresses again
  // every range compressed under another state than its own (the range's read reports the failure).
  if (size >= sector && heads.ReadFirst(plain.data(), sector) &&
      System_Vekka::EncodeSectors(how->encoding, plain.data(), 0, 1, 0, stored.data(), &probe)) {
    how->incompressible = probe.incompressibleAfter;
  }
  return how;
}

// The bytes of ranges a file written in ranges keeps in flight: a few keep the single reading and
// writing threads busy; compressed on the computing pool, two for each of its threads, up to a quarter
// of the byte budget; only decoded there (much faster than compressed), up to an eighth of it.
int64_t RangesInFlightBound(uint32_t range, bool compressed, bool decoded) {
  const int64_t budget = byteBudget.load(std::memory_order_relaxed);
  const int64_t least = int64_t{range} * 2;
  if (!compressed && !decoded) return std::max<int64_t>(budget / 16, least);
  const uint32_t threads = InstallerJobController::ComputingThreadsFor(Kestrune::System::GetProcessorCount());
  // Each range holds its plain bytes and its stored form.
  const int64_t wanted = int64_t{range} * 2 * 2 * (int64_t{threads} + 1);
  return std::max<int64_t>(std::min<int64_t>(wanted, compressed ? budget / 4 : budget / 8), least);
}

// Units of their own of a block copy's source, one for each thread that decodes its ranges' shares for
// the check side by side: a quarter of the processors, at most four; none when that is fewer than two
// (the shares then decode in order through the source's decoding unit).
std::vector<IOUnit*> OpenShareDecoders(HSFileJobData& source) {
  const uint32_t threads = std::clamp<uint32_t>(Kestrune::System::GetProcessorCount() / 4, 1, 4);
  std::vector<IOUnit*> decoders;
  for (uint32_t i = 0; threads >= 2 && i < threads; ++i) {
    IOUnit* unit = nullptr;
    ArchiveHandle archive = source.archive;
    if (VKAFile::OpenFromArchive(source.name.c_str(), source.key.data(), &archive, 0, &unit).code > StatusInfo ||
        unit == nullptr) {
      IOUnit::Release(unit);
      break;
    }
    decoders.push_back(unit);
  }
  if (decoders.size() < 2) {
    for (IOUnit* unit : decoders) IOUnit::Release(unit);
    decoders.clear();
  }
  return decoders;
}

// The heads of a pass-through's or a block copy's ranges: a read of each range (plain bytes through a
// decoding unit, or stored blocks), and a decompress job when the reads take stored sectors.
class SourceRangeHeads final : public RangeHeads {
 public:
  SourceRangeHeads(const RefPtr<HSFileJobData>& source, uint32_t size, bool blocks, uint32_t line, bool migration)
      : source_(source), size_(size), blocks_(blocks), line_(line), migration_(migration) {}

  InstallerStatus Prepare(uint32_t range, RepackTargetData& slot) override {
    const uint32_t count = RangeCount(size_, range);
    plainSize_ = blocks_ && source_->decoder != nullptr ? IOUnit::GetSize(source_->decoder) : 0;
    plainShare_ = (plainSize_ + count - 1) / count;
    // Plain ranges of a source whose stored sectors the reads take are decoded by decompress jobs.
    if (Computes()) slot.decodedSource = source_;
    // A block copy's shares of plain bytes decode for its check on threads of their own: side by side
    // when the CRC-32 alone checks it, else in order.
    const PlainDigests& digests = source_->digests;
    if (blocks_ && source_->decoder != nullptr && !source_->digester) {
      source_->digester = std::make_unique<RangeDigester>(
          *source_, digests.hasCRC && !digests.HashesMD5() ? OpenShareDecoders(*source_) : std::vector<IOUnit*>());
    }
    if (!blocks_) slot.plainDigests = source_->digests;
    return InstallerStatus();
  }

  InstallerStatus Add(JobGraph& graph, int32_t& last, uint32_t index, uint64_t offset, uint32_t bytes, bool lastRange,
                      RepackTargetData& slot) override {
    const bool decodes = Computes();
    const uint64_t plainOffset = std::min(plainSize_, plainShare_ * index);
    ReadJob* read = migration_ ? new MigrationReadJob(line_) : new ReadJob(line_);
    RefPtr<Kestrune::Jobs::Job> readJob(read);
    uint64_t storedOffset = 0;
    uint32_t storedBytes = 0;
    if (decodes && !System_Vekka::GetStoredSectorRun(source_->decoder, offset, bytes, &storedOffset, &storedBytes)) {
      return InstallFailed("Failed to find the sectors of a range");
    }
    if (decodes) {
      read->SetRange(storedOffset, storedBytes, lastRange, false);
      read->SetStoredRun();
      read->ReserveBytes(storedBytes);
    } else {
      read->SetRange(offset, bytes, lastRange, !blocks_, plainOffset, std::min(plainShare_, plainSize_ - plainOffset));
      read->ReserveBytes(bytes);
    }
    read->SetInput(0, source_.Get());
    read->SetRangeOwner(&slot);
    InstallerStatus status = AddJob(graph, last, readJob, -1);
    if (decodes && status.code <= StatusInfo) {
      auto* decompress = new DecompressJob(line_);
      RefPtr<Kestrune::Jobs::Job> decompressJob(decompress);
      decompress->SetRange(offset, bytes, &slot);
      decompress->promised.Promise(bytes);
      decompress->SetInput(0, source_.Get());
      KeepWorstStatus(status, AddJob(graph, last, decompressJob, 1));
    }
    return status;
  }

  bool ReadFirst(uint8_t* destination, uint32_t count) override {
    IOUnit* unit = Computes() ? source_->decoder : source_->file;
    uint32_t got = 0;
    SFileSetFilePointer(unit, 0, nullptr, 0);
    return SFileReadFile(unit, destination, count, &got) && got == count;
  }

  bool Computes() const override { return !blocks_ && source_->decoder != nullptr; }
  RefPtr<HSFileJobData> BlockSource() const override { return blocks_ ? source_ : RefPtr<HSFileJobData>(); }

 private:
  RefPtr<HSFileJobData> source_;
  uint32_t size_;
  bool blocks_;
  uint32_t line_;
  bool migration_;
  uint64_t plainSize_ = 0;
  uint64_t plainShare_ = 0;
};

// A large file, range by range, from a pass-through's or a block copy's source: the heads read it.
InstallerStatus BuildRangedChains(JobController& controller, const RepackInputSet& inputs, const RepackOutput& output,
                                  const RepackParams& params, const RefPtr<HSFileJobData>& source, uint32_t size,
                                  bool blocks, uint32_t fileFlags, bool migration = false) {
  SourceRangeHeads heads(source, size, blocks, params.fileListLine, migration);
  return BuildRangedFile(controller, inputs, output, params, size, fileFlags, heads);
}

// Whether a block copy written at a named offset of the target (a streamed archive filled in place)
// goes in ranges: its stored size is above the threshold of ranged files.
bool GoesInPositionedRanges(uint64_t stored, const RepackOutput& output, const RepackParams& params) {
  const uint64_t threshold = RangedFileThreshold();
  return threshold > 0 && stored > threshold && params.writeOffset >= 0 && output.target != nullptr &&
         output.target->WritesNamedOutputs();
}

// Whether a pass-through or a patch written at a named offset of the target goes in ranges into its
// place there: as a block copy would, and only with the stored size the place holds given.
bool GoesInPlacedRanges(uint64_t size, const RepackOutput& output, const RepackParams& params) {
  return GoesInPositionedRanges(size, output, params) && output.expectedSize != kRepackSizeNotGiven;
}

// A large block copy written at a named offset of the target: its stored bytes go in ranges, each a
// read and a write at the range's own place. The target takes every write at its offset, so the
// ranges need no order and the pools are not drained first; the bytes in flight are bounded as for
// the other ranged files, and the reads (in order on the reading thread) add up the digests that the
// last range checks. A range whose chain fails, or a stop, gives the file up: the writes after it
// write nothing, and once its jobs have ended, what the others wrote is handed back to the target as
// not written (a streamed archive fetches it when it is read), as a whole file that fails writes
// nothing.
InstallerStatus BuildPositionedRanges(bool migration, JobController& controller, const RepackInputSet& inputs,
                                      const RepackOutput& output, const RepackParams& params,
                                      const RefPtr<HSFileJobData>& source, uint64_t stored) {
  InstallerEngine& engine = GetInstallerEngine();
  InstallerStatus status;
  RefPtr<RepackTargetData> slot(new RepackTargetData(output.target));
  const uint32_t range = RangeSize();
  const uint32_t count = RangeCount(stored, range);
  const int64_t bound = RangesInFlightBound(range, false, false);
  uint32_t queued = 0;
  for (uint32_t index = 0; index < count && status.code <= StatusInfo; ++index) {
    if (engine.IsStopRequested() || slot->rangeLost.load()) break;
    const uint64_t offset = uint64_t{index} * range;
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(range, stored - offset));
    const bool lastRange = index + 1 == count;
    JobGraph graph;
    int32_t last = -1;
    ReadJob* read = migration ? new MigrationReadJob(params.fileListLine) : new ReadJob(params.fileListLine);
    RefPtr<Kestrune::Jobs::Job> readJob(read);
    read->SetRange(offset, bytes, lastRange, false);
    read->ReserveBytes(bytes);
    read->SetInput(0, source.Get());
    read->SetRangeOwner(slot.Get());
    KeepWorstStatus(status, AddJob(graph, last, readJob, -1));
    auto* write = new WriteJob(output.name->c_str(), inputs.paths[0].c_str(), output.options->c_str(), params.fileListLine,
                               params.weight * static_cast<float>(bytes) / static_cast<float>(stored),
                               params.writeOffset + static_cast<int64_t>(offset), kRepackSizeNotGiven);
    RefPtr<Kestrune::Jobs::Job> writeJob(write);
    write->SetPositionedRange(params.writeOffset, lastRange);
    write->TakeWriteTurn(output.target);
    write->SetInput(0, slot.Get());
    if (status.code <= StatusInfo) KeepWorstStatus(status, AddJob(graph, last, writeJob, 1));
    status = SubmitGraph(graph, controller, status);
    if (status.code <= StatusInfo) ++queued;
    DriveJobsDownTo(controller, bound);
  }
  KeepWorstStatus(status, engine.WaitForJobs(false));
  if (queued < count || slot->rangeLost.load()) {
    const MD5List::Group digests = GetMD5List().Find(static_cast<uint32_t>(params.writeOffset));
    output.target->ForgetWritten(static_cast<uint64_t>(params.writeOffset), stored + digests.Bytes());
  }
  return status;
}

InstallerStatus BuildPassthrough(bool migration, ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                 const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  JobGraph graph;
  int32_t last = -1;
  const uint32_t line = params.fileListLine;
  RefPtr<HSFileJobData> source;
  InstallerStatus status = OpenSource(inputs.paths[0], inputs.md5s[0], archive, source);
  if (status.code <= StatusInfo) source->digests = PlainDigests::Of(source->file, inputs.md5s[0].data());
  uint32_t size = 0;
  if (status.code <= StatusInfo) KeepWorstStatus(status, VKAFile::GetUnitSize(&size, source->file));
  if (status.code <= StatusInfo) KeepWorstStatus(status, CheckStoredSize(source->file));
  const uint64_t larger = status.code <= StatusInfo ? std::max<uint64_t>(size, IOUnit::GetCompressedSize(source->file)) : 0;
  // A placed file's migration reads run in order on the writing thread, as its writes do.
  const bool placed = GoesInPlacedRanges(larger, output, params);
  if (status.code <= StatusInfo && (placed || (!migration && GoesInRanges(larger, output, params)))) {
    // Read decoded: the ranges carry plain bytes.
    RefPtr<HSFileJobData> decoded(new HSFileJobData());
    status = VKAFile::OpenFromArchive(inputs.paths[0].c_str(), inputs.md5s[0].data(), &archive, 0, &decoded->file);
    if (status.code > StatusInfo) return status;
    decoded->digests = source->digests;
    if (DecodesOnThePool(*source, decoded->file)) {
      // The reads take the stored sectors and decompress jobs decode them: the source keeps its raw
      // unit, with the decoding unit beside it.
      source->decoder = decoded->file;
      decoded->file = nullptr;
      return BuildRangedChains(controller, inputs, output, params, source, size, false, fileFlags, migration);
    }
    source.Reset();
    return BuildRangedChains(controller, inputs, output, params, decoded, size, false, fileFlags, migration);
  }
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, migration ? AddMigrationReadJob(graph, last, line, source) : AddReadJob(graph, last, line, source));
  }
  if (status.code <= StatusInfo && IOUnit::IsCompressed(source->file)) {
    // The plain bytes are first seen there: that job checks them.
    KeepWorstStatus(status, AddDecompressJob(graph, last, line, inputs.paths[0].c_str(), inputs.md5s[0], archive, 1,
                                             &source->digests));
  }
  // The plain bytes are checked against the source's digests before they are compressed.
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddCompressJob(graph, last, line, output.target, size, fileFlags, 1, &source->digests));
  }
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddWriteJob(graph, last, line, output.name->c_str(), inputs.paths[0].c_str(), output.target,
                                        fileFlags, output.options->c_str(), params.weight, 1, params.writeOffset,
                                        output.expectedSize));
  }
  return SubmitGraph(graph, controller, status);
}

InstallerStatus BuildVekkaCopy(bool migration, ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                               const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  RefPtr<HSFileJobData> source;
  InstallerStatus status = OpenSource(inputs.paths[0], inputs.md5s[0], archive, source);
  ArchiveHandle targetArchive = 0;
  if (output.target != nullptr) KeepWorstStatus(status, output.target->GetVKAArchive(&targetArchive));
  if (status.code > StatusInfo || output.target == nullptr ||
      !CanCopyStoredBlocks(source->file, targetArchive, fileFlags) ||
      (output.expectedSize != kRepackSizeNotGiven && uint64_t{output.expectedSize} != IOUnit::GetCompressedSize(source->file))) {
    source.Reset();
    return BuildPassthrough(migration, archive, fileFlags, controller, inputs, output, params);
  }
  status = CheckStoredSize(source->file);
  source->digests = PlainDigests::Of(source->file, inputs.md5s[0].data());
  if (status.code <= StatusInfo && source->digests.Any() && !StoredFormIsPlain(source->file) && params.writeOffset == -1) {
    // The blocks are copied as they are stored; the block-entry job decodes them once to check them.
    KeepWorstStatus(status, VKAFile::OpenFromArchive(inputs.paths[0].c_str(), inputs.md5s[0].data(), &archive, 0,
                                                     &source->decoder));
  }
  // The digest check of a whole block copy decodes the file: its plain size counts too.
  const uint64_t stored = IOUnit::GetCompressedSize(source->file);
  const uint64_t decoded = source->decoder != nullptr ? IOUnit::GetSize(source->decoder) : 0;
  if (status.code <= StatusInfo && GoesInPositionedRanges(stored, output, params)) {
    return BuildPositionedRanges(migration, controller, inputs, output, params, source, stored);
  }
  if (status.code <= StatusInfo && !migration && GoesInRanges(std::max(stored, decoded), output, params)) {
    return BuildRangedChains(controller, inputs, output, params, source, static_cast<uint32_t>(stored), true, fileFlags);
  }
  JobGraph graph;
  int32_t last = -1;
  const uint32_t line = params.fileListLine;
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, migration ? AddMigrationReadJob(graph, last, line, source) : AddReadJob(graph, last, line, source));
  }
  if (status.code <= StatusInfo && params.writeOffset == -1) {
    KeepWorstStatus(status, AddBlockEntryJob(graph, last, line, source, 1));
  }
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddWriteJob(graph, last, line, output.name->c_str(), inputs.paths[0].c_str(), output.target,
                                        fileFlags, output.options->c_str(), params.weight, 1, params.writeOffset,
                                        output.expectedSize));
  }
  return SubmitGraph(graph, controller, status);
}

// Drives the jobs until the chain buffers are down to three quarters of the budget (or nothing is left
// to run), so the pools never run dry while the install thread waits.
void WaitForBufferBudget(JobController& controller) {
  const int64_t budget = byteBudget.load(std::memory_order_relaxed);
  if (budget <= 0 || GetJobBufferBytesInFlight() <= budget) return;
  while (GetJobBufferBytesInFlight() > budget / 4 * 3 && !GetInstallerEngine().IsStopRequested()) {
    if (!controller.Update()) break;
    controller.WaitForAnyJobEnd(10);  // a job that ends frees its buffers
  }
}

}  // namespace

uint64_t GetRangedFileThreshold() { return RangedFileThreshold(); }

uint32_t RangeCount(uint64_t size, uint32_t range) {
  // In 64 bits: a size near the format's limit of 2^32 - 1 bytes plus a range would wrap in 32.
  return range == 0 ? 0 : static_cast<uint32_t>((size + range - 1) / range);
}

bool FileGoesInRanges(uint64_t size, const RepackOutput& output, const RepackParams& params) {
  return GoesInRanges(size, output, params) || GoesInPlacedRanges(size, output, params);
}

// A large file, range by range. Each range is a chain of its head (the jobs that make its plain bytes,
// or a block copy's stored blocks) and a write into the target file that the first range opens and the
// last one closes. When the target keeps the plain bytes compressed in sectors, a compress job on the
// computing pool between the two compresses each range's sectors, the ranges side by side, and the
// write stores them as they are. The pools are not drained around the file: its writes take their
// turn among the target's (WriteTurns), so the chains before and after it run on while it is written,
// and no other file's write comes between its ranges (a target holds one file open, an archive one
// compressed writer). The writes run in order on the single writing thread (a range made before the
// ones ahead of it waits for them), and the bytes in flight, the held ones with them, are bounded
// (RangesInFlightBound). A file that no last range closed is closed unfinished when the target is
// released (SettleWriteTurns).
//
// Placed (an output at a named offset of the target, a streamed archive filled in place): the first
// range opens a writer of the file's stored form at that place, which writes nothing past the stored
// size the target lists, and the ranges go through it as through an archive's own writer, so the
// stored bytes come out as the whole file's compress job makes them. The install thread then waits for
// the file's jobs: a file its last range did not finish (a lost or failed range, a stored form of
// another size, a stop) has its place handed back to the target as not written
// (RepackTarget::ForgetWritten), as a whole file that fails writes nothing.
uint32_t RangeSizeFor(const RepackOutput& output, bool blocks) {
  // Ranges compressed on the computing pool are a quarter of the others (whole 64 KiB units still): the
  // writing thread waits less for a file's first one, and more of them share the bytes in flight.
  const bool compresses = !blocks && output.target != nullptr && output.target->TakesCompressedData();
  return compresses ? std::max<uint32_t>(RangeSize() / 4 / (64u << 10) * (64u << 10), 64u << 10) : RangeSize();
}

InstallerStatus BuildRangedFile(JobController& controller, const RepackInputSet& inputs, const RepackOutput& output,
                                const RepackParams& params, uint32_t size, uint32_t fileFlags, RangeHeads& heads) {
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.IsStopRequested()) return InstallerStatus(StatusCanceled);
  // Whole-file outputs name no offset; one that does goes into its place (GoesInPlacedRanges).
  const bool placed = params.writeOffset >= 0;
  RefPtr<RepackTargetData> slot(new RepackTargetData(output.target));
  const RefPtr<HSFileJobData> blocks = heads.BlockSource();
  const uint32_t range = RangeSizeFor(output, static_cast<bool>(blocks));
  const uint32_t count = RangeCount(size, range);
  InstallerStatus status = heads.Prepare(range, *slot);
  if (status.code > StatusInfo) return status;
  const RefPtr<RangeEncodingData> encoding =
      blocks ? RefPtr<RangeEncodingData>() : PrepareRangeEncoding(*output.target, fileFlags, heads, size, range);
  const int64_t bound = RangesInFlightBound(range, static_cast<bool>(encoding), heads.Computes());
  output.target->GetWriteTurns().AddRangedFile(*slot);
  for (uint32_t index = 0; index < count && status.code <= StatusInfo; ++index) {
    if (StopsMakingChains() || slot->rangedState == RepackTargetData::RangedState::kFailed ||
        slot->rangeLost.load()) {
      break;
    }
    const uint64_t offset = uint64_t{index} * range;
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(range, size - offset));
    JobGraph graph;
    int32_t last = -1;
    KeepWorstStatus(status, heads.Add(graph, last, index, offset, bytes, index + 1 == count, *slot));
    if (encoding && status.code <= StatusInfo) {
      auto* compress = new CompressJob(params.fileListLine);
      RefPtr<Kestrune::Jobs::Job> compressJob(compress);
      compress->SetRange(static_cast<uint32_t>(offset / encoding->encoding.sectorSize), slot.Get());
      // The stored sectors of the range, at most as long as its plain bytes.
      compress->promised.Promise(bytes);
      compress->SetInput(0, encoding.Get());
      KeepWorstStatus(status, AddJob(graph, last, compressJob, 1));
    }
    auto* write = new WriteJob(output.name->c_str(), inputs.paths[0].c_str(), output.options->c_str(), params.fileListLine,
                               params.weight * static_cast<float>(bytes) / static_cast<float>(size), -1,
                               output.expectedSize);
    RefPtr<Kestrune::Jobs::Job> writeJob(write);
    write->SetRange(index, count, size, blocks, heads.OpenFlags());
    if (placed) write->SetPlacedAt(params.writeOffset, fileFlags);
    write->SetInput(0, slot.Get());
    if (status.code <= StatusInfo) KeepWorstStatus(status, AddJob(graph, last, writeJob, 1));
    status = SubmitGraph(graph, controller, status);
    // After the last range the next file's chains are made at once (they keep to the budget).
    if (index + 1 < count) DriveJobsDownTo(controller, bound);
  }
  if (placed) {
    using State = RepackTargetData::RangedState;
    KeepWorstStatus(status, engine.WaitForJobs(false));
    const State state = slot->rangedState.load();
    if (state != State::kDone) {
      // A file whose next range never came is still waiting or open: it is closed unfinished here,
      // nothing having been made after it to wait behind it.
      if (state == State::kWaiting || state == State::kOpen) output.target->GetWriteTurns().Settle(*output.target);
      const MD5List::Group digests = GetMD5List().Find(static_cast<uint32_t>(params.writeOffset));
      output.target->ForgetWritten(static_cast<uint64_t>(params.writeOffset),
                                   uint64_t{output.expectedSize} + digests.Bytes());
    }
  }
  if (engine.IsStopRequested()) KeepWorstStatus(status, InstallerStatus(StatusCanceled));
  return status;
}

void SetJobBufferByteBudget(int64_t bytes) { byteBudget.store(bytes, std::memory_order_relaxed); }
int64_t GetJobBufferByteBudget() { return byteBudget.load(std::memory_order_relaxed); }
void WaitForJobBufferBudget(JobController& controller) { WaitForBufferBudget(controller); }

InstallerStatus SettleWriteTurns(RepackTarget& target) {
  InstallerEngine& engine = GetInstallerEngine();
  InstallerStatus status = engine.WaitForJobs(false);
  // Sounds found among the decoded copy-patch inputs meanwhile get their ranges, which are waited for.
  while (status.code <= StatusWarning && !engine.IsStopRequested() && HasWaitingSoundRanges(&target)) {
    KeepWorstStatus(status, MakeWaitingSoundRanges(&target));
    KeepWorstStatus(status, engine.WaitForJobs(false));
  }
  DropWaitingSoundRanges(&target);
  // No job runs now: a ranged file that no last range closed (its chain failed, or the jobs were
  // stopped) is closed unfinished, and what waited behind it is dropped.
  if (!target.GetWriteTurns().Settle(target) && status.code <= StatusWarning) {
    KeepWorstStatus(status, engine.IsStopRequested() ? InstallerStatus(StatusCanceled)
                                                     : InstallFailed("A file written in ranges was not finished"));
  }
  return status;
}

InstallerStatus FindRepackInput(const std::string& path, const RepackMD5& md5, uint32_t channel, ArchiveHandle* holder,
                                std::string* searchedName) {
  InstallerState& state = GetInstallerState();
  *holder = 0;
  Kestrune::Thread::ScopedLock lock(&state.mutex);
  const std::vector<ArchiveEntry*>& list = state.GetArchiveSearchList(channel);
  if (list.empty()) {
    if (searchedName != nullptr) {
      *searchedName = ConflictManager::Get().GetWorkingPathBeforePass(state.passNumber,
                                                                      state.sourcePath + state.basePath + path);
    }
    return InstallerStatus();
  }
  const std::string name = state.basePath + path;
  if (searchedName != nullptr) *searchedName = name;
  const bool noMD5 = IsZeroMD5(md5);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const ArchiveEntry* entry = *it;
    if (entry == nullptr || entry->handle == 0) continue;
    if (noMD5 && (entry->sequence == kReuseArchiveSequence || entry->sequence == kPatchArchiveSequence)) continue;
    ArchiveHandle found = 0;
    if (VKAFile::FindInArchive(&found, name.c_str(), md5.data(), entry->handle).code <= StatusWarning) {
      *holder = found;
      break;
    }
  }
  return InstallerStatus();
}

InstallerStatus SubmitJobGraph(JobGraphBuilder builder, const RepackInputSet& inputs, const RepackOutput& output,
                               const RepackParams& params) {
  InstallerState& state = GetInstallerState();
  // Sounds found since the last repack get their ranges first (no chain is being made now).
  InstallerStatus status = MakeWaitingSoundRanges(nullptr);
  if (status.code > StatusWarning) return status;
  ArchiveHandle archive = 0;
  FindRepackInput(inputs.paths[0], inputs.md5s[0], inputs.channels[0], &archive, nullptr);
  const uint32_t flags = output.target != nullptr ? output.target->GetFileFlags(output.name->c_str(), 1) : 1;
  KeepWorstStatus(status, builder(archive, flags, state.jobController, inputs, output, params));
  if (status.code <= StatusWarning) KeepWorstStatus(status, GetInstallerEngine().PaceJobs());
  if (status.code <= StatusWarning) WaitForBufferBudget(state.jobController);
  return status;
}

InstallerStatus BuildPassthroughGraph(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                      const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  return BuildPassthrough(false, archive, fileFlags, controller, inputs, output, params);
}

InstallerStatus BuildMigrationPassthroughGraph(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                               const RepackInputSet& inputs, const RepackOutput& output,
                                               const RepackParams& params) {
  return BuildPassthrough(true, archive, fileFlags, controller, inputs, output, params);
}

InstallerStatus BuildVekkaCopyGraph(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                    const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  return BuildVekkaCopy(false, archive, fileFlags, controller, inputs, output, params);
}

InstallerStatus BuildMigrationVekkaCopyGraph(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                             const RepackInputSet& inputs, const RepackOutput& output,
                                             const RepackParams& params) {
  return BuildVekkaCopy(true, archive, fileFlags, controller, inputs, output, params);
}

InstallerStatus AddReadJob(JobGraph& graph, int32_t& lastJob, uint32_t line, const RefPtr<HSFileJobData>& file) {
  auto* read = new ReadJob(line);
  RefPtr<Kestrune::Jobs::Job> job(read);
  job->SetInput(0, file.Get());
  if (file) read->ReserveBytes(IOUnit::GetCompressedSize(file->file));
  return AddJob(graph, lastJob, job, -1);
}

InstallerStatus AddMigrationReadJob(JobGraph& graph, int32_t& lastJob, uint32_t line, const RefPtr<HSFileJobData>& file) {
  auto* read = new MigrationReadJob(line);
  RefPtr<Kestrune::Jobs::Job> job(read);
  job->SetInput(0, file.Get());
  if (file) read->ReserveBytes(IOUnit::GetCompressedSize(file->file));
  return AddJob(graph, lastJob, job, -1);
}

InstallerStatus AddDecompressJob(JobGraph& graph, int32_t& lastJob, uint32_t line, const char* name, const RepackMD5& md5,
                                 ArchiveHandle archive, int32_t input, const PlainDigests* digests) {
  RefPtr<HSFileJobData> second(new HSFileJobData());
  // The job only decodes the stored bytes it is handed: its unit keeps no reference to the archive.
  second->name = name;
  second->key = md5;
  second->archive = archive;
  InstallerStatus status = VKAFile::OpenDetached(name, md5.data(), &archive, 0, &second->file);
  if (status.code > StatusInfo) return status;
  if (digests != nullptr) second->digests = *digests;
  auto* decompress = new DecompressJob(line);
  RefPtr<Kestrune::Jobs::Job> job(decompress);
  decompress->promised.Promise(IOUnit::GetSize(second->file));
  job->SetInput(0, second.Get());
  return AddJob(graph, lastJob, job, input);
}

InstallerStatus AddCompressJob(JobGraph& graph, int32_t& lastJob, uint32_t line, RepackTarget* target, uint32_t size,
                               uint32_t fileFlags, int32_t input, const PlainDigests* digests) {
  if (target == nullptr || !target->TakesCompressedData()) return InstallerStatus();
  RefPtr<HSFileJobData> compressor(new HSFileJobData());
  if (digests != nullptr) compressor->digests = *digests;
  InstallerStatus status = target->OpenCompressor(size, fileFlags, &compressor->file);
  if (status.code > StatusInfo) return status;
  auto* compress = new CompressJob(line);
  RefPtr<Kestrune::Jobs::Job> job(compress);
  // The room it takes for the stored form (the plain size and its sector tables).
  compress->promised.Promise(uint64_t{size} + size / 1024 + 4096);
  job->SetInput(0, compressor.Get());
  return AddJob(graph, lastJob, job, input);
}

InstallerStatus AddBlockEntryJob(JobGraph& graph, int32_t& lastJob, uint32_t line, const RefPtr<HSFileJobData>& file,
                                 int32_t input) {
  RefPtr<Kestrune::Jobs::Job> job(new BlockEntryJob(line));
  job->SetInput(0, file.Get());
  return AddJob(graph, lastJob, job, input);
}

InstallerStatus AddWriteJob(JobGraph& graph, int32_t& lastJob, uint32_t line, const char* name, const char* sourceName,
                            RepackTarget* target, uint32_t fileFlags, const char* options, float weight, int32_t input,
                            int64_t offset, uint32_t expectedSize) {
  (void)fileFlags;
  auto* write = new WriteJob(name, sourceName, options, line, weight, offset, expectedSize);
  RefPtr<Kestrune::Jobs::Job> job(write);
  write->TakeWriteTurn(target);
  job->SetInput(0, new RepackTargetData(target));
  return AddJob(graph, lastJob, job, input);
}
