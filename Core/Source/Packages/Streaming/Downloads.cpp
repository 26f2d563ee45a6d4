// The streamed read path, the work queues and the download threads, and the transfer meters.
#include "Kestrune/Streaming/Downloads.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Thread.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Streaming {

namespace M = Manifests;

namespace {

constexpr uint32_t kMaxPrefetchRun = 8;   // chunks per prefetch request
// Reads that go on into missing bytes have the next bytes of the file queued ahead of them, in larger
// requests, on a queue of the foreground group: a read's own prefetch (queue 0) still comes first.
constexpr uint32_t kReadAheadRun = 256;                // chunks per request (4 MiB)
constexpr uint64_t kReadAheadWindow = 64u << 20;       // bytes queued ahead of a read
constexpr uint32_t kReadAheadQueue = 2;
std::atomic<bool> gReadAhead{false};
constexpr uint32_t kMaxLocalRun = 16;     // chunks per store read
constexpr uint16_t kMaxRetries = 5;       // a download without a waiting callback is tried six times
constexpr uint8_t kRotation[6] = {0, 1, 0, 2, 0, 1};

using Queues = std::array<std::deque<WorkRecord>, kWorkQueueCount>;

// Everything below is guarded by the queue mutex unless it is atomic.
std::mutex gQueueMutex;
Queues& GetQueues() {
  static auto* queues = new Queues();  // lives for the process: records may be dropped late
  return *queues;
}
bool gQueuesReady = false;
QueueRotation gRotation;
uint32_t gActiveMask = 0;
uint32_t gBusyMask = 0;
Thread::ThreadRecord* gThreads[2] = {nullptr, nullptr};

std::atomic<bool> gBackgroundStop{true};
std::atomic<bool> gBackgroundGroup{true};
std::atomic<int32_t> gActiveReads{0};
// Set by a download thread around a download that nobody waits for: its commit may go to the commit
// thread (CommitLater).
thread_local bool tCommitLater = false;

struct Events {
  Thread::Event wakeAll, throttle, own[2];
  Events() {
    Thread::CreateEvent(&wakeAll);
    Thread::CreateEvent(&throttle);
    Thread::CreateEvent(&own[0]);
    Thread::CreateEvent(&own[1]);
  }
};
Events& GetEvents() {
  static auto* events = new Events();
  return *events;
}

// Readers waiting on a queued or downloading chunk sleep on this under the streaming mutex; downloads
// notify it when they commit or set chunks back, so a reader goes on as soon as its bytes are there.
// The wait keeps its 1 ms bound: state changes that do not notify are seen as before.
std::condition_variable_any& ChunkStatesChanged() {
  static auto* changed = new std::condition_variable_any();  // lives for the process, like the mutex
  return *changed;
}

void SignalWorkers(bool throttle) {
  Events& e = GetEvents();
  if (throttle) Thread::SignalEvent(&e.throttle);
  Thread::SignalEvent(&e.wakeAll);
}

// A record that ends without its download (failed for good, cancelled, dropped at shutdown): its chunks
// still queued go back to unchecked, so a reader waiting on them reads directly. Chunks that another
// download made local meanwhile, or is downloading, keep their state and their bytes in the store.
void ResetUnfetchedChunks(StreamedFile* file, uint64_t offset, uint32_t length) {
  if (!file) return;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  const uint64_t C = file->chunkSize;
  if (length == 0 || offset / C >= file->chunkStates.size()) return;
  const uint64_t last = std::min<uint64_t>((offset + length - 1) / C, file->chunkStates.size() - 1);
  for (uint64_t k = offset / C; k <= last; ++k) {
    uint8_t& state = file->chunkStates[k];
    if ((state & kChunkValueMask) == kChunkQueued) state = static_cast<uint8_t>(state & kChunkPinned);
  }
  ChunkStatesChanged().notify_all();
}

// Completes a record that is not put back: its callback learns the outcome, its references go.
void FinishRecord(WorkRecord& record, bool ok) {
  if (record.callback) {
    if (!ok) record.callback->success.store(0);
    record.callback->Release();
    record.callback = nullptr;
  }
  record.chunk.reset();
  ReleaseStreamedFile(record.file);
  record.file = nullptr;
}

// --- Download threads.

uint32_t DownloaderMain(uintptr_t argument) {
  const uint32_t i = static_cast<uint32_t>(argument);
  const uint32_t bit = 1u << i;
  Events& events = GetEvents();
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    gActiveMask |= bit;
  }
  while (!gBackgroundStop.load()) {
    if (!Thread::WaitEventTimeout(100, &events.wakeAll) && !Thread::WaitEventTimeout(5, &events.own[i])) continue;
    while (!gBackgroundStop.load()) {
      WorkRecord record{};
      int32_t queue;
      {
        std::lock_guard<std::mutex> lock(gQueueMutex);
        gBusyMask |= bit;
        Queues& queues = GetQueues();
        std::array<size_t, kWorkQueueCount> lengths{};
        for (uint32_t q = 0; q < kWorkQueueCount; ++q) lengths[q] = queues[q].size();
        queue = SelectWorkQueue(lengths, gBackgroundGroup.load(), &gRotation);
        if (queue < 0) {
          gBusyMask &= ~bit;
          break;
        }
        record = std::move(queues[queue].front());
        queues[queue].pop_front();
        bool more = false;
        for (const auto& q : queues) more = more || !q.empty();
        if (more) {
          for (uint32_t peer = 0; peer < 2; ++peer)
            if (peer != i && (gActiveMask & (1u << peer)) && !(gBusyMask & (1u << peer))) {
              // An idle thread waits on the wake-all event first and looks at its own event only
              // when that wait times out (100 ms), so the wake-all event is signalled too: the idle
              // peer is its only waiter now, as this thread is busy. Several prefetch signals given
              // before the first thread woke count as one, which woke only this thread.
              Thread::SignalEvent(&events.own[peer]);
              Thread::SignalEvent(&events.wakeAll);
              break;
            }
        }
      }
      bool ok = false;
      bool putBack = false;
      if (record.kind == 1 && record.chunk) {
        // Nobody waits for this download's end: its commit may go to the commit thread.
        tCommitLater = record.callback == nullptr;
        ok = DownloadChunk(record.file, *record.chunk, record.requestId);
        tCommitLater = false;
        if (!ok) {
          if (!record.callback && record.retries < kMaxRetries && !gBackgroundStop.load()) {
            ++record.retries;
            putBack = true;
          } else {
            ResetUnfetchedChunks(record.file, record.chunk->fetchOffset, record.chunk->fetchLength);
          }
        }
      }
      if (putBack) {
        std::lock_guard<std::mutex> lock(gQueueMutex);
        if (gQueuesReady) {
          GetQueues()[queue].push_front(std::move(record));
        } else {
          putBack = false;
          ResetUnfetchedChunks(record.file, record.chunk->fetchOffset, record.chunk->fetchLength);
        }
      }
      if (!putBack) FinishRecord(record, ok);
      File::SetErrorChain(nullptr);
      if (queue >= 3) {
        const int32_t delay = M::GetBackgroundDownloadDelay(queue);
        if (delay > 0) Thread::WaitEventTimeout(static_cast<uint32_t>(delay), &events.throttle);
      }
    }
  }
  std::lock_guard<std::mutex> lock(gQueueMutex);
  gActiveMask &= ~bit;
  gBusyMask &= ~bit;
  return 0;
}

