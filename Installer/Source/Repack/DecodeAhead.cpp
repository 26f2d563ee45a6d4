#include "Repack/DecodeAhead.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Sys/Thread.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/ArchiveScopes.h"
#include "Repack/JobGraphs.h"
#include "Repack/Repack.h"
#include "Repack/VKAWrappers.h"

using Kestrune::Jobs::RefPtr;

namespace DecodeAhead {
namespace {

// Copy-patches looked at after one archive is opened, and the room below which the look stops.
constexpr size_t kFilesLookedAt = 1024;
constexpr uint64_t kSmallestRoom = 64u << 10;

struct Entry {
  enum class State { kWaiting, kDecoding, kReady };
  ArchiveHandle archive = 0;
  std::string path;
  IOUnit* unit = nullptr;  // opened for plain reading on the install thread; released once decoded
  PlainDigests digests;
  uint64_t size = 0;
  State state = State::kWaiting;
  RefPtr<ManagedBuffer> bytes;
};

// Waits for the threads to end and frees their records.
void Join(const std::vector<Kestrune::Thread::ThreadRecord*>& threads) {
  for (Kestrune::Thread::ThreadRecord* thread : threads) {
    Kestrune::Thread::JoinThread(thread);
    Kestrune::Thread::ReleaseThread(thread);
  }
}

// The files of every open scope, in the order their copy-patches come; the decoding threads take
// the first waiting one. Every field of an entry is guarded by the mutex, but its unit, which only the
// thread decoding it reads (outside the lock).
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Entry> entries;
  uint64_t heldBytes = 0;
  uint64_t taken = 0;
  std::vector<Kestrune::Thread::ThreadRecord*> threads;
  size_t runningThreads = 0;  // threads not yet at their end (joined or not)

  ~Shared() { JoinAll(); }

  void JoinAll() {
    std::vector<Kestrune::Thread::ThreadRecord*> ending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (Entry& entry : entries) {
        if (entry.state == Entry::State::kWaiting) entry.state = Entry::State::kReady;  // dropped below
      }
      ending.swap(threads);
    }
    changed.notify_all();
    Join(ending);
    std::lock_guard<std::mutex> lock(mutex);
    for (Entry& entry : entries) IOUnit::Release(entry.unit);
    entries.clear();
    heldBytes = 0;
  }
};

Shared& GetShared() {
  static Shared shared;
  return shared;
}

// The plain bytes of the unit, checked against its entry's digests; null when they cannot be read or
// do not match.
RefPtr<ManagedBuffer> Decode(IOUnit* unit, uint64_t size, const PlainDigests& digests) {
  RefPtr<ManagedBuffer> bytes(new ManagedBuffer(static_cast<uint32_t>(size)));
  uint32_t got = 0;
  SFileSetFilePointer(unit, 0, nullptr, 0);
  if (!SFileReadFile(unit, bytes->data, static_cast<uint32_t>(size), &got) || got != size) return {};
  if (digests.Any() && !digests.Match(bytes->data, bytes->size)) return {};
  return bytes;
}

uint32_t DecodeThread(uintptr_t) {
  Shared& shared = GetShared();
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    auto next = std::find_if(shared.entries.begin(), shared.entries.end(),
                             [](const Entry& entry) { return entry.state == Entry::State::kWaiting; });
    if (next == shared.entries.end() || GetInstallerEngine().IsStopRequested()) break;
    next->state = Entry::State::kDecoding;
    IOUnit* unit = next->unit;
    const uint64_t size = next->size;
    const PlainDigests digests = next->digests;
    lock.unlock();
    RefPtr<ManagedBuffer> bytes = Decode(unit, size, digests);
    lock.lock();
    // The entry stays in the list while it decodes (only this thread removes a decoding entry).
    next->bytes = bytes;
    next->state = Entry::State::kReady;
    IOUnit::Release(next->unit);
    next->unit = nullptr;
    if (!bytes) {
      shared.heldBytes -= next->size;
      shared.entries.erase(next);
    }
    shared.changed.notify_all();
  }
  --shared.runningThreads;
  shared.changed.notify_all();
  return 0;
}

