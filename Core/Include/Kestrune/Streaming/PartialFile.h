// Partial files: the local copy of a streamed file, whose blocks fill in as they are downloaded and
// which survives restarts.
//
// Layout on disk (integers little-endian), S = data size, BS = block size, N = ceil(S / BS) blocks,
// B = ceil(N / 8) bitmap bytes:
//   [0, S)          the file's data; bytes of absent blocks are undefined
//   [S, S + B)      block bitmap, bit (i mod 8) of byte (i div 8) set when block i is present
//   [S + B, +24)    trailer: "ptv3", u32 format 3, u32 file version, u64 S, u32 BS
// A companion "<path>.lock", held with an exclusive lock, keeps a second process from writing it: a
// process that cannot take the lock gets a read-only store, which writes nothing at all.
//
// Durability: block bytes are flushed to the disk before the bitmap bytes that mark them present are
// written, so a present bit never covers bytes that are not on the disk. A crash loses at most the
// record of blocks written since the last bitmap flush; those blocks are fetched again.
// A disposable store (below) flushes nothing: its blocks stay in the page cache, where its deletion at
// the run's end drops them unwritten, and what a killed run left is checked before use.
//
// A store's bitmap and flags have no lock of their own: its owner serialises calls to it. Its data
// bytes may also be written outside the owner's lock (WriteData), under the store's data lock, which
// keeps the store open meanwhile; the bits that mark those bytes present are set afterwards, under the
// owner's lock again (MarkBlocksWritten), so a present bit still never covers bytes not yet written.
// The periodic bitmap flush can likewise run its slow half (the data flush and the bitmap write)
// outside the owner's lock: BeginBitmapFlush takes the dirty bitmap bytes under it, FinishBitmapFlush
// writes them under the data lock only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Kestrune/Sys/BitField.h"
#include "Kestrune/Sys/File.h"

namespace Kestrune::Storage {

constexpr uint32_t kDefaultBlockSize = 16384;
constexpr uint32_t kTrailerSize = 24;
constexpr uint32_t kTrailerFormat = 3;

// The dirty bitmap bytes a flush that runs outside the owner's lock writes.
struct BitmapFlush {
  uint64_t firstByte = 0;        // the first bitmap byte taken
  std::vector<uint8_t> bytes;    // the bitmap bytes from firstByte on
  int64_t firstBlock = -1;       // the dirty block range they cover
  int64_t lastBlock = -1;
};

// The abstract store that holds a streamed file's bytes on disk.
class BackingStore {
 public:
  virtual ~BackingStore() = default;
  virtual uint32_t GetBlockSize() = 0;
  virtual uint64_t GetBytesPresent() = 0;
  virtual bool Read(void* buffer, uint64_t offset, uint32_t length) = 0;
  virtual bool WriteBlocks(const void* buffer, uint64_t offset, uint32_t length) = 0;
  virtual bool FlushBitmap() = 0;
  virtual bool Write(const void* buffer, uint64_t offset, uint32_t length) = 0;
  virtual void MarkRangeWritten(uint64_t offset, uint32_t length) = 0;
  virtual bool Close() = 0;
  virtual bool IsRangePresent(uint64_t offset, uint64_t length) = 0;
  virtual bool MarkRangeMissing(uint64_t offset, uint64_t length) = 0;
  virtual bool IsComplete() = 0;
  virtual bool IsReadOnly() = 0;
  virtual bool Matches(const char* path, uint64_t size, uint32_t version) = 0;

  // Held shared around WriteData and FinishBitmapFlush, taken under the owner's lock and let go before
  // it is taken again; Close takes it exclusively, so it waits for those writes.
  virtual std::shared_mutex& DataLock() = 0;
  // The bytes of whole blocks (the last may be short) written into the data file alone; their bits
  // stay as they are. False for a read-only or closed store or a range that is not block-aligned.
  virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t length) = 0;
  // Under the owner's lock, after WriteData of the same range succeeded: the blocks become present.
  // True when the bitmap's periodic flush is due.
  virtual bool MarkBlocksWritten(uint64_t offset, uint32_t length) = 0;
  // Under the owner's lock: takes the dirty bitmap bytes for a flush outside it and clears the dirty
  // range; false when nothing is dirty or another such flush is under way.
  virtual bool BeginBitmapFlush(BitmapFlush* flush) = 0;
  // Outside the owner's lock, with the data lock held shared: flushes the data, then writes the bytes
  // taken. Ends the flush begun, whatever the outcome.
  virtual bool FinishBitmapFlush(const BitmapFlush& flush) = 0;
  // Under the owner's lock, after FinishBitmapFlush failed: the range taken is dirty again.
  virtual void AbandonBitmapFlush(const BitmapFlush& flush) = 0;
};

// The clock of the stores: the bitmap flush interval and the waits between open attempts. Tests
// install their own so that nothing waits for real.
class StorageClock {
 public:
  virtual ~StorageClock() = default;
  virtual uint32_t NowMilliseconds() = 0;
  virtual void SleepMilliseconds(uint32_t milliseconds) = 0;
};
// Installs a clock (null: the system's monotonic clock and sleep again); returns the previous one.
StorageClock* SetStorageClock(StorageClock* clock);

