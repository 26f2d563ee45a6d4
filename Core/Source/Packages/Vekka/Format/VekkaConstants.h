// The fixed constants of the archive format's name hashes and table cipher: the crypt table (five banks
// of 256 words), the two name-hash start values, the cipher addend and the two table keys. Every reader
// and writer of archives takes them from here; an archive written with other values cannot be read.
//
// They are this project's own and are generated, not typed in. The procedure (pinned by golden tests in
// Tests/Core/Packages/Vekka/Format/TestNameHash.cpp; changing any step breaks every existing archive):
//
//   1. A SplitMix64 generator starts with state = kConstantsSeed = 0x4B45535452554E45 (the ASCII bytes
//      "KESTRUNE" read big-endian).
//   2. Each output: state += 0x9E3779B97F4A7C15; z = state;
//        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9; z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
//        z = z ^ (z >> 31);
//      and the 32-bit word taken is the high half, z >> 32.
//   3. Words 0 to 1279 are the crypt table in order: bank b, index i is word b * 256 + i.
//   4. The next five words are, in order: name-hash seed 1, name-hash seed 2, the cipher addend, the
//      hash-table key and the block-table key.
//
// Bank roles: 0 hash-table home slot, 1 name check A, 2 name check B, 3 file key, 4 cipher key stream.
//
// The media cipher's initialisation vector (Salsa20 over whole files of the install media; the same for
// every file, for reading and writing) comes from a second generator of the same kind, pinned by a golden
// test in Tests/Core/Packages/Vekka/IO/TestCipherLayer.cpp: state = kMediaIVSeed = 0x4D45444941495621 (the
// ASCII bytes "MEDIAIV!" read big-endian); its first two words, each as four little-endian bytes, are the
// eight bytes of the vector.
#pragma once

#include <array>
#include <cstdint>

namespace System_Vekka::Constants {

inline constexpr uint64_t kConstantsSeed = 0x4B45535452554E45ull;
inline constexpr uint32_t kCryptBankCount = 5;
inline constexpr uint32_t kCryptBankSize = 256;
inline constexpr uint32_t kCryptTableSize = kCryptBankCount * kCryptBankSize;  // 1280

namespace Detail {

struct SplitMix64 {
  uint64_t state;
  constexpr uint32_t NextWord() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    return static_cast<uint32_t>(z >> 32);
  }
};

// Words 0 .. 1279 the crypt table, 1280 .. 1284 the five scalar constants.
constexpr std::array<uint32_t, kCryptTableSize + 5> MakeConstantWords() {
  std::array<uint32_t, kCryptTableSize + 5> words{};
  SplitMix64 generator{kConstantsSeed};
  for (auto& word : words) word = generator.NextWord();
  return words;
}

inline constexpr std::array<uint32_t, kCryptTableSize + 5> kConstantWords = MakeConstantWords();

constexpr std::array<uint32_t, kCryptTableSize> MakeCryptTable() {
  std::array<uint32_t, kCryptTableSize> table{};
  for (uint32_t i = 0; i < kCryptTableSize; ++i) table[i] = kConstantWords[i];
  return table;
}

}  // namespace Detail

// kCryptTable[bank * 256 + index].
inline constexpr std::array<uint32_t, kCryptTableSize> kCryptTable = Detail::MakeCryptTable();

inline constexpr uint32_t kNameHashSeed1 = Detail::kConstantWords[kCryptTableSize + 0];
inline constexpr uint32_t kNameHashSeed2 = Detail::kConstantWords[kCryptTableSize + 1];
inline constexpr uint32_t kCipherAddend = Detail::kConstantWords[kCryptTableSize + 2];
inline constexpr uint32_t kHashTableKey = Detail::kConstantWords[kCryptTableSize + 3];
inline constexpr uint32_t kBlockTableKey = Detail::kConstantWords[kCryptTableSize + 4];

inline constexpr uint32_t kBankHashIndex = 0;
inline constexpr uint32_t kBankNameCheckA = 1;
inline constexpr uint32_t kBankNameCheckB = 2;
inline constexpr uint32_t kBankFileKey = 3;
inline constexpr uint32_t kBankCipher = 4;

inline constexpr uint64_t kMediaIVSeed = 0x4D45444941495621ull;
inline constexpr uint32_t kMediaIVSize = 8;

namespace Detail {

constexpr std::array<uint8_t, kMediaIVSize> MakeMediaIV() {
  std::array<uint8_t, kMediaIVSize> iv{};
  SplitMix64 generator{kMediaIVSeed};
  for (uint32_t word = 0; word < 2; ++word) {
    const uint32_t value = generator.NextWord();
    for (uint32_t i = 0; i < 4; ++i) iv[word * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return iv;
}

}  // namespace Detail

inline constexpr std::array<uint8_t, kMediaIVSize> kMediaIV = Detail::MakeMediaIV();

}  // namespace System_Vekka::Constants
