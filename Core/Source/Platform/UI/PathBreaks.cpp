/*
 * Finds the quoted absolute paths of a text, asks Pango where the text may break, and marks the
 * unwanted breaks inside those paths with a guard. Offsets are bytes throughout, while Pango's
 * attributes are indexed by character, so PathBreakGuards walks both together. WithPathBreaks and
 * WithoutPathBreaks put the guards in and take them out.
 */
#include "Platform/UI/PathBreaks.h"

#include <pango/pango.h>

namespace Kestrune::UI {

namespace {

constexpr char kLeftQuote[] = "\xE2\x80\x9C", kRightQuote[] = "\xE2\x80\x9D";

// The position must not lie past the end of the text, or compare throws; near the end it compares
// fewer bytes and simply fails to match.
bool QuoteAt(const std::string& text, size_t at, const char* quote) { return text.compare(at, 3, quote) == 0; }

// The quoted absolute paths of the text: [first byte of the path, its closing quote) each.
std::vector<std::pair<size_t, size_t>> QuotedPaths(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> paths;
  for (size_t at = 0; at < text.size(); ++at) {
    size_t start = 0;
    if (text[at] == '"')
      start = at + 1;
    else if (QuoteAt(text, at, kLeftQuote))
      start = at + 3;
    else
      continue;
    if (start >= text.size() || text[start] != '/') continue;
    size_t end = start;
    while (end < text.size() && text[end] != '"' && text[end] != '\n' && !QuoteAt(text, end, kRightQuote)) ++end;
    if (end == text.size() || text[end] == '\n') continue;  // no closing quote on its line: not a path
    paths.emplace_back(start, end);
    at = end;  // the closing quote opens nothing
  }
  return paths;
}

}  // namespace

std::vector<size_t> PathBreakGuards(const std::string& text) {
  std::vector<size_t> guards;
  const std::vector<std::pair<size_t, size_t>> paths = QuotedPaths(text);
  // Pango and the character walk below need valid UTF-8; an invalid text gets no guards.
  if (paths.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return guards;
  const glong characters = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  // Pango wants one entry more than there are characters, for the position after the last.
  std::vector<PangoLogAttr> attributes(static_cast<size_t>(characters) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_from_string("en"),
                      attributes.data(), static_cast<int>(attributes.size()));
  size_t path = 0;
  const char* const begin = text.data();
  const char* previous = nullptr;
  const char* at = begin;
  // The previous pointer is null only at offset 0, which is never past a path's first byte, so it
  // is not read there.
  for (glong i = 0; i < characters && path < paths.size(); ++i, previous = at, at = g_utf8_next_char(at)) {
    const size_t offset = static_cast<size_t>(at - begin);
    while (path < paths.size() && offset >= paths[path].second) ++path;
    if (path == paths.size() || offset <= paths[path].first || !attributes[static_cast<size_t>(i)].is_line_break)
      continue;
    // A break after a separator stays, but for the one right after the opening '"/'.
    const size_t before = static_cast<size_t>(previous - begin);
    // In "/ab/c" within straight quotes the path starts at byte 1. A break at 2 follows the slash
    // at 1 and gets a guard; a break at 5 follows the slash at 4 and stays.
    if (*previous == '/' && before != paths[path].first) continue;
    guards.push_back(offset);
  }
  return guards;
}

std::string WithPathBreaks(const std::string& text) {
  const std::vector<size_t> guards = PathBreakGuards(text);
  if (guards.empty()) return text;
  std::string shown;
  shown.reserve(text.size() + guards.size() * (sizeof kPathBreakGuard - 1));
  size_t from = 0;
  for (size_t guard : guards) {
    shown.append(text, from, guard - from);
    shown += kPathBreakGuard;
    from = guard;
  }
  shown.append(text, from, std::string::npos);
  return shown;
}

// Every word joiner goes, including one that the text had before guards were added.
std::string WithoutPathBreaks(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, sizeof kPathBreakGuard - 1, kPathBreakGuard) == 0) {
      at += sizeof kPathBreakGuard - 1;
      continue;
    }
    plain += text[at++];
  }
  return plain;
}

}  // namespace Kestrune::UI
