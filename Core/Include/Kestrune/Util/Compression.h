// Block compression of the archive library: the method byte, the dispatch through which every
// compressed sector, table and sector checksum table passes, and the codecs behind it.
//
// A compressed block is one method byte followed by the output of the last compression stage. A stored
// block is the data itself and has no method byte: it is recognised by its size alone (a compressed
// block is always strictly shorter than its data).
//
// Method bytes (matched whole, never decomposed into bits):
//   0x02 zlib, 0x08 implode, 0x10 bzip2, 0x12 LZMA, 0x20 sparse,
//   0x22 sparse then zlib (expanded zlib then sparse), 0x30 sparse then bzip2.
//
// Every decompressor treats its input as untrusted: a truncated or corrupt block fails, output never
// goes past the capacity, and no allocation is sized from the block beyond the given capacity.
// All functions are re-entrant; zlib and LZMA use the calling thread's compression arena.
#pragma once

#include <cstdint>

namespace System_SComp {

inline constexpr uint8_t kMethodZlib = 0x02;
inline constexpr uint8_t kMethodImplode = 0x08;
inline constexpr uint8_t kMethodBzip2 = 0x10;
inline constexpr uint8_t kMethodLzma = 0x12;
inline constexpr uint8_t kMethodSparse = 0x20;
inline constexpr uint8_t kMethodSparseZlib = 0x22;
inline constexpr uint8_t kMethodSparseBzip2 = 0x30;

// A compression-list entry: low byte the method byte, high byte the codec's parameter (for zlib:
// 1 best compression, 2 fastest, anything else the library's default level).
constexpr uint16_t MakeListEntry(uint8_t method, uint8_t parameter = 0) {
  return static_cast<uint16_t>(method | (parameter << 8));
}

// ---- Dispatch ----

// Expands a stored or compressed block into dest. *size holds dest's capacity on entry and the
// produced byte count on success. Capacity equal to srcSize means a stored block (copied as it is).
// Fails with a pushed error (category 4) for an empty input, a capacity below srcSize (code 87) or an
// unrecognised method byte (the byte is the code); a failing codec fails without a message.
// src and dest may be the same buffer or overlap.
bool Decompress(void* dest, uint32_t* size, const void* src, uint32_t srcSize);

// Expands a block whose expanded size is only a claim of what holds it (a table header's word, a count
// of entries): the output grows with what the codec gives, from a first guess near the block's own size
// up to the claim, so a short block that claims much costs what it truly expands to, not what it claims.
// On success *out holds exactly claimedSize bytes, in a block of the core allocator that the caller
// releases with KESTRUNE_FREE; a claim equal to srcSize is a stored block (copied). A block that expands
// to any other size, or a claim below srcSize, fails with *out null.
bool DecompressClaimed(const void* src, uint32_t srcSize, uint32_t claimedSize, uint8_t** out);

// Tries each method of the list on src and writes the shortest result (method byte included), or the
// stored data when nothing shrank it by at least two bytes, into dest, which must hold at least
// srcSize bytes (the value of *size on entry is not used). *size receives the result's length.
// *needsChecksum is 0 when the chosen method carries its own integrity check (0x02, 0x10, 0x12), else
// 1 (stored data included; an empty list stores the data and leaves it 0). Among results of equal
// size the later list entry wins. Fails only for an unrecognised method in the list (pushed with the
// method byte as the code). src and dest may overlap.
bool Compress(void* dest, uint32_t* size, uint8_t* needsChecksum, const void* src, uint32_t srcSize,
              uint32_t entryCount, const uint16_t* compressionList);

// Expands a sector of an imploded file (no method byte): srcSize equal to the capacity means stored;
// otherwise the implode decoder with dest's capacity. src and dest may overlap.
bool DecompressImplodeFile(void* dest, uint32_t* size, const void* src, uint32_t srcSize);

// ---- Codecs ----
//
// Decompressors: *size holds dest's capacity on entry and the produced count on success.
// Compressors: *size holds the capacity on entry; success is a produced count strictly below that
// capacity left in *size (a failure leaves the capacity itself or srcSize). They clear *reserved and
// return whether they succeeded (the dispatch goes by the size alone). Codec buffers must not overlap.

bool DecompressSparse(void* dest, uint32_t* size, const void* src, uint32_t srcSize);
bool CompressSparse(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                    uint8_t parameter);

bool DecompressImplode(void* dest, uint32_t* size, const void* src, uint32_t srcSize);
// Writes nothing and reports size = srcSize: implode never wins as a compression method.
bool CompressImplode(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                     uint8_t parameter);

bool DecompressZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize);
bool CompressZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                  uint8_t parameter);

bool DecompressBzip2(void* dest, uint32_t* size, const void* src, uint32_t srcSize);
bool CompressBzip2(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                   uint8_t parameter);

// LZMA block: filter byte 0, five coder property bytes, the uncompressed size (u64 little-endian),
// then the LZMA stream.
inline constexpr uint32_t kLzmaHeaderSize = 14;
bool DecompressLzma(void* dest, uint32_t* size, const void* src, uint32_t srcSize);
bool CompressLzma(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                  uint8_t parameter);

// ---- The implode decoder ----

// Input: sets *data to the next bytes and returns their count; 0 means no more input.
using ExplodeInput = uint32_t (*)(void* context, const uint8_t** data);
// Output: 0 accepts the bytes, anything else refuses them (and stops the decoder).
using ExplodeOutput = int (*)(void* context, const uint8_t* bytes, uint32_t count);

enum ExplodeStatus : int {
  kExplodeOk = 0,
  kExplodeOutputRefused = 1,
  kExplodeInputEnded = 2,            // the input ended before the end code
  kExplodeBadLiteralCoding = -1,     // the literal-coding byte is not 0 or 1
  kExplodeBadDictionarySize = -2,    // the dictionary size code is not 4, 5 or 6
  kExplodeDistanceTooFar = -3,       // a distance reaches back before the start of the output
};

// Decodes one implode stream. Output is handed over through a 4,096-byte window each time it fills
// and once more at the end (also when the input ends early).
int Explode(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext);

}  // namespace System_SComp
