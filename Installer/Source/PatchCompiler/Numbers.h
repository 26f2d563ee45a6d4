// Number readers of the command file's arguments, which never overflow.
#pragma once

#include <cstdint>

namespace PatchCompiler {

struct DecimalNumber {
  int32_t value = 0;       // saturated at the 32-bit limits when out of range
  bool inRange = true;     // the number fits 32 signed bits
};

// As atoi reads: leading blanks, an optional sign, then decimal digits up to the first other
// character; no digits give 0. A number beyond 32 signed bits is out of range.
DecimalNumber ReadDecimal(const char* text);

// An unsigned 32-bit number whose base comes from its prefix (0x or 0X hexadecimal, a leading 0
// octal, else decimal), up to the first character that does not belong to it; no digits give 0. A
// leading minus negates modulo 2^32, and a value beyond 32 bits is taken modulo 2^32 as well.
uint32_t ReadVersionPart(const char* text);

}  // namespace PatchCompiler
