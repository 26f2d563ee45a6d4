// The jobs of a repack chain: read the stored bytes, decompress them, compress them for the target or
// pass them on as a stored block, and write them into the target.
#pragma once

#include <cstdint>
#include <string>

#include "Repack/InstallJob.h"
#include "Repack/WriteTurns.h"

// Reads the stored bytes of the source file (input 0, an HSFileJobData opened for raw reading) into a
// new buffer. A failed read is tried again at once, then after an install-log line, then only while the
// user supplies the install medium, for at most 60 seconds from the second failure.
class ReadJob : public InstallerJob {
 public:
  explicit ReadJob(uint32_t fileListLine) : InstallerJob(1, fileListLine) {}
  bool Execute() override;
  // Counts bytes the read will take among the bytes in flight from now until it runs (or is dropped).
  void ReserveBytes(uint64_t bytes) { promised_.Promise(bytes); }
  // Makes the job read one range of a file read in ranges: count bytes at offset, plain when the unit
  // decodes (decoded), else stored blocks, whose share of the plain bytes (plainCount at plainOffset)
  // the source's decoding unit yields for the digests. The ranges of one file run in order, and the
  // last one checks the digests of the whole file.
  void SetRange(uint64_t offset, uint32_t count, bool last, bool decoded, uint64_t plainOffset = 0,
                uint64_t plainCount = 0);
  // The file the range belongs to: a failed read tells it that this range will never come.
  void SetRangeOwner(RepackTargetData* owner) { rangeOwner_ = owner; }
  // The range is the stored bytes of a run of sectors that a decompress job decodes (and checks).
  void SetStoredRun() { storedRun_ = true; }
  uint32_t GetType() const override { return InstallJobTags::kRead; }

  // The clock of the time-out, in whole seconds (tests replace it; null restores the monotonic one).
  using SecondsClock = uint32_t (*)();
  static void SetClock(SecondsClock clock);

 private:
  bool Read();

  PromisedBytes promised_;
  Kestrune::Jobs::RefPtr<RepackTargetData> rangeOwner_;
  bool ranged_ = false;
  bool storedRun_ = false;
  bool lastRange_ = false;
  bool decoded_ = false;
  uint64_t rangeOffset_ = 0;
  uint32_t rangeCount_ = 0;
  uint64_t plainOffset_ = 0;
  uint64_t plainCount_ = 0;
};

// A read on the writing pool's thread.
class MigrationReadJob : public ReadJob {
 public:
  explicit MigrationReadJob(uint32_t fileListLine) : ReadJob(fileListLine) {}
  uint32_t GetType() const override { return InstallJobTags::kMigrationRead; }
};

// Asks for the install medium of the product data's "MacOS_InstallerData" (name:volume:file); true, with
// reopen set, once the user has supplied it.
bool RequestInstallerMedium(uint32_t* retries, bool allow, bool* reopen);

// The unit's position for its sequential calls, which move it by 32-bit distances.
void SetPosition(IOUnit* unit, uint64_t offset);
// A target writer of a file whose plain bytes are checked against digests (the CRC-32 a source records)
// takes the MD5 the source records once the bytes' CRC-32 matches, instead of hashing them again.
void TakeKnownMD5(IOUnit* writer, const PlainDigests& digests);

// Input 0: a second unit of the source file; input 1: its stored bytes. Output: the plain bytes.
//
// For one range of a file written in ranges, input 0 is the source (its decoder decodes) and input 1
// the stored bytes of the range's sectors; the output is a DecodedRange. The ranges of a file decode
// side by side.
class DecompressJob : public InstallerJob {
 public:
  explicit DecompressJob(uint32_t fileListLine) : InstallerJob(2, fileListLine) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kDecompress; }
  // Makes the job decode the plain bytes [offset, offset + count) of the file that owner writes.
  void SetRange(uint64_t offset, uint32_t count, RepackTargetData* owner);

  // The plain bytes it will hold.
  PromisedBytes promised;

 private:
  bool DecodeRange();

  bool ranged_ = false;
  uint64_t rangeOffset_ = 0;
  uint32_t rangeCount_ = 0;
  Kestrune::Jobs::RefPtr<RepackTargetData> rangeOwner_;
};

