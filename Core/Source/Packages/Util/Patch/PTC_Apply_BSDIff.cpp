// The transforms of patch files: BSDIFF40 in this system's layout, its run-length packing, the copy and
// the marker that cannot be applied; BSDIFF40 also range by range, its packed data read in place.
//
// Every length and position comes from a downloaded patch, so all of them are checked in 64-bit
// arithmetic before anything is read, written or allocated.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Util/PatchRanges.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"

namespace Kestrune::Patch {

namespace {

// Turns an old file plus a patch chunk into the new file, either in one go or for a requested span
// of bytes. ApplyTransform picks the transform by the chunk's type tag, unpacks run-length data
// first where needed, and ApplyBsdiff replays the control triples over the diff and extra blocks.
// For spans, BsdiffData::Open validates the packed data and records checkpoints, cursors then read
// at arbitrary decoded offsets, and BsdiffRangePlan::Make walks the triples once to store a
// starting state per range. Apply resumes from such a state, so Open and Make must have succeeded
// before it, on the same data.
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A 32-bit sign-magnitude number: bit 31 the sign, bits 0 to 30 the magnitude.
inline int64_t ReadSignMagnitude(const uint8_t* p) {
  // Widening to 64 bits before negating keeps every value exact: 0x80000005 gives -5, and
  // 0x80000000 gives plain 0.
  const uint32_t word = ReadU32(p);
  const int64_t magnitude = static_cast<int64_t>(word & 0x7FFFFFFFu);
  return (word & 0x80000000u) ? -magnitude : magnitude;
}

// Each input byte yields at most 128 decoded bytes (a zero run of 128 from one control byte, or one
// literal byte of a run), which bounds the decoded length an honest size field can give.
constexpr uint64_t kMaxRunExpansion = 128;
// The largest 31-bit value, so a decoded length that passes this limit survives the later
// narrowing to uint32_t unchanged.
constexpr uint64_t kMaxDecodedLength = 0x7FFFFFFFu;

}  // namespace

// Unpacks into a new buffer that the caller must release with KESTRUNE_FREE. length goes in as the
// packed size and comes out as the decoded size; on failure the result is null and length is
// untouched. s is subtracted from the stored size field, so a field smaller than s is refused
// rather than wrapping.
uint8_t* DecodeRunLength(const uint8_t* data, uint32_t* length, uint32_t s) {
  if (!data || !length || *length < 4) return nullptr;
  const uint32_t inputLength = *length;
  const uint32_t sizeField = ReadU32(data);
  if (sizeField < s) return nullptr;
  const uint64_t decoded = static_cast<uint64_t>(sizeField) - s;
  // Checked before the allocation so that a tiny input cannot ask for a huge buffer: 10 input
  // bytes leave 6 after the size field, hence at most 6 * 128 = 768 decoded bytes.
  if (decoded > kMaxDecodedLength || decoded > kMaxRunExpansion * (inputLength - 4u)) return nullptr;

  // Zero-filled: zero runs only advance over it.
  auto* out = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(decoded), Kestrune::Memory::kZeroFill));
  uint64_t written = 0;
  uint64_t pos = 4;
  while (pos < inputLength && written < decoded) {
    const uint8_t control = data[pos++];
    const uint64_t run = (control & 0x7Fu) + 1u;
    const uint64_t missing = decoded - written;
    // The last run may be longer than what is still missing and is clipped. Control 0x85 means 6
    // literals; with 4 bytes missing only 4 are taken, and only those 4 must be present in the
    // input.
    const uint64_t take = run < missing ? run : missing;
    if (control & 0x80u) {
      if (take > inputLength - pos) {  // a literal run past the end of the input
        KESTRUNE_FREE(out);
        return nullptr;
      }
      std::memcpy(out + written, data + pos, static_cast<size_t>(take));
      // Advancing by the unclipped run may put pos past the input, but only when the run was
      // clipped, and then written reaches decoded and the loop ends.
      pos += run;
    }
    written += take;
  }
  // Runs that end before the size field's length mean a cut-off patch: applying it would give wrong
  // bytes that a legacy patch (which carries no digest of its target) could not catch afterwards.
  if (written != decoded) {
    KESTRUNE_FREE(out);
    return nullptr;
  }
  *length = static_cast<uint32_t>(decoded);
  return out;
}

