// Bounded string routines on arbitrary input: no read or write outside the buffers they are given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/String.h"

namespace S = Kestrune::String;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t destSize = data[0] % 64;
  const uint32_t maxLen = data[1];
  const size_t split = 2 + (size - 2) * data[2] / 256;
  std::vector<char> first(reinterpret_cast<const char*>(data) + 3, reinterpret_cast<const char*>(data) + std::max<size_t>(split, 3));
  std::vector<char> second(reinterpret_cast<const char*>(data) + std::max<size_t>(split, 3), reinterpret_cast<const char*>(data) + size);
  first.push_back('\0');
  second.push_back('\0');

  std::vector<char> dest(destSize ? destSize : 1, 'x');
  S::Copy(dest.data(), first.data(), destSize);
  // Append onto whatever Copy left, and onto a buffer without a terminator.
  S::Append(dest.data(), second.data(), destSize);
  std::vector<char> unterminated(8, 'u');
  S::Append(unterminated.data(), second.data(), 8);

  const char* needle = second[0] ? second.data() : "%I64";
  const char* r = S::ReplaceAll(first.data(), dest.data(), destSize, needle, "%ll");
  if (destSize && r == dest.data() && strnlen(dest.data(), destSize) >= destSize) __builtin_trap();

  S::FindLast(first.data(), second.data(), maxLen);
  S::FindI(first.data(), second.data(), maxLen);
  S::FindChar(first.data(), second[0], maxLen);
  S::FindLastCharAlt(first.data(), second[0], maxLen);
  S::CompareNI(first.data(), second.data(), maxLen);
  return 0;
}
