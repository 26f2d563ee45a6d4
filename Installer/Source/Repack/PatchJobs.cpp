#include "Repack/PatchJobs.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/JobEpochs.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Time.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Util/PatchRanges.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/InstallLog.h"
#include "Operations/OperationStatus.h"
#include "Repack/DecodeAhead.h"
#include "Repack/InstallJobs.h"
#include "Repack/InstallerOgg.h"
#include "Repack/PatchApplication.h"
#include "Repack/RepackTarget.h"
#include "Repack/VKAWrappers.h"

using Kestrune::Jobs::JobController;
using Kestrune::Jobs::JobGraph;
using Kestrune::Jobs::RefPtr;

namespace {

// A copy-patch job writes into the target like a write job, so it runs on the same single thread.
const InstallJobTypeRegistration registerCopyPatch(InstallJobTags::kCopyPatch, InstallerJobController::kPoolWriting);

InstallerStatus InstallFailed(const char* logText) {
  WriteInstallerErrorsLog(logText);
  return InstallerStatus(FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
}

ManagedBuffer* InputBuffer(Kestrune::Jobs::Job& job, int index) { return dynamic_cast<ManagedBuffer*>(job.inputs[index].Get()); }

RefPtr<Kestrune::Jobs::Job> MakePatchJob(const std::string& name, uint32_t reserved, uint32_t line) {
  RefPtr<Kestrune::Jobs::Job> job(new PatchJob(line));
  job->SetInput(2, new PatchJobParams(name, reserved));
  return job;
}

// Opens an input for raw reading (stored bytes) in its archive.
InstallerStatus OpenInput(const std::string& path, const RepackMD5& md5, ArchiveHandle archive, RefPtr<HSFileJobData>& out) {
  out = new HSFileJobData();
  return VKAFile::OpenFromArchive(path.c_str(), md5.data(), &archive, 0x400, &out->file);
}

InstallerStatus CheckChainSize(IOUnit* unit) {
  if (IOUnit::GetCompressedSize(unit) < kMaxJobBufferSize && IOUnit::GetSize(unit) < kMaxJobBufferSize) {
    return InstallerStatus();
  }
  return InstallerStatus(
      FormatLocalizedString("{File%sIsOver4GB} (VKAFile::GetCompressedFileSize)", ToNativePath(IOUnit::GetName(unit)).c_str()));
}

// The read (and decompress when stored compressed) of one input into the chain.
InstallerStatus AddInputJobs(JobGraph& graph, int32_t& last, uint32_t line, const std::string& path, const RepackMD5& md5,
                             ArchiveHandle archive) {
  RefPtr<HSFileJobData> file;
  InstallerStatus status = OpenInput(path, md5, archive, file);
  if (status.code <= StatusInfo) KeepWorstStatus(status, CheckChainSize(file->file));
  if (status.code > StatusInfo) return status;
  last = -1;
  KeepWorstStatus(status, AddReadJob(graph, last, line, file));
  if (status.code <= StatusInfo && IOUnit::IsCompressed(file->file)) {
    KeepWorstStatus(status, AddDecompressJob(graph, last, line, path.c_str(), md5, archive, 1));
  }
  return status;
}

// Reads a unit at offsets through its sequential calls; a failed read is remembered.
struct UnitReader {
  IOUnit* unit;
  bool failed;

  static bool Read(void* context, uint64_t offset, void* destination, uint32_t count) {
    UnitReader& r = *static_cast<UnitReader*>(context);
    SetPosition(r.unit, offset);
    uint32_t got = 0;
    const bool ok = SFileReadFile(r.unit, destination, count, &got) && got == count;
    r.failed = r.failed || !ok;
    return ok;
  }
};

// One patch of a chain applied range by range: its bytes (held whole), its BSDIFF40 data read where each
// range needs it, and the size of the file it patches (the file to patch, or the one the patch before
// it makes).
struct PatchLink {
  Kestrune::Jobs::RefPtr<ManagedBuffer> bytes;
  std::unique_ptr<Kestrune::Patch::Patch> patch;
  Kestrune::Patch::BsdiffData data;
  Kestrune::Patch::BsdiffRangePlan plan;
  std::string name;  // the patch input's, for messages
  uint32_t sourceSize = 0;
};

// Reads the file a link makes, at any offset, by applying the link over the window asked for; the link
// reads its own source through read and context (the file to patch, or the link before it).
struct LinkReader {
  const PatchLink* link;
  Kestrune::Patch::SourceReadFunction read;
  void* context;

  static bool Read(void* self, uint64_t offset, void* destination, uint32_t count) {
    const LinkReader& r = *static_cast<LinkReader*>(self);
    return r.link->plan.Apply(r.link->data, offset, static_cast<uint8_t*>(destination), count, r.read, r.context,
                              r.link->sourceSize);
  }
};

// A large file patched range by range by a chain of BSDIFF40 patches, in input order: the links, and the
// file to patch read at the offsets the ranges name, through decoding units that the range jobs take
// one each.
class RangedPatch : public Kestrune::Jobs::JobData {
 public:
  ~RangedPatch() override {
    for (IOUnit* unit : free_) IOUnit::Release(unit);
  }

  // A decoding unit of the file to patch for one job; null when none opens.
  IOUnit* TakeUnit() {
    {
      const std::lock_guard<std::mutex> lock(unitsLock_);
      if (!free_.empty()) {
        IOUnit* unit = free_.back();
        free_.pop_back();
        return unit;
      }
    }
    IOUnit* unit = nullptr;
    ArchiveHandle holder = archive;
    if (VKAFile::OpenFromArchive(sourcePath.c_str(), sourceMD5.data(), &holder, 0, &unit).code > StatusInfo) return nullptr;
    return unit;
  }
  void GiveBack(IOUnit* unit) {
    if (unit == nullptr) return;
    const std::lock_guard<std::mutex> lock(unitsLock_);
    free_.push_back(unit);
  }

  uint32_t TargetSize() const { return links.back()->patch->GetTargetSize(); }

  std::vector<std::unique_ptr<PatchLink>> links;
  std::string sourcePath;
  RepackMD5 sourceMD5;
  ArchiveHandle archive = 0;

 private:
  std::mutex unitsLock_;
  std::vector<IOUnit*> free_;
};

// The readers of one job: the file to patch through a unit of its own, then each link over the one
// before it; the last one reads the new file.
class ChainReaders {
 public:
  explicit ChainReaders(RangedPatch& ranged) : ranged_(ranged), base_{ranged.TakeUnit(), false} {
    links_.reserve(ranged.links.size());
    for (const std::unique_ptr<PatchLink>& link : ranged.links) {
      if (links_.empty()) {
        links_.push_back({link.get(), UnitReader::Read, &base_});
      } else {
        links_.push_back({link.get(), LinkReader::Read, &links_.back()});
      }
    }
  }
  ~ChainReaders() { ranged_.GiveBack(base_.unit); }
  ChainReaders(const ChainReaders&) = delete;
  ChainReaders& operator=(const ChainReaders&) = delete;

  bool Opened() const { return base_.unit != nullptr; }
  // Whether a read of the file to patch failed.
  bool ReadFailed() const { return base_.failed; }
  // Checks each link's source, in order, against its patch's digest; false with reason (empty after a
  // failed read) and the failing link's name.
  bool VerifySources(std::string* reason, std::string* name) {
    for (const LinkReader& reader : links_) {
      if (!reader.link->patch->VerifyReading(reader.read, reader.context, reader.link->sourceSize, reason)) {
        *name = reader.link->name;
        return false;
      }
    }
    return true;
  }
  // The new file's bytes [first, first + count).
  bool Read(uint64_t first, uint8_t* destination, uint32_t count) {
    return LinkReader::Read(&links_.back(), first, destination, count);
  }

 private:
  RangedPatch& ranged_;
  UnitReader base_;
  std::vector<LinkReader> links_;
};

// Makes the bytes of one range of a file patched in ranges. The first range checks the file to patch,
// and each file the chain makes on the way, against the digest of the patch that patches it, before its
// bytes are made; the others may be made first, but no range is written before the first one (the
// writes go in order), and a failed check fails the file.
class PatchRangeJob : public InstallerJob {
 public:
  PatchRangeJob(uint32_t fileListLine, uint32_t index, uint64_t offset, uint32_t count, RepackTargetData* owner)
      : InstallerJob(1, fileListLine), index_(index), offset_(offset), count_(count), owner_(owner) {}
  bool Execute() override {
    if (Make()) return true;
    owner_->rangeLost.store(true);
    return false;
  }
  uint32_t GetType() const override { return InstallJobTags::kPatch; }

  PromisedBytes promised;

 private:
  bool Make() {
    promised.Release();
    auto* ranged = dynamic_cast<RangedPatch*>(inputs[0].Get());
    if (ranged == nullptr) {
      ReportStatus(InstallFailed("Failed to connect jobs"));
      return false;
    }
    Kestrune::Jobs::RefPtr<ManagedBuffer> out;
    bool ok = false;
    {
      ChainReaders readers(*ranged);
      ok = readers.Opened();
      std::string reason, name;
      if (ok && index_ == 0 && !readers.VerifySources(&reason, &name)) {
        if (!readers.ReadFailed()) {
          ReportStatus(VLUpdate::PatchApplicationFailed(name.c_str(), reason));
          return false;
        }
        ok = false;
      }
      if (ok) {
        out = new ManagedBuffer(count_);
        ok = readers.Read(offset_, out->data, count_);
      }
    }
    if (!ok) {
      char archivePath[1024] = {0};
      if (ranged->archive != 0) SFileGetArchiveName(ranged->archive, archivePath, sizeof archivePath);
      ReportStatus(FileOperationError(FormatLocalizedString(
          "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (PatchJob::Execute)",
          static_cast<int>(Kestrune::File::GetLastError()), ToNativePath(ranged->sourcePath).c_str(),
          GetVolumeRoot(archivePath).c_str())));
      return false;
    }
    output = out.Get();
    return true;
  }

  uint32_t index_;
  uint64_t offset_;
  uint32_t count_;
  Kestrune::Jobs::RefPtr<RepackTargetData> owner_;
};

class PatchRangeHeads final : public RangeHeads {
 public:
  PatchRangeHeads(const Kestrune::Jobs::RefPtr<RangedPatch>& patch, uint32_t line) : patch_(patch), line_(line) {}

  InstallerStatus Prepare(uint32_t range, RepackTargetData& slot) override {
    (void)range;
    (void)slot;
    return InstallerStatus();
  }
  InstallerStatus Add(JobGraph& graph, int32_t& last, uint32_t index, uint64_t offset, uint32_t count, bool lastRange,
                      RepackTargetData& slot) override {
    (void)lastRange;
    auto* job = new PatchRangeJob(line_, index, offset, count, &slot);
    RefPtr<Kestrune::Jobs::Job> ref(job);
    job->promised.Promise(count);
    job->SetInput(0, patch_.Get());
    last = graph.AddJob(ref);
    return last < 0 ? InstallFailed("Failed to connect jobs") : InstallerStatus();
  }
  bool ReadFirst(uint8_t* destination, uint32_t count) override {
    ChainReaders readers(*patch_);
    return readers.Opened() && readers.Read(0, destination, count);
  }
  bool Computes() const override { return true; }

 private:
  Kestrune::Jobs::RefPtr<RangedPatch> patch_;
  uint32_t line_;
};

// The new file's size from a patch's headers alone (a chunked patch's "PTCH" chunk, else an old-style
// header); false when the bytes are neither.
bool PeekTargetSize(IOUnit* patch, uint32_t size, uint32_t* target) {
  UnitReader reader{patch, false};
  uint32_t source = 0;
  if (Kestrune::Patch::ReadPatchSizes(UnitReader::Read, &reader, size, &source, target)) return true;
  bool readFailed = false;
  const std::unique_ptr<Kestrune::Patch::Patch> legacy =
      VLUpdate::LegacyPatchOfHeader(UnitReader::Read, &reader, size, &readFailed);
  if (!legacy) return false;
  *target = legacy->GetTargetSize();
  return true;
}

// The transform code of a patch from its headers alone (a chunked patch's "XFRM" chunk, else an
// old-style header); false when the bytes are neither.
bool PeekTransformType(IOUnit* patch, uint32_t size, uint32_t* code) {
  UnitReader reader{patch, false};
  uint64_t at = 0;
  Kestrune::Patch::ChunkHeader header;
  uint8_t raw[4];
  if (Kestrune::Patch::FindChunkWithReader(UnitReader::Read, &reader, size, Kestrune::Patch::kTagXFRM, &at, &header)) {
    if (at + 12 > size || !UnitReader::Read(&reader, at + 8, raw, 4)) return false;
    *code = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 | static_cast<uint32_t>(raw[2]) << 16 |
            static_cast<uint32_t>(raw[3]) << 24;
    return true;
  }
  bool readFailed = false;
  const std::unique_ptr<Kestrune::Patch::Patch> legacy =
      VLUpdate::LegacyPatchOfHeader(UnitReader::Read, &reader, size, &readFailed);
  if (!legacy) return false;
  *code = legacy->GetTransformType();
  return true;
}

// A "CPOG" patch alone in its chain (input n), or a copy-patch's input that is one, whose WAV file goes
// in ranges: the patch's plain bytes are read whole here (at most the copy-patch limit) and its Ogg
// Vorbis data decoded as the ranges are made, written with fileFlags. The file to patch is never read,
// as the whole application never reads it. false (nothing made, status untouched) when the patch goes
// whole: another transform, an empty new file, bytes that are no such patch, a sound that goes whole.
bool BuildRangedOggPatch(ArchiveHandle holder, JobController& controller, const RepackInputSet& inputs, uint32_t n,
                         const RepackOutput& output, const RepackParams& params, uint32_t fileFlags,
                         InstallerStatus& status) {
  for (uint32_t i = n + 1; i < 8; ++i) {
    if (!inputs.paths[i].empty()) return false;
  }
  if (!FileGoesInRanges(~0ull, output, params)) return false;
  RefPtr<HSFileJobData> plain(new HSFileJobData());
  if (VKAFile::OpenFromArchive(inputs.paths[n].c_str(), inputs.md5s[n].data(), &holder, 0, &plain->file).code > StatusInfo ||
      plain->file == nullptr) {
    return false;
  }
  const uint64_t size = IOUnit::GetSize(plain->file);
  uint32_t code = 0;
  if (size <= OggLengthProbeFloor() || size > kPatchSizeLimitForCopyPatch ||
      !PeekTransformType(plain->file, static_cast<uint32_t>(size), &code) || code != Kestrune::Patch::kTagCPOG) {
    return false;
  }
  RefPtr<ManagedBuffer> bytes(new ManagedBuffer(static_cast<uint32_t>(size)));
  UnitReader reader{plain->file, false};
  if (!UnitReader::Read(&reader, 0, bytes->data, bytes->size)) return false;
  const std::unique_ptr<Kestrune::Patch::Patch> patch(CreatePatchFromBuffer(bytes->data, bytes->size));
  if (!patch || patch->GetTransformType() != Kestrune::Patch::kTagCPOG || patch->GetTargetSize() == 0) return false;
  uint32_t length = 0;
  // The patch object reads its bytes in place: the data stays in bytes.
  const uint8_t* data = patch->GetTransformData(&length);
  return data != nullptr && BuildOggDataRanges(controller, inputs, output, params, bytes, data, length, fileFlags, status);
}

// One link of a chain in ranges: the patch input's plain bytes, read whole, that are a BSDIFF40 patch
// (plain or run-length packed) of a file of sourceSize bytes whose application would succeed
// structurally. Null for anything else.
std::unique_ptr<PatchLink> PrepareLink(IOUnit* plain, const std::string& name, uint32_t sourceSize, uint32_t range) {
  const uint64_t size = IOUnit::GetSize(plain);
  if (size == 0 || size > kPatchSizeLimitForCopyPatch) return {};
  // Its headers first: another transform ("COPY", a sound) would be read whole for nothing.
  uint32_t peeked = 0;
  if (!PeekTransformType(plain, static_cast<uint32_t>(size), &peeked) ||
      (peeked != Kestrune::Patch::kTagBSD0 && peeked != Kestrune::Patch::kTagBSDP)) {
    return {};
  }
  auto link = std::make_unique<PatchLink>();
  link->name = name;
  link->sourceSize = sourceSize;
  link->bytes = new ManagedBuffer(static_cast<uint32_t>(size));
  UnitReader reader{plain, false};
  if (!UnitReader::Read(&reader, 0, link->bytes->data, link->bytes->size)) return {};
  link->patch.reset(CreatePatchFromBuffer(link->bytes->data, link->bytes->size));
  Kestrune::Patch::Patch* patch = link->patch.get();
  if (patch == nullptr || patch->GetTargetSize() == 0) return {};
  const uint32_t code = patch->GetTransformType();
  const bool legacy = dynamic_cast<Kestrune::Patch::LegacyPatch*>(patch) != nullptr;
  if ((code != Kestrune::Patch::kTagBSD0 && code != Kestrune::Patch::kTagBSDP) ||
      (legacy && (size < Kestrune::Patch::kBsdiffHeaderSize || sourceSize != patch->GetSourceSize()))) {
    return {};
  }
  uint32_t length = 0;
  const uint8_t* data = patch->GetTransformData(&length);
  if (data == nullptr ||
      !link->data.Open(data, length, code == Kestrune::Patch::kTagBSD0, legacy ? Kestrune::Patch::kLegacyHeaderSize : 0)) {
    return {};
  }
  // The whole application's checks, run once over the data: a range can then fail only on a read.
  if (!link->plan.Make(link->data, patch->GetTargetSize(), range)) return {};
  return link;
}

// A patch whose new file, file to patch or a file its chain makes on the way goes in ranges (by the
// largest of them, as a pass-through's would), by patches that all are BSDIFF40 patches (plain or run-
// length packed, chunked or old-style) whose application would succeed structurally, and whose bytes
// are at most the copy-patch limit together: its links, ready for the range jobs. Null for anything
// else (another transform, a patch input that is no patch, damaged data, a file to patch that does not
// open): such a patch goes whole, through the set-up job, which reports what is wrong as ever.
Kestrune::Jobs::RefPtr<RangedPatch> PrepareRangedPatch(const RepackInputSet& inputs, uint32_t n, ArchiveHandle holder,
                                                       const RepackOutput& output, const RepackParams& params) {
  // A cheap look first: only a large file is worth reading the patches for.
  RefPtr<HSFileJobData> first(new HSFileJobData());
  if (VKAFile::OpenFromArchive(inputs.paths[n].c_str(), inputs.md5s[n].data(), &holder, 0, &first->file).code > StatusInfo ||
      first->file == nullptr) {
    return {};
  }
  const uint64_t firstSize = IOUnit::GetSize(first->file);
  uint32_t target = 0;
  if (firstSize == 0 || firstSize > kPatchSizeLimitForCopyPatch ||
      !PeekTargetSize(first->file, static_cast<uint32_t>(firstSize), &target)) {
    return {};
  }
  RefPtr<RangedPatch> ranged(new RangedPatch());
  ArchiveHandle archive = params.archive;
  if (archive == 0) FindRepackInput(inputs.paths[0], inputs.md5s[0], inputs.channels[0], &archive, nullptr);
  ranged->archive = archive;
  ranged->sourcePath = inputs.paths[0];
  ranged->sourceMD5 = inputs.md5s[0];
  IOUnit* unit = ranged->TakeUnit();
  if (unit == nullptr) return {};
  const uint64_t sourceSize = IOUnit::GetSize(unit);
  ranged->GiveBack(unit);
  if (sourceSize >= kMaxJobBufferSize) return {};
  const uint32_t range = RangeSizeFor(output, false);
  uint64_t largest = std::max<uint64_t>(sourceSize, target);
  uint64_t held = 0;
  uint32_t size = static_cast<uint32_t>(sourceSize);
  for (uint32_t i = n; i < 8; ++i) {
    if (inputs.paths[i].empty()) continue;
    RefPtr<HSFileJobData> plain = first;
    if (i != n) {
      ArchiveHandle at = 0;
      FindRepackInput(inputs.paths[i], inputs.md5s[i], inputs.channels[i], &at, nullptr);
      plain = new HSFileJobData();
      if (VKAFile::OpenFromArchive(inputs.paths[i].c_str(), inputs.md5s[i].data(), &at, 0, &plain->file).code > StatusInfo ||
          plain->file == nullptr) {
        return {};
      }
    } else if (!FileGoesInRanges(largest, output, params)) {
      // Later patches are looked at only for a file that already goes in ranges.
      bool later = false;
      for (uint32_t j = n + 1; j < 8; ++j) later = later || !inputs.paths[j].empty();
      if (!later) return {};
    }
    std::unique_ptr<PatchLink> link = PrepareLink(plain->file, inputs.paths[i], size, range);
    if (!link) return {};
    held += link->bytes->size;
    size = link->patch->GetTargetSize();
    largest = std::max<uint64_t>(largest, size);
    if (held > kPatchSizeLimitForCopyPatch) return {};
    ranged->links.push_back(std::move(link));
  }
  if (ranged->links.empty() || !FileGoesInRanges(largest, output, params)) return {};
  return ranged;
}

}  // namespace

PatchSetupData::PatchSetupData(const RepackInputSet& inputs, uint32_t firstPatch, RepackTarget* repackTarget,
                               const std::string& output, const std::string& outputOptions, float durationWeight,
                               ArchiveHandle inputArchive, int64_t offset, uint32_t expected)
    : firstPatchInput(firstPatch),
      target(repackTarget),
      outputName(output),
      options(outputOptions),
      weight(durationWeight),
      writeOffset(offset),
      expectedSize(expected),
      archive(inputArchive) {
  for (int i = 0; i < 8; ++i) {
    channels[i] = inputs.channels[i];
    paths[i] = inputs.paths[i];
    md5s[i] = inputs.md5s[i];
  }
}

// --- The patch job.

bool PatchJob::Execute() {
  ManagedBuffer* source = InputBuffer(*this, 0);
  ManagedBuffer* patch = InputBuffer(*this, 1);
  auto* params = dynamic_cast<PatchJobParams*>(inputs[2].Get());
  RefPtr<ManagedBuffer> out(new ManagedBuffer());
  InstallerStatus status;
  if (patch == nullptr || params == nullptr) {
    status = InstallFailed("Failed to connect jobs");
  } else {
    status = VLUpdate::ApplyPatch(params->name.c_str(), source != nullptr ? source->data : nullptr,
                                  source != nullptr ? source->size : 0, patch->data, patch->size, *out);
  }
  out->Recount();
  if (status.code > StatusWarning) {
    ReportStatus(status);
    return false;
  }
  output = out.Get();
  return true;
}

// --- The set-up job.

int32_t PatchSetupJob::NewPatchJob(JobGraph& graph, const std::string& name, uint32_t reserved, uint32_t line) {
  return graph.AddJob(MakePatchJob(name, reserved, line));
}

PatchSetupJob::PatchSetupJob(uint32_t fileListLine) : InstallerJob(2, fileListLine) {
  runInline = 1;
  GetJobEpochs().pendingInputLookups.fetch_add(1, std::memory_order_acq_rel);
}

PatchSetupJob::~PatchSetupJob() { GetJobEpochs().pendingInputLookups.fetch_sub(1, std::memory_order_acq_rel); }

bool PatchSetupJob::Execute() {
  // The second graph does the work queued with this job: its jobs belong to this job's epoch.
  const JobEpochs::MakingIn epoch(GetEpoch());
  ManagedBuffer* patchBytes = InputBuffer(*this, 0);
  auto* data = dynamic_cast<PatchSetupData*>(inputs[1].Get());
  if (patchBytes == nullptr || data == nullptr) {
    ReportStatus(InstallFailed("Failed to connect jobs"));
    return false;
  }
  const uint32_t line = GetFileListLine();
  InstallerStatus status;
  JobGraph graph;
  int32_t source = -1;

  // The file to patch, unless the first patch carries the whole new file.
  if (VLUpdate::PatchNeedsSourceData(patchBytes->data, patchBytes->size)) {
    ArchiveHandle archive = data->archive;
    if (archive == 0) FindRepackInput(data->paths[0], data->md5s[0], data->channels[0], &archive, nullptr);
    status = AddInputJobs(graph, source, line, data->paths[0], data->md5s[0], archive);
  }

  int32_t last = -1;
  if (status.code <= StatusInfo) {
    const uint32_t n = data->firstPatchInput;
    RefPtr<Kestrune::Jobs::Job> first = MakePatchJob(data->paths[n], 0, line);
    if (source < 0) first->SetInput(0, new ManagedBuffer());
    first->SetInput(1, patchBytes);
    last = graph.AddJob(first);
    if (last < 0 || (source >= 0 && !graph.Connect(source, last, 0))) {
      StatusMerge(status, InstallFailed("Failed to connect jobs"));
    }
  }
  for (uint32_t i = data->firstPatchInput + 1; i < 8; ++i) {
    if (data->paths[i].empty()) continue;
    ArchiveHandle archive = 0;
    FindRepackInput(data->paths[i], data->md5s[i], data->channels[i], &archive, nullptr);
    if (status.code > StatusInfo) continue;
    int32_t read = -1;
    status = AddInputJobs(graph, read, line, data->paths[i], data->md5s[i], archive);
    if (status.code > StatusInfo) continue;
    const int32_t next = NewPatchJob(graph, data->paths[i], 0, line);
    if (next < 0 || !graph.Connect(last, next, 0) || !graph.Connect(read, next, 1)) {
      StatusMerge(status, InstallFailed("Failed to connect jobs"));
    }
    last = next;
  }
  if (status.code <= StatusInfo) {
    const uint32_t flags = data->target != nullptr ? data->target->GetFileFlags(data->outputName.c_str(), 1) : 1;
    KeepWorstStatus(status, AddCompressJob(graph, last, line, data->target, 1, flags, 1));
  }
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddWriteJob(graph, last, line, data->outputName.c_str(), data->paths[0].c_str(), data->target,
                                        1024, data->options.c_str(), data->weight, 1, data->writeOffset, data->expectedSize));
  }
  bool submitted = false;
  if (status.code <= StatusInfo) {
    submitted = graph.Submit(GetInstallerState().jobController);
    if (!submitted) StatusMerge(status, InstallFailed("Failed to assign work order"));
  }
  if (status.code > StatusWarning) ReportStatus(status);
  return submitted;
}

