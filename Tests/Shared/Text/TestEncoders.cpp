// The text encoders: XML escapes, percent-encoding and hexadecimal digits.
#include <gtest/gtest.h>

#include <string>

#include "Shared/Text/Encoders.h"

namespace {

TEST(Encoders, XmlUrlAndHex) {
  std::string xml = "a&amp; \"b\" <c> 'd'";
  // An existing entity is escaped again; apostrophes stay as they are.
  EXPECT_EQ(EscapeXml(xml), "a&amp;amp; &quot;b&quot; &lt;c&gt; 'd'");
  std::string url = "a b%c\xe9\t~?&#<>{}\"\x7f!";
  EXPECT_EQ(UrlEncode(url), "a%20b%25c%e9%09~?&#%3c%3e%7b%7d%22\x7f!");
  // The call also rewrites its argument in place.
  EXPECT_EQ(url, "a%20b%25c%e9%09~?&#%3c%3e%7b%7d%22\x7f!");
  // Without the explicit length, the leading zero byte would end the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
