// The four-image button over synthetic pointer events, its image names in the skin, its classic
// mode, and the link button.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FrontEnd/ImageButton.h"
#include "Platform/UI/OpenExternal.h"

using Kestrune::UI::Image;
using Kestrune::UI::MouseEvent;
using Kestrune::UI::RecordingCanvas;

namespace {

// A skin of named blank pictures; every name asked for is written down.
class FakeSkin {
 public:
  // Widths start at 10 and grow by one per name, so a button's width tells which picture sized it.
  // The loader notes a name before looking it up, so misses are recorded too. It captures this
  // object, which therefore must not be moved or copied while it is installed.
  explicit FakeSkin(std::vector<std::string> present) {
    int width = 10;
    for (const std::string& name : present) pictures_[name] = Image::Blank(width++, 8);
    SetSkinImageLoaderForTesting([this](const std::string& name) -> ButtonImage {
      asked.push_back(name);
      auto it = pictures_.find(name);
      return it != pictures_.end() ? it->second : nullptr;
    });
  }
  // The loader points into this object, so it is taken out before the members are destroyed.
  ~FakeSkin() { SetSkinImageLoaderForTesting(nullptr); }
  // An unknown name gives null, and operator[] leaves an empty entry behind for it. The raw
  // pointer is good for identity checks while the skin holds the picture.
  const Image* Get(const std::string& name) { return pictures_[name].get(); }
  std::vector<std::string> asked;