// --- The copy-patch job.

bool CopyPatchJob::Execute() {
  if (!turn_.GoOrHold(this, this)) return true;
  const bool copied = Copy();
  turn_.Written();
  return copied;
}

void CopyPatchJob::WriteInTurn() {
  Copy();
  turn_.Written();
}

bool CopyPatchJob::Copy() {
  auto* input = dynamic_cast<HSFileJobData*>(inputs[0].Get());
  IOUnit* file = input != nullptr ? input->file : nullptr;
  if (file == nullptr || target == nullptr) {
    ReportStatus(InstallFailed("Failed to connect jobs"));
    return false;
  }
  const uint64_t size = SFileGetFileSize(file);
  // The target's size parameter is 32-bit: a larger file is announced as the largest size, never as
  // the low half of its size.
  const uint32_t announced = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  RepackTarget::OpenResult opened = target->Open(outputName.c_str(), nullptr, announced, "", 0);
  if (opened.status.code > StatusInfo) return FailWithTargetStatus(opened.status);

  std::vector<uint8_t> buffer(kCopyPatchPieceSize);
  uint64_t copied = 0;
  uint32_t attempts = 0;
  uint32_t firstRetry = 0;
  bool reopen = false;
  bool timedOut = false;
  bool failed = false;
  while (copied < size) {
    if (reopen) {
      System_Vekka::ArchiveIO* archive = IOUnit::GetOwnerArchive(file);
      if (archive != nullptr) SFileReopenArchiveFile(reinterpret_cast<ArchiveHandle>(archive));
      reopen = false;
    }
    const uint32_t wanted = size - copied < kCopyPatchPieceSize ? static_cast<uint32_t>(size - copied) : kCopyPatchPieceSize;
    uint32_t got = 0;
    if (SFileReadFile(file, buffer.data(), wanted, &got) && got == wanted) {
      if (copied == 0) {
        std::unique_ptr<Kestrune::Patch::Patch> patch(CreatePatchFromBuffer(buffer.data(), got));
        if (patch) {
          // A patch cannot be applied piece by piece. The output is emptied and closed, so the target
          // can take its next file.
          target->Abort(opened.handle);
          ReportStatus(FileOperationError(
              FormatLocalizedString("{ErrorApplyingPatch%s} ", outputName.c_str()) +
              FormatLocalizedString("(Unknown patch type: %d.) {ContactTechSupport} (CopyPatchJob::Execute)",
                                    static_cast<int32_t>(patch->GetTransformType()))));
          return false;
        }
      }
      const InstallerStatus written = target->Write(opened.handle, buffer.data(), got, -1);
      if (written.code > StatusInfo) {
        target->Close(opened.handle);
        return FailWithTargetStatus(written);
      }
      copied += got;
      attempts = 0;
      continue;
    }
    // A failed read may have moved the position: go back to where the copy stands. A position the
    // pointer call cannot reach ends the copy as a read failure.
    if (copied > 0x7FFFFFFFull) {
      failed = true;
      break;
    }
    SFileSetFilePointer(file, static_cast<int32_t>(copied), nullptr, 0);
    ++attempts;
    if (attempts == 1) continue;
    if (attempts == 2) {
      if (GetInstallerEngine().IsStopRequested()) {
        failed = true;
        break;
      }
      InstallLog::Get().AddEntry(FormatString("Error encountered. Retrying: %s", ToNativePath(IOUnit::GetName(file)).c_str()));
      firstRetry = Kestrune::Time::GetSeconds();
      continue;
    }
    if (attempts != 50) {
      if (GetInstallerEngine().IsStopRequested()) {
        failed = true;
        break;
      }
      if (Kestrune::Time::GetSeconds() - firstRetry > 60) {
        timedOut = true;
        break;
      }
    }
    if (!RequestInstallerMedium(&attempts, true, &reopen)) {
      failed = true;
      break;
    }
  }
  // A file the target could not finish is no copied file.
  const InstallerStatus closed = target->Close(opened.handle);
  if (!failed && !timedOut) return closed.code > StatusInfo ? FailWithTargetStatus(closed) : true;

  const int error = static_cast<int>(Kestrune::File::GetLastError());
  const std::string name = ToNativePath(IOUnit::GetName(file));
  if (timedOut && CurrentTargetToleratesErrors()) {
    SkipWithWarning(FormatString("WARNING: error %d reading %s from disk ", error, name.c_str()).c_str());
    return false;
  }
  char archivePath[1024] = {0};
  System_Vekka::ArchiveIO* owner = IOUnit::GetOwnerArchive(file);
  if (owner != nullptr) SFileGetArchiveName(reinterpret_cast<ArchiveHandle>(owner), archivePath, sizeof archivePath);
  ReportStatus(FileOperationError(
      FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (CopyPatchJob::Execute)", error,
                            name.c_str(), GetVolumeRoot(archivePath).c_str())));
  return false;
}

