// The writing side of the archive library: preparing an opened archive for change (with its write-cache
// backup), the space accounts at the end of an archive's data, and the handlers that write files.
//
// Preparing for change. An archive opened for change (open flag 0x10) is untouched until the first
// operation that changes it calls BeginArchiveWrite. That saves the archive's header and the region
// behind its data (the special files and the tables) into "<archive path>.writeCacheBackup", removes
// the special files' entries, learns where free space begins, clears the header's signature on disk and
// installs the write-back as the archive's pre-close callback. The backup is complete and synced to the
// disk before the header is touched. When the process stops before the write-back has finished, the
// archive is not recognised as one, and the next SFileOpenArchive of that file for change restores the
// header and the tail from the backup (RestoreWriteCacheBackup, the opener's seam); an open for reading
// never writes and fails with an error that says so. A backup whose record is not consistent with
// itself and with the archive file is never applied (and never truncates the archive). Nor is one that
// another user may have planted: the backup and the archive are opened without following links, and
// must be regular files of one owner with a backup that nobody else may write (see CheckBackup).
//
// Write-cache backup file (little-endian):
//   0   u64  header offset (the archive start)
//   8   u32  header size saved: 32 (format version 0), 44 (version 1 and 2), 208 (version 3 and higher)
//   12  u64  tail offset
//   20  u32  tail size (archive end - tail offset)
//   24  the header bytes as they were, then the tail bytes as they were
// The 24-byte record is written last (after the bytes behind it reached the disk).
//
// Space at the end of data. New file data always goes to the archive's end of data. The accounts (end
// of data, reserved bytes) are read and changed only under ArchiveSpaceLock. A compressed file cannot
// know its stored size in advance: from its first stored byte to its commit its writer holds the
// archive's space as a reservation of its own (not a lock of its thread). Meanwhile every other user of
// the accounts waits; one on the very thread that holds the reservation would wait for ever, so it is
// refused instead (a second file written on the same thread never lands on the first). The reservation
// may be released on any thread. AllocateAtEnd and ReserveArchiveSpace (Kestrune/Vekka/SFile/SFileCreate.h)
// take ArchiveSpaceLock too; when it is not held, AllocateAtEnd answers kEndOfDataUnknown (all ones),
// which every writer takes as "no space given".
#pragma once

#include <cstdint>
#include <vector>

#include "Kestrune/Sys/Allocator_STL.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

// Sets the time of an archived file: in the open unit and in its archive's entry (the archive is
// prepared for change first; an archive not opened for change keeps the new time in memory only).
// False when the unit has no stack object or no owner archive, or when the archive keeps its entries
// only in a bit-packed table.
bool SFileSetFileTime(IOUnit* unit, uint64_t time);

