// Name hashes and the table cipher.
#include "Kestrune/Vekka/Format/NameHash.h"

#include <array>

#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"

namespace System_Vekka {

namespace {

using Constants::kCryptBankSize;
using Constants::kCryptTable;

// Classic folding: 'a'..'z' to 'A'..'Z', '/' to '\\', every other byte unchanged.
constexpr std::array<uint8_t, 256> MakeClassicFold() {
  std::array<uint8_t, 256> fold{};
  for (uint32_t c = 0; c < 256; ++c) {
    uint32_t f = c;
    if (c >= 'a' && c <= 'z') f = c - 'a' + 'A';
    if (c == '/') f = '\\';
    fold[c] = static_cast<uint8_t>(f);
  }
  return fold;
}

constexpr std::array<uint8_t, 256> kClassicFold = MakeClassicFold();

// Only the first 259 characters count in HashName64; longer names that agree up to there get the
// same hash.
constexpr uint32_t kName64MaxChars = 259;

inline uint32_t CryptWord(uint32_t bank, uint32_t index) { return kCryptTable[bank * kCryptBankSize + (index & 0xFF)]; }

}  // namespace

// A null name hashes like an empty one and returns the first seed unchanged. Only the low two bits
// of bank are used.
uint32_t HashString(const char* name, uint32_t bank) {
  bank &= 3;
  uint32_t seed1 = Constants::kNameHashSeed1;
  uint32_t seed2 = Constants::kNameHashSeed2;
  if (name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
      const uint32_t c = kClassicFold[*p];
      // seed1 is updated first, and the new value goes into seed2; swapping the two lines changes
      // every hash. The sums are meant to wrap at 32 bits.
      seed1 = CryptWord(bank, c) ^ (seed1 + seed2);
      seed2 = c + seed1 + seed2 + (seed2 << 5) + 3;
    }
  }
  return seed1;
}

uint64_t HashNameAB(const char* name) {
  const uint64_t a = HashString(name, Constants::kBankNameCheckA);
  const uint64_t b = HashString(name, Constants::kBankNameCheckB);
  return (b << 32) | a;
}

// Gives in one pass over the name what HashString returns for bank 0 and what HashNameAB returns,
// so the step below must stay identical to the one in HashString.
void HashNameSlot(const char* name, uint32_t* home, uint64_t* ab) {
  // The three banks' chains are independent: one loop runs them side by side.
  uint32_t h1 = Constants::kNameHashSeed1, h2 = Constants::kNameHashSeed2;
  uint32_t a1 = h1, a2 = h2, b1 = h1, b2 = h2;
  const uint32_t* bankHome = &kCryptTable[0];
  const uint32_t* bankA = &kCryptTable[(Constants::kBankNameCheckA & 3) * kCryptBankSize];
  const uint32_t* bankB = &kCryptTable[(Constants::kBankNameCheckB & 3) * kCryptBankSize];
  if (name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
      const uint32_t c = kClassicFold[*p];
      h1 = bankHome[c] ^ (h1 + h2);
      h2 = c + h1 + h2 + (h2 << 5) + 3;
      a1 = bankA[c] ^ (a1 + a2);
      a2 = c + a1 + a2 + (a2 << 5) + 3;
      b1 = bankB[c] ^ (b1 + b2);
      b2 = c + b1 + b2 + (b2 << 5) + 3;
    }
  }
  *home = h1;
  *ab = (static_cast<uint64_t>(b1) << 32) | a1;
}

// Folds to lower case, the opposite of the classic hash, while '/' becomes '\\' in both. The two
// hashes are not interchangeable.
uint64_t HashName64(const char* name) {
  char folded[kName64MaxChars + 1];
  uint32_t length = 0;
  if (name) {
    for (; length < kName64MaxChars && name[length]; ++length) {
      char c = name[length];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '/') c = '\\';
      folded[length] = c;
    }
  }
  folded[length] = '\0';
  // The start values are part of the hash: other ones would make names in stored tables
  // unfindable.
  uint32_t primary = 2;
  uint32_t secondary = 1;
  Kestrune::Hash::hashlittle2(folded, length, &primary, &secondary);
  return (static_cast<uint64_t>(secondary) << 32) | primary;
}

CipherStream StartCipher(uint32_t key) { return CipherStream{key, Constants::kNameHashSeed2}; }

// The seeds are written back to the stream, so a long block can be handled in consecutive pieces.
// Each piece but the last must be a multiple of 4 bytes, because leftover bytes are neither
// changed nor counted.
void DecipherWords(void* words, uint32_t byteCount, CipherStream* stream) {
  uint8_t* p = static_cast<uint8_t*>(words);
  uint32_t seed1 = stream->seed1;
  uint32_t seed2 = stream->seed2;
  for (uint32_t n = byteCount / 4; n; --n, p += 4) {
    seed2 += CryptWord(Constants::kBankCipher, seed1);
    const uint32_t plain = LoadLE32(p) ^ (seed1 + seed2);
    StoreLE32(p, plain);
    seed1 = ((~seed1 << 21) + Constants::kCipherAddend) | (seed1 >> 11);
    // The deciphered word feeds the next step, so words must be processed in order and decoding
    // cannot start in the middle of a block.
    seed2 = plain + seed2 + (seed2 << 5) + 3;
  }
  stream->seed1 = seed1;
  stream->seed2 = seed2;
}

void DecipherBlock(void* words, uint32_t byteCount, uint32_t key) {
  CipherStream stream = StartCipher(key);
  DecipherWords(words, byteCount, &stream);
}

void EncipherBlock(void* words, uint32_t byteCount, uint32_t key) {
  uint8_t* p = static_cast<uint8_t*>(words);
  uint32_t seed1 = key;
  uint32_t seed2 = Constants::kNameHashSeed2;
  for (uint32_t n = byteCount / 4; n; --n, p += 4) {
    seed2 += CryptWord(Constants::kBankCipher, seed1);
    // The plain word is kept before it is overwritten, since seed2 must advance with the same
    // value that DecipherWords recovers.
    const uint32_t plain = LoadLE32(p);
    StoreLE32(p, plain ^ (seed1 + seed2));
    seed1 = ((~seed1 << 21) + Constants::kCipherAddend) | (seed1 >> 11);
    seed2 = plain + seed2 + (seed2 << 5) + 3;
  }
}

// Only the part after the last slash or backslash counts, so "dir\\a.txt" and "a.txt" give the
// same base key.
uint32_t ComputeFileKey(const char* name, const VKAFileEntry& entry, uint64_t archiveStart) {
  const char* base = "";
  if (name) {
    base = name;
    for (const char* p = name; *p; ++p) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
  }
  uint32_t key = HashString(base, Constants::kBankFileKey);
  if (entry.flags & kFileFixKey) {
    // The key then depends on position and size. With key 0x1000, offset 0x500, archive start
    // 0x200 and size 0x10 it is (0x1000 + 0x300) ^ 0x10 = 0x1310. Data moved within the archive
    // must be enciphered again under its new key.
    key = (key + static_cast<uint32_t>(entry.offset - archiveStart)) ^ static_cast<uint32_t>(entry.size);
  }
  return key;
}

}  // namespace System_Vekka
