#include "Repack/InstallerOgg.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Foundation/StringUtils.h"
#include "Operations/OperationStatus.h"
#include "Repack/RepackTarget.h"
#include "Repack/VKAWrappers.h"
#include "Shared/OggConverter/OggConverter.h"

using Kestrune::Jobs::JobGraph;
using Kestrune::Jobs::RefPtr;

namespace {

// The job's one message, for every failure of a decode.
InstallerStatus DecodeFailed() {
  return FileOperationError(
      FormatLocalizedString("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)"));
}

// The status of a failed decode in the words of the step that failed.
InstallerStatus DecodeStatus(const OggDecodeResult& result);

// The WAV file of a large Ogg Vorbis source, decoded range by range: the source (a decoding unit read at
// positions, or bytes held in memory), and the decode that goes on from one range to the next.
class OggRangeSource : public Kestrune::Jobs::JobData {
 public:
  explicit OggRangeSource(IOUnit* decoder) : file(decoder) {}
  // Bytes that holder keeps; a failure is worded by the step that failed.
  OggRangeSource(const RefPtr<Kestrune::Jobs::JobData>& holder, const unsigned char* data, uint32_t size)
      : detailed(true), held_(holder), data_(data), size_(size) {}
  ~OggRangeSource() override { IOUnit::Release(file); }

  static bool ReadAt(void* context, uint64_t offset, void* into, uint32_t count, uint32_t* got) {
    return IOUnit::Read(static_cast<IOUnit*>(context), into, offset, count, got);
  }
  static bool ReadHeld(void* context, uint64_t offset, void* into, uint32_t count, uint32_t* got) {
    const auto* self = static_cast<const OggRangeSource*>(context);
    *got = offset < self->size_ ? static_cast<uint32_t>(std::min<uint64_t>(count, self->size_ - offset)) : 0;
    if (*got != 0) std::memcpy(into, self->data_ + offset, *got);
    return true;
  }
  OggSource Source() {
    if (file == nullptr) return OggSource{&ReadHeld, this, size_};
    return OggSource{&ReadAt, file, IOUnit::GetSize(file)};
  }
  // The status a range reports for the decode's failure.
  InstallerStatus Failed() const { return detailed ? DecodeStatus(stream.Failure()) : DecodeFailed(); }

  IOUnit* file = nullptr;
  const bool detailed = false;
  OggWavStream stream;
  // The first range that fails reports the decode's failure; the later ones fail quietly.
  std::atomic<bool> reported{false};

 private:
  RefPtr<Kestrune::Jobs::JobData> held_;
  const unsigned char* data_ = nullptr;
  uint32_t size_ = 0;
};

// One range of such a WAV file. It runs on the reading thread, whose one thread takes the ranges in the
// order they were made: the decode carries on from the range before.
class OggWavRangeJob : public InstallerJob {
 public:
  OggWavRangeJob(uint32_t fileListLine, uint32_t count, bool last, RepackTargetData* owner)
      : InstallerJob(1, fileListLine), count_(count), last_(last), owner_(owner) {
    promised_.Promise(count);
  }
  uint32_t GetType() const override { return InstallJobTags::kRead; }

  bool Execute() override {
    // From here the buffer itself counts.
    promised_.Release();
    auto* source = dynamic_cast<OggRangeSource*>(inputs[0].Get());
    if (source == nullptr) {
      owner_->rangeLost.store(true);
      return false;
    }
    RefPtr<ManagedBuffer> out(new ManagedBuffer(count_));
    if (source->stream.Next(out->data, count_, last_)) {
      output = out.Get();
      return true;
    }
    owner_->rangeLost.store(true);
    if (!source->reported.exchange(true)) ReportStatus(source->Failed());
    return false;
  }

 private:
  PromisedBytes promised_;
  uint32_t count_;
  bool last_;
  RefPtr<RepackTargetData> owner_;
};

// The heads of such a file's ranges: each range's decode, on the reading thread.
class OggRangeHeads final : public RangeHeads {
 public:
  OggRangeHeads(const RefPtr<OggRangeSource>& source, uint32_t line, uint32_t openFlags)
      : source_(source), line_(line), openFlags_(openFlags) {}

  InstallerStatus Prepare(uint32_t, RepackTargetData&) override { return InstallerStatus(); }

