// The alignment cache (IOAlignUnit, 0x80) and the write-verification layer (0x100) of archives the
// installer writes (disk flags 0xC4).
//
// IOAlignUnit turns any read or write into transfers of whole 1 MiB blocks at 1 MiB boundaries (the
// file's last block may be short) from buffers aligned to 64 KiB, keeping the four most recently used
// blocks. Runs of whole blocks go to the layer below in one call; only unaligned heads and tails use
// the cache. Beyond what the layer below holds, the file reads as zeros.
//
// The write-verification layer reads every written block back and compares its Adler-32. Blocks are
// checked in batches: at every flush, at the close, before a size change and once 32 MiB are waiting.
// Before a batch's read-back the file is synced once and its cached pages are dropped (fsync and
// posix_fadvise through the file API's cache-mode operation), so the bytes compared are the ones on the
// device. A block that does not read back is written again from the copy kept of it and stays waiting:
// the batch fails, and the next one checks the block again. A batch that filled up while writing is
// read back on a thread of the unit's own while the writer goes on (two such batches at a time); the
// call that next waits for it (the next full batch, a write over its blocks, a flush, a size change, a
// reopen or the close) reports its failure.
//
// The written blocks themselves go down from their copies on another thread of the unit's own, in the
// order written, so the writer's call returns once its copy is made (the kernel's copy into the file's
// pages is then no longer the writer's). A batch is handed to its read-back through that thread, after
// its blocks' writes. A read, a flush, a size change, a reopen, a discard and the close first wait for
// every write handed over. The first write that fails keeps its error and drops the writes after it:
// the next call (a write, a read, a flush, the close) fails with that error, and so does every call
// after it.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/SideWorker.h"
#include "Kestrune/Vekka/IO/IOLayers.h"

namespace System_Vekka {

namespace {

constexpr uint64_t kEmpty = ~uint64_t{0};

// ---- Requests to the layer below (fresh parameter blocks for the same unit)

bool CallBelow(IOLayer* self, IOUnitObject* unit, IOParams* fresh) {
  fresh->unit = unit;
  return PassDown(self, fresh);
}

bool ReadBelow(IOLayer* self, IOUnitObject* unit, uint8_t* buffer, uint64_t offset, uint32_t count, uint32_t* got) {
  IOParams p{};
  p.op = kIORead;
  p.buffer = buffer;
  p.offset = offset;
  p.count = count;
  if (!CallBelow(self, unit, &p)) return false;
  *got = p.count < count ? p.count : count;
  return true;
}

bool WriteBelow(IOLayer* self, IOUnitObject* unit, const uint8_t* buffer, uint64_t offset, uint32_t count) {
  IOParams p{};
  p.op = kIOWrite;
  p.buffer = const_cast<uint8_t*>(buffer);
  p.offset = offset;
  p.count = count;
  return CallBelow(self, unit, &p);
}

bool SizeBelow(IOLayer* self, IOUnitObject* unit, uint64_t* size) {
  IOParams p{};
  p.op = kIOGetSize;
  if (!CallBelow(self, unit, &p)) return false;
  *size = p.offset;
  return true;
}

// An allocation of size bytes with a start aligned to alignment (a power of two).
uint8_t* AllocateAligned(uint64_t size, uint32_t alignment, uint8_t** allocation) {
  const uint64_t total = size + alignment - 1;
  if (total > UINT32_MAX) Kestrune::Memory::FatalStop("Out of memory");
  *allocation = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(total), Kestrune::Memory::kZeroFill));
  const uintptr_t at = reinterpret_cast<uintptr_t>(*allocation);
  return reinterpret_cast<uint8_t*>((at + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1));
}

// =====================================================================================================
// IOAlignUnit

AlignUnitState* AlignOf(IOUnitObject* unit) { return static_cast<AlignUnitState*>(unit->alignUnit); }

void FreeBuffers(AlignUnitState* s) {
  if (s->allocation) KESTRUNE_FREE(s->allocation);
  s->allocation = nullptr;
  s->buffers = nullptr;
  for (AlignCacheEntry& e : s->entries) e = AlignCacheEntry{};
}

