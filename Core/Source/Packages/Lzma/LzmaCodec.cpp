// The LZMA codec (method 0x12) over the LZMA SDK's encoder and decoder.
//
// Block: filter byte 0, the encoder's five property bytes, the uncompressed size as a little-endian
// u64, then the LZMA stream without an end mark. The SDK allocates through an allocator handed to each
// call; ours leads to the calling thread's compression arena, reset before every call, and releases
// only what came from the heap.
#include <cstring>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"
#include "Lzma/LzmaSdk.h"

namespace System_SComp {

namespace {

using Kestrune::Memory::CompressionArena;

constexpr uint8_t kFilterNone = 0;
constexpr uint32_t kMaxPropertyByte = 9 * 5 * 5 - 1;  // (pb * 5 + lp) * 9 + lc with pb, lp < 5, lc < 9
constexpr uint32_t kMaxDictionary = 1u << 30;

struct ArenaAllocator {
  ISzAlloc base;
  CompressionArena* arena;
};

void* ArenaSzAlloc(void* p, size_t size) {
  if (size > UINT32_MAX) return nullptr;  // the SDK reports this as a memory error
  return Kestrune::Memory::ArenaAlloc(static_cast<ArenaAllocator*>(p)->arena, 1, static_cast<uint32_t>(size));
}

void ArenaSzFree(void* p, void* address) {
  Kestrune::Memory::ArenaFree(static_cast<ArenaAllocator*>(p)->arena, address);
}

ArenaAllocator FreshArenaAllocator() {
  CompressionArena* arena = Kestrune::Memory::GetThreadArena();
  arena->Reset();
  return ArenaAllocator{{ArenaSzAlloc, ArenaSzFree}, arena};
}

}  // namespace

// The in-memory input stream handed to the encoder: reads hand out min(requested, remaining) bytes,
// 0 at the end.
struct CInStreamMemory {
  ISeqInStream stream;
  const uint8_t* data;
  uint64_t size;
  uint64_t position;

  static SRes Read(void* p, void* buf, size_t* count) {
    auto* self = static_cast<CInStreamMemory*>(p);
    const uint64_t remaining = self->size - self->position;
    const size_t n = *count < remaining ? *count : static_cast<size_t>(remaining);
    if (n) std::memcpy(buf, self->data + self->position, n);
    self->position += n;
    *count = n;
    return SZ_OK;
  }
};

// The in-memory output stream: a write is taken whole when it fits in the remaining capacity;
// otherwise nothing is written, the overflow flag is set and the write fails.
struct COutStreamMemory {
  ISeqOutStream stream;
  uint8_t* data;
  uint64_t size;
  uint64_t position;
  bool overflow;

  static size_t Write(void* p, const void* buf, size_t count) {
    auto* self = static_cast<COutStreamMemory*>(p);
    if (count > self->size - self->position) {
      self->overflow = true;
      return 0;
    }
    if (count) std::memcpy(self->data + self->position, buf, count);
    self->position += count;
    return count;
  }

  bool Put(const void* buf, size_t count) { return Write(this, buf, count) == count; }
};

bool CompressLzma(void* dest, uint32_t* size, const void* src, uint32_t srcSize, uint32_t* reserved,
                  uint8_t /*parameter*/) {
  if (reserved) *reserved = 0;
  ArenaAllocator alloc = FreshArenaAllocator();

  uint64_t dictionary = 1;
  while (dictionary <= srcSize && dictionary < kMaxDictionary) dictionary <<= 1;

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.algo = 2;
  props.dictSize = static_cast<UInt32>(dictionary);
  props.fb = 64;

  CLzmaEncHandle encoder = LzmaEnc_Create(&alloc.base);
  if (!encoder) return false;
  CInStreamMemory in{{CInStreamMemory::Read}, static_cast<const uint8_t*>(src), srcSize, 0};
  COutStreamMemory out{{COutStreamMemory::Write}, static_cast<uint8_t*>(dest), *size, 0, false};

  bool ok = LzmaEnc_SetProps(encoder, &props) == SZ_OK;
  uint8_t header[kLzmaHeaderSize] = {kFilterNone};
  SizeT propsSize = LZMA_PROPS_SIZE;
  ok = ok && LzmaEnc_WriteProperties(encoder, header + 1, &propsSize) == SZ_OK && propsSize == LZMA_PROPS_SIZE;
  if (ok) {
    for (int i = 0; i < 8; ++i) header[6 + i] = static_cast<uint8_t>(static_cast<uint64_t>(srcSize) >> (8 * i));
    ok = out.Put(header, sizeof header);
  }
  ok = ok && LzmaEnc_Encode(encoder, &out.stream, &in.stream, nullptr, &alloc.base, &alloc.base) == SZ_OK &&
       !out.overflow;
  LzmaEnc_Destroy(encoder, &alloc.base, &alloc.base);

  // On failure the size stays at the capacity, which never reads as success.
  if (!ok) return false;
  *size = static_cast<uint32_t>(out.position);
  return true;
}

bool DecompressLzma(void* dest, uint32_t* size, const void* src, uint32_t srcSize) {
  const auto* in = static_cast<const uint8_t*>(src);
  if (srcSize < kLzmaHeaderSize || in[0] != kFilterNone || in[1] > kMaxPropertyByte) return false;
  ArenaAllocator alloc = FreshArenaAllocator();

  // The stored dictionary size and uncompressed size are not consulted: dest is the dictionary and
  // its capacity the output limit.
  SizeT produced = *size;
  SizeT consumed = srcSize - kLzmaHeaderSize;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes rc = LzmaDecode(static_cast<Byte*>(dest), &produced, in + kLzmaHeaderSize, &consumed, in + 1,
                             LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc.base);
  if (rc != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT) return false;
  *size = static_cast<uint32_t>(produced);
  return true;
}

}  // namespace System_SComp