// --- The read path.

std::atomic<NetworkWaitListener> gNetworkWaitListener{nullptr};

// The calling thread's streamed read that waits on the network: since when, and whether it was told.
struct ReadWait {
  bool active = false;
  bool told = false;
  uint32_t since = 0;
};
thread_local ReadWait tReadWait;

void BeginReadWait() {
  tReadWait.active = true;
  tReadWait.told = false;
  tReadWait.since = Time::GetMilliseconds();
}

void EndReadWait() {
  if (tReadWait.active && tReadWait.told)
    if (NetworkWaitListener listener = gNetworkWaitListener.load()) listener(nullptr);
  tReadWait = ReadWait{};
}

void PushReadError(int32_t code, const char* step, const char* path, uint64_t offset, uint32_t count) {
  char message[1024];
  snprintf(message, sizeof message, "%s - fail in %s %s %lld %u ", "stream_readp", step, path ? path : "",
           static_cast<long long>(offset), count);
  File::PushError(code, message, File::kCategoryStreaming);
}

uint32_t ChunkClass(const ChunkRecord& r) {
  return r.locality == kLocalityMissing || r.locality == kLocalityQueued ? 2 : 0;
}

// The downloads that fetch the missing and queued records of a range: runs of up to 8 contiguous fetch
// ranges, one request each. A record that take refuses, or one that is local or in transit, ends a run.
std::vector<ChunkRecord> MissingRuns(const std::vector<ChunkRecord>& records,
                                     const std::function<bool(const ChunkRecord&)>& take,
                                     uint32_t maxRun = kMaxPrefetchRun) {
  std::vector<ChunkRecord> runs;
  uint32_t runCount = 0;
  for (const ChunkRecord& r : records) {
    if (ChunkClass(r) != 2 || r.fetchLength == 0 || (take && !take(r))) {
      runCount = 0;
      continue;
    }
    if (runCount > 0 && runCount < maxRun && r.fetchOffset == runs.back().fetchOffset + runs.back().fetchLength) {
      runs.back().fetchLength += r.fetchLength;
      runs.back().length += r.length;
      ++runCount;
      continue;
    }
    runs.push_back(r);
    runCount = 1;
  }
  return runs;
}

// A read that reaches chunks the read-ahead has queued: the read-ahead's record that holds the whole
// run moves to the back of the foreground queue, where the read's own run would have gone, so the run
// is fetched first without a second, smaller request for the same bytes. False when no such record
// waits (the run is then queued as any other).
bool PromoteReadAhead(StreamedFile* file, const ChunkRecord& run) {
  std::lock_guard<std::mutex> lock(gQueueMutex);
  if (gBackgroundStop.load() || !gQueuesReady) return false;
  std::deque<WorkRecord>& ahead = GetQueues()[kReadAheadQueue];
  for (auto it = ahead.begin(); it != ahead.end(); ++it) {
    const ChunkRecord* r = it->chunk.get();
    if (it->kind != 1 || it->file != file || !r || r->fetchOffset > run.fetchOffset ||
        r->fetchOffset + r->fetchLength < run.fetchOffset + run.fetchLength)
      continue;
    GetQueues()[0].push_back(std::move(*it));
    ahead.erase(it);
    return true;
  }
  return false;
}

// Each missing run of a read is queued as one download on the foreground queue.
void QueuePrefetchRuns(StreamedFile* file, const std::vector<ChunkRecord>& records, int16_t requestId) {
  for (const ChunkRecord& run : MissingRuns(records, nullptr)) {
    const bool queuedAhead = std::all_of(records.begin(), records.end(), [&](const ChunkRecord& r) {
      return r.offset + r.length <= run.offset || r.offset >= run.offset + run.length || r.locality == kLocalityQueued;
    });
    if (!(queuedAhead && PromoteReadAhead(file, run))) QueueFileChunkDownload(file, 0, run, nullptr, requestId);
    SignalWorkers(true);
  }
}

// Whether a read that reaches end should move the window queued ahead of the file's reads: it comes
// within half a window of the window's end, or lies far behind it (the reads went back, after a look
// at the file's end).
bool WantsReadAhead(const StreamedFile* file, uint64_t end) {
  if (!gReadAhead.load(std::memory_order_relaxed)) return false;
  const uint64_t ahead = file->readAheadEnd.load();
  if (ahead == 0) return false;
  return (end + kReadAheadWindow / 2 > ahead && ahead < file->size) || end + 2 * kReadAheadWindow < ahead;
}

