/*
 * Writes a 16-byte digest as 32 uppercase hex digits, high half first; the terminator makes the
 * minimum 33 bytes.
 */
#include "Kestrune/Sys/Buffer.h"

namespace Kestrune::Util {

bool DigestToHex(const uint8_t* digest, char* out, size_t outSize) {
  if (!out || outSize < 33) return false;
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
  return true;
}

}  // namespace Kestrune::Util
