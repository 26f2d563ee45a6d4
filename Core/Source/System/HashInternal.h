// Block routines behind the MD5 and SHA-1 interfaces, shared by the hash sources and their tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kestrune::Hash::Internal {

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint32_t LoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// The buffering both hashes share: adds length bytes behind the used bytes of the 64-byte buffer,
// compressing whole blocks straight from the caller's data and keeping only the partial block.
template <typename CompressBlocks>
inline void BufferedUpdate(uint32_t* state, uint8_t* buffer, uint32_t used, const uint8_t* in, uint32_t length,
                           CompressBlocks compress) {
  if (used) {
    const uint32_t room = 64 - used;
    if (length < room) {
      std::memcpy(buffer + used, in, length);
      return;
    }
    std::memcpy(buffer + used, in, room);
    compress(state, buffer, 1);
    in += room;
    length -= room;
  }
  if (length >= 64) {
    compress(state, in, length / 64);
    in += length & ~63u;
    length &= 63;
  }
  if (length) std::memcpy(buffer, in, length);
}

// Compress blockCount consecutive 64-byte blocks into the state.
void MD5BlocksGeneric(uint32_t* state, const uint8_t* data, size_t blockCount);
void SHA1BlocksGeneric(uint32_t* state, const uint8_t* data, size_t blockCount);
// The processor's SHA-1 instructions; only valid when SHA1HasHardware() is true.
bool SHA1HasHardware();
void SHA1BlocksHardware(uint32_t* state, const uint8_t* data, size_t blockCount);
// The routine SHA-1 uses on this processor.
void SHA1Blocks(uint32_t* state, const uint8_t* data, size_t blockCount);

}  // namespace Kestrune::Hash::Internal