// Queues the missing chunks of the window after a read that reaches end. Chunks queued, downloading
// or local are left alone. Not under the streaming mutex (the queue mutex comes first).
void QueueReadAhead(StreamedFile* file, uint64_t end) {
  uint64_t ahead = file->readAheadEnd.load();
  const bool back = ahead != 0 && end + 2 * kReadAheadWindow < ahead;
  const uint64_t to = std::min<uint64_t>(file->size, end + kReadAheadWindow);
  uint64_t from = back || ahead < end ? end : ahead;
  if (to <= from || (!back && ahead >= to)) return;
  // One reader moves the window; the others go on.
  if (!file->readAheadEnd.compare_exchange_strong(ahead, to)) return;
  std::vector<ChunkRecord> records = GetLocality(file, static_cast<int64_t>(from), static_cast<uint32_t>(to - from), true);
  bool queued = false;
  for (const ChunkRecord& run : MissingRuns(records, [](const ChunkRecord& r) { return r.locality == kLocalityMissing; },
                                            kReadAheadRun))
    queued = QueueFileChunkDownload(file, kReadAheadQueue, run, nullptr, 0) || queued;
  if (queued) SignalWorkers(false);
}

bool PrefetchData(StreamedFile* file, const std::vector<ChunkRecord>& records, int16_t requestId, bool queue) {
  bool missing = false;
  for (const ChunkRecord& r : records) missing = missing || ChunkClass(r) == 2;
  if (!missing) return true;
  if (M::GetManifestSet()->Servers().empty()) return false;
  if (queue) QueuePrefetchRuns(file, records, requestId);
  return true;
}

uint8_t StateOf(const StreamedFile* file, uint64_t chunk);

// A store that another process fills (read-only here) keeps no download: the pieces it lacks are
// read straight from the server into the destination, a run of up to 8 contiguous unchecked chunks
// with one request. Pieces whose chunk is in another state are left to ReadRemoteRange.
void ReadMissingRunsDirectly(StreamedFile* file, std::vector<ChunkRecord>& records, uint64_t requestOffset,
                             uint8_t* buffer) {
  size_t j = 0;
  while (j < records.size()) {
    if (records[j].locality == kLocalityLocal) {
      ++j;
      continue;
    }
    size_t last = j;
    while (last + 1 < records.size() && last + 1 - j < kMaxPrefetchRun &&
           records[last + 1].locality != kLocalityLocal &&
           records[last + 1].offset == records[last].offset + records[last].length)
      ++last;
    const uint64_t from = records[j].offset;
    const uint64_t length = records[last].offset + records[last].length - from;
    bool unchecked = true;
    Storage::HttpSource* source = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
      for (uint64_t k = from / file->chunkSize; k <= (from + length - 1) / file->chunkSize; ++k)
        unchecked = unchecked && k < file->chunkStates.size() && StateOf(file, k) == kChunkUnchecked;
      source = file->remoteSource.get();
    }
    if (unchecked && length > 0 && length <= UINT32_MAX && source &&
        source->Read(buffer + (from - requestOffset), from, static_cast<uint32_t>(length))) {
      for (size_t i = j; i <= last; ++i) records[i].locality = kLocalityLocal;
      GetTransferMeter().AddDownloaded(length);
    }
    j = last + 1;
  }
}

uint8_t StateOf(const StreamedFile* file, uint64_t chunk) { return file->chunkStates[chunk] & kChunkValueMask; }

void SetState(StreamedFile* file, uint64_t chunk, uint8_t value) {
  uint8_t& s = file->chunkStates[chunk];
  s = static_cast<uint8_t>((s & kChunkPinned) | (value & kChunkValueMask));
}

// Under the streaming mutex: the store's bytes of [offset, offset + length), out of the download that
// brought them while it is still in memory, else read from the store.
bool ReadStoreBytes(StreamedFile* file, void* destination, uint64_t offset, uint32_t length) {
  Storage::BackingStore* store = file->store.get();
  if (!store) return false;
  if (!store->IsReadOnly() && (store->IsComplete() || store->IsRangePresent(offset, length)) &&
      CopyRecentDownload(file, file->storeGeneration, destination, offset, length))
    return true;
  return store->Read(destination, offset, length);
}

bool ReadLocalRange(StreamedFile* file, void* destination, uint64_t offset, uint64_t length) {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  if (!file->store || length == 0 || length > UINT32_MAX) return false;
  const uint64_t C = file->chunkSize;
  for (uint64_t k = offset / C; k <= (offset + length - 1) / C && k < file->chunkStates.size(); ++k) {
    uint8_t v = StateOf(file, k);
    if (v == kChunkUnchecked && file->store->IsRangePresent(k * C, std::min<uint64_t>(C, file->size - k * C))) {
      SetState(file, k, kChunkLocal);
      v = kChunkLocal;
    }
    if (v != kChunkLocal) return false;
  }
  return ReadStoreBytes(file, destination, offset, static_cast<uint32_t>(length));
}

// Reads the runs of up to 16 contiguous local records with one store read each; a run that cannot be
// read is left to the remote reads.
void ReadLocalChunks(StreamedFile* file, std::vector<ChunkRecord>& records, uint64_t requestOffset, uint8_t* buffer) {
  std::vector<size_t> run;
  auto readRun = [&] {
    if (run.empty()) return;
    const ChunkRecord& a = records[run.front()];
    const ChunkRecord& b = records[run.back()];
    if (!ReadLocalRange(file, buffer + (a.offset - requestOffset), a.offset, b.offset - a.offset + b.length))
      for (size_t j : run) records[j].locality = kLocalityMissing;
    run.clear();
  };
  for (size_t j = 0; j < records.size(); ++j) {
    const ChunkRecord& r = records[j];
    if (r.locality != kLocalityLocal) continue;
    if (!run.empty()) {
      const ChunkRecord& previous = records[run.back()];
      if (r.offset != previous.offset + previous.length || run.size() >= kMaxLocalRun) readRun();
    }
    run.push_back(j);
  }
  readRun();
}