void MakeBuffers(AlignUnitState* s) {
  if (s->buffers) return;
  s->buffers = AllocateAligned(uint64_t{kAlignCacheEntries} * s->blockSize, s->alignment, &s->allocation);
  for (uint32_t i = 0; i < kAlignCacheEntries; ++i) {
    s->entries[i].blockOffset = kEmpty;
    s->entries[i].dirty = 0;
    s->entries[i].buffer = s->buffers + uint64_t{i} * s->blockSize;
  }
}

void MoveToFront(AlignUnitState* s, uint32_t index) {
  AlignCacheEntry e = s->entries[index];
  for (uint32_t i = index; i > 0; --i) s->entries[i] = s->entries[i - 1];
  s->entries[0] = e;
}

// The entry becomes empty and clean and goes to the back; the others keep their order.
void RemoveEntry(AlignUnitState* s, uint32_t index) {
  AlignCacheEntry e = s->entries[index];
  for (uint32_t i = index; i + 1 < kAlignCacheEntries; ++i) s->entries[i] = s->entries[i + 1];
  e.blockOffset = kEmpty;
  e.dirty = 0;
  s->entries[kAlignCacheEntries - 1] = e;
}

void RemoveEntriesIn(AlignUnitState* s, uint64_t begin, uint64_t end) {
  for (uint32_t i = kAlignCacheEntries; i-- > 0;) {
    const uint64_t at = s->entries[i].blockOffset;
    if (at != kEmpty && at >= begin && at < end) RemoveEntry(s, i);
  }
}

bool FlushEntry(IOLayer* self, IOUnitObject* unit, AlignUnitState* s, AlignCacheEntry* e) {
  if (!e->dirty) return true;
  // A block at or beyond the logical end (the file was shrunk under it) has nothing left to write.
  if (e->blockOffset >= s->logicalSize) {
    e->dirty = 0;
    return true;
  }
  const uint64_t left = s->logicalSize - e->blockOffset;
  const uint32_t length = left < s->blockSize ? static_cast<uint32_t>(left) : s->blockSize;
  if (!WriteBelow(self, unit, e->buffer, e->blockOffset, length)) return false;
  s->physicalSize = std::max(s->physicalSize, e->blockOffset + length);
  e->dirty = 0;
  return true;
}

bool FlushAll(IOLayer* self, IOUnitObject* unit, AlignUnitState* s) {
  if (!s->buffers) return true;
  std::sort(s->entries, s->entries + kAlignCacheEntries, [](const AlignCacheEntry& a, const AlignCacheEntry& b) {
    return static_cast<int64_t>(a.blockOffset) < static_cast<int64_t>(b.blockOffset);
  });
  bool ok = true;
  for (AlignCacheEntry& e : s->entries)
    if (!FlushEntry(self, unit, s, &e)) ok = false;
  return ok;
}

// Writes back every dirty entry whose block overlaps [begin, end).
bool FlushOverlapping(IOLayer* self, IOUnitObject* unit, AlignUnitState* s, uint64_t begin, uint64_t end) {
  if (!s->buffers) return true;
  for (AlignCacheEntry& e : s->entries) {
    if (e.blockOffset == kEmpty || !e.dirty) continue;
    if (e.blockOffset < end && e.blockOffset + s->blockSize > begin && !FlushEntry(self, unit, s, &e)) return false;
  }
  return true;
}

// Reads [offset, offset + count) from the layer below; what lies beyond the bytes the layer below
// holds reads as zeros.
bool ReadDirect(IOLayer* self, IOUnitObject* unit, AlignUnitState* s, uint8_t* buffer, uint64_t offset,
                uint32_t count) {
  uint32_t present = 0;
  if (offset < s->physicalSize) {
    const uint64_t have = s->physicalSize - offset;
    present = have < count ? static_cast<uint32_t>(have) : count;
  }
  uint32_t got = 0;
  if (present && (!ReadBelow(self, unit, buffer, offset, present, &got) || got != present)) return false;
  if (present < count) std::memset(buffer + present, 0, count - present);
  return true;
}

