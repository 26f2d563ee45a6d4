// Bounded C strings and printf-style formatting. Every routine that takes a destination size never writes
// past it and always terminates what it writes; null texts are accepted where noted and sort first.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Kestrune::String {

// Comparisons. Equal* are false when either text is null (also when both are). Compare* give 0 for the
// same pointer (also two nulls), -1 when only a is null, 1 when only b is null, else the sign of the
// comparison of the bytes as unsigned values.
bool Equal(const char* a, const char* b);
bool EqualI(const char* a, const char* b);
bool EqualN(const char* a, const char* b, uint32_t n);
bool EqualNI(const char* a, const char* b, uint32_t n);
int Compare(const char* a, const char* b);
int CompareI(const char* a, const char* b);
int CompareNI(const char* a, const char* b, uint32_t n);

// Byte length; 0 for null.
uint32_t Length(const char* text);

// Copies at most destSize - 1 characters and terminates; returns the number copied. destSize 0 or a
// null dest writes nothing; a null src leaves an empty text.
uint32_t Copy(char* dest, const char* src, uint32_t destSize);
// Appends src behind the text in dest within destSize; returns the resulting length of dest, or destSize
// (changing nothing) when dest holds no terminator within destSize bytes.
uint32_t Append(char* dest, const char* src, uint32_t destSize);

// Lower-cases A to Z in place; null is ignored.
void ToLower(char* text);
// 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', 0 for every other byte.
uint32_t HexDigitValue(int character);
// The upper-case hexadecimal digit of the low four bits.
char HexDigit(uint32_t value);

// Forward search for ch among the first maxLen characters (stops at the terminator); null when absent,
// when text is null or when ch is 0.
const char* FindChar(const char* text, int ch, uint32_t maxLen);
const char* FindCharAlt(const char* text, int ch, uint32_t maxLen);
// Backward search: the last occurrence among the first maxLen characters.
const char* FindLastCharAlt(const char* text, int ch, uint32_t maxLen);
// The unchecked searches behind the above (text must not be null).
const char* FindCharBounded(const char* text, int ch, uint32_t maxLen);
const char* FindLastCharBounded(const char* text, int ch, uint32_t maxLen);
// The last occurrence of needle that starts and ends within the first maxLen characters.
const char* FindLast(const char* text, const char* needle, uint32_t maxLen);
// The first occurrence of needle, ignoring case, that lies within the first maxLen characters.
const char* FindI(const char* text, const char* needle, uint32_t maxLen);
const char* FindIAlt(const char* text, const char* needle, uint32_t maxLen);

// A new block holding a copy of text (released with Kestrune::Memory::Free); null for null.
char* Duplicate(const char* text, const char* sourceFile, int32_t line);
char* DuplicateHere(const char* text);
char* DuplicateHook(const char* text, const char* sourceFile, int line);

// The C library's decimal conversion (white space, sign, digits; 0 without digits; no overflow report).
int64_t ParseInt64(const char* text);
int64_t ParseInt64Str(const std::string& text);
// The same conversion, narrowed to 32 bits.
int32_t ParseInt32Str(const std::string& text);

// printf-style formatting into dest (always terminated when destSize is not 0). "%I64" in the format is
// read as "%ll", so formats that come from data files may use either form; our own formats use the
// <cinttypes> macros so the compiler checks them. Returns the length the complete text would have had
// (destSize or more when cut), or a negative value on an encoding error.
int VFormat(char* dest, uint32_t destSize, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Returns 0 and writes nothing for a null dest or destSize 0; empties dest for a null format.
int Format(char* dest, uint32_t destSize, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copies source into dest replacing every occurrence of needle (non-empty) by replacement (null counts
// as empty). Returns dest when at least one occurrence was found, else source; when dest fills up the
// rest of the source is dropped. dest is always terminated when destSize is not 0.
const char* ReplaceAll(const char* source, char* dest, uint32_t destSize, const char* needle,
                       const char* replacement);

}  // namespace Kestrune::String