// Reads one piece from wherever its chunk state points, waiting while its chunk is queued or
// downloading. The streaming mutex is not held across a remote read.
bool ReadRemoteRange(StreamedFile* file, uint8_t* destination, uint64_t offset, uint32_t length) {
  std::unique_lock<std::recursive_mutex> lock(StreamingMutex());
  const uint64_t k = offset / file->chunkSize;
  if (k >= file->chunkStates.size()) return false;
  uint8_t v = StateOf(file, k);
  uint32_t waits = 0;
  while (v == kChunkQueued || v == kChunkDownloading) {
    ChunkStatesChanged().wait_for(lock, std::chrono::milliseconds(1));
    v = StateOf(file, k);
    if (++waits % 256 == 0 && tReadWait.active && !tReadWait.told && file->remoteSource) {
      Storage::HttpSource* source = file->remoteSource.get();
      lock.unlock();
      Storage::NoteNetworkWait(source->URL());
      lock.lock();
      v = StateOf(file, k);
    }
  }
  if (v == kChunkUnchecked && file->store && file->store->IsRangePresent(offset, length)) {
    SetState(file, k, kChunkLocal);
    v = kChunkLocal;
  }
  if ((file->chunkStates[k] & kChunkPinned) && file->cacheSource && file->cacheSource->Read(destination, offset, length))
    return true;
  auto remote = [&] {
    Storage::HttpSource* source = file->remoteSource.get();
    lock.unlock();
    return source && source->Read(destination, offset, length);
  };
  switch (v) {
    case kChunkDownloading:
      return false;
    case kChunkUnchecked:
      return remote();
    case kChunkCached:
      if (file->cacheSource && file->cacheSource->Read(destination, offset, length)) return true;
      return remote();
    case kChunkLocal:
      return ReadStoreBytes(file, destination, offset, length);
    default:
      if (file->store && file->store->IsRangePresent(offset, length) && ReadStoreBytes(file, destination, offset, length)) {
        SetState(file, k, kChunkLocal);
        return true;
      }
      return false;
  }
}

// Writes the downloaded bytes of [offset, offset + length) into the store, skipping chunks that are
// cached or local already; the chunks written become local, those whose write failed unchecked. The
// bytes are written without the streaming mutex (readers and the other download's commit go on
// meanwhile; the chunks stay downloading, so readers of them wait), under the store's data lock; the
// bits and states follow under the mutex, unless the record got another store in between (its chunk
// states were reset with it). The bitmap's periodic flush runs its data flush outside the mutex too.
// The download's slot (or -1) is published when every byte of it went into the store, and let go
// otherwise.
void CommitDownloadedChunks(StreamedFile* file, const uint8_t* data, uint64_t offset, uint32_t length, int32_t slot) {
  struct Run {
    uint64_t from, to;
    bool written;
  };
  std::vector<Run> runs;
  Storage::BackingStore* store;
  uint64_t generation;
  std::shared_lock<std::shared_mutex> dataLock;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    GetTransferMeter().AddDownloaded(length);
    const uint64_t end = offset + length;
    const uint64_t C = file->chunkSize;
    uint64_t runStart = offset, at = offset;
    while (at < end) {
      const uint64_t k = at / C;
      const uint64_t next = std::min<uint64_t>(end, (k + 1) * C);
      const uint8_t v = k < file->chunkStates.size() ? StateOf(file, k) : static_cast<uint8_t>(kChunkLocal);
      if (v == kChunkCached || v == kChunkLocal) {
        if (at > runStart) runs.push_back({runStart, at, false});
        runStart = next;
      }
      at = next;
    }
    if (end > runStart) runs.push_back({runStart, end, false});
    store = file->store.get();
    generation = file->storeGeneration;
    if (store && !runs.empty()) dataLock = std::shared_lock<std::shared_mutex>(store->DataLock());
  }
  for (Run& run : runs)
    run.written = store && store->WriteData(data + (run.from - offset), run.from, static_cast<uint32_t>(run.to - run.from));
  if (dataLock.owns_lock()) dataLock.unlock();
  Storage::BitmapFlush flush;
  bool flushing = false;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    const bool same = file->store.get() == store && file->storeGeneration == generation;
    bool due = false;
    for (const Run& run : runs) {
      if (!same) break;
      const uint32_t n = static_cast<uint32_t>(run.to - run.from);
      const bool ok = run.written && store;
      if (ok) due = store->MarkBlocksWritten(run.from, n) || due;
      RaiseChunkStateRange(file, run.from, n, ok ? kChunkLocal : kChunkUnchecked);
    }
    const bool whole = same && store && runs.size() == 1 && runs[0].written && runs[0].from == offset &&
                       runs[0].to == offset + length;
    if (whole)
      PublishDownloadSlot(slot, file, generation, offset, length);
    else
      ReleaseDownloadSlot(slot);
    if (same && store && due && store->BeginBitmapFlush(&flush)) {
      flushing = true;
      dataLock = std::shared_lock<std::shared_mutex>(store->DataLock());
    }
    ChunkStatesChanged().notify_all();
  }
  if (!flushing) return;
  const bool flushed = store->FinishBitmapFlush(flush);
  dataLock.unlock();
  if (flushed) return;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  if (file->store.get() == store && file->storeGeneration == generation) store->AbandonBitmapFlush(flush);
}

// The commits of downloads that nobody waits for (read-ahead and a read's prefetch) run on a thread
// of their own ("Stream Commit"), in the order the downloads ended, so a download thread goes on to
// its next request while the store's write of the last one is under way (a few ms per 4 MiB into
// fresh page-cache pages, a quarter of a download's round). The chunks stay downloading until their commit: readers wait for
// them as before, and a read that has returned still leaves its chunks local. Each queued commit holds
// its slot of the recent downloads and a reference of its record.
struct PendingCommit {
  StreamedFile* file;
  uint8_t* bytes;
  uint64_t offset;
  uint32_t length;
  int32_t slot;
};
struct Committer {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PendingCommit> queue;
  bool running = false;  // the thread is up
  bool stop = false;
  Thread::ThreadRecord* thread = nullptr;
};
Committer& GetCommitter() {
  static auto* committer = new Committer();
  return *committer;
}