uint8_t* GetBlock(IOLayer* self, IOUnitObject* unit, AlignUnitState* s, uint64_t blockOffset, bool markDirty) {
  MakeBuffers(s);
  uint32_t index = kAlignCacheEntries;
  for (uint32_t i = 0; i < kAlignCacheEntries; ++i)
    if (s->entries[i].blockOffset == blockOffset) index = i;
  if (index == kAlignCacheEntries) {
    index = kAlignCacheEntries - 1;
    AlignCacheEntry& e = s->entries[index];
    if (!FlushEntry(self, unit, s, &e)) return nullptr;
    e.blockOffset = kEmpty;
    if (!ReadDirect(self, unit, s, e.buffer, blockOffset, s->blockSize)) return nullptr;
    e.blockOffset = blockOffset;
  }
  MoveToFront(s, index);
  s->entries[0].dirty |= markDirty ? 1 : 0;
  return s->entries[0].buffer;
}

bool AlignOpen(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  IOUnitObject* unit = p->unit;
  uint64_t size = 0;
  if (!SizeBelow(self, unit, &size)) {
    IOParams close{};
    close.op = kIOClose;
    CallBelow(self, unit, &close);  // the unit is freed without a Close: release what was opened
    return false;
  }
  auto* s = new (std::nothrow) AlignUnitState();
  if (!s) Kestrune::Memory::FatalStop("Out of memory");
  s->logicalSize = size;
  s->physicalSize = size;
  unit->alignUnit = s;
  return true;
}

bool AlignClose(IOLayer* self, IOParams* p) {
  AlignUnitState* s = AlignOf(p->unit);
  bool ok = true;
  if (s) {
    ok = FlushAll(self, p->unit, s);
    FreeBuffers(s);
    delete s;
    p->unit->alignUnit = nullptr;
  }
  // The layers below are closed even when a block could not be written back, so the file is released.
  const bool closed = PassDown(self, p);
  return ok && closed;
}

bool AlignWrite(IOLayer* self, IOParams* p) {
  IOUnitObject* unit = p->unit;
  AlignUnitState* s = AlignOf(unit);
  if (!s) return PassDown(self, p);
  uint64_t offset = p->offset;
  if (offset < s->base) return false;
  const uint8_t* src = p->buffer;
  uint64_t left = p->count;
  const uint64_t b = s->blockSize;
  const uint64_t start = s->base + ((offset - s->base) / b) * b;
  if (offset != start && left) {
    const uint64_t inBlock = offset - start;
    const uint64_t n = std::min<uint64_t>(left, b - inBlock);
    uint8_t* block = GetBlock(self, unit, s, start, true);
    if (!block) return false;
    std::memcpy(block + inBlock, src, n);
    s->logicalSize = std::max(s->logicalSize, offset + n);
    src += n;
    left -= n;
    offset = start + b;
    // A write that goes on past this block with whole blocks writes it first: held, it would go down
    // only once evicted, behind the blocks after it, and the disk would get the file out of order.
    if (left >= b && !FlushEntry(self, unit, s, &s->entries[0])) return false;
  }
  if (left >= b) {
    const uint64_t w = (left / b) * b;
    RemoveEntriesIn(s, offset, offset + w);
    if (!WriteBelow(self, unit, src, offset, static_cast<uint32_t>(w))) return false;
    s->logicalSize = std::max(s->logicalSize, offset + w);
    s->physicalSize = std::max(s->physicalSize, offset + w);
    src += w;
    left -= w;
    offset += w;
  }
  if (left) {
    uint8_t* block = GetBlock(self, unit, s, offset, true);
    if (!block) return false;
    std::memcpy(block, src, left);
    s->logicalSize = std::max(s->logicalSize, offset + left);
  }
  return true;
}

bool RangeError() {
  Kestrune::File::SetLastError(10);
  Kestrune::File::PushError(10, "IOAlignUnit::Read - Range Error", Kestrune::File::kCategoryFile);
  return false;
}

