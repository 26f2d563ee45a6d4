// Chunk geometry, chunk states and the locality records built from them.
#include <algorithm>
#include <atomic>

#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Streaming.h"

namespace Kestrune::Streaming {

namespace {

uint64_t ChunkCount(const StreamedFile* file) { return file->chunkStates.size(); }

// The record of one piece [offset, offset + length) of chunk k by the chunk's state; false for a state
// value that does not occur.
bool PieceRecord(StreamedFile* file, uint64_t k, uint64_t offset, uint64_t length, ChunkRecord* out) {
  const uint64_t chunkStart = k * file->chunkSize;
  // The last chunk may be short: with 16-byte chunks and a 40-byte file, chunk 2 starts at 32 and
  // has 8 bytes.
  const uint64_t chunkLength = std::min<uint64_t>(file->chunkSize, file->size - chunkStart);
  const uint8_t v = file->chunkStates[k] & kChunkValueMask;
  *out = {offset, static_cast<uint32_t>(length), 0, 0, kLocalityLocal};
  switch (v) {
    case kChunkUnchecked:
      // Just the asked piece is tested, so it can be local while the rest of its chunk is absent;
      // a missing piece names the whole chunk as its fetch range.
      if (file->store && file->store->IsRangePresent(offset, length)) {
        out->fetchOffset = offset;
        out->fetchLength = static_cast<uint32_t>(length);
        return true;
      }
      out->fetchOffset = chunkStart;
      out->fetchLength = static_cast<uint32_t>(chunkLength);
      out->locality = kLocalityMissing;
      return true;
    case kChunkQueued:
      out->fetchOffset = chunkStart;
      out->fetchLength = static_cast<uint32_t>(chunkLength);
      out->locality = kLocalityQueued;
      return true;
    // The fetch range stays zero, because a download under way already brings these bytes.
    case kChunkDownloading:
      out->locality = kLocalityInTransit;
      return true;
    case kChunkCached:
    case kChunkLocal:
      return true;
    default:
      return false;
  }
}

// The chunks [first, last] that a byte range touches, clamped to the file; false when none.
bool TouchedChunks(const StreamedFile* file, uint64_t offset, uint64_t length, uint64_t* first, uint64_t* last) {
  const uint64_t count = ChunkCount(file);
  if (length == 0 || count == 0) return false;
  *first = offset / file->chunkSize;
  if (*first >= count) return false;
  // The end saturates instead of wrapping. With 16-byte chunks, offset 10 and length 10 end at 20,
  // so chunks 0 and 1 are touched.
  const uint64_t end = offset + std::min<uint64_t>(length, UINT64_MAX - offset);  // exclusive
  *last = std::min<uint64_t>((end - 1) / file->chunkSize, count - 1);
  return true;
}

// Replaces the state value but keeps the pinned bit, which shares the byte.
void SetValue(uint8_t* state, uint8_t value) {
  *state = static_cast<uint8_t>((*state & kChunkPinned) | (value & kChunkValueMask));
}

std::atomic<uint32_t> gRequestCounter{0};

}  // namespace

// Splits the range at chunk borders: with 16-byte chunks in a 64-byte file, offset 10 and length
// 40 give pieces of 6, 16, 16 and 2 bytes. A range that runs past the file's end gives an empty
// list, not a clamped one. Chunk states are read and changed here, so it must run under the
// streaming mutex, which GetLocality takes when asked.
std::vector<ChunkRecord> BuildChunkRecords(StreamedFile* file, uint64_t offset, uint64_t length) {
  std::vector<ChunkRecord> records;
  if (!file || length == 0 || offset >= file->size || file->size - offset < length) return records;
  const uint64_t C = file->chunkSize;
  uint64_t at = offset, remaining = length;
  uint64_t k = at / C;
  ChunkRecord r;
  records.reserve(length / C + 3);
  // Head: the range starts inside chunk k, or lies within it.
  if (at % C != 0 || remaining < C) {
    const uint64_t piece = std::min<uint64_t>(remaining, (k + 1) * C - at);
    if (PieceRecord(file, k, at, piece, &r)) records.push_back(r);
    at += piece;
    remaining -= piece;
    ++k;
  }
  // Middle: whole chunks. An unchecked chunk the store holds becomes local.
  while (remaining >= C) {
    if (PieceRecord(file, k, at, C, &r)) records.push_back(r);
    uint8_t& state = file->chunkStates[k];
    // A chunk is promoted only when all of it is present; a head or tail piece proves nothing
    // about the rest of its chunk.
    if ((state & kChunkValueMask) == kChunkUnchecked && r.locality == kLocalityLocal) SetValue(&state, kChunkLocal);
    at += C;
    remaining -= C;
    ++k;
  }
  // Tail.
  if (remaining > 0 && PieceRecord(file, k, at, remaining, &r)) records.push_back(r);
  return records;
}

// Clamps the request to the file before building records: offset -5 with length 20 covers bytes 0
// to 14 of a longer file. Pass lock as false when the streaming mutex is already held.
std::vector<ChunkRecord> GetLocality(StreamedFile* file, int64_t offset, uint32_t length, bool lock) {
  if (!file) return {};
  const int64_t size = static_cast<int64_t>(std::min<uint64_t>(file->size, INT64_MAX));
  int64_t end;
  if (__builtin_add_overflow(offset, static_cast<int64_t>(length), &end)) end = INT64_MAX;
  const int64_t start = std::clamp<int64_t>(offset, 0, size);
  end = std::clamp<int64_t>(end, 0, size);
  if (end <= start) return {};
  if (!lock) return BuildChunkRecords(file, static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  return BuildChunkRecords(file, static_cast<uint64_t>(start), static_cast<uint64_t>(end - start));
}

namespace {

// One missing record decides 0 at once, whatever came before; otherwise bytes on their way give 2,
// and all local or no records give 1.
int32_t Summarise(const std::vector<ChunkRecord>& records) {
  int32_t result = 1;
  for (const ChunkRecord& r : records) {
    if (r.locality == kLocalityMissing) return 0;
    if (r.locality == kLocalityInTransit || r.locality == kLocalityQueued) result = 2;
  }
  return result;
}

// The locality of a range of a referenced record (1 for none, or for a complete store); drops the
// reference.
int32_t SummariseAndRelease(StreamedFile* file, int64_t offset, uint32_t length) {
  if (!file) return 1;
  int32_t result = 1;
  {
    std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
    if (!file->store || !file->store->IsComplete()) result = Summarise(GetLocality(file, offset, length, false));
  }
  ReleaseStreamedFile(file);
  return result;
}

}  // namespace

int32_t GetRangeLocality(File::PosixFile* handle, int64_t offset, uint32_t length) {
  if (!IsStreamingInitialized() || length == 0) return 1;
  return SummariseAndRelease(RetainStreamedFileOf(handle), offset, length);
}

// A null path gives -1, while a path that cannot be resolved or yields no streamed record counts
// as local, 1.
int32_t GetRangeLocalityByName(const char* path, int64_t offset, uint32_t length) {
  if (!path) return -1;
  if (!IsStreamingInitialized() || length == 0) return 1;
  const std::string canonical(GetCanonicalPath(path).c_str());
  return SummariseAndRelease(canonical.empty() ? nullptr : FindStreamedFile(canonical), offset, length);
}

bool RaiseChunkStateRange(StreamedFile* file, uint64_t offset, uint32_t length, uint8_t value) {
  if (!file) return true;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  uint64_t first, last;
  if (!TouchedChunks(file, offset, length, &first, &last)) return true;
  for (uint64_t k = first; k <= last; ++k) {
    uint8_t& state = file->chunkStates[k];
    // States only move up here, so a late queue request cannot undo a chunk that is already local;
    // zero is the exception and is written over any value.
    if (value == 0 || (state & kChunkValueMask) < value) SetValue(&state, value);
  }
  if (value == 0) {
    // Bytes refused: neither the store nor a download kept in memory gives them again.
    ForgetRecentDownloads(file, offset, length);
    if (file->store) file->store->MarkRangeMissing(offset, length);
  }
  return true;
}

// Writes the value even where it lowers the state, and leaves the store's record of present bytes
// alone. A length of zero or less marks the one chunk at offset.
void SetChunkStateRange(StreamedFile* file, uint64_t offset, int32_t length, uint8_t value) {
  if (!file) return;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  uint64_t first, last;
  if (!TouchedChunks(file, offset, length > 0 ? static_cast<uint64_t>(length) : 1, &first, &last)) return;
  for (uint64_t k = first; k <= last; ++k) SetValue(&file->chunkStates[k], value);
}

int16_t NewReadRequestId() {
  for (;;) {
    const uint32_t v = gRequestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    // Zero is skipped: counter value 65536 has zero low bits, so the loop goes on to 65537, which
    // gives 1. Ids from 32768 up come out negative, as 32768 becomes -32768.
    if ((v & 0xFFFF) != 0) return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
  }
}

}  // namespace Kestrune::Streaming