  InstallerStatus Add(JobGraph& graph, int32_t& last, uint32_t, uint64_t, uint32_t count, bool lastRange,
                      RepackTargetData& slot) override {
    RefPtr<Kestrune::Jobs::Job> job(new OggWavRangeJob(line_, count, lastRange, &slot));
    job->SetInput(0, source_.Get());
    const int32_t index = graph.AddJob(job);
    if (index < 0) {
      WriteInstallerErrorsLog("Failed to connect jobs");
      return InstallerStatus(FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
    }
    last = index;
    return InstallerStatus();
  }

  // A decode of its own: the one the ranges take has not started.
  bool ReadFirst(uint8_t* destination, uint32_t count) override {
    OggWavStream start;
    const uint64_t size = source_->stream.WavSize();
    return count <= size && start.Open(source_->Source()) && start.Next(destination, count, count == size);
  }

  uint32_t OpenFlags() const override { return openFlags_; }

 private:
  RefPtr<OggRangeSource> source_;
  uint32_t line_;
  uint32_t openFlags_;
};

// The chains of the WAV file of source when it goes in ranges, written with fileFlags (openFlags added
// to the open of the target file); false (nothing made, status untouched) when it goes whole.
bool BuildSourceRanges(const RefPtr<OggRangeSource>& source, Kestrune::Jobs::JobController& controller,
                       const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params,
                       uint32_t fileFlags, uint32_t openFlags, InstallerStatus& status) {
  if (!source->stream.Open(source->Source())) {
    if (!source->stream.TooLarge()) return false;
    // It would stop at the limit, after holding what no WAV file can.
    status = source->Failed();
    return true;
  }
  const uint64_t wavSize = source->stream.WavSize();
  if (!FileGoesInRanges(wavSize, output, params)) return false;
  OggRangeHeads heads(source, params.fileListLine, openFlags);
  status = BuildRangedFile(controller, inputs, output, params, static_cast<uint32_t>(wavSize), fileFlags, heads);
  return true;
}

// The chains of a WAV file that goes in ranges, its Ogg source decoded as the ranges are made; false
// (nothing made, status untouched) when the sound goes whole: its target takes no ranges, the stream
// does not state its length in the form a header needs, or its WAV file is not large.
bool BuildOggRanges(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                    const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params,
                    uint32_t oggSize, InstallerStatus& status) {
  if (oggSize <= OggLengthProbeFloor() || !FileGoesInRanges(~0ull, output, params)) return false;
  IOUnit* decoder = nullptr;
  ArchiveHandle holder = archive;
  if (VKAFile::OpenFromArchive(inputs.paths[0].c_str(), inputs.md5s[0].data(), &holder, 0, &decoder).code > StatusInfo) {
    IOUnit::Release(decoder);
    return false;
  }
  // The WAV data is compressed into an archive whatever the output name's extension.
  return BuildSourceRanges(new OggRangeSource(decoder), controller, inputs, output, params, fileFlags | 0x200, 0x200, status);
}

}  // namespace

uint64_t OggLengthProbeFloor() { return static_cast<uint64_t>(std::max<int64_t>(GetJobBufferByteBudget(), 0)) / 2048; }

bool BuildOggDataRanges(Kestrune::Jobs::JobController& controller, const RepackInputSet& inputs, const RepackOutput& output,
                        const RepackParams& params, const RefPtr<Kestrune::Jobs::JobData>& holder, const unsigned char* data,
                        uint32_t size, uint32_t fileFlags, InstallerStatus& status) {
  if (size <= OggLengthProbeFloor() || !FileGoesInRanges(~0ull, output, params)) return false;
  return BuildSourceRanges(new OggRangeSource(holder, data, size), controller, inputs, output, params, fileFlags, 0, status);
}

InstallerStatus InstallerDecompressOgg(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out) {
  return DecodeStatus(DecodeOggVorbisToWav(data, size, out, false));
}

namespace {

InstallerStatus DecodeStatus(const OggDecodeResult& result) {
  const int value = static_cast<int>(result.value);
  const int other = static_cast<int>(result.other);
  switch (result.failure) {
    case OggDecodeFailure::kNone:
      return InstallerStatus();
    case OggDecodeFailure::kOpen:
      return FileOperationError(FormatLocalizedString(
          "Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} (InstallerDecompressOgg)", value));
    case OggDecodeFailure::kNoInfo:
      return FileOperationError(
          FormatLocalizedString("Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} (InstallerDecompressOgg)"));
    case OggDecodeFailure::kChannels:
      return FileOperationError(FormatLocalizedString(
          "Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} (InstallerDecompressOgg)", value));
    case OggDecodeFailure::kRead:
      return FileOperationError(FormatLocalizedString(
          "Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} (InstallerDecompressOgg)", value));
    case OggDecodeFailure::kRate:
      return FileOperationError(FormatLocalizedString(
          "Couldn't decompress Ogg data: sample rate not constant, %d:%d. {ContactTechSupport} (InstallerDecompressOgg)",
          value, other));
    case OggDecodeFailure::kChannelCount:
      return FileOperationError(FormatLocalizedString(
          "Couldn't decompress Ogg data: channel count not constant, %d:%d. {ContactTechSupport} (InstallerDecompressOgg)",
          value, other));
    case OggDecodeFailure::kLength:
      return DecodeFailed();
    case OggDecodeFailure::kTooLarge:
      break;
  }
  return FileOperationError(FormatLocalizedString(
      "Couldn't decompress Ogg data: the sound is too long for a WAV file. {ContactTechSupport} (InstallerDecompressOgg)"));
}

}  // namespace

bool OggVorbisToWavJob::Execute() {
  ManagedBuffer* in = dynamic_cast<ManagedBuffer*>(inputs[0].Get());
  RefPtr<ManagedBuffer> out(new ManagedBuffer());
  if (in != nullptr && ConvertOggVorbisToWav(in->data, in->size, *out)) {
    // The decode sized the array from outside the buffer's own calls.
    out->Recount();
    output = out.Get();
    return true;
  }
  out->SetSize(0);
  ReportStatus(DecodeFailed());
  return false;
}

InstallerStatus AddOggVorbisToWavJob(JobGraph& graph, int32_t& lastJob, uint32_t line) {
  RefPtr<Kestrune::Jobs::Job> job(new OggVorbisToWavJob(line));
  const int32_t index = graph.AddJob(job);
  if (index < 0 || !graph.Connect(lastJob, index, 0)) {
    WriteInstallerErrorsLog("Failed to connect jobs");
    return InstallerStatus(FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
  }
  lastJob = index;
  return InstallerStatus();
}

InstallerStatus BuildOggGraph(ArchiveHandle archive, uint32_t fileFlags, Kestrune::Jobs::JobController& controller,
                              const RepackInputSet& inputs, const RepackOutput& output, const RepackParams& params) {
  JobGraph graph;
  int32_t last = -1;
  const uint32_t line = params.fileListLine;
  RefPtr<HSFileJobData> source(new HSFileJobData());
  ArchiveHandle holder = archive;
  InstallerStatus status = VKAFile::OpenFromArchive(inputs.paths[0].c_str(), inputs.md5s[0].data(), &holder, 0x400, &source->file);
  if (status.code <= StatusInfo && IOUnit::GetCompressedSize(source->file) >= kMaxJobBufferSize) {
    status = InstallerStatus(FormatLocalizedString("{File%sIsOver4GB} (VKAFile::GetCompressedFileSize)",
                                                   ToNativePath(IOUnit::GetName(source->file)).c_str()));
  }
  uint32_t oggSize = 0;
  if (status.code <= StatusInfo) KeepWorstStatus(status, VKAFile::GetUnitSize(&oggSize, source->file));
  if (status.code <= StatusInfo && BuildOggRanges(archive, fileFlags, controller, inputs, output, params, oggSize, status)) {
    return status;
  }
  if (status.code <= StatusInfo) KeepWorstStatus(status, AddReadJob(graph, last, line, source));
  if (status.code <= StatusInfo && IOUnit::IsCompressed(source->file)) {
    KeepWorstStatus(status, AddDecompressJob(graph, last, line, inputs.paths[0].c_str(), inputs.md5s[0], archive, 1));
  }
  if (status.code <= StatusInfo) KeepWorstStatus(status, AddOggVorbisToWavJob(graph, last, line));
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddCompressJob(graph, last, line, output.target, 1, fileFlags | 0x200, 1));
  }
  if (status.code <= StatusInfo) {
    KeepWorstStatus(status, AddWriteJob(graph, last, line, output.name->c_str(), inputs.paths[0].c_str(), output.target,
                                        fileFlags, output.options->c_str(), params.weight, 1, params.writeOffset,
                                        output.expectedSize));
  }
  if (status.code > StatusInfo) return status;
  if (!graph.Submit(controller)) {
    WriteInstallerErrorsLog("Failed to assign work order");
    KeepWorstStatus(status, InstallerStatus(FormatLocalizedString("{InstallFailed} {ContactTechSupport}")));
  }
  return status;
}