uint32_t CommitterMain(uintptr_t) {
  Committer& c = GetCommitter();
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    c.changed.wait(lock, [&] { return c.stop || !c.queue.empty(); });
    if (c.queue.empty()) break;  // stopped, and nothing is left
    const PendingCommit work = c.queue.front();
    c.queue.pop_front();
    lock.unlock();
    CommitDownloadedChunks(work.file, work.bytes, work.offset, work.length, work.slot);
    ReleaseStreamedFile(work.file);
    File::SetErrorChain(nullptr);
    lock.lock();
  }
  return 0;
}

// Queues the commit, with the reference of the file the caller took for it; false when the thread
// cannot take it (the caller then commits itself and lets the reference go).
bool CommitLater(StreamedFile* file, uint8_t* bytes, uint64_t offset, uint32_t length, int32_t slot) {
  Committer& c = GetCommitter();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.stop) return false;
  if (!c.running) {
    if (!Thread::CreateThread(&CommitterMain, 0, &c.thread, "Stream Commit", 0, 0)) {
      c.thread = nullptr;
      return false;
    }
    c.running = true;
  }
  c.queue.push_back({file, bytes, offset, length, slot});
  c.changed.notify_all();
  return true;
}

// The queued commits end (StopDownloadThreads, once the download threads are gone): the thread
// commits what is left and stops; a later start makes it again.
void StopCommitter() {
  Committer& c = GetCommitter();
  Thread::ThreadRecord* thread;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.running) return;
    c.stop = true;
    c.changed.notify_all();
    thread = c.thread;
  }
  Thread::JoinThread(thread);
  Thread::ReleaseThread(thread);
  std::lock_guard<std::mutex> lock(c.mutex);
  c.thread = nullptr;
  c.running = false;
  c.stop = false;
}

}  // namespace

// --- Queue order.

int32_t SelectWorkQueue(const std::array<size_t, kWorkQueueCount>& lengths, bool backgroundGroup,
                        QueueRotation* rotation) {
  auto serveGroup = [&](uint32_t base, uint8_t* counter) -> int32_t {
    for (int step = 0; step < 6; ++step) {
      const uint32_t q = base + kRotation[*counter % 6];
      *counter = static_cast<uint8_t>((*counter + 1) % 6);
      if (lengths[q] != 0) return static_cast<int32_t>(q);
    }
    return -1;
  };
  int32_t q = serveGroup(0, &rotation->group[0]);
  if (q >= 0) return q;
  if (lengths[3] != 0) return 3;
  if (backgroundGroup) {
    q = serveGroup(4, &rotation->group[1]);
    if (q >= 0) return q;
  }
  if (lengths[7] != 0) return 7;
  return -1;
}

size_t GetStreamingQueueLength(uint32_t queue) {
  std::lock_guard<std::mutex> lock(gQueueMutex);
  if (!gQueuesReady || queue >= kWorkQueueCount) return 0;
  return GetQueues()[queue].size();
}

// --- Queueing.

bool QueueFileChunkDownload(StreamedFile* file, uint32_t queue, const ChunkRecord& record,
                            CompletionCallback* callback, int16_t requestId) {
  if (!file || queue >= kWorkQueueCount) return false;
  if (queue >= 4 && queue <= 6 && !gBackgroundGroup.load()) {
    // Nobody serves these queues now: the record fails at once, as the cancelled ones did.
    if (callback) callback->success.store(0);
    return false;
  }
  std::lock_guard<std::mutex> lock(gQueueMutex);
  if (gBackgroundStop.load() || !gQueuesReady) return false;
  file->references.fetch_add(1);
  if (callback) callback->AddReference();
  WorkRecord work{1, file, std::make_unique<ChunkRecord>(record), callback, requestId, 0};
  GetQueues()[queue].push_back(std::move(work));
  RaiseChunkStateRange(file, record.fetchOffset, record.fetchLength, kChunkQueued);
  return true;
}

bool QueueChunkDownload(File::PosixFile* handle, uint32_t queue, const ChunkRecord& record, CompletionCallback* callback,
                        int16_t requestId) {
  StreamedFile* file = RetainStreamedFileOf(handle);
  if (!file) return false;
  const bool queued = QueueFileChunkDownload(file, queue, record, callback, requestId);
  ReleaseStreamedFile(file);
  return queued;
}

bool FetchRange(File::PosixFile* handle, uint64_t offset, uint32_t length, uint32_t queue, CompletionCallback* callback) {
  StreamedFile* file = RetainStreamedFileOf(handle);
  std::vector<ChunkRecord> records;
  if (file && offset <= static_cast<uint64_t>(INT64_MAX))
    records = GetLocality(file, static_cast<int64_t>(offset), length, true);
  if (records.empty()) {
    ReleaseStreamedFile(file);
    if (callback) callback->Release();
    return false;
  }
  bool queued = false;
  for (const ChunkRecord& r : records)
    if (r.locality == kLocalityMissing) GetTransferMeter().AddQueued(r.fetchLength);
  // Contiguous chunks go as runs, one request each, as the read path fetches them.
  for (const ChunkRecord& run : MissingRuns(records, nullptr))
    if (QueueFileChunkDownload(file, queue, run, callback, 0)) queued = true;
  if (queued && gBackgroundGroup.load()) Thread::SignalEvent(&GetEvents().wakeAll);
  if (!queued) GetTransferMeter().AddLocal(length);
  ReleaseStreamedFile(file);
  if (callback) callback->Release();
  return true;
}