// Input 0: the target's compressor stream; input 1: plain bytes. Output: the stored bytes, carrying the
// compressor, whose entry describes them.
//
// For one range of a file written in ranges, input 0 is the file's RangeEncodingData instead, and the
// output an EncodedRange: the range's sectors compressed under the target's rule, which the write job
// stores as they are. The ranges of a file compress side by side.
class CompressJob : public InstallerJob {
 public:
  explicit CompressJob(uint32_t fileListLine) : InstallerJob(2, fileListLine) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kCompress; }
  // Makes the job compress the sectors of one range, from firstSector on, of the file that owner writes.
  void SetRange(uint32_t firstSector, RepackTargetData* owner);

  // The stored bytes it will hold.
  PromisedBytes promised;

 private:
  bool CompressRange();

  bool ranged_ = false;
  uint32_t firstSector_ = 0;
  Kestrune::Jobs::RefPtr<RepackTargetData> rangeOwner_;
};

// Input 0: the source file; input 1: its stored bytes. Output: input 1 itself, carrying the source file,
// so the write job copies the stored block with the source entry's information.
class BlockEntryJob : public InstallerJob {
 public:
  explicit BlockEntryJob(uint32_t fileListLine) : InstallerJob(2, fileListLine) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kBlockEntry; }
};

// Input 0: the RepackTargetData; input 1: the bytes. Writes them as one file of the target, in its turn
// among the target's writes (WriteTurns): a write that comes before its turn is held and written then.
class WriteJob : public InstallerJob, public TurnWriter {
 public:
  struct WriteRequest {
    std::string name;
    std::string sourceName;
    std::string options;
    float weight;
    int64_t offset;
    uint32_t expectedSize;
  };

  WriteJob(const char* name, const char* sourceName, const char* options, uint32_t fileListLine, float weight,
           int64_t offset, uint32_t expectedSize);
  ~WriteJob() override;
  bool Execute() override;
  uint32_t GetType() const override { return InstallJobTags::kWrite; }
  void AdvanceProgress();
  // Makes the job write range index of count of a file of totalSize bytes written in ranges: the first
  // range opens the target file, the last one closes it, and all share input 0. With blocks, the ranges
  // are the stored blocks of that source file, whose entry information the target file takes; else
  // they are plain bytes, and openFlags go to the open of the target file (0x200 compresses it
  // whatever its name).
  void SetRange(uint32_t index, uint32_t count, uint32_t totalSize,
                const Kestrune::Jobs::RefPtr<HSFileJobData>& blocks = {}, uint32_t openFlags = 0);

  // Makes the job write one range of the stored bytes of a file that goes at a named offset of the
  // target (fileOffset; the job's own offset is the range's). Such ranges need no order: the target
  // takes each at its place. The file's digests of the archive's MD5 list go behind the last range.
  // The ranges share input 0: a range whose chain failed marks the file's ranges lost there, and the
  // writes that come after it write nothing.
  void SetPositionedRange(int64_t fileOffset, bool last);
  // Makes the ranges of this file (SetRange) go into the file's place at fileOffset of the target: the
  // first range opens a writer there (RepackTarget::OpenPlaced) that compresses the plain bytes under
  // fileFlags and writes nothing past the request's expected size. The last range checks that the
  // stored form came out at that size (else the file is left out, as a whole one would be) and writes
  // the file's digests of the archive's MD5 list behind it.
  void SetPlacedAt(int64_t fileOffset, uint32_t fileFlags);
  // Gives the write of a whole file its turn among the writes into target.
  void TakeWriteTurn(RepackTarget* target) { turn_.Take(target); }
  void WriteInTurn() override;

  const WriteRequest& GetRequest() const { return *request_; }

 private:
  bool WriteWhole(ManagedBuffer& data, RepackTargetData& slot);
  bool ExecuteRange(ManagedBuffer& data, RepackTargetData& slot);
  bool ExecuteRangeInTurn(ManagedBuffer& data, RepackTargetData& slot);
  // Writes the held ranges that are next, once the file's turn has come.
  bool WriteHeldRanges(RepackTargetData& slot);
  // Ends the file's turn once it has been finished, failed or skipped.
  static void EndRangedTurnIfOver(RepackTargetData& slot);
  // Writes the range that is next into the open file (opening it first for range 0).
  bool WriteNextRange(ManagedBuffer& data, RepackTargetData& slot);
  bool CheckDecodedRange(ManagedBuffer& plain, RepackTargetData& slot);
  // After the last range of a placed file: its size checked, its digests written, its writer closed.
  bool FinishPlaced(RepackTargetData& slot);

  WriteRequest* request_;
  uint32_t rangeIndex_ = 0;
  uint32_t rangeCount_ = 0;
  uint32_t totalSize_ = 0;
  uint32_t rangeOpenFlags_ = 0;
  Kestrune::Jobs::RefPtr<HSFileJobData> blocks_;
  bool positioned_ = false;
  bool lastPositioned_ = false;
  int64_t fileOffset_ = -1;
  bool placed_ = false;
  uint32_t placedFlags_ = 0;
  WholeWriteTurn turn_;
};