// --- Graph builders.

InstallerStatus AddPatchJob(JobGraph& graph, int32_t& lastJob, uint32_t line, const std::string& name) {
  RefPtr<Kestrune::Jobs::Job> job = MakePatchJob(name, 0, line);
  job->SetInput(0, new ManagedBuffer());
  const int32_t index = graph.AddJob(job);
  if (index < 0 || !graph.Connect(lastJob, index, 1)) return InstallFailed("Failed to connect jobs");
  lastJob = index;
  return InstallerStatus();
}

namespace {

// Whether input 0 of a copy-patch goes in ranges and holds no patch: the patch job would hand its plain
// bytes on as they are, so the pass-through chain copies it, in ranges, where the whole file would be
// held up to four times (read, decoded, copied by the patch job, compressed).
bool IsLargeFileOfNoPatch(ArchiveHandle archive, const RepackInputSet& inputs, const RepackOutput& output,
                          const RepackParams& params) {
  RefPtr<HSFileJobData> plain(new HSFileJobData());
  if (VKAFile::OpenFromArchive(inputs.paths[0].c_str(), inputs.md5s[0].data(), &archive, 0, &plain->file).code > StatusInfo ||
      plain->file == nullptr) {
    return false;
  }
  const uint64_t size = IOUnit::GetSize(plain->file);
  if (size >= kMaxJobBufferSize ||
      !FileGoesInRanges(std::max<uint64_t>(size, IOUnit::GetCompressedSize(plain->file)), output, params)) {
    return false;
  }
  // A failed read would pass for a search that found nothing: it leaves the answer undecided.
  UnitReader reader{plain->file, false};
  return VLUpdate::IsSurelyNoPatch(UnitReader::Read, &reader, static_cast<uint32_t>(size)) && !reader.failed;
}

// What a copy-patch's chain needs after its input has been decoded: copies of the repack's inputs,
// output and parameters (the chain ends after the repack operation has returned).
class CopyPatchRoute : public Kestrune::Jobs::JobData {
 public:
  CopyPatchRoute(const RepackInputSet& in, const RepackOutput& out, const RepackParams& repackParams, uint32_t flags)
      : params(repackParams), fileFlags(flags), target(out.target), name(*out.name), options(*out.options),
        expectedSize(out.expectedSize) {
    for (uint32_t i = 0; i < kRepackInputCount; ++i) {
      paths[i] = in.paths[i];
      channels[i] = in.channels[i];
      md5s[i] = in.md5s[i];
    }
  }
  RepackInputSet Inputs() const { return {paths, channels, md5s}; }
  RepackOutput Output() const { return {expectedSize, target, &name, &options}; }

