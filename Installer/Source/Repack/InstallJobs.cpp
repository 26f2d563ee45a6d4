#include "Repack/InstallJobs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <zlib.h>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Engine/StreamingServices.h"
#include "Foundation/FileFailures.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/Volumes.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SideWorker.h"
#include "Kestrune/Sys/Time.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileCopy.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/InstallLog.h"
#include "Repack/MD5Lists.h"
#include "Repack/RepackTarget.h"
#include "Repack/VKAWrappers.h"

namespace {

std::atomic<ReadJob::SecondsClock> readJobClock{nullptr};

uint32_t NowSeconds() {
  ReadJob::SecondsClock clock = readJobClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Kestrune::Time::GetSeconds();
}

std::string UnitName(IOUnit* unit) { return ToNativePath(IOUnit::GetName(unit)); }

ManagedBuffer* InputBuffer(Kestrune::Jobs::Job& job, int index) {
  return dynamic_cast<ManagedBuffer*>(job.inputs[index].Get());
}

HSFileJobData* InputFile(Kestrune::Jobs::Job& job, int index) {
  return dynamic_cast<HSFileJobData*>(job.inputs[index].Get());
}

std::string ArchivePathOf(IOUnit* file) {
  char path[1024] = {0};
  System_Vekka::ArchiveIO* archive = IOUnit::GetOwnerArchive(file);
  if (archive != nullptr) SFileGetArchiveName(reinterpret_cast<ArchiveHandle>(archive), path, sizeof(path));
  return path;
}

// A buffer of a 64-bit size: the sizes a chain cannot carry are refused, never cut to 32 bits.
InstallerStatus TooLargeStatus(IOUnit* unit, const char* where) {
  return InstallerStatus(StatusError,
                         FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (%s)", UnitName(unit).c_str(), where),
                         InstallerStatus::Action(kActionFileOperation, ""));
}

// Points the unit's stored bytes at a memory unit over buffer; the unit keeps its own reference.
bool RedirectToMemory(IOUnit* unit, ManagedBuffer* buffer) {
  IOUnit* memory = nullptr;
  bool ok = IOUnit::CreateMemoryFile(&memory, buffer) && IOUnit::RedirectHandler(unit, *memory, 0);
  IOUnit::Release(memory);
  return ok;
}

}  // namespace

void TakeKnownMD5(IOUnit* writer, const PlainDigests& digests) {
  if (digests.hasCRC && digests.hasMD5) SFileTakeKnownMD5(writer, digests.crc, digests.md5);
}

void SetPosition(IOUnit* unit, uint64_t offset) {
  constexpr uint64_t kStep = 1u << 30;
  SFileSetFilePointer(unit, static_cast<int32_t>(std::min(offset, kStep)), nullptr, 0);
  for (uint64_t moved = std::min(offset, kStep); moved < offset; moved += kStep) {
    SFileSetFilePointer(unit, static_cast<int32_t>(std::min(offset - moved, kStep)), nullptr, 1);
  }
}

namespace {

// Bytes of a streamed archive that its checks refuse (damaged on the way, or another block's bytes)
// are marked missing, so that the next read fetches them from the server again; a file is fetched
// again at most this often. Files of archives on a disk are not (true when the caller may read again).
constexpr uint32_t kDamagedRefetches = 3;

bool RefetchDamaged(IOUnit* file, uint32_t* refetches) {
  if (*refetches >= kDamagedRefetches || GetInstallerEngine().IsStopRequested()) return false;
  if (!System_Vekka::RepairAndReopen(file)) return false;
  ++*refetches;
  InstallLog::Get().AddEntry(FormatString("Damaged data fetched again: %s", UnitName(file).c_str()));
  return true;
}

// Bytes that the checks refuse for good: a streamed archive's failure then names the file, the server
// and the cause in the run's messages (its local copy's path and the raw code mean nothing to the user).
void NoteDamaged(const std::string& archivePath, const std::string& name) {
  GetStreamingServices().NoteDamagedData(archivePath, "the bytes of \"" + ToNativePath(name) + "\"");
}

}  // namespace

void ReadJob::SetClock(SecondsClock clock) { readJobClock.store(clock, std::memory_order_release); }

bool RequestInstallerMedium(uint32_t* retries, bool allow, bool* reopen) {
  (void)retries;
  if (!allow) return false;
  InstallerProductData& productData = GetInstallerProductData();
  if (!productData.Contains("MacOS_InstallerData")) return false;
  const std::string value = productData.Expand("{MacOS_InstallerData}");
  const std::string name = GetDelimitedField(value.c_str(), ':', 0);
  const std::string volume = GetDelimitedField(value.c_str(), ':', 1);
  const std::string file = GetDelimitedField(value.c_str(), ':', 2);
  // The medium is there already: asking for it again cannot help.
  if (!FindEjectableVolume(volume.c_str(), file.c_str()).empty()) return false;
  const std::string answer = GetFrontEndBridge().RequestMedium(volume.c_str(), file.c_str(), name.c_str());
  if (answer.empty()) return false;
  *reopen = true;
  return true;
}


void ReadJob::SetRange(uint64_t offset, uint32_t count, bool last, bool decoded, uint64_t plainOffset,
                       uint64_t plainCount) {
  ranged_ = true;
  lastRange_ = last;
  decoded_ = decoded;
  rangeOffset_ = offset;
  rangeCount_ = count;
  plainOffset_ = plainOffset;
  plainCount_ = plainCount;
}

