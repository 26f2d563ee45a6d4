// A bit array of two words: the bytes and a 32-bit count. Bit i is bit (i mod 8) of byte i / 8, least
// significant bit first.
//
// The count has two meanings, one per set-up, and each user keeps to one:
//  - Allocate / Create: count = number of BYTES ((bitCount + 7) / 8), zero-filled. Used by the
//    partial-file block map and the repack bit-field registry, with SetBit / TestBit / AllSet.
//  - Initialize: count = number of BITS, bytes filled with a given byte. Used by the bit-packed
//    archive tables, with GetBits / SetBits.
// Every bit operation is bounds-checked against the count of its own set-up, as noted below, so a
// bad index never reads or writes outside the bytes.
//
// The record owns nothing by itself: release the bytes with Kestrune::Memory::FreeIndirect(&bytes).
#pragma once

#include <cstdint>

namespace Kestrune {

struct BitField {
  uint8_t* bytes = nullptr;
  uint32_t count = 0;

  // Byte-count set-up: (bitCount + 7) / 8 zero bytes; count = that byte count. Returns bytes.
  uint8_t* Allocate(uint32_t bitCount);
  uint8_t* Create(uint32_t bitCount);
  // Bit-count set-up: (bitCount + 7) / 8 bytes, each set to fill; count = bitCount. Returns bytes.
  uint8_t* Initialize(uint32_t bitCount, uint8_t fill);

  // --- Byte-count set-up: an index is valid below count * 8. ---
  // Sets bit n; false (nothing written) when n is beyond the field.
  bool SetBit(uint64_t n);
  // Bit n as 0 or 1; 0 when n is beyond the field.
  uint32_t TestBit(uint64_t n) const;
  // Whether bits 0 to n - 1 are all set; true for 0; false when n exceeds the field.
  bool AllSet(uint64_t n) const;

  // --- Bit-count set-up: a value must end at or before bit count. ---
  // Reads bitCount bits starting at bitPosition into out, least significant byte first, the top
  // partial byte masked to its bits; (bitCount + 7) / 8 bytes are written. Only the bytes the value
  // occupies are read. False (out zeroed) when the value would end beyond the field.
  bool GetBits(uint64_t bitPosition, uint32_t bitCount, uint8_t* out) const;
  // Writes bitCount bits of value (least significant byte first) starting at bitPosition, leaving
  // the bits around them unchanged. False (nothing written) when the value would end beyond the field.
  bool SetBits(uint64_t bitPosition, uint32_t bitCount, const uint8_t* value);
};

}  // namespace Kestrune
