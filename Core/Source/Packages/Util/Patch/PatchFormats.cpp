// Patch files: recognition of the chunked and legacy formats, the patch source that loads a patch's
// bytes on demand, the chunk search, application and verification.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"

namespace Kestrune::Patch {

namespace {

// Opens a patch file, recognises its format, and checks and applies it. CreatePatch tries the
// chunked form first, then the legacy one, and the resulting object takes over the PatchSource and
// frees it when destroyed. A PatchSource holds a loaded prefix of the file that grows on demand,
// so offsets found while opening are read later straight from its data. One chunk search serves
// sources, memory blocks and caller-supplied readers. Multi-byte values are put together from
// single bytes, lowest first, so neither alignment nor host byte order matters.
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The chunk search over any reader. Offsets are 64-bit, so a chunk size near 2^32 moves the search past
// the end of the data (where it stops) instead of wrapping back; every step moves forward, so the
// search always ends.
template <typename Reader>
bool SearchChunks(Reader&& read, uint64_t size, uint32_t tag, uint64_t* offset, ChunkHeader* header) {
  // Works on a copy, so a failed search leaves the caller's offset as it was.
  uint64_t at = *offset;
  for (;;) {
    // The first test keeps the subtraction from wrapping. Fewer than 8 bytes left cannot hold a
    // tag and a size, which ends the search.
    if (at > size || size - at < 8) return false;
    uint8_t raw[8];
    if (!read(at, raw, 8)) return false;
    const uint32_t chunkTag = ReadU32(raw);
    const uint32_t chunkSize = ReadU32(raw + 4);
    // A match proves only that the 8-byte chunk header is readable. Callers have to check that the
    // chunk's body fits.
    if (chunkTag == tag) {
      *offset = at;
      if (header) {
        header->tag = chunkTag;
        header->size = chunkSize;
      }
      return true;
    }
    // A PTCH chunk is stepped over by its fixed length; its own size field plays no part here.
    if (chunkTag == kTagPTCH) {
      at += kPtchChunkSize;
      continue;
    }
    // A zero size would leave the position unchanged and loop forever.
    if (chunkSize == 0) return false;
    // The size counts from the chunk's own tag, header included: a chunk at 40 with size 24 is
    // followed by one at 64.
    at += chunkSize;
  }
}

struct MemoryReadContext {
  const uint8_t* data;
  uint32_t size;
};

bool ReadFromMemory(void* context, uint64_t offset, void* destination, uint32_t count) {
  const auto* block = static_cast<const MemoryReadContext*>(context);
  // The offset is compared before the subtraction so that it cannot wrap. In a 100-byte block,
  // offset 96 leaves 4 bytes, so a read of 8 is refused rather than shortened.
  if (!block->data || offset > block->size || block->size - offset < count) return false;
  std::memcpy(destination, block->data + offset, count);
  return true;
}

void DigestText(const uint8_t* digest, char* out, size_t outSize) {
  // On failure the text becomes an empty string, so callers can still print it with %s.
  if (!Kestrune::Util::DigestToHex(digest, out, outSize) && outSize) out[0] = 0;
}

}  // namespace

// ---- Patch sources ----

NullStream* GetNullStream() {
  static NullStream instance;
  return &instance;
}

// Loaded bytes form one prefix, so a request further on also reads the gap before it. With 16
// bytes loaded, offset 100 and count 20 read 104 bytes at position 16 and leave 120 loaded.
bool PatchSource::EnsureLoaded(uint32_t offset, uint32_t count) {
  // Summed in 64 bits, as offset plus count could wrap in 32 bits and pass the bounds test.
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > size) return false;
  // Tested before data and stream are looked at, so a range that is already present needs no
  // stream.
  if (end <= loaded) return true;
  if (!data || !stream) return false;
  const uint32_t missing = static_cast<uint32_t>(end - loaded);
  // Reads straight into the block, which must therefore have room for the full size from the
  // start.
  const uint32_t got = stream->Read(loaded, data + loaded, missing);
  // A short read leaves loaded unchanged, so the prefix never claims bytes that did not arrive and
  // a later call starts again from the same place.
  if (got != missing) return false;
  loaded = static_cast<uint32_t>(end);
  return true;
}