// Replays the triples in order, writing newData strictly front to back. False can come after part
// of newData has been written, so its contents count only when the result is true. oldData is not
// touched when oldSize is 0.
bool ApplyBsdiff(const uint8_t* patch, uint32_t length, uint8_t* newData, uint32_t newSize, const uint8_t* oldData,
                 uint32_t oldSize) {
  if (!patch || length < kBsdiffHeaderSize) return false;
  if (std::memcmp(patch, "BSDIFF40", 8) != 0) return false;
  const int64_t controlLength = ReadSignMagnitude(patch + 8);
  const int64_t diffLength = ReadSignMagnitude(patch + 16);
  const int64_t targetSize = ReadSignMagnitude(patch + 24);
  // The stored target size must equal the caller's buffer size exactly; the bounds checks below
  // then need only newSize.
  if (controlLength < 0 || diffLength < 0 || targetSize != static_cast<int64_t>(newSize)) return false;
  if (newSize != 0 && !newData) return false;

  // The three blocks must lie inside the patch.
  const uint64_t diffStart = kBsdiffHeaderSize + static_cast<uint64_t>(controlLength);
  const uint64_t extraStart = diffStart + static_cast<uint64_t>(diffLength);
  // Both lengths are non-negative, so diffStart cannot exceed extraStart and this one test covers
  // all three blocks. The extra block has no length of its own: it is whatever follows the diff
  // block.
  if (extraStart > length) return false;
  const uint8_t* control = patch + kBsdiffHeaderSize;
  const uint8_t* diff = patch + diffStart;
  const uint8_t* extra = patch + extraStart;
  const uint64_t controlSize = static_cast<uint64_t>(controlLength);
  const uint64_t diffSize = static_cast<uint64_t>(diffLength);
  const uint64_t extraSize = length - extraStart;

  uint64_t controlPos = 0, diffPos = 0, extraPos = 0;
  int64_t newPos = 0, oldPos = 0;
  const int64_t newEnd = newSize;
  const int64_t oldEnd = oldSize;
  while (newPos < newEnd) {
    // Positions never pass their block's size, so the unsigned subtraction cannot wrap. Every
    // round consumes a triple, which also ends the loop when triples add and copy nothing.
    if (controlSize - controlPos < kBsdiffTripleSize) return false;
    const int64_t add = ReadSignMagnitude(control + controlPos);
    const int64_t copy = ReadSignMagnitude(control + controlPos + 4);
    const int64_t seek = ReadSignMagnitude(control + controlPos + 8);
    controlPos += kBsdiffTripleSize;
    if (add < 0 || copy < 0) return false;

    if (add > newEnd - newPos || static_cast<uint64_t>(add) > diffSize - diffPos) return false;
    if (add > 0) {
      // The difference bytes are taken as they are; an old byte is added only where the old file has one,
      // so a range that starts before it or runs past its end keeps the plain difference there.
      uint8_t* out = newData + newPos;
      const uint8_t* d = diff + diffPos;
      // The half-open span from..to holds the indexes that have an old byte. With oldEnd 100 and
      // add 10, oldPos -3 gives 3..10 and oldPos 95 gives 0..5. An add lying wholly outside the
      // old file collapses to an empty span, and the two memcpy calls cover everything.
      int64_t from = oldPos < 0 ? -oldPos : 0;
      int64_t to = oldPos >= oldEnd ? 0 : (add < oldEnd - oldPos ? add : oldEnd - oldPos);
      if (from > add) from = add;
      if (to < from) to = from;
      if (from > 0) std::memcpy(out, d, static_cast<size_t>(from));
      // The sum wraps modulo 256, which is how a difference byte expresses a decrease: 0xFF added
      // to 0x05 gives 0x04.
      for (int64_t i = from; i < to; ++i) out[i] = static_cast<uint8_t>(d[i] + oldData[oldPos + i]);
      if (to < add) std::memcpy(out + to, d + to, static_cast<size_t>(add - to));
    }
    newPos += add;
    oldPos += add;
    diffPos += static_cast<uint64_t>(add);

    if (copy > newEnd - newPos || static_cast<uint64_t>(copy) > extraSize - extraPos) return false;
    if (copy > 0) std::memcpy(newData + newPos, extra + extraPos, static_cast<size_t>(copy));
    newPos += copy;
    extraPos += static_cast<uint64_t>(copy);

    // The seek is relative to the end of the old bytes just passed by the add and may be negative,
    // so oldPos can leave the old file on either side; only the add above has to care.
    oldPos += seek;
  }
  // Leftover bytes in any block mean that the patch and its sizes disagree, so the result is
  // refused even though newData is full.
  return controlPos == controlSize && diffPos == diffSize && extraPos == extraSize;
}