namespace System_Vekka {

struct SFileArchive;

// ---------------------------------------------------------------------------------------------------
// Preparing for change and the write-cache backup

inline constexpr char kWriteCacheBackupSuffix[] = ".writeCacheBackup";
inline constexpr uint32_t kWriteCacheBackupRecordSize = 24;
// "No such file" of GetFileOffsetByName and GetSpecialFilesStart.
inline constexpr uint64_t kNoFileOffset = 0x7FFFFFFFFFFFFFFFull;

struct WriteCacheBackupRecord {
  uint64_t headerOffset = 0;
  uint32_t headerSize = 0;
  uint64_t tailOffset = 0;
  uint32_t tailSize = 0;
};
void EncodeWriteCacheBackupRecord(const WriteCacheBackupRecord& record, uint8_t* out24);
WriteCacheBackupRecord DecodeWriteCacheBackupRecord(const uint8_t* bytes24);
// The header size saved for a format version: 32 for 0, 44 for 1 and 2, 208 for 3 and higher.
uint32_t BackupHeaderSize(uint16_t formatVersion);

// Prepares an archive opened for change (see above). False without open flag 0x10; true when there is
// nothing to do (no archive file, or already prepared). Refused (false, the archive left untouched) when
// its tables could not be read (last error 108), and when the write-cache backup of an archive file on
// disk cannot be written: no backup, no change (last error the failing write's file error code, such as
// 28 for a full disk or 27 for a file-size limit; 2001 when there is none).
bool BeginArchiveWrite(SFileArchive* archive);
// Writes the backup of the archive's header and tail. Only for an archive with a named archive file,
// open flag 0x10 and no pre-close callback yet. A backup that cannot be written completely is deleted
// (false).
bool WriteCacheBackup(SFileArchive* archive);
// Restores the backup beside the archive file of unit into it, and deletes the backup when that
// succeeded. False when there is none, or when it is not consistent or not trusted (it then stays on
// disk untouched; why it is not trusted goes to the standard error as one line).
bool RestoreWriteCacheBackup(IOUnit* unit);
// Whether anything lies at the backup's name beside the archive file (a link counts).
bool WriteCacheBackupLiesBeside(const char* archiveFilePath);
// out = archiveFilePath + ".writeCacheBackup".
void MakeWriteCacheBackupName(Kestrune::CoreString* out, const char* archiveFilePath);
void DeleteWriteCacheBackup(const char* archiveFilePath);

// The smallest data offset of "(attributes)", "(listfile)" and "(signature)", or kNoFileOffset.
uint64_t GetSpecialFilesStart(SFileArchive* archive);
// The data offset of name's entry, or kNoFileOffset.
uint64_t GetFileOffsetByName(SFileArchive* archive, const char* name);
// The end of the data of the existing entries (at least archive start + headerSize); never wraps.
uint64_t FindEndOfData(SFileArchive* archive, uint32_t headerSize);
// Sets the end of data from FindEndOfData when it is unknown, and resets the reserved bytes to 0.
void ComputeEndOfData(SFileArchive* archive, uint32_t headerSize);
// Removes name (hashIndex -1: looked up with the locale fallback) from the hash table, the name list
// and the entry's exists flag, and gives its space back when it was the last data. False when the name
// is not there.
bool RemoveHashEntry(SFileArchive* archive, const char* name, int32_t hashIndex);

// ---------------------------------------------------------------------------------------------------
// Space accounts

// value plus the room of its per-block MD5 digests (16 bytes per started block) when the archive keeps
// them and value is above 0.
uint64_t AddMD5Room(SFileArchive* archive, uint64_t value);

// Scoped access to an archive's space accounts (end of data, reserved bytes). Waits while a compressed
// file being written holds the space. When that file's reservation was taken on the calling thread,
// waiting would never end: the lock is then not taken, Held() is false, and the caller must fail.
class ArchiveSpaceLock {
 public:
  explicit ArchiveSpaceLock(SFileArchive* archive);
  ~ArchiveSpaceLock();
  ArchiveSpaceLock(const ArchiveSpaceLock&) = delete;
  ArchiveSpaceLock& operator=(const ArchiveSpaceLock&) = delete;
  bool Held() const { return held_; }

 private:
  SFileArchive* archive_;
  bool held_ = false;
};

// The reservation of a compressed file being appended: taken by holder (any unique address, the
// writer's handler) on its first stored byte, released by CommitAtEnd or ReleaseSpaceReservation.
// False when it cannot be taken (see ArchiveSpaceLock); *endOfData is then left alone.
bool TakeSpaceReservation(SFileArchive* archive, const void* holder, uint64_t* endOfData);
// Releases holder's reservation without changing the accounts (a writer that gives up). Any thread.
void ReleaseSpaceReservation(SFileArchive* archive, const void* holder);
// Whether holder holds the archive's reservation.
bool HoldsSpaceReservation(SFileArchive* archive, const void* holder);

// Gives back the tail a file did not use: when offset + reserved (each with MD5 room unless raw) is
// the end of data, the end of data becomes offset + used (with MD5 room unless raw). The reserved-space
// count is not changed. False only when the accounts could not be taken (same-thread reservation).
bool ReleaseAtEnd(SFileArchive* archive, uint64_t offset, uint64_t reserved, uint64_t used, bool raw);
// Commits holder's appended file: end of data += stored (with MD5 room), reserved -= size (with MD5
// room), then the reservation is released. False (nothing changed) when holder holds none.
bool CommitAtEnd(SFileArchive* archive, const void* holder, uint64_t stored, uint64_t size);

// ---------------------------------------------------------------------------------------------------
// Write handlers (built by the archived-file layer through the factory this library installs)

// Files stored without compression, written sequentially.
class VekkaReadWriteHandler : public VekkaReadHandler {
 public:
  VekkaReadWriteHandler(IOUnitObject* owner, const IOUnit& archiveUnit);
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Flush() override;
  void SetTargetSize(uint64_t size) override;
  bool GrowSectorTable() override;

