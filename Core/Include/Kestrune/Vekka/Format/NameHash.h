// Name hashes and the table cipher of VKA archives.
//
//  - HashString: the classic 32-bit hash of a name in one of the crypt table's banks 0 to 3. Names are
//    folded first ('a'..'z' to upper case, '/' to '\\'), so letter case and the kind of separator do
//    not matter. Bank 0 gives the hash-table home slot, banks 1 and 2 the two name checks of a hash
//    entry, bank 3 the file key.
//  - HashName64: the 64-bit hash of the bit-packed tables (lookup3 over the name folded to lower case,
//    at most 259 characters).
//  - EncipherBlock / DecipherBlock: the word-stream cipher of tables, sector offset tables and sectors.
//    Only whole 32-bit words are touched; a trailing 1 to 3 bytes stay as they are. Words are read and
//    written little-endian, and the buffer need not be aligned.
//
// The cipher uses built-in keys and name-derived file keys: it is a fixed part of the format, not
// protection, and must never be presented as such.
//
// All functions are reentrant. The constants come from Vekka/VekkaConstants.h.
#pragma once

#include <cstdint>

#include "Vekka/Format/VekkaConstants.h"

namespace System_Vekka {

struct VKAFileEntry;

inline constexpr uint32_t kHashTableKey = Constants::kHashTableKey;
inline constexpr uint32_t kBlockTableKey = Constants::kBlockTableKey;

// Classic hash of a NUL-terminated name in bank 0 to 3 (a null name hashes as ""). A bank above 3 is
// taken modulo 4.
uint32_t HashString(const char* name, uint32_t bank);
// Name check B in the high word, name check A in the low word.
uint64_t HashNameAB(const char* name);
// The bank-0 hash (the home slot) and HashNameAB of name in one pass over it.
void HashNameSlot(const char* name, uint32_t* home, uint64_t* ab);
// The 64-bit name hash of the bit-packed tables; null counts as the empty name.
uint64_t HashName64(const char* name);

// The cipher over the first byteCount / 4 little-endian words of the buffer, in place.
void DecipherBlock(void* words, uint32_t byteCount, uint32_t key);
// The same deciphering in pieces: a stream started with the key, then consecutive runs of whole words
// (each a multiple of 4 bytes) give what one DecipherBlock of them all gives.
struct CipherStream {
  uint32_t seed1;
  uint32_t seed2;
};
CipherStream StartCipher(uint32_t key);
void DecipherWords(void* words, uint32_t byteCount, CipherStream* stream);
void EncipherBlock(void* words, uint32_t byteCount, uint32_t key);

// The file key: bank-3 hash of the name's last path component ("" for null); with block flag
// 0x00020000 mixed with the entry's position relative to archiveStart and its file size. Sector k of
// the file uses key + k, its sector offset table key - 1.
uint32_t ComputeFileKey(const char* name, const VKAFileEntry& entry, uint64_t archiveStart);

}  // namespace System_Vekka