// The bytes written so far into blocks that are not yet complete, kept as covered byte intervals per
// block: a block is complete only when its whole length has been covered, however often parts of it
// were written. The counts outlive a store: they are saved by key (the lock-file path) when the store
// goes and taken up again by the next store of the same path in this process.
class PartialBlockCounts {
 public:
  // [start, end) within the block.
  using Intervals = std::vector<std::pair<uint32_t, uint32_t>>;

  PartialBlockCounts(uint32_t blockSize, uint32_t blockCount, uint32_t tailSize, std::string key);
  ~PartialBlockCounts();  // saves what remains under the key
  PartialBlockCounts(const PartialBlockCounts&) = delete;
  PartialBlockCounts& operator=(const PartialBlockCounts&) = delete;

  // Records bytes [start, end) of the block as written; true when the block is now wholly covered (it
  // then leaves the map). Out-of-range blocks or intervals are ignored (false).
  bool Add(uint32_t block, uint32_t start, uint32_t end);
  // Forgets a block (it became present or missing as a whole).
  void Forget(uint32_t block);
  size_t PendingBlocks() const { return blocks_.size(); }
  // Drops what was saved under a key: the file behind it was reset, so pieces written before belong to
  // other data.
  static void DiscardSaved(const std::string& key);

 private:
  uint32_t FullSize(uint32_t block) const;

  uint32_t tailSize_;
  uint32_t blockSize_;
  uint32_t blockCount_;
  std::map<uint32_t, Intervals> blocks_;
  std::string key_;
};

struct PartialFileTrailer {
  uint32_t format = 0;
  uint32_t version = 0;
  uint64_t size = 0;
  uint32_t blockSize = 0;
};

// Decodes a 24-byte trailer of a file of fileLength bytes and checks it: magic, format 3, a block size
// that divides 16384 (so every block write of the engine lines up), and S + B + 24 equal to the file's
// length. bitmapBytes receives B.
bool DecodePartialFileTrailer(const uint8_t* trailer, uint64_t fileLength, PartialFileTrailer* out,
                              uint64_t* bitmapBytes);
// Encodes a trailer into 24 bytes.
void EncodePartialFileTrailer(const PartialFileTrailer& trailer, uint8_t* out);
// The bitmap's byte count for S and BS; false when the block count does not fit 32 bits or BS is 0.
bool PartialBitmapBytes(uint64_t size, uint32_t blockSize, uint64_t* bitmapBytes, uint32_t* blockCount);

// Reads and checks the trailer of an open file and, when bitmap is not null, the bitmap that must fill
// exactly the bytes between S and the trailer (allocated with the byte-count set-up; the caller frees it
// with Kestrune::Memory::FreeIndirect(&bitmap->bytes)).
bool ReadPartialFileTrailer(File::PosixFile* file, BitField* bitmap, uint32_t* blockSize, uint64_t* size,
                            uint32_t* version);
// Whether an open file is longer than 24 bytes and its last 24 bytes begin with "ptv3".
bool IsPartialFile(File::PosixFile* file);

// Stores made below this folder (null or empty: none) go with the process's run: nobody takes them up
// after a crash, so their bytes are not flushed to the disk before their bits and are left to the
// system's write-back (kOpenScratch). The installer's temporary data folder is such a folder.
void SetDisposableStoreFolder(const char* folder);
bool IsDisposableStorePath(const char* path);
// A disposable store's data file outlives the store while the run goes on, so that the next open of
// the file takes up its blocks; once the run is done with its stores (before the install makes the
// file system durable), this deletes the data files kept and makes later stores delete theirs as
// their last user lets go. SetDisposableStoreFolder starts a new run.
void DiscardDisposableStores();
// At a disposable store's end: keeps its data file for the run, or deletes it once discarded.
void KeepOrDiscardDisposableData(File::FileLayer* layer, const std::string& path);

class PartialFile;
PartialFile* OpenStorageFile(File::FileLayer* lower, const char* path, uint64_t size, uint32_t version);

class PartialFile final : public BackingStore {
 public:
  PartialFile(uint64_t size, uint32_t version, File::PosixFile* dataFile, File::PosixFile* lockFile,
              std::string lockPath);
  ~PartialFile() override;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  uint32_t GetBlockSize() override { return blockSize_; }
  uint64_t GetBytesPresent() override;
  bool Read(void* buffer, uint64_t offset, uint32_t length) override;
  bool WriteBlocks(const void* buffer, uint64_t offset, uint32_t length) override;
  bool FlushBitmap() override;
  bool Write(const void* buffer, uint64_t offset, uint32_t length) override;
  void MarkRangeWritten(uint64_t offset, uint32_t length) override;
  // Flushes the bitmap and closes the data file. Gives false, as every store's Close does.
  bool Close() override;
  bool IsRangePresent(uint64_t offset, uint64_t length) override;
  bool MarkRangeMissing(uint64_t offset, uint64_t length) override;
  bool IsComplete() override { return complete_; }
  bool IsReadOnly() override { return readOnly_; }
  bool Matches(const char* path, uint64_t size, uint32_t version) override;
  std::shared_mutex& DataLock() override { return dataLock_; }
  bool WriteData(const void* buffer, uint64_t offset, uint32_t length) override;
  bool MarkBlocksWritten(uint64_t offset, uint32_t length) override;
  bool BeginBitmapFlush(BitmapFlush* flush) override;
  bool FinishBitmapFlush(const BitmapFlush& flush) override;
  void AbandonBitmapFlush(const BitmapFlush& flush) override;

