// The transforms of patch files: BSDIFF40 in this system's layout, its run-length packing, the copy and
// the marker that cannot be applied.
//
// Every length and position comes from a downloaded patch, so all of them are checked in 64-bit
// arithmetic before anything is read, written or allocated.
#include <cinttypes>
#include <cstring>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Vekka/SFileErrors.h"

namespace Kestrune::Patch {

namespace {

inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A 32-bit sign-magnitude number: bit 31 the sign, bits 0 to 30 the magnitude.
inline int64_t ReadSignMagnitude(const uint8_t* p) {
  const uint32_t word = ReadU32(p);
  const int64_t magnitude = static_cast<int64_t>(word & 0x7FFFFFFFu);
  return (word & 0x80000000u) ? -magnitude : magnitude;
}

// Each input byte yields at most 128 decoded bytes (a zero run of 128 from one control byte, or one
// literal byte of a run), which bounds the decoded length an honest size field can give.
constexpr uint64_t kMaxRunExpansion = 128;
constexpr uint64_t kMaxDecodedLength = 0x7FFFFFFFu;

}  // namespace

uint8_t* DecodeRunLength(const uint8_t* data, uint32_t* length, uint32_t s) {
  if (!data || !length || *length < 4) return nullptr;
  const uint32_t inputLength = *length;
  const uint32_t sizeField = ReadU32(data);
  if (sizeField < s) return nullptr;
  const uint64_t decoded = static_cast<uint64_t>(sizeField) - s;
  if (decoded > kMaxDecodedLength || decoded > kMaxRunExpansion * (inputLength - 4u)) return nullptr;

  // Zero-filled: zero runs only advance over it.
  auto* out = static_cast<uint8_t*>(KESTRUNE_ALLOC(static_cast<uint32_t>(decoded), Kestrune::Memory::kZeroFill));
  uint64_t written = 0;
  uint64_t pos = 4;
  while (pos < inputLength && written < decoded) {
    const uint8_t control = data[pos++];
    const uint64_t run = (control & 0x7Fu) + 1u;
    const uint64_t missing = decoded - written;
    const uint64_t take = run < missing ? run : missing;
    if (control & 0x80u) {
      if (take > inputLength - pos) {  // a literal run past the end of the input
        KESTRUNE_FREE(out);
        return nullptr;
      }
      std::memcpy(out + written, data + pos, static_cast<size_t>(take));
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

bool ApplyBsdiff(const uint8_t* patch, uint32_t length, uint8_t* newData, uint32_t newSize, const uint8_t* oldData,
                 uint32_t oldSize) {
  if (!patch || length < kBsdiffHeaderSize) return false;
  if (std::memcmp(patch, "BSDIFF40", 8) != 0) return false;
  const int64_t controlLength = ReadSignMagnitude(patch + 8);
  const int64_t diffLength = ReadSignMagnitude(patch + 16);
  const int64_t targetSize = ReadSignMagnitude(patch + 24);
  if (controlLength < 0 || diffLength < 0 || targetSize != static_cast<int64_t>(newSize)) return false;
  if (newSize != 0 && !newData) return false;

  // The three blocks must lie inside the patch.
  const uint64_t diffStart = kBsdiffHeaderSize + static_cast<uint64_t>(controlLength);
  const uint64_t extraStart = diffStart + static_cast<uint64_t>(diffLength);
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
      int64_t from = oldPos < 0 ? -oldPos : 0;
      int64_t to = oldPos >= oldEnd ? 0 : (add < oldEnd - oldPos ? add : oldEnd - oldPos);
      if (from > add) from = add;
      if (to < from) to = from;
      if (from > 0) std::memcpy(out, d, static_cast<size_t>(from));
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

    oldPos += seek;
  }
  return controlPos == controlSize && diffPos == diffSize && extraPos == extraSize;
}

bool ApplyTransform(const uint8_t* xfrmChunk, uint8_t* target, uint32_t targetSize, const uint8_t* source,
                    uint32_t sourceSize) {
  if (!xfrmChunk) return false;
  const uint32_t chunkSize = ReadU32(xfrmChunk + 4);
  const uint32_t type = ReadU32(xfrmChunk + 8);
  const uint8_t* data = xfrmChunk + kXfrmHeaderSize;
  const uint32_t dataLength = chunkSize >= kXfrmHeaderSize ? chunkSize - kXfrmHeaderSize : 0;

  switch (type) {
    case kTagBSDP:
      return ApplyBsdiff(data, dataLength, target, targetSize, source, sourceSize);
    case kTagBSD0: {
      uint32_t decodedLength = dataLength;
      uint8_t* decoded = DecodeRunLength(data, &decodedLength, 0);
      if (!decoded) return false;
      const bool ok = ApplyBsdiff(decoded, decodedLength, target, targetSize, source, sourceSize);
      KESTRUNE_FREE(decoded);
      return ok;
    }
    case kTagCOPY:
      if (targetSize == sourceSize) {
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

}  // namespace Kestrune::Patch