namespace {

// Waits while a chunk of the range is being downloaded: that download ends with the chunk local, or
// with it set back to what it was when it failed.
void WaitWhileInTransit(StreamedFile* file, int64_t offset, uint32_t length) {
  std::unique_lock<std::recursive_mutex> lock(StreamingMutex());
  for (;;) {
    const std::vector<ChunkRecord> records = GetLocality(file, offset, length, false);
    if (std::none_of(records.begin(), records.end(),
                     [](const ChunkRecord& r) { return r.locality == kLocalityInTransit; })) {
      return;
    }
    ChunkStatesChanged().wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace

bool DownloadRangeAndWait(File::PosixFile* handle, uint64_t offset, uint32_t length, uint32_t queue,
                          DownloadStatus* status) {
  StreamedFile* file = RetainStreamedFileOf(handle);
  if (!file) {
    if (status) status->status = 0;
    return true;
  }
  bool complete;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    complete = file->store && file->store->IsComplete();
  }
  std::vector<ChunkRecord> records;
  if (!complete && offset <= static_cast<uint64_t>(INT64_MAX))
    records = GetLocality(file, static_cast<int64_t>(offset), length, true);
  if (complete || records.empty()) {
    if (status) status->status = 0;
    ReleaseStreamedFile(file);
    return true;
  }
  auto* callback = new FileCompletionCallback();
  if (status) {
    status->budget = std::max<uint64_t>(status->budget, kChunkSize);
    status->status = 0;
  }
  bool queued = false, failed = false;
  // The records up to one without a fetch range, within the budget, chunk by chunk; then queued as runs.
  size_t usable = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    if (ChunkClass(records[i]) == 2 && records[i].fetchLength < 1) {
      failed = true;  // what was queued already still holds the callback: wait for it below
      usable = i;
      break;
    }
  }
  const std::vector<ChunkRecord> head(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(usable));
  const std::vector<ChunkRecord> runs = MissingRuns(head, [status](const ChunkRecord& r) {
    if (!status) return true;
    if (status->budget < r.fetchLength) {
      status->status = 1;
      return false;
    }
    status->budget -= r.fetchLength;
    return true;
  });
  for (const ChunkRecord& run : runs) {
    if (QueueFileChunkDownload(file, queue, run, callback, 0)) {
      queued = true;
      SignalWorkers(true);
    }
  }
  if (queued) {
    callback->Release();
    SignalWorkers(true);
    Thread::WaitEvent(&callback->event);
  }
  failed = failed || callback->success.load() == 0;
  delete callback;
  // A chunk of the range that another download took before this call's could is still on its way: it
  // is waited for too, so that what came is local when this returns.
  if (!failed) WaitWhileInTransit(file, static_cast<int64_t>(offset), length);
  ReleaseStreamedFile(file);
  if (failed) {
    if (status) status->status = 2;
    return false;
  }
  return true;
}

// --- Downloading.

namespace {

struct FreeBytes {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};

// Page-aligned bytes (whole pages of memory for the store's writes), or null.
uint8_t* AlignedBytes(size_t length) {
  const size_t rounded = (length + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
  return static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, rounded));
}

// The calling thread's download buffer for downloads no slot of the recent downloads takes, kept from
// one download to the next (up to 8 MiB): a fresh zeroed buffer per request cost a memset of every
// byte fetched and, when the allocator gave its pages back, fresh pages from the system each time.
uint8_t* DownloadBuffer(uint32_t length) {
  constexpr size_t kKept = size_t{8} << 20;
  thread_local std::unique_ptr<uint8_t, FreeBytes> kept;
  thread_local std::unique_ptr<uint8_t, FreeBytes> large;
  large.reset();
  if (length > kKept) {
    large.reset(AlignedBytes(length));
    return large.get();
  }
  if (!kept) kept.reset(AlignedBytes(kKept));
  return kept.get();
}

}  // namespace

bool DownloadChunk(StreamedFile* file, const ChunkRecord& record, int16_t requestId) {
  (void)requestId;
  if (!file || record.fetchLength == 0) return false;
  std::vector<std::pair<uint64_t, uint8_t>> raised;  // chunk, its state before this call
  Storage::HttpSource* source;
  uint64_t chunkSize;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    if (record.fetchOffset > static_cast<uint64_t>(INT64_MAX)) return false;
    const std::vector<ChunkRecord> records =
        GetLocality(file, static_cast<int64_t>(record.fetchOffset), record.fetchLength, false);
    if (records.empty()) return false;
    for (const ChunkRecord& r : records) {
      if (r.locality != kLocalityMissing && r.locality != kLocalityQueued) continue;
      const uint64_t k = r.offset / file->chunkSize;
      const uint8_t v = StateOf(file, k);
      if (v >= kChunkDownloading) continue;
      raised.emplace_back(k, v);
      SetState(file, k, kChunkDownloading);
    }
    if (raised.empty()) return true;  // nothing left to fetch
    source = file->remoteSource.get();
    chunkSize = file->chunkSize;
  }
  const uint64_t fetchEnd = record.fetchOffset + record.fetchLength;
  // The runs of contiguous chunks raised, as byte ranges of the fetch range: the whole of it the first
  // time, and after an answer whose other chunks were kept only the chunks still missing.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const auto& [k, v] : raised) {
    const uint64_t from = std::max(record.fetchOffset, k * chunkSize);
    const uint64_t to = std::min(fetchEnd, (k + 1) * chunkSize);
    if (from >= to) continue;
    if (!runs.empty() && runs.back().second == from)
      runs.back().second = to;
    else
      runs.emplace_back(from, to);
  }
  int32_t slot = -1;
  uint8_t* bytes = TakeDownloadSlot(record.fetchLength, &slot);
  if (!bytes) bytes = DownloadBuffer(record.fetchLength);
  const bool whole = runs.size() == 1 && runs[0].first == record.fetchOffset && runs[0].second == fetchEnd;
  if (whole && source && bytes) {
    Storage::HttpSource::PassedRuns passed;
    if (source->Read(bytes, record.fetchOffset, record.fetchLength, &passed)) {
      if (slot >= 0 && tCommitLater) {
        file->references.fetch_add(1);  // the commit's, released by the thread
        if (CommitLater(file, bytes, record.fetchOffset, record.fetchLength, slot)) return true;
        ReleaseStreamedFile(file);
      }
      CommitDownloadedChunks(file, bytes, record.fetchOffset, record.fetchLength, slot);
      return true;
    }
    // The chunks that passed their pins are kept; only the others are fetched again.
    for (const auto& [from, to] : passed)
      CommitDownloadedChunks(file, bytes + (from - record.fetchOffset), from, static_cast<uint32_t>(to - from), -1);
  } else if (source && bytes) {
    bool all = true;
    for (const auto& [from, to] : runs) {
      Storage::HttpSource::PassedRuns passed;
      uint8_t* into = bytes + (from - record.fetchOffset);
      if (source->Read(into, from, static_cast<uint32_t>(to - from), &passed)) {
        CommitDownloadedChunks(file, into, from, static_cast<uint32_t>(to - from), -1);
        continue;
      }
      all = false;
      for (const auto& [a, b] : passed)
        CommitDownloadedChunks(file, bytes + (a - record.fetchOffset), a, static_cast<uint32_t>(b - a), -1);
    }
    if (all) {
      ReleaseDownloadSlot(slot);
      return true;
    }
  }
  ReleaseDownloadSlot(slot);
  // Only the chunks this call raised and did not commit go back; others may have become local meanwhile.
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  for (const auto& [k, v] : raised)
    if (StateOf(file, k) == kChunkDownloading) SetState(file, k, v);
  ChunkStatesChanged().notify_all();
  return false;
}