  // Places the file at the end of data at its first write (base unset), with the room of the unit's
  // size. False when no space was given.
  bool PlaceFile();
  bool BaseUnset() const { return static_cast<int64_t>(base) < 0; }
  // The bytes that make the file whole: its stored form when its entry information came from a source
  // (its blocks copied as they are: the stored size, which a file of sectors that do not compress
  // passes), else its size.
  uint64_t CompleteSize() const;

  uint32_t written = 0;
  uint64_t targetSize = 0;
  // The size the archive's space accounts hold for this file (the created size, then each growth).
  uint64_t reservedSize = 0;
  uint8_t failed = 0;  // a write failed: the file is never recorded as complete
};

// Files stored without compression, rewritten in one call.
class VekkaInPlaceReadWriteHandler : public VekkaReadWriteHandler {
 public:
  VekkaInPlaceReadWriteHandler(IOUnitObject* owner, const IOUnit& archiveUnit);
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Flush() override;

  uint32_t writtenInPlace = 0;
};

// The rule by which a sector writer compresses the sectors of a file: what a writer and a compressor
// working beside it (on other threads) must share so that both give the same stored bytes.
struct SectorEncoding {
  uint32_t sectorSize = 0;
  uint32_t sectorCount = 0;  // of the whole file
  uint64_t fileSize = 0;
  FormatVector<uint16_t> compressionList;
};

// Sectors compressed away from their writer, for it to take as they are: count sectors from first,
// compressed as the writer does (not enciphered: the writer does that with its file's key). The file's
// first whole sector decides whether its data is incompressible, which the later sectors follow:
// incompressibleBefore is the state they were compressed under, incompressibleAfter the state behind
// them.
struct EncodedSectors {
  uint32_t first = 0;
  uint32_t count = 0;
  SectorEncoding encoding;
  uint8_t incompressibleBefore = 0;
  uint8_t incompressibleAfter = 0;
  uint8_t anyChecksum = 0;
  std::vector<uint32_t> ends;       // the end of each sector, counted from the start of the first one
  std::vector<uint32_t> checksums;  // of each stored sector, 0 for none
  const uint8_t* bytes = nullptr;   // the stored sectors back to back (the caller's buffer)
};

// The rule of the sector writer of unit (an archive's compressor stream or an archived file open for
// writing) for a file of size bytes. False when the unit keeps no sectors, or the file would be one.
bool GetSectorEncoding(IOUnit* unit, uint64_t size, SectorEncoding* out);
// Compresses count sectors from first (data: their plain bytes, whole sectors but for the file's last)
// into output, which holds count x sectorSize bytes, under the incompressible state given. False for a
// range outside the file or a failed compression.
bool EncodeSectors(const SectorEncoding& encoding, const uint8_t* data, uint32_t first, uint32_t count,
                   uint8_t incompressible, uint8_t* output, EncodedSectors* out);

// Compressed files, written sequentially, sector by sector. An enciphered file (a cipher bit in its
// flags) gets its sectors enciphered under fileKey + sector and its sector offset table under
// fileKey - 1, as the read side deciphers them; the checksum table stays plain. With the
// position-adjusted key (kFileFixKey) the key depends on the file's place and size: the file is placed
// before its first sector is enciphered, and a file that then ends short of its size fails (its
// sectors would not decipher under the key of the new size).
class SectorReadWriteHandler : public SectorReadHandler {
 public:
  SectorReadWriteHandler(IOUnitObject* owner, const IOUnit& archiveUnit, uint32_t archiveSectorSize,
                         uint32_t* inlineTable, uint32_t inlineWords);
  ~SectorReadWriteHandler() override;

  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Flush() override;
  void SetTargetSize(uint64_t size) override;
  bool GrowSectorTable() override;

  virtual bool WriteChecksumTable();
  virtual bool FinishWrite();
  virtual bool WriteRaw(const void* buffer, uint64_t offset, uint32_t count);
  virtual bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count);

