// Per-file IO handlers of archived units, and the error handlers they consult.
//
// The archived-file layer builds one handler in each archived unit's block. A file without compression
// bits is a plain byte range at its data offset (VekkaReadHandler). A compressed file is a run of
// sectors, each compressed (and possibly enciphered) on its own, preceded by a sector offset table and
// optionally followed by a compressed table of per-sector checksums (SectorReadHandler):
//
//   sector offset table (n + 2 little-endian u32 words, enciphered under fileKey - 1 when the file is):
//     words 0 .. n   offset of sector i's stored bytes from the start of the file's data; word n ends
//                    the last sector
//     word n + 1     end of the checksum table, present when word 0 leaves room for it
//   checksum table  from word n to word n + 1, compressed as a whole; n u32 values, 0 = unchecked, else
//                   the Adler-32 (start value 0; 0 stored as 0xFFFFFFFF) of the sector's stored bytes
//
// Every word of a sector table comes from the archive and is untrusted: the table is validated before
// use (strictly increasing, within the stored size, no sector stored longer than its length) and a
// malformed one fails the read with its error record, never an access outside the buffers.
#pragma once

#include <cstdint>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace Kestrune::Vekka {

// The error handler of an archived unit: consulted when a check or a read fails. The plain kind
// answers false everywhere; the repair kinds derive from it.
class VkaErrorHandler {
 public:
  virtual ~VkaErrorHandler() = default;
  // The table was fetched again into the buffer: go on.
  virtual bool OnSectorTableError(IOUnitObject* unit, void* table, uint64_t offset, uint32_t size);
  virtual bool OnSectorChecksumError(IOUnitObject* unit);
  // Skip the sector and go on.
  virtual bool OnTransformError(uint32_t sector);
  // The failure was reported already.
  virtual bool OnReadError(IOUnitObject* unit, void* buffer, uint64_t position, uint32_t* count);
  virtual bool OnWriteError(IOUnitObject* unit, const void* buffer, uint64_t position);
  // The data or the digest slot was repaired: check again.
  virtual bool OnMD5BlockError(IOUnitObject* unit, const void* data, uint64_t dataSize, uint32_t block,
                               uint32_t blockSize, uint32_t length, uint8_t* digest);
  // The data was repaired into the buffer.
  virtual bool OnFileDataError(IOUnitObject* unit, void* buffer, uint64_t offset, uint32_t count);
  virtual uint32_t GetRecordedErrors();
};

}  // namespace Kestrune::Vekka

namespace System_Vekka {

// Plain access to a byte range of another unit.
class IOHandler {
 public:
  IOHandler(IOUnitObject* owner, const IOUnit& unit, uint64_t base);
  virtual ~IOHandler();

  virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* count);
  virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count);
  virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t count);
  virtual bool Flush();
  virtual uint32_t ClampReadCount(uint32_t count, const VKAFileEntry& entry, uint64_t offset);
  // The end of the bytes a read may start in: the plain size, or for the stored bytes read as they are
  // (a unit opened raw) the stored size, which may be the larger.
  virtual uint64_t ReadEnd(const VKAFileEntry& entry) const;
  virtual void ResetBaseOffset();
  virtual bool GrowSectorTable();
  virtual void SetTargetSize(uint64_t size);
  virtual bool PerformRead(void* buffer, uint64_t offset, uint32_t count);

  IOUnitObject* owner;
  IOUnit unit;    // holds one reference
  uint64_t base;  // position in unit of the file's byte 0
  // Writers refuse a write that would reach past this many bytes from the file's byte 0: a stream
  // pointed at a place of fixed length in its unit never writes over what lies behind it.
  uint64_t limit = UINT64_MAX;
  uint64_t bytesWritten = 0;  // what reached the handler: a large file's close waits for it to go down

  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;
};

// Files stored without compression bits: unit = the archive's unit, base = the entry's offset.
class VekkaReadHandler : public IOHandler {
 public:
  VekkaReadHandler(IOUnitObject* owner, const IOUnit& archiveUnit);
  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  uint32_t ClampReadCount(uint32_t count, const VKAFileEntry& entry, uint64_t offset) override;
  uint64_t ReadEnd(const VKAFileEntry& entry) const override;
  bool PerformRead(void* buffer, uint64_t offset, uint32_t count) override;

 protected:
  // The archive's disk file is a streamed file.
  bool IsStreamed() const;
};

class SectorReadHandler;
using SectorTransform = bool (*)(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                                 uint32_t storedLength, uint32_t sectorLength, uint32_t sector);
// A decompressor: (dest, size in = capacity / out = produced, src, srcSize) -> bool.
using SectorDecompressor = bool (*)(void* dest, uint32_t* size, const void* src, uint32_t srcSize);