bool AlignRead(IOLayer* self, IOParams* p) {
  IOUnitObject* unit = p->unit;
  AlignUnitState* s = AlignOf(unit);
  if (!s) return PassDown(self, p);
  uint64_t offset = p->offset;
  if (offset < s->base) return RangeError();
  if (p->count == 0) return true;
  if (offset >= s->logicalSize) {
    if (offset != s->logicalSize) return RangeError();
    p->count = 0;
    return true;
  }
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(p->count, s->logicalSize - offset));
  uint8_t* dest = p->buffer;
  uint64_t left = count;
  const uint64_t b = s->blockSize;
  const uint64_t start = s->base + ((offset - s->base) / b) * b;
  if (offset != start) {
    const uint64_t inBlock = offset - start;
    const uint64_t n = std::min<uint64_t>(left, b - inBlock);
    uint8_t* block = GetBlock(self, unit, s, start, false);
    if (!block) return false;
    std::memcpy(dest, block + inBlock, n);
    dest += n;
    left -= n;
    offset = start + b;
  }
  if (left) {
    if (offset + left == s->logicalSize) {
      if (!FlushOverlapping(self, unit, s, offset, offset + left) ||
          !ReadDirect(self, unit, s, dest, offset, static_cast<uint32_t>(left)))
        return false;
    } else {
      if (left >= b) {
        const uint64_t w = (left / b) * b;
        if (!FlushOverlapping(self, unit, s, offset, offset + w) ||
            !ReadDirect(self, unit, s, dest, offset, static_cast<uint32_t>(w)))
          return false;
        dest += w;
        left -= w;
        offset += w;
      }
      if (left) {
        if (offset + left == s->logicalSize) {
          if (!FlushOverlapping(self, unit, s, offset, offset + left) ||
              !ReadDirect(self, unit, s, dest, offset, static_cast<uint32_t>(left)))
            return false;
        } else {
          uint8_t* block = GetBlock(self, unit, s, offset, false);
          if (!block) return false;
          std::memcpy(dest, block, left);
        }
      }
    }
  }
  p->count = count;
  return true;
}

bool AlignFlush(IOLayer* self, IOParams* p) {
  AlignUnitState* s = AlignOf(p->unit);
  const bool ok = s ? FlushAll(self, p->unit, s) : true;
  const bool below = PassDown(self, p);
  return ok && below;
}

bool AlignGetSize(IOLayer* self, IOParams* p) {
  AlignUnitState* s = AlignOf(p->unit);
  if (!s) return PassDown(self, p);
  p->offset = s->logicalSize;
  return true;
}

bool AlignSetSize(IOLayer* self, IOParams* p) {
  AlignUnitState* s = AlignOf(p->unit);
  if (!s) return PassDown(self, p);
  const uint64_t size = p->offset;
  if (s->buffers && size < s->logicalSize) {
    if (size <= s->base) {
      // Nothing of the file is left: every cached block goes.
      for (uint32_t i = kAlignCacheEntries; i-- > 0;)
        if (s->entries[i].blockOffset != kEmpty) RemoveEntry(s, i);
    } else {
      const uint64_t b = s->blockSize;
      const uint64_t last = s->base + ((size - s->base - 1) / b) * b;
      for (uint32_t i = kAlignCacheEntries; i-- > 0;) {
        const uint64_t at = s->entries[i].blockOffset;
        if (at != kEmpty && at > last) RemoveEntry(s, i);
      }
      for (AlignCacheEntry& e : s->entries)
        if (e.blockOffset == last) std::memset(e.buffer + (size - last), 0, b - (size - last));
    }
  }
  s->logicalSize = size;
  return PassDown(self, p);
}

bool AlignDiscard(IOLayer* self, IOParams* p) {
  if (AlignUnitState* s = AlignOf(p->unit)) FreeBuffers(s);
  return PassDown(self, p);
}

const IOLayer kAlignUnitLayer = {
    kLayerAlignUnit,
    nullptr,
    {AlignOpen, AlignClose, AlignRead, AlignWrite, AlignFlush, AlignGetSize, AlignSetSize, nullptr, nullptr,
     AlignDiscard}};

// =====================================================================================================
// Write verification

WriteVerifyState* VerifyOf(IOUnitObject* unit) { return static_cast<WriteVerifyState*>(unit->writeVerify); }

