#include "FrontEnd/LinkDetection.h"

#include <cstring>
#include <utility>
#include <vector>

#include "Platform/UI/OpenExternal.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An address as the URL parser takes it: printable ASCII other than the characters an address never
// holds unencoded, and every '%' followed by two hexadecimal digits.
bool IsValidAddress(const std::string& address) {
  if (address.empty()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (strchr("\"<>\\^`{|}", c) != nullptr) return false;
    if (c == '%' && (i + 2 >= address.size() || !IsHex(address[i + 1]) || !IsHex(address[i + 2]))) return false;
  }
  return true;
}

// The length of the white-space character at text[i] (0 when it is none): ASCII blanks and line
// breaks, and the Unicode spaces and line separators.
size_t SpaceLength(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string LinkAddressForWord(const std::string& word) {
  std::string address;
  if (word.find("://") != std::string::npos)
    address = word;
  else if (StartsWith(word, "www."))
    address = "http://" + word;
  else if (StartsWith(word, "ftp."))
    address = "ftp://" + word;
  else if (StartsWith(word, "mailto:"))
    address = word;
  else
    return std::string();
  if (!IsValidAddress(address) || !Kestrune::UI::IsExternalAddressAllowed(address)) return std::string();
  return address;
}

Kestrune::UI::RichText& DetectURLs(Kestrune::UI::RichText& text) {
  // Words are found in the text bytes; a picture between two runs also ends a word.
  std::vector<std::pair<size_t, size_t>> words;  // [begin, end) in Characters()
  size_t offset = 0;
  for (const Kestrune::UI::RichTextRun& run : text.Runs()) {
    if (run.picture) {
      words.emplace_back(offset, offset);  // a break
      continue;
    }
    offset += run.text.size();
  }
  const std::string characters = text.Characters();
  std::vector<bool> breakAt(characters.size() + 1, false);
  for (const auto& mark : words) breakAt[mark.first] = true;
  words.clear();
  size_t i = 0;
  while (i < characters.size()) {
    const size_t space = SpaceLength(characters, i);
    if (space > 0) {
      i += space;
      continue;
    }
    const size_t begin = i;
    do {
      ++i;
    } while (i < characters.size() && SpaceLength(characters, i) == 0 && !breakAt[i]);
    words.emplace_back(begin, i);
  }
  for (const auto& [begin, end] : words) {
    const std::string address = LinkAddressForWord(characters.substr(begin, end - begin));
    if (address.empty()) continue;
    text.AddAttributes(begin, end, [&address](Kestrune::UI::TextAttributes& attributes) {
      attributes.link = address;
      attributes.underline = true;
      attributes.hasColor = true;
      attributes.color = kDetectedLinkColor;
    });
  }
  return text;
}
