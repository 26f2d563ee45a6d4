// Patch files: the chunked "PTCH" format, the legacy format with its fixed 24-byte header, and the
// transforms they carry (BSDIFF40 in this system's layout, plain or run-length packed; a copy; a
// marker that cannot be applied).
//
// On-disk layouts (all numbers little-endian; a tag is four ASCII characters in file order, so read
// as a little-endian u32 the first character is the lowest byte):
//
//   Chunk header: u32 tag, u32 size (the whole chunk, header included).
//   "PTCH" (16 bytes, offset 0): tag, size (not consulted), u32 source size, u32 target size. A
//          search enters a "PTCH" chunk: the other chunks lie inside it.
//   "MD5_" (40 bytes): tag, size, 16-byte source MD5, 16-byte target MD5.
//   "XFRM": tag, size = 12 + data length, u32 transform tag ("BSD0", "BSDP", "COPY", "COUP"), data.
//
//   Legacy header (24 bytes): u16 header size (24), u8 version (4), u8 transform flag (1 "COPY",
//          2 "BSDP", 4 "BSD0", 16 "CPOG", 32 "COUP"), u32 CRC-32 of the source, u32 source size,
//          u32 target size, 8 bytes not read; the transform data follows.
//
//   Run-length data ("BSD0"): u32 size field = decoded length + s (s = 0 chunked, 24 legacy), then runs:
//          control byte c; bit 7 set: (c & 0x7F) + 1 literal bytes follow; clear: (c & 0x7F) + 1 zeros.
//
//   BSDIFF40 of this system (blocks stored uncompressed): "BSDIFF40", then three 8-byte numbers read
//          from their low 32 bits as sign-magnitude (bit 31 the sign): control length, difference
//          length, target size; the control block of 12-byte triples {add, copy, seek}, each a 32-bit
//          sign-magnitude number; the difference block; the extra block (the rest).
//
// Every patch is untrusted input (patches come from the network): offsets, sizes and lengths are
// checked before use, in 64-bit arithmetic, and a malformed patch fails cleanly.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Patch {

constexpr uint32_t MakeTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

inline constexpr uint32_t kTagPTCH = MakeTag('P', 'T', 'C', 'H');
inline constexpr uint32_t kTagMD5 = MakeTag('M', 'D', '5', '_');
inline constexpr uint32_t kTagXFRM = MakeTag('X', 'F', 'R', 'M');
inline constexpr uint32_t kTagBSD0 = MakeTag('B', 'S', 'D', '0');
inline constexpr uint32_t kTagBSDP = MakeTag('B', 'S', 'D', 'P');
inline constexpr uint32_t kTagCOPY = MakeTag('C', 'O', 'P', 'Y');
inline constexpr uint32_t kTagCOUP = MakeTag('C', 'O', 'U', 'P');
inline constexpr uint32_t kTagCPOG = MakeTag('C', 'P', 'O', 'G');

inline constexpr uint32_t kPtchChunkSize = 16;
inline constexpr uint32_t kMD5ChunkSize = 40;
inline constexpr uint32_t kXfrmHeaderSize = 12;
inline constexpr uint32_t kLegacyHeaderSize = 24;
inline constexpr uint32_t kLegacyVersion = 4;
inline constexpr uint32_t kBsdiffHeaderSize = 32;
inline constexpr uint32_t kBsdiffTripleSize = 12;

// Legacy transform flags.
inline constexpr uint8_t kLegacyCOPY = 1;
inline constexpr uint8_t kLegacyBSDP = 2;
inline constexpr uint8_t kLegacyBSD0 = 4;
inline constexpr uint8_t kLegacyCPOG = 16;
inline constexpr uint8_t kLegacyCOUP = 32;

struct ChunkHeader {
  uint32_t tag = 0;
  uint32_t size = 0;
};

