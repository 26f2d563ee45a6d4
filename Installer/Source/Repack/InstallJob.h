// The install jobs' common ground: the base class of every job of a repack chain, the data records
// passed between them, the job tags and the error log of the graph builders.
//
// A job reports a failure in one of two ways. Hard: it pushes an error status onto the installer
// state's status queue and returns false; its successor then gets the empty placeholder and is
// skipped, and so is every later job of the chain. Soft (only for targets that tolerate errors): it
// writes a warning into the install log, lets go of its successor and returns false, so the chain ends
// there and nothing is reported.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/ThreadSafeQueue.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Status/InstallerStatus.h"

class RepackTarget;

// The tags of the install jobs.
namespace InstallJobTags {
inline constexpr uint32_t kRead = Kestrune::Jobs::MakeTag("read");
inline constexpr uint32_t kMigrationRead = Kestrune::Jobs::MakeTag("mird");
inline constexpr uint32_t kDecompress = Kestrune::Jobs::MakeTag("dcmp");
inline constexpr uint32_t kCompress = Kestrune::Jobs::MakeTag("cmpr");
inline constexpr uint32_t kBlockEntry = Kestrune::Jobs::MakeTag("blke");
inline constexpr uint32_t kWrite = Kestrune::Jobs::MakeTag("writ");
inline constexpr uint32_t kPatchSetup = Kestrune::Jobs::MakeTag("psup");
inline constexpr uint32_t kPatch = Kestrune::Jobs::MakeTag("ptch");
inline constexpr uint32_t kCopyPatch = Kestrune::Jobs::MakeTag("cppt");
inline constexpr uint32_t kOggToWav = Kestrune::Jobs::MakeTag("ogwa");
inline constexpr uint32_t kZeroWrite = Kestrune::Jobs::MakeTag("zwrt");
}  // namespace InstallJobTags

// Buffers are 32-bit: a file of this size or more cannot travel through a chain.
inline constexpr uint64_t kMaxJobBufferSize = 0xFFFFFFFFull;

class InstallerJob : public Kestrune::Jobs::Job {
 public:
  struct ErrorContext {
    Kestrune::Util::ThreadSafeQueue<InstallerStatus>* statusQueue;
    uint32_t fileListLine;
    // The epoch of the installer state's jobs that the job belongs to, from its making to its end.
    uint64_t epoch;
  };

  // The status queue is the installer state's.
  InstallerJob(int32_t inputCount, uint32_t fileListLine);
  uint64_t GetEpoch() const { return errorContext_->epoch; }
  ~InstallerJob() override;

  uint32_t GetFileListLine() const { return errorContext_->fileListLine; }
  // Pushes a copy of the status (code 2 or above) onto the status queue.
  void ReportStatus(const InstallerStatus& status);
  // Ends the chain here: lets go of the successor and writes the text into the install log.
  void SkipWithWarning(const char* text);
  // True when the installer state's current repack target tolerates failures.
  static bool CurrentTargetToleratesErrors();
  // A target's failure to open, write or close a file: a warning for a target that tolerates errors,
  // else the status is reported. Returns false, the job's result.
  bool FailWithTargetStatus(const InstallerStatus& status);

  // Tests send statuses elsewhere.
  void SetStatusQueue(Kestrune::Util::ThreadSafeQueue<InstallerStatus>* queue) { errorContext_->statusQueue = queue; }

 private:
  ErrorContext* errorContext_;
};

// Bytes held by the data buffers of all chains, with the bytes that queued reads are about to read (what
// the producers of jobs bound, beside the job count).
int64_t GetJobBufferBytesInFlight();
// The most bytes in flight seen since the last reset (what a budget actually held).
int64_t GetJobBufferBytesPeak();
void ResetJobBufferBytesPeak();
// Adds to (or, negative, takes from) the bytes that queued reads will read.
void AddPendingReadBytes(int64_t bytes);

// Bytes a job will allocate for its output when it runs, counted among the bytes in flight from the
// chain's building until then (or until the job is dropped unrun), so the byte budget bounds what the
// queued chains will hold, not only what they hold now.
class PromisedBytes {
 public:
  PromisedBytes() = default;
  PromisedBytes(const PromisedBytes&) = delete;
  PromisedBytes& operator=(const PromisedBytes&) = delete;
  ~PromisedBytes() { Release(); }
  // Replaces an earlier promise.
  void Promise(uint64_t bytes);
  void Release();

 private:
  int64_t bytes_ = 0;
};

// The bytes of one file on their way down a chain, with the archived-file unit that describes them
// (the source file of a block copy, the compressor of compressed bytes), owned.
class ManagedBuffer : public Kestrune::Jobs::JobData, public Kestrune::Util::Buffer<0, unsigned char> {
 public:
  ManagedBuffer() = default;
  // An array of count bytes (null for 0), filled by the job that makes it.
  explicit ManagedBuffer(uint32_t count);
  ~ManagedBuffer() override;

