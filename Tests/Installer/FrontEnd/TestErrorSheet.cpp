// The error sheet on the recording backend and the GLib main loop: the list composed from statuses,
// buttons and keys, titles and image sets, the two looks, results and cancels, two threads asking at
// once through the windowed bridge, and the fit of the sheet to its list.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/SymbolTable.h"
#include "FrontEnd/ErrorSheet.h"
#include "FrontEnd/LinkDetection.h"
#include "FrontEnd/Localize.h"
#include "FrontEnd/WindowedBridge.h"
#include "Support/MainLoopFixture.h"

using Kestrune::UI::Image;
using Kestrune::UI::RichText;
using Kestrune::UI::RichTextRun;

namespace {

InstallerStatus Status(int code, const char* message) {
  return InstallerStatus(code, message, InstallerStatus::Action());
}

// Skin pictures of the right sizes; the kinds' pictures are told apart by their size.
class ErrorSheetTest : public MainLoopTest {
 protected:
  void SetUp() override {
    MainLoopTest::SetUp();
    for (const char* base : {"btn_ok", "btn_cancel", "btn_repair", "btn_plain"})
      for (const char* state : {"_off.png", "_over.png", "_down.png", "_disabled.png"})
        pictures_[std::string(base) + state] = Image::Blank(96, 28);
    pictures_["pref_backgnd.png"] = Image::Blank(575, 340);
    SetSkinImageLoaderForTesting([this](const std::string& name) -> ButtonImage {
      auto it = pictures_.find(name);
      return it != pictures_.end() ? it->second : nullptr;
    });
    icons_[ErrorSheet::IconKind::kMessage] = Image::Blank(16, 16);
    icons_[ErrorSheet::IconKind::kWarning] = Image::Blank(17, 17);
    icons_[ErrorSheet::IconKind::kError] = Image::Blank(18, 18);
    GetInstallerLocalization().Clear();
    GetInstallerLocalization().Define("OK", "OK");
    GetInstallerLocalization().Define("Cancel", "Cancel");
    GetInstallerLocalization().Define("RepairButton", "Repair (&R)");
    GetInstallerProductData().Set("DisplayProductName", "Sample Product");
  }
  void TearDown() override {
    SetSkinImageLoaderForTesting(nullptr);
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Revert();
    MainLoopTest::TearDown();
  }

  std::unique_ptr<ErrorSheet> MakeSheet() {
    ErrorSheet::Settings settings;
    settings.backend = &backend_;
    settings.loop = &Loop();
    settings.modalQuestion = [this] { return modal_; };
    settings.icon = [this](ErrorSheet::IconKind kind) { return icons_[kind]; };
    return std::make_unique<ErrorSheet>(settings);
  }

  // Runs the sheet; once it is shown, inspect looks at it and act ends it.
  int Run(ErrorSheet& sheet, const InstallerStatusList& statuses, const char* message, const char* first,
          const char* second, const std::function<void(ErrorSheet&)>& act,
          const std::function<void(ErrorSheet&)>& inspect = nullptr) {
    Loop().Post([&] {
      EXPECT_TRUE(sheet.IsShown());
      if (inspect) inspect(sheet);
      act(sheet);
    });
    return sheet.doErrorSheet(statuses, message, first, second);
  }

  ErrorSheet::IconKind KindOf(const Image* image) {
    for (const auto& [kind, icon] : icons_)
      if (icon.get() == image) return kind;
    ADD_FAILURE() << "not a kind's picture";
    return ErrorSheet::IconKind::kMessage;
  }

