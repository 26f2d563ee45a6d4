/*
 * Encodes text for XML, for percent-encoded strings and as plain hexadecimal, the last two sharing
 * one lower-case digit table.
 */
#include "Shared/Text/Encoders.h"

#include <cstring>

namespace {

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string EscapeXml(std::string& text) {
  // Worked from the last character to the first, so inserted text is never looked at again.
  for (size_t i = text.size(); i-- > 0;) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        // This continue belongs to the loop, not the switch, so replace is never reached with a
        // null entity.
        continue;
    }
    text.replace(i, 1, entity);
  }
  return text;
}

std::string UrlEncode(std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The test for c < 0x21 comes first, so a NUL byte never reaches strchr, which would match its
    // own terminator. Byte 0xC3 gives digits 12 and 3, hence "%c3".
    if (c < 0x21 || c >= 0x80 || std::strchr("%<>{}\"", ch)) {
      result.push_back('%');
      result.push_back(kHexDigits[c >> 4]);
      result.push_back(kHexDigits[c & 15]);
    } else {
      result.push_back(ch);
    }
  }
  text = result;
  return result;
}

std::string HexEncode(const std::string& bytes) {
  std::string result;
  result.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    result.push_back(kHexDigits[c >> 4]);
    result.push_back(kHexDigits[c & 15]);
  }
  return result;
}