  std::string paths[kRepackInputCount];
  uint32_t channels[kRepackInputCount];
  RepackMD5 md5s[kRepackInputCount];
  RepackParams params;
  uint32_t fileFlags;
  RepackTarget* target;  // not owned: settled (SettleWriteTurns) before it is released
  std::string name;
  std::string options;
  uint32_t expectedSize;
};

// The rest of a copy-patch's chain from its input's plain bytes: the patch job, compress and write.
InstallerStatus SubmitCopyPatchRest(const CopyPatchRoute& route, const RefPtr<ManagedBuffer>& bytes) {
  JobGraph graph;
  const uint32_t line = route.params.fileListLine;
  RefPtr<Kestrune::Jobs::Job> patch = MakePatchJob(route.paths[0], 0, line);
  patch->SetInput(0, new ManagedBuffer());
  patch->SetInput(1, bytes.Get());
  int32_t last = graph.AddJob(patch);
  InstallerStatus status = last < 0 ? InstallFailed("Failed to connect jobs") : InstallerStatus();
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddCompressJob(graph, last, line, route.target, bytes->size, route.fileFlags, 1));
  }
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddWriteJob(graph, last, line, route.name.c_str(), route.paths[0].c_str(), route.target,
                                        route.fileFlags, route.options.c_str(), route.params.weight, 1,
                                        route.params.writeOffset, route.expectedSize));
  }
  if (status.code > StatusInfo) return status;
  if (!graph.Submit(GetInstallerState().jobController)) StatusMerge(status, InstallFailed("Failed to assign work order"));
  return status;
}

