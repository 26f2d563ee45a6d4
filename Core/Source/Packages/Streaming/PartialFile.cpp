// Partial files: the data of a streamed file, a block bitmap and a trailer, with a companion lock file.
#include "Kestrune/Streaming/PartialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Time.h"
#include "Platform/Unfollowed.h"

namespace Kestrune::Storage {

namespace {

constexpr uint8_t kMagic[4] = {'p', 't', 'v', '3'};
// The bitmap reaches the file about once a second while blocks arrive (the data flushed first), so
// another process reading the same file (its store read-only) soon uses the finished blocks.
constexpr uint32_t kFlushIntervalMs = 1000;
constexpr uint32_t kOpenAttempts = 11;
constexpr uint32_t kOpenWaits[kOpenAttempts] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
constexpr uint32_t kLockOpenMode = File::kOpenRead | File::kOpenWrite | File::kOpenCreateAlways;  // 0x403
constexpr uint32_t kDataOpenMode = File::kOpenRead | File::kOpenWrite | File::kOpenReadNoLock |
                                   File::kOpenWriteNoLock | File::kOpenAtEnd;  // 0x20F
// The block digests' companion of a disposable store (made before it is opened so).
constexpr uint32_t kDigestOpenMode = File::kOpenRead | File::kOpenWrite | File::kOpenReadNoLock |
                                     File::kOpenWriteNoLock | File::kOpenExisting | File::kOpenScratch;

class SystemClock final : public StorageClock {
 public:
  uint32_t NowMilliseconds() override { return Time::GetMilliseconds(); }
  void SleepMilliseconds(uint32_t milliseconds) override { Thread::Sleep(milliseconds); }
};

SystemClock gSystemClock;
std::atomic<StorageClock*> gClock{&gSystemClock};

StorageClock* Clock() { return gClock.load(std::memory_order_acquire); }

int OpenOwnFileUnfollowed(const std::string& path);
File::PosixFile* OpenOwnFileThrough(File::FileLayer* layer, const std::string& path, uint32_t mode);

// Counts of blocks in progress, saved by key between two stores of the same path.
std::mutex gSavedCountsMutex;
std::map<std::string, std::map<uint32_t, PartialBlockCounts::Intervals>>& SavedCounts() {
  static auto* saved = new std::map<std::string, std::map<uint32_t, PartialBlockCounts::Intervals>>();
  return *saved;
}

void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
uint64_t GetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

bool FileLength(File::PosixFile* file, uint64_t* out) {
  File::FileInfo info{};
  if (!file || !File::GetFileInfo(file, &info) || info.size == File::kNoSize) return false;
  *out = info.size;
  return true;
}

bool ReadExactAt(File::PosixFile* file, void* buffer, uint64_t offset, uint32_t length) {
  if (length == 0) return true;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  uint32_t count = length;
  return File::ReadAt(file, buffer, static_cast<int64_t>(offset), &count, 0) && count == length;
}

bool WriteExactAt(File::PosixFile* file, const void* buffer, uint64_t offset, uint32_t length) {
  if (length == 0) return true;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  uint32_t count = length;
  return File::WriteAt(file, buffer, static_cast<int64_t>(offset), &count, 0) && count == length;
}

// Writes a span that may be longer than one call carries.
bool WriteSpanAt(File::PosixFile* file, const uint8_t* bytes, uint64_t offset, uint64_t length) {
  constexpr uint64_t kPiece = 1u << 30;
  while (length) {
    const uint32_t n = static_cast<uint32_t>(std::min(length, kPiece));
    if (!WriteExactAt(file, bytes, offset, n)) return false;
    bytes += n;
    offset += n;
    length -= n;
  }
  return true;
}

bool FlushFile(File::PosixFile* file) {
  File::FileParams p{};
  p.op = File::kOpFlush;
  p.file = file;
  return File::CallTop(&p);
}

bool SetFileSize(File::PosixFile* file, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  File::FileParams p{};
  p.op = File::kOpSetSize;
  p.file = file;
  p.offset = static_cast<int64_t>(size);
  p.whence = 0;
  return File::CallTop(&p);
}

bool OpenThrough(File::FileLayer* layer, const char* path, uint32_t mode, File::PosixFile** out) {
  *out = nullptr;
  if (!layer) return File::Open(path, mode, out);
  File::FileParams p{};
  p.op = File::kOpOpen;
  p.path = path;
  p.mode = mode;
  if (!layer->ops[File::kOpOpen] || !layer->ops[File::kOpOpen](layer, &p)) return false;
  *out = p.file;
  return p.file != nullptr;
}

// A path query or removal through the given layer (null: the top).
bool CallThrough(File::FileLayer* layer, uint32_t op, const char* path, File::FileParams* p) {
  p->op = op;
  p->path = path;
  p->info = &p->infoStorage;
  if (!layer) return File::CallTop(p);
  return layer->ops[op] && layer->ops[op](layer, p);
}

bool ExistsThrough(File::FileLayer* layer, const char* path) {
  File::FileParams p{};
  return CallThrough(layer, File::kOpGetPathType, path, &p) && p.info->type != File::kPathMissing;
}

}  // namespace

StorageClock* SetStorageClock(StorageClock* clock) {
  return gClock.exchange(clock ? clock : &gSystemClock, std::memory_order_acq_rel);
}

// --- Partial block counts.

PartialBlockCounts::PartialBlockCounts(uint32_t blockSize, uint32_t blockCount, uint32_t tailSize,
                                       std::string key)
    : tailSize_(tailSize), blockSize_(blockSize), blockCount_(blockCount), key_(std::move(key)) {
  std::lock_guard<std::mutex> lock(gSavedCountsMutex);
  auto it = SavedCounts().find(key_);
  if (it == SavedCounts().end()) return;
  for (auto& [block, intervals] : it->second) {
    if (block >= blockCount_) continue;
    Intervals kept;
    for (auto [s, e] : intervals)
      if (s < e && e <= FullSize(block)) kept.emplace_back(s, e);
    if (!kept.empty()) blocks_[block] = std::move(kept);
  }
  SavedCounts().erase(it);
}

PartialBlockCounts::~PartialBlockCounts() {
  if (blocks_.empty()) return;
  std::lock_guard<std::mutex> lock(gSavedCountsMutex);
  SavedCounts()[key_] = std::move(blocks_);
}

uint32_t PartialBlockCounts::FullSize(uint32_t block) const {
  return (block + 1 == blockCount_ && tailSize_ != 0) ? tailSize_ : blockSize_;
}

bool PartialBlockCounts::Add(uint32_t block, uint32_t start, uint32_t end) {
  if (block >= blockCount_) return false;
  const uint32_t full = FullSize(block);
  end = std::min(end, full);
  if (start >= end) return false;
  Intervals& list = blocks_[block];
  list.emplace_back(start, end);
  std::sort(list.begin(), list.end());
  Intervals merged;
  for (auto [s, e] : list) {
    if (!merged.empty() && s <= merged.back().second)
      merged.back().second = std::max(merged.back().second, e);
    else
      merged.emplace_back(s, e);
  }
  if (merged.size() == 1 && merged[0].first == 0 && merged[0].second == full) {
    blocks_.erase(block);
    return true;
  }
  list = std::move(merged);
  return false;
}

void PartialBlockCounts::Forget(uint32_t block) { blocks_.erase(block); }

void PartialBlockCounts::DiscardSaved(const std::string& key) {
  std::lock_guard<std::mutex> lock(gSavedCountsMutex);
  SavedCounts().erase(key);
}

// --- Trailer.

bool PartialBitmapBytes(uint64_t size, uint32_t blockSize, uint64_t* bitmapBytes, uint32_t* blockCount) {
  if (blockSize == 0) return false;
  const uint64_t blocks = size / blockSize + (size % blockSize != 0);
  if (blocks > UINT32_MAX) return false;
  *bitmapBytes = (blocks + 7) / 8;
  *blockCount = static_cast<uint32_t>(blocks);
  return true;
}

void EncodePartialFileTrailer(const PartialFileTrailer& trailer, uint8_t* out) {
  std::memcpy(out, kMagic, 4);
  PutU32(out + 4, trailer.format);
  PutU32(out + 8, trailer.version);
  PutU64(out + 12, trailer.size);
  PutU32(out + 20, trailer.blockSize);
}

bool DecodePartialFileTrailer(const uint8_t* trailer, uint64_t fileLength, PartialFileTrailer* out,
                              uint64_t* bitmapBytes) {
  if (fileLength < kTrailerSize || std::memcmp(trailer, kMagic, 4) != 0) return false;
  PartialFileTrailer t;
  t.format = GetU32(trailer + 4);
  t.version = GetU32(trailer + 8);
  t.size = GetU64(trailer + 12);
  t.blockSize = GetU32(trailer + 20);
  // Only block sizes that divide the engine's own keep every block write of the engine aligned.
  if (t.format != kTrailerFormat || t.blockSize == 0 || kDefaultBlockSize % t.blockSize != 0) return false;
  uint64_t bytes = 0;
  uint32_t blocks = 0;
  if (!PartialBitmapBytes(t.size, t.blockSize, &bytes, &blocks)) return false;
  uint64_t expected;
  if (__builtin_add_overflow(t.size, bytes, &expected) || expected != fileLength - kTrailerSize) return false;
  *out = t;
  if (bitmapBytes) *bitmapBytes = bytes;
  return true;
}

bool ReadPartialFileTrailer(File::PosixFile* file, BitField* bitmap, uint32_t* blockSize, uint64_t* size,
                            uint32_t* version) {
  uint64_t length = 0;
  if (!FileLength(file, &length) || length < kTrailerSize) return false;
  uint8_t raw[kTrailerSize];
  if (!ReadExactAt(file, raw, length - kTrailerSize, kTrailerSize)) return false;
  PartialFileTrailer t;
  uint64_t bytes = 0;
  if (!DecodePartialFileTrailer(raw, length, &t, &bytes)) return false;
  if (bitmap) {
    uint64_t blocks = t.size / t.blockSize + (t.size % t.blockSize != 0);
    BitField field;
    field.Allocate(static_cast<uint32_t>(blocks));
    if (field.count != bytes) {
      Memory::FreeIndirect(&field.bytes);
      return false;
    }
    if (!ReadExactAt(file, field.bytes, t.size, static_cast<uint32_t>(bytes))) {
      Memory::FreeIndirect(&field.bytes);
      return false;
    }
    *bitmap = field;
  }
  if (blockSize) *blockSize = t.blockSize;
  if (size) *size = t.size;
  if (version) *version = t.version;
  return true;
}

bool IsPartialFile(File::PosixFile* file) {
  uint64_t length = 0;
  if (!FileLength(file, &length) || length <= kTrailerSize) return false;
  uint8_t magic[4];
  return ReadExactAt(file, magic, length - kTrailerSize, 4) && std::memcmp(magic, kMagic, 4) == 0;
}

// --- The store.

PartialFile::PartialFile(uint64_t size, uint32_t version, File::PosixFile* dataFile, File::PosixFile* lockFile,
                         std::string lockPath)
    : dataSize_(size),
      fileVersion_(version),
      dataFile_(dataFile),
      lockFile_(lockFile),
      lockPath_(std::move(lockPath)),
      readOnly_(lockFile == nullptr) {}

PartialFile::~PartialFile() {
  Close();
  // A disposable store's data stays for the rest of the run (a later open of the file in this run
  // takes up what it holds, so no byte is fetched twice) until DiscardDisposableStores; after that a
  // store goes with its last user, while it still holds the lock, before anything makes the file
  // system durable.
  if (digestFile_) {
    File::Close(digestFile_);
    digestFile_ = nullptr;
  }
  if (disposable_ && lockFile_) KeepOrDiscardDisposableData(disposableLayer_, disposablePath_);
  Memory::FreeIndirect(&bitmap_.bytes);
  if (lockFile_) {
    File::Close(lockFile_);
    lockFile_ = nullptr;
    // Removed through its folder's descriptor, as it was made: never through a link put on the way.
    Platform::DeleteUnfollowed(lockPath_);
  }
  counts_.reset();
}

uint64_t PartialFile::GetBytesPresent() {
  if (complete_) return dataSize_;
  if (!bitmap_.bytes) return 0;
  uint64_t bits = 0;
  for (uint32_t i = 0; i < bitmap_.count; ++i) bits += static_cast<uint64_t>(__builtin_popcount(bitmap_.bytes[i]));
  return bits * blockSize_;
}

bool PartialFile::IsRangePresent(uint64_t offset, uint64_t length) {
  if (!bitmap_.bytes) return false;
  if (length == 0) return true;
  uint64_t end;
  if (__builtin_add_overflow(offset, length - 1, &end)) return false;
  const uint64_t first = offset / blockSize_, last = end / blockSize_;
  if (last >= blockCount_) return false;
  if (RangeBitsSet(first, last)) return true;
  // Another process fills the file: the blocks it has finished since are used, not fetched again.
  return readOnly_ && RefreshBitmap(first, last) && RangeBitsSet(first, last);
}

bool PartialFile::RangeBitsSet(uint64_t first, uint64_t last) const {
  for (uint64_t b = first; b <= last; ++b)
    if (!BlockPresent(static_cast<uint32_t>(b))) return false;
  return true;
}

bool PartialFile::RefreshBitmap(uint64_t first, uint64_t last) {
  if (!open_ || !dataFile_ || !bitmap_.bytes) return false;
  const uint64_t from = first / 8, to = last / 8;
  if (!ReadExactAt(dataFile_, bitmap_.bytes + from, dataSize_ + from, static_cast<uint32_t>(to - from + 1)))
    return false;
  // The bits beyond the last block stay clear, whatever the file holds.
  if (to + 1 == bitmap_.count && blockCount_ % 8 != 0)
    bitmap_.bytes[to] = static_cast<uint8_t>(bitmap_.bytes[to] & ((1u << (blockCount_ % 8)) - 1));
  fullBytes_ = std::min(fullBytes_, static_cast<uint32_t>(from));
  if (AllBlocksPresent()) complete_ = true;
  return true;
}

bool PartialFile::Read(void* buffer, uint64_t offset, uint32_t length) {
  uint64_t end;
  if (__builtin_add_overflow(offset, uint64_t{length}, &end) || end > dataSize_ ||
      offset > static_cast<uint64_t>(INT64_MAX))
    return false;
  if (!complete_ && !IsRangePresent(offset, length)) return false;
  return ReadExactAt(dataFile_, buffer, offset, length);
}

void PartialFile::WidenDirty(uint32_t block) {
  if (firstDirty_ < 0 || block < firstDirty_) firstDirty_ = block;
  if (lastDirty_ < 0 || block > lastDirty_) lastDirty_ = block;
}

void PartialFile::SetPresent(uint32_t first, uint32_t last) {
  for (uint64_t b = first; b <= last; ++b) {
    bitmap_.SetBit(b);
    if (counts_) counts_->Forget(static_cast<uint32_t>(b));
  }
  WidenDirty(first);
  WidenDirty(last);
  if (!complete_ && AllBlocksPresent()) complete_ = true;
}

// The scan goes on from the full bytes found before, so a file filled from its start costs one pass
// over its bitmap in all, not one per write (the writes hold the streaming mutex).
bool PartialFile::AllBlocksPresent() {
  if (!bitmap_.bytes || uint64_t{blockCount_} > uint64_t{bitmap_.count} * 8) return false;
  const uint32_t whole = blockCount_ / 8;
  while (fullBytes_ < whole && bitmap_.bytes[fullBytes_] == 0xFF) ++fullBytes_;
  if (fullBytes_ < whole) return false;
  const uint32_t rest = blockCount_ % 8;
  const uint32_t mask = (1u << rest) - 1;
  return rest == 0 || (bitmap_.bytes[whole] & mask) == mask;
}

bool PartialFile::BlockAligned(uint64_t offset, uint32_t length, uint64_t* end) const {
  if (__builtin_add_overflow(offset, uint64_t{length}, end) || *end > dataSize_) return false;
  return offset % blockSize_ == 0 && (length % blockSize_ == 0 || *end == dataSize_);
}

bool PartialFile::FlushDue(uint64_t offset) {
  const uint32_t interval = kFlushIntervalMs + static_cast<uint32_t>((offset & 0xFFF) >> 4);
  return Clock()->NowMilliseconds() - lastFlush_ >= interval;
}

bool PartialFile::WriteBlocks(const void* buffer, uint64_t offset, uint32_t length) {
  if (readOnly_ || !open_ || !bitmap_.bytes) return false;
  uint64_t end;
  if (!BlockAligned(offset, length, &end)) return false;
  if (length == 0) return true;
  if (!WriteExactAt(dataFile_, buffer, offset, length)) return false;
  SetPresent(static_cast<uint32_t>(offset / blockSize_), static_cast<uint32_t>((end - 1) / blockSize_));
  if (FlushDue(offset)) FlushBitmap();
  return true;
}

bool PartialFile::WriteData(const void* buffer, uint64_t offset, uint32_t length) {
  // open_, readOnly_ and the data file change only in Open and Close: the data lock, held by the
  // caller, keeps Close out, and the bitmap is not touched here.
  uint64_t end;
  if (readOnly_ || !open_ || !BlockAligned(offset, length, &end)) return false;
  if (length == 0) return true;
  // One writer at a time, the others asleep: two threads writing one file at once spin in the kernel
  // on the file's lock (a tenth of a streamed install's processor time), and gain nothing by it.
  std::lock_guard<std::mutex> writing(writeMutex_);
  if (!WriteExactAt(dataFile_, buffer, offset, length)) return false;
  if (!digestFile_) return true;
  // The digests of the blocks written, before their bits are set.
  const uint32_t first = static_cast<uint32_t>(offset / blockSize_);
  const uint32_t count = static_cast<uint32_t>((end - offset + blockSize_ - 1) / blockSize_);
  std::vector<uint8_t> digests(static_cast<size_t>(count) * 16);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t{i} * blockSize_;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blockSize_, length - at));
    Hash::MD5(digests.data() + uint64_t{i} * 16, static_cast<const uint8_t*>(buffer) + at, n);
  }
  return WriteExactAt(digestFile_, digests.data(), uint64_t{first} * 16, static_cast<uint32_t>(digests.size()));
}