// Supplies the bytes of a patch that are not yet in memory.
class IStream {
 public:
  virtual ~IStream() = default;
  // Not used by the patch code.
  virtual uint32_t Query() = 0;
  // Copies count bytes of the patch starting at offset into destination; returns the count copied.
  virtual uint32_t Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

// The stream of a patch held wholly in memory: answers 0 to both.
class NullStream final : public IStream {
 public:
  uint32_t Query() override { return 0; }
  uint32_t Read(uint32_t, void*, uint32_t) override { return 0; }
};

// The one instance shared by every in-memory patch.
NullStream* GetNullStream();

// The bytes of one patch, loaded from the start on demand. data points at memory for the whole patch
// (size bytes); [0, loaded) is present. The memory is released with the source (KESTRUNE_FREE) only
// when ownsData is set. The stream is not owned: it must outlive the source.
struct PatchSource {
  uint32_t loaded = 0;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint8_t ownsData = 0;
  IStream* stream = nullptr;

  // Makes [0, offset + count) present, asking the stream for the missing tail. False when the range
  // reaches past size or the stream delivers less.
  bool EnsureLoaded(uint32_t offset, uint32_t count);
  // False when offset + count exceeds size (or the bytes cannot be loaded); else copies them out.
  bool ReadAt(uint32_t offset, void* destination, uint32_t count);
  // Frees the memory when owned and empties the record.
  void Release();
};

// Finds a chunk with the given tag from *offset on: reads the chunk header at the offset; its tag is
// the wanted one: found (*offset names it, *header holds it); "PTCH": the search enters it (+16);
// otherwise the search skips the chunk by its size (a size of 0 ends it). False when a header does
// not lie within the patch.
bool FindChunk(PatchSource* source, uint32_t tag, uint32_t* offset, ChunkHeader* header);

// The same search over a plain memory block.
bool FindChunkInMemory(const uint8_t* data, uint32_t size, uint32_t tag, uint32_t* offset, ChunkHeader* header);
// The same search over any reader: read(context, offset, destination, count) is true when the count
// bytes at offset were read. size is the length of the patch data.
using ChunkReadFunction = bool (*)(void* context, uint64_t offset, void* destination, uint32_t count);
bool FindChunkWithReader(ChunkReadFunction read, void* context, uint64_t size, uint32_t tag, uint64_t* offset,
                         ChunkHeader* header);
// The 8 bytes at "PTCH" + 8 (source and target size) and the 32 bytes at "MD5_" + 8 (source and
// target MD5) of a chunked patch; false when the chunk is missing or the bytes lie beyond the data.
bool ReadPatchSizes(ChunkReadFunction read, void* context, uint64_t size, uint32_t* sourceSize,
                    uint32_t* targetSize);
bool ReadPatchMD5s(ChunkReadFunction read, void* context, uint64_t size, uint8_t* sourceMD5, uint8_t* targetMD5);
bool ReadPatchSizesFromMemory(const uint8_t* data, uint32_t size, uint32_t* sourceSize, uint32_t* targetSize);
bool ReadPatchMD5sFromMemory(const uint8_t* data, uint32_t size, uint8_t* sourceMD5, uint8_t* targetMD5);

// A recognised patch. It owns its source.
class Patch {
 public:
  virtual ~Patch();
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;

  virtual uint32_t GetSourceSize() = 0;
  virtual uint32_t GetTargetSize() = 0;
  virtual uint32_t GetTransformType() = 0;
  // "v2patch" or "legacy".
  virtual const char* GetTypeName() = 0;
  // The transform data and its length (loaded as needed); null when it cannot be loaded.
  virtual const uint8_t* GetTransformData(uint32_t* size) = 0;
  // Offset of the transform data in the patch file: the "XFRM" offset + 12, or 24.
  virtual uint32_t GetTransformDataOffset() = 0;
  // Writes the target into target (targetSize bytes available). A failure may leave target partly
  // written.
  virtual bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) = 0;
  // Checks data (the source, before applying) against the digest or CRC the patch records; on a
  // mismatch message receives a text with both values.
  virtual bool Verify(const uint8_t* data, uint32_t size, std::string* message) = 0;
  // The same check over a source of size bytes read in pieces, in order, through read(context, offset,
  // destination, count); false also when a read fails (message then stays empty).
  virtual bool VerifyReading(ChunkReadFunction read, void* context, uint32_t size, std::string* message) = 0;

  PatchSource& Source() { return source_; }

 protected:
  explicit Patch(PatchSource* source);
  PatchSource source_;
};