// A sound waiting for the install thread to make its ranges: the chain's data, the plain bytes of
// the patch, and the epoch of the chain that decoded them.
struct WaitingSound {
  RefPtr<CopyPatchRoute> route;
  RefPtr<ManagedBuffer> bytes;
  uint64_t epoch = 0;
};

std::mutex waitingSoundsMutex;
std::vector<WaitingSound> waitingSounds;

// Takes the waiting sounds of a target (null: all) out of the list.
std::vector<WaitingSound> TakeWaitingSounds(const RepackTarget* target) {
  std::lock_guard<std::mutex> lock(waitingSoundsMutex);
  std::vector<WaitingSound> taken;
  auto kept = std::stable_partition(waitingSounds.begin(), waitingSounds.end(), [target](const WaitingSound& sound) {
    return target != nullptr && sound.route->target != target;
  });
  std::move(kept, waitingSounds.end(), std::back_inserter(taken));
  waitingSounds.erase(kept, waitingSounds.end());
  return taken;
}

// Whether the plain bytes are a "CPOG" patch whose application may go in ranges.
bool IsSoundPatch(const ManagedBuffer& bytes) {
  const std::unique_ptr<Kestrune::Patch::Patch> patch(CreatePatchFromBuffer(bytes.data, bytes.size));
  return patch && patch->GetTransformType() == Kestrune::Patch::kTagCPOG && patch->GetTargetSize() != 0;
}