bool PartialFile::RecordBlockDigests() {
  if (digestFile_) return true;
  if (!disposable_ || readOnly_ || disposablePath_.empty()) return false;
  // Made as the lock is, without following a link, and then reached through the layer below the
  // streaming layer like the data file, so that its writes meet the same disk.
  File::PosixFile* file = OpenOwnFileThrough(disposableLayer_, disposablePath_ + ".md5", kDigestOpenMode);
  if (!file) return false;
  // A new store's blocks have no digests yet: what lies there belongs to older contents.
  if (!takenUp_ && !SetFileSize(file, 0)) {
    File::Close(file);
    return false;
  }
  digestFile_ = file;
  return true;
}

bool PartialFile::HasRecordedDigest(uint64_t offset, const uint8_t* bytes, uint32_t length) {
  if (!digestFile_) return false;
  uint8_t recorded[16], actual[16];
  if (!ReadExactAt(digestFile_, recorded, offset / blockSize_ * 16, sizeof recorded)) return false;
  Hash::MD5(actual, bytes, length);
  return std::memcmp(recorded, actual, sizeof actual) == 0;
}

bool PartialFile::MarkBlocksWritten(uint64_t offset, uint32_t length) {
  uint64_t end;
  if (readOnly_ || !open_ || !bitmap_.bytes || length == 0 || !BlockAligned(offset, length, &end)) return false;
  SetPresent(static_cast<uint32_t>(offset / blockSize_), static_cast<uint32_t>((end - 1) / blockSize_));
  return FlushDue(offset);
}

