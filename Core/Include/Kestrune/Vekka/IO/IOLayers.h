// The cipher, checksum, MD5 block validation, alignment cache and write-verification layers of the IO
// stack (Kestrune/Vekka/IO/IOStack.h). Each registers its template with the stack from a static
// initialiser; a chain gets a layer when its mask has the layer's bit.
//
//   0x20   cipher           files of the install media, enciphered as a whole with Salsa20; reads and
//                           writes at any offset are deciphered / enciphered with the keystream at that
//                           offset
//   0x8    checksum         a running CRC-32 and/or MD5 of a file's content, stored into its entry when
//                           the last byte has passed in order
//   0x4000 MD5 validation   the unit between an archived file's handler and the archive file that checks
//                           every block read against the region's digest table (and writes the table
//                           when the file is written)
//   0x100  write verify     directly above a disk file: every written 1 MiB block is read back from the
//                           device and compared (Adler-32)
//   0x80   alignment cache  above the write verification: whole 1 MiB blocks at 1 MiB boundaries from
//                           64 KiB aligned buffers, four blocks cached
//
// Region digest tables: a region of n bytes with MD5 block size B is followed, at region offset n, by
// ceil(n / B) digests of 16 bytes; digest i is the MD5 of block i (the last block may be short).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace Kestrune::Thread {
class SideWorker;
}

namespace Kestrune::Vekka {
class VkaErrorHandler;
}  // namespace Kestrune::Vekka

namespace System_Vekka {

// --- Templates (registered with the stack at start-up; exposed so tests can build chains by hand).
const IOLayer* CipherLayerTemplate();
const IOLayer* ChecksumLayerTemplate();
const IOLayer* MD5ValidationLayerTemplate();
const IOLayer* WriteVerifyLayerTemplate();
const IOLayer* AlignUnitLayerTemplate();

// --- Cipher layer

// The 8-byte initialisation vector of the media cipher, the same for every file (VekkaConstants.h).
const uint8_t* MediaCipherIV();
// Key lengths the media cipher accepts; an Open with any other length above 0 fails.
bool IsValidMediaKeyLength(int32_t keyLength);

// --- Checksum layer

// Checksum flags of an archive (SFileSetChecksumFlags): CRC-32 and MD5 of whole files.
inline constexpr uint32_t kChecksumCRC = 0x1;
inline constexpr uint32_t kChecksumMD5 = 0x4;

// What the checksum layer asks of the archive holding a unit. The archive object implements it beside
// ArchiveIO; an archive that does not keeps no whole-file checksums through this layer.
class ChecksumArchive {
 public:
  virtual uint32_t GetChecksumFlags() = 0;
  // Stores the unit's entry (with its new crc and md5) as the archive's block entry blockIndex.
  virtual bool StoreChecksumEntry(uint32_t blockIndex, const VKAFileEntry& entry) = 0;