namespace {

// Reads the plain bytes [offset, offset + count) through a decoding unit in pieces of 1 MiB, handing
// each piece to take; false when one cannot be read.
template <typename Take>
bool ReadPlainPieces(IOUnit* decoder, uint64_t offset, uint64_t count, Take take) {
  if (count == 0) return true;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(count, 1u << 20)));
  SetPosition(decoder, offset);
  for (uint64_t done = 0; done < count;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece.size(), count - done));
    uint32_t got = 0;
    if (!SFileReadFile(decoder, piece.data(), want, &got) || got != want) return false;
    take(piece.data(), want);
    done += want;
  }
  return true;
}

}  // namespace

RangeDigester::RangeDigester(HSFileJobData& source, std::vector<IOUnit*> decoders)
    : source_(source), decoders_(std::move(decoders)) {}

RangeDigester::~RangeDigester() {
  // Each thread ends after its share under way; the shares still waiting are dropped.
  workers_.clear();
  for (IOUnit* decoder : decoders_) IOUnit::Release(decoder);
}

// Decodes a share: into the running digests (in order), or into its own CRC-32.
bool RangeDigester::Decode(IOUnit* decoder, Share& share) {
  if (decoders_.empty()) {
    return ReadPlainPieces(decoder, share.offset, share.count, [this](const uint8_t* data, uint32_t size) {
      source_.running.Update(source_.digests, data, size);
    });
  }
  uint32_t crc = 0;
  const bool read = ReadPlainPieces(decoder, share.offset, share.count,
                                    [&crc](const uint8_t* data, uint32_t size) { crc = Kestrune::Hash::CRC32(crc, data, size); });
  share.crc = crc;
  return read;
}

bool RangeDigester::Add(uint64_t offset, uint64_t count) {
  if (failed_.load()) return false;
  if (count == 0) return true;
  if (!started_) {
    // One thread for the shares in order, one for each unit of their own otherwise; a thread that
    // cannot be started leaves its shares to the others, or to the reading thread when none started.
    started_ = true;
    const size_t threads = decoders_.empty() ? 1 : decoders_.size();
    for (size_t i = 0; i < threads; ++i) {
      Worker worker{std::make_unique<Kestrune::Thread::SideWorker>(std::numeric_limits<size_t>::max()),
                    decoders_.empty() ? source_.decoder : decoders_[i]};
      if (!worker.thread->Start("Kestrune Digest")) break;
      workers_.push_back(std::move(worker));
    }
  }
  Share& share = shares_.emplace_back(Share{offset, count, 0});
  if (workers_.empty()) {
    if (!Decode(decoders_.empty() ? source_.decoder : decoders_.front(), share)) failed_.store(true);
    return !failed_.load();
  }
  const Worker& worker = workers_[next_++ % workers_.size()];
  worker.thread->Post([this, &share, decoder = worker.decoder] {
    // Once a share did not decode, the file's check cannot pass: the rest are not decoded.
    if (!failed_.load() && !Decode(decoder, share)) failed_.store(true);
  });
  return true;
}

bool RangeDigester::Drain() {
  for (const Worker& worker : workers_) worker.thread->Drain();
  return !failed_.load();
}

bool RangeDigester::Finish() {
  if (!Drain()) return false;
  if (!decoders_.empty()) {
    uint32_t crc = 0;
    bool first = true;
    for (const Share& share : shares_) {
      crc = first ? share.crc : static_cast<uint32_t>(crc32_combine(crc, share.crc, static_cast<z_off_t>(share.count)));
      first = false;
    }
    source_.running.TakeCRC(crc);
  }
  shares_.clear();
  return true;
}

bool ReadJob::Execute() {
  if (Read()) return true;
  if (rangeOwner_) rangeOwner_->rangeLost.store(true);
  return false;
}