bool PartialFile::BeginBitmapFlush(BitmapFlush* flush) {
  if (readOnly_ || !open_ || firstDirty_ < 0 || flushing_.exchange(true)) return false;
  flush->firstBlock = firstDirty_;
  flush->lastBlock = lastDirty_;
  flush->firstByte = static_cast<uint64_t>(firstDirty_) / 8;
  const uint64_t to = static_cast<uint64_t>(lastDirty_) / 8;
  flush->bytes.assign(bitmap_.bytes + flush->firstByte, bitmap_.bytes + to + 1);
  firstDirty_ = lastDirty_ = -1;
  lastFlush_ = Clock()->NowMilliseconds();
  return true;
}

bool PartialFile::FinishBitmapFlush(const BitmapFlush& flush) {
  // The bits taken were set after their blocks' bytes were written: flushed now, those bytes reach
  // the disk before the bits do.
  const bool ok = open_ && (disposable_ || FlushData()) &&
                  WriteExactAt(dataFile_, flush.bytes.data(), dataSize_ + flush.firstByte,
                               static_cast<uint32_t>(flush.bytes.size()));
  flushing_.store(false);
  return ok;
}

void PartialFile::AbandonBitmapFlush(const BitmapFlush& flush) {
  if (flush.firstBlock < 0) return;
  WidenDirty(static_cast<uint32_t>(flush.firstBlock));
  WidenDirty(static_cast<uint32_t>(flush.lastBlock));
}

