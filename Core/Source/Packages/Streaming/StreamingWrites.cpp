// The streaming layer's write switch and the write of a range into a streamed file's store.
#include <atomic>

#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Streaming/Streaming.h"

namespace Kestrune::Streaming {

namespace {
std::atomic<bool> gWritesEnabled{false};
}  // namespace

void SetStreamingWritesEnabled(bool on) { gWritesEnabled.store(on); }

bool AreStreamingWritesEnabled() { return gWritesEnabled.load(); }

bool WriteStreamedRange(StreamedFile* file, const void* buffer, uint64_t offset, uint32_t count) {
  if (!file) return false;
  std::lock_guard<std::recursive_mutex> guard(StreamingMutex());
  uint64_t end;
  if (__builtin_add_overflow(offset, uint64_t{count}, &end) || end > file->size) return false;
  // The store marks the blocks the range covers present, so the bytes are never fetched; a download's
  // bytes of the range kept in memory are no longer the file's.
  ForgetRecentDownloads(file, offset, count);
  return file->store && file->store->Write(buffer, offset, count);
}

}  // namespace Kestrune::Streaming