// Files with compression bits, read sector by sector.
class SectorReadHandler : public VekkaReadHandler {
 public:
  // inlineTable: the table area inside the unit's block (inlineWords words), or null (a heap table is
  // made on the first read).
  // A valid sector size is a power of two from 512 to 512 << 15; the archived-file layer checks it.
  SectorReadHandler(IOUnitObject* owner, const IOUnit& archiveUnit, uint32_t archiveSectorSize,
                    uint32_t* inlineTable, uint32_t inlineWords);
  ~SectorReadHandler() override;

  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) override;
  uint32_t ClampReadCount(uint32_t count, const VKAFileEntry& entry, uint64_t offset) override;
  uint64_t ReadEnd(const VKAFileEntry& entry) const override;

  bool InitializeSectorTable();
  bool ValidateSectorTable();
  bool InitializeChecksumTable();
  // request: an aligned range of the file (offset at a sector start; end at a sector end or the size).
  bool ReadAndDecompressData(uint8_t* output, uint64_t offset, uint64_t count);
  bool ProcessSectors(uint8_t* stored, uint8_t* output);

  // Length of sector i: sectorSize, but the last one holds only what remains of the file.
  uint32_t SectorLength(uint32_t sector) const;
  // The sector checksum check of sector i over its stored bytes.
  bool CheckSectorChecksum(uint32_t sector, const uint8_t* stored, uint32_t storedLength) const;

  // The first-read entry: puts ReadData back into the owner's read entry and runs InitializeAndRead.
  static bool FirstRead(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* count);

  uint32_t sectorSize;
  uint32_t fileKey;
  uint32_t* sectorTable;
  uint32_t* checksumTable;
  uint32_t firstSector;
  uint32_t lastSector;
  uint32_t sectorCount;
  Kestrune::Memory::SizedHolder sectorCache;  // one expanded sector; mark = the sector it holds
  SectorTransform transform;
  SectorDecompressor decompress;
  uint32_t tableStorage;  // 0 heap table owned here; 1 heap table still to make; 2 inline table
  uint32_t tableCapacity;  // words the table storage holds
  uint8_t tableReady;      // the table was read and validated (or built for a single-unit file)

 private:
  bool ReadUnaligned(uint8_t* buffer, uint64_t offset, uint32_t count);
  // Whether a single unit's claimed size is one its stored bytes can back (its read buffer is that big).
  bool SingleUnitClaimBacked();
  // The bytes the data unit holds from the file's start on; all ones when its size is unknown.
  uint64_t AvailableFromBase();
  bool FillCache(uint32_t sector);
};

// The per-sector steps of enciphered files: decipher under fileKey + sector, (check,) decompress.
bool DecipherSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output, uint32_t storedLength,
                    uint32_t sectorLength, uint32_t sector);
bool DecipherAndCheckSector(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                            uint32_t storedLength, uint32_t sectorLength, uint32_t sector);

// The sector checksum of stored bytes: Adler-32 started at 0, a result of 0 given as 0xFFFFFFFF.
uint32_t SectorChecksum(const void* data, uint32_t length);

// The stored bytes behind the plain bytes [offset, offset + count) of a file kept in sectors, read
// through unit (a run of whole sectors, the last one possibly the file's short one): where they start
// in the file's stored form and how long they are. The unit's sector table is read first when it was
// not. False for a unit that keeps no sectors and for a run off the sector bounds.
bool GetStoredSectorRun(IOUnit* unit, uint64_t offset, uint64_t count, uint64_t* storedOffset,
                        uint32_t* storedLength);
// Decodes the stored bytes of such a run (stored, deciphered in place) into output (count bytes) as the
// unit's reads do, sector checksums included, without changing the unit: once its table is read,
// threads may decode runs of one unit at once (while nothing reads through it). False for bytes that
// do not decode and for a unit whose table is not read; no repair is tried.
bool DecodeStoredSectorRun(IOUnit* unit, uint64_t offset, uint64_t count, uint8_t* stored, uint8_t* output);

// Number of sectors of a file of size bytes (0 for an empty file), computed in 64 bits.
uint64_t SectorCountForSize(uint64_t size, uint32_t sectorSize);
// A sector size the library accepts: a power of two from 512 to 512 << kMaxSectorSizeShift.
bool IsValidSectorSize(uint32_t sectorSize);
// A single-unit block is believed to expand at most this many times over its stored size once its
// claim exceeds the largest sector (the compression methods' worst honest ratios stay below it).
inline constexpr uint64_t kMaxSingleUnitExpansion = 65536;
// The largest plain size that an entry's stored bytes can stand for, where the stored bytes are the
// smaller of its stored size and available (the bytes of the archive file from the entry's offset on):
// the stored bytes themselves when stored plainly; for sectors, as many sectors as a sector offset table
// inside the stored bytes can list; for a single unit, the largest sector or kMaxSingleUnitExpansion
// times the stored bytes. Entries with metadata bits are bounded by their own layers (all ones here).
// Claimed sizes above it are refused before anything is allocated from them.
uint64_t LargestBackedSize(const VKAFileEntry& entry, uint32_t sectorSize, uint64_t available);
// The bytes of an archived unit's archive file from its entry's offset on; all ones when unknown.
uint64_t AvailableStoredBytes(IOUnitObject* unit);

// A record with a block size (the streaming layer's file records start with it).
struct BlockSizeRecord {
  uint32_t blockSize;
};
// Blocks the range touches, plus three: (offset + length - 1) / b - offset / b + 4.
uint32_t CountBlocksInRange(const BlockSizeRecord* record, uint64_t offset, uint64_t length);

// The error handler of the kind the open flags and the archive ask for, built in slot (at most
// kErrorHandlerSlotSize bytes). The repair code installs its factory; without one, or when it answers
// null, the plain handler is built.
inline constexpr uint32_t kErrorHandlerSlotSize = 64;
using ErrorHandlerFactory = Kestrune::Vekka::VkaErrorHandler* (*)(void* slot, uint32_t openFlags,
                                                                   ArchiveIO* archive);
void SetErrorHandlerFactory(ErrorHandlerFactory factory);

// The write side installs the constructor of its handlers (open flags kIOOpenWriter or kIOOpenInPlace)
// here. It builds the handler of the class those flags choose in slot (at most kHandlerSlotSize bytes)
// and answers it, or null to fail the Open. Without one such opens fail.
inline constexpr uint32_t kHandlerSlotSize = 256;
using WriteHandlerFactory = IOHandler* (*)(void* slot, IOUnitObject* owner, uint32_t openFlags, bool sectors,
                                           uint32_t* inlineTable, uint32_t inlineWords);
void SetWriteHandlerFactory(WriteHandlerFactory factory);

}  // namespace System_Vekka
