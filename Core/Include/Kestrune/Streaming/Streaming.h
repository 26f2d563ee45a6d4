// The streaming engine: the files a loaded manifest lists appear in the file API through a layer of
// its own ("FileStack_Streaming"), pushed on the file stack by InitializeStreaming. Their bytes come
// from a local partial file (the store), and every other path falls through to the layer beneath.
//
// Each streamed file has one StreamedFile record, shared by every open of it; its bytes are tracked in
// chunks of 16384 bytes, each with a one-byte state. Every open of one canonical path shares one
// handle, freed at the last close. Streamed handles have no position and cannot be written, resized or
// have their attributes changed through the stack.
//
// Locks: the work-queue mutex, then the streaming mutex (the streamed-file map, every record's chunk
// states and store pointer), then the memory cache's. The open-handle table's mutex is taken before a
// handle's own mutex. The streaming mutex lives for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Sys/File.h"

namespace Kestrune::Streaming {

constexpr uint32_t kChunkSize = 16384;
constexpr uint32_t kWorkQueueCount = 8;

// Chunk state values (bits 0-6 of a state byte); bit 7 marks a chunk pinned in the memory cache.
enum ChunkState : uint8_t {
  kChunkUnchecked = 0,
  kChunkQueued = 1,
  kChunkDownloading = 2,
  kChunkCached = 3,
  kChunkLocal = 4,
};
constexpr uint8_t kChunkPinned = 0x80;
constexpr uint8_t kChunkValueMask = 0x7F;

// Locality of a ChunkRecord.
enum Locality : uint32_t { kLocalityLocal = 0, kLocalityInTransit = 1, kLocalityMissing = 2, kLocalityQueued = 3 };

// One chunk-sized piece of a byte range.
struct ChunkRecord {
  uint64_t offset;
  uint32_t length;
  uint64_t fetchOffset;  // the bytes to fetch or read for this piece; 0/0 when there is nothing to fetch
  uint32_t fetchLength;
  uint32_t locality;
  bool operator==(const ChunkRecord&) const = default;
};

struct StreamedFile {
  uint64_t size = 0;
  uint32_t chunkSize = kChunkSize;
  std::vector<uint8_t> chunkStates;  // ceil(size / chunkSize) bytes
  std::atomic<int32_t> references{0};
  std::unique_ptr<Storage::BackingStore> store;
  uint64_t storeGeneration = 0;  // counts the stores the record has had (a write outside the lock checks it)
  std::unique_ptr<Storage::CacheSource> cacheSource;
  std::unique_ptr<Storage::HttpSource> remoteSource;
  std::string canonicalPath;
  // The end of the range that reads of the file have had queued ahead of them (0: none yet).
  std::atomic<uint64_t> readAheadEnd{0};
};

class CompletionCallback;

// An entry of a download work queue.
struct WorkRecord {
  uint32_t kind;  // 1: download the record's range; 0: neutralised
  StreamedFile* file;  // one reference
  std::unique_ptr<ChunkRecord> chunk;
  CompletionCallback* callback = nullptr;  // one reference, or none
  int16_t requestId;
  uint16_t retries;
};

// --- Life cycle.

// Loads the manifest (a path, an http(s) URL or null) with the working folder set to the manifest's
// folder (dataPath's when given and valid), makes the engine's tables and pushes the streaming layer.
bool InitializeStreaming(const char* manifestPath, const char* dataPath);
bool IsStreamingInitialized();
// Drops the work queues, the streamed-file map and the manifests. The layer stays on the stack and
// passes everything through; handles still open stay valid until they are closed.
void ShutdownStreaming();
void ShutdownStreamingAndCloseHandles();

// Makes and drops the streamed-file map (InitializeStreaming and ShutdownStreaming call them).
bool InitializeStorage();
void ShutdownStorage();
bool IsStorageInitialized();
// The streaming mutex (recursive; never destroyed).
std::recursive_mutex& StreamingMutex();

// The layer's template.
const File::FileLayer* StreamingLayerTemplate();

// --- Records.

// Whether streaming is on and the streamed-file map has a record for the path's canonical form.
bool IsStreamedPath(const char* path);
// Finds or makes the record of a canonical path and adds a reference; null when storage is not made.
StreamedFile* AcquireStreamedFile(const std::string& canonical);
// The existing record of a canonical path with a reference added; null when there is none.
StreamedFile* FindStreamedFile(const std::string& canonical);
// Drops a reference; the last one removes the record from the map and destroys it, both under the
// streaming mutex, so a record that reached 0 is never found again.
void ReleaseStreamedFile(StreamedFile* file);
// The record behind an open streamed handle, with a reference added; null for other handles.
StreamedFile* RetainStreamedFileOf(File::PosixFile* handle);
// Closes and replaces the record's store (null: none), records the size and resets the chunk states.
void SetStreamBackingStore(StreamedFile* file, Storage::BackingStore* store, uint64_t size);
void AttachCacheSource(StreamedFile* file);
void AttachHttpSource(StreamedFile* file, const std::string& canonical, uint64_t size);
// Whether a handle is one of the streaming layer's.
bool IsStreamHandle(const File::PosixFile* handle);

// --- Write switch.

// While on, a positioned write through the layer to a streamed handle goes into the file's store and
// marks the blocks it covers present; while off (the start) such writes are refused. Filling a streamed
// archive in place turns it on.
void SetStreamingWritesEnabled(bool on);
bool AreStreamingWritesEnabled();
// Writes count bytes at offset into the record's store under the streaming mutex; false when there is
// no store or the range does not fit the file.
bool WriteStreamedRange(StreamedFile* file, const void* buffer, uint64_t offset, uint32_t count);

// --- Chunks and locality.

// The records of [offset, offset + length) within the file (0 <= offset, offset + length <= size,
// length > 0). The caller holds the streaming mutex. Middle chunks the store holds become local.
std::vector<ChunkRecord> BuildChunkRecords(StreamedFile* file, uint64_t offset, uint64_t length);
// The records of a range clamped to the file (a negative offset counts from 0); empty for an empty
// range. lock: take the streaming mutex.
std::vector<ChunkRecord> GetLocality(StreamedFile* file, int64_t offset, uint32_t length, bool lock);
// 1 the whole range is local, 0 some chunk is missing, 2 nothing missing but something queued or in
// transit.
int32_t GetRangeLocality(File::PosixFile* handle, int64_t offset, uint32_t length);
int32_t GetRangeLocalityByName(const char* path, int64_t offset, uint32_t length);
// Raises the state value of every chunk the range touches to value (0 forces 0 and tells the store
// that the range is missing). Chunks outside the file are not touched; an empty range touches none.
bool RaiseChunkStateRange(StreamedFile* file, uint64_t offset, uint32_t length, uint8_t value);
// Sets the state of every chunk of the range (length <= 0: only the chunk of offset), within the file.
void SetChunkStateRange(StreamedFile* file, uint64_t offset, int32_t length, uint8_t value);
// A process-wide request id, never 0.
int16_t NewReadRequestId();
// The number of records in a work queue (0 for another index or before start-up).
size_t GetStreamingQueueLength(uint32_t queue);

}  // namespace Kestrune::Streaming
