// The zlib (method 0x02) and bzip2 (method 0x10) codecs: whole buffers in one library call each.
// zlib allocates from the calling thread's compression arena, which is reset before every call.
#include <bzlib.h>
#include <zlib.h>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"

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

// The smallest window that covers the input: 8 bits up to 256 bytes ... 15 bits above 16 KiB.
int WindowBitsFor(uint32_t srcSize) {
  int bits = 8;
  while (bits < 15 && srcSize > (1u << bits)) ++bits;
  return bits;
}

int LevelFor(uint8_t parameter) {
  if (parameter == 1) return 9;
  if (parameter == 2) return 1;
  return Z_DEFAULT_COMPRESSION;
}

}  // namespace

bool CompressZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                  uint8_t parameter) {
  if (reserved) *reserved = 0;
  z_stream z{};
  UseFreshArena(&z);
  if (deflateInit2(&z, LevelFor(parameter), Z_DEFLATED, WindowBitsFor(srcSize), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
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

bool DecompressZlib(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  z_stream z{};
  UseFreshArena(&z);
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  z.avail_in = srcSize;
  z.next_out = static_cast<Bytef*>(dest);
  z.avail_out = *size;
  const int rc = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  const int endRc = inflateEnd(&z);
  if (rc != Z_STREAM_END || endRc != Z_OK) return false;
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
  if (rc != BZ_OK) return false;
  *size = produced;
  return true;
}

}  // namespace System_SComp
