#include "PatchCompiler/Numbers.h"

#include <cctype>
#include <limits>

namespace PatchCompiler {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

DecimalNumber ReadDecimal(const char* text) {
  DecimalNumber result;
  if (text == nullptr) return result;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Kept within a little above the 32-bit range, so it never overflows however many digits follow.
  constexpr int64_t kCap = int64_t{1} << 33;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kCap) magnitude = kCap;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) {
    result.value = std::numeric_limits<int32_t>::max();
    result.inRange = false;
  } else if (value < std::numeric_limits<int32_t>::min()) {
    result.value = std::numeric_limits<int32_t>::min();
    result.inRange = false;
  } else {
    result.value = static_cast<int32_t>(value);
  }
  return result;
}

uint32_t ReadVersionPart(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint32_t value = 0;  // unsigned arithmetic wraps: the value modulo 2^32
  for (; DigitValue(*p) < base; ++p) value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(DigitValue(*p));
  return negative ? 0u - value : value;
}

}  // namespace PatchCompiler