bool PartialFile::FlushData() { return FlushFile(dataFile_); }

bool PartialFile::FlushBitmap() {
  if (firstDirty_ < 0) return true;
  // A flush begun outside the owner's lock writes older bytes of the bitmap: this one waits for the
  // next turn, so the newer bytes are never written over. Close waits for that flush to end first.
  if (flushing_.load()) return true;
  if (!readOnly_) {
    // The blocks the bits stand for reach the disk before the bits do.
    if (!disposable_ && !FlushData()) return false;
    const uint64_t from = static_cast<uint64_t>(firstDirty_) / 8, to = static_cast<uint64_t>(lastDirty_) / 8;
    if (!WriteExactAt(dataFile_, bitmap_.bytes + from, dataSize_ + from, static_cast<uint32_t>(to - from + 1)))
      return false;
  }
  firstDirty_ = lastDirty_ = -1;
  lastFlush_ = Clock()->NowMilliseconds();
  return true;
}

bool PartialFile::Write(const void* buffer, uint64_t offset, uint32_t length) {
  if (readOnly_ || !open_) return false;
  uint64_t end;
  if (__builtin_add_overflow(offset, uint64_t{length}, &end) || end > dataSize_) return false;
  if (!WriteExactAt(dataFile_, buffer, offset, length)) return false;
  MarkRangeWritten(offset, length);
  return true;
}