bool ReadJob::Read() {
  // From here the buffer itself counts.
  promised_.Release();
  HSFileJobData* source = InputFile(*this, 0);
  IOUnit* file = source != nullptr ? source->file : nullptr;
  const uint64_t stored = ranged_ ? rangeCount_ : IOUnit::GetCompressedSize(file);
  if (file == nullptr || stored >= kMaxJobBufferSize) {
    ReportStatus(TooLargeStatus(file, "ReadJob::Execute"));
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(stored);
  Kestrune::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer(size));
  // Stored bytes that are the plain bytes are checked here; a mismatch is a failed read. The digests
  // of a file read in ranges add up range by range, and the last range checks them: the range's own
  // bytes when they are plain (read decoded, or stored as they are), else its share of the plain bytes
  // read through the decoding unit.
  const bool check = !storedRun_ && source->digests.Any() && ((ranged_ && decoded_) || StoredFormIsPlain(file));
  const bool checkDecoded = ranged_ && !storedRun_ && !check && source->digests.Any() && source->decoder != nullptr;

  uint32_t attempts = 0;
  uint32_t refetches = 0;
  bool reopen = false;
  uint32_t firstRetry = 0;
  bool timedOut = false;
  for (;;) {
    if (reopen) {
      // Nothing reads the archive through the decoder while it is opened again.
      if (source->digester) source->digester->Drain();
      System_Vekka::ArchiveIO* archive = IOUnit::GetOwnerArchive(file);
      if (archive != nullptr) SFileReopenArchiveFile(reinterpret_cast<ArchiveHandle>(archive));
      reopen = false;
    }
    uint32_t got = 0;
    // Read from the start (of the range): a failed attempt may have moved the position. The thread's
    // error chain then tells this attempt's reason alone.
    SetPosition(file, rangeOffset_);
    ClearFileFailures();
    if (SFileReadFile(file, buffer->data, size, &got) && got == size) {
      if (ranged_ && (check || checkDecoded)) {
        bool added = true;
        if (check) {
          source->running.Update(source->digests, buffer->data, size);
        } else {
          // The share decodes beside the reads of the ranges after it; the last range waits for all.
          // Every block copy in ranges has its digester (a range of no plain bytes adds nothing).
          added = !source->digester || source->digester->Add(plainOffset_, plainCount_);
          if (added && lastRange_ && source->digester) added = source->digester->Finish();
        }
        if (added && (!lastRange_ || source->running.Match(source->digests))) {
          output = buffer.Get();
          return true;
        }
        // The digests of the ranges before are gone with this check: a retry cannot pass it.
        Kestrune::File::SetLastError(kSFileErrorFileInvalid);
        break;
      }
      if (!check || source->digests.Match(buffer->data, size)) {
        output = buffer.Get();
        return true;
      }
      Kestrune::File::SetLastError(kSFileErrorFileInvalid);
      if (RefetchDamaged(file, &refetches)) continue;
    }
    ++attempts;
    if (attempts == 1) continue;
    if (attempts == 2) {
      if (GetInstallerEngine().IsStopRequested()) break;
      InstallLog::Get().AddEntry(FormatString("Error encountered. Retrying: %s (error %d)", UnitName(file).c_str(),
                                              static_cast<int>(Kestrune::File::GetLastError())));
      firstRetry = NowSeconds();
      continue;
    }
    if (attempts != 50) {
      if (GetInstallerEngine().IsStopRequested()) break;
      if (NowSeconds() - firstRetry > 60) {
        timedOut = true;
        break;
      }
    }
    if (!RequestInstallerMedium(&attempts, true, &reopen)) break;
  }

  if (timedOut && CurrentTargetToleratesErrors()) {
    SkipWithWarning(FormatString("WARNING: error %d reading %s from disk ", static_cast<int>(Kestrune::File::GetLastError()),
                                 UnitName(file).c_str())
                        .c_str());
    return false;
  }
  const std::string archivePath = ArchivePathOf(file);
  if (Kestrune::File::GetLastError() == kSFileErrorFileInvalid) NoteDamaged(archivePath, UnitName(file));
  // (A streamed archive's failures are told by the streaming layer, naming its server.)
  const std::string reason = IsStreamingInitialized() ? std::string() : FileFailureReason();
  if (!reason.empty()) {
    // The system refused the read (a bad spot of the medium) or the archive ends early: the file, its
    // archive and the reason.
    ReportStatus(InstallerStatus(
        StatusError,
        FormatLocalizedString("{CouldntRead%sInArchive%sBecause%s} {ContactTechSupport} (ReadJob::Execute)",
                              UnitName(file).c_str(), archivePath.c_str(), reason.c_str()),
        InstallerStatus::Action(kActionFileOperation, "")));
    return false;
  }
  ReportStatus(InstallerStatus(
      StatusError,
      FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)",
                            static_cast<int>(Kestrune::File::GetLastError()), UnitName(file).c_str(),
                            GetVolumeRoot(archivePath).c_str()),
      InstallerStatus::Action(kActionFileOperation, "")));
  return false;
}

namespace {

enum class Transform { kDecompress, kCompress, kBlockCheck };

// The failure of a decompress or compress job (or of the block-entry job's check): a warning in the
// install log for a target that tolerates errors, else a media error status.
void FailTransform(InstallerJob& job, IOUnit* unit, Transform transform, ArchiveHandle archive = 0) {
  const int error = static_cast<int>(Kestrune::File::GetLastError());
  const std::string name = UnitName(unit);
  const bool decompressing = transform != Transform::kCompress;
  if (InstallerJob::CurrentTargetToleratesErrors()) {
    const std::string text = decompressing ? FormatString("WARNING: error %d decompressing %s from disk ", error, name.c_str())
                                           : FormatString("WARNING: error %d compressing %s ", error, name.c_str());
    job.SkipWithWarning(text.c_str());
    return;
  }
  // The disk is the one of the archive the file is read from (the file's own name is relative to it):
  // the source's archive when the job knows it, else the unit's own.
  char archiveName[1024] = "";
  if (archive == 0 || !SFileGetArchiveName(archive, archiveName, sizeof archiveName)) archiveName[0] = '\0';
  const std::string archivePath = archiveName[0] != '\0' ? std::string(archiveName) : ArchivePathOf(unit);
  const std::string root = GetVolumeRoot(archivePath.empty() ? std::string(IOUnit::GetName(unit)) : archivePath);
  std::string message;
  switch (transform) {
    case Transform::kDecompress:
      message = FormatLocalizedString("{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()", error, name.c_str(),
                                      root.c_str());
      break;
    case Transform::kCompress:
      message = FormatLocalizedString("{MediaError%dReading%sonDisk%s} : CompressJob::Execute", error, name.c_str(),
                                      root.c_str());
      break;
    case Transform::kBlockCheck:
      message = FormatLocalizedString("{MediaError%dReading%sonDisk%s} : BlockEntryJob::Execute()", error, name.c_str(),
                                      root.c_str());
      break;
  }
  job.ReportStatus(InstallerStatus(StatusError, message, InstallerStatus::Action(kActionFileOperation, "")));
}

// Decodes the stored bytes through unit (redirected to them) into a buffer of the plain size; null
// when they do not decode.
Kestrune::Jobs::RefPtr<ManagedBuffer> DecodeStored(IOUnit* unit, ManagedBuffer* stored) {
  const uint64_t plain = IOUnit::GetSize(unit);
  if (plain >= kMaxJobBufferSize || !RedirectToMemory(unit, stored)) return {};
  const uint32_t size = static_cast<uint32_t>(plain);
  Kestrune::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer(size));
  uint32_t got = 0;
  SFileSetFilePointer(unit, 0, nullptr, 0);
  if (!SFileReadFile(unit, buffer->data, size, &got) || got != size) return {};
  return buffer;
}

