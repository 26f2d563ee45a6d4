/*
 * Turns entry names and values into the two-line text records of a preference file and back again.
 * Writing appends to the caller's string, so a file's text grows by repeated calls to the two
 * record functions, with byte values passing through AppendEscapedLine. Reading takes one record
 * at a time through ReadNextRecord, which advances the caller's position and hands the value line
 * to ParseDword or UnescapeValue. No state is kept between calls.
 */
#include "Shared/SRegCompat/SRegPrefsFormat.h"

#include <cinttypes>
#include <cstdio>

namespace SRegPrefs {
namespace {

bool IsPlain(uint8_t b) { return b >= 0x20 && b <= 0x7F && b != '%'; }

void AppendHex(std::string& out, uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0F]);
}

uint32_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return 0;  // any other character inside a run counts as 0
}

bool IsScanfSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The number at the start of a DWORD line, read as "%d" reads it (white space, sign, digits), kept as
// its low 32 bits; 0 without digits.
uint32_t ParseDword(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsScanfSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) {
    negative = line[i] == '-';
    ++i;
  }
  uint64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // Dropping the bits above 40 leaves the result alone, because the low 32 bits of value * 10 +
    // digit depend only on the low 32 bits of value.
    value = (value * 10 + static_cast<uint64_t>(line[i] - '0')) & 0xFFFFFFFFFFull;  // keeps it bounded
  }
  uint32_t low = static_cast<uint32_t>(value);
  // Negating modulo 2^32 restores what AppendDwordRecord wrote: 0xFFFFFFFF is stored as "-1", read
  // as 1 and turned back into 0xFFFFFFFF.
  return negative ? 0u - low : low;
}

}  // namespace

void AppendEscapedLine(std::string& out, const uint8_t* data, size_t size) {
  bool inRun = false;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (!inRun) {
      if (b == '%') {
        out += "%%";
      } else if (IsPlain(b)) {
        out.push_back(static_cast<char>(b));
      } else {
        out.push_back('%');
        AppendHex(out, b);
        inRun = true;
      }
    } else if (IsPlain(b) && (i + 1 == size || IsPlain(data[i + 1]))) {
      // Two plain bytes in a row, or a plain last byte, end the run: 01 41 42 becomes "%01%AB",
      // while in 01 41 02 the 41 stays hexadecimal and gives "%014102%".
      out.push_back('%');
      out.push_back(static_cast<char>(b));
      inRun = false;
    } else {
      AppendHex(out, b);
    }
  }
  if (inRun) out.push_back('%');
  out.push_back('\n');
}

void AppendDwordRecord(std::string& out, std::string_view name, uint32_t value) {
  out.push_back(kTypeDword);
  out.append(name);
  char number[16];
  // The longest text, "\n-2147483648\n", takes 14 bytes with its terminator, so it fits number.
  std::snprintf(number, sizeof(number), "\n%d\n", static_cast<int32_t>(value));
  out += number;
}

void AppendBytesRecord(std::string& out, char type, std::string_view name, const uint8_t* data, size_t size) {
  out.push_back(type);
  out.append(name);
  out.push_back('\n');
  AppendEscapedLine(out, data, size);
}

std::string UnescapeValue(std::string_view line) {
  std::string out;
  bool inRun = false;
  bool highNext = false;
  bool digitSeen = false;
  for (char c : line) {
    if (c == '%') {
      // A '%' that closes a run without digits is the second half of "%%", so it yields one '%'.
      if (inRun && !digitSeen) out.push_back('%');
      inRun = !inRun;
      digitSeen = false;
      highNext = true;
    } else if (!inRun) {
      out.push_back(c);
    } else {
      const uint32_t digit = DigitValue(c);
      if (highNext) {
        // The first digit of a pair appends the byte and the second fills its low half, so
        // out.back() exists by then. A run with an odd digit count leaves that half zero: "%4%"
        // gives 0x40.
        out.push_back(static_cast<char>(digit << 4));
      } else {
        out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) | digit);
      }
      highNext = !highNext;
      digitSeen = true;
    }
  }
  return out;
}

bool ReadNextRecord(std::string_view text, size_t& pos, Record& record) {
  if (pos >= text.size()) return false;
  record.type = text[pos];
  const size_t nameStart = pos + 1;
  const size_t nameEnd = text.find('\n', nameStart);
  if (nameEnd == std::string_view::npos) {
    pos = text.size();
    return false;  // cut off before the end of its name
  }
  // The name is a view into text, not a copy, so text must outlive the use of record.name.
  record.name = text.substr(nameStart, nameEnd - nameStart);
  const size_t valueStart = nameEnd + 1;
  size_t valueEnd = text.find('\n', valueStart);
  // A last value without its line feed is still accepted and runs to the end of the text.
  if (valueEnd == std::string_view::npos) valueEnd = text.size();
  const std::string_view value = text.substr(valueStart, valueEnd - valueStart);
  record.dword = 0;
  record.bytes.clear();
  pos = valueEnd < text.size() ? valueEnd + 1 : text.size();
  if (record.type == kTypeDword) {
    record.dword = ParseDword(value);
    // "%d\n" also takes the white space that follows the number's line.
    while (pos < text.size() && IsScanfSpace(text[pos])) ++pos;
  } else {
    record.bytes = UnescapeValue(value);
  }
  return true;
}

}  // namespace SRegPrefs
