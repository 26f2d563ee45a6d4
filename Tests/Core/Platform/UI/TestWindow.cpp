// Windows through the recording backend: what the backend is told, and what a snapshot shows.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/UI/Menu.h"
#include "Platform/UI/Window.h"

namespace {

using Kestrune::UI::Control;
using Kestrune::UI::Image;
using Kestrune::UI::KeyInput;
using Kestrune::UI::MouseEvent;
using Kestrune::UI::RecordingBackend;
using Kestrune::UI::Window;

// Paints the whole cairo surface of a blank w by h image in one colour and destroys the context
// before handing the image out. The channels run from 0 to 1, so (1, 0, 0) is the pixel 0xFFFF0000
// in the checks below, with alpha in the top byte.
std::shared_ptr<Image> Filled(int w, int h, double r, double g, double b) {
  std::shared_ptr<Image> image = Image::Blank(w, h);
  cairo_t* cr = cairo_create(image->Surface());
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  return image;
}

TEST(UIWindow, TheBackendHearsOfEveryChange) {
  // Declared outside the block so that it outlives both windows: their destructors still write the
  // two "destroy" entries that the check at the end reads.
  RecordingBackend backend;
  {
    Window window(&backend, "Installer", 200, 100);
    window.SetVisible(true);
    window.SetTitle("Kestrune");
    window.SetTitle("Kestrune");  // the same text again: nothing to tell
    window.SetVisible(false);
    backend.Beep();
    Window sheet(&backend, "Sheet", 100, 50);
    sheet.SetTransientFor(&window);
    sheet.SetModal(true);
    // The call is not ignored: it drops the former parent and keeps the modal flag, which is why
    // the log goes from "modal over Kestrune" to plain "modal".
    sheet.SetTransientFor(&sheet);  // never its own parent
    sheet.Miniaturize();
    // The sheet was miniaturized without ever being shown, so one Present has to restore it, show
    // it and raise it; the log gets "shown Sheet" before "present Sheet".
    sheet.Present();
    EXPECT_FALSE(sheet.IsMiniaturized());
    EXPECT_TRUE(sheet.IsVisible());
  }
  // The whole log is compared, so a surplus call fails the test just as a missing one does. A new
  // title on a visible window is told as another "shown" entry, and later entries carry the new
  // title. The sheet was constructed last and is therefore destroyed first.
  const std::vector<std::string> expected = {
      "create Installer", "shown Installer", "shown Kestrune", "hidden Kestrune", "beep", "create Sheet",
      "relations Sheet over Kestrune", "relations Sheet modal over Kestrune", "relations Sheet modal",
      "miniaturize Sheet", "shown Sheet", "present Sheet", "destroy Sheet", "destroy Kestrune"};
  EXPECT_EQ(backend.log, expected);
}

TEST(UIWindow, SnapshotShowsImageViewsAndTextFieldsKeepTheirText) {
  RecordingBackend backend;
  Window window(&backend, "Installer", 40, 30);
  const size_t view = window.AddImageView(10, 10, Filled(4, 4, 1, 0, 0));
  const size_t field = window.AddTextField(0, 20, 40, 10, "Preparing");
  window.SetText(field, "Done");
  EXPECT_EQ(window.Text(field), "Done");
  // An index that was never handed out reads as empty text instead of failing.
  EXPECT_EQ(window.Text(99), "");
  window.SetImage(99, nullptr);  // an unknown view is ignored

  std::unique_ptr<Image> shot = window.Snapshot();
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->Width(), 40);
  EXPECT_EQ(shot->Height(), 30);
  // The 4 by 4 image placed at (10, 10) covers 10 to 13 on both axes, so (11, 11) lies inside it.
  EXPECT_EQ(shot->PixelAt(11, 11), 0xFFFF0000u);  // the image view
  // The exact background colour is left open; it only has to be opaque and different from the red
  // of the image, so that the next snapshot can be compared with it.
  const uint32_t background = shot->PixelAt(2, 2);
  EXPECT_EQ(background >> 24, 0xFFu);
  EXPECT_NE(background, 0xFFFF0000u);

  window.SetImage(view, nullptr);
  // A view without an image stays in the window but paints nothing, so the background shows
  // through at the same pixel.
  EXPECT_EQ(window.Snapshot()->PixelAt(11, 11), background);
  std::string png;
  EXPECT_TRUE(shot->ToPng(&png));
}