bool PartialFile::AddPartialBytes(uint32_t block, uint32_t start, uint32_t end) {
  if (!counts_)
    counts_ = std::make_unique<PartialBlockCounts>(blockSize_, blockCount_,
                                                   static_cast<uint32_t>(dataSize_ % blockSize_), lockPath_);
  if (!counts_->Add(block, start, end)) return false;
  SetPresent(block, block);
  return true;
}

void PartialFile::MarkRangeWritten(uint64_t offset, uint32_t length) {
  if (!bitmap_.bytes || length == 0 || offset >= dataSize_) return;
  const uint64_t end = std::min(offset + length, dataSize_);  // offset < S, so no overflow
  uint64_t at = offset;
  while (at < end) {
    const uint32_t block = static_cast<uint32_t>(at / blockSize_);
    const uint64_t blockStart = uint64_t{block} * blockSize_;
    const uint64_t blockEnd = std::min(blockStart + blockSize_, dataSize_);
    const uint64_t pieceEnd = std::min(end, blockEnd);
    if (at == blockStart && pieceEnd == blockEnd)
      SetPresent(block, block);
    else if (!BlockPresent(block))
      AddPartialBytes(block, static_cast<uint32_t>(at - blockStart), static_cast<uint32_t>(pieceEnd - blockStart));
    at = pieceEnd;
  }
}

