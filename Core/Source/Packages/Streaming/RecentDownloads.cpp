// The latest downloads' bytes, kept in memory for the readers that come for them (see Downloads.h).
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <array>
#include <memory>
#include <mutex>

#include "Kestrune/Streaming/Downloads.h"

namespace Kestrune::Streaming {

namespace {

struct FreeBytes {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};

struct Slot {
  std::unique_ptr<uint8_t, FreeBytes> bytes;  // kRecentSlotBytes, page-aligned
  const StreamedFile* file = nullptr;         // null: holds nothing a reader may take
  uint64_t generation = 0;                    // the file's store generation at the commit
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t users = 0;     // the download filling it, or readers copying out of it
  uint64_t readEnd = 0;   // the furthest end a reader copied out to
  uint64_t stamp = 0;     // when it was published
};

struct Pool {
  std::mutex mutex;
  // Slots stay where they are (readers copy out of them outside the mutex); their bytes are
  // allocated as the downloads first need them, and freed when the downloads stop.
  std::array<Slot, kRecentSlots> slots;
  uint64_t clock = 0;
};

Pool& GetPool() {
  static auto* pool = new Pool();  // lives for the process, as the download threads may
  return *pool;
}

bool Overlaps(const Slot& s, uint64_t offset, uint64_t length) {
  return length == 0 || (s.offset < offset + length && offset < s.offset + s.length);
}

// The file's slots that overlap the range hold nothing a reader may take any more. Under the mutex.
void ForgetLocked(Pool& pool, const StreamedFile* file, uint64_t offset, uint64_t length) {
  for (Slot& s : pool.slots)
    if (s.file == file && Overlaps(s, offset, length)) s.file = nullptr;
}

}  // namespace

uint8_t* TakeDownloadSlot(uint32_t length, int32_t* slot) {
  *slot = -1;
  if (length == 0 || length > kRecentSlotBytes) return nullptr;
  Pool& pool = GetPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // Empty slots first, then those a reader has taken whole, then a new one, then the oldest.
  int32_t empty = -1, read = -1, oldest = -1, unmade = -1;
  for (size_t i = 0; i < kRecentSlots; ++i) {
    const Slot& s = pool.slots[i];
    const auto index = static_cast<int32_t>(i);
    if (!s.bytes) {
      if (unmade < 0) unmade = index;
      continue;
    }
    if (s.users != 0) continue;
    if (!s.file) {
      empty = index;
      break;
    }
    if (s.readEnd >= s.offset + s.length && (read < 0 || s.stamp < pool.slots[read].stamp)) read = index;
    if (oldest < 0 || s.stamp < pool.slots[oldest].stamp) oldest = index;
  }
  int32_t chosen = empty >= 0 ? empty : read;
  if (chosen < 0 && unmade >= 0) {
    Slot& fresh = pool.slots[static_cast<size_t>(unmade)];
    fresh.bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, kRecentSlotBytes)));
    if (fresh.bytes) chosen = unmade;
  }
  if (chosen < 0) chosen = oldest;
  if (chosen < 0) return nullptr;
  Slot& s = pool.slots[static_cast<size_t>(chosen)];
  s.file = nullptr;
  s.users = 1;
  *slot = chosen;
  return s.bytes.get();
}

void PublishDownloadSlot(int32_t slot, const StreamedFile* file, uint64_t generation, uint64_t offset,
                         uint32_t length) {
  if (slot < 0) return;
  Pool& pool = GetPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (static_cast<size_t>(slot) >= kRecentSlots) return;
  // Older bytes of the same range are never taken again.
  ForgetLocked(pool, file, offset, length);
  Slot& s = pool.slots[static_cast<size_t>(slot)];
  s.file = file;
  s.generation = generation;
  s.offset = offset;
  s.length = std::min(length, kRecentSlotBytes);
  s.readEnd = offset;
  s.stamp = ++pool.clock;
  s.users = 0;
}

void ReleaseDownloadSlot(int32_t slot) {
  if (slot < 0) return;
  Pool& pool = GetPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (static_cast<size_t>(slot) >= kRecentSlots) return;
  pool.slots[static_cast<size_t>(slot)].file = nullptr;
  pool.slots[static_cast<size_t>(slot)].users = 0;
}

bool CopyRecentDownload(const StreamedFile* file, uint64_t generation, void* destination, uint64_t offset,
                        uint64_t length) {
  if (!file || length == 0) return false;
  struct Piece {
    Slot* slot;
    uint64_t at;      // in the file
    uint64_t count;
    const uint8_t* from;
  };
  Piece pieces[4];
  size_t count = 0;
  Pool& pool = GetPool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    uint64_t at = offset;
    const uint64_t end = offset + length;
    while (at < end && count < 4) {
      Slot* found = nullptr;
      for (size_t i = 0; i < kRecentSlots && !found; ++i) {
        Slot& s = pool.slots[i];
        if (s.file == file && s.generation == generation && s.offset <= at && at < s.offset + s.length) found = &s;
      }
      if (!found) break;
      const uint64_t n = std::min(end, found->offset + found->length) - at;
      pieces[count++] = {found, at, n, found->bytes.get() + (at - found->offset)};
      at += n;
    }
    if (at < end) return false;
    // Held while the bytes are copied out: a download takes only slots nobody uses.
    for (size_t i = 0; i < count; ++i) ++pieces[i].slot->users;
  }
  auto* out = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < count; ++i)
    std::memcpy(out + (pieces[i].at - offset), pieces[i].from, pieces[i].count);
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (size_t i = 0; i < count; ++i) {
    Slot& s = *pieces[i].slot;
    --s.users;
    s.readEnd = std::max(s.readEnd, pieces[i].at + pieces[i].count);
  }
  return true;
}

void ForgetRecentDownloads(const StreamedFile* file, uint64_t offset, uint64_t length) {
  Pool& pool = GetPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  ForgetLocked(pool, file, offset, length);
}

void FreeRecentDownloads() {
  Pool& pool = GetPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (Slot& s : pool.slots) {
    if (s.users != 0) continue;
    s.file = nullptr;
    s.bytes.reset();
  }
}

}  // namespace Kestrune::Streaming