// A control drawn by the layer in one colour that logs the mouse events it receives.
class Swatch final : public Control {
 public:
  // The log is borrowed from the test, which shares one between several swatches so that the order
  // of events across controls can be checked.
  Swatch(int x, int y, int w, int h, double r, double g, double b, std::string name, std::vector<std::string>* log)
      : Control(x, y, w, h), r_(r), g_(g), b_(b), name_(std::move(name)), log_(log) {}
  const char* Kind() const override { return "swatch"; }
  void Draw(cairo_t* cr) const override {
    // Paints far past its frame: the layer clips it.
    cairo_set_source_rgb(cr, r_, g_, b_);
    cairo_rectangle(cr, -100, -100, 1000, 1000);
    cairo_fill(cr);
  }
  void OnMouse(const MouseEvent& event) override {
    // Indexed by the numeric value of the event's kind, so the names must stay in the order of
    // that enum; a kind past the fifth would read beyond the table.
    static const char* const kNames[] = {"enter", "leave", "move", "press", "release"};
    // The casts cut the fraction towards zero, which keeps the entries free of decimals.
    log_->push_back(name_ + " " + kNames[static_cast<int>(event.kind)] + " " + std::to_string(static_cast<int>(event.x)) +
                    "," + std::to_string(static_cast<int>(event.y)));
  }