// Puts the written bytes on the device and drops the file's cached pages, so that the read-back that
// follows comes from the device. A file opened without no-cache gets its normal caching back.
void SyncForReadBack(IOUnitObject* unit) {
  Kestrune::File::PosixFile* file = unit->file;
  if (!file) return;
  Kestrune::File::FileParams fp{};
  fp.op = Kestrune::File::kOpSetCacheMode;
  fp.file = file;
  fp.mode = Kestrune::File::kOpenNoCache;  // flushes (fsync), then drops the cached pages
  Kestrune::File::CallTop(&fp);
  if (!(file->openMode & Kestrune::File::kOpenNoCache)) {
    Kestrune::File::FileParams normal{};
    normal.op = Kestrune::File::kOpSetCacheMode;
    normal.file = file;
    normal.mode = 0;
    Kestrune::File::CallTop(&normal);
  }
}

bool VerifyOpen(IOLayer* self, IOParams* p) {
  if (!PassDown(self, p)) return false;
  IOUnitObject* unit = p->unit;
  uint64_t size = Kestrune::File::kNoSize;
  Kestrune::File::FileInfo info{};
  if (unit->file && Kestrune::File::GetFileInfo(unit->file, &info)) size = info.size;
  if (size == Kestrune::File::kNoSize) {
    IOParams close{};
    close.op = kIOClose;
    CallBelow(self, unit, &close);  // the unit is freed without a Close: release what was opened
    return false;
  }
  auto* s = new (std::nothrow) WriteVerifyState();
  if (!s) Kestrune::Memory::FatalStop("Out of memory");
  s->trackedSize = size;
  unit->writeVerify = s;
  return true;
}

// Reads the blocks back after one sync and compares them with what was written (the file's size then
// was trackedSize); false when one differs (it is written again and stays in blocks) or cannot be read.
// Only the blocks that failed stay; the copies of the others go to returned.
bool VerifyBlocks(IOLayer* self, IOUnitObject* unit, WriteVerifyState* s, ReadBackBuffer* scratch,
                  std::vector<PendingVerifyBlock>* blocks, uint64_t trackedSize,
                  std::vector<std::vector<uint8_t>>* returned) {
  if (blocks->empty()) return true;
  SyncForReadBack(unit);
  if (!scratch->data) scratch->data = AllocateAligned(s->blockSize, kVerifyScratchAlignment, &scratch->allocation);
  std::vector<PendingVerifyBlock> failed;
  for (PendingVerifyBlock& block : *blocks) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(s->blockSize, trackedSize - block.offset));
    uint32_t got = 0;
    const bool read = length >= block.length && ReadBelow(self, unit, scratch->data, block.offset, length, &got) &&
                      got >= block.length;
    if (read && Kestrune::Hash::Adler32(0, scratch->data, block.length) == block.adler) {
      returned->push_back(std::move(block.bytes));
      continue;
    }
    if (read) WriteBelow(self, unit, block.bytes.data(), block.offset, block.length);
    failed.push_back(std::move(block));
  }
  blocks->swap(failed);
  return blocks->empty();
}

// Moves the copies the read-back returned to the writer's spare ones, as many as two batches take.
void KeepReturnedCopies(WriteVerifyState* s) {
  const size_t most = 2 * static_cast<size_t>(kVerifyBatchBytes / s->blockSize + 1);
  for (std::vector<uint8_t>& bytes : s->returned) {
    if (s->spare.size() < most) s->spare.push_back(std::move(bytes));
  }
  s->returned.clear();
}

// Waits for the oldest batch read back beside the writer and takes it back: its failed blocks wait
// again, ahead of the blocks written since, and its copies go to the spare ones. False when it failed.
bool FinishOldest(WriteVerifyState* s) {
  const VerifyBatch* oldest = s->checking.front().get();
  {
    std::unique_lock<std::mutex> lock(s->doneLock);
    s->doneChanged.wait(lock, [&] { return oldest->done; });
  }
  std::unique_ptr<VerifyBatch> batch = std::move(s->checking.front());
  s->checking.pop_front();
  for (std::vector<uint8_t>& bytes : batch->returned) s->returned.push_back(std::move(bytes));
  KeepReturnedCopies(s);
  if (!batch->blocks.empty()) {
    for (const PendingVerifyBlock& block : batch->blocks) s->pendingBytes += block.length;
    batch->blocks.insert(batch->blocks.end(), std::make_move_iterator(s->pending.begin()),
                         std::make_move_iterator(s->pending.end()));
    s->pending.swap(batch->blocks);
  }
  return batch->passed;
}

