// BSDIFF40 transforms applied range by range: any range of the new file is made on its own, from the
// patch's data read where it is needed (run-length packed data is never unpacked whole) and the old
// file read at the offsets the control triples name (through a reader, never held whole).
//
// A plan is made once over the whole transform data: it runs every check the whole-file application
// runs (the header, the blocks inside the data, every triple's lengths, every block used up exactly),
// so a range made from a plan cannot fail on the patch, only on a read of the old file.
#pragma once

#include <cstdint>
#include <vector>

#include "Kestrune/Util/Patch.h"

namespace Kestrune::Patch {

// Reads count bytes of the old file at offset into destination; false when they cannot be read.
using SourceReadFunction = ChunkReadFunction;

// BSDIFF40 data, plain or run-length packed, read at any offset. The bytes are not owned: they must
// outlive the object.
class BsdiffData {
 public:
  // Takes the data; packed: run-length data whose size field counts s bytes more than it decodes to.
  // False when packed data is malformed (as DecodeRunLength would refuse it).
  bool Open(const uint8_t* data, uint32_t length, bool packed, uint32_t s);
  uint64_t Size() const { return size_; }

  // A sequential reader of the data; a forward seek close by costs little.
  class Cursor {
   public:
    explicit Cursor(const BsdiffData& data) : data_(data) {}
    // False when [offset, offset + count) is not inside the data.
    bool Read(uint64_t offset, uint8_t* destination, uint32_t count);

   private:
    void Seek(uint64_t offset);
    const BsdiffData& data_;
    uint64_t at_ = 0;        // the decoded offset of the next byte
    uint32_t input_ = 0;     // packed: the control byte of the run that holds it
    uint64_t runStart_ = 0;  // packed: the decoded offset where that run starts
    bool placed_ = false;
  };

 private:
  friend class Cursor;
  struct Checkpoint {
    uint64_t decoded;
    uint32_t input;
  };
  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  bool packed_ = false;
  uint64_t size_ = 0;
  // Packed: the start of a run at least every kCheckpointSpacing decoded bytes.
  std::vector<Checkpoint> checkpoints_;
};

// Where the application stands at the start of one range.
struct BsdiffRangeStart {
  uint64_t control = 0;  // the triple that makes the range's first byte
  uint64_t diff = 0;     // the blocks' positions at that triple's start
  uint64_t extra = 0;
  int64_t oldPos = 0;
  uint64_t newPos = 0;   // the new file's offset at that triple's start
};

class BsdiffRangePlan {
 public:
  // Checks the whole data for a new file of newSize bytes and notes where each range of rangeSize
  // bytes starts. False when the whole-file application would fail.
  bool Make(const BsdiffData& data, uint32_t newSize, uint32_t rangeSize);
  uint32_t RangeCount() const { return static_cast<uint32_t>(starts_.size()); }
  uint32_t RangeSize() const { return rangeSize_; }

  // Makes the new file's bytes [first, first + count) into destination (any window of the file; the
  // work starts at the range that holds first); old bytes come from read over a file of oldSize bytes.
  // False when the window is not inside the new file or a read fails.
  bool Apply(const BsdiffData& data, uint64_t first, uint8_t* destination, uint32_t count, SourceReadFunction read,
             void* context, uint32_t oldSize) const;

 private:
  std::vector<BsdiffRangeStart> starts_;
  uint64_t controlStart_ = 0;
  uint64_t diffStart_ = 0;
  uint64_t extraStart_ = 0;
  uint32_t newSize_ = 0;
  uint32_t rangeSize_ = 0;
};

}  // namespace Kestrune::Patch