bool PatchSource::ReadAt(uint32_t offset, void* destination, uint32_t count) {
  if (static_cast<uint64_t>(offset) + count > size) return false;
  if (!EnsureLoaded(offset, count)) return false;
  // With a count of zero data may still be null, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (count) std::memcpy(destination, data + offset, count);
  return true;
}

void PatchSource::Release() {
  // Frees the block only when this source owns it. The reset that follows drops the pointer, and
  // the stream is merely forgotten, not closed.
  if (ownsData && data) KESTRUNE_FREE(data);
  *this = PatchSource{};
}

// ---- Chunk search ----

bool FindChunk(PatchSource* source, uint32_t tag, uint32_t* offset, ChunkHeader* header) {
  // The offset is both the starting point and the result. To find a further chunk with the same
  // tag, the caller has to move past the hit first, or the same one is found again.
  if (!source || !offset) return false;
  uint64_t at = *offset;
  auto read = [source](uint64_t where, void* destination, uint32_t count) {
    // The range test stands before the cast, which would otherwise turn a far offset into a near
    // one.
    return where <= UINT32_MAX && source->ReadAt(static_cast<uint32_t>(where), destination, count);
  };
  if (!SearchChunks(read, source->size, tag, &at, header)) return false;
  *offset = static_cast<uint32_t>(at);
  return true;
}

bool FindChunkWithReader(ChunkReadFunction read, void* context, uint64_t size, uint32_t tag, uint64_t* offset,
                         ChunkHeader* header) {
  if (!read || !offset) return false;
  auto reader = [read, context](uint64_t where, void* destination, uint32_t count) {
    return read(context, where, destination, count);
  };
  return SearchChunks(reader, size, tag, offset, header);
}

bool FindChunkInMemory(const uint8_t* data, uint32_t size, uint32_t tag, uint32_t* offset, ChunkHeader* header) {
  if (!offset) return false;
  MemoryReadContext block{data, size};
  uint64_t at = *offset;
  // A match lies below the 32-bit size, so narrowing the offset afterwards loses nothing.
  if (!FindChunkWithReader(ReadFromMemory, &block, size, tag, &at, header)) return false;
  *offset = static_cast<uint32_t>(at);
  return true;
}

bool ReadPatchSizes(ChunkReadFunction read, void* context, uint64_t size, uint32_t* sourceSize,
                    uint32_t* targetSize) {
  uint64_t at = 0;
  ChunkHeader header;
  if (!FindChunkWithReader(read, context, size, kTagPTCH, &at, &header)) return false;
  // The search vouches for 8 bytes only, so the whole PTCH chunk is checked before its body is
  // read.
  if (at + kPtchChunkSize > size) return false;
  uint8_t raw[8];
  if (!read(context, at + 8, raw, 8)) return false;
  // Either output may be null, and neither is written unless every step before has succeeded.
  if (sourceSize) *sourceSize = ReadU32(raw);
  if (targetSize) *targetSize = ReadU32(raw + 4);
  return true;
}

bool ReadPatchMD5s(ChunkReadFunction read, void* context, uint64_t size, uint8_t* sourceMD5, uint8_t* targetMD5) {
  uint64_t at = 0;
  ChunkHeader header;
  if (!FindChunkWithReader(read, context, size, kTagPTCH, &at, &header)) return false;
  // Continues from the PTCH chunk just found, so an MD5 chunk standing before it is not accepted.
  if (!FindChunkWithReader(read, context, size, kTagMD5, &at, &header)) return false;
  if (at + kMD5ChunkSize > size) return false;
  uint8_t raw[32];
  // The two 16-byte digests follow the chunk header, source first, then target.
  if (!read(context, at + 8, raw, 32)) return false;
  if (sourceMD5) std::memcpy(sourceMD5, raw, 16);
  if (targetMD5) std::memcpy(targetMD5, raw + 16, 16);
  return true;
}

bool ReadPatchSizesFromMemory(const uint8_t* data, uint32_t size, uint32_t* sourceSize, uint32_t* targetSize) {
  MemoryReadContext block{data, size};
  return ReadPatchSizes(ReadFromMemory, &block, size, sourceSize, targetSize);
}

