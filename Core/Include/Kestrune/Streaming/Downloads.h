// The streamed read path and the background downloads behind it.
//
// A read of a streamed file takes what the store holds in as few store reads as possible, queues the
// missing chunks on work queue 0 (runs of up to 8 contiguous chunks, one request each) before it reads
// the local ones, and then takes every remaining piece from wherever its chunk state points. Two
// download threads ("Stream BG DL 0" and "Stream BG DL 1") serve the eight work queues by a fixed order
// of precedence and write what they fetch into the file's store.
//
// FetchRange and DownloadRangeAndWait let the archive library ask for byte ranges ahead of use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Sync.h"

namespace Kestrune::Streaming {

// Told when every download a caller asked for has ended. The creator holds one reference; every queued
// download holds one more. Release at 0 calls Complete (the callback is not deleted by that: its owner
// deletes it). A failed download clears the success flag before it releases its reference.
class CompletionCallback {
 public:
  CompletionCallback() = default;
  virtual ~CompletionCallback() = default;
  CompletionCallback(const CompletionCallback&) = delete;
  CompletionCallback& operator=(const CompletionCallback&) = delete;
  virtual void Complete() = 0;

  void AddReference() { references.fetch_add(1); }
  void Release() {
    if (references.fetch_sub(1) == 1) Complete();
  }

  std::atomic<uint8_t> success{1};
  std::atomic<int32_t> references{1};
};

// A callback that signals an event when complete.
class FileCompletionCallback : public CompletionCallback {
 public:
  FileCompletionCallback() { Thread::CreateEvent(&event); }
  ~FileCompletionCallback() override { Thread::CloseEvent(&event); }
  void Complete() override { Thread::SignalEvent(&event); }
  Thread::Event event;
};

// The status block of DownloadRangeAndWait.
struct DownloadStatus {
  uint64_t budget = 0;  // in: bytes that may be fetched; out: what is left of them
  uint32_t status = 0;  // 0 done or nothing to do, 1 the budget stopped some downloads, 2 failed
};

// Queues the range's missing chunks on a queue; the callback (one reference passed by the caller, always
// given back) completes after the last of them, at once when nothing was missing. False when the handle
// is not streamed or no records could be built.
bool FetchRange(File::PosixFile* handle, uint64_t offset, uint32_t length, uint32_t queue, CompletionCallback* callback);
// Queues the range's missing chunks within the byte budget and waits for them, and for the chunks of the
// range that other downloads have in transit. False when a download failed (status 2).
bool DownloadRangeAndWait(File::PosixFile* handle, uint64_t offset, uint32_t length, uint32_t queue,
                          DownloadStatus* status);
// Queues one download of the record's fetch range and raises its chunks to queued. Nothing is queued
// while the download threads stop or for a handle that is not streamed; a record for queues 4 to 6 while
// the background group is off fails at once (its callback, when given, completes with failure). True
// when the record was queued.
bool QueueChunkDownload(File::PosixFile* handle, uint32_t queue, const ChunkRecord& record, CompletionCallback* callback,
                        int16_t requestId);
bool QueueFileChunkDownload(StreamedFile* file, uint32_t queue, const ChunkRecord& record,
                            CompletionCallback* callback, int16_t requestId);

// Downloads the record's fetch range into the store. Only the chunks this call raised to downloading are
// set back when it fails.
bool DownloadChunk(StreamedFile* file, const ChunkRecord& record, int16_t requestId);

// Background group (queues 4 to 6) on or off. Off fails the records waiting in queues 3 to 7 and stops
// the meters (reset: clears them).
void SetBackgroundDownloads(bool enable, bool resetMeters);
bool GetBackgroundDownloads();
// Fails every record of a queue: its callback completes with failure and its chunks go back to
// unchecked. The records stay and are dropped when popped.
void CancelQueue(uint32_t queue);

// The order in which the download threads pop the queues: group 0 (queues 0, 1, 2) by its rotation,
// queue 3, group 1 (queues 4, 5, 6, only with the background group on) by its rotation, queue 7. A
// rotation steps through {0, 1, 0, 2, 0, 1}. Gives the queue to pop, or -1 when every queue served is
// empty; the rotations advance as the steps are tried.
struct QueueRotation {
  uint8_t group[2] = {0, 0};
};
int32_t SelectWorkQueue(const std::array<size_t, kWorkQueueCount>& lengths, bool backgroundGroup,
                        QueueRotation* rotation);

// Starts the download threads (InitializeStreaming) and stops them (ShutdownStreaming): the records the
// queues still hold are failed with their chunks reset, and transfers in flight are ended.
bool StartDownloadThreads();
void StopDownloadThreads();

// Serves a read of [offset, offset + count) of a streamed file (inside the file): the store's bytes,
// then the missing chunks fetched through queue 0 or read directly. path names the file in errors.
bool ReadStreamedRange(StreamedFile* file, const char* path, void* buffer, uint64_t offset, uint32_t count);

// The latest downloads' bytes stay in memory for the readers that come for them, so a reader that
// waits at the download's front (or follows close behind it) takes its bytes from there instead of
// reading them back from the store (the store is the copy a later pass or the next start takes up,
// not the way bytes reach the reader). A download of at most kRecentSlotBytes receives into a slot of its own
// (page-aligned, TakeDownloadSlot; null when the length is above a slot's); once its bytes are written
// into the store and their chunks are local, the commit publishes the slot under the streaming mutex
// (PublishDownloadSlot), or lets it go (ReleaseDownloadSlot). Readers copy out of published slots
// under the streaming mutex, as they read the store, for ranges that are present in the store of the
// generation the slot was published for (CopyRecentDownload; false unless the whole range is held).
// Bytes marked missing, and a record that goes, are forgotten (ForgetRecentDownloads; length 0: all of
// the file's). A new download takes an empty slot, then one a reader has copied out whole, then a new
// one up to kRecentSlots (the read-ahead window and the two downloads in flight), then the oldest.
constexpr uint32_t kRecentSlotBytes = 4u << 20;
constexpr uint32_t kRecentSlots = 18;
constexpr uint32_t kDirectAlignment = 4096;
uint8_t* TakeDownloadSlot(uint32_t length, int32_t* slot);
void PublishDownloadSlot(int32_t slot, const StreamedFile* file, uint64_t generation, uint64_t offset,
                         uint32_t length);
void ReleaseDownloadSlot(int32_t slot);
bool CopyRecentDownload(const StreamedFile* file, uint64_t generation, void* destination, uint64_t offset,
                        uint64_t length);
void ForgetRecentDownloads(const StreamedFile* file, uint64_t offset, uint64_t length);
// Once the downloads have stopped (StopDownloadThreads): the slots' memory goes back to the system.
void FreeRecentDownloads();

// Told, on the reading thread, when a streamed read has waited on the network for the notice time
// (Storage::GetWaitNoticeTime), once per read, with the origin of the server it waits for
// (URL::ServerOrigin); and told again with null when such a read got its bytes or gave up.
using NetworkWaitListener = void (*)(const char* server);
void SetNetworkWaitListener(NetworkWaitListener listener);

// Stops the transfers of streamed files: the ones under way end at once and no new one starts until
// the stop is lifted (the user stopped the run; a read then fails instead of waiting).
void StopTransfers(bool stop);

// While on (off at start), reads that go on into missing bytes have the next 64 MiB of their file
// queued ahead of them in requests of 4 MiB, below the reads' own prefetch: for readers that take a
// file from its start to its end, as an install does.
void SetReadAhead(bool on);

// Whether an open file is a partial file still being filled: for a streamed handle, the tail of its
// store's data file on disk tells; for other handles their own tail. False for null.
bool IsPartialFileOpen(File::PosixFile* file);

// Foreground reads under way; background work yields to them.
void UpdateActiveReadCount(bool down);
int32_t GetActiveReadCount();

// Byte counters and a rate sampler of the streaming traffic.
class TransferMeter {
 public:
  using Listener = void (*)(uint64_t queued, uint64_t local, uint64_t downloaded, uint32_t rate);
  static constexpr uint32_t kSamples = 51;