  // A disposable store whose data file a killed run left (not one this run kept): its blocks count
  // only once CheckTakenUpBlocks has checked them.
  bool TakenUp() const { return takenUp_; }
  // Whether the bytes of the block at offset are the file's (the medium's pins say so).
  using BlockCheck = std::function<bool(uint64_t offset, const uint8_t* bytes, uint32_t length)>;
  // Reads every block from the data file and keeps exactly those the check passes present, whatever
  // the bitmap said (a killed run's bitmap may claim blocks whose bytes never reached the disk, or miss
  // blocks it wrote last); without a check no block is kept. Writes the bitmap. Gives the number of
  // blocks kept.
  uint32_t CheckTakenUpBlocks(const BlockCheck& blockIsRight);
  // A disposable store of a file the medium does not pin keeps the MD5 of each block it writes in a
  // companion file ("<data>.md5", 16 bytes a block), written before the block's bit is set, so that a
  // killed run's blocks can be checked when the next start takes them up (in the transport layout the
  // same digests the server gave). Opened on the first call; a store that is not taken up starts it
  // empty. False when it cannot be opened (nothing is recorded then).
  bool RecordBlockDigests();
  // For a store taken up: whether the block's bytes have the digest its killed run recorded.
  bool HasRecordedDigest(uint64_t offset, const uint8_t* bytes, uint32_t length);

  // Takes up the file: a data file of exactly S bytes is complete; a valid trailer of the same size and
  // version is adopted; anything else is reset to no block present with a fresh bitmap and trailer.
  bool Open();
  // Gives the file its full length and writes the whole bitmap and the trailer, then flushes.
  bool RebuildHeader();
  // Records bytes [start, end) of a block as written; sets its bit when the block is wholly covered.
  bool AddPartialBytes(uint32_t block, uint32_t start, uint32_t end);
  // Lets go of the lock file without closing or deleting it (a failed open hands it on).
  void DetachLockFile() { lockFile_ = nullptr; }
  File::PosixFile* DataFile() const { return dataFile_; }
  uint32_t BlockCount() const { return blockCount_; }

 private:
  friend PartialFile* OpenStorageFile(File::FileLayer* lower, const char* path, uint64_t size, uint32_t version);

  void SetPresent(uint32_t first, uint32_t last);
  bool AllBlocksPresent();
  void WidenDirty(uint32_t block);
  bool BlockPresent(uint32_t block) const { return bitmap_.TestBit(block) != 0; }
  bool RangeBitsSet(uint64_t first, uint64_t last) const;
  // A store that another process writes (read-only here): the bitmap bytes of blocks [first, last]
  // read again from the file, where that process's bitmap flushes put them.
  bool RefreshBitmap(uint64_t first, uint64_t last);
  bool FlushData();
  bool BlockAligned(uint64_t offset, uint32_t length, uint64_t* end) const;
  bool FlushDue(uint64_t offset);

  uint32_t blockSize_ = kDefaultBlockSize;
  uint64_t dataSize_;
  uint32_t fileVersion_;
  File::PosixFile* dataFile_;
  File::PosixFile* lockFile_;
  std::string lockPath_;
  bool readOnly_;
  int64_t firstDirty_ = -1;
  int64_t lastDirty_ = -1;
  uint32_t lastFlush_ = 0;
  BitField bitmap_;
  uint64_t bitmapBytes_ = 0;
  uint32_t blockCount_ = 0;
  uint32_t fullBytes_ = 0;  // the bitmap's leading bytes known to have every bit set
  std::unique_ptr<PartialBlockCounts> counts_;
  bool open_ = false;
  bool complete_ = false;
  bool disposable_ = false;  // made below the disposable folder: the data is never flushed for the bits
  bool takenUp_ = false;     // a killed run's disposable data file, not yet checked
  File::PosixFile* digestFile_ = nullptr;  // the block digests' companion file (RecordBlockDigests)
  File::FileLayer* disposableLayer_ = nullptr;  // where a disposable store's data file is removed
  std::string disposablePath_;
  std::shared_mutex dataLock_;
  std::mutex writeMutex_;  // WriteData's writes into the data file, one at a time
  std::atomic<bool> flushing_{false};  // a flush begun outside the owner's lock has not finished
};

// Opens or creates the partial file at path for a streamed file of the given size and version: makes
// its folder, takes the lock file, opens the data file through the lower layer (null: the top layer)
// and runs PartialFile::Open, with up to 11 attempts spread over about a minute. Null on failure.
PartialFile* OpenStorageFile(File::FileLayer* lower, const char* path, uint64_t size, uint32_t version);

}  // namespace Kestrune::Storage