bool ReadPatchMD5sFromMemory(const uint8_t* data, uint32_t size, uint8_t* sourceMD5, uint8_t* targetMD5) {
  MemoryReadContext block{data, size};
  return ReadPatchMD5s(ReadFromMemory, &block, size, sourceMD5, targetMD5);
}

// ---- Patch objects ----

Patch::Patch(PatchSource* source) : source_(*source) { *source = PatchSource{}; }

// The constructor moved the caller's source in here and left that one empty, so a single owner
// frees the block.
Patch::~Patch() { source_.Release(); }

V2Patch::V2Patch(PatchSource* source, uint32_t ptch, uint32_t md5, uint32_t xfrm)
    : Patch(source), ptchOffset_(ptch), md5Offset_(md5), xfrmOffset_(xfrm), dataOffset_(xfrm + kXfrmHeaderSize) {}

// Null without a message means that this is not a chunked patch, and CreatePatch goes on to the
// legacy format. Null with a message means a chunked patch with a part missing, which ends the
// attempt. In both cases the source still belongs to the caller.
V2Patch* V2Patch::Create(PatchSource* source, std::string* message) {
  if (!source) return nullptr;
  ChunkHeader header;
  uint32_t ptch = 0;
  // Loading the whole chunk now lets GetSourceSize and GetTargetSize read it later without any
  // check of their own.
  if (!FindChunk(source, kTagPTCH, &ptch, &header) || !source->EnsureLoaded(ptch, kPtchChunkSize)) return nullptr;

  uint32_t md5 = ptch;
  if (!FindChunk(source, kTagMD5, &md5, &header) || !source->EnsureLoaded(md5, kMD5ChunkSize)) {
    if (message) *message = "New style patch - couldn't find MD5 chunk";
    return nullptr;
  }

  uint32_t xfrm = md5;
  // The minimum size keeps the subtraction in GetTransformData from wrapping, and the end test
  // keeps the body inside the file. Only the header is loaded here; the body waits until it is
  // needed.
  if (!FindChunk(source, kTagXFRM, &xfrm, &header) || header.size < kXfrmHeaderSize ||
      static_cast<uint64_t>(xfrm) + header.size > source->size || !source->EnsureLoaded(xfrm, kXfrmHeaderSize)) {
    if (message) *message = "New style patch - couldn't find transform chunk";
    return nullptr;
  }
  return new V2Patch(source, ptch, md5, xfrm);
}

uint32_t V2Patch::GetSourceSize() { return ReadU32(source_.data + ptchOffset_ + 8); }

uint32_t V2Patch::GetTargetSize() { return ReadU32(source_.data + ptchOffset_ + 12); }

uint32_t V2Patch::GetTransformType() { return ReadU32(source_.data + xfrmOffset_ + 8); }

// Returns a pointer into the patch's own source, so it is valid only while the patch lives. The
// stored chunk size includes the header, which is taken off for the length.
const uint8_t* V2Patch::GetTransformData(uint32_t* size) {
  const uint32_t length = ReadU32(source_.data + xfrmOffset_ + 4) - kXfrmHeaderSize;
  if (!source_.EnsureLoaded(dataOffset_, length)) return nullptr;
  if (size) *size = length;
  return source_.data + dataOffset_;
}

bool V2Patch::Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) {
  const uint32_t chunkSize = ReadU32(source_.data + xfrmOffset_ + 4);
  // Unlike GetTransformData, this passes on the chunk with its header, so loading starts at the
  // tag.
  if (!source_.EnsureLoaded(xfrmOffset_, chunkSize)) return false;
  return ApplyTransform(source_.data + xfrmOffset_, target, targetSize, source, sourceSize);
}

namespace {

bool MD5Matches(const uint8_t* expected, const uint8_t* actual, std::string* message) {
  if (std::memcmp(actual, expected, 16) == 0) return true;
  if (message) {
    // 33 characters hold 32 hex digits and the terminator. The full message takes 103 characters,
    // so 128 are enough.
    char expectedText[33], actualText[33], text[128];
    DigestText(expected, expectedText, sizeof expectedText);
    DigestText(actual, actualText, sizeof actualText);
    std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText, actualText);
    *message = text;
  }
  return false;
}

bool CRCMatches(uint32_t expected, uint32_t actual, std::string* message) {
  if (actual == expected) return true;
  if (message) {
    char text[96];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", expected, actual);
    *message = text;
  }
  return false;
}