  Kestrune::UI::RecordingBackend backend_;
  std::map<std::string, ButtonImage> pictures_;
  std::map<ErrorSheet::IconKind, std::shared_ptr<Image>> icons_;
  bool modal_ = false;
};

TEST_F(ErrorSheetTest, TheKindOfEachCode) {
  using K = ErrorSheet::IconKind;
  const std::pair<int, K> cases[] = {{-1, K::kMessage}, {0, K::kMessage}, {1, K::kMessage}, {2, K::kWarning},
                                     {3, K::kError},    {4, K::kMessage}, {5, K::kError},   {99, K::kError}};
  for (const auto& [code, kind] : cases) EXPECT_EQ(ErrorSheet::IconKindForCode(code), kind) << code;
}

TEST_F(ErrorSheetTest, TheListHasAPictureABlankAndTheMessageWithASmallGapAndNoTrailingEmptyLine) {
  const InstallerStatusList statuses = {Status(0, "done"), Status(1, ""), Status(2, "low space"),
                                        Status(3, "failed"), Status(4, "stopped"), Status(5, "odd")};
  const RichText list = ErrorSheet::ComposeList(statuses, [this](ErrorSheet::IconKind kind) { return icons_[kind]; });
  const std::string p = RichText::kPictureCharacter;
  EXPECT_EQ(list.PlainText(), p + " done\n\n" + p + " low space\n\n" + p + " failed\n\n" + p + " stopped\n\n" + p + " odd\n");
  std::vector<ErrorSheet::IconKind> kinds;
  std::vector<double> gaps;
  for (const RichTextRun& run : list.Runs()) {
    if (run.picture) {
      kinds.push_back(KindOf(run.picture.get()));
      continue;
    }
    // Every character grey; the second line break of each separator 7 points, the rest 12.
    EXPECT_EQ(run.attributes.color, ErrorSheet::kListTextColor);
    EXPECT_TRUE(run.attributes.hasColor);
    if (run.text == "\n" && run.attributes.fontSize == ErrorSheet::kGapFontSize) {
      gaps.push_back(run.attributes.fontSize);
    } else {
      EXPECT_EQ(run.attributes.fontSize, ErrorSheet::kListFontSize) << run.text;
    }
  }
  using K = ErrorSheet::IconKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::kMessage, K::kWarning, K::kError, K::kMessage, K::kError}));
  EXPECT_EQ(gaps.size(), 4u);  // between the five entries, none after the last
}

TEST_F(ErrorSheetTest, ListEdgeCases) {
  const auto icons = [this](ErrorSheet::IconKind kind) { return icons_[kind]; };
  // Nothing to show.
  EXPECT_TRUE(ErrorSheet::ComposeList({}, icons).Empty());
  EXPECT_TRUE(ErrorSheet::ComposeList({Status(3, ""), Status(2, "")}, icons).Empty());
  // A missing picture gives an entry without one.
  const RichText bare = ErrorSheet::ComposeList({Status(2, "w")}, [](ErrorSheet::IconKind) { return nullptr; });
  EXPECT_EQ(bare.PlainText(), " w\n");
  // Addresses in messages become links; the rest of the message does not.
  const RichText linked = ErrorSheet::ComposeList({Status(3, "see www.example.com or file:///etc")}, icons);
  std::vector<std::string> links;
  for (const RichTextRun& run : linked.Runs())
    if (!run.attributes.link.empty()) links.push_back(run.attributes.link);
  EXPECT_EQ(links, (std::vector<std::string>{"http://www.example.com"}));
  // The list colour covers the links too.
  for (const RichTextRun& run : linked.Runs())
    if (!run.picture) {
      EXPECT_EQ(run.attributes.color, ErrorSheet::kListTextColor);
    }
}

