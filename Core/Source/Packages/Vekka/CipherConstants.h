// The initialisation vector of the media cipher (Salsa20 over whole files of the install media). It is
// the same for every file and for reading and writing; a file enciphered with another value does not
// read back.
//
// It is this project's own and is generated, not typed in, with the generator of the format's other
// constants (VekkaConstants.h). The procedure (pinned by a golden test in
// Tests/Core/Packages/Vekka/TestCipherLayer.cpp; changing any step makes every enciphered media file
// unreadable):
//
//   1. A SplitMix64 generator starts with state = kMediaIVSeed = 0x4D45444941495621 (the ASCII bytes
//      "MEDIAIV!" read big-endian).
//   2. Each output: state += 0x9E3779B97F4A7C15; z = state;
//        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9; z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
//        z = z ^ (z >> 31);
//      and the 32-bit word taken is the high half, z >> 32.
//   3. The first two words, each as four little-endian bytes, are the eight bytes of the vector.
#pragma once

#include <array>
#include <cstdint>

namespace System_Vekka::Constants {

inline constexpr uint64_t kMediaIVSeed = 0x4D45444941495621ull;
inline constexpr uint32_t kMediaIVSize = 8;

namespace Detail {

constexpr std::array<uint8_t, kMediaIVSize> MakeMediaIV() {
  std::array<uint8_t, kMediaIVSize> iv{};
  uint64_t state = kMediaIVSeed;
  for (uint32_t word = 0; word < 2; ++word) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const uint32_t value = static_cast<uint32_t>(z >> 32);
    for (uint32_t i = 0; i < 4; ++i) iv[word * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return iv;
}

}  // namespace Detail

inline constexpr std::array<uint8_t, kMediaIVSize> kMediaIV = Detail::MakeMediaIV();

}  // namespace System_Vekka::Constants