// The stored bytes of a source file read anew (raw, through a unit of their own, found as the source
// was) once RefetchDamaged has marked them missing; null when they are not fetched again.
Kestrune::Jobs::RefPtr<ManagedBuffer> RefetchStored(const HSFileJobData& source, uint32_t* refetches) {
  if (source.name.empty() || *refetches >= kDamagedRefetches) return {};
  ArchiveHandle archive = source.archive;
  IOUnit* raw = nullptr;
  if (VKAFile::OpenFromArchive(source.name.c_str(), source.key.data(), &archive, 0x400, &raw).IsError()) return {};
  Kestrune::Jobs::RefPtr<ManagedBuffer> stored;
  const uint64_t size = IOUnit::GetCompressedSize(raw);
  if (size < kMaxJobBufferSize && RefetchDamaged(raw, refetches)) {
    stored = new ManagedBuffer(static_cast<uint32_t>(size));
    uint32_t got = 0;
    SFileSetFilePointer(raw, 0, nullptr, 0);
    if (!SFileReadFile(raw, stored->data, static_cast<uint32_t>(size), &got) || got != size) stored.Reset();
  }
  IOUnit::Release(raw);
  return stored;
}

// Decodes the stored bytes through unit (redirected to them) and checks the plain bytes against the
// source's digests (when it has any). Stored bytes that fail are fetched again (RefetchStored) and
// tried anew, *stored then pointing at them (held by *again). The plain bytes; null when they stay
// wrong, with the error of the last try.
Kestrune::Jobs::RefPtr<ManagedBuffer> DecodeChecked(IOUnit* unit, const HSFileJobData& source, ManagedBuffer** stored,
                                                    Kestrune::Jobs::RefPtr<ManagedBuffer>* again) {
  uint32_t refetches = 0;
  for (;;) {
    Kestrune::Jobs::RefPtr<ManagedBuffer> plain = DecodeStored(unit, *stored);
    if (plain && (!source.digests.Any() || source.digests.Match(plain->data, plain->size))) return plain;
    if (plain) Kestrune::File::SetLastError(kSFileErrorFileInvalid);
    const int error = static_cast<int>(Kestrune::File::GetLastError());
    *again = RefetchStored(source, &refetches);
    if (!*again) {
      char archivePath[1024] = "";
      if (source.archive != 0 && SFileGetArchiveName(source.archive, archivePath, sizeof archivePath))
        NoteDamaged(archivePath, source.name);
      Kestrune::File::SetLastError(error);
      return {};
    }
    *stored = again->Get();
  }
}

}  // namespace

void DecompressJob::SetRange(uint64_t offset, uint32_t count, RepackTargetData* owner) {
  ranged_ = true;
  rangeOffset_ = offset;
  rangeCount_ = count;
  rangeOwner_ = owner;
}

bool DecompressJob::DecodeRange() {
  HSFileJobData* source = InputFile(*this, 0);
  ManagedBuffer* stored = InputBuffer(*this, 1);
  IOUnit* decoder = source != nullptr ? source->decoder : nullptr;
  if (decoder != nullptr && stored != nullptr) {
    Kestrune::Jobs::RefPtr<DecodedRange> plain(new DecodedRange(rangeCount_));
    bool decoded = false;
    {
      std::shared_lock<std::shared_mutex> shared(source->decodeLock);
      decoded = System_Vekka::DecodeStoredSectorRun(decoder, rangeOffset_, rangeCount_, stored->data, plain->data);
    }
    if (!decoded) {
      // Read through the decoder instead, with its repair of what does not decode.
      std::unique_lock<std::shared_mutex> alone(source->decodeLock);
      uint32_t got = 0;
      SetPosition(decoder, rangeOffset_);
      decoded = SFileReadFile(decoder, plain->data, rangeCount_, &got) && got == rangeCount_;
    }
    if (decoded) {
      if (source->digests.hasCRC) plain->crc = Kestrune::Hash::CRC32(0, plain->data, plain->size);
      output = plain.Get();
      return true;
    }
  }
  if (rangeOwner_) rangeOwner_->rangeLost.store(true);
  FailTransform(*this, source != nullptr ? source->file : nullptr, Transform::kDecompress,
                source != nullptr ? source->archive : 0);
  return false;
}