// xfrmChunk must point to a complete chunk in memory: its own size field is the only length known
// here. Failures inside the BSDP and BSD0 cases return false without pushing an error; an unknown
// type or a COPY with unequal sizes reaches the PushError at the end.
bool ApplyTransform(const uint8_t* xfrmChunk, uint8_t* target, uint32_t targetSize, const uint8_t* source,
                    uint32_t sourceSize) {
  if (!xfrmChunk) return false;
  const uint32_t chunkSize = ReadU32(xfrmChunk + 4);
  const uint32_t type = ReadU32(xfrmChunk + 8);
  const uint8_t* data = xfrmChunk + kXfrmHeaderSize;
  // A size field smaller than the header becomes an empty payload instead of wrapping, and the
  // BSDIFF40 and run-length decoders both refuse that as too short.
  const uint32_t dataLength = chunkSize >= kXfrmHeaderSize ? chunkSize - kXfrmHeaderSize : 0;

  switch (type) {
    case kTagBSDP:
      return ApplyBsdiff(data, dataLength, target, targetSize, source, sourceSize);
    case kTagBSD0: {
      // In and out parameter: the packed length before the call, the unpacked length after it.
      uint32_t decodedLength = dataLength;
      uint8_t* decoded = DecodeRunLength(data, &decodedLength, 0);
      if (!decoded) return false;
      const bool ok = ApplyBsdiff(decoded, decodedLength, target, targetSize, source, sourceSize);
      KESTRUNE_FREE(decoded);
      return ok;
    }
    case kTagCOPY:
      if (targetSize == sourceSize) {
        // memmove, so target and source may overlap or be the same buffer.
        if (sourceSize != 0) std::memmove(target, source, sourceSize);
        return true;
      }
      break;
    case kTagCOUP:
      return false;
    default:
      break;
  }
  System_Vekka::PushError(kSFileErrorFileInvalid, "%s - apply patch error %u %u %u %u", "ApplyTransform", type,
                          dataLength, targetSize, sourceSize);
  return false;
}

// --- Application range by range.

namespace {

// 16,384 decoded bytes between checkpoints: a smaller spacing costs more table entries, a larger
// one makes Seek step over more runs after a jump.
constexpr uint64_t kCheckpointSpacing = 16u << 10;
// The old bytes of an add are read in pieces of this size.
constexpr uint32_t kOldPiece = 256u << 10;

// Decoded length of a run of either kind, 1 to 128. In the input a literal run takes one byte more
// than this, a zero run just its control byte.
inline uint64_t RunLength(uint8_t control) { return (control & 0x7Fu) + 1u; }

}  // namespace

