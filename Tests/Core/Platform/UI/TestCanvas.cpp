// The canvas of custom views: texts made valid UTF-8 and cut on character boundaries, image parts
// drawn by Cairo where they belong, and the recording canvas's records.
#include <gtest/gtest.h>

#include <cairo.h>

#include <memory>
#include <string>

#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/Canvas.h"

using namespace Kestrune::UI;

namespace {

TEST(CanvasText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(MakeValidUtf8("plain"), "plain");
  EXPECT_EQ(MakeValidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, so
  // "\xFFb" would be read as one escape that is too large for a char.
  EXPECT_EQ(MakeValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // E2 82 are the first two bytes of a three-byte character. Each stray byte gets a replacement
  // character of its own (EF BF BD), so two appear.
  EXPECT_EQ(MakeValidUtf8("cut\xE2\x82"), "cut\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CanvasText, CutsNeverSplitACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    size_t max;
    std::string cut;
  };
  // The limit counts bytes, and the euro sign takes three. "a" plus euro is 4 bytes: a limit of 3
  // would end inside the sign, so only "a" stays, while 4 keeps both. Two euro signs are 6 bytes,
  // so a limit of 5 falls back to the first sign.
  const Case cases[] = {{"abc", 5, "abc"}, {"abc", 1, "a"}, {"a" + euro, 3, "a"}, {"a" + euro, 4, "a" + euro},
                        {euro + euro, 5, euro}, {"", 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.cut) << c.max;
}

std::shared_ptr<Image> Halves() {
  // Left half red, right half green, 10 x 4.
  std::shared_ptr<Image> image = Image::Blank(10, 4);
  cairo_t* cr = cairo_create(image->Surface());
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 0, 5, 4);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_rectangle(cr, 5, 0, 5, 4);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Drawing still pending in Cairo has to reach the surface's memory before anything reads the
  // pixels directly.
  cairo_surface_flush(image->Surface());
  return image;
}

TEST(CairoCanvas, ImagePartsLandInTheirRectangleOnly) {
  const std::shared_ptr<Image> source = Halves();
  std::unique_ptr<Image> target = Image::Blank(30, 4);
  cairo_t* cr = cairo_create(target->Surface());
  CairoCanvas canvas(cr);
  // The right half of the source at x 20..25; a part beyond the image's edge draws only what exists.
  canvas.DrawImagePart(*source, Rect{5, 0, 5, 4}, Rect{20, 0, 5, 4});
  canvas.DrawImagePart(*source, Rect{0, 0, 5, 4}, Rect{0, 0, 5, 4});
  // The part asks for source columns 8 to 17, but the image ends at column 9. Two green columns
  // land at x 10 and 11, unstretched, and the rest of the destination stays untouched.
  canvas.DrawImagePart(*source, Rect{8, 0, 10, 4}, Rect{10, 0, 10, 4});
  canvas.DrawImagePart(*source, Rect{0, 0, 0, 4}, Rect{26, 0, 4, 4});  // empty part: nothing
  cairo_destroy(cr);
  cairo_surface_flush(target->Surface());
  // Pixels read as alpha, red, green, blue from the top byte down: 0xFFFF0000 is opaque red, and 0
  // is a pixel nothing was drawn on.
  EXPECT_EQ(target->PixelAt(0, 1), 0xFFFF0000u);
  EXPECT_EQ(target->PixelAt(4, 1), 0xFFFF0000u);
  EXPECT_EQ(target->PixelAt(5, 1), 0u);
  EXPECT_EQ(target->PixelAt(10, 1), 0xFF00FF00u);
  EXPECT_EQ(target->PixelAt(11, 1), 0xFF00FF00u);
  EXPECT_EQ(target->PixelAt(12, 1), 0u);  // past the source's edge
  EXPECT_EQ(target->PixelAt(20, 1), 0xFF00FF00u);
  EXPECT_EQ(target->PixelAt(24, 1), 0xFF00FF00u);
  EXPECT_EQ(target->PixelAt(25, 1), 0u);
  EXPECT_EQ(target->PixelAt(27, 1), 0u);
}

TEST(CairoCanvas, TextsOfAnyBytesAreMeasuredAndDrawn) {
  std::unique_ptr<Image> target = Image::Blank(200, 40);
  cairo_t* cr = cairo_create(target->Surface());
  CairoCanvas canvas(cr);
  const Size valid = canvas.MeasureText("Install", "Sans 12");
  const Size invalid = canvas.MeasureText("Inst\xFF\xFE", "Sans 12");
  EXPECT_GT(valid.width, 0.0);
  EXPECT_GT(invalid.width, 0.0);
  // C3 opens a two-byte character but a space follows it. No pixel is compared here; the test only
  // needs the call to return, with an empty font name as well.
  canvas.DrawText("bad \xC3 text", "", Color::White(), Point{2, 2});
  cairo_destroy(cr);
  SUCCEED();
}

// The handlers append to one string, so a single comparison checks both the order of the events
// and the x they were given.
class Square : public CustomView {
 public:
  Square() : CustomView(3, 4, 6, 6) {}
  void DrawRect(Canvas& canvas, const Rect& bounds) const override {
    canvas.FillRect(bounds, Color::Red());
    canvas.DrawLine(Point{0, 0}, Point{6, 6}, Color::White(), 1.0);
  }
  void MouseEntered() override { events += "enter "; }
  void MouseExited() override { events += "leave "; }
  void MouseDown(const Point& p) override { events += "down" + std::to_string(static_cast<int>(p.x)) + " "; }
  void MouseUp(const Point& p) override { events += "up" + std::to_string(static_cast<int>(p.x)) + " "; }
  std::string events;
};

TEST(CustomView, DrawsThroughEitherCanvasAndGetsPointerEvents) {
  Square view;
  RecordingCanvas recording;
  view.DrawRect(recording, view.Bounds());
  ASSERT_EQ(recording.calls.size(), 2u);
  EXPECT_EQ(recording.calls[0].kind, RecordingCanvas::Kind::Fill);
  EXPECT_EQ(recording.calls[0].dest.width, 6.0);
  EXPECT_EQ(recording.calls[1].kind, RecordingCanvas::Kind::Line);
  const std::unique_ptr<Image> image = view.Render();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Width(), 6);
  // The top right corner lies well off the diagonal line, so it still shows the fill.
  EXPECT_EQ(image->PixelAt(5, 0), 0xFFFF0000u);

  view.OnMouse(MouseEvent{MouseEvent::Kind::kEnter, 1, 1});
  view.OnMouse(MouseEvent{MouseEvent::Kind::kPress, 2, 1});
  // Square has no handler for moves, so this event must leave no trace in the string.
  view.OnMouse(MouseEvent{MouseEvent::Kind::kMove, 3, 1});
  view.OnMouse(MouseEvent{MouseEvent::Kind::kRelease, 4, 1});
  view.OnMouse(MouseEvent{MouseEvent::Kind::kLeave, 9, 1});
  EXPECT_EQ(view.events, "enter down2 up4 leave ");
  // Compared with the count just before, since earlier steps may already have asked for a redraw.
  const uint64_t before = view.DisplayRequests();
  view.SetNeedsDisplay();
  EXPECT_EQ(view.DisplayRequests(), before + 1);
}

TEST(RecordingCanvas, MeasuresCharactersNotBytes) {
  RecordingCanvas canvas;
  // Three characters in four bytes: 21 is 7 for each character, where counting bytes would give
  // 28. An empty text still has the height of a line.
  EXPECT_EQ(canvas.MeasureText("ab\xC3\xA9", "").width, 21.0);
  EXPECT_EQ(canvas.MeasureText("", "").height, 14.0);
}

}  // namespace