bool DecompressJob::Execute() {
  promised.Release();
  if (ranged_) return DecodeRange();
  HSFileJobData* source = InputFile(*this, 0);
  ManagedBuffer* stored = InputBuffer(*this, 1);
  IOUnit* unit = source != nullptr ? source->file : nullptr;
  const uint64_t plain = IOUnit::GetSize(unit);
  if (unit == nullptr || stored == nullptr || plain >= kMaxJobBufferSize) {
    ReportStatus(TooLargeStatus(unit, "DecompressJob::Execute"));
    return false;
  }
  // The unit is redirected to the stored bytes; damaged ones are read again through a unit of their own.
  Kestrune::Jobs::RefPtr<ManagedBuffer> again;
  Kestrune::Jobs::RefPtr<ManagedBuffer> buffer = DecodeChecked(unit, *source, &stored, &again);
  if (buffer) {
    output = buffer.Get();
    return true;
  }
  FailTransform(*this, unit, Transform::kDecompress, source->archive);
  return false;
}

void CompressJob::SetRange(uint32_t firstSector, RepackTargetData* owner) {
  ranged_ = true;
  firstSector_ = firstSector;
  rangeOwner_ = owner;
}

bool CompressJob::CompressRange() {
  auto* how = dynamic_cast<RangeEncodingData*>(inputs[0].Get());
  ManagedBuffer* plain = InputBuffer(*this, 1);
  if (how != nullptr && plain != nullptr && plain->size > 0) {
    const System_Vekka::SectorEncoding& encoding = how->encoding;
    const uint32_t count = (plain->size - 1) / encoding.sectorSize + 1;
    // Stored sectors are never longer than their plain bytes.
    const uint64_t room = uint64_t{count} * encoding.sectorSize;
    if (room < kMaxJobBufferSize) {
      Kestrune::Jobs::RefPtr<EncodedRange> range(new EncodedRange(static_cast<uint32_t>(room)));
      // The file's first sector decides on its own; the later ones follow what it decided.
      const uint8_t incompressible = firstSector_ == 0 ? 0 : how->incompressible;
      if (System_Vekka::EncodeSectors(encoding, plain->data, firstSector_, count, incompressible, range->data,
                                      &range->sectors)) {
        range->SetSize(range->sectors.ends.back());
        range->sectors.bytes = range->data;
        range->plain = plain;
        output = range.Get();
        return true;
      }
    }
  }
  if (rangeOwner_) rangeOwner_->rangeLost.store(true);
  FailTransform(*this, how != nullptr ? how->file : nullptr, Transform::kCompress, how != nullptr ? how->archive : 0);
  return false;
}

bool CompressJob::Execute() {
  promised.Release();
  if (ranged_) return CompressRange();
  HSFileJobData* compressor = InputFile(*this, 0);
  ManagedBuffer* plain = InputBuffer(*this, 1);
  IOUnit* unit = compressor != nullptr ? compressor->file : nullptr;
  if (unit == nullptr || plain == nullptr) {
    ReportStatus(TooLargeStatus(unit, "CompressJob::Execute"));
    return false;
  }
  SFileSetFileSize(unit, plain->size);
  // The plain bytes were checked against the source's CRC-32: the MD5 it records is theirs.
  TakeKnownMD5(unit, compressor->digests);
  // Room for the stored form: the plain size and its sector tables. The memory unit would grow a
  // smaller buffer, but by reallocating it whole for every sector.
  const uint64_t capacity = std::min<uint64_t>(IOUnit::GetSize(unit), plain->size) + plain->size / 1024 + 4096;
  if (capacity >= kMaxJobBufferSize) {
    ReportStatus(TooLargeStatus(unit, "CompressJob::Execute"));
    return false;
  }
  Kestrune::Jobs::RefPtr<ManagedBuffer> buffer(new ManagedBuffer(static_cast<uint32_t>(capacity)));
  buffer->AttachUnit(unit);
  const bool ok = RedirectToMemory(unit, buffer.Get());
  if (ok && SFileWriteFile(unit, plain->data, plain->size)) {
    const uint64_t stored = IOUnit::GetFileCompressedSize(unit);
    if (stored <= buffer->size) {
      buffer->SetSize(static_cast<uint32_t>(stored));
      output = buffer.Get();
      return true;
    }
  }
  buffer->Recount();
  FailTransform(*this, unit, Transform::kCompress);
  return false;
}

bool BlockEntryJob::Execute() {
  HSFileJobData* source = InputFile(*this, 0);
  ManagedBuffer* buffer = InputBuffer(*this, 1);
  if (source == nullptr || buffer == nullptr) return false;
  Kestrune::Jobs::RefPtr<ManagedBuffer> again;  // stored bytes fetched again
  if (source->decoder != nullptr && source->digests.Any()) {
    // The stored blocks go on as they are; their plain bytes are only checked.
    const bool right = DecodeChecked(source->decoder, *source, &buffer, &again).Get() != nullptr;
    // Nothing else uses the decoder: it goes at once, with its hold on the stored bytes.
    IOUnit::Release(source->decoder);
    source->decoder = nullptr;
    if (!right) {
      FailTransform(*this, source->file, Transform::kBlockCheck, source->archive);
      return false;
    }
  }
  buffer->AttachUnit(source->file);
  output = buffer;
  return true;
}

WriteJob::WriteJob(const char* name, const char* sourceName, const char* options, uint32_t fileListLine, float weight,
                   int64_t offset, uint32_t expectedSize)
    : InstallerJob(2, fileListLine),
      request_(new WriteRequest{name ? name : "", sourceName ? sourceName : "", options ? options : "", weight, offset,
                                expectedSize}) {}

