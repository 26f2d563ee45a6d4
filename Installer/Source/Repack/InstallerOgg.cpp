#include "Repack/InstallerOgg.h"

#include "Foundation/StringUtils.h"
#include "Operations/OperationStatus.h"
#include "Repack/RepackTarget.h"
#include "Repack/VKAWrappers.h"
#include "Shared/OggConverter/OggConverter.h"

using Kestrune::Jobs::JobGraph;
using Kestrune::Jobs::RefPtr;

InstallerStatus InstallerDecompressOgg(const unsigned char* data, uint32_t size, Kestrune::Util::Buffer<0, unsigned char>& out) {
  const OggDecodeResult result = DecodeOggVorbisToWav(data, size, out, false);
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
    case OggDecodeFailure::kTooLarge:
      break;
  }
  return FileOperationError(FormatLocalizedString(
      "Couldn't decompress Ogg data: the sound is too long for a WAV file. {ContactTechSupport} (InstallerDecompressOgg)"));
}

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
  ReportStatus(FileOperationError(
      FormatLocalizedString("Couldn't decompress Ogg data. {ContactTechSupport} (InstallerDecompressOgg)")));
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
