/*
 * Holds what the jobs of an install chain share: the pool each job type runs on, the way a job
 * reports its status, the count of buffer memory in use, the digest checks on decoded bytes, and
 * the open target with its handle and held ranges. Promised bytes and ManagedBuffer sizes feed one
 * atomic counter, so whoever adds to it must later take off exactly the same amount. A job joins
 * an epoch when it is made and leaves it when destroyed, and an error reported in between marks
 * that epoch as failed.
 */
#include "Repack/InstallJob.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/JobEpochs.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Log.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Operations/InstallLog.h"
#include "Platform/LargeBlocks.h"
#include "Repack/RepackTarget.h"

namespace {

// The bytes the chain buffers hold and the bytes queued jobs promise, in one count: a job that turns
// its promise into a buffer moves bytes between the two, and two counts read one after the other could
// see them in both.
std::atomic<int64_t> bufferBytesInFlight{0};
std::atomic<int64_t> bytesPeak{0};

// Adds change to the bytes in flight and notes a new peak.
void CountBytesInFlight(int64_t change) {
  // fetch_add returns the value before the addition, so change is added again to get the count as
  // this call left it.
  const int64_t now = bufferBytesInFlight.fetch_add(change, std::memory_order_relaxed) + change;
  if (change <= 0) return;
  int64_t peak = bytesPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends as soon as another thread has noted a value
  // at least as high. With now at 500 and a peak raised meanwhile from 300 to 600, nothing is
  // stored.
  while (now > peak && !bytesPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// The pools of the job types: reading, computing, writing.
const InstallJobTypeRegistration registerRead(InstallJobTags::kRead, InstallerJobController::kPoolReading);
const InstallJobTypeRegistration registerMigrationRead(InstallJobTags::kMigrationRead,
                                                       InstallerJobController::kPoolWriting);
const InstallJobTypeRegistration registerDecompress(InstallJobTags::kDecompress, InstallerJobController::kPoolComputing);
const InstallJobTypeRegistration registerCompress(InstallJobTags::kCompress, InstallerJobController::kPoolComputing);
const InstallJobTypeRegistration registerPatchSetup(InstallJobTags::kPatchSetup, InstallerJobController::kPoolComputing);
const InstallJobTypeRegistration registerPatch(InstallJobTags::kPatch, InstallerJobController::kPoolComputing);
const InstallJobTypeRegistration registerOggToWav(InstallJobTags::kOggToWav, InstallerJobController::kPoolComputing);
const InstallJobTypeRegistration registerBlockEntry(InstallJobTags::kBlockEntry, InstallerJobController::kPoolComputing);
const InstallJobTypeRegistration registerWrite(InstallJobTags::kWrite, InstallerJobController::kPoolWriting);
const InstallJobTypeRegistration registerZeroWrite(InstallJobTags::kZeroWrite, InstallerJobController::kPoolWriting);

}  // namespace

// The epoch is picked when the job is made, not when it runs, and the Join here is paired with the
// Leave in the destructor.
InstallerJob::InstallerJob(int32_t inputCount, uint32_t fileListLine)
    : Kestrune::Jobs::Job(inputCount),
      errorContext_(new ErrorContext{&GetInstallerState().statusQueue, fileListLine,
                                     GetJobEpochs().ForNewJob()}) {
  GetJobEpochs().Join(errorContext_->epoch);
}

InstallerJob::~InstallerJob() {
  // Leave comes first because it reads the epoch out of the context deleted next.
  GetJobEpochs().Leave(errorContext_->epoch);
  delete errorContext_;
}

void InstallerJob::ReportStatus(const InstallerStatus& status) {
  // Noted before the job ends, so nothing waiting for its epoch takes the epoch for done well.
  if (status.IsError()) GetJobEpochs().Failed(errorContext_->epoch);
  if (errorContext_->statusQueue != nullptr) errorContext_->statusQueue->Push(status);
}

void InstallerJob::SkipWithWarning(const char* text) {
  // The rest of the chain is let go and only the install log hears of it: no status is pushed and
  // the epoch is not marked as failed.
  successor.Reset();
  InstallLog::Get().AddEntry(text != nullptr ? text : "");
}

bool InstallerJob::CurrentTargetToleratesErrors() {
  RepackTarget* target = GetInstallerState().GetRepackTarget();
  // Without a current target errors are not tolerated, so they get reported.
  return target != nullptr && target->ToleratesErrors();
}

// The result is false on both paths, so a job can return this call directly as its own failure.
bool InstallerJob::FailWithTargetStatus(const InstallerStatus& status) {
  if (CurrentTargetToleratesErrors()) {
    SkipWithWarning(status.message.c_str());
  } else {
    ReportStatus(status);
  }
  return false;
}

int64_t GetJobBufferBytesInFlight() { return bufferBytesInFlight.load(std::memory_order_relaxed); }

void AddPendingReadBytes(int64_t bytes) { CountBytesInFlight(bytes); }

int64_t GetJobBufferBytesPeak() { return bytesPeak.load(std::memory_order_relaxed); }
// The new peak starts at the bytes still in flight, not at zero, since buffers alive now belong to
// the next measurement too.
void ResetJobBufferBytesPeak() { bytesPeak.store(GetJobBufferBytesInFlight(), std::memory_order_relaxed); }

void PromisedBytes::Promise(uint64_t bytes) {
  // A second promise replaces the first instead of adding to it. The size is capped before the
  // cast, and the capped value is what Release later takes back.
  Release();
  bytes_ = static_cast<int64_t>(std::min<uint64_t>(bytes, kMaxJobBufferSize));
  AddPendingReadBytes(bytes_);
}

void PromisedBytes::Release() {
  if (bytes_ != 0) AddPendingReadBytes(-bytes_);
  // Zeroed so that a repeated Release takes nothing off the shared count twice.
  bytes_ = 0;
}

namespace {

// Chain buffers above the largest range come from the system and go back to it when freed: the
// allocator would otherwise keep whole files' buffers for the threads that freed them.
constexpr size_t kLargestHeapBuffer = 8u << 20;

}  // namespace

ManagedBuffer::ManagedBuffer(uint32_t count) : Kestrune::Util::Buffer<0, unsigned char>(count) {
  // A function-local static, so the allocator is set up once, by the first buffer made, even when
  // several threads make buffers at the same moment.
  static const bool returned = Kestrune::Platform::ReturnLargeBlocksToTheSystem(kLargestHeapBuffer);
  (void)returned;
  Recount();
}

ManagedBuffer::~ManagedBuffer() {
  // Takes off what was last counted rather than the current size, so the shared count balances
  // even if the two differ.
  CountBytesInFlight(-static_cast<int64_t>(accounted_));
  IOUnit::Release(unit);
}

void ManagedBuffer::SetSize(uint32_t count) {
  Resize(count);
  Recount();
}

void ManagedBuffer::Recount() {
  // Signed 64-bit arithmetic lets a shrink come out negative: going from 1000 bytes to 400 adds
  // -600, while growing from 0 to 1000 adds 1000 and may raise the peak.
  const int64_t change = static_cast<int64_t>(size) - static_cast<int64_t>(accounted_);
  CountBytesInFlight(change);
  accounted_ = size;
}

void ManagedBuffer::AttachUnit(IOUnit* source) {
  // Copied before the old unit is released, so passing the buffer's own unit still copies a live
  // object. A null source just clears the unit.
  IOUnit* copy = source != nullptr ? new IOUnit(*source) : nullptr;
  IOUnit::Release(unit);
  unit = copy;
}

HSFileJobData::~HSFileJobData() {
  // The digester's thread reads through the decoder: it ends first.
  digester.reset();
  IOUnit::Release(file);
  IOUnit::Release(decoder);
}

// Collects the digests the plain bytes have to match. The caller's named MD5 is kept for any
// source, even a loose file; the archive's own CRC and MD5 are added only for ordinary entries,
// not for patch, metadata or delete-marker ones. A digest of all zeros counts as not recorded.
PlainDigests PlainDigests::Of(IOUnit* source, const uint8_t* named) {
  PlainDigests digests;
  if (named != nullptr) {
    for (int i = 0; i < 16; ++i) digests.hasNamedMD5 = digests.hasNamedMD5 || named[i] != 0;
    if (digests.hasNamedMD5) std::memcpy(digests.namedMD5, named, 16);
  }
  const IOUnitObject* object = source != nullptr ? source->Object() : nullptr;
  if (object == nullptr || IOUnit::GetOwnerArchive(source) == nullptr) return digests;
  const System_Vekka::VKAFileEntry& entry = object->entry;
  if (entry.patchBit != 0 || (entry.flags & (System_Vekka::kFileMetadataMask | System_Vekka::kFileDeleteMarker)) != 0) {
    return digests;
  }
  digests.crc = entry.crc;
  digests.hasCRC = entry.crc != 0;
  for (int i = 0; i < 16; ++i) digests.hasMD5 = digests.hasMD5 || entry.md5[i] != 0;
  if (digests.hasMD5) std::memcpy(digests.md5, entry.md5, 16);
  return digests;
}

// With no digest recorded the data passes unchecked. One MD5 pass serves both comparisons, and the
// archive's MD5 decides only where the entry has no CRC.
bool PlainDigests::Match(const uint8_t* data, uint32_t size) const {
  if (hasCRC && Kestrune::Hash::CRC32(0, data, size) != crc) return false;
  if (HashesMD5()) {
    Kestrune::Hash::MD5Context context;
    Kestrune::Hash::MD5Init(&context);
    Kestrune::Hash::MD5Update(&context, data, size);
    uint8_t digest[16];
    Kestrune::Hash::MD5Final(&context, digest);
    if (hasNamedMD5 && std::memcmp(digest, namedMD5, 16) != 0) return false;
    if (hasMD5 && !hasCRC && std::memcmp(digest, md5, 16) != 0) return false;
  }
  return true;
}

// The pieces have to arrive in file order, as both digests carry on from the bytes before.
void RunningDigests::Update(const PlainDigests& expected, const uint8_t* data, uint32_t size) {
  if (!started_) {
    Kestrune::Hash::MD5Init(&md5_);
    started_ = true;
  }
  if (expected.hasCRC) crc_ = Kestrune::Hash::CRC32(crc_, data, size);
  if (expected.HashesMD5()) Kestrune::Hash::MD5Update(&md5_, data, size);
}

void RunningDigests::TakeCRC(uint32_t crc) {
  if (!started_) {
    Kestrune::Hash::MD5Init(&md5_);
    started_ = true;
  }
  // Replaces the running CRC instead of combining with it, so the value given has to cover all the
  // bytes up to here.
  crc_ = crc;
}

bool RunningDigests::Match(const PlainDigests& expected) {
  // For an empty file no Update has run, so the MD5 is started here and the digest of zero bytes
  // is compared.
  if (!started_) Kestrune::Hash::MD5Init(&md5_);
  if (expected.hasCRC && crc_ != expected.crc) return false;
  uint8_t digest[16];
  Kestrune::Hash::MD5Final(&md5_, digest);
  started_ = false;
  if (expected.hasNamedMD5 && std::memcmp(digest, expected.namedMD5, 16) != 0) return false;
  return !(expected.hasMD5 && !expected.hasCRC && std::memcmp(digest, expected.md5, 16) != 0);
}

// True when the stored bytes can be used as the file's content without decoding. Both tests must
// hold: an entry of 5000 bytes stored as 5000 with none of the masked flags is plain, one stored
// as 3100 is not.
bool StoredFormIsPlain(IOUnit* unit) {
  const IOUnitObject* object = unit != nullptr ? unit->Object() : nullptr;
  if (object == nullptr) return false;
  // A loose file on disk is read as it is.
  if (IOUnit::GetOwnerArchive(unit) == nullptr) return true;
  const System_Vekka::VKAFileEntry& entry = object->entry;
  constexpr uint32_t kTransformed = System_Vekka::kFileCompressMask | System_Vekka::kFileCipherMask |
                                    System_Vekka::kFileMetadataMask | System_Vekka::kFileSectorChecksums;
  return (entry.flags & kTransformed) == 0 && entry.storedSize == entry.size;
}

RepackTargetData::RepackTargetData(RepackTarget* target) : slot_(new Slot{target, nullptr}) {}

// Deletes the slot only; the target it points to is not released here.
RepackTargetData::~RepackTargetData() { delete slot_; }

InstallerStatus RepackTargetData::OpenFile(const char* name, const char* sourceName, uint32_t size, const char* options,
                                           uint32_t openFlags) {
  if (slot_->target == nullptr) return InstallerStatus("Repack target was unspecified. (RepackTargetData::OpenFile)");
  RepackTarget::OpenResult result = slot_->target->Open(name, sourceName, size, options, openFlags);
  // The handle is kept whatever the status says, so a caller has to go by the returned status.
  slot_->handle = result.handle;
  return result.status;
}

InstallerStatus RepackTargetData::OpenPlaced(int64_t offset, uint32_t size, uint32_t flags, uint64_t room) {
  if (slot_->target == nullptr) return InstallerStatus("Repack target was unspecified. (RepackTargetData::OpenPlaced)");
  RepackTarget::OpenResult result = slot_->target->OpenPlaced(offset, size, flags, room);
  slot_->handle = result.handle;
  return result.status;
}

void RepackTargetData::HoldRange(uint32_t index, ManagedBuffer* data) {
  std::lock_guard<std::mutex> guard(heldLock_);
  // A buffer held earlier under the same index is replaced.
  held_[index] = data;
}

Kestrune::Jobs::RefPtr<ManagedBuffer> RepackTargetData::TakeRange(uint32_t index) {
  std::lock_guard<std::mutex> guard(heldLock_);
  auto found = held_.find(index);
  if (found == held_.end()) return {};
  // Moved out before the erase, so the map's reference passes to the caller and a second take of
  // the index finds nothing.
  Kestrune::Jobs::RefPtr<ManagedBuffer> data = std::move(found->second);
  held_.erase(found);
  return data;
}

void RepackTargetData::DropHeldRanges() {
  // Declared before the guard and so destroyed after it: the buffers are freed once the lock is
  // open again, and other threads do not wait for that.
  std::map<uint32_t, Kestrune::Jobs::RefPtr<ManagedBuffer>> dropped;
  std::lock_guard<std::mutex> guard(heldLock_);
  dropped.swap(held_);
}

const char* GetInstallerErrorsLogPath() {
  static char path[1025];
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Kestrune::System::GetSharedUserDataFolder(path, sizeof(path))) path[0] = 0;
    Kestrune::File::JoinPath(path, sizeof(path), path, "Kestrune");
    Kestrune::File::JoinPath(path, sizeof(path), path, "InstallerErrors");
    Kestrune::File::JoinPath(path, sizeof(path), path, "InstallerErrors.log");
  });
  return path;
}

// The text goes in as an argument, not as the format, so percent signs in it are written as they
// are.
void WriteInstallerErrorsLog(const char* text) { Kestrune::Log::Printf(0, GetInstallerErrorsLogPath(), "%s\n", text); }