// Run on the install thread (inline) once a compressed copy-patch input is decoded on the computing
// pool: a sound ("CPOG" patch) waits for its ranges (WaitingSound); anything else goes on at once
// through the rest of its chain. Inputs: 0 the plain bytes, 1 the CopyPatchRoute.
class CopyPatchRouteJob : public InstallerJob {
 public:
  explicit CopyPatchRouteJob(uint32_t fileListLine) : InstallerJob(2, fileListLine) { runInline = 1; }
  uint32_t GetType() const override { return InstallJobTags::kPatchSetup; }

  bool Execute() override {
    const JobEpochs::MakingIn epoch(GetEpoch());
    RefPtr<ManagedBuffer> bytes(InputBuffer(*this, 0));
    RefPtr<CopyPatchRoute> route(dynamic_cast<CopyPatchRoute*>(inputs[1].Get()));
    InstallerStatus status;
    if (!bytes || !route) {
      status = InstallFailed("Failed to connect jobs");
    } else if (IsSoundPatch(*bytes)) {
      std::lock_guard<std::mutex> lock(waitingSoundsMutex);
      waitingSounds.push_back({route, bytes, GetEpoch()});
      return true;
    } else {
      status = SubmitCopyPatchRest(*route, bytes);
    }
    if (status.code > StatusWarning) {
      ReportStatus(status);
      return false;
    }
    return true;
  }
};