bool PartialFile::MarkRangeMissing(uint64_t offset, uint64_t length) {
  if (!bitmap_.bytes) return false;
  if (length == 0 || offset >= dataSize_) return true;
  const uint64_t end = std::min(dataSize_, offset + std::min(length, dataSize_ - offset));
  const uint32_t first = static_cast<uint32_t>(offset / blockSize_);
  const uint32_t last = static_cast<uint32_t>((end - 1) / blockSize_);
  for (uint64_t b = first; b <= last; ++b) {
    bitmap_.bytes[b / 8] = static_cast<uint8_t>(bitmap_.bytes[b / 8] & ~(1u << (b % 8)));
    if (counts_) counts_->Forget(static_cast<uint32_t>(b));
  }
  fullBytes_ = std::min(fullBytes_, first / 8);
  WidenDirty(first);
  WidenDirty(last);
  complete_ = false;
  return true;
}

bool PartialFile::Close() {
  // Writes under way outside the owner's lock end before the data file closes.
  std::unique_lock<std::shared_mutex> data(dataLock_);
  if (open_) {
    FlushBitmap();
    File::Close(dataFile_);
    dataFile_ = nullptr;
    open_ = false;
  }
  return false;
}

uint32_t PartialFile::CheckTakenUpBlocks(const BlockCheck& blockIsRight) {
  takenUp_ = false;
  if (readOnly_ || !open_ || !bitmap_.bytes || blockCount_ == 0) return 0;
  uint32_t kept = 0;
  // Pieces of whole blocks, read straight from the data file (what a killed process's writes left).
  const uint32_t blocksPerPiece = std::max<uint32_t>(1, (4u << 20) / blockSize_);
  std::vector<uint8_t> piece(static_cast<size_t>(blocksPerPiece) * blockSize_);
  for (uint32_t first = 0; first < blockCount_; first += blocksPerPiece) {
    const uint32_t count = std::min(blocksPerPiece, blockCount_ - first);
    const uint64_t at = uint64_t{first} * blockSize_;
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count} * blockSize_, dataSize_ - at));
    const bool readable = blockIsRight && ReadExactAt(dataFile_, piece.data(), at, length);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t offset = at + uint64_t{i} * blockSize_;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blockSize_, dataSize_ - offset));
      const uint64_t b = first + i;
      if (readable && blockIsRight(offset, piece.data() + uint64_t{i} * blockSize_, n)) {
        bitmap_.SetBit(b);
        ++kept;
      } else {
        bitmap_.bytes[b / 8] = static_cast<uint8_t>(bitmap_.bytes[b / 8] & ~(1u << (b % 8)));
      }
    }
  }
  counts_.reset();
  PartialBlockCounts::DiscardSaved(lockPath_);
  fullBytes_ = 0;
  complete_ = AllBlocksPresent();
  WidenDirty(0);
  WidenDirty(blockCount_ - 1);
  FlushBitmap();
  return kept;
}

bool PartialFile::Matches(const char* path, uint64_t size, uint32_t version) {
  if (version != fileVersion_ || size != dataSize_ || !path || !dataFile_ || !dataFile_->path) return false;
  char slash[1024];
  if (!File::ToPosixPathChecked(path, slash, sizeof slash)) return false;
  return String::EqualI(slash, dataFile_->path);
}

bool PartialFile::RebuildHeader() {
  if (readOnly_) return false;
  bool ok = true;
  uint64_t length = 0;
  const uint64_t expected = dataSize_ + bitmapBytes_ + kTrailerSize;
  if (!FileLength(dataFile_, &length)) ok = false;
  if (ok && length != expected) ok = SetFileSize(dataFile_, expected);
  if (ok) ok = WriteSpanAt(dataFile_, bitmap_.bytes, dataSize_, bitmapBytes_);
  if (ok) {
    uint8_t raw[kTrailerSize];
    EncodePartialFileTrailer({kTrailerFormat, fileVersion_, dataSize_, blockSize_}, raw);
    ok = WriteExactAt(dataFile_, raw, dataSize_ + bitmapBytes_, kTrailerSize);
  }
  if (ok) ok = FlushData();
  if (!ok) {
    File::PushError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", File::kCategoryStreaming);
    return false;
  }
  firstDirty_ = lastDirty_ = -1;
  return true;
}