// Whether the oldest batch read back beside the writer is done.
bool OldestDone(WriteVerifyState* s) {
  std::lock_guard<std::mutex> lock(s->doneLock);
  return s->checking.front()->done;
}

// Waits for every batch read back beside the writer (and takes them back, oldest first); false when
// one failed, or a failure was kept from before.
bool FinishChecking(WriteVerifyState* s) {
  bool passed = s->checkingPassed;
  s->checkingPassed = true;
  while (!s->checking.empty()) passed = FinishOldest(s) && passed;
  return passed;
}

// Whether [offset, end) touches a block of a batch being read back beside the writer. Blocks between
// a batch's blocks that are not in it (a block the alignment cache held while the blocks after it were
// written) are written at once.
bool TouchesChecking(const WriteVerifyState* s, uint64_t offset, uint64_t end) {
  for (const std::unique_ptr<VerifyBatch>& batch : s->checking) {
    for (const auto& [begin, blockEnd] : batch->extents) {
      if (begin < end && offset < blockEnd) return true;
    }
  }
  return false;
}

// False once a write behind the writer has failed; its error is then the calling thread's last error.
bool WritesHeld(WriteVerifyState* s) {
  if (!s->writeFailed.load(std::memory_order_acquire)) return true;
  Kestrune::File::SetLastError(s->writeError);
  return false;
}

// Waits until every block handed to the writing thread is written (and every batch it was to hand on
// is with its read-back thread).
void DrainWrites(WriteVerifyState* s) {
  if (s->writer) s->writer->Drain();
}

// DrainWrites; false when a write failed.
bool FinishWrites(WriteVerifyState* s) {
  DrainWrites(s);
  return WritesHeld(s);
}

// Starts the unit's writing thread on its first write; without it the writes go down at once.
void StartWriter(WriteVerifyState* s) {
  if (s->writer || s->writerTried) return;
  s->writerTried = true;
  s->writer = new (std::nothrow) Kestrune::Thread::SideWorker(kVerifyWritesWaiting);
  if (s->writer && !s->writer->Start("Kestrune Write")) {
    delete s->writer;
    s->writer = nullptr;
  }
}

// Hands the copy of a block to the writing thread (which writes it unless a write before failed).
void WriteBehind(IOLayer* self, IOUnitObject* unit, WriteVerifyState* s, const PendingVerifyBlock& block) {
  const uint8_t* bytes = block.bytes.data();
  const uint64_t offset = block.offset;
  const uint32_t length = block.length;
  s->writer->Post([self, unit, s, bytes, offset, length] {
    if (s->writeFailed.load(std::memory_order_relaxed)) return;
    Kestrune::File::SetLastError(0);
    if (WriteBelow(self, unit, bytes, offset, length)) return;
    s->writeError = Kestrune::File::GetLastError();
    s->writeFailed.store(true, std::memory_order_release);
  });
}

// Reads every waiting block back after one sync and compares it, the batch read back beside the writer
// first; false when one differs (it is written again and kept waiting) or cannot be read, or a write
// failed.
bool VerifyPending(IOLayer* self, IOUnitObject* unit, WriteVerifyState* s) {
  DrainWrites(s);
  const bool earlier = FinishChecking(s);
  const bool passed = VerifyBlocks(self, unit, s, &s->scratch, &s->pending, s->trackedSize, &s->returned);
  KeepReturnedCopies(s);
  s->pendingBytes = 0;
  for (const PendingVerifyBlock& block : s->pending) s->pendingBytes += block.length;
  const bool held = WritesHeld(s);  // last: the failed write's error is the one the caller sees
  return earlier && passed && held;
}