// Whether a copy-patch's input might be a sound that goes in ranges and is stored compressed: its
// headers are then known only once it is decoded, which is left to the computing pool (decoding a
// whole first sector here held up every repack after it).
bool SoundCheckDecodes(ArchiveHandle archive, const RepackInputSet& inputs, const RepackOutput& output,
                       const RepackParams& params) {
  for (uint32_t i = 1; i < kRepackInputCount; ++i) {
    if (!inputs.paths[i].empty()) return false;
  }
  if (!FileGoesInRanges(~0ull, output, params)) return false;
  RefPtr<HSFileJobData> stored;
  if (OpenInput(inputs.paths[0], inputs.md5s[0], archive, stored).code > StatusInfo || stored->file == nullptr) return false;
  const uint64_t size = IOUnit::GetSize(stored->file);
  return size > OggLengthProbeFloor() && size <= kPatchSizeLimitForCopyPatch && IOUnit::IsCompressed(stored->file);
}

// The copy-patch chain of an input decoded on the computing pool: read, decompress, then the route.
InstallerStatus BuildCopyPatchRoute(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                    const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  JobGraph graph;
  int32_t last = -1;
  const uint32_t line = params.fileListLine;
  InstallerStatus status = AddInputJobs(graph, last, line, inputs.paths[0], inputs.md5s[0], archive);
  if (status.code <= StatusInfo) {
    RefPtr<Kestrune::Jobs::Job> route(new CopyPatchRouteJob(line));
    route->SetInput(1, new CopyPatchRoute(inputs, output, params, fileFlags));
    const int32_t index = graph.AddJob(route);
    if (index < 0 || !graph.Connect(last, index, 0)) StatusMerge(status, InstallFailed("Failed to connect jobs"));
  }
  if (status.code > StatusInfo) return status;
  if (!graph.Submit(controller)) StatusMerge(status, InstallFailed("Failed to assign work order"));
  return status;
}

}  // namespace

bool HasWaitingSoundRanges(const RepackTarget* target) {
  std::lock_guard<std::mutex> lock(waitingSoundsMutex);
  return std::any_of(waitingSounds.begin(), waitingSounds.end(),
                     [target](const WaitingSound& sound) { return target == nullptr || sound.route->target == target; });
}

InstallerStatus MakeWaitingSoundRanges(const RepackTarget* target) {
  InstallerStatus status;
  for (WaitingSound& sound : TakeWaitingSounds(target)) {
    if (status.code > StatusWarning || GetInstallerEngine().IsStopRequested()) break;
    const JobEpochs::MakingIn epoch(sound.epoch);
    const CopyPatchRoute& route = *sound.route;
    const std::unique_ptr<Kestrune::Patch::Patch> patch(CreatePatchFromBuffer(sound.bytes->data, sound.bytes->size));
    uint32_t length = 0;
    // The patch object reads its bytes in place: the data stays in bytes.
    const uint8_t* data = patch ? patch->GetTransformData(&length) : nullptr;
    InstallerStatus made;
    if (data == nullptr || !BuildOggDataRanges(GetInstallerState().jobController, route.Inputs(), route.Output(),
                                               route.params, sound.bytes, data, length, route.fileFlags, made)) {
      made = SubmitCopyPatchRest(route, sound.bytes);
    }
    KeepWorstStatus(status, made);
  }
  return status;
}

