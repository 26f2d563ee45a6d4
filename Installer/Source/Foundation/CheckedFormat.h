// Checks of printf formats that come from outside (localised texts): which kinds of arguments a format
// consumes, and whether a format from outside consumes the same ones as a format the compiler checked.
#pragma once

#include <cstdint>
#include <vector>

// The kind of value one conversion reads from the argument list, by the way it is passed on this
// platform's calling convention.
enum class FormatArgumentKind : uint8_t {
  Int,         // int and narrower, unsigned int, char, wint_t (%d %i %o %u %x %X %c %lc, '*')
  Int64,       // long, long long, size_t, intmax_t, ptrdiff_t
  Double,      // double (%f %e %g %a and their upper-case forms)
  LongDouble,  // long double (%Lf ...)
  String,      // const char* (%s)
  WideString,  // const wchar_t* (%ls %S)
  Pointer,     // void* (%p)
};

// The most arguments a checked format may consume.
inline constexpr uint32_t kMaxFormatArguments = 64;
// The largest width or precision a checked format may write out (the formatted texts' buffer size).
inline constexpr uint32_t kMaxFormatWidth = 4096;

// Fills kinds with the kinds of the arguments the format consumes, in argument order. False for a
// format that cannot be used safely: "%n", an unknown or unfinished conversion, a length that does not
// belong to its conversion, positional ("%1$s") and sequential conversions mixed, a positional argument
// left out below the highest one used or used with two kinds, a position on "%%" or "%m" (glibc
// reads arguments up to it) or any flag, width, precision or length on them, more than
// kMaxFormatArguments, or a written width or precision above kMaxFormatWidth. The format is taken as
// it reaches vsnprintf: a text for the core formatter, which rewrites "%I64", is checked as rewritten
// (FormatCheckedText does both).
bool ParseFormatArguments(const char* format, std::vector<FormatArgumentKind>& kinds);

// True when candidate can be formatted with the arguments of reference: both parse and consume the same
// kinds of argument in the same order.
bool FormatArgumentsMatch(const char* candidate, const char* reference);