 private:
  std::map<std::string, ButtonImage> pictures_;
};

// Holds both the off and the normal picture, so a test can tell which of the two the button took.
const std::vector<std::string> kOkSet = {"btn_ok_off.png", "btn_ok_normal.png", "btn_ok_over.png", "btn_ok_down.png",
                                         "btn_ok_disabled.png"};

// The point stays at 1, 1 even for kLeave: the kind of event, not the position, says where the
// pointer is.
void Send(RolloverImageButton& button, MouseEvent::Kind kind) { button.OnMouse(MouseEvent{kind, 1, 1}); }

TEST(RolloverImageButton, OffIsLookedForBeforeNormal) {
  {
    // Each block has its own skin, destroyed before the next is made, because there is a single
    // loader slot and a skin's destructor clears it.
    FakeSkin skin(kOkSet);
    RolloverImageButton button(5, 6, 1, 1);
    button.setImageswithFilename("btn_ok");
    // The normal name is missing from the list: once the off picture is found, it is not asked
    // for.
    EXPECT_EQ(skin.asked, (std::vector<std::string>{"btn_ok_off.png", "btn_ok_over.png", "btn_ok_down.png",
                                                   "btn_ok_disabled.png"}));
    EXPECT_EQ(button.CurrentImage(), skin.Get("btn_ok_off.png"));
    EXPECT_TRUE(button.autoRelease());
    // Sized to the normal image, origin kept.
    EXPECT_EQ(button.X(), 5);
    EXPECT_EQ(button.Width(), 10);
    EXPECT_EQ(button.Height(), 8);
  }
  {
    FakeSkin skin({"btn_ok_normal.png", "btn_ok_over.png"});
    RolloverImageButton button(0, 0, 1, 1);
    button.setImageswithFilename("btn_ok");
    // Here the off picture is absent, so the normal one is tried next. The missing down and
    // disabled pictures do not stop the loading.
    EXPECT_EQ(skin.asked, (std::vector<std::string>{"btn_ok_off.png", "btn_ok_normal.png", "btn_ok_over.png",
                                                   "btn_ok_down.png", "btn_ok_disabled.png"}));
    EXPECT_EQ(button.CurrentImage(), skin.Get("btn_ok_normal.png"));
  }
  {
    FakeSkin skin({"b_off.bmp", "b_over.bmp", "b_down.bmp"});
    RolloverImageButton button(0, 0, 1, 1);
    button.setImageswithBMPFilename("b");
    // This set has no disabled file of its own; the off picture is asked for a second time to fill
    // that place.
    EXPECT_EQ(skin.asked, (std::vector<std::string>{"b_off.bmp", "b_over.bmp", "b_down.bmp", "b_off.bmp"}));
    button.setEnabled(false);
    EXPECT_EQ(button.CurrentImage(), skin.Get("b_off.bmp"));  // the disabled picture is the normal one
  }
  {
    FakeSkin skin({"c_off.gif"});
    RolloverImageButton button(0, 0, 1, 1);
    // The extension is given without its dot.
    button.setImageswithFilenameAndExt("c", "gif");
    EXPECT_EQ(skin.asked.front(), "c_off.gif");
    EXPECT_EQ(button.CurrentImage(), skin.Get("c_off.gif"));
  }
}

TEST(RolloverImageButton, ImageFollowsTheStateTable) {
  FakeSkin skin(kOkSet);
  const Image* normal = skin.Get("btn_ok_off.png");
  const Image* over = skin.Get("btn_ok_over.png");
  const Image* down = skin.Get("btn_ok_down.png");
  const Image* disabled = skin.Get("btn_ok_disabled.png");
  using K = MouseEvent::Kind;
  // The image is the one for the current state, the alternate the one shown while the button is
  // pressed. Both are compared by pointer, so equal-looking pictures would not pass for each
  // other.
  struct Case {
    const char* name;
    bool enabled;
    bool active;
    std::vector<K> events;
    const Image* image;
    const Image* alternate;
    int clicks;
  };
  // Being inactive merely withholds the over picture; clicks still count. After a click the normal
  // picture returns although no kLeave was sent, so the release also ends the hover. Leaving while
  // pressed drops the press without a click.
  const std::vector<Case> cases = {
      {"enabled, outside", true, true, {}, normal, down, 0},
      {"enabled and active, inside", true, true, {K::kEnter}, over, down, 0},
      {"enabled, inactive, inside", true, false, {K::kEnter}, normal, down, 0},
      {"entered then left", true, true, {K::kEnter, K::kLeave}, normal, down, 0},
      {"disabled, inside", false, true, {K::kEnter}, disabled, disabled, 0},
      {"disabled, clicked", false, true, {K::kEnter, K::kPress, K::kRelease}, disabled, disabled, 0},
      {"after a click", true, true, {K::kEnter, K::kPress, K::kRelease}, normal, down, 1},
      {"inactive still clicks", true, false, {K::kEnter, K::kPress, K::kRelease}, normal, down, 1},
      {"pressed, left, let go outside", true, true, {K::kEnter, K::kPress, K::kLeave}, normal, down, 0},
  };
  for (const Case& c : cases) {
    // A new button for each case, so no hover or press carries over from the one before.
    RolloverImageButton button(0, 0, 1, 1);
    int clicks = 0;
    button.SetAction([&]() { ++clicks; });
    button.setImageswithFilename("btn_ok");
    button.setActive(c.active);
    button.setEnabled(c.enabled);
    for (K kind : c.events) Send(button, kind);
    EXPECT_EQ(button.CurrentImage(), c.image) << c.name;
    EXPECT_EQ(button.AlternateImage(), c.alternate) << c.name;
    EXPECT_EQ(clicks, c.clicks) << c.name;
    // Holds for the whole table: each sequence that presses an enabled button ends in a release or
    // a leave.
    EXPECT_FALSE(button.IsPressed()) << c.name;
  }
}

TEST(RolloverImageButton, PressedShowsTheClickedImageAndDrawsIt) {
  FakeSkin skin(kOkSet);
  RolloverImageButton button(0, 0, 1, 1);
  button.setImageswithFilename("btn_ok");
  Send(button, MouseEvent::Kind::kEnter);
  Send(button, MouseEvent::Kind::kPress);
  // While pressed, the shown image is the alternate, not the over picture that entering had
  // selected.
  EXPECT_EQ(button.ShownImage(), skin.Get("btn_ok_down.png"));
  RecordingCanvas canvas;
  button.DrawRect(canvas, button.Bounds());
  ASSERT_EQ(canvas.calls.size(), 1u);
  EXPECT_EQ(canvas.calls[0].image, skin.Get("btn_ok_down.png"));
}

TEST(RolloverImageButton, KeyboardPressRunsTheActionOnlyWhenEnabled) {
  // No skin is set up here: a keyboard press needs no pictures and no pointer.
  RolloverImageButton button(0, 0, 1, 1);
  int clicks = 0;
  button.SetAction([&]() { ++clicks; });
  EXPECT_TRUE(button.PerformClick());
  button.setEnabled(false);
  EXPECT_FALSE(button.PerformClick());
  EXPECT_EQ(clicks, 1);
  // The action may change the button (Stop becoming OK).
  button.setEnabled(true);
  // The first click runs an action that replaces itself, so the button must cope with its action
  // changing during the call. That click leaves the count at 1; the second runs the new action and
  // makes it 11.
  button.SetAction([&]() { button.SetAction([&]() { clicks += 10; }); });
  button.PerformClick();
  button.PerformClick();
  EXPECT_EQ(clicks, 11);
}

TEST(RolloverImageButton, WithoutANormalImageItIsSizedZeroAndDrawsNothing) {
  FakeSkin skin({});
  // Starts at 50 by 20, so the zeros below show that the size was really reset and not just left
  // alone.
  RolloverImageButton button(3, 4, 50, 20);
  button.setImageswithFilename("missing");
  EXPECT_EQ(button.Width(), 0);
  EXPECT_EQ(button.Height(), 0);
  RecordingCanvas canvas;
  button.DrawRect(canvas, button.Bounds());
  EXPECT_TRUE(canvas.calls.empty());
}

TEST(RolloverImageButton, GroupImagesAreNotAutoReleasedAndTrackingIsRenewed) {
  RolloverImageButton button(0, 0, 1, 1);
  ButtonImageGroup group;
  group.normal = Image::Blank(4, 4);
  group.disabled = Image::Blank(4, 4);
  // Turned on first, so that finding it off afterwards is the work of setImages.
  button.setAutoRelease(true);
  const int before = button.TrackingRectTag();
  button.setImages(group);
  EXPECT_FALSE(button.autoRelease());
  // A new tag means the tracking area was set up again when the images were replaced; a leave
  // event renews it too, as checked below.
  EXPECT_NE(button.TrackingRectTag(), before);
  EXPECT_EQ(button.CurrentImage(), group.normal.get());
  const int entered = button.TrackingRectTag();
  Send(button, MouseEvent::Kind::kLeave);
  EXPECT_NE(button.TrackingRectTag(), entered);
}

TEST(RolloverImageButton, ClassicModeDrawsItsTitle) {
  RolloverImageButton button(0, 0, 80, 24);
  button.SetClassic(true);
  button.SetTitle("OK");
  RecordingCanvas canvas;
  button.DrawRect(canvas, button.Bounds());
  // Filtered by kind, so other drawing calls in classic mode would not disturb the count.
  const auto texts = canvas.Of(RecordingCanvas::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "OK");
  // The middle of the 80-wide button is 40 and the text begins 7 to the left of it, at 33.
  EXPECT_EQ(texts[0].from.x, 40.0 - 7.0);
}

std::vector<std::string>& Opened() {
  static std::vector<std::string> opened;
  return opened;
}
// Notes the address and reports success, so the test never starts a real browser.
bool RecordOpen(const std::string& address) {
  Opened().push_back(address);
  return true;
}

TEST(URLButton, OpensOnlyAnAllowedAddressWhenItHasOne) {
  // The opener is shared by the whole process; the previous one is kept and put back at the end.
  Kestrune::UI::ExternalOpener previous = Kestrune::UI::SetExternalOpenerForTesting(&RecordOpen);
  Opened().clear();
  URLButton button(0, 0, 10, 10);
  button.setTitleAsURL("Support");
  EXPECT_EQ(button.TitleColor(), URLButton::kLinkColor);
  EXPECT_GT(button.Width(), 0);
  EXPECT_FALSE(button.clicked());  // no address: nothing
  // A press followed by a release is a full click, which takes the same path as clicked() and also
  // opens nothing without an address.
  button.OnMouse(MouseEvent{MouseEvent::Kind::kPress, 1, 1});
  button.OnMouse(MouseEvent{MouseEvent::Kind::kRelease, 1, 1});
  EXPECT_TRUE(Opened().empty());
  // A file address is refused: clicked() returns false and the opener is not reached.
  button.setURL("file:///etc/passwd");
  EXPECT_FALSE(button.clicked());
  button.setURL("https://support.example.test/");
  button.OnMouse(MouseEvent{MouseEvent::Kind::kPress, 1, 1});
  button.OnMouse(MouseEvent{MouseEvent::Kind::kRelease, 1, 1});
  // One entry in the list also proves that the earlier attempts, with no address and with the
  // refused one, never got as far as the opener.
  EXPECT_EQ(Opened(), (std::vector<std::string>{"https://support.example.test/"}));
  EXPECT_STREQ(button.Cursor(), "pointer");
  RecordingCanvas canvas;
  button.DrawRect(canvas, button.Bounds());
  ASSERT_EQ(canvas.Of(RecordingCanvas::Kind::Line).size(), 1u);  // the underline
  Kestrune::UI::SetExternalOpenerForTesting(previous);
}

}  // namespace