// Hands the waiting blocks to the next of the unit's own threads, which reads them back while the
// writer goes on (and the other thread reads back the batch before). The batches they have done are
// taken back first, and with kVerifyBatchesInFlight batches there the writer waits for the oldest
// (false when one of those failed). Without the thread they are read back here.
bool VerifyBeside(IOLayer* self, IOUnitObject* unit, WriteVerifyState* s) {
  bool earlier = s->checkingPassed;
  s->checkingPassed = true;
  while (!s->checking.empty() && (s->checking.size() >= kVerifyBatchesInFlight || OldestDone(s))) {
    earlier = FinishOldest(s) && earlier;
  }
  const size_t index = static_cast<size_t>(s->batchesHanded % kVerifyBatchesInFlight);
  Kestrune::Thread::SideWorker*& checker = s->checkers[index];
  if (checker == nullptr) {
    checker = new (std::nothrow) Kestrune::Thread::SideWorker(1);
    if (checker != nullptr && !checker->Start("Kestrune Verify")) {
      delete checker;
      checker = nullptr;
    }
    if (checker == nullptr) return VerifyPending(self, unit, s) && earlier;
  }
  auto batch = std::make_unique<VerifyBatch>();
  batch->blocks.swap(s->pending);
  s->pendingBytes = 0;
  batch->trackedSize = s->trackedSize;
  batch->extents.reserve(batch->blocks.size());
  for (const PendingVerifyBlock& block : batch->blocks) batch->extents.emplace_back(block.offset, block.offset + block.length);
  VerifyBatch* handed = batch.get();
  s->checking.push_back(std::move(batch));
  ++s->batchesHanded;
  auto readBack = [self, unit, s, handed, index] {
    handed->passed =
        VerifyBlocks(self, unit, s, &s->checkerScratch[index], &handed->blocks, handed->trackedSize, &handed->returned);
    {
      std::lock_guard<std::mutex> lock(s->doneLock);
      handed->done = true;
    }
    s->doneChanged.notify_all();
  };
  // Its blocks are still being written behind the writer: the writing thread hands it on after them.
  if (s->writer)
    s->writer->Post([checker, readBack] { checker->Post(readBack); });
  else
    checker->Post(readBack);
  return earlier;
}

void FreeReadBackBuffer(ReadBackBuffer* buffer) {
  if (buffer->allocation) KESTRUNE_FREE(buffer->allocation);
  *buffer = ReadBackBuffer{};
}

// Ends the unit's writing thread (after its writes) and its read-back threads (after their batches),
// and frees their buffers.
void StopChecking(WriteVerifyState* s) {
  DrainWrites(s);
  FinishChecking(s);
  delete s->writer;
  s->writer = nullptr;
  for (size_t i = 0; i < kVerifyBatchesInFlight; ++i) {
    delete s->checkers[i];
    s->checkers[i] = nullptr;
    FreeReadBackBuffer(&s->checkerScratch[i]);
  }
}

bool VerifyClose(IOLayer* self, IOParams* p) {
  bool verified = true;
  int32_t writeError = 0;
  if (WriteVerifyState* s = VerifyOf(p->unit)) {
    verified = VerifyPending(self, p->unit, s);
    StopChecking(s);
    if (s->writeFailed.load(std::memory_order_acquire)) writeError = s->writeError;
    FreeReadBackBuffer(&s->scratch);
    delete s;
    p->unit->writeVerify = nullptr;
  }
  const bool closed = PassDown(self, p);
  if (writeError != 0) Kestrune::File::SetLastError(writeError);
  return verified && closed;
}

bool VerifyFlush(IOLayer* self, IOParams* p) {
  WriteVerifyState* s = VerifyOf(p->unit);
  if (s) DrainWrites(s);  // the flush below takes every write handed over
  const bool below = PassDown(self, p);
  // A failed write fails it too, its error set last.
  const bool verified = s == nullptr || VerifyPending(self, p->unit, s);
  return below && verified;
}

// Discarded data is not written on: nothing of it waits for a read-back.
bool VerifyDiscard(IOLayer* self, IOParams* p) {
  if (WriteVerifyState* s = VerifyOf(p->unit)) {
    DrainWrites(s);
    FinishChecking(s);
    s->pending.clear();
    s->pendingBytes = 0;
  }
  return PassDown(self, p);
}

