/*
 * Keeps bits in an allocated byte array, the lowest bit of each byte first. The shared field count
 * has two meanings: Create and Allocate store a number of bytes in it, Initialize a number of
 * bits. SetBit, TestBit and AllSet read it as bytes, GetBits and SetBits as bits, so a field must
 * be used with the methods that match its set-up.
 */
#include "Kestrune/Sys/BitField.h"

#include <cstring>

#include "Kestrune/Sys/Memory.h"

namespace Kestrune {

namespace {

// Rounds up to whole bytes: 9 bits give (9 + 7) / 8 = 2. The sum is taken in 64 bits so that
// counts near the 32-bit limit do not wrap to 0.
uint32_t ByteCountFor(uint32_t bitCount) {
  return static_cast<uint32_t>((static_cast<uint64_t>(bitCount) + 7) / 8);
}

}  // namespace

uint8_t* BitField::Allocate(uint32_t bitCount) {
  count = ByteCountFor(bitCount);
  bytes = static_cast<uint8_t*>(KESTRUNE_ALLOC(count, Memory::kZeroFill));
  return bytes;
}

uint8_t* BitField::Create(uint32_t bitCount) { return Allocate(bitCount); }

uint8_t* BitField::Initialize(uint32_t bitCount, uint8_t fill) {
  const uint32_t n = ByteCountFor(bitCount);
  bytes = static_cast<uint8_t*>(KESTRUNE_ALLOC(n, 0));
  if (n) std::memset(bytes, fill, n);
  count = bitCount;
  return bytes;
}

// Byte-count set-up: count bytes, count * 8 bits.

bool BitField::SetBit(uint64_t n) {
  if (n >= static_cast<uint64_t>(count) * 8) return false;
  // Bit 10 is byte 10 >> 3 = 1, mask 1 << (10 & 7) = 4.
  bytes[n >> 3] = static_cast<uint8_t>(bytes[n >> 3] | (1u << (n & 7)));
  return true;
}

uint32_t BitField::TestBit(uint64_t n) const {
  if (n >= static_cast<uint64_t>(count) * 8) return 0;
  return (bytes[n >> 3] >> (n & 7)) & 1u;
}

bool BitField::AllSet(uint64_t n) const {
  // Here n is a number of leading bits, not an index, so it may equal the capacity; n = 0 gives
  // true.
  if (n > static_cast<uint64_t>(count) * 8) return false;
  const uint64_t whole = n >> 3;
  for (uint64_t i = 0; i < whole; ++i)
    if (bytes[i] != 0xFF) return false;
  const uint32_t rest = static_cast<uint32_t>(n & 7);
  if (rest) {
    // With n = 11, byte 0 must be 0xFF and byte 1 is tested against mask 7.
    const uint32_t mask = (1u << rest) - 1;
    if ((bytes[whole] & mask) != mask) return false;
  }
  return true;
}

// Bit-count set-up: count bits.

bool BitField::GetBits(uint64_t bitPosition, uint32_t bitCount, uint8_t* out) const {
  const uint32_t outBytes = ByteCountFor(bitCount);
  // Testing the position first keeps the subtraction from wrapping, and subtracting avoids a sum
  // that could overflow.
  if (bitPosition > count || bitCount > count - bitPosition) {
    if (outBytes) std::memset(out, 0, outBytes);
    return false;
  }
  if (bitCount == 0) return true;
  const uint8_t* src = bytes + (bitPosition >> 3);
  const uint32_t shift = static_cast<uint32_t>(bitPosition & 7);
  // Index of the last source byte the value occupies, relative to src.
  const uint64_t lastSrc = (shift + static_cast<uint64_t>(bitCount) - 1) >> 3;
  if (shift == 0) {
    std::memcpy(out, src, outBytes);
  } else {
    for (uint32_t j = 0; j < outBytes; ++j) {
      uint32_t v = src[j] >> shift;
      // Position 6 with 4 bits: shift is 6 and lastSrc 1, so the byte joins src[0] >> 6 and src[1]
      // << 2. The test stops a read beyond the last byte of the value.
      if (j + 1 <= lastSrc) v |= static_cast<uint32_t>(src[j + 1]) << (8 - shift);
      out[j] = static_cast<uint8_t>(v);
    }
  }
  const uint32_t top = bitCount & 7;
  // Clears the neighbouring bits that came along in the last byte.
  if (top) out[outBytes - 1] = static_cast<uint8_t>(out[outBytes - 1] & ((1u << top) - 1));
  return true;
}

bool BitField::SetBits(uint64_t bitPosition, uint32_t bitCount, const uint8_t* value) {
  if (bitPosition > count || bitCount > count - bitPosition) return false;
  uint64_t p = bitPosition;
  uint32_t remaining = bitCount;
  for (uint32_t j = 0; remaining; ++j) {
    const uint32_t w = remaining < 8 ? remaining : 8;
    const uint32_t mask = (1u << w) - 1;
    const uint32_t v = value[j] & mask;
    uint8_t* dst = bytes + (p >> 3);
    const uint32_t s = static_cast<uint32_t>(p & 7);
    dst[0] = static_cast<uint8_t>((dst[0] & ~(mask << s)) | (v << s));
    // A piece that crosses a byte border is split: with s = 6 and w = 4, two bits go to the top of
    // dst[0] and two to the bottom of dst[1]. Otherwise dst[1] stays untouched, as it may lie past
    // the end.
    if (s + w > 8) dst[1] = static_cast<uint8_t>((dst[1] & ~(mask >> (8 - s))) | (v >> (8 - s)));
    p += w;
    remaining -= w;
  }
  return true;
}

}  // namespace Kestrune