void CancelQueue(uint32_t queue) {
  if (queue >= kWorkQueueCount) return;
  std::vector<CompletionCallback*> callbacks;
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    for (WorkRecord& record : GetQueues()[queue]) {
      if (record.callback) {
        record.callback->success.store(0);
        callbacks.push_back(record.callback);
        record.callback = nullptr;
      }
      if (record.kind == 1 && record.chunk) {
        record.kind = 0;
        ResetUnfetchedChunks(record.file, record.chunk->fetchOffset, record.chunk->fetchLength);
      }
    }
  }
  // A completion may queue more work: never under the queue mutex.
  for (CompletionCallback* callback : callbacks) callback->Release();
}

void SetBackgroundDownloads(bool enable, bool resetMeters) {
  gBackgroundGroup.store(enable);
  if (enable) {
    Thread::SignalEvent(&GetEvents().wakeAll);
    StartTransferMeter();
  } else {
    for (uint32_t q = 3; q < kWorkQueueCount; ++q) CancelQueue(q);
    StopTransferMeter(resetMeters);
  }
}

bool GetBackgroundDownloads() { return gBackgroundGroup.load(); }

bool StartDownloadThreads() {
  std::lock_guard<std::mutex> lock(gQueueMutex);
  if (gQueuesReady) return true;
  GetEvents();
  gQueuesReady = true;
  gBackgroundStop.store(false);
  gBackgroundGroup.store(true);
  for (uintptr_t i = 0; i < 2; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Stream BG DL %d", static_cast<int>(i));
    if (!Thread::CreateThread(&DownloaderMain, i, &gThreads[i], name, 0, 0)) gThreads[i] = nullptr;
  }
  return true;
}

void StopDownloadThreads() {
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    if (!gQueuesReady) return;
    gBackgroundStop.store(true);
  }
  Storage::SetTransfersCancelled(true);
  Events& events = GetEvents();
  // A download under way waits on the HTTP thread: its transfer is ended (code 9) rather than waited
  // out, and no new attempt starts while the flag is set.
  for (;;) {
    uint32_t active, busy;
    {
      std::lock_guard<std::mutex> lock(gQueueMutex);
      active = gActiveMask;
      busy = gBusyMask;
    }
    if (active == 0 && (gThreads[0] == nullptr || gThreads[0]->state.load() == Thread::kThreadFinished) &&
        (gThreads[1] == nullptr || gThreads[1]->state.load() == Thread::kThreadFinished))
      break;
    Thread::SignalEvent(&events.wakeAll);
    Thread::SignalEvent(&events.throttle);
    Thread::SignalEvent(&events.own[0]);
    Thread::SignalEvent(&events.own[1]);
    if (busy) URL::ShutdownRequests();
    Thread::Sleep(2);
  }
  for (Thread::ThreadRecord*& thread : gThreads) {
    if (!thread) continue;
    Thread::JoinThread(thread);
    Thread::ReleaseThread(thread);
    thread = nullptr;
  }
  std::vector<WorkRecord> dropped;
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    for (auto& queue : GetQueues()) {
      for (WorkRecord& record : queue) {
        // A reader waiting on these chunks reads them directly instead of waiting for ever.
        if (record.kind == 1 && record.chunk)
          ResetUnfetchedChunks(record.file, record.chunk->fetchOffset, record.chunk->fetchLength);
        dropped.push_back(std::move(record));
      }
      queue.clear();
    }
    gQueuesReady = false;
  }
  for (WorkRecord& record : dropped) FinishRecord(record, false);
  StopCommitter();
  FreeRecentDownloads();
  Storage::SetTransfersCancelled(false);
  // Signals left over must not wake the next start-up's threads for nothing.
  Thread::WaitEventTimeout(0, &events.wakeAll);
  Thread::WaitEventTimeout(0, &events.throttle);
  GetTransferMeter().Report();
}

void UpdateActiveReadCount(bool down) {
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  gActiveReads.fetch_add(down ? -1 : 1);
}

int32_t GetActiveReadCount() { return gActiveReads.load(); }