WriteJob::~WriteJob() { delete request_; }

void WriteJob::AdvanceProgress() {
  if (!(request_->weight > 0.0f)) return;
  ProgressRangeStack& progress = GetProgressRangeStack();
  progress.PushNextRange(request_->weight);
  progress.SetFraction(1.0f);
  // A file written in ranges is named once, as its first range is written; every range moves the bar.
  if (!request_->name.empty() && rangeIndex_ == 0) {
    GetFrontEndBridge().ProgressSheetSetMessage(Kestrune::File::FindFileName(request_->name.c_str()), "{Installing%s}", 0);
  }
  progress.PopRange();
}

namespace {

// An archive with per-block digests takes the space of compressed stored bytes written as they are
// only once they are all in.
void SettleStoredBlocks(RepackTarget& target, IOUnit* handle, const char* name) {
  if (!target.TakesCompressedData() || handle == nullptr) return;
  System_Vekka::ArchiveIO* archive = IOUnit::GetOwnerArchive(handle);
  if (archive != nullptr && archive->GetMD5BlockSize() > 0 && (target.GetFileFlags(name, 0) & 0x200) != 0) {
    IOUnit::CommitAppend(handle);
  }
}

}  // namespace

void WriteJob::SetRange(uint32_t index, uint32_t count, uint32_t totalSize,
                        const Kestrune::Jobs::RefPtr<HSFileJobData>& blocks, uint32_t openFlags) {
  rangeIndex_ = index;
  rangeCount_ = count;
  totalSize_ = totalSize;
  blocks_ = blocks;
  rangeOpenFlags_ = openFlags;
}

void WriteJob::SetPositionedRange(int64_t fileOffset, bool last) {
  positioned_ = true;
  lastPositioned_ = last;
  fileOffset_ = fileOffset;
}

void WriteJob::SetPlacedAt(int64_t fileOffset, uint32_t fileFlags) {
  placed_ = true;
  fileOffset_ = fileOffset;
  placedFlags_ = fileFlags;
}

// One range of a file written in ranges: the target file is opened by the first range and closed after
// the last one, the ranges written in order. Before the file's turn among the target's writes has
// come, its ranges are held in its record, and the first write of its turn writes them. A range that
// comes before the ones ahead of it (they compress side by side) is held until they are written; the
// write of the range before it writes it. Plain bytes go into a file opened for them, so an archive
// target encodes them as they come (or takes the sectors compressed on the computing pool as they
// are); the stored blocks of a block copy go into an entry that took the source entry's information.
// A range whose chain failed before its write marks the file's ranges lost; the write that finds
// that, or whose own write fails, closes the file unfinished, and the ranges after it write nothing.
bool WriteJob::ExecuteRange(ManagedBuffer& data, RepackTargetData& slot) {
  WriteTurns& turns = slot.GetTarget()->GetWriteTurns();
  if (!turns.RangedMayWrite(slot)) {
    AdvanceProgress();
    if (!slot.rangeLost.load()) slot.HoldRange(rangeIndex_, &data);
    turns.KeepRangedWriter(slot, this, this);
    return true;
  }
  const bool written = ExecuteRangeInTurn(data, slot);
  EndRangedTurnIfOver(slot);
  return written;
}

bool WriteJob::ExecuteRangeInTurn(ManagedBuffer& data, RepackTargetData& slot) {
  using State = RepackTargetData::RangedState;
  if (slot.rangedState == State::kSkipped) return true;
  if (slot.rangedState == State::kFailed || slot.rangedState == State::kDone) return false;
  if (slot.rangeLost.load() || rangeIndex_ < slot.nextRange) {
    if (slot.rangedState == State::kOpen) slot.GetTarget()->Close(slot.GetHandle());
    slot.rangedState = State::kFailed;
    return false;
  }
  AdvanceProgress();
  if (rangeIndex_ != slot.nextRange) {
    slot.HoldRange(rangeIndex_, &data);
    return true;
  }
  for (Kestrune::Jobs::RefPtr<ManagedBuffer> next(&data); next; next = slot.TakeRange(slot.nextRange)) {
    if (!WriteNextRange(*next, slot)) return false;
    if (slot.rangedState != State::kOpen) break;
  }
  return true;
}

bool WriteJob::WriteHeldRanges(RepackTargetData& slot) {
  using State = RepackTargetData::RangedState;
  if (slot.rangedState != State::kWaiting && slot.rangedState != State::kOpen) return true;
  if (slot.rangeLost.load()) {
    if (slot.rangedState == State::kOpen) slot.GetTarget()->Close(slot.GetHandle());
    slot.rangedState = State::kFailed;
    return false;
  }
  for (Kestrune::Jobs::RefPtr<ManagedBuffer> next = slot.TakeRange(slot.nextRange); next;
       next = slot.TakeRange(slot.nextRange)) {
    if (!WriteNextRange(*next, slot)) return false;
    if (slot.rangedState != State::kOpen) break;
  }
  return true;
}

void WriteJob::EndRangedTurnIfOver(RepackTargetData& slot) {
  using State = RepackTargetData::RangedState;
  const State state = slot.rangedState;
  if (slot.turnTicket == 0 || state == State::kWaiting || state == State::kOpen) return;
  WriteTurns& turns = slot.GetTarget()->GetWriteTurns();
  turns.RangedFileEnded(slot);
  turns.Advance();
}