  // Reallocates to count bytes, keeping the first ones (0 frees the array).
  void SetSize(uint32_t count);
  // Takes a new reference to source as the travelling unit; an earlier one is released.
  void AttachUnit(IOUnit* source);
  // Brings the count of bytes in flight up to date after the array was resized from outside (by a
  // memory unit written over the buffer).
  void Recount();

  IOUnit* unit = nullptr;

 private:
  uint32_t accounted_ = 0;
};

// The stored form of one range of a file written in ranges, compressed on the computing pool: the
// stored sectors (the buffer's bytes) with their table entries and checksums, and the plain bytes they
// were made from, which the target file still takes in (its entry's digests are made from them).
class EncodedRange : public ManagedBuffer {
 public:
  explicit EncodedRange(uint32_t count) : ManagedBuffer(count) {}
  Kestrune::Jobs::RefPtr<ManagedBuffer> plain;
  System_Vekka::EncodedSectors sectors;
};

// What the plain bytes of a chain's source file must hash to: the CRC-32 and MD5 the source archive
// records for it, and the MD5 the repack names. A digest not known is not checked.
struct PlainDigests {
  bool hasCRC = false;
  bool hasMD5 = false;
  bool hasNamedMD5 = false;
  uint32_t crc = 0;
  uint8_t md5[16] = {};
  uint8_t namedMD5[16] = {};

  bool Any() const { return hasCRC || hasMD5 || hasNamedMD5; }
  // The digests of the source unit's entry and the repack's MD5 (all zero for none). Files whose
  // entry describes other bytes than their plain content (patch files) record nothing checked.
  static PlainDigests Of(IOUnit* source, const uint8_t* namedMD5);
  // Whether the whole file's plain bytes match every known digest. The recorded MD5 is hashed only
  // when no CRC-32 is recorded (one recorded digest finds damage); a named MD5 always is.
  bool Match(const uint8_t* data, uint32_t size) const;
  // Whether a check hashes the MD5 (the recorded one only without a recorded CRC-32).
  bool HashesMD5() const { return hasNamedMD5 || (hasMD5 && !hasCRC); }
};

// The digests of a file's plain bytes taken piece by piece, in order (a file read in ranges), checked
// against what they must be once the last piece is in.
class RunningDigests {
 public:
  // Takes the next piece into the digests that expected checks (and only those).
  void Update(const PlainDigests& expected, const uint8_t* data, uint32_t size);
  // Takes the CRC-32 of all the pieces, added up elsewhere (for a check that hashes no MD5).
  void TakeCRC(uint32_t crc);
  bool Match(const PlainDigests& expected);

 private:
  bool started_ = false;
  uint32_t crc_ = 0;
  Kestrune::Hash::MD5Context md5_;
};

// Whether the unit's stored bytes (read raw) are its plain bytes: neither compressed, enciphered nor
// wrapped, and as long as the file.
bool StoredFormIsPlain(IOUnit* unit);

namespace Kestrune::Thread {
class SideWorker;
}
class HSFileJobData;

// The shares of a block copy's plain bytes that the reads of its ranges hand over, decoded for its
// digests on threads of their own, so that the reading thread goes on reading while they decode; the
// read of the last range waits for them (Finish) before it checks the digests. Without units of their
// own, one thread decodes the shares in order through the source's decoding unit into its running
// digests. With them (units of the same file, one for each thread; for a check by the CRC-32 alone),
// the shares go to the threads in turn, and Finish adds the shares' CRC-32s up in order.
class RangeDigester {
 public:
  RangeDigester(HSFileJobData& source, std::vector<IOUnit*> decoders);
  RangeDigester(const RangeDigester&) = delete;
  RangeDigester& operator=(const RangeDigester&) = delete;
  // Ends after the pieces being decoded (the shares still waiting are dropped) and releases the units.
  ~RangeDigester();

  // Queues the share of count plain bytes at offset (decoded here when no thread can be started);
  // false once a share did not decode.
  bool Add(uint64_t offset, uint64_t count);
  // Waits until every share handed over is decoded; false when one did not decode.
  bool Drain();
  // Drain, then (with units of their own) the shares' CRC-32s, added up in order, go into the running
  // digests: called once, by the read of the last range.
  bool Finish();

 private:
  struct Share {
    uint64_t offset = 0;
    uint64_t count = 0;
    uint32_t crc = 0;
  };
  struct Worker {
    std::unique_ptr<Kestrune::Thread::SideWorker> thread;
    IOUnit* decoder = nullptr;
  };
  bool Decode(IOUnit* decoder, Share& share);

  HSFileJobData& source_;
  std::vector<IOUnit*> decoders_;  // owned; empty: in order through the source's decoder
  // Every share handed over, in order (the reading thread's; a thread writes only its share's CRC-32,
  // read once the threads are drained).
  std::deque<Share> shares_;
  std::atomic<bool> failed_{false};
  bool started_ = false;
  std::vector<Worker> workers_;
  size_t next_ = 0;  // the worker of the next share
};