// The most plain bytes held at once: an eighth of the byte budget, at most kHeldBytes.
uint64_t HeldLimit() {
  const uint64_t budget = static_cast<uint64_t>(std::max<int64_t>(GetJobBufferByteBudget(), 0));
  return budget > 0 ? std::min(kHeldBytes, budget / 8) : kHeldBytes;
}

// Whether the repack is a copy-patch that takes its one input whole from the channel.
bool TakesOneInput(const Repack& repack, uint32_t channel) {
  if (dynamic_cast<const CopyPatchConverter*>(repack.converter.get()) == nullptr) return false;
  if (repack.channels[0] != channel || repack.paths[0].empty()) return false;
  for (uint32_t i = 1; i < kRepackInputCount; ++i) {
    if (!repack.paths[i].empty()) return false;
  }
  return true;
}

// Queues the copy-patch's file when the archive opened holds it compressed, within the limits. Runs on
// the install thread, as the repack would look the file up later.
void Queue(const Repack& repack, uint32_t channel, ArchiveHandle opened) {
  ArchiveHandle holder = 0;
  FindRepackInput(repack.paths[0], repack.md5s[0], channel, &holder, nullptr);
  if (holder != opened) return;
  IOUnit* unit = nullptr;
  if (VKAFile::OpenFromArchive(repack.paths[0].c_str(), repack.md5s[0].data(), &holder, 0, &unit).code > StatusInfo ||
      unit == nullptr) {
    IOUnit::Release(unit);
    return;
  }
  const uint64_t size = IOUnit::GetSize(unit);
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  const bool listed = std::any_of(shared.entries.begin(), shared.entries.end(), [&](const Entry& entry) {
    return entry.archive == holder && entry.path == repack.paths[0];
  });
  // A stored file costs as much to read later as now; a file that goes in ranges is never held whole;
  // a file whose bytes are still to be fetched (a streamed archive) is fetched in the install's order.
  const uint64_t held = HeldLimit();
  const uint64_t ranged = GetRangedFileThreshold();
  const uint64_t largest = ranged > 0 ? std::min(kLargestFile, ranged) : kLargestFile;
  if (listed || size == 0 || size > largest || shared.heldBytes + size > held || !IOUnit::IsCompressed(unit) ||
      SFileGetFileLocality(unit, 5, true) != 1) {
    IOUnit::Release(unit);
    return;
  }
  Entry entry;
  entry.archive = holder;
  entry.path = repack.paths[0];
  entry.unit = unit;
  entry.digests = PlainDigests::Of(unit, repack.md5s[0].data());
  entry.size = size;
  shared.entries.push_back(std::move(entry));
  shared.heldBytes += size;
}

void StartThreads() {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  const size_t waiting = static_cast<size_t>(std::count_if(shared.entries.begin(), shared.entries.end(), [](const Entry& entry) {
    return entry.state == Entry::State::kWaiting;
  }));
  // Threads that ran out of work end (joined when an archive goes); half the processors
  // decode, the other half stays with the operations.
  const size_t cores = std::max(1u, Kestrune::System::GetProcessorCount());
  const size_t wanted = std::min(waiting, std::max<size_t>(1, cores / 2));
  // A thread that cannot be started leaves its files to the pools.
  for (size_t n = shared.runningThreads; n < wanted; ++n) {
    Kestrune::Thread::ThreadRecord* thread = nullptr;
    if (!Kestrune::Thread::CreateThread(&DecodeThread, 0, &thread, "Kestrune Decode", 0, 0)) break;
    shared.threads.push_back(thread);
    ++shared.runningThreads;
  }
}

}  // namespace