// Keeps the pointer, not a copy, so data must stay valid while cursors read from it. For packed
// data one pass over the control bytes proves that every run lies inside the input, which lets the
// cursors follow runs later without checking again.
bool BsdiffData::Open(const uint8_t* data, uint32_t length, bool packed, uint32_t s) {
  data_ = data;
  length_ = length;
  packed_ = packed;
  checkpoints_.clear();
  if (!packed) {
    size_ = length;
    return data != nullptr || length == 0;
  }
  // Stays 0 until the pass has succeeded, so after a failure Cursor::Read refuses any non-empty
  // read.
  size_ = 0;
  // The same checks as the whole unpacking, without its output.
  if (data == nullptr || length < 4) return false;
  const uint32_t sizeField = ReadU32(data);
  if (sizeField < s) return false;
  const uint64_t decoded = static_cast<uint64_t>(sizeField) - s;
  if (decoded > kMaxDecodedLength || decoded > kMaxRunExpansion * (length - 4u)) return false;
  uint64_t written = 0;
  uint64_t pos = 4;
  uint64_t nextCheckpoint = 0;
  while (pos < length && written < decoded) {
    // Checkpoints sit only at the start of a run, where input points at a control byte. With runs
    // of 100 bytes the one after 0 falls at 16,400, the first run start at or past 16,384.
    if (written >= nextCheckpoint) {
      checkpoints_.push_back({written, static_cast<uint32_t>(pos)});
      nextCheckpoint = written + kCheckpointSpacing;
    }
    const uint8_t control = data[pos++];
    const uint64_t run = RunLength(control);
    const uint64_t take = std::min(run, decoded - written);
    if (control & 0x80u) {
      if (take > length - pos) return false;
      pos += run;
    }
    written += take;
  }
  if (written != decoded) return false;
  size_ = decoded;
  return true;
}

// Leaves input_ on the control byte of the run that contains offset, and runStart_ at that run's
// first decoded position. offset must be below size_, which Read ensures; otherwise the stepping
// would run off the data.
void BsdiffData::Cursor::Seek(uint64_t offset) {
  const BsdiffData& d = data_;
  // Runs can only be walked forward, so a step back starts again from a checkpoint. So does a jump
  // of more than 32,768 bytes, where the lookup beats walking; nearer offsets continue from the
  // current run.
  if (!placed_ || offset < at_ || offset - at_ > 2 * kCheckpointSpacing) {
    auto after = std::upper_bound(d.checkpoints_.begin(), d.checkpoints_.end(), offset,
                                  [](uint64_t value, const Checkpoint& c) { return value < c.decoded; });
    const Checkpoint& from = *(after - 1);  // the first checkpoint is at 0
    input_ = from.input;
    runStart_ = from.decoded;
    placed_ = true;
  }
  // Step over the runs that end at or before the offset.
  for (;;) {
    const uint8_t control = d.data_[input_];
    const uint64_t take = std::min(RunLength(control), d.size_ - runStart_);
    if (runStart_ + take > offset) break;
    runStart_ += take;
    input_ += (control & 0x80u) ? 1u + static_cast<uint32_t>(RunLength(control)) : 1u;
  }
  at_ = offset;
}

bool BsdiffData::Cursor::Read(uint64_t offset, uint8_t* destination, uint32_t count) {
  const BsdiffData& d = data_;
  // Written as a subtraction so that offset + count cannot overflow. Empty reads return before
  // Seek, which matters for empty data, as it has no checkpoint.
  if (offset > d.size_ || count > d.size_ - offset) return false;
  if (count == 0) return true;
  if (!d.packed_) {
    std::memcpy(destination, d.data_ + offset, count);
    return true;
  }
  Seek(offset);
  uint32_t done = 0;
  while (done < count) {
    const uint8_t control = d.data_[input_];
    const uint64_t take = std::min(RunLength(control), d.size_ - runStart_);
    // Where the read begins inside the current run. For a 6-byte literal run starting at 100 and
    // at_ 102, within is 2, so up to 4 bytes come from input_ + 1 + 2.
    const uint64_t within = at_ - runStart_;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(take - within, count - done));
    if (control & 0x80u) {
      std::memcpy(destination + done, d.data_ + input_ + 1 + within, n);
    } else {
      std::memset(destination + done, 0, n);
    }
    done += n;
    at_ += n;
    // Moves on only when the run is used up and more data follows; at the very end the cursor
    // stays on the last run, so no control byte is read past the input.
    if (within + n == take && at_ < d.size_) {
      runStart_ += take;
      input_ += (control & 0x80u) ? 1u + static_cast<uint32_t>(RunLength(control)) : 1u;
    }
  }
  return true;
}

