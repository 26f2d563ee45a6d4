// Bounded string routines on arbitrary input: no read or write outside the buffers they are given, and
// the results the callers rely on (lengths, termination, pointers inside the text).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <vector>

#include "Kestrune/Sys/String.h"

namespace S = Kestrune::String;

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
// True when p is null or lies within [begin, begin + len].
bool Within(const char* p, const char* begin, size_t len) { return !p || (p >= begin && p <= begin + len); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t destSize = data[0] % 64;
  const size_t split = std::max<size_t>(3, 2 + (size - 2) * data[2] / 256);
  const char* bytes = reinterpret_cast<const char*>(data);
  std::vector<char> first(bytes + 3, bytes + split);
  std::vector<char> second(bytes + split, bytes + size);
  first.push_back('\0');
  second.push_back('\0');
  // Search bounds never exceed the real buffers.
  const uint32_t maxLen = std::min<uint32_t>(data[1], static_cast<uint32_t>(first.size()));
  const uint32_t pairLen = std::min<uint32_t>(maxLen, static_cast<uint32_t>(second.size()));
  const size_t firstLen = strlen(first.data());
  const size_t secondLen = strlen(second.data());

  // Exactly destSize bytes: ASan catches any write past them.
  std::vector<char> dest(destSize ? destSize : 1, 'x');
  uint32_t copied = S::Copy(dest.data(), first.data(), destSize);
  if (destSize) {
    Check(copied == std::min<size_t>(firstLen, destSize - 1) && dest[copied] == '\0');
    Check(memcmp(dest.data(), first.data(), copied) == 0);
  } else {
    Check(copied == 0 && dest[0] == 'x');
  }
  uint32_t appended = S::Append(dest.data(), second.data(), destSize);
  if (destSize) {
    Check(appended == std::min<size_t>(copied + secondLen, destSize - 1) && dest[appended] == '\0');
  }
  // A buffer without a terminator is left alone.
  std::vector<char> unterminated(8, 'u');
  Check(S::Append(unterminated.data(), second.data(), 8) == 8 && unterminated[7] == 'u');

  const char* needle = second[0] ? second.data() : "%I64";
  const char* r = S::ReplaceAll(first.data(), dest.data(), destSize, needle, "%ll");
  Check(r == first.data() || r == dest.data());
  if (destSize) Check(memchr(dest.data(), 0, destSize) != nullptr);

  const char* hit = S::FindLast(first.data(), second.data(), maxLen);
  Check(Within(hit, first.data(), std::min<size_t>(firstLen, maxLen)));
  if (hit && secondLen) Check(memcmp(hit, second.data(), secondLen) == 0);
  hit = S::FindI(first.data(), second.data(), maxLen);
  Check(Within(hit, first.data(), std::min<size_t>(firstLen, maxLen)));
  if (hit && secondLen) Check(strncasecmp(hit, second.data(), secondLen) == 0);
  hit = S::FindChar(first.data(), second[0], maxLen);
  Check(Within(hit, first.data(), maxLen) && (!hit || *hit == second[0]));
  Check(hit == static_cast<const char*>(memchr(first.data(), second[0], std::min<size_t>(firstLen, maxLen))) ||
        second[0] == '\0');
  hit = S::FindLastCharAlt(first.data(), second[0], maxLen);
  Check(Within(hit, first.data(), maxLen) && (!hit || *hit == second[0]));
  int c = S::CompareNI(first.data(), second.data(), pairLen);
  Check(c == -1 || c == 0 || c == 1);
  Check(c == -S::CompareNI(second.data(), first.data(), pairLen));
  return 0;
}