void AfterOperation(const std::vector<FileOperation*>& operations, size_t index) {
  const auto* open = index < operations.size() ? dynamic_cast<const OpenArchive*>(operations[index]) : nullptr;
  if (open == nullptr || GetInstallerEngine().IsStopRequested()) return;
  // The archive the scope pushed (an optional one that did not open pushed none).
  ArchiveHandle opened = 0;
  {
    InstallerState& state = GetInstallerState();
    Kestrune::Thread::ScopedLock lock(&state.mutex);
    const ArchiveEntry* top = state.TopArchive();
    if (top != nullptr) opened = top->handle;
  }
  if (opened == 0) return;
  // The scope's copy-patches in file order, until the room left is small or many were looked at (each
  // look opens the file).
  int depth = 0;
  size_t looked = 0;
  for (size_t i = index + 1; i < operations.size() && depth >= 0 && looked < kFilesLookedAt; ++i) {
    if (dynamic_cast<const OpenArchive*>(operations[i]) != nullptr) {
      ++depth;
    } else if (dynamic_cast<const CloseArchive*>(operations[i]) != nullptr) {
      --depth;
    } else if (const auto* repack = dynamic_cast<const Repack*>(operations[i])) {
      if (!TakesOneInput(*repack, open->channel)) continue;
      {
        Shared& shared = GetShared();
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.heldBytes + kSmallestRoom > HeldLimit()) break;
      }
      ++looked;
      Queue(*repack, open->channel, opened);
    }
  }
  StartThreads();
}

void BeforeArchiveClose(ArchiveHandle archive) {
  Shared& shared = GetShared();
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (auto it = shared.entries.begin(); it != shared.entries.end();) {
    if (it->archive != archive || it->state == Entry::State::kDecoding) {
      ++it;
      continue;
    }
    IOUnit::Release(it->unit);
    shared.heldBytes -= it->size;
    it = shared.entries.erase(it);
  }
  // Decodes that still read the archive end first; what they decoded goes too.
  shared.changed.wait(lock, [&] {
    return std::none_of(shared.entries.begin(), shared.entries.end(), [&](const Entry& entry) {
      return entry.archive == archive && entry.state == Entry::State::kDecoding;
    });
  });
  for (auto it = shared.entries.begin(); it != shared.entries.end();) {
    if (it->archive != archive) {
      ++it;
      continue;
    }
    shared.heldBytes -= it->size;
    it = shared.entries.erase(it);
  }
  // Threads with nothing left are joined (they end once they find no waiting file).
  const bool anyWaiting = std::any_of(shared.entries.begin(), shared.entries.end(),
                                      [](const Entry& entry) { return entry.state != Entry::State::kReady; });
  if (!anyWaiting) {
    // Every thread ends when it finds nothing waiting; none is decoding now.
    std::vector<Kestrune::Thread::ThreadRecord*> ending;
    ending.swap(shared.threads);
    lock.unlock();
    Join(ending);
  }
}

RefPtr<ManagedBuffer> Take(ArchiveHandle archive, const std::string& path) {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  for (auto it = shared.entries.begin(); it != shared.entries.end(); ++it) {
    if (it->archive != archive || it->path != path) continue;
    if (it->state != Entry::State::kReady) return {};
    RefPtr<ManagedBuffer> bytes = it->bytes;
    shared.heldBytes -= it->size;
    shared.entries.erase(it);
    if (bytes) ++shared.taken;
    return bytes;
  }
  return {};
}

size_t CountReady() {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return static_cast<size_t>(std::count_if(shared.entries.begin(), shared.entries.end(),
                                           [](const Entry& entry) { return entry.state == Entry::State::kReady; }));
}

size_t CountPending() {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return static_cast<size_t>(std::count_if(shared.entries.begin(), shared.entries.end(),
                                           [](const Entry& entry) { return entry.state != Entry::State::kReady; }));
}

uint64_t CountTaken() {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.taken;
}

void WaitForDecodes() {
  Shared& shared = GetShared();
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.changed.wait(lock, [&] {
    return std::none_of(shared.entries.begin(), shared.entries.end(),
                        [](const Entry& entry) { return entry.state != Entry::State::kReady; }) ||
           shared.runningThreads == 0;
  });
}

}  // namespace DecodeAhead