 protected:
  ~ChecksumArchive() = default;
};

// The next write through the unit's checksum layer may hash the bytes [buffer, buffer + count) beside
// the writer: the layer hands them, in the order of the writes, to a thread of the file's own and
// keeps a reference to hold (which keeps them alive and unchanged) until they are hashed. The write
// that brings the file's last byte waits for them and stores the same digests as a write hashed in
// place. That one write clears the offer. False (nothing offered) when the unit has no checksum layer
// or keeps no checksums.
bool OfferChecksumHold(IOUnitObject* unit, const void* buffer, uint32_t count, Kestrune::Jobs::JobData* hold);
// Withdraws an offer that no write took (a write that failed above the layer).
void WithdrawChecksumHold(IOUnitObject* unit);
// The bytes to be written through the unit are known by their CRC-32 crc and MD5 md5 (a source entry's
// digests of the same plain bytes): the layer takes only their CRC-32, each write's bytes before they go
// down, and once it is crc stores md5 beside it; a CRC-32 that differs fails the write of the last byte
// before it reaches the file, which is then never finished. Only before the first byte, and
// only where the layer keeps both digests (false otherwise, and nothing changes).
bool TakeKnownMD5(IOUnitObject* unit, uint32_t crc, const uint8_t* md5);

// --- MD5 block validation

// MD5 block sizes the library accepts: 512 bytes to 16 MiB. 0 means the archive keeps no digests.
inline constexpr int32_t kMinMD5BlockSize = 512;
inline constexpr int32_t kMaxMD5BlockSize = 16 * 1024 * 1024;
// Digest tables larger than this (16 Mi blocks) are refused; such a region does not come from a
// writer of ours.
inline constexpr uint64_t kMaxDigestTableBytes = uint64_t{256} * 1024 * 1024;
bool IsValidMD5BlockSize(int64_t blockSize);

// The state of the MD5 validation layer (the validation unit's md5Validator).
struct MD5BlockValidator {
  Kestrune::Util::Buffer<0, uint8_t> digestTable;  // blockCount x 16 bytes once loaded; empty before
  Kestrune::Util::Buffer<0, uint8_t> blockBuffer;  // one block, two for a partial head and tail
  uint8_t* buffer = nullptr;                       // the caller's buffer of the current request
  uint32_t count = 0;                              // its byte count
  int32_t blockSize = 0;                           // B
  uint64_t dataSize = 0;                           // length of the region
  uint32_t blockCount = 0;                         // (dataSize + B - 1) / B
  uint64_t base = 0;                               // position of the region's byte 0 in the archive file
  uint8_t headPartial = 0;
  uint8_t tailPartial = 0;
  uint8_t lastShort = 0;
  IOUnitObject* unit = nullptr;                    // the validation unit
  uint8_t writer = 0;      // zero digests accepted, the table may grow, Close writes it
  uint64_t written = 0;    // high-water mark of the bytes written through the validator
};

// Places an MD5 validation unit between the file unit's handler and the archive file: the handler then
// reads (and writes) through it. blockSize: the archive's MD5 block size; openFlags: the file's
// IOOpenFlags (kIOOpenWriter makes the validator a writer). The file unit must have its handler.
bool AttachMD5Validation(IOUnitObject* fileUnit, int32_t blockSize, uint32_t openFlags);
// The bare validation unit for entry (chain 0x4000); its handler and error handler are not set. Null
// when the Open fails (bad block size, region too large).
IOUnitObject* OpenMD5ValidationUnit(const VKAFileEntry* entry, int32_t blockSize, uint32_t openFlags);
// The validator of a unit, or null when the unit is not a validation unit.
MD5BlockValidator* GetMD5Validator(const IOUnit& unit);
// Sets the position of the region in the archive file (writers place their data at the first write).
void SetMD5ValidatorBase(const IOUnit& unit, uint64_t base);

// Digests the region's length bytes in buffer and writes its digest table at position (the region's
// end) through unit. The buffer's contents are consumed. Length 0 writes nothing and succeeds.
bool WriteRegionDigests(IOUnit* unit, uint8_t* buffer, uint64_t position, uint64_t length, int32_t blockSize);

// Repair of a block that failed its digest. The validation unit asks its error handler; the maker of
// that handler (the repair-on-demand kind) is installed by the repair code. Until one is installed the
// plain handler is used, which repairs nothing, so a bad block fails the read.
using MD5RepairHandlerMaker = Kestrune::Vekka::VkaErrorHandler* (*)();
void SetMD5RepairHandlerMaker(MD5RepairHandlerMaker maker);

// --- Alignment cache and write verification

inline constexpr uint32_t kAlignBlockSize = 0x100000;   // 1 MiB
inline constexpr uint32_t kAlignBufferAlignment = 0x10000;  // 64 KiB
inline constexpr uint32_t kAlignCacheEntries = 4;
inline constexpr uint32_t kVerifyScratchAlignment = 4096;

struct AlignCacheEntry {
  uint64_t blockOffset = ~uint64_t{0};  // all ones: empty
  uint8_t dirty = 0;
  uint8_t* buffer = nullptr;
};

// The alignment cache's state (the unit's alignUnit).
struct AlignUnitState {
  uint64_t base = 0;
  uint64_t logicalSize = 0;   // the size seen through the layer
  uint64_t physicalSize = 0;  // how far the layer below holds data
  uint32_t blockSize = kAlignBlockSize;
  uint32_t alignment = kAlignBufferAlignment;
  AlignCacheEntry entries[kAlignCacheEntries];  // most recently used first
  uint8_t* buffers = nullptr;                   // aligned start of the block buffers
  uint8_t* allocation = nullptr;
};

// Written bytes the verification layer checks in one batch (one sync for all of them).
inline constexpr uint64_t kVerifyBatchBytes = 32ull << 20;

// A written block waiting for its read-back: where, how long, its Adler-32, and a copy of its bytes to
// write again should the device not give them back.
struct PendingVerifyBlock {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t adler = 0;
  std::vector<uint8_t> bytes;
};


// A batch read back beside the writer: its blocks (those that failed, once it is done), each block's
// extent as it was handed over (the writer's alone: the thread never changes them), the file's size
// when it was handed over, the copies of the blocks that read back as written, whether all did, and
// whether its read-back is over (under the state's doneLock).
struct VerifyBatch {
  std::vector<PendingVerifyBlock> blocks;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  uint64_t trackedSize = 0;
  std::vector<std::vector<uint8_t>> returned;
  bool passed = true;
  bool done = false;
};

// Batches read back beside the writer at once, each on a thread of its own; the writer waits for the
// oldest before it hands over one more.
inline constexpr size_t kVerifyBatchesInFlight = 2;

// An aligned read-back buffer of one block (made on first use) and the allocation it lies in.
struct ReadBackBuffer {
  uint8_t* data = nullptr;
  uint8_t* allocation = nullptr;
};

// The write-verification layer's state (the unit's writeVerify).
struct WriteVerifyState {
  uint64_t base = 0;
  uint32_t blockSize = kAlignBlockSize;
  uint64_t trackedSize = 0;
  ReadBackBuffer scratch;  // the writer's own
  std::vector<PendingVerifyBlock> pending;  // written, not yet read back
  uint64_t pendingBytes = 0;
  // Full batches are read back on threads of the unit's own while the writer goes on, oldest first
  // (at most kVerifyBatchesInFlight, each on the next thread; the writer's, each batch handed to its
  // thread by pointer and taken back once the thread has marked it done), and a failure kept until it
  // is reported.
  std::deque<std::unique_ptr<VerifyBatch>> checking;
  bool checkingPassed = true;
  uint64_t batchesHanded = 0;  // the writer's count
  std::mutex doneLock;
  std::condition_variable doneChanged;
  // The read-back threads, and each one's buffer (made by the thread itself).
  Kestrune::Thread::SideWorker* checkers[kVerifyBatchesInFlight] = {};
  ReadBackBuffer checkerScratch[kVerifyBatchesInFlight];
  // The copies of blocks that read back as written, kept for the next writes' copies so that each
  // write does not take fresh memory (and its page faults): returned by the read-back (a batch's
  // own, which the writer takes once it is done), spare for the writer.
  std::vector<std::vector<uint8_t>> returned;
  std::vector<std::vector<uint8_t>> spare;
  // Writes behind the writer: each written block goes down from its copy on a thread of the unit's
  // own, in order, while the writer goes on (null: written at once). The first write that fails keeps
  // its error, the writes after it are dropped, and every later call fails with that error.
  Kestrune::Thread::SideWorker* writer = nullptr;
  bool writerTried = false;
  std::atomic<bool> writeFailed{false};
  int32_t writeError = 0;  // set before writeFailed
};

// Block writes that wait beside the one the unit's writing thread makes: the writer waits for room
// beyond them. It also bounds how late a refused write is seen: the writer's call for the block
// kVerifyWritesWaiting + 2 after it fails at the latest, so a full disk fails the write of the file
// that met it (the file named in the message), not the archive's flush at the end, unless it met the
// file's last few blocks. A few blocks are enough to keep the writer off the disk's writes.
inline constexpr size_t kVerifyWritesWaiting = 4;

}  // namespace System_Vekka
