// The zlib (method 0x02) and bzip2 (method 0x10) codecs: whole buffers in one library call each.
// zlib streams of sectors (4 KiB and more) are made by libdeflate, a whole-buffer codec two to three
// times faster than zlib's stream interface: a zlib header as zlib writes it for the size and level,
// the deflate data, and the adler32 of the plain bytes, so every zlib decoder reads them. Smaller
// buffers (tables, small files) go through zlib, whose output is shorter there. Every zlib stream is
// read by libdeflate. zlib allocates from the calling thread's compression arena, reset before each call.
#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"
#include "OutputRoom.h"

namespace System_SComp {

namespace {

using Kestrune::Memory::CompressionArena;

voidpf ArenaZAlloc(voidpf opaque, uInt items, uInt size) {
  return Kestrune::Memory::ArenaAlloc(static_cast<CompressionArena*>(opaque), items, size);
}

void ArenaZFree(voidpf opaque, voidpf address) {
  Kestrune::Memory::ArenaFree(static_cast<CompressionArena*>(opaque), address);
}

void UseFreshArena(z_stream* z) {
  CompressionArena* arena = Kestrune::Memory::GetThreadArena();
  arena->Reset();
  z->zalloc = ArenaZAlloc;
  z->zfree = ArenaZFree;
  z->opaque = arena;
}

constexpr uint32_t kWholeBufferCodecFrom = 4096;

// The smallest window that covers the input: 8 bits up to 256 bytes ... 15 bits above 16 KiB.
int WindowBitsFor(uint32_t srcSize) {
  int bits = 8;
  while (bits < 15 && srcSize > (1u << bits)) ++bits;
  return bits;
}

int LevelFor(uint8_t parameter) {
  if (parameter == 1) return 9;
  if (parameter == 2) return 1;
  return 6;  // zlib's default level
}

bool CompressWithZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize, int level) {
  z_stream z{};
  UseFreshArena(&z);
  if (deflateInit2(&z, level, Z_DEFLATED, WindowBitsFor(srcSize), 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  z.avail_in = srcSize;
  z.next_out = static_cast<Bytef*>(dest);
  z.avail_out = *size;
  const int rc = deflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  const int endRc = deflateEnd(&z);
  if (rc != Z_STREAM_END || endRc != Z_OK || produced >= *size) return false;
  *size = static_cast<uint32_t>(produced);
  return true;
}

// Each thread keeps its codec states (a compressor is a few hundred KiB) for its life.
struct ThreadCodecs {
  libdeflate_compressor* compressors[10] = {};
  libdeflate_decompressor* decompressor = nullptr;

  ThreadCodecs() = default;
  ThreadCodecs(const ThreadCodecs&) = delete;
  ThreadCodecs& operator=(const ThreadCodecs&) = delete;
  ~ThreadCodecs() {
    for (libdeflate_compressor* compressor : compressors) libdeflate_free_compressor(compressor);
    libdeflate_free_decompressor(decompressor);
  }
  libdeflate_compressor* Compressor(int level) {
    if (compressors[level] == nullptr) compressors[level] = libdeflate_alloc_compressor(level);
    if (compressors[level] == nullptr) Kestrune::Memory::FatalStop("Out of memory");
    return compressors[level];
  }
  libdeflate_decompressor* Decompressor() {
    if (decompressor == nullptr) decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) Kestrune::Memory::FatalStop("Out of memory");
    return decompressor;
  }
};

thread_local ThreadCodecs threadCodecs;

// The two header bytes zlib writes for a window of 2^bits bytes at level: method 8, the window, the
// level's class, and the check bits that make the pair a multiple of 31.
void WriteZlibHeader(uint8_t* out, int bits, int level) {
  const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = ((static_cast<unsigned>(bits - 8) << 4 | 8u) << 8) | levelClass << 6;
  header += 31 - header % 31;
  out[0] = static_cast<uint8_t>(header >> 8);
  out[1] = static_cast<uint8_t>(header);
}

}  // namespace

bool CompressZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                  uint8_t parameter) {
  if (reserved) *reserved = 0;
  const int level = LevelFor(parameter);
  if (srcSize < kWholeBufferCodecFrom) return CompressWithZlib(dest, size, src, srcSize, level);
  constexpr uint32_t kFraming = 6;  // header and adler32
  if (*size <= kFraming) return false;
  auto* out = static_cast<uint8_t*>(dest);
  const size_t packed =
      libdeflate_deflate_compress(threadCodecs.Compressor(level), src, srcSize, out + 2, *size - kFraming);
  // As zlib's: a result must be shorter than the room it was given.
  if (packed == 0 || packed + kFraming >= *size) return false;
  // zlib never announces a window below 512 bytes.
  WriteZlibHeader(out, std::max(WindowBitsFor(srcSize), 9), level);
  const uint32_t adler = libdeflate_adler32(1, src, srcSize);
  uint8_t* trailer = out + 2 + packed;
  trailer[0] = static_cast<uint8_t>(adler >> 24);
  trailer[1] = static_cast<uint8_t>(adler >> 16);
  trailer[2] = static_cast<uint8_t>(adler >> 8);
  trailer[3] = static_cast<uint8_t>(adler);
  *size = static_cast<uint32_t>(packed + kFraming);
  return true;
}

bool DecompressZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  size_t used = 0;
  size_t produced = 0;
  // Bytes after the end of the stream are left alone, as zlib's inflate leaves them.
  const libdeflate_result rc =
      libdeflate_zlib_decompress_ex(threadCodecs.Decompressor(), src, srcSize, dest, *size, &used, &produced);
  if (rc != LIBDEFLATE_SUCCESS) {
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) Internal::NoteOutputFull();
    return false;
  }
  *size = static_cast<uint32_t>(produced);
  return true;
}

bool CompressBzip2(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                   uint8_t /*parameter*/) {
  if (reserved) *reserved = 0;
  unsigned int produced = *size;
  const int rc = BZ2_bzBuffToBuffCompress(static_cast<char*>(dest), &produced,
                                          static_cast<char*>(const_cast<void*>(src)), srcSize, 9, 0, 0);
  // On failure the size stays at the capacity (never below it, whatever srcSize is).
  if (rc != BZ_OK || produced >= *size) return false;
  *size = produced;
  return true;
}

bool DecompressBzip2(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  unsigned int produced = *size;
  const int rc = BZ2_bzBuffToBuffDecompress(static_cast<char*>(dest), &produced,
                                            static_cast<char*>(const_cast<void*>(src)), srcSize, 0, 0);
  if (rc == BZ_OUTBUFF_FULL) Internal::NoteOutputFull();
  if (rc != BZ_OK) return false;
  *size = produced;
  return true;
}

}  // namespace System_SComp