bool VerifyWrite(IOLayer* self, IOParams* p) {
  IOUnitObject* unit = p->unit;
  WriteVerifyState* s = VerifyOf(unit);
  if (!s) return PassDown(self, p);
  const uint64_t offset = p->offset;
  const uint64_t b = s->blockSize;
  if (offset < s->base || (offset - s->base) % b != 0) return false;
  const uint64_t end = offset + p->count;
  if (!WritesHeld(s)) return false;
  if (end >= s->trackedSize)
    s->trackedSize = end;
  else if (p->count % b != 0)
    return false;
  const uint8_t* data = p->buffer;
  const uint32_t count = p->count;
  // A block read back beside the writer is not written over until its check is done (a block that
  // failed is written again from its copy).
  const bool earlier = !TouchesChecking(s, offset, end) || FinishChecking(s);
  StartWriter(s);
  if (!s->writer && !PassDown(self, p)) return false;
  for (uint64_t at = 0; at < count; at += b) {
    PendingVerifyBlock block;
    block.offset = offset + at;
    block.length = static_cast<uint32_t>(std::min<uint64_t>(b, count - at));
    block.adler = Kestrune::Hash::Adler32(0, data + at, block.length);
    if (!s->spare.empty()) {
      block.bytes = std::move(s->spare.back());
      s->spare.pop_back();
    }
    block.bytes.assign(data + at, data + at + block.length);
    // A block written again replaces its earlier copy (once that copy is written, when it goes down
    // behind the writer).
    for (PendingVerifyBlock& earlier : s->pending) {
      if (earlier.offset == block.offset) {
        DrainWrites(s);
        s->pendingBytes -= earlier.length;
        earlier.length = 0;
      }
    }
    if (s->writer) WriteBehind(self, unit, s, block);
    s->pendingBytes += block.length;
    s->pending.push_back(std::move(block));
  }
  s->pending.erase(std::remove_if(s->pending.begin(), s->pending.end(),
                                  [](const PendingVerifyBlock& block) { return block.length == 0; }),
                   s->pending.end());
  return (s->pendingBytes < kVerifyBatchBytes || VerifyBeside(self, unit, s)) && earlier;
}

bool VerifyGetSize(IOLayer* self, IOParams* p) {
  WriteVerifyState* s = VerifyOf(p->unit);
  if (!s) return PassDown(self, p);
  p->offset = s->trackedSize;
  return true;
}

bool VerifySetSize(IOLayer* self, IOParams* p) {
  WriteVerifyState* s = VerifyOf(p->unit);
  if (!s) return PassDown(self, p);
  if (p->offset == s->trackedSize) return true;
  // What waits is checked at the size it was written at.
  if (!VerifyPending(self, p->unit, s)) return false;
  s->trackedSize = p->offset;
  return PassDown(self, p);
}

// The file below is not opened again while a block is written to it or a batch read back from it.
bool VerifyReopen(IOLayer* self, IOParams* p) {
  if (WriteVerifyState* s = VerifyOf(p->unit)) {
    DrainWrites(s);
    s->checkingPassed = FinishChecking(s) && s->checkingPassed;
  }
  return PassDown(self, p);
}

// A read gives what was written: it waits for the writes behind the writer.
bool VerifyRead(IOLayer* self, IOParams* p) {
  if (WriteVerifyState* s = VerifyOf(p->unit)) {
    if (!FinishWrites(s)) return false;
  }
  return PassDown(self, p);
}

// A written file's close waits for the blocks handed to the writing thread.
bool VerifySettle(IOLayer*, IOParams* p) {
  WriteVerifyState* s = VerifyOf(p->unit);
  return s == nullptr || FinishWrites(s);
}

const IOLayer kWriteVerifyLayer = {
    kLayerWriteVerify,
    nullptr,
    {VerifyOpen, VerifyClose, VerifyRead, VerifyWrite, VerifyFlush, VerifyGetSize, VerifySetSize, nullptr, VerifyReopen,
     VerifyDiscard, VerifySettle}};

[[maybe_unused]] const bool kAlignRegistered = RegisterLayerTemplate(kLayerAlignUnit, &kAlignUnitLayer);
[[maybe_unused]] const bool kVerifyRegistered = RegisterLayerTemplate(kLayerWriteVerify, &kWriteVerifyLayer);

}  // namespace

const IOLayer* AlignUnitLayerTemplate() { return &kAlignUnitLayer; }
const IOLayer* WriteVerifyLayerTemplate() { return &kWriteVerifyLayer; }

}  // namespace System_Vekka