// Checks the header and every triple against the block sizes, as ApplyBsdiff does, but reads
// neither the old file nor the diff and extra bytes. Apply relies on these checks and does not
// repeat them.
bool BsdiffRangePlan::Make(const BsdiffData& data, uint32_t newSize, uint32_t rangeSize) {
  starts_.clear();
  newSize_ = newSize;
  rangeSize_ = rangeSize;
  if (rangeSize == 0 || data.Size() < kBsdiffHeaderSize) return false;
  BsdiffData::Cursor cursor(data);
  uint8_t header[kBsdiffHeaderSize];
  if (!cursor.Read(0, header, sizeof header) || std::memcmp(header, "BSDIFF40", 8) != 0) return false;
  const int64_t controlLength = ReadSignMagnitude(header + 8);
  const int64_t diffLength = ReadSignMagnitude(header + 16);
  const int64_t targetSize = ReadSignMagnitude(header + 24);
  if (controlLength < 0 || diffLength < 0 || targetSize != static_cast<int64_t>(newSize)) return false;
  controlStart_ = kBsdiffHeaderSize;
  diffStart_ = controlStart_ + static_cast<uint64_t>(controlLength);
  extraStart_ = diffStart_ + static_cast<uint64_t>(diffLength);
  if (extraStart_ > data.Size()) return false;
  const uint64_t controlSize = static_cast<uint64_t>(controlLength);
  const uint64_t diffSize = static_cast<uint64_t>(diffLength);
  const uint64_t extraSize = data.Size() - extraStart_;

  BsdiffRangeStart at;
  const int64_t newEnd = newSize;
  uint64_t nextRange = 0;
  while (static_cast<int64_t>(at.newPos) < newEnd) {
    if (controlSize - at.control < kBsdiffTripleSize) return false;
    uint8_t triple[kBsdiffTripleSize];
    if (!cursor.Read(controlStart_ + at.control, triple, sizeof triple)) return false;
    const int64_t add = ReadSignMagnitude(triple);
    const int64_t copy = ReadSignMagnitude(triple + 4);
    const int64_t seek = ReadSignMagnitude(triple + 8);
    if (add < 0 || copy < 0) return false;
    const int64_t newPos = static_cast<int64_t>(at.newPos);
    if (add > newEnd - newPos || static_cast<uint64_t>(add) > diffSize - at.diff) return false;
    if (copy > newEnd - newPos - add || static_cast<uint64_t>(copy) > extraSize - at.extra) return false;
    const uint64_t end = at.newPos + static_cast<uint64_t>(add + copy);
    // Stores the state before this triple for each range that begins inside its output. With
    // rangeSize 1000, a first triple ending at 2500 is stored for 0, 1000 and 2000; one ending at
    // 2900 adds nothing, and the next, ending at 3500, serves 3000 although it starts at 2900.
    while (nextRange < end) {
      starts_.push_back(at);
      nextRange += rangeSize;
    }
    at.control += kBsdiffTripleSize;
    at.diff += static_cast<uint64_t>(add);
    at.extra += static_cast<uint64_t>(copy);
    at.oldPos += add + seek;
    at.newPos = end;
  }
  return at.control == controlSize && at.diff == diffSize && at.extra == extraSize;
}