TEST_F(ErrorSheetTest, OneButtonHidesTheSecondAndEscapePressesTheOnlyOne) {
  auto sheet = MakeSheet();
  const int result = Run(*sheet, {Status(3, "failed")}, "Install failed", "OK", nullptr, [](ErrorSheet& s) {
    EXPECT_EQ(s.Button2().Width(), 0);
    EXPECT_EQ(s.Button2().Height(), 0);
    EXPECT_EQ(s.Button2().KeyEquivalent(), "");
    EXPECT_EQ(&s.CancelButton(), &s.Button1());
    EXPECT_TRUE(s.SheetWindow().HandleKey(Kestrune::UI::KeyInput{0x1b, false}));
    EXPECT_FALSE(s.IsShown());
  }, [](ErrorSheet& s) {
    EXPECT_EQ(s.MessageText(), "Install failed");
    EXPECT_EQ(s.SheetWindow().Title(), "Sample Product");
    EXPECT_TRUE(s.SheetWindow().IsVisible());
    EXPECT_EQ(s.Button1().Title(), "OK");
    EXPECT_GE(s.List().ScrollToTopRequests(), 1u);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(sheet->getErrorResult(), 1);
  EXPECT_FALSE(sheet->SheetWindow().IsVisible());
}

TEST_F(ErrorSheetTest, TwoButtonsGiveTheSecondItsFirstSizeAndEscape) {
  auto sheet = MakeSheet();
  // The first sheet has one button: the size remembered is the second button's before it vanished.
  EXPECT_EQ(Run(*sheet, {}, "", "OK", nullptr, [](ErrorSheet& s) { s.clickedErrorSheetButton1(); }), 1);
  const int result = Run(*sheet, {}, "Install?", "OK", "Cancel", [this](ErrorSheet& s) {
    EXPECT_EQ(s.Button2().Width(), 96);
    EXPECT_EQ(s.Button2().Height(), 28);
    EXPECT_EQ(s.Button2().KeyEquivalent(), "\x1b");
    EXPECT_EQ(s.Button2().Title(), "Cancel");
    EXPECT_EQ(s.Button2().CurrentImage(), pictures_["btn_cancel_off.png"].get());
    EXPECT_TRUE(s.SheetWindow().HandleKey(Kestrune::UI::KeyInput{0x1b, false}));
  });
  EXPECT_EQ(result, 2);
  EXPECT_EQ(sheet->getErrorResult(), 2);
}

TEST_F(ErrorSheetTest, TitlesLoseTheirMarkerAndImagesComeFromTheFullText) {
  auto sheet = MakeSheet();
  Run(*sheet, {}, "", "Repair (&R)", "&Cancel", [this](ErrorSheet& s) {
    EXPECT_EQ(s.Button1().Title(), StripMnemonic("Repair (&R)"));
    EXPECT_EQ(s.Button1().Title().find('&'), std::string::npos);
    EXPECT_EQ(s.Button1().CurrentImage(), pictures_["btn_repair_off.png"].get());
    EXPECT_FALSE(s.Button1().DrawsTitle());  // the skin's picture holds its words
    // "&Cancel" is not the localised "Cancel" as a whole: the plain face, on which the button draws
    // its own title. Its role is the Cancel's all the same: Escape presses it.
    EXPECT_EQ(s.Button2().Title(), "Cancel");
    EXPECT_EQ(s.Button2().CurrentImage(), pictures_["btn_plain_off.png"].get());
    EXPECT_TRUE(s.Button2().DrawsTitle());
    EXPECT_EQ(s.Button2().KeyEquivalent(), "\x1b");
    s.clickedErrorSheetButton1();
  });
  EXPECT_EQ(ErrorSheet::ButtonImageFor("OK"), "btn_ok");
  EXPECT_EQ(ErrorSheet::ButtonImageFor("Cancel"), "btn_cancel");
  EXPECT_EQ(ErrorSheet::ButtonImageFor("Repair (&R)"), "btn_repair");
  EXPECT_EQ(ErrorSheet::ButtonImageFor("Repair"), "btn_plain");
  EXPECT_EQ(ErrorSheet::ButtonImageFor("Install"), "btn_plain");
  EXPECT_EQ(ErrorSheet::ButtonImageFor(""), "btn_plain");
}

TEST_F(ErrorSheetTest, TheClassicLookHasItsFixedFramesAndTheSkinnedOneComesBack) {
  auto sheet = MakeSheet();
  const ErrorSheetProperties saved = sheet->Properties();
  modal_ = true;
  Run(*sheet, {Status(2, "w")}, "m", "OK", "Cancel", [](ErrorSheet& s) {
    EXPECT_TRUE(s.IsClassic());
    const ErrorSheetProperties p = s.CurrentLayout();
    EXPECT_EQ(p.width, 575);
    EXPECT_EQ(p.height, 203);
    EXPECT_EQ(p.button1Frame, ErrorSheet::kClassicButton1);
    // The second button's origin is the classic one; its size the one remembered at the first sheet.
    EXPECT_EQ(p.button2Frame.x, 301);
    EXPECT_EQ(p.button2Frame.y, 12);
    EXPECT_EQ(p.msgFrame, ErrorSheet::kClassicMessage);
    EXPECT_EQ(p.scrollFrame, ErrorSheet::kClassicScroll);
    EXPECT_EQ(p.button1BezelStyle, 1u);
    EXPECT_EQ(p.button1Bordered, 1);
    EXPECT_EQ(p.scrollBorderType, 2u);
    EXPECT_EQ(p.msgTxtColor, Kestrune::UI::Color::Black());
    EXPECT_EQ(p.scrollBackground, Kestrune::UI::Color::White());
    // System buttons: no images.
    EXPECT_TRUE(s.Button1().IsClassic());
    EXPECT_TRUE(s.Button2().IsClassic());
    EXPECT_EQ(s.Button1().CurrentImage(), nullptr);
    // The message field stands where the classic layout puts it in the top-left numbering too.
    int frame[4];
    s.SheetWindow().TextFieldFrame(0, frame);
    EXPECT_EQ(frame[1], 203 - 160 - 37);
    s.clickedErrorSheetButton2();
  });
  modal_ = false;
  Run(*sheet, {}, "m", "OK", nullptr, [&saved, this](ErrorSheet& s) {
    EXPECT_FALSE(s.IsClassic());
    const ErrorSheetProperties p = s.CurrentLayout();
    EXPECT_EQ(p.width, saved.width);
    EXPECT_EQ(p.height, saved.height);
    EXPECT_EQ(p.button1Frame, saved.button1Frame);
    EXPECT_EQ(p.msgFrame, saved.msgFrame);
    EXPECT_EQ(p.scrollFrame, saved.scrollFrame);
    EXPECT_EQ(p.scrollBackground, saved.scrollBackground);
    EXPECT_EQ(s.BackgroundImage().get(), pictures_["pref_backgnd.png"].get());
    EXPECT_EQ(s.Button1().CurrentImage(), pictures_["btn_ok_off.png"].get());
    s.clickedErrorSheetButton1();
  });
}

TEST_F(ErrorSheetTest, ResultsCancelsAndTheCloseBox) {
  auto sheet = MakeSheet();
  EXPECT_EQ(sheet->getErrorResult(), 0);
  InstallerSetChosenPath("/chosen");
  EXPECT_EQ(Run(*sheet, {}, "", "OK", "Cancel", [](ErrorSheet& s) { s.clickedErrorSheetButton2(); }), 2);
  EXPECT_EQ(InstallerGetChosenPath(), "/chosen");  // only the first button empties it
  EXPECT_EQ(Run(*sheet, {}, "", "OK", "Cancel", [](ErrorSheet& s) { s.clickedErrorSheetButton1(); }), 1);
  EXPECT_EQ(InstallerGetChosenPath(), "");
  EXPECT_EQ(Run(*sheet, {}, "", "OK", "Cancel", [](ErrorSheet& s) { s.cancelErrorDialog(); }), 2);
  // The close box presses what Escape presses: the Cancel of a question, the only button of a report.
  EXPECT_EQ(Run(*sheet, {}, "", "OK", "Cancel", [](ErrorSheet& s) { EXPECT_TRUE(s.SheetWindow().PressCloseBox()); }), 2);
  EXPECT_EQ(Run(*sheet, {}, "", "Cancel", "Browse", [](ErrorSheet& s) { EXPECT_TRUE(s.SheetWindow().PressCloseBox()); }), 1);
  EXPECT_EQ(Run(*sheet, {}, "", "OK", nullptr, [](ErrorSheet& s) { EXPECT_TRUE(s.SheetWindow().PressCloseBox()); }), 1);
  EXPECT_EQ(Loop().ModalDepth(), 0u);
}

TEST_F(ErrorSheetTest, ACancelWithNoSheetOnlySetsTheResult) {
  auto sheet = MakeSheet();
  EXPECT_EQ(Run(*sheet, {}, "", "OK", nullptr, [](ErrorSheet& s) { s.clickedErrorSheetButton1(); }), 1);
  // Another modal loop (some other dialog) runs: the cancel must not end it.
  Loop().Post([&] {
    sheet->cancelErrorDialog();
    EXPECT_EQ(sheet->getErrorResult(), 2);
    EXPECT_EQ(Loop().ModalDepth(), 1u);
    Loop().StopModalWithCode(7);
  });
  EXPECT_EQ(Loop().RunModal(), 7);
  // A press on a button of no sheet changes nothing.
  sheet->clickedErrorSheetButton1();
  EXPECT_EQ(sheet->getErrorResult(), 2);
}

TEST_F(ErrorSheetTest, ASheetAskedInsideAnotherWaitsAndEachGetsItsOwnAnswer) {
  auto sheet = MakeSheet();
  int inner = 0;
  bool asked = false;
  std::vector<std::string> seen;
  // Inside the first sheet's loop a second request arrives; the first is answered while the second
  // waits, then the second shows and is answered.
  const Kestrune::System::TimerId timer = Loop().AddTimer(1, 1, [&] {
    if (!sheet->IsShown()) return;
    if (!asked) {
      asked = true;
      Loop().Post([&] { inner = sheet->doErrorSheet({}, "second", "OK", "Cancel"); });
      return;
    }
    seen.push_back(sheet->MessageText());
    if (sheet->MessageText() == "first")
      sheet->clickedErrorSheetButton1();
    else
      sheet->clickedErrorSheetButton2();
  });
  const int outer = sheet->doErrorSheet({}, "first", "OK", "Cancel");
  Loop().CancelTimer(timer);
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Loop().ModalDepth(), 0u);
}

TEST_F(ErrorSheetTest, TwoThreadsAskingAtOnceEachGetTheirOwnAnswer) {
  auto sheet = MakeSheet();
  WindowedSheets sheets;
  ErrorSheet* s = sheet.get();
  sheets.errorSheet = [s](const InstallerStatusList& statuses, const char* message, const char* first, const char* second) {
    return s->doErrorSheet(statuses, message, first, second);
  };
  RegisterWindowedSheets(sheets);
  WindowedBridge bridge(nullptr, nullptr);
  // On the main thread: whichever sheet shows is answered by its message (A: first, B: second).
  std::atomic<int> answered{0};
  const Kestrune::System::TimerId timer = Loop().AddTimer(1, 1, [&] {
    if (!s->IsShown()) return;
    ++answered;
    if (s->MessageText() == "A") s->clickedErrorSheetButton1();
    else s->clickedErrorSheetButton2();
  });
  int a = 0, b = 0;
  RunBeside([&] {
    std::thread first([&] { a = bridge.ShowErrorSheet({Status(3, "a")}, "A", "OK", "Cancel"); });
    std::thread second([&] { b = bridge.ShowErrorSheet({Status(2, "b")}, "B", "OK", "Cancel"); });
    first.join();
    second.join();
  });
  Loop().CancelTimer(timer);
  ClearWindowedSheetsForTesting();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(answered.load(), 2);
}

TEST_F(ErrorSheetTest, ResizeFitsTheListUpTo350) {
  auto sheet = MakeSheet();
  const int baseWindow = sheet->SheetWindow().Height();
  const int baseList = sheet->List().Height();
  const int listTop = sheet->List().Y();
  const int buttonGap = sheet->SheetWindow().Height() - sheet->Button1().Y();
  // A short list: the sheet shrinks to it (not below the window's smallest height).
  sheet->List().SetText(ErrorSheet::ComposeList({Status(2, "w")}, nullptr));
  sheet->resizeErrorSheet();
  const int wanted = static_cast<int>(sheet->List().LaidOutHeight() + 8 + 0.5);
  EXPECT_EQ(sheet->List().Height(), std::max(wanted, baseList - (baseWindow - 203)));
  EXPECT_EQ(sheet->SheetWindow().Height(), std::max(baseWindow + wanted - baseList, 203));
  // A long one: 350 points of list at most.
  InstallerStatusList many;
  for (int i = 0; i < 100; ++i) many.push_back(Status(3, "failed"));
  sheet->List().SetText(ErrorSheet::ComposeList(many, nullptr));
  sheet->resizeErrorSheet();
  EXPECT_EQ(sheet->List().Height(), 350);
  EXPECT_EQ(sheet->SheetWindow().Height(), baseWindow + 350 - baseList);
  // The list keeps its place; the buttons keep their distance from the bottom.
  EXPECT_EQ(sheet->List().Y(), listTop);
  EXPECT_EQ(sheet->SheetWindow().Height() - sheet->Button1().Y(), buttonGap);
}

}  // namespace