// An open archived file: the source file of a read, or a target's compressor stream.
class HSFileJobData : public Kestrune::Jobs::JobData {
 public:
  HSFileJobData() = default;
  ~HSFileJobData() override;

  IOUnit* file = nullptr;
  // Of a source file: what its plain bytes must hash to, checked by the job that first holds them.
  PlainDigests digests;
  // Of a source file: how it was found (name, its MD5 key or all zero, archive or 0), so that stored
  // bytes its checks refuse can be read again through a unit of their own.
  std::string name;
  std::array<uint8_t, 16> key{};
  ArchiveHandle archive = 0;
  // Of a block copy's source whose stored form is not plain: a second unit that decodes the stored
  // bytes for the check (null when nothing is checked).
  IOUnit* decoder = nullptr;
  // Of a source read in ranges (a decoding unit): the digests of the ranges read so far.
  RunningDigests running;
  // Of a block copy read in ranges whose stored form is not plain: the threads that decode the ranges'
  // shares of the plain bytes for the digests (made before the first range is queued).
  std::unique_ptr<RangeDigester> digester;
  // Of a source whose ranges are decoded on the computing pool (file: the stored bytes, decoder: the
  // unit whose table and key decode them): the decodes share it, a read through the decoder (the
  // repair of a run that did not decode) holds it alone.
  std::shared_mutex decodeLock;
};

// The plain bytes of one range decoded on the computing pool, with their CRC-32 (when the source's
// digests check one): the ranges' CRCs add up in order as they are written.
class DecodedRange : public ManagedBuffer {
 public:
  explicit DecodedRange(uint32_t count) : ManagedBuffer(count) {}
  uint32_t crc = 0;
};

// How a file written in ranges is compressed for its target archive, shared by its ranges'
// compress jobs: the target's compressor stream (file) and its sector rule, and whether the file's
// first sector found its data incompressible (worked out before the first range, so every range
// compresses as the one writer of the file would).
class RangeEncodingData : public HSFileJobData {
 public:
  System_Vekka::SectorEncoding encoding;
  uint8_t incompressible = 0;
};

// The target a write job writes into and the handle of the file it opened there.
class RepackTargetData : public Kestrune::Jobs::JobData {
 public:
  struct Slot {
    RepackTarget* target;
    IOUnit* handle;
  };

  explicit RepackTargetData(RepackTarget* target);
  ~RepackTargetData() override;

  // Where a file written in ranges stands: every range's write job shares this record, and only the
  // writing thread changes it (the install thread reads it once no job runs).
  enum class RangedState { kWaiting, kOpen, kDone, kFailed, kSkipped };

  RepackTarget* GetTarget() const { return slot_->target; }
  IOUnit* GetHandle() const { return slot_->handle; }
  // Opens the output in the target (open flags 0x400, the stored bytes as they are, unless said
  // otherwise); the handle is kept whatever the status.
  InstallerStatus OpenFile(const char* name, const char* sourceName, uint32_t size, const char* options,
                           uint32_t openFlags = 0x400);
  // Opens the writer of a file placed at offset of the target (RepackTarget::OpenPlaced); the handle is
  // kept whatever the status.
  InstallerStatus OpenPlaced(int64_t offset, uint32_t size, uint32_t flags, uint64_t room);

  std::atomic<RangedState> rangedState{RangedState::kWaiting};
  // The range the next write must carry.
  uint32_t nextRange = 0;
  // The file's turn among the target's writes (WriteTurns; 0: the file takes no turn).
  uint64_t turnTicket = 0;
  // Set by a job of any range whose chain failed before its write: that range never comes, so the
  // file cannot be finished.
  std::atomic<bool> rangeLost{false};
  // Of a file whose ranges are decoded on the computing pool: the source (whose digests the file must
  // match) and the CRC-32 of the ranges written so far, checked before the last one is written.
  Kestrune::Jobs::RefPtr<HSFileJobData> decodedSource;
  uint32_t decodedCRC = 0;
  // The digests the source records of the file's plain bytes (a pass-through's), checked range by range:
  // the writer takes the MD5 from there (TakeKnownMD5).
  PlainDigests plainDigests;
  // Ranges that arrived before the ones ahead of them (their compressions end in any order), kept
  // until they are next; handed out under the lock.
  void HoldRange(uint32_t index, ManagedBuffer* data);
  Kestrune::Jobs::RefPtr<ManagedBuffer> TakeRange(uint32_t index);
  void DropHeldRanges();

 private:
  Slot* slot_;
  std::mutex heldLock_;
  std::map<uint32_t, Kestrune::Jobs::RefPtr<ManagedBuffer>> held_;
};

// The full path of "InstallerErrors.log" (the shared user data folder's Kestrune/InstallerErrors/),
// worked out once.
const char* GetInstallerErrorsLogPath();
// Appends one line to it on log channel 0.
void WriteInstallerErrorsLog(const char* text);
