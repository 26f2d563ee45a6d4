/*
 * Compares, searches, copies, parses and formats C strings. Bounded searches stop at the
 * terminator or at maxLen, whichever comes first, so text need not be terminated within that
 * range. Functions that write take the full size of the buffer, terminator included, and cut what
 * doesn't fit. Format goes through VFormat, which has ReplaceAll rewrite one length prefix before
 * the C library sees the format.
 */
#include "Kestrune/Sys/String.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kestrune/Sys/Memory.h"

namespace Kestrune::String {

namespace {

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The C library promises only the sign of a comparison; this narrows it to -1, 0 or 1.
inline int Sign(int v) { return (v > 0) - (v < 0); }

// Null handling shared by the Compare family: returns true and sets result when it decides.
inline bool CompareNulls(const char* a, const char* b, int* result) {
  // Also covers two nulls, which compare as equal.
  if (a == b) {
    *result = 0;
    return true;
  }
  if (!a) {
    *result = -1;
    return true;
  }
  if (!b) {
    *result = 1;
    return true;
  }
  return false;
}

// Length of text, looking at no more than maxLen bytes.
inline uint32_t BoundedLength(const char* text, uint32_t maxLen) {
  const void* end = memchr(text, 0, maxLen);
  return end ? static_cast<uint32_t>(static_cast<const char*>(end) - text) : maxLen;
}

}  // namespace

// In the Equal family null matches nothing, not even null, whereas Compare returns 0 for two
// nulls.
bool Equal(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }
bool EqualI(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
bool EqualN(const char* a, const char* b, uint32_t n) { return a && b && strncmp(a, b, n) == 0; }
bool EqualNI(const char* a, const char* b, uint32_t n) { return a && b && strncasecmp(a, b, n) == 0; }

int Compare(const char* a, const char* b) {
  int r;
  if (CompareNulls(a, b, &r)) return r;
  return Sign(strcmp(a, b));
}

int CompareI(const char* a, const char* b) {
  int r;
  if (CompareNulls(a, b, &r)) return r;
  return Sign(strcasecmp(a, b));
}

int CompareNI(const char* a, const char* b, uint32_t n) {
  int r;
  if (CompareNulls(a, b, &r)) return r;
  return Sign(strncasecmp(a, b, n));
}

uint32_t Length(const char* text) { return text ? static_cast<uint32_t>(strlen(text)) : 0; }

// Returns the characters written without the terminator: "abcdef" into 4 bytes gives "abc" and 3.
uint32_t Copy(char* dest, const char* src, uint32_t destSize) {
  if (!dest || destSize == 0) return 0;
  if (!src) {
    dest[0] = '\0';
    return 0;
  }
  uint32_t n = BoundedLength(src, destSize - 1);
  memcpy(dest, src, n);
  dest[n] = '\0';
  return n;
}

uint32_t Append(char* dest, const char* src, uint32_t destSize) {
  if (!dest || destSize == 0) return 0;
  uint32_t len = BoundedLength(dest, destSize);
  if (len == destSize) return destSize;  // no terminator within the buffer
  if (!src) return len;
  // One byte is held back for the terminator: with "abc" in a buffer of 8, at most 4 more
  // characters fit.
  uint32_t n = BoundedLength(src, destSize - 1 - len);
  memcpy(dest + len, src, n);
  dest[len + n] = '\0';
  return len + n;
}

void ToLower(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = static_cast<char>(Fold(static_cast<unsigned char>(*text)));
}

// A character that is no hex digit gives 0, just as '0' does, so callers that care must check
// beforehand.
uint32_t HexDigitValue(int character) {
  unsigned c = static_cast<unsigned char>(character);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

char HexDigit(uint32_t value) { return "0123456789ABCDEF"[value & 0xF]; }

const char* FindCharBounded(const char* text, int ch, uint32_t maxLen) {
  // One pass in blocks: each block is cut at the terminator before ch is looked for in it, so nothing
  // past the terminator or maxLen is read and an early hit in a long text returns early.
  constexpr uint32_t kBlock = 128;
  while (maxLen != 0) {
    const uint32_t n = maxLen < kBlock ? maxLen : kBlock;
    const void* end = memchr(text, 0, n);
    const uint32_t len = end ? static_cast<uint32_t>(static_cast<const char*>(end) - text) : n;
    // The hit is looked for before the end is acted on, since ch may stand ahead of the terminator
    // in the same block.
    if (const void* hit = memchr(text, ch, len)) return static_cast<const char*>(hit);
    if (end) return nullptr;
    text += n;
    maxLen -= n;
  }
  return nullptr;
}

const char* FindLastCharBounded(const char* text, int ch, uint32_t maxLen) {
  uint32_t len = BoundedLength(text, maxLen);
  return static_cast<const char*>(memrchr(text, ch, len));
}

const char* FindChar(const char* text, int ch, uint32_t maxLen) {
  // The terminator can't be searched for. The test is on the converted char because the search
  // uses only the low byte of ch.
  if (!text || static_cast<char>(ch) == '\0') return nullptr;
  return FindCharBounded(text, ch, maxLen);
}

const char* FindCharAlt(const char* text, int ch, uint32_t maxLen) { return FindChar(text, ch, maxLen); }

const char* FindLastCharAlt(const char* text, int ch, uint32_t maxLen) {
  if (!text || static_cast<char>(ch) == '\0') return nullptr;
  return FindLastCharBounded(text, ch, maxLen);
}

const char* FindLast(const char* text, const char* needle, uint32_t maxLen) {
  if (!text || !needle) return nullptr;
  uint32_t limit = BoundedLength(text, maxLen);
  uint32_t n = Length(needle);
  // An empty needle matches at the end here, but at the start in FindI.
  if (n == 0) return text + limit;
  if (n > limit) return nullptr;
  // Starts at the last place where the needle fits. For "ab" in "abcabc" that is index 4, which
  // fails, then index 3 matches. Testing for the start before stepping back keeps p inside the
  // text.
  for (const char* p = text + limit - n;; --p) {
    if (memcmp(p, needle, n) == 0) return p;
    if (p == text) break;
  }
  return nullptr;
}

const char* FindI(const char* text, const char* needle, uint32_t maxLen) {
  if (!text || !needle) return nullptr;
  uint32_t limit = BoundedLength(text, maxLen);
  uint32_t n = Length(needle);
  if (n == 0) return text;
  if (n > limit) return nullptr;
  const unsigned char first = Fold(static_cast<unsigned char>(needle[0]));
  for (uint32_t i = 0; i + n <= limit; ++i) {
    // A cheap test of the first byte spares most positions the full comparison. The loop bound
    // keeps a match wholly within limit.
    if (Fold(static_cast<unsigned char>(text[i])) != first) continue;
    if (strncasecmp(text + i, needle, n) == 0) return text + i;
  }
  return nullptr;
}

const char* FindIAlt(const char* text, const char* needle, uint32_t maxLen) {
  return FindI(text, needle, maxLen);
}

// Null gives null; otherwise the caller owns the copy. The source place given is handed to the
// allocator.
char* Duplicate(const char* text, const char* sourceFile, int32_t line) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  if (n > UINT32_MAX) Kestrune::Memory::FatalStop("Out of memory");
  auto* copy = static_cast<char*>(
      Kestrune::Memory::Allocate(static_cast<uint32_t>(n), 0, sourceFile, line, "String::Duplicate"));
  memcpy(copy, text, n);
  return copy;
}

char* DuplicateHere(const char* text) { return Duplicate(text, __FILE__, __LINE__); }

char* DuplicateHook(const char* text, const char* sourceFile, int line) {
  return Duplicate(text, sourceFile, line);
}

// Parsing stops at the first character that doesn't belong: "12ab" gives 12, and text without a
// number gives 0. Values out of range are held at the 64-bit limits.
int64_t ParseInt64(const char* text) { return text ? strtoll(text, nullptr, 10) : 0; }
int64_t ParseInt64Str(const std::string& text) { return ParseInt64(text.c_str()); }
// Keeps the low 32 bits instead of clamping: "4294967297" gives 1.
int32_t ParseInt32Str(const std::string& text) { return static_cast<int32_t>(ParseInt64(text.c_str())); }

// Callers must use the returned pointer: it is source when nothing was replaced, even though dest
// then holds a copy too. The buffers must not overlap.
const char* ReplaceAll(const char* source, char* dest, uint32_t destSize, const char* needle,
                       const char* replacement) {
  if (!source || !dest) return source;
  if (destSize == 0) return source;  // nothing can be written, not even a terminator
  if (!replacement) replacement = "";
  const uint32_t needleLen = Length(needle);
  const uint32_t replLen = Length(replacement);
  uint32_t remaining = destSize;
  const char* read = source;
  char* write = dest;
  bool found = false;
  if (needleLen != 0) {
    for (const char* hit = strstr(read, needle); hit; hit = strstr(read, needle)) {
      found = true;
      uint32_t prefixLen = static_cast<uint32_t>(hit - read);
      // Strictly less, so that a byte is left for the terminator; the sum is made in 64 bits so
      // that it can't wrap. With 8 bytes remaining, a prefix of 3 and a replacement of 4 just fit.
      if (static_cast<uint64_t>(prefixLen) + replLen < remaining) {
        memcpy(write, read, prefixLen);
        memcpy(write + prefixLen, replacement, replLen);
        write += prefixLen + replLen;
        remaining -= prefixLen + replLen;
        // Going on behind the hit in the source means that inserted text is never searched, so a
        // replacement containing the needle can't loop.
        read = hit + needleLen;
        continue;
      }
      // The output is full: keep what fits and drop the rest of the source.
      if (prefixLen >= remaining) {
        memcpy(write, read, remaining - 1);
        write += remaining - 1;
      } else {
        memcpy(write, read, prefixLen);
        // With 6 bytes remaining and a prefix of 3, two characters of the replacement go in before
        // the terminator.
        memcpy(write + prefixLen, replacement, remaining - prefixLen - 1);
        write += remaining - 1;
      }
      *write = '\0';
      return dest;
    }
  }
  Copy(write, read, remaining);
  return found ? dest : source;
}

int VFormat(char* dest, uint32_t destSize, const char* format, va_list args) {
  if (!format) {
    if (dest && destSize) dest[0] = '\0';
    return 0;
  }
  char work[2048];
  const char* fmt = format;
  // Turns "%I64d" into "%lld", the spelling this C library understands. Formats without the prefix
  // are used directly, without a copy.
  if (strstr(format, "%I64")) fmt = ReplaceAll(format, work, sizeof work, "%I64", "%ll");
  // With no buffer, vsnprintf writes nothing and only measures.
  if (!dest || destSize == 0) dest = nullptr, destSize = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The result is the length of the whole text, so destSize or more means it was cut; a negative
  // value means failure.
  int r = vsnprintf(dest, destSize, fmt, args);
#pragma GCC diagnostic pop
  if (destSize) dest[destSize - 1] = '\0';
  return r;
}

int Format(char* dest, uint32_t destSize, const char* format, ...) {
  // Unlike VFormat, a missing buffer gives 0 here, not the length needed.
  if (!dest || destSize == 0) return 0;
  if (!format) {
    dest[0] = '\0';
    return 0;
  }
  va_list args;
  va_start(args, format);
  int r = VFormat(dest, destSize, format, args);
  va_end(args);
  return r;
}

}  // namespace Kestrune::String
