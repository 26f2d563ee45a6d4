// Where a shown text that quotes a path may break its lines (the guards the windows hand their layout).
#include <gtest/gtest.h>

#include <string>

#include "Platform/UI/PathBreaks.h"

namespace {

using Kestrune::UI::kPathBreakGuard;
using Kestrune::UI::WithoutPathBreaks;
using Kestrune::UI::WithPathBreaks;

// The text as shown, each guard as '^'.
std::string Marked(const std::string& text) {
  std::string shown = WithPathBreaks(text), marked;
  for (size_t at = 0; at < shown.size();) {
    if (shown.compare(at, sizeof kPathBreakGuard - 1, kPathBreakGuard) == 0) {
      marked += '^';
      at += sizeof kPathBreakGuard - 1;
    } else {
      marked += shown[at++];
    }
  }
  return marked;
}

TEST(PathBreaks, AQuotedPathBreaksOnlyAfterItsLaterSeparators) {
  const struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      // Held: right after the opening '"/', after a hyphen and at a space inside a name.
      {"in the folder \"/tmp/game-data/Sample Product\".", "in the folder \"/^tmp/game-^data/Sample ^Product\"."},
      {"x \xE2\x80\x9C/usr/lib\xE2\x80\x9D y", "x \xE2\x80\x9C/^usr/lib\xE2\x80\x9D y"},
      {"\"/\" and \"/a/b\" and \"/c\"", "\"/\" and \"/^a/b\" and \"/^c\""},
      // Not absolute paths, or no closing quote on the line: the general rules stand.
      {"The file \"Data/Sample-Data.VKA\" is damaged.", "The file \"Data/Sample-Data.VKA\" is damaged."},
      {"an opening \"/tmp/a-b\nwithout its close\"", "an opening \"/tmp/a-b\nwithout its close\""},
      {"a/b-c \"x\" /tmp/d", "a/b-c \"x\" /tmp/d"},
      // Bytes that are no UTF-8 are left as they are.
      {"\"/tmp/\xFF-x\"", "\"/tmp/\xFF-x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Marked(c.text), c.shown);
    EXPECT_EQ(WithoutPathBreaks(WithPathBreaks(c.text)), c.text);
  }
}

}  // namespace