void DropWaitingSoundRanges(const RepackTarget* target) { TakeWaitingSounds(target); }

InstallerStatus BuildCopyPatchGraph(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                    const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  if (IsLargeFileOfNoPatch(archive, inputs, output, params)) {
    return BuildPassthroughGraph(archive, fileFlags, controller, inputs, output, params);
  }
  // A file decoded ahead (checked against its digests) goes straight on to its patch step; a sound
  // takes the pools' route, which makes its ranges.
  if (const RefPtr<ManagedBuffer> bytes = DecodeAhead::Take(archive, inputs.paths[0])) {
    if (!IsSoundPatch(*bytes)) {
      const RefPtr<CopyPatchRoute> route(new CopyPatchRoute(inputs, output, params, fileFlags));
      return SubmitCopyPatchRest(*route, bytes);
    }
  }
  if (SoundCheckDecodes(archive, inputs, output, params)) {
    return BuildCopyPatchRoute(archive, fileFlags, controller, inputs, output, params);
  }
  InstallerStatus status;
  if (BuildRangedOggPatch(archive, controller, inputs, 0, output, params, fileFlags, status)) return status;
  JobGraph graph;
  int32_t last = -1;
  const uint32_t line = params.fileListLine;
  status = AddInputJobs(graph, last, line, inputs.paths[0], inputs.md5s[0], archive);
  uint32_t size = 1;
  if (status.code <= StatusInfo) {
    RefPtr<HSFileJobData> probe;
    if (OpenInput(inputs.paths[0], inputs.md5s[0], archive, probe).code <= StatusInfo) {
      size = static_cast<uint32_t>(IOUnit::GetSize(probe->file));
    }
  }
  if (status.code <= StatusInfo) KeepWorstStatus(status, AddPatchJob(graph, last, line, inputs.paths[0]));
  if (status.code <= StatusInfo) KeepWorstStatus(status, AddCompressJob(graph, last, line, output.target, size, fileFlags, 1));
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddWriteJob(graph, last, line, output.name->c_str(), inputs.paths[0].c_str(), output.target,
                                        fileFlags, output.options->c_str(), params.weight, 1, params.writeOffset,
                                        output.expectedSize));
  }
  if (status.code > StatusInfo) return status;
  if (!graph.Submit(controller)) StatusMerge(status, InstallFailed("Failed to assign work order"));
  return status;
}

InstallerStatus BuildPatchGraph(ArchiveHandle archive, uint32_t fileFlags, JobController& controller,
                                const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  (void)archive;
  (void)fileFlags;
  uint32_t n = 1;
  while (n < 8 && inputs.paths[n].empty()) ++n;
  if (n == 8) return InstallerStatus();
  ArchiveHandle holder = 0;
  FindRepackInput(inputs.paths[n], inputs.md5s[n], inputs.channels[n], &holder, nullptr);
  RefPtr<HSFileJobData> patch;
  InstallerStatus status = OpenInput(inputs.paths[n], inputs.md5s[n], holder, patch);
  if (status.code > StatusInfo) return status;
  const uint32_t line = params.fileListLine;
  if (SFileGetFileSize(patch->file) > kPatchSizeLimitForCopyPatch) {
    // The copy-patch job copies the file's plain bytes: opened for raw reading, a compressed entry
    // would be copied in its stored form.
    RefPtr<HSFileJobData> plain(new HSFileJobData());
    status = VKAFile::OpenFromArchive(inputs.paths[n].c_str(), inputs.md5s[n].data(), &holder, 0, &plain->file);
    if (status.code > StatusInfo) return status;
    RefPtr<Kestrune::Jobs::Job> copy(new CopyPatchJob(line, output.target, *output.name));
    copy->SetInput(0, plain.Get());
    if (!controller.Submit(copy)) StatusMerge(status, InstallFailed("Failed to assign work order"));
    return status;
  }
  KeepWorstStatus(status, CheckChainSize(patch->file));
  if (status.code <= StatusInfo &&
      BuildRangedOggPatch(holder, controller, inputs, n, output, params,
                          output.target->GetFileFlags(output.name->c_str(), 1), status)) {
    return status;
  }
  if (status.code <= StatusInfo) {
    const RefPtr<RangedPatch> ranged = PrepareRangedPatch(inputs, n, holder, output, params);
    if (ranged) {
      PatchRangeHeads heads(ranged, line);
      const uint32_t flags = output.target->GetFileFlags(output.name->c_str(), 1);
      return BuildRangedFile(controller, inputs, output, params, ranged->TargetSize(), flags, heads);
    }
  }
  JobGraph graph;
  int32_t last = -1;
  if (status.code <= StatusInfo) KeepWorstStatus(status, AddReadJob(graph, last, line, patch));
  if (status.code <= StatusInfo && IOUnit::IsCompressed(patch->file)) {
    KeepWorstStatus(status, AddDecompressJob(graph, last, line, inputs.paths[n].c_str(), inputs.md5s[n], holder, 1));
  }
  if (status.code <= StatusInfo) {
    RefPtr<Kestrune::Jobs::Job> setup(new PatchSetupJob(line));
    setup->SetInput(1, new PatchSetupData(inputs, n, output.target, *output.name, *output.options, params.weight,
                                          params.archive, params.writeOffset, output.expectedSize));
    const int32_t index = graph.AddJob(setup);
    if (index < 0 || !graph.Connect(last, index, 0)) StatusMerge(status, InstallFailed("Failed to connect jobs"));
  }
  if (status.code > StatusInfo) return status;
  if (!graph.Submit(controller)) StatusMerge(status, InstallFailed("Failed to assign work order"));
  return status;
}