  void Init();
  void AddQueued(uint64_t bytes);
  void AddLocal(uint64_t bytes);
  void AddDownloaded(uint64_t bytes);
  void Report();
  uint32_t ComputeRate();
  void Start();
  void Stop(bool reset);
  void SetListener(Listener listener) { listener_.store(listener); }
  // The clock the samples are taken on (null: the storage clock).
  void SetClock(Storage::StorageClock* clock) { clock_.store(clock); }

  uint64_t Queued() const { return queued_.load(); }
  uint64_t Local() const { return local_.load(); }
  uint64_t Downloaded() const { return downloaded_.load(); }

 private:
  uint32_t Now();
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> local_{0};
  std::atomic<uint64_t> downloaded_{0};
  std::atomic<uint32_t> startTime_{0};
  struct Sample {
    uint64_t bytes = 0;
    uint32_t time = 0;
  };
  std::mutex ringMutex_;
  Sample ring_[kSamples];
  uint32_t newest_ = 0;
  std::atomic<Listener> listener_{nullptr};
  std::atomic<bool> enabled_{false};
  std::atomic<Storage::StorageClock*> clock_{nullptr};
};
TransferMeter& GetTransferMeter();
void StartTransferMeter();
void StopTransferMeter(bool reset);

}  // namespace Kestrune::Streaming