// The chunked format.
class V2Patch final : public Patch {
 public:
  // Recognises the chunked format in *source. Null with an empty message: not this format (source
  // untouched). Null with a message: a damaged chunked patch (source untouched). Otherwise the object
  // has taken the source over (*source is left empty).
  static V2Patch* Create(PatchSource* source, std::string* message);

  uint32_t GetSourceSize() override;
  uint32_t GetTargetSize() override;
  uint32_t GetTransformType() override;
  const char* GetTypeName() override { return "v2patch"; }
  const uint8_t* GetTransformData(uint32_t* size) override;
  uint32_t GetTransformDataOffset() override { return dataOffset_; }
  bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) override;
  bool Verify(const uint8_t* data, uint32_t size, std::string* message) override;
  bool VerifyReading(ChunkReadFunction read, void* context, uint32_t size, std::string* message) override;

  // The digests of the "MD5_" chunk.
  const uint8_t* GetSourceMD5() const { return source_.data + md5Offset_ + 8; }
  const uint8_t* GetTargetMD5() const { return source_.data + md5Offset_ + 24; }

 private:
  V2Patch(PatchSource* source, uint32_t ptch, uint32_t md5, uint32_t xfrm);
  uint32_t ptchOffset_;
  uint32_t md5Offset_;
  uint32_t xfrmOffset_;
  uint32_t dataOffset_;
};

// The legacy format.
class LegacyPatch final : public Patch {
 public:
  // As V2Patch::Create; every refusal leaves a message.
  static LegacyPatch* Create(PatchSource* source, std::string* message);

  uint32_t GetSourceSize() override { return sourceSize_; }
  uint32_t GetTargetSize() override { return targetSize_; }
  uint32_t GetTransformType() override { return transform_; }
  const char* GetTypeName() override { return "legacy"; }
  const uint8_t* GetTransformData(uint32_t* size) override;
  uint32_t GetTransformDataOffset() override { return kLegacyHeaderSize; }
  bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target, uint32_t targetSize) override;
  bool Verify(const uint8_t* data, uint32_t size, std::string* message) override;
  bool VerifyReading(ChunkReadFunction read, void* context, uint32_t size, std::string* message) override;

  uint32_t GetSourceCRC() const { return crc_; }

 private:
  LegacyPatch(PatchSource* source, uint32_t transform, uint32_t crc, uint32_t sourceSize, uint32_t targetSize);
  uint32_t transform_;
  uint32_t crc_;
  uint32_t sourceSize_;
  uint32_t targetSize_;
};

// Tries the chunked format, then the legacy format. The returned object (delete it when done) takes
// the source over; on failure the source is released, null is returned and message holds the reason.
Patch* CreatePatch(PatchSource* source, std::string* message);

// Applies a chunked patch's transform. xfrmChunk points at the whole "XFRM" chunk in memory (its size
// field counted and checked by recognition: at least 12 and within the patch).
bool ApplyTransform(const uint8_t* xfrmChunk, uint8_t* target, uint32_t targetSize, const uint8_t* source,
                    uint32_t sourceSize);

// Applies BSDIFF40 data of this system's layout: newData receives exactly newSize bytes. Old bytes are
// added to the difference only where the old file has them; elsewhere the difference stands alone.
bool ApplyBsdiff(const uint8_t* patch, uint32_t length, uint8_t* newData, uint32_t newSize, const uint8_t* oldData,
                 uint32_t oldSize);

// Decodes run-length data; *length holds the input length on entry and the decoded length on success.
// The result is allocated with the core allocator (release with KESTRUNE_FREE); null when the data is
// malformed (no size field, a size field below s, a decoded length that the input cannot produce, a
// literal run past the input, or runs that end before the decoded length).
uint8_t* DecodeRunLength(const uint8_t* data, uint32_t* length, uint32_t s);

}  // namespace Kestrune::Patch

// Wraps the bytes (not copied, not owned) and recognises them; the message is dropped. The object or
// null.
Kestrune::Patch::Patch* CreatePatchFromBuffer(const void* patch, uint32_t length);

// Recognises the patch and applies it: the default patch-application hook of patch chains. The source
// CRC is accepted for the hook's shape and not used.
bool ApplyPatchFromBuffer(const void* patch, uint32_t length, void* target, uint32_t targetSize, const void* source,
                          uint32_t sourceSize, uint32_t sourceCRC = 0);
