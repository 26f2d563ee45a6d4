#include "Foundation/CheckedFormat.h"

#include <cstring>

namespace {

enum class Length : uint8_t { None, Char, Short, Long, LongLong, LongDouble, Size, IntMax, PtrDiff };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number followed by '$' at p; on success returns its value (1 or more) and moves p
// behind the '$'. Otherwise returns 0 and leaves p alone.
uint32_t ReadPosition(const char*& p) {
  const char* q = p;
  uint64_t value = 0;
  while (IsDigit(*q)) {
    value = value * 10 + static_cast<uint32_t>(*q - '0');
    if (value > kMaxFormatArguments + 1) value = kMaxFormatArguments + 1;  // keep it bounded
    ++q;
  }
  if (q == p || *q != '$' || value == 0) return 0;
  p = q + 1;
  return static_cast<uint32_t>(value);
}

class ArgumentList {
 public:
  explicit ArgumentList(std::vector<FormatArgumentKind>& kinds) : kinds_(kinds) { kinds_.clear(); }

  // An argument consumed in sequence (position 0) or at a given position.
  bool Add(uint32_t position, FormatArgumentKind kind) {
    const bool positional = position != 0;
    if (mode_ == Mode::Unknown) mode_ = positional ? Mode::Positional : Mode::Sequential;
    if ((mode_ == Mode::Positional) != positional) return false;
    if (!positional) {
      if (kinds_.size() >= kMaxFormatArguments) return false;
      kinds_.push_back(kind);
      return true;
    }
    if (position > kMaxFormatArguments) return false;
    if (kinds_.size() < position) {
      kinds_.resize(position, kind);
      used_.resize(position, false);
    }
    if (used_[position - 1] && kinds_[position - 1] != kind) return false;
    kinds_[position - 1] = kind;
    used_[position - 1] = true;
    return true;
  }

  // Positional conversions must use every argument up to the highest one.
  bool Complete() const {
    for (bool used : used_)
      if (!used) return false;
    return true;
  }

  // A conversion that takes no argument ("%%", "%m") still counts for the mixing rule only when it
  // names a position; glibc accepts it in both modes otherwise.
  bool NoArgument(uint32_t position) {
    if (position == 0) return true;
    if (mode_ == Mode::Unknown) mode_ = Mode::Positional;
    return mode_ == Mode::Positional;
  }

 private:
  enum class Mode : uint8_t { Unknown, Sequential, Positional };
  std::vector<FormatArgumentKind>& kinds_;
  std::vector<bool> used_;
  Mode mode_ = Mode::Unknown;
};

// Width or precision: digits, "*" or "*N$".
bool ReadStar(const char*& p, ArgumentList& list) {
  if (*p == '*') {
    ++p;
    const uint32_t position = ReadPosition(p);
    return list.Add(position, FormatArgumentKind::Int);
  }
  // A written width or precision above the largest formatted text would only make the formatter pad
  // (and count) up to billions of characters that are then cut away.
  uint32_t value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > kMaxFormatWidth) return false;
  }
  return true;
}

Length ReadLength(const char*& p) {
  switch (*p) {
    case 'h':
      ++p;
      if (*p == 'h') {
        ++p;
        return Length::Char;
      }
      return Length::Short;
    case 'l':
      ++p;
      if (*p == 'l') {
        ++p;
        return Length::LongLong;
      }
      return Length::Long;
    case 'q':
      ++p;
      return Length::LongLong;
    case 'L':
      ++p;
      return Length::LongDouble;
    case 'j':
      ++p;
      return Length::IntMax;
    case 'z':
    case 'Z':
      ++p;
      return Length::Size;
    case 't':
      ++p;
      return Length::PtrDiff;
    default:
      return Length::None;
  }
}

bool IntegerKind(Length length, FormatArgumentKind* kind) {
  switch (length) {
    case Length::None:
    case Length::Char:
    case Length::Short:
      *kind = FormatArgumentKind::Int;
      return true;
    case Length::Long:
    case Length::LongLong:
    case Length::LongDouble:  // glibc reads "%Ld" as "%lld"
    case Length::Size:
    case Length::IntMax:
    case Length::PtrDiff:
      *kind = sizeof(long) == 8 || length != Length::Long ? FormatArgumentKind::Int64 : FormatArgumentKind::Int;
      return true;
  }
  return false;
}

}  // namespace

bool ParseFormatArguments(const char* format, std::vector<FormatArgumentKind>& kinds) {
  ArgumentList list(kinds);
  if (!format) return true;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    const uint32_t position = ReadPosition(p);
    // What stands between the position and the conversion: "%%" and "%m" must have nothing there.
    const char* const modifiers = p;
    while (*p && std::strchr("-+ #0'I", *p)) ++p;
    if (!ReadStar(p, list)) return false;
    if (*p == '.') {
      ++p;
      if (!ReadStar(p, list)) return false;
    }
    const Length length = ReadLength(p);
    FormatArgumentKind kind = FormatArgumentKind::Int;
    switch (*p) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (!IntegerKind(length, &kind)) return false;
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == Length::None || length == Length::Long) {
          kind = FormatArgumentKind::Double;
        } else if (length == Length::LongDouble || length == Length::LongLong) {
          kind = FormatArgumentKind::LongDouble;
        } else {
          return false;
        }
        break;
      case 'c':
        if (length != Length::None && length != Length::Long) return false;
        kind = FormatArgumentKind::Int;
        break;
      case 'C':
        if (length != Length::None) return false;
        kind = FormatArgumentKind::Int;
        break;
      case 's':
        if (length == Length::None) {
          kind = FormatArgumentKind::String;
        } else if (length == Length::Long) {
          kind = FormatArgumentKind::WideString;
        } else {
          return false;
        }
        break;
      case 'S':
        if (length != Length::None) return false;
        kind = FormatArgumentKind::WideString;
        break;
      case 'p':
        if (length != Length::None) return false;
        kind = FormatArgumentKind::Pointer;
        break;
      case '%':
      case 'm':
        // glibc counts a position named here among the arguments it reads (and sizes its tables by
        // the highest one), while it consumes none: such a form is refused, and so is any flag, width,
        // precision or length on these two, which the formatters do not all read alike.
        if (p != modifiers || position != 0 || !list.NoArgument(position)) return false;
        continue;
      default:  // "%n", unknown conversions and a format that ends inside a conversion
        return false;
    }
    if (!list.Add(position, kind)) return false;
  }
  return list.Complete();
}

bool FormatArgumentsMatch(const char* candidate, const char* reference) {
  std::vector<FormatArgumentKind> wanted;
  std::vector<FormatArgumentKind> found;
  if (!ParseFormatArguments(reference, wanted)) return false;
  if (!ParseFormatArguments(candidate, found)) return false;
  return wanted == found;
}