void WriteJob::WriteInTurn() {
  RepackTargetData* slot = dynamic_cast<RepackTargetData*>(inputs[0].Get());
  if (slot == nullptr) return;
  if (rangeCount_ > 0) {
    WriteHeldRanges(*slot);
    EndRangedTurnIfOver(*slot);
    return;
  }
  ManagedBuffer* data = InputBuffer(*this, 1);
  if (data != nullptr) WriteWhole(*data, *slot);
  turn_.Written();
}

// The plain bytes of a range decoded on the computing pool, next in the file: their CRC-32 adds to
// those of the ranges before, and before the last range is written the file's must be the source's.
// A mismatch fails as the decode of a whole file does.
bool WriteJob::CheckDecodedRange(ManagedBuffer& plain, RepackTargetData& slot) {
  const PlainDigests& expected = slot.decodedSource->digests;
  if (!expected.hasCRC) return true;
  auto* range = dynamic_cast<DecodedRange*>(&plain);
  if (range == nullptr) return false;
  slot.decodedCRC = slot.nextRange == 0 ? range->crc
                                        : static_cast<uint32_t>(crc32_combine(slot.decodedCRC, range->crc, plain.size));
  if (slot.nextRange + 1 < rangeCount_ || slot.decodedCRC == expected.crc) return true;
  Kestrune::File::SetLastError(kSFileErrorFileInvalid);
  FailTransform(*this, slot.decodedSource->file, Transform::kDecompress, slot.decodedSource->archive);
  return false;
}

// Writes the range slot.nextRange (data) into the target file, which range 0 opens and the last range
// closes.
bool WriteJob::WriteNextRange(ManagedBuffer& data, RepackTargetData& slot) {
  using State = RepackTargetData::RangedState;
  RepackTarget* target = slot.GetTarget();
  const WriteRequest& request = *request_;
  const auto fail = [&](const InstallerStatus* status) {
    if (status != nullptr) FailWithTargetStatus(*status);
    if (slot.rangedState == State::kOpen) target->Close(slot.GetHandle());
    slot.rangedState = State::kFailed;
    return false;
  };
  if (slot.nextRange == 0) {
    // A placed file's expected size is that of its stored form, checked once it is all written.
    if (!placed_ && request.expectedSize != 0xFFFFFFFFu && request.expectedSize != totalSize_) {
      InstallLog::Get().AddEntry(FormatString(
          "WARNING: writing file %s to %s. Expected size to be %d bytes but actual was %d bytes. (WriteJob::Execute)",
          request.name.c_str(), request.sourceName.c_str(), static_cast<int>(request.expectedSize),
          static_cast<int>(totalSize_)));
      slot.rangedState = State::kSkipped;
      return true;
    }
    InstallerStatus opened;
    if (placed_) {
      opened.Update(slot.OpenPlaced(fileOffset_, totalSize_, placedFlags_, request.expectedSize));
    } else {
      opened.Update(slot.OpenFile(request.name.c_str(), request.sourceName.c_str(), totalSize_, request.options.c_str(),
                                  blocks_ ? 0x400 : rangeOpenFlags_));
    }
    if (opened.code > StatusInfo) return fail(&opened);
    slot.rangedState = State::kOpen;
    if (target->TakesCompressedData() && !placed_) {
      if (blocks_) {
        SFileCopyFileInfo(slot.GetHandle(), blocks_->file);
      } else {
        SFileSetFileSize(slot.GetHandle(), totalSize_);
        // The ranges' plain bytes are checked against the source's CRC-32 before the last one is
        // written: the MD5 the source records is theirs.
        TakeKnownMD5(slot.GetHandle(), slot.plainDigests);
      }
    }
  }
  auto* encoded = dynamic_cast<EncodedRange*>(&data);
  if (slot.decodedSource && !CheckDecodedRange(encoded != nullptr && encoded->plain ? *encoded->plain : data, slot)) {
    return fail(nullptr);
  }
  InstallerStatus status;
  if (blocks_) {
    status.Update(target->Write(slot.GetHandle(), data.data, data.size, -1));
  } else {
    // Plain bytes: the target may hash them beside its writer, the buffer kept alive until it has.
    ManagedBuffer& plain = encoded != nullptr && encoded->plain ? *encoded->plain : data;
    status.Update(target->WriteEncoded(slot.GetHandle(), plain.data, plain.size,
                                       encoded != nullptr && encoded->plain ? &encoded->sectors : nullptr, &plain));
  }
  if (status.code > StatusInfo) return fail(&status);
  ++slot.nextRange;
  if (slot.nextRange < rangeCount_) return true;
  slot.rangedState = State::kDone;
  if (placed_) return FinishPlaced(slot);
  if (blocks_) SettleStoredBlocks(*target, slot.GetHandle(), request.name.c_str());
  const InstallerStatus closed = target->Close(slot.GetHandle());
  if (closed.code > StatusInfo) return FailWithTargetStatus(closed);
  return true;
}