bool PartialFile::Open() {
  uint64_t length = 0;
  if (open_ || !FileLength(dataFile_, &length)) return false;
  lastFlush_ = Clock()->NowMilliseconds();
  fullBytes_ = 0;  // every path below gives the bitmap new contents
  if (length == dataSize_) {
    blockSize_ = kDefaultBlockSize;
    if (!PartialBitmapBytes(dataSize_, blockSize_, &bitmapBytes_, &blockCount_)) return false;
    bitmap_.Allocate(blockCount_);
    for (uint32_t i = 0; i < blockCount_; ++i) bitmap_.SetBit(i);
    complete_ = true;
    return RebuildHeader();
  }
  BitField adopted;
  uint32_t blockSize = 0, version = 0;
  uint64_t size = 0;
  if (ReadPartialFileTrailer(dataFile_, &adopted, &blockSize, &size, &version)) {
    if (size == dataSize_ && version == fileVersion_) {
      blockSize_ = blockSize;
      PartialBitmapBytes(dataSize_, blockSize_, &bitmapBytes_, &blockCount_);
      bitmap_ = adopted;
      // Bits beyond the last block carry nothing.
      if (blockCount_ % 8 && bitmap_.count)
        bitmap_.bytes[bitmap_.count - 1] &= static_cast<uint8_t>((1u << (blockCount_ % 8)) - 1);
      complete_ = bitmap_.AllSet(blockCount_);
      return true;
    }
    Memory::FreeIndirect(&adopted.bytes);
  }
  // Reset to no block present: pieces recorded for the old contents no longer count.
  PartialBlockCounts::DiscardSaved(lockPath_);
  blockSize_ = kDefaultBlockSize;
  if (!PartialBitmapBytes(dataSize_, blockSize_, &bitmapBytes_, &blockCount_)) return false;
  bitmap_.Allocate(blockCount_);
  complete_ = blockCount_ == 0;
  return RebuildHeader();
}