// Hands the source's bytes to take in pieces, in order; false when a read fails.
template <typename Take>
bool ReadInPieces(ChunkReadFunction read, void* context, uint32_t size, Take&& take) {
  constexpr uint32_t kPiece = 1u << 20;
  Kestrune::Util::Buffer<0, uint8_t> piece;
  // An empty input gives an empty buffer, no pass through the loop, and success without a call to
  // take.
  piece.Resize(size < kPiece ? size : kPiece);
  for (uint32_t done = 0; done < size;) {
    // The last piece is cut to what is left, so done ends exactly at size. For 2,500,000 bytes the
    // pieces are 1,048,576 twice and then 402,848.
    const uint32_t n = size - done < kPiece ? size - done : kPiece;
    if (!read(context, done, piece.data, n)) return false;
    // The same buffer is filled again in the next round, so take must be finished with the bytes
    // when it returns.
    take(piece.data, n);
    done += n;
  }
  return true;
}

}  // namespace

// Checks the data the patch is to be applied to, not the patched result.
bool V2Patch::Verify(const uint8_t* data, uint32_t size, std::string* message) {
  uint8_t actual[16];
  Kestrune::Hash::MD5(actual, data, size);
  return MD5Matches(GetSourceMD5(), actual, message);
}

// Gives the same answer as Verify without holding all the data at once. A failed read returns
// false and leaves the message untouched, while a mismatch fills it in.
bool V2Patch::VerifyReading(ChunkReadFunction read, void* context, uint32_t size, std::string* message) {
  Kestrune::Hash::MD5Context md5;
  Kestrune::Hash::MD5Init(&md5);
  if (!ReadInPieces(read, context, size,
                    [&md5](const uint8_t* bytes, uint32_t n) { Kestrune::Hash::MD5Update(&md5, bytes, n); })) {
    return false;
  }
  uint8_t actual[16];
  Kestrune::Hash::MD5Final(&md5, actual);
  return MD5Matches(GetSourceMD5(), actual, message);
}

LegacyPatch::LegacyPatch(PatchSource* source, uint32_t transform, uint32_t crc, uint32_t sourceSize,
                         uint32_t targetSize)
    : Patch(source), transform_(transform), crc_(crc), sourceSize_(sourceSize), targetSize_(targetSize) {}

LegacyPatch* LegacyPatch::Create(PatchSource* source, std::string* message) {
  if (!source) return nullptr;
  auto refuse = [message](const char* text) -> LegacyPatch* {
    if (message) *message = text;
    return nullptr;
  };
  // Once this succeeds, all header reads below are in bounds and the length in GetTransformData
  // cannot go below zero.
  if (!source->EnsureLoaded(0, kLegacyHeaderSize)) return refuse("Failed to read old-style header - too short?");
  const uint8_t* h = source->data;
  const uint32_t headerSize = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8);
  if (headerSize != kLegacyHeaderSize) return refuse("Old style patch - header size mismatch");
  if (h[2] != kLegacyVersion) return refuse("Old style patch - version mismatch");
  uint32_t transform = 0;
  // The one-byte flag is turned into a chunk tag, the form that Apply switches on.
  switch (h[3]) {
    case kLegacyCOPY: transform = kTagCOPY; break;
    case kLegacyBSDP: transform = kTagBSDP; break;
    case kLegacyBSD0: transform = kTagBSD0; break;
    case kLegacyCPOG: transform = kTagCPOG; break;
    case kLegacyCOUP: transform = kTagCOUP; break;
    default: return refuse("Old style patch - Invalid flag for transform type");
  }
  // h points into the block the new patch takes over, and the fields are read before the
  // constructor empties the source.
  return new LegacyPatch(source, transform, ReadU32(h + 4), ReadU32(h + 8), ReadU32(h + 12));
}

const uint8_t* LegacyPatch::GetTransformData(uint32_t* size) {
  // The header stores no length for the data: it runs to the end of the patch.
  const uint32_t length = source_.size - kLegacyHeaderSize;
  if (!source_.EnsureLoaded(kLegacyHeaderSize, length)) return nullptr;
  if (size) *size = length;
  return source_.data + kLegacyHeaderSize;
}