bool WriteJob::FinishPlaced(RepackTargetData& slot) {
  using State = RepackTargetData::RangedState;
  RepackTarget* target = slot.GetTarget();
  const WriteRequest& request = *request_;
  const uint64_t stored = IOUnit::GetFileCompressedSize(slot.GetHandle());
  const InstallerStatus closed = target->Close(slot.GetHandle());
  if (closed.code > StatusInfo) {
    slot.rangedState = State::kFailed;
    return FailWithTargetStatus(closed);
  }
  // The per-block digests the archive keeps behind the file's stored bytes.
  const MD5List::Group digests = GetMD5List().Find(static_cast<uint32_t>(fileOffset_));
  const uint64_t extra = digests.Bytes();
  if (request.expectedSize != 0xFFFFFFFFu && stored != request.expectedSize) {
    // The stored form differs from the one the archive lists: left out, as a whole file would be, and
    // its place, written already, is not present.
    InstallLog::Get().AddEntry(FormatString(
        "WARNING: writing file %s to %s. Expected size to be %d bytes but actual was %d bytes. (WriteJob::Execute)",
        request.name.c_str(), request.sourceName.c_str(), static_cast<int>(request.expectedSize),
        static_cast<int>(stored + extra)));
    slot.rangedState = State::kSkipped;
    target->ForgetWritten(static_cast<uint64_t>(fileOffset_), uint64_t{request.expectedSize} + extra);
    return true;
  }
  if (extra == 0) return true;
  InstallerStatus status;
  RepackTarget::OpenResult file = target->Open(request.name.c_str(), request.sourceName.c_str(),
                                               static_cast<uint32_t>(extra), request.options.c_str(), 0x400);
  status.Update(file.status);
  if (status.code <= StatusInfo) {
    status.Update(target->Write(file.handle, digests.digests, static_cast<uint32_t>(extra),
                                fileOffset_ + static_cast<int64_t>(stored)));
    const InstallerStatus fileClosed = target->Close(file.handle);
    if (status.code <= StatusInfo) status.Update(fileClosed);
  }
  if (status.code <= StatusInfo) return true;
  slot.rangedState = State::kFailed;
  return FailWithTargetStatus(status);
}

bool WriteJob::Execute() {
  ManagedBuffer* data = InputBuffer(*this, 1);
  RepackTargetData* slot = dynamic_cast<RepackTargetData*>(inputs[0].Get());
  if (data == nullptr || slot == nullptr || slot->GetTarget() == nullptr) return false;
  if (rangeCount_ > 0) return ExecuteRange(*data, *slot);
  if (!turn_.GoOrHold(this, this)) return true;
  const bool written = WriteWhole(*data, *slot);
  turn_.Written();
  return written;
}

bool WriteJob::WriteWhole(ManagedBuffer& dataRef, RepackTargetData& slotRef) {
  ManagedBuffer* data = &dataRef;
  RepackTargetData* slot = &slotRef;
  // A range of a file whose earlier range never came or failed: the file is given up.
  if (positioned_ && slot->rangeLost.load()) return false;
  RepackTarget* target = slot->GetTarget();
  const WriteRequest& request = *request_;

  // The per-block digests the archive keeps behind the file's stored bytes.
  uint32_t extra = 0;
  MD5List& md5List = GetMD5List();
  if (!md5List.IsEmpty() && (!positioned_ || lastPositioned_)) {
    const MD5List::Group group = md5List.Find(static_cast<uint32_t>(positioned_ ? fileOffset_ : request.offset));
    if (group.count > 0) {
      const uint64_t grown = uint64_t{data->size} + group.Bytes();
      if (grown >= kMaxJobBufferSize) {
        ReportStatus(InstallerStatus(FormatLocalizedString("{File%sIsOver4GB} {ContactTechSupport} (WriteJob::Execute)",
                                                           request.name.c_str())));
        return false;
      }
      const uint32_t before = data->size;
      data->SetSize(static_cast<uint32_t>(grown));
      std::memcpy(data->data + before, group.digests, size_t{group.count} * 16);
      extra = group.count * 16;
    }
  }

  InstallerStatus status;
  if (request.expectedSize != 0xFFFFFFFFu && uint64_t{request.expectedSize} + extra != data->size) {
    InstallLog::Get().AddEntry(FormatString(
        "WARNING: writing file %s to %s. Expected size to be %d bytes but actual was %d bytes. (WriteJob::Execute)",
        request.name.c_str(), request.sourceName.c_str(), static_cast<int>(request.expectedSize),
        static_cast<int>(data->size)));
    return true;
  }

  bool result = false;
  status.Update(slot->OpenFile(request.name.c_str(), request.sourceName.c_str(), data->size, request.options.c_str()));
  const bool opened = status.code <= StatusInfo;
  if (opened) {
    IOUnit* handle = slot->GetHandle();
    // Only the archive targets hand out archived-file units; the handles of the others (plain files,
    // forks) are no entries to describe or settle.
    const bool archiveHandle = target->TakesCompressedData();
    if (archiveHandle && request.offset < 0) {
      if (data->unit != nullptr) {
        SFileCopyFileInfo(handle, data->unit);
      } else {
        SFileSetFileSize(handle, data->size);
      }
    }
    AdvanceProgress();
    status.Update(target->Write(handle, data->data, data->size, request.offset));
    SettleStoredBlocks(*target, handle, request.name.c_str());
    result = status.code <= StatusInfo;
  }
  if (!result) FailWithTargetStatus(status);
  if (!result && positioned_) slot->rangeLost.store(true);
  // The target file is closed also after a failed write; a failed open left nothing to close. A file
  // the target could not finish is no written file.
  if (opened) {
    const InstallerStatus closed = target->Close(slot->GetHandle());
    if (result && closed.code > StatusInfo) result = FailWithTargetStatus(closed);
  }
  return result;
}