  // Compresses the sector checksum table in place for the entry's size: *n its sector count, *length
  // its stored length, *packed whether there is a table to write. False when it cannot be held or packed.
  bool PackChecksumTable(uint64_t* n, uint32_t* length, bool* packed);
  // Sizes the sector table for the entry's size at the first write (a file of under two sectors
  // becomes a single unit). False when the table cannot be held.
  bool PrepareSectorTable();
  // Compresses sector i (length bytes at data) into output; *outLength the stored length.
  bool TransformSector(const uint8_t* data, uint32_t sector, uint32_t length, uint8_t* output, uint32_t* outLength);
  // Transforms count sectors from first on into *output, entering their stored ends in the sector
  // table; *produced the bytes made. False for a range outside the table or a failed sector.
  bool TransformSectors(const uint8_t* data, uint32_t first, uint32_t count, FormatVector<uint8_t>* output,
                        uint32_t* produced);
  // Whether the sectors compressed beside the writer (encoded) are count sectors from first, under
  // this writer's rule and incompressible state.
  bool TakeEncodedSectors(uint32_t first, uint32_t count);
  // Stores those sectors as they are (enciphered for an enciphered file), as WriteSectors would.
  bool WriteEncodedSectors(uint32_t first, uint32_t count);
  // Takes the reservation and the place at the end of data (base unset). False when refused.
  bool TakePlace();
  // Sets fileKey for an enciphered file (placing it first); true at once for a plain one.
  bool PrepareFileKey();
  // Writes the sector offset table at offset 0 (enciphered for an enciphered file).
  bool WriteSectorTable();
  // The entry is complete: stored size, exists flag, stored entry, the reservation committed.
  void Commit();
  // Drops the reservation without committing (a writer that gives up).
  void AbandonReservation();
  // No place yet: a new entry's offset is all ones until its first stored byte.
  bool BaseUnset() const { return static_cast<int64_t>(base) < 0; }

  uint32_t written = 0;
  uint64_t targetSize = 0;
  FormatVector<uint16_t> compressionList;
  uint8_t holdsSpaceLock = 0;
  uint8_t committed = 0;
  uint64_t reservedSize = 0;  // as VekkaReadWriteHandler::reservedSize
  uint8_t failed = 0;  // a step failed: the file is not recorded, its reservation goes back unused
  // The file's first whole sector did not compress: the data is taken as incompressible (already
  // compressed sounds and images), and its later sectors are stored as they are without a try.
  uint8_t incompressible = 0;
  // The size fileKey was computed for (kNotKeyed: none yet).
  static constexpr uint64_t kNotKeyed = ~uint64_t{0};
  uint64_t keyedSize = kNotKeyed;
  // Sectors compressed beside the writer for the write under way (SFileWriteFileEncoded), taken as
  // they are where they are the sectors written under the same rule and state; null for none.
  const EncodedSectors* encoded = nullptr;
};

// Compressed files, rewritten in one call inside their present place.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  SectorInPlaceReadWriteHandler(IOUnitObject* owner, const IOUnit& archiveUnit, uint32_t archiveSectorSize,
                                uint32_t* inlineTable, uint32_t inlineWords);
  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  // Never written: the present file stays as it is.
  bool Flush() override;
  bool WriteChecksumTable() override;
  bool FinishWrite() override;
  bool WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) override;
};

// The factory installed with SetWriteHandlerFactory: the class that the open flags choose (0x200
// in-place, else 0x4 with a writable archive), with or without sectors.
IOHandler* MakeWriteHandler(void* slot, IOUnitObject* owner, uint32_t openFlags, bool sectors, uint32_t* inlineTable,
                            uint32_t inlineWords);

}  // namespace System_Vekka

// Writes count plain bytes as SFileWriteFile does (every layer of the unit sees them); the sectors
// among them that encoded holds, compressed beside the writer under its rule and state, are stored as
// they are instead of being compressed again. Any other sectors are compressed as always.
bool SFileWriteFileEncoded(IOUnit* unit, const void* buffer, uint32_t count, const System_Vekka::EncodedSectors& encoded);

// Writes as SFileWriteFileEncoded does (as SFileWriteFile when encoded is null), with the bytes kept
// alive and unchanged by hold until the library lets go of its reference: the file's whole-file CRC-32
// and MD5 are then taken beside the writer, in the order of the writes, on a thread of the file's own
// (OfferChecksumHold), and the write that brings the last byte waits for them. The digests stored are
// those of a plain write.
bool SFileWriteFileHeld(IOUnit* unit, const void* buffer, uint32_t count, const System_Vekka::EncodedSectors* encoded,
                        Kestrune::Jobs::JobData* hold);

// The file about to be written through the writer unit has the CRC-32 crc and the MD5 md5 (16 bytes)
// of a source's entry: its MD5 is then not hashed again but taken once the CRC-32 of the bytes written
// is crc (a CRC-32 that differs fails the last write, and the file is not finished). False, and the
// digests are taken as usual, when the archive keeps not both digests or bytes were written already.
bool SFileTakeKnownMD5(IOUnit* unit, uint32_t crc, const uint8_t* md5);