bool LegacyPatch::Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) {
  // The target buffer may be larger than needed, but the source must have exactly the recorded
  // size.
  if (targetSize < targetSize_ || sourceSize != sourceSize_) return false;
  // Checked before anything is written, so a wrong source leaves the target untouched.
  if (Kestrune::Hash::CRC32(0, source, sourceSize) != crc_) return false;
  switch (transform_) {
    case kTagBSDP:
    case kTagBSD0: {
      if (source_.size < kBsdiffHeaderSize) return false;
      uint32_t length = 0;
      const uint8_t* data = GetTransformData(&length);
      if (!data) return false;
      // The BSDIFF40 data describes the header's target; the buffer may be larger.
      if (transform_ == kTagBSDP) return ApplyBsdiff(data, length, target, targetSize_, source, sourceSize);
      uint8_t* decoded = DecodeRunLength(data, &length, kLegacyHeaderSize);
      if (!decoded) return false;
      // The result is kept so that the decoded block is freed on success and failure alike.
      const bool ok = ApplyBsdiff(decoded, length, target, targetSize_, source, sourceSize);
      KESTRUNE_FREE(decoded);
      return ok;
    }
    case kTagCOPY:
    case kTagCPOG: {
      uint32_t length = 0;
      const uint8_t* data = GetTransformData(&length);
      if (!data || length > targetSize) return false;
      // The patch carries the new contents as they are; the source served only for the checks
      // above.
      if (length) std::memcpy(target, data, length);
      return true;
    }
    default:
      return false;
  }
}

bool LegacyPatch::Verify(const uint8_t* data, uint32_t size, std::string* message) {
  return CRCMatches(crc_, Kestrune::Hash::CRC32(0, data, size), message);
}

bool LegacyPatch::VerifyReading(ChunkReadFunction read, void* context, uint32_t size, std::string* message) {
  uint32_t actual = 0;
  // The running value is fed back in as the start for the next piece, beginning with 0 as Verify
  // does.
  if (!ReadInPieces(read, context, size,
                    [&actual](const uint8_t* bytes, uint32_t n) { actual = Kestrune::Hash::CRC32(actual, bytes, n); })) {
    return false;
  }
  return CRCMatches(crc_, actual, message);
}

Patch* CreatePatch(PatchSource* source, std::string* message) {
  std::string local;
  // The text has to exist even when the caller wants none, because whether it is empty decides if
  // the legacy format is tried.
  std::string* text = message ? message : &local;
  text->clear();
  if (!source) {
    *text = "Unknown patch type!";
    return nullptr;
  }
  Patch* patch = V2Patch::Create(source, text);
  if (!patch && text->empty()) patch = LegacyPatch::Create(source, text);
  if (patch) return patch;
  if (text->empty()) *text = "Unknown patch type!";
  // On success the patch has taken the source over, and on failure it is released here, so the
  // caller has nothing left to free either way.
  source->Release();
  return nullptr;
}

}  // namespace Kestrune::Patch

Kestrune::Patch::Patch* CreatePatchFromBuffer(const void* patch, uint32_t length) {
  if (!patch && length) return nullptr;
  Kestrune::Patch::PatchSource source;
  // Marks everything as loaded, so EnsureLoaded never reads the stream or writes into the buffer.
  // That is what makes casting away const below workable.
  source.loaded = length;
  source.data = static_cast<uint8_t*>(const_cast<void*>(patch));
  source.size = length;
  // The buffer stays the caller's and must outlive the returned patch, which points into it.
  source.ownsData = 0;
  source.stream = Kestrune::Patch::GetNullStream();
  std::string message;
  return Kestrune::Patch::CreatePatch(&source, &message);
}

bool ApplyPatchFromBuffer(const void* patch, uint32_t length, void* target, uint32_t targetSize, const void* source,
                          uint32_t sourceSize, uint32_t /*sourceCRC*/) {
  Kestrune::Patch::Patch* object = CreatePatchFromBuffer(patch, length);
  if (!object) return false;
  // False covers both a patch that cannot be opened and one that does not apply.
  const bool ok = object->Apply(static_cast<const uint8_t*>(source), sourceSize, static_cast<uint8_t*>(target),
                                targetSize);
  delete object;
  return ok;
}
