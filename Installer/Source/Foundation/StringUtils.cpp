/*
 * Formats messages and edits paths and fields without keeping state between calls. A user-facing
 * message goes through the localisation table first, and the expanded text serves as a format only
 * after its conversions have been compared with those of the format in the code. Byte sizes use
 * that route, while pretty names make a similar check of their own. The path, trimming and
 * splitting helpers work on single bytes and know nothing of multi-byte characters.
 */
#include "Foundation/StringUtils.h"

#include <cctype>
#include <cstring>

#include "Foundation/CheckedFormat.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/String.h"

namespace {

// Rewrites "%I64" to "%ll" the way the core formatter does, into work (2048 bytes), until none is
// left, so that the text checked is the text formatted. Returns the text to format.
const char* RewriteI64(const char* format, char (&work)[2048]) {
  // Without any "%I64" the caller's own pointer comes back and work stays unwritten, so the result
  // is valid only while both format and work live.
  const char* text = format;
  char scratch[2048];
  // Each rewrite makes the text shorter, so this ends; the bound only guards against surprises.
  for (int pass = 0; pass < 64 && std::strstr(text, "%I64"); ++pass) {
    const char* out = Kestrune::String::ReplaceAll(text, scratch, sizeof scratch, "%I64", "%ll");
    std::memcpy(work, out, std::strlen(out) + 1);
    text = work;
  }
  // Null means that "%I64" is still there after the last pass; both callers then refuse to use the
  // text as a format.
  return std::strstr(text, "%I64") ? nullptr : text;
}

}  // namespace

std::string VFormatString(const char* format, va_list args) {
  char buffer[kFormatStringBufferSize];
  Kestrune::String::VFormat(buffer, sizeof buffer, format, args);
  return std::string(buffer);
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = VFormatString(format, args);
  va_end(args);
  return result;
}

bool VFormatCheckedText(std::string& out, const char* text, const char* reference, va_list args) {
  if (text == nullptr || reference == nullptr) return false;
  char work[2048];
  const char* checked = RewriteI64(text, work);
  if (checked == nullptr || !FormatArgumentsMatch(checked, reference)) return false;
  char buffer[kFormatStringBufferSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  Kestrune::String::VFormat(buffer, sizeof buffer, checked, args);
#pragma GCC diagnostic pop
  // Assigned only after formatting, so an argument may point into the old text of out.
  out = buffer;
  return true;
}

bool FormatCheckedText(std::string& out, const char* text, const char* reference, ...) {
  va_list args;
  va_start(args, reference);
  const bool formatted = VFormatCheckedText(out, text, reference, args);
  va_end(args);
  return formatted;
}

std::string VFormatLocalizedString(const char* format, va_list args) {
  if (!format) return std::string();
  const std::string expanded = GetInstallerLocalization().Expand(format);
  std::string result;
  va_list copy;
  // The attempt reads a copy, so args still stands at its first argument if the fallback below
  // needs it.
  va_copy(copy, args);
  const bool formatted = VFormatCheckedText(result, expanded.c_str(), format, copy);
  va_end(copy);
  // A localised text that does not fit the arguments: the format as written, which the compiler
  // checked against them.
  if (!formatted) result = VFormatString(format, args);
  return result;
}

std::string FormatLocalizedString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = VFormatLocalizedString(format, args);
  va_end(args);
  return result;
}

std::string ToNativePath(const std::string& path) {
  std::string result(path);
  for (char& c : result)
    if (c == '\\') c = '/';
  return result;
}

std::string ToInstallerPath(const std::string& path) {
  std::string result(path);
  for (char& c : result)
    if (c == '/') c = '\\';
  return result;
}

std::string GetVolumeRoot(const std::string& path) {
  const std::string native = ToNativePath(path);
  // The length counts characters of the converted text, so the prefix is cut from native and not
  // from path.
  const uint32_t length = Kestrune::File::GetRootLength(native.c_str());
  if (length == 0) return "<unknown>";
  return native.substr(0, length);
}

// A text of nothing but separators, such as "/", ends up empty.
std::string StripTrailingSeparators(std::string& text) {
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text;
}

std::string StripTrailingChars(std::string& text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

std::string AppendCharIfMissing(std::string& text, char c) {
  if (text.empty() || text.back() != c) text.push_back(c);
  return text;
}

std::string ToUpper(std::string& text) {
  // The cast matters where char is signed: toupper is undefined for negative values other than
  // EOF, which bytes above 127 would give.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string GetDelimitedField(const char* text, char delimiter, int index) {
  if (!text || index < 0) return std::string();
  const char* p = text;
  for (int i = 0; i < index; ++i) {
    p = std::strchr(p, delimiter);
    // With a NUL delimiter strchr finds the terminator itself, and stepping past it would leave
    // the text; hence the test before the increment.
    if (!p || delimiter == '\0') return std::string();
    ++p;
  }
  // For "a,b,c" and index 1, p stands at "b" and end at the second comma, giving "b". A NUL
  // delimiter with index 0 gives the whole text.
  const char* end = delimiter == '\0' ? nullptr : std::strchr(p, delimiter);
  return end ? std::string(p, end) : std::string(p);
}

int SplitString(const std::string& text, char delimiter, std::vector<std::string>& fields) {
  size_t start = 0;
  // For "a,,b" the fields start at 0, 2 and 3; the one at 2 is empty and is skipped. The last pass
  // sets start to 5, past the size of 4, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) fields.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return static_cast<int>(fields.size());
}

std::string FormatByteSize(uint64_t bytes, bool dashForZero) {
  if (dashForZero && bytes == 0) return "--";
  // The limit applies before rounding: 999,999,999 bytes show as 1000.0 in the MB text, one byte
  // more as 1.0 in the GB text. If the table lacks the key, 1,500,000 bytes give "<1.5MB>",
  // because the token's name is itself the format.
  if (bytes <= 999999999ull) return FormatLocalizedString("{%.1fMB}", static_cast<double>(bytes) * 1e-6);
  return FormatLocalizedString("{%.1fGB}", static_cast<double>(bytes) * 1e-9);
}

std::string GetPrettyText(const char* name) {
  const std::string key = FormatString("{Pretty_%s}", name ? name : "");
  // The key's text may place the name with "%s"; it is checked against a format of one string.
  std::string localized = GetInstallerLocalization().Expand(key);
  char work[2048];
  const char* checked = RewriteI64(localized.c_str(), work);
  std::vector<FormatArgumentKind> kinds;
  if (checked && ParseFormatArguments(checked, kinds) &&
      (kinds.empty() || (kinds.size() == 1 && kinds[0] == FormatArgumentKind::String))) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // A text without conversions passes too; the name is then a surplus argument, which
    // printf-style formatting ignores.
    return FormatString(checked, name ? name : "");
#pragma GCC diagnostic pop
  }
  // A refused text is shown as it is, passed as an argument so that its percent signs are not read
  // as conversions.
  return FormatString("%s", localized.c_str());
}