bool ReadStreamedRange(StreamedFile* file, const char* path, void* buffer, uint64_t offset, uint32_t count) {
  bool readOnly = false;
  bool read = false;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    readOnly = file->store && file->store->IsReadOnly();
    read = ReadStoreBytes(file, buffer, offset, count);
  }
  // A reader that keeps going finds the next bytes on their way.
  if (!readOnly && WantsReadAhead(file, offset + count)) QueueReadAhead(file, offset + count);
  if (read) return true;
  const int16_t requestId = NewReadRequestId();
  std::vector<ChunkRecord> records;
  if (offset <= static_cast<uint64_t>(INT64_MAX)) records = GetLocality(file, static_cast<int64_t>(offset), count, true);
  if (records.empty()) {
    PushReadError(2, "GetLocality", path, offset, count);
    return false;
  }
  UpdateActiveReadCount(false);
  if (!PrefetchData(file, records, requestId, !readOnly)) {
    UpdateActiveReadCount(true);
    PushReadError(2, "PrefetchData", path, offset, count);
    return false;
  }
  if (!readOnly && gReadAhead.load(std::memory_order_relaxed) && file->readAheadEnd.load() == 0) {
    uint64_t none = 0;
    // The first read that misses opens the window just behind itself.
    if (file->readAheadEnd.compare_exchange_strong(none, offset + count)) QueueReadAhead(file, offset + count);
  } else if (!readOnly && WantsReadAhead(file, offset + count)) {
    QueueReadAhead(file, offset + count);
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  ReadLocalChunks(file, records, offset, bytes);
  UpdateActiveReadCount(true);
  BeginReadWait();
  if (readOnly) ReadMissingRunsDirectly(file, records, offset, bytes);
  for (const ChunkRecord& r : records) {
    if (r.locality == kLocalityLocal) continue;
    if (!ReadRemoteRange(file, bytes + (r.offset - offset), r.offset, r.length)) {
      EndReadWait();
      PushReadError(104, "ReadRemoteChunks", path, offset, count);
      return false;
    }
  }
  EndReadWait();
  return true;
}

void SetNetworkWaitListener(NetworkWaitListener listener) { gNetworkWaitListener.store(listener); }

void StopTransfers(bool stop) { Storage::SetTransfersStopped(stop); }

void SetReadAhead(bool on) { gReadAhead.store(on); }

}  // namespace Kestrune::Streaming

namespace Kestrune::Storage {

void NoteNetworkWait(const std::string& url) {
  Streaming::ReadWait& wait = Streaming::tReadWait;
  if (!wait.active || wait.told || Time::GetMilliseconds() - wait.since < GetWaitNoticeTime()) return;
  wait.told = true;
  if (Streaming::NetworkWaitListener listener = Streaming::gNetworkWaitListener.load())
    listener(URL::ServerOrigin(url).c_str());
}

}  // namespace Kestrune::Storage

namespace Kestrune::Streaming {

bool IsPartialFileOpen(File::PosixFile* file) {
  if (!file) return false;
  if (!IsStreamHandle(file)) return Storage::IsPartialFile(file);
  StreamedFile* record = RetainStreamedFileOf(file);
  if (!record) return false;
  bool partial = false;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    if (auto* store = dynamic_cast<Storage::PartialFile*>(record->store.get()))
      partial = store->DataFile() && Storage::IsPartialFile(store->DataFile());
  }
  ReleaseStreamedFile(record);
  return partial;
}

// --- Meters.

uint32_t TransferMeter::Now() {
  Storage::StorageClock* clock = clock_.load();
  return clock ? clock->NowMilliseconds() : Time::GetMilliseconds();
}

void TransferMeter::Init() {
  queued_.store(0);
  local_.store(0);
  downloaded_.store(0);
  std::lock_guard<std::mutex> lock(ringMutex_);
  for (Sample& s : ring_) s = {};
  newest_ = 0;
  startTime_.store(Now());
}

void TransferMeter::AddQueued(uint64_t bytes) {
  queued_.fetch_add(bytes);
  Report();
}

void TransferMeter::AddLocal(uint64_t bytes) {
  local_.fetch_add(bytes);
  Report();
}

void TransferMeter::AddDownloaded(uint64_t bytes) {
  const uint64_t total = downloaded_.fetch_add(bytes) + bytes;
  const uint32_t now = Now();
  {
    std::lock_guard<std::mutex> lock(ringMutex_);
    if (now - ring_[newest_].time <= 100) return;
    newest_ = (newest_ + 1) % kSamples;
    ring_[newest_] = {total, now};
  }
  Report();
}

void TransferMeter::Report() {
  if (!enabled_.load()) return;
  if (Now() - startTime_.load() < 5000) return;
  if (Listener listener = listener_.load()) listener(queued_.load(), local_.load(), downloaded_.load(), ComputeRate());
}

uint32_t TransferMeter::ComputeRate() {
  std::lock_guard<std::mutex> lock(ringMutex_);
  uint32_t oldest = (newest_ + 1) % kSamples;
  uint32_t last = (newest_ + kSamples - 1) % kSamples;
  while (oldest != last && ring_[oldest].time == 0) oldest = (oldest + 1) % kSamples;
  while (last != oldest && ring_[last].time == 0) last = (last + kSamples - 1) % kSamples;
  int64_t bytes = static_cast<int64_t>(ring_[last].bytes - ring_[oldest].bytes);
  uint32_t ms = ring_[last].time - ring_[oldest].time;
  if (oldest == last) {
    const Sample& next = ring_[(last + 1) % kSamples];
    if (next.time != 0) {
      bytes = static_cast<int64_t>(next.bytes);
      ms = next.time - startTime_.load();
    }
  }
  if (bytes <= 0 || ms == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(bytes / ms) * 1000);
}

void TransferMeter::Start() {
  startTime_.store(Now());
  AddDownloaded(0);
  enabled_.store(true);
}

void TransferMeter::Stop(bool reset) {
  enabled_.store(false);
  if (reset) Init();
}

TransferMeter& GetTransferMeter() {
  static auto* meter = new TransferMeter();
  return *meter;
}

void StartTransferMeter() { GetTransferMeter().Start(); }
void StopTransferMeter(bool reset) { GetTransferMeter().Stop(reset); }

}  // namespace Kestrune::Streaming
