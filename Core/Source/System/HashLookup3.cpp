// lookup3's hashlittle2 (public domain algorithm): the key is read as little-endian 32-bit words
// through byte copies, so any alignment works and nothing past the key is ever read.
#include <cstring>

#include "Kestrune/Sys/Hash.h"
#include "System/HashInternal.h"

namespace Kestrune::Hash {

namespace {

inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}

}  // namespace

void hashlittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary) {
  using Internal::LoadLE32;
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + *primary;
  c += *secondary;
  if (length == 0) {
    *primary = c;
    *secondary = b;
    return;
  }
  auto* k = static_cast<const uint8_t*>(key);
  while (length > 12) {
    a += LoadLE32(k);
    b += LoadLE32(k + 4);
    c += LoadLE32(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last 1 to 12 bytes, zero-padded to three words.
  uint8_t last[12] = {};
  std::memcpy(last, k, length);
  a += LoadLE32(last);
  b += LoadLE32(last + 4);
  c += LoadLE32(last + 8);
  Final(a, b, c);
  *primary = c;
  *secondary = b;
}

}  // namespace Kestrune::Hash