// Writes the new bytes first to first + count, with destination[0] holding byte first. Needs a
// successful Make, which also guarantees the non-zero rangeSize_ divided by below. The plan is
// only read, and cursors and buffer are local to the call.
bool BsdiffRangePlan::Apply(const BsdiffData& data, uint64_t first, uint8_t* destination, uint32_t count,
                            SourceReadFunction read, void* context, uint32_t oldSize) const {
  if (first > newSize_ || count > newSize_ - first) return false;
  if (count == 0) return true;
  const uint64_t index = first / rangeSize_;
  if (index >= starts_.size()) return false;
  const uint64_t last = first + count;
  // One cursor per block, since each block is read forward; a shared one would jump between
  // distant offsets and fall back to checkpoints again and again.
  BsdiffData::Cursor control(data);
  BsdiffData::Cursor diff(data);
  BsdiffData::Cursor extra(data);
  std::vector<uint8_t> old;
  // first need not be a multiple of rangeSize_: for 1700 with ranges of 1000 this is the state for
  // 1000, and triples ending before 1700 yield empty spans below and are merely stepped over.
  BsdiffRangeStart at = starts_[index];
  const int64_t oldEnd = oldSize;
  while (at.newPos < last) {
    uint8_t triple[kBsdiffTripleSize];
    if (!control.Read(controlStart_ + at.control, triple, sizeof triple)) return false;
    // The casts to unsigned hold because Make refused triples with a negative add or copy.
    const uint64_t add = static_cast<uint64_t>(ReadSignMagnitude(triple));
    const uint64_t copy = static_cast<uint64_t>(ReadSignMagnitude(triple + 4));
    const int64_t seek = ReadSignMagnitude(triple + 8);
    // The add's bytes inside the range: the difference, plus an old byte where the old file has one.
    const uint64_t addFrom = std::max(first, at.newPos);
    const uint64_t addTo = std::min(last, at.newPos + add);
    if (addFrom < addTo) {
      const uint64_t k0 = addFrom - at.newPos;
      const uint64_t k1 = addTo - at.newPos;
      uint8_t* out = destination + (addFrom - first);
      // The difference goes straight to the destination, and old bytes are then added in place;
      // positions without an old byte keep it as it is.
      if (!diff.Read(diffStart_ + at.diff + k0, out, static_cast<uint32_t>(k1 - k0))) return false;
      // k counts from the start of the whole add, not of the requested part. With at.oldPos -3, k0
      // 0 and k1 10, old bytes are read for 3..10; if the span lies outside the old file, from is
      // not below to and nothing is read.
      const int64_t from = std::max<int64_t>(static_cast<int64_t>(k0), -at.oldPos);
      const int64_t to = std::min<int64_t>(static_cast<int64_t>(k1), oldEnd - at.oldPos);
      for (int64_t k = from; k < to;) {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(to - k, kOldPiece));
        // Grows to the largest piece needed and is reused by later pieces and triples, so memory
        // for old bytes stays within 256 KiB however long an add is.
        if (old.size() < n) old.resize(n);
        if (!read(context, static_cast<uint64_t>(at.oldPos + k), old.data(), n)) return false;
        uint8_t* o = out + (k - static_cast<int64_t>(k0));
        for (uint32_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(o[i] + old[i]);
        k += n;
      }
    }
    const uint64_t copyStart = at.newPos + add;
    const uint64_t copyFrom = std::max(first, copyStart);
    const uint64_t copyTo = std::min(last, copyStart + copy);
    if (copyFrom < copyTo &&
        !extra.Read(extraStart_ + at.extra + (copyFrom - copyStart), destination + (copyFrom - first),
                    static_cast<uint32_t>(copyTo - copyFrom))) {
      return false;
    }
    // Advances by the full triple even if only part of it fell in the range, which keeps the state
    // in step with the one Make computed.
    at.control += kBsdiffTripleSize;
    at.diff += add;
    at.extra += copy;
    at.oldPos += static_cast<int64_t>(add) + seek;
    at.newPos += add + copy;
  }
  return true;
}

}  // namespace Kestrune::Patch
