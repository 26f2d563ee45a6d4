// Formatted text and the rich text view of the toolkit layer without a screen: runs split and joined
// by attribute ranges, the last character dropped whole, the estimated height, link clicks going
// only where OpenExternal lets them, and the folder chooser without a screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/UI/FolderChooser.h"
#include "Platform/UI/OpenExternal.h"
#include "Platform/UI/RichTextView.h"

using Kestrune::UI::Image;
using Kestrune::UI::RichText;
using Kestrune::UI::RichTextRun;
using Kestrune::UI::RichTextView;
using Kestrune::UI::TextAttributes;

namespace {

std::vector<std::string> Pieces(const RichText& text) {
  std::vector<std::string> pieces;
  for (const RichTextRun& run : text.Runs())
    pieces.push_back(run.picture ? "[picture]" : run.text + (run.attributes.underline ? "_" : ""));
  return pieces;
}

TEST(RichText, AttributeRangesSplitRunsAndLeavePicturesAlone) {
  RichText text;
  text.Append("abc");
  text.Append("def");  // same attributes: one run
  EXPECT_EQ(Pieces(text), (std::vector<std::string>{"abcdef"}));
  text.AppendPicture(Image::Blank(4, 4));
  text.AppendPicture(nullptr);  // nothing
  text.Append("ghi");
  const auto underline = [](TextAttributes& a) { a.underline = true; };
  text.AddAttributes(2, 7, underline);  // "cdef" and "g", across the picture
  EXPECT_EQ(Pieces(text), (std::vector<std::string>{"ab", "cdef_", "[picture]", "g_", "hi"}));
  text.AddAttributes(5, 5, underline);  // an empty range changes nothing
  text.AddAttributes(8, 100, underline);  // clipped at the end
  EXPECT_EQ(Pieces(text), (std::vector<std::string>{"ab", "cdef_", "[picture]", "g_", "h", "i_"}));
  EXPECT_EQ(text.Characters(), "abcdefghi");
  EXPECT_EQ(text.PlainText(), std::string("abcdef") + RichText::kPictureCharacter + "ghi");
}

TEST(RichText, DropLastCharacterTakesAWholeSequenceOrPicture) {
  struct Case {
    std::string text;
    std::string left;
  } cases[] = {{"ab\n", "ab"}, {"a\xC3\xA4", "a"}, {"a\xE2\x80\xA8", "a"}, {"\xF0\x9F\x98\x80", ""},
               {"a\x80", "a"},  // a stray continuation byte goes alone
               {"x", ""}};
  for (const Case& c : cases) {
    RichText text;
    text.Append(c.text);
    text.DropLastCharacter();
    EXPECT_EQ(text.Characters(), c.left) << c.text;
  }
  RichText picture;
  picture.Append("a");
  picture.AppendPicture(Image::Blank(2, 2));
  picture.DropLastCharacter();
  EXPECT_EQ(Pieces(picture), (std::vector<std::string>{"a"}));
  RichText empty;
  empty.DropLastCharacter();
  EXPECT_TRUE(empty.Empty());
}

TEST(RichTextView, EstimatedHeightTakesTheLargestFontOrPictureOfEachLine) {
  RichTextView view(0, 0, 200, 100);
  EXPECT_EQ(view.LaidOutHeight(), 0);
  RichText text;
  TextAttributes small, large;
  small.fontSize = 8;
  large.fontSize = 20;
  text.Append("one ", small);
  text.Append("two\n", large);  // 20 x 1.25
  text.AppendPicture(Image::Blank(30, 40));
  text.Append(" three", small);  // the picture's 40
  view.SetText(text);
  EXPECT_DOUBLE_EQ(view.LaidOutHeight(), 25 + 40);
  // A measurement from the screen replaces the estimate until the text changes.
  view.SetMeasuredHeight(77, true);
  EXPECT_DOUBLE_EQ(view.LaidOutHeight(), 77);
  view.SetText(text);
  EXPECT_DOUBLE_EQ(view.LaidOutHeight(), 65);
}

std::vector<std::string>* gOpened = nullptr;

TEST(RichTextView, LinkClicksReachTheDesktopOnlyForWebAndMailAddresses) {
  std::vector<std::string> opened;
  gOpened = &opened;
  const Kestrune::UI::ExternalOpener previous = Kestrune::UI::SetExternalOpenerForTesting([](const std::string& address) {
    gOpened->push_back(address);
    return true;
  });
  RichTextView view(0, 0, 100, 100);
  RichText text;
  TextAttributes link;
  link.link = "https://example.com/";
  text.Append("go ");
  text.Append("here", link);
  view.SetText(text);
  EXPECT_EQ(view.LinkAt(3), "https://example.com/");
  EXPECT_EQ(view.LinkAt(1), "");
  EXPECT_EQ(view.LinkAt(99), "");
  EXPECT_TRUE(view.ActivateLink(view.LinkAt(4)));
  EXPECT_FALSE(view.ActivateLink("file:///etc/passwd"));
  EXPECT_FALSE(view.ActivateLink("installer://run"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/"}));
  // A handler of the view's own takes every click.
  std::vector<std::string> handled;
  view.SetLinkHandler([&handled](const std::string& address) {
    handled.push_back(address);
    return false;
  });
  EXPECT_FALSE(view.ActivateLink("mailto:a@b.c"));
  EXPECT_EQ(handled, (std::vector<std::string>{"mailto:a@b.c"}));
  Kestrune::UI::SetExternalOpenerForTesting(previous);
  gOpened = nullptr;
}

TEST(FolderChooser, WithoutAScreenOrScriptItAnswersACancel) {
  Kestrune::UI::RecordingBackend backend;
  Kestrune::UI::FolderChooserRequest request;
  request.startFolder = "/tmp";
  std::string chosen = "unchanged";
  EXPECT_FALSE(Kestrune::UI::ChooseFolder(backend, request, &chosen));
  EXPECT_EQ(chosen, "unchanged");
  Kestrune::UI::SetFolderChooserScriptForTesting([](const Kestrune::UI::FolderChooserRequest& asked, std::string* out) {
    *out = asked.startFolder + "/x";
    return true;
  });
  EXPECT_TRUE(Kestrune::UI::ChooseFolder(backend, request, &chosen));
  EXPECT_EQ(chosen, "/tmp/x");
  Kestrune::UI::SetFolderChooserScriptForTesting(nullptr);
}

}  // namespace