 private:
  double r_, g_, b_;
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(UIWindow, ControlsAreDrawnClippedToTheirFramesInTheirOrder) {
  RecordingBackend backend;
  Window window(&backend, "Installer", 40, 30);
  std::vector<std::string> log;
  // Covers the whole window in blue, so that every pixel the controls leave alone has a known
  // colour.
  window.AddImageView(0, 0, Filled(40, 30, 0, 0, 1));
  auto lower = std::make_shared<Swatch>(5, 5, 10, 10, 1, 0, 0, "lower", &log);
  auto upper = std::make_shared<Swatch>(10, 10, 10, 10, 0, 1, 0, "upper", &log);
  window.AddControl(lower);
  window.AddControl(upper);
  EXPECT_EQ(lower->Owner(), &window);

  std::unique_ptr<Image> shot = window.Snapshot();
  // The frames cover 5 to 14 and 10 to 19 on both axes, so they overlap from 10 to 14. The control
  // added last is drawn last.
  struct Case {
    int x, y;
    uint32_t pixel;
  } cases[] = {{6, 6, 0xFFFF0000u},    // the lower control alone
               {12, 12, 0xFF00FF00u},  // both: the upper one is on top
               {4, 4, 0xFF0000FFu},    // outside every frame: the image view
               {25, 25, 0xFF0000FFu}}; // beyond the upper control's frame: clipped
  for (const Case& c : cases) EXPECT_EQ(shot->PixelAt(c.x, c.y), c.pixel) << c.x << "," << c.y;

  // Hiding the upper control uncovers the lower one at (12, 12), where both frames overlap.
  upper->SetHidden(true);
  EXPECT_EQ(window.Snapshot()->PixelAt(12, 12), 0xFFFF0000u);
}

TEST(UIWindow, TheMouseGoesToTheTopmostVisibleControlInItsOwnCoordinates) {
  RecordingBackend backend;
  Window window(&backend, "Installer", 40, 30);
  std::vector<std::string> log;
  auto lower = std::make_shared<Swatch>(5, 5, 10, 10, 1, 0, 0, "lower", &log);
  auto upper = std::make_shared<Swatch>(10, 10, 10, 10, 0, 1, 0, "upper", &log);
  window.AddControl(lower);
  window.AddControl(upper);
  window.HandleMouse(MouseEvent::Kind::kMove, 6, 6);
  window.HandleMouse(MouseEvent::Kind::kPress, 12, 13);
  window.HandleMouse(MouseEvent::Kind::kRelease, 30, 25);  // released outside every control
  upper->SetHidden(true);
  window.HandleMouse(MouseEvent::Kind::kPress, 12, 13);  // the hidden control takes nothing
  window.HandleMouse(MouseEvent::Kind::kLeave, 0, 0);
  // Positions are relative to the control's corner: (12, 13) is 7,8 in the lower one at (5, 5) and
  // 2,3 in the upper one at (10, 10). Crossing a border sends a leave to the old control before
  // the enter to the new one. A press does not capture the mouse: the release at (30, 25) reaches
  // the upper control only as "leave 20,15". After the hiding, the next press first enters the
  // lower control.
  const std::vector<std::string> expected = {"lower enter 1,1", "lower move 1,1",  "lower leave 7,8",
                                             "upper enter 2,3", "upper press 2,3", "upper leave 20,15",
                                             "lower enter 7,8", "lower press 7,8", "lower leave -5,-5"};
  EXPECT_EQ(log, expected);
}

TEST(UIWindow, KeysGoToTheWindowThenToTheApplicationMenu) {
  RecordingBackend backend;
  Window window(&backend, "Installer", 40, 30);
  std::string ran;
  Kestrune::UI::Menu menu = Kestrune::UI::MakeApplicationMenu(nullptr, [&] { ran += "quit "; }, nullptr, nullptr);
  bool busy = false;
  // Captures the flag by reference, so each case below can enable or disable the menu's items
  // without building a new menu.
  menu.SetValidator([&busy](const Kestrune::UI::MenuItem&) { return !busy; });
  Kestrune::UI::SetApplicationMenu(&menu);
  window.SetKeyHandler([&](const KeyInput& key) {
    // Returning false passes the key on to the application menu; returning true ends its way here.
    if (key.key != '\r') return false;
    ran += "return ";
    return true;
  });
  struct Case {
    uint32_t key;
    bool control;
    bool busy;
    bool handled;
  } cases[] = {
      {'\r', false, false, true},  // the window's own handler
      {'q', false, false, false},  // no Ctrl: not a shortcut
      {'q', true, false, true},    // the menu's Quit
      {'x', true, false, false},   // no item has it
      {'q', true, true, true},     // disabled while busy: the beep, and nothing runs
  };
  for (const Case& c : cases) {
    busy = c.busy;
    EXPECT_EQ(window.HandleKey(KeyInput{c.key, c.control}), c.handled) << c.key << c.control << c.busy;
  }
  // Quit appears once although Ctrl+Q was pressed twice: the second press came while the validator
  // said no.
  EXPECT_EQ(ran, "return quit ");
  // Only the disabled shortcut beeps. Ctrl+X, which matches no item, stays silent and is reported
  // as not handled.
  EXPECT_EQ(std::count(backend.log.begin(), backend.log.end(), "beep"), 1);
  // Handling keys is what made this the key window; the test makes no other call for it.
  EXPECT_EQ(Kestrune::UI::GetKeyWindow(), &window);
  // The menu is a local of this test and the registration is global, so it is taken back before
  // the menu goes out of scope.
  Kestrune::UI::SetApplicationMenu(nullptr);
}

TEST(UIWindow, TheCloseBoxCallsItsHandlerAndNeverClosesTheWindow) {
  RecordingBackend backend;
  Window window(&backend, "Installer", 40, 30);
  window.SetVisible(true);
  EXPECT_FALSE(window.HasCloseBox());
  EXPECT_FALSE(window.PressCloseBox());
  int presses = 0;
  // Setting a handler is what gives the window its close box; before this, a press was refused
  // with false.
  window.SetCloseHandler([&] { ++presses; });
  EXPECT_TRUE(window.HasCloseBox());
  EXPECT_TRUE(window.PressCloseBox());
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(window.IsVisible());
  // A handler that replaces itself while it runs.
  window.SetCloseHandler([&] { window.SetCloseHandler(nullptr); });
  // The press still counts as handled although its handler is gone by the time it returns. The
  // running closure must survive being replaced in the middle of its own call.
  EXPECT_TRUE(window.PressCloseBox());
  EXPECT_FALSE(window.HasCloseBox());
}

TEST(UIWindow, AKeyWindowThatIsDestroyedIsForgotten) {
  RecordingBackend backend;
  {
    Window window(&backend, "Sheet", 10, 10);
    window.HandleKey(KeyInput{'a', false});
    EXPECT_EQ(Kestrune::UI::GetKeyWindow(), &window);
  }
  // The global key window must not keep pointing at a window that has been destroyed.
  EXPECT_EQ(Kestrune::UI::GetKeyWindow(), nullptr);
}

}  // namespace
