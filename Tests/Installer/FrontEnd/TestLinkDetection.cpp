// Links made from the words of status texts: which words become links, to what, and that a link
// never names a scheme other than http, https, ftp or mailto.
#include <gtest/gtest.h>

#include <string>

#include "FrontEnd/LinkDetection.h"

using Kestrune::UI::RichText;
using Kestrune::UI::RichTextRun;
using Kestrune::UI::TextAttributes;

namespace {

struct WordCase {
  const char* word;
  const char* address;  // "" : stays plain
};

const WordCase kWords[] = {
    {"www.example.com", "http://www.example.com"},
    {"ftp.example.com/pub", "ftp://ftp.example.com/pub"},
    {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
    {"http://example.com/%41", "http://example.com/%41"},
    {"mailto:help@example.com", "mailto:help@example.com"},
    {"(www.example.com", ""},                  // a parenthesis before www.
    {"example.com", ""},                       // domain-like without www.
    {"WWW.EXAMPLE.COM", ""},                   // the prefixes are matched as written
    {"file:///etc/passwd", ""},                // local files never
    {"javascript://x", ""},                    // nor other schemes
    {"x-installer://run", ""},
    {"http://example.com/<b>", ""},            // no valid address
    {"http://example.com/%4", ""},
    {"http://ex\xC3\xA4mple.com", ""},
    {"://", ""},
    {"mailto:", ""},                           // no address after the scheme
    {"HTTP://Example.com", "HTTP://Example.com"},
    {"", ""},
};

TEST(LinkDetection, WordTable) {
  for (const WordCase& c : kWords) EXPECT_EQ(LinkAddressForWord(c.word), c.address) << c.word;
}

// The runs of the text that carry a link, as "word=address".
std::vector<std::string> Links(const RichText& text) {
  std::vector<std::string> links;
  for (const RichTextRun& run : text.Runs())
    if (!run.attributes.link.empty()) links.push_back(run.text + "=" + run.attributes.link);
  return links;
}

TEST(LinkDetection, WordsAreSplitAtWhiteSpaceAndLineBreaksOnly) {
  RichText text;
  TextAttributes twelve;
  twelve.fontSize = 12;
  text.Append("See www.a.org,\tor\nftp.b.net\xC2\xA0mailto:c@d.e\xE2\x80\xA8(www.x) end", twelve);
  DetectURLs(text);
  EXPECT_EQ(Links(text), (std::vector<std::string>{"www.a.org,=http://www.a.org,", "ftp.b.net=ftp://ftp.b.net",
                                                   "mailto:c@d.e=mailto:c@d.e"}));
  // The text itself is unchanged; the link runs keep the size and are underlined and blue.
  EXPECT_EQ(text.Characters(), "See www.a.org,\tor\nftp.b.net\xC2\xA0mailto:c@d.e\xE2\x80\xA8(www.x) end");
  for (const RichTextRun& run : text.Runs()) {
    EXPECT_EQ(run.attributes.fontSize, 12);
    EXPECT_EQ(run.attributes.underline, !run.attributes.link.empty());
    if (!run.attributes.link.empty()) {
      EXPECT_EQ(run.attributes.color, kDetectedLinkColor);
    }
  }
}

TEST(LinkDetection, AWordAcrossRunsIsOneLinkAndAPictureEndsAWord) {
  RichText text;
  TextAttributes bold;
  bold.fontSize = 14;
  text.Append("go www.ex");
  text.Append("ample.org now", bold);
  text.AppendPicture(Kestrune::UI::Image::Blank(2, 2));
  text.Append("www.after");
  DetectURLs(text);
  EXPECT_EQ(Links(text), (std::vector<std::string>{"www.ex=http://www.example.org", "ample.org=http://www.example.org",
                                                   "www.after=http://www.after"}));
}

TEST(LinkDetection, EmptyAndBlankTextsStayAsTheyAre) {
  RichText empty;
  EXPECT_TRUE(DetectURLs(empty).Empty());
  RichText blank;
  blank.Append(" \n\t ");
  DetectURLs(blank);
  EXPECT_TRUE(Links(blank).empty());
  EXPECT_EQ(blank.Characters(), " \n\t ");
}

}  // namespace