namespace {

// A regular file of one name at path, made (0666 under the umask) when missing, reached without
// following a link that another user may have made and never through a link at its name: its
// descriptor, or -1.
int OpenOwnFileUnfollowed(const std::string& path) {
  struct stat info {};
  const int fd = Platform::OpenPathUnfollowed(path, O_RDWR | O_CREAT, &info, nullptr, 0666);
  if (fd >= 0 && (!S_ISREG(info.st_mode) || info.st_nlink != 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// That file, opened through layer (null: the top) with mode: the handle, or null.
File::PosixFile* OpenOwnFileThrough(File::FileLayer* layer, const std::string& path, uint32_t mode) {
  const int fd = OpenOwnFileUnfollowed(path);
  if (fd < 0) return nullptr;
  File::PosixFile* file = nullptr;
  {
    const File::OpenWithDescriptor reopen(fd, path.c_str());
    if (!OpenThrough(layer, path.c_str(), mode, &file)) file = nullptr;
  }
  close(fd);
  return file;
}

}  // namespace

namespace {
std::mutex gDisposableMutex;
std::string gDisposableFolder;  // slash form, ending in '/'; empty: none
bool gDisposableDiscarded = false;  // the run is done with its stores: they go with their last user
// The data files of disposable stores closed in this run, kept for the next open of their file.
std::map<std::string, File::FileLayer*>& KeptDisposableData() {
  static auto* kept = new std::map<std::string, File::FileLayer*>();
  return *kept;
}
}  // namespace

namespace {
// A disposable data file and its block digests' companion go.
void DeleteDisposableData(File::FileLayer* layer, const std::string& path) {
  File::FileParams p{};
  CallThrough(layer, File::kOpDelete, path.c_str(), &p);
  Platform::DeleteUnfollowed(path + ".md5");
}
}  // namespace

void KeepOrDiscardDisposableData(File::FileLayer* layer, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(gDisposableMutex);
    if (!gDisposableDiscarded) {
      KeptDisposableData()[path] = layer;
      return;
    }
  }
  DeleteDisposableData(layer, path);
}

void DiscardDisposableStores() {
  std::map<std::string, File::FileLayer*> kept;
  {
    std::lock_guard<std::mutex> lock(gDisposableMutex);
    gDisposableDiscarded = true;
    kept.swap(KeptDisposableData());
  }
  for (const auto& [path, layer] : kept) DeleteDisposableData(layer, path);
}

void SetDisposableStoreFolder(const char* folder) {
  char slash[1024];
  std::string wanted;
  if (folder && *folder && File::ToPosixPathChecked(folder, slash, sizeof slash)) {
    wanted = slash;
    if (wanted.back() != '/') wanted.push_back('/');
  }
  std::lock_guard<std::mutex> lock(gDisposableMutex);
  gDisposableFolder = wanted;
  gDisposableDiscarded = false;
}

bool IsDisposableStorePath(const char* path) {
  char slash[1024];
  if (!path || !File::ToPosixPathChecked(path, slash, sizeof slash)) return false;
  std::lock_guard<std::mutex> lock(gDisposableMutex);
  return !gDisposableFolder.empty() &&
         String::EqualNI(slash, gDisposableFolder.c_str(), static_cast<uint32_t>(gDisposableFolder.size()));
}

PartialFile* OpenStorageFile(File::FileLayer* lower, const char* path, uint64_t size, uint32_t version) {
  if (!path || !*path) return nullptr;
  uint64_t bitmapBytes;
  uint32_t blocks;
  if (!PartialBitmapBytes(size, kDefaultBlockSize, &bitmapBytes, &blocks) ||
      size > static_cast<uint64_t>(INT64_MAX) - bitmapBytes - kTrailerSize)
    return nullptr;

  std::vector<char> folder(1024), name(1024);
  if (!File::SplitPathChecked(path, folder.data(), 1024, name.data(), 1024)) return nullptr;
  if (folder[0]) {
    const uint32_t type = File::GetPathType(folder.data());
    if (type == File::kPathFile) return nullptr;
    if (type == File::kPathMissing) File::CreateDirectory(folder.data(), true);
    if (File::GetPathType(folder.data()) != File::kPathDirectory) return nullptr;
  }

  std::string lockPath = std::string(path) + ".lock";
  File::PosixFile* lockFile = nullptr;
  {
    const uint8_t saved = File::LockOnOpen;
    File::LockOnOpen = 1;
    // Through the layer below the streaming layer: the lock is a file of the disk, never a streamed file
    // of the same name, and its open does not run the streaming open again. It lies beside the data, in
    // a folder that other users may be able to write (a shared install's), and is made or opened without
    // following a link they could have put there.
    lockFile = OpenOwnFileThrough(lower, lockPath, kLockOpenMode);
    File::LockOnOpen = saved;
  }

  // A data file this call creates and cannot make a store of is removed again: left behind empty, it
  // would be taken for the file itself by whoever opens the path next.
  const bool existed = ExistsThrough(lower, path);
  // The data file the caller holds a descriptor of is opened through it; any other is made or opened
  // as the lock is.
  const bool held = File::DescriptorOnOpen.path != nullptr && File::DescriptorOnOpen.fd >= 0 &&
                    std::strcmp(File::DescriptorOnOpen.path, path) == 0;
  const int dataFd = held ? -1 : OpenOwnFileUnfollowed(path);
  if (!held && dataFd < 0) {
    if (lockFile) {
      File::Close(lockFile);
      File::FileParams p{};
      CallThrough(lower, File::kOpDelete, lockPath.c_str(), &p);
    }
    return nullptr;
  }
  const File::OpenWithDescriptor reopenData(held ? File::DescriptorOnOpen.fd : dataFd, path);
  struct CloseOnReturn {
    int fd;
    ~CloseOnReturn() {
      if (fd >= 0) close(fd);
    }
  } closeData{dataFd};
  const bool disposable = IsDisposableStorePath(path);
  // A disposable data file that this run kept holds what its stores wrote; any other that exists was
  // left by a run that was killed, and its blocks count only once checked (TakenUp).
  bool keptByThisRun = false;
  if (disposable) {
    // Taken up again: the store deletes it or keeps it anew at its end.
    std::lock_guard<std::mutex> lock(gDisposableMutex);
    keptByThisRun = KeptDisposableData().erase(path) > 0;
  }
  for (uint32_t attempt = 0; attempt < kOpenAttempts; ++attempt) {
    File::PosixFile* data = nullptr;
    if (OpenThrough(lower, path, kDataOpenMode | (disposable ? uint32_t{File::kOpenScratch} : 0u), &data)) {
      auto* store = new PartialFile(size, version, data, lockFile, lockPath);
      store->disposable_ = disposable;
      store->takenUp_ = disposable && existed && !keptByThisRun;
      if (store->Open()) {
        store->open_ = true;
        store->disposableLayer_ = lower;
        store->disposablePath_ = path;
        return store;
      }
      // The lock file is handed on to the next attempt; the data file is closed here.
      File::Close(data);
      store->dataFile_ = nullptr;
      store->DetachLockFile();
      delete store;
    }
    Clock()->SleepMilliseconds(kOpenWaits[attempt]);
  }
  if (!existed) {
    // Only while it is still empty: what holds bytes may be another process's store by now.
    File::FileParams info{};
    if (CallThrough(lower, File::kOpGetInfo, path, &info) && info.info->size == 0) {
      File::FileParams p{};
      CallThrough(lower, File::kOpDelete, path, &p);
    }
  }
  if (lockFile) {
    File::Close(lockFile);
    File::FileParams p{};
    CallThrough(lower, File::kOpDelete, lockPath.c_str(), &p);
  }
  return nullptr;
}

}  // namespace Kestrune::Storage
