/*
 * Checks the bounded C string helpers: copying, appending, comparing, searching, parsing,
 * formatting and replacing. Many checks pass a size next to the text and then look at both the
 * return value and the bytes left in the buffer, so a misplaced terminator shows as clearly as a
 * wrong count. Null, empty and zero-size inputs have fixed results that callers may rely on, and
 * these differ between helpers. The later tests move to exactly sized buffers without a terminator
 * and to very long formats.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/String.h"

namespace S = Kestrune::String;

TEST(CString, CopyAndAppendStayInBounds) {
  char buf[8];
  // The fill byte makes writes visible: with size 4 the copy may touch buf[0] to buf[3], so buf[4]
  // must still be 'x'.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(S::Copy(buf, "abcdef", 4), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'x');
  // Size 1 has room for the terminator alone, so the text becomes empty. Size 0 has room for
  // nothing, and the 'q' must survive.
  EXPECT_EQ(S::Copy(buf, "abcdef", 1), 0u);
  EXPECT_STREQ(buf, "");
  buf[0] = 'q';
  EXPECT_EQ(S::Copy(buf, "abcdef", 0), 0u);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(S::Copy(nullptr, "abc", 4), 0u);
  // A null source still ends the destination: buf[0] held 'q' until here, so the empty text proves
  // a write.
  EXPECT_EQ(S::Copy(buf, nullptr, 4), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(S::Copy(buf, "abc", 4), 3u);  // an exact fit looks like a cut copy

  // The terminator at index 2 marks the end, and 'z' lies behind it. One character fits: 'x' goes
  // to index 2, the new terminator replaces 'z', and the result is the new length 3.
  char a[4] = {'a', 'b', 0, 'z'};
  EXPECT_EQ(S::Append(a, "xyz", 4), 3u);
  EXPECT_EQ(std::string(a, 3), "abx");
  EXPECT_EQ(a[3], '\0');
  // With no terminator inside the size, Append takes the text as full: it returns the size and
  // adds no terminator.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(S::Append(full, "x", 4), 4u);
  EXPECT_EQ(std::string(full, 4), "abcd");
  char b[8] = "ab";
  EXPECT_EQ(S::Append(b, nullptr, 8), 2u);
  EXPECT_EQ(S::Append(b, "cd", 8), 4u);
  EXPECT_STREQ(b, "abcd");
  EXPECT_EQ(S::Append(b, "x", 0), 0u);
}

TEST(CString, ComparisonsHandleNulls) {
  const char* same = "abc";
  // Two nulls are not equal here, yet Compare gives 0 for the same pair. The two cannot be swapped
  // where a pointer may be null.
  EXPECT_FALSE(S::Equal(nullptr, nullptr));
  EXPECT_FALSE(S::EqualI(nullptr, "a"));
  EXPECT_TRUE(S::EqualI("ABC", "abc"));
  EXPECT_TRUE(S::EqualN("abcX", "abcY", 3));
  EXPECT_FALSE(S::EqualN("ab", "abc", 3));
  EXPECT_TRUE(S::EqualNI("ABcX", "abCY", 3));
  EXPECT_EQ(S::Compare(nullptr, nullptr), 0);
  // Null sorts before every string, even the empty one.
  EXPECT_EQ(S::Compare(nullptr, ""), -1);
  EXPECT_EQ(S::Compare("", nullptr), 1);
  EXPECT_EQ(S::Compare(same, same), 0);
  EXPECT_LT(S::Compare("a", "\xe9"), 0);  // bytes compare unsigned
  EXPECT_EQ(S::CompareI("abc", "ABD"), -1);
  EXPECT_EQ(S::CompareNI("abcX", "ABCY", 3), 0);
  EXPECT_EQ(S::CompareNI(nullptr, "a", 3), -1);
  EXPECT_EQ(S::Length(nullptr), 0u);
}

TEST(CString, HexDigits) {
  // The argument is an int, so the byte 0xE9 can arrive as 233 or, from a signed char, as -23.
  // Both must give 0. A result of 0 therefore does not tell the digit '0' from a character that is
  // no digit.
  struct Case {
    int ch;
    uint32_t value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'F', 15}, {'g', 0}, {' ', 0}, {0xE9, 0}, {-23, 0}};
  for (auto c : cases) EXPECT_EQ(S::HexDigitValue(c.ch), c.value) << c.ch;
  // The low four bits decide: 0x1B & 0xF is 11, written in upper case.
  EXPECT_EQ(S::HexDigit(0x1B), 'B');
  char t[] = "MiXeD 1";
  S::ToLower(t);
  EXPECT_STREQ(t, "mixed 1");
  S::ToLower(nullptr);
}

TEST(CString, BoundedSearches) {
  const char* t = "a{b}c";
  // The bound counts characters: 2 covers "a{", and the '}' at index 3 needs a bound of at least
  // 4.
  EXPECT_EQ(S::FindChar(t, '}', 2), nullptr);
  EXPECT_EQ(S::FindChar(t, '}', 4), t + 3);
  EXPECT_EQ(S::FindChar(t, 0, 4), nullptr);
  EXPECT_EQ(S::FindChar(nullptr, 'a', 4), nullptr);
  const char* p = "a/b/c";
  EXPECT_EQ(S::FindCharAlt(p, '/', 100), p + 1);
  EXPECT_EQ(S::FindLastCharAlt(p, '/', 100), p + 3);
  EXPECT_EQ(S::FindLastCharAlt(p, '/', 3), p + 1);
  EXPECT_EQ(S::FindChar("ab", 'z', 1000), nullptr);  // stops at the terminator

  const char* s = "abcabc";
  EXPECT_EQ(S::FindLast(s, "bc", 6), s + 4);
  // A match must lie wholly inside the bound. "bc" at index 4 also needs index 5, so a bound of 5
  // falls back to the match at index 1.
  EXPECT_EQ(S::FindLast(s, "bc", 5), s + 1);
  // Searching backward, an empty needle matches at the bound itself; the forward FindI below
  // matches it at the start.
  EXPECT_EQ(S::FindLast(s, "", 4), s + 4);
  EXPECT_EQ(S::FindLast(s, "abcabcd", 100), nullptr);
  EXPECT_EQ(S::FindLast(nullptr, "a", 3), nullptr);
  EXPECT_EQ(S::FindI(s, "CA", 6), s + 2);
  EXPECT_EQ(S::FindI(s, "CA", 3), nullptr);
  EXPECT_EQ(S::FindI(s, "", 3), s);
  EXPECT_EQ(S::FindIAlt(s, "BCA", 5), s + 1);
  EXPECT_EQ(S::FindI(s, nullptr, 3), nullptr);
}

TEST(CString, DuplicateAndParse) {
  char* d = S::DuplicateHere("hello");
  EXPECT_STREQ(d, "hello");
  // Text from DuplicateHere goes back through Free and text from DuplicateHook through FreeHook;
  // keep the pairs together.
  Kestrune::Memory::Free(d, 0, __FILE__, __LINE__, "");
  EXPECT_EQ(S::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
  char* h = S::DuplicateHook("", __FILE__, __LINE__);
  EXPECT_STREQ(h, "");
  Kestrune::Memory::FreeHook(h);

  // Leading spaces and a sign are accepted and parsing stops at the first character that is no
  // digit. Text without a number gives 0, just like null.
  EXPECT_EQ(S::ParseInt64("  -42xyz"), -42);
  EXPECT_EQ(S::ParseInt64("x1"), 0);
  EXPECT_EQ(S::ParseInt64(nullptr), 0);
  EXPECT_EQ(S::ParseInt64Str("9000000000"), 9000000000LL);
  // 4294967297 is 2^32 + 1, so the low 32 bits hold 1.
  EXPECT_EQ(S::ParseInt32Str("4294967297"), 1);  // narrowed to 32 bits
  EXPECT_EQ(S::ParseInt32Str("+17"), 17);
}

TEST(CString, FormatRewritesI64AndCuts) {
  char buf[64];
  EXPECT_EQ(S::Format(buf, sizeof buf, "%" PRId64, int64_t{1} << 40), 13);
  EXPECT_STREQ(buf, "1099511627776");
  // Formats that come from data files may spell 64-bit values the old way.
  const char* dataFormat = "Total compressed size of installed files = %I64d";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"
  S::Format(buf, sizeof buf, dataFormat, int64_t{1} << 40);
  EXPECT_STREQ(buf, "Total compressed size of installed files = 1099511627776");

  char small[4];
  // The result is the full length, 5, although three characters fit. A result not below the size
  // means that the text was cut.
  EXPECT_EQ(S::Format(small, sizeof small, "%s", "hello"), 5);
  EXPECT_STREQ(small, "hel");
  small[0] = 'q';
  // Size 0 gives 0 rather than the full length, so this 0 does not mean that the text was empty.
  EXPECT_EQ(S::Format(small, 0, "%s", "hello"), 0);
  EXPECT_EQ(small[0], 'q');
  EXPECT_EQ(S::Format(nullptr, 4, "%s", "x"), 0);
  const char* noFormat = nullptr;
  // The buffer starts with 'q' here, so the empty text checked below shows that a null format
  // still clears it.
  EXPECT_EQ(S::Format(small, sizeof small, noFormat), 0);
#pragma GCC diagnostic pop
  EXPECT_STREQ(small, "");
}

TEST(CString, ReplaceAllCutsWhereThePartsSay) {
  const char* src = "a%I64db";
  char buf[16];
  // The whole result "a%lldb" needs seven bytes with its terminator. Six bytes lose the 'b', and
  // four cut inside the replacement, leaving "a%l".
  EXPECT_EQ(S::ReplaceAll(src, buf, 16, "%I64", "%ll"), buf);
  EXPECT_STREQ(buf, "a%lldb");
  char six[6];
  EXPECT_EQ(S::ReplaceAll(src, six, 6, "%I64", "%ll"), six);
  EXPECT_STREQ(six, "a%lld");
  char four[4];
  EXPECT_EQ(S::ReplaceAll(src, four, 4, "%I64", "%ll"), four);
  EXPECT_STREQ(four, "a%l");
  char two[2];
  // The needle starts at index 6, far past the one character that fits, yet the buffer is
  // returned.
  EXPECT_EQ(S::ReplaceAll("abcdef%I64", two, 2, "%I64", "%ll"), two);
  EXPECT_STREQ(two, "a");

  const char* plain = "no needle here";
  // Without a match the source pointer comes back, but the buffer still receives a copy.
  EXPECT_EQ(S::ReplaceAll(plain, buf, 16, "%I64", "%ll"), plain);
  EXPECT_STREQ(buf, "no needle here");
  EXPECT_EQ(S::ReplaceAll("xAxAx", buf, 16, "A", nullptr), buf);
  EXPECT_STREQ(buf, "xxx");
  EXPECT_EQ(S::ReplaceAll(nullptr, buf, 16, "A", "B"), nullptr);
}

TEST(CString, EdgesOfTheBuffers) {
  // Append onto a text that already fills the buffer changes nothing and reports its length.
  char full[4] = "abc";
  EXPECT_EQ(S::Append(full, "x", 4), 3u);
  EXPECT_STREQ(full, "abc");

  // ReplaceAll with no room at all writes nothing, not even a terminator.
  char none[1] = {'q'};
  const char* src = "a%I64d";
  // With size 0 the source is returned even though it contains the needle, because the buffer
  // holds no usable text.
  EXPECT_EQ(S::ReplaceAll(src, none, 0, "%I64", "%ll"), src);
  EXPECT_EQ(none[0], 'q');
  EXPECT_EQ(S::ReplaceAll(src, none, 1, "%I64", "%ll"), none);
  EXPECT_EQ(none[0], '\0');
  // An empty needle is a caller error: the source is copied as it is.
  char buf[8];
  EXPECT_EQ(S::ReplaceAll("abc", buf, sizeof buf, "", "x"), "abc");
  EXPECT_STREQ(buf, "abc");
}

TEST(CString, SearchesReadNothingPastTheirBounds) {
  // Unterminated buffers sized exactly: ASan reports any read past maxLen.
  struct Case {
    // 127, 128 and 129 put the end just below, on and just past 128, and the 'b' sits at or near
    // that end.
    uint32_t size;  // buffer length, no terminator
    uint32_t at;    // position of the one 'b'
  } cases[] = {{1, 0}, {127, 126}, {128, 127}, {129, 128}, {300, 200}, {300, 299}};
  for (auto c : cases) {
    std::vector<char> v(c.size, 'a');
    v[c.at] = 'b';
    EXPECT_EQ(S::FindChar(v.data(), 'b', c.size), v.data() + c.at) << c.size;
    EXPECT_EQ(S::FindChar(v.data(), 'b', c.at), nullptr) << c.size;
    EXPECT_EQ(S::FindChar(v.data(), 'z', c.size), nullptr) << c.size;
    EXPECT_EQ(S::FindLastCharAlt(v.data(), 'b', c.size), v.data() + c.at) << c.size;
    // The last 'a' is the final byte unless 'b' is there: {300, 200} gives 299 and {128, 127}
    // gives 126. A single 'b' leaves no 'a' at all.
    const char* lastA = c.size == 1 ? nullptr : v.data() + (c.at == c.size - 1 ? c.size - 2 : c.size - 1);
    EXPECT_EQ(S::FindLastCharAlt(v.data(), 'a', c.size), lastA) << c.size;
    EXPECT_EQ(S::FindI(v.data(), "B", c.size), v.data() + c.at) << c.size;
    EXPECT_EQ(S::FindLast(v.data(), "b", c.size), v.data() + c.at) << c.size;
  }
  // A terminator inside a later block ends the forward search there.
  std::string t(200, 'a');
  t[150] = '\0';
  // This 'b' is inside the bound but behind the terminator, so the backward search must not report
  // it either.
  t[180] = 'b';
  EXPECT_EQ(S::FindChar(t.data(), 'b', 200), nullptr);
  EXPECT_EQ(S::FindLastCharAlt(t.data(), 'b', 200), nullptr);
  // A high byte is found as itself.
  const char* high = "a\xe9z";
  EXPECT_EQ(S::FindChar(high, 0xE9, 3), high + 1);
  EXPECT_EQ(S::FindChar(high, '\xe9', 3), high + 1);
}

namespace {
__attribute__((format(printf, 3, 4))) int ViaVFormat(char* dest, uint32_t destSize, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = S::VFormat(dest, destSize, format, args);
  va_end(args);
  return r;
}
}  // namespace

TEST(CString, VFormatLongFormats) {
  // A format without "%I64" is used whole, whatever its length.
  std::string plain(3000, 'p');
  plain += "%d";
  std::vector<char> out(4096);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // 3,000 letters and the single digit 7 make 3,001.
  EXPECT_EQ(ViaVFormat(out.data(), static_cast<uint32_t>(out.size()), plain.c_str(), 7), 3001);
  EXPECT_EQ(std::string(out.data()), std::string(3000, 'p') + "7");

  // One that contains it is cut to 2,047 characters after the rewrite: "%lld" and 2,043 letters.
  std::string data = "%I64d" + std::string(3000, 'a');
  EXPECT_EQ(ViaVFormat(out.data(), static_cast<uint32_t>(out.size()), data.c_str(), 5LL), 2044);
#pragma GCC diagnostic pop
  EXPECT_EQ(std::string(out.data()), "5" + std::string(2043, 'a'));

  char small[4] = "zzz";
  EXPECT_EQ(ViaVFormat(small, sizeof small, "%s", "hello"), 5);
  EXPECT_STREQ(small, "hel");
  // A null destination of size 0 is a way to measure here, whereas Format returned 0 for a null
  // destination.
  EXPECT_EQ(ViaVFormat(nullptr, 0, "%s", "hello"), 5);  // the length it would have had
}
