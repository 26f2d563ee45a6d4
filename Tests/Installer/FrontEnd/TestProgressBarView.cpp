// The skinned progress bar's geometry on the recording canvas (fill, split, parts of both images,
// step tables, stages, markers, caption) and one Cairo drawing checked at the split.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <limits>
#include <memory>

#include "FrontEnd/ProgressBarView.h"

using Kestrune::UI::Color;
using Kestrune::UI::Image;
using Kestrune::UI::RecordingCanvas;
using Kestrune::UI::Rect;

namespace {

// Makes a one-colour image, so a drawn pixel tells which image it came from. The flush completes
// pending drawing before the surface's pixels are read directly.
std::shared_ptr<Image> Solid(int width, int height, double r, double g, double b) {
  std::shared_ptr<Image> image = Image::Blank(width, height);
  cairo_t* cr = cairo_create(image->Surface());
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image->Surface());
  return image;
}

// The progress sheet's bar: range 0 to 1, spaces 13 and 11, a 300-wide full image.
struct SheetBar {
  // The two spaces take 24 of the 300 points, which leaves 276 for the moving fill. The body runs
  // after the members below are built, so the images exist when they are handed over.
  SheetBar() {
    bar.SetRange(0.0, 1.0);
    bar.SetSpace(13.0f, 11.0f);
    bar.SetProgressImage(full, empty);
  }
  // Red for the full part and blue for the empty one; the pixel test tells the two sides of the
  // split by these colours.
  std::shared_ptr<Image> full = Solid(300, 20, 1, 0, 0);
  std::shared_ptr<Image> empty = Solid(300, 20, 0, 0, 1);
  QVProgress bar{0, 0, 300, 20};
};

TEST(QVProgress, FillAndSplitFollowThePositionClampedToTheRange) {
  struct Case {
    double min, max, pos;
    float fill, split;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The fill is 276 times the fraction of the range covered, and the split is the fill plus the
  // left space, cut to a whole number: 0.333 gives 91.908, then 104.908, then 104. NaN counts as
  // the minimum.
  const Case cases[] = {
      {0.0, 1.0, 0.5, 138.0f, 151.0f},   // 276 x 0.5 + 13
      {0.0, 1.0, 0.0, 0.0f, 13.0f},      // at the minimum: only the left inset
      {0.0, 1.0, 1.0, 276.0f, 289.0f},
      {0.0, 1.0, 0.333, 91.908f, 104.0f},  // cut towards zero
      {0.0, 1.0, 1.5, 276.0f, 289.0f},   // beyond the maximum: drawn at the maximum
      {0.0, 1.0, -2.0, 0.0f, 13.0f},     // below the minimum: drawn at the minimum
      {0.0, 1.0, nan, 0.0f, 13.0f},
      {1.0, 1.0, 1.0, 0.0f, 13.0f},      // an empty range draws no fill
      {2.0, 1.0, 1.5, 0.0f, 13.0f},      // so does a reversed one
  };
  for (const Case& c : cases) {
    // A fresh bar for every case, so no range or position carries over from the row before.
    SheetBar s;
    s.bar.SetRange(c.min, c.max);
    s.bar.setDoubleValue(c.pos);
    const QVProgress::BarLayout layout = s.bar.Layout(s.bar.Bounds());
    EXPECT_NEAR(layout.fill, c.fill, 0.01) << c.pos;
    EXPECT_EQ(layout.split, c.split) << c.pos;
    RecordingCanvas canvas;
    s.bar.DrawRect(canvas, s.bar.Bounds());
    const auto parts = canvas.Of(RecordingCanvas::Kind::ImagePart);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].image, s.full.get());
    // Source and destination have the same width and the empty part starts where the full one
    // ends, so the images are neither stretched nor overlapped and leave no gap: at 0.5, 151 and
    // 149 make 300.
    EXPECT_EQ(parts[0].source.width, c.split);
    EXPECT_EQ(parts[0].dest.width, c.split);
    EXPECT_EQ(parts[1].image, s.empty.get());
    EXPECT_EQ(parts[1].source.x, c.split);
    EXPECT_EQ(parts[1].source.width, 300.0 - c.split);
    EXPECT_EQ(parts[1].dest.x, c.split);
    EXPECT_EQ(parts[0].dest.height, 20.0);
  }
}

TEST(QVProgress, TheSheetsBarAtHalfDraws151FullAnd149Empty) {
  SheetBar s;
  s.bar.setDoubleValue(0.5);
  RecordingCanvas canvas;
  s.bar.DrawRect(canvas, s.bar.Bounds());
  const auto parts = canvas.Of(RecordingCanvas::Kind::ImagePart);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].dest.width, 151.0);
  EXPECT_EQ(parts[1].dest.width, 149.0);
}

TEST(QVProgress, NoFullImageDrawsNothingAndNoEmptyImageOnlyTheFill) {
  // No spaces are set here, so the fill can use the whole width and half the range ends at 150,
  // not at 151 as on the sheet's bar.
  QVProgress bar(0, 0, 300, 20);
  bar.SetRange(0.0, 1.0);
  bar.setDoubleValue(0.5);
  RecordingCanvas nothing;
  bar.DrawRect(nothing, bar.Bounds());
  EXPECT_TRUE(nothing.calls.empty());
  bar.SetProgressImage(Solid(300, 20, 1, 0, 0), nullptr);
  RecordingCanvas fillOnly;
  bar.DrawRect(fillOnly, bar.Bounds());
  ASSERT_EQ(fillOnly.calls.size(), 1u);
  EXPECT_EQ(fillOnly.calls[0].dest.width, 150.0);
}

TEST(QVProgress, StepTableChoosesTheFillWidth) {
  static const int kSteps[] = {0, 40, 90, 150, 280};
  struct Case {
    double pos;
    float fill;
  };
  // The fraction of the range picks an entry among the four gaps between five steps, rounded down:
  // 25 gives 1 and a width of 40, 99 gives 3.96, so entry 3 and 150. The last width needs the full
  // 100, and positions outside the range use the nearest end.
  const Case cases[] = {{0.0, 0.0f}, {10.0, 0.0f}, {25.0, 40.0f}, {50.0, 90.0f}, {99.0, 150.0f}, {100.0, 280.0f},
                        {250.0, 280.0f}, {-5.0, 0.0f}};
  for (const Case& c : cases) {
    // No range is set, so the positions count on the default one from 0 to 100.
    QVProgress bar(0, 0, 300, 20);
    bar.SetProgressImage(Solid(300, 20, 1, 0, 0), nullptr);
    bar.setSteps(kSteps, 5);
    bar.setDoubleValue(c.pos);
    EXPECT_EQ(bar.Layout(bar.Bounds()).fill, c.fill) << c.pos;
  }
  QVProgress bar(0, 0, 300, 20);
  bar.SetProgressImage(Solid(300, 20, 1, 0, 0), nullptr);
  bar.setSteps(kSteps, 5);
  bar.resetSteps();
  bar.setDoubleValue(50.0);
  EXPECT_EQ(bar.Layout(bar.Bounds()).fill, 150.0f);  // linear again
}

TEST(QVProgress, StagesChooseTheirImagePairsAndStageElevenIsIgnored) {
  SheetBar s;
  std::vector<std::shared_ptr<Image>> fulls, empties;
  for (int stage = 0; stage < 3; ++stage) {
    fulls.push_back(Solid(300, 20, 0, 1, 0));
    empties.push_back(Solid(300, 20, 0, 0.5, 0));
    s.bar.AddColoredBarImage(fulls.back(), empties.back());
  }
  struct Case {
    int set;
    int stage;
    const Image* full;
  };
  // One bar goes through the rows in order: 11 is refused and leaves the 1 set just before. Stages
  // 9 and 10 are kept although no pair was added for them, and like negative stages they draw with
  // the basic images.
  const Case cases[] = {
      {1, 1, fulls[1].get()},  {11, 1, fulls[1].get()}, {2, 2, fulls[2].get()},  {-1, -1, s.full.get()},
      {-7, -7, s.full.get()}, {9, 9, s.full.get()},     {10, 10, s.full.get()}, {0, 0, fulls[0].get()},
  };
  for (const Case& c : cases) {
    s.bar.SetStage(c.set);
    EXPECT_EQ(s.bar.GetStage(), c.stage) << c.set;
    EXPECT_EQ(s.bar.Layout(s.bar.Bounds()).full, c.full) << c.set;
  }
  // The last row left stage 0, so the -1 comes from the reset, which removes the stage along with
  // the added images.
  s.bar.ResetColoredBar();
  EXPECT_EQ(s.bar.GetStage(), -1);
}

TEST(QVProgress, AutomaticStageFollowsThePassedMarkers) {
  SheetBar s;
  s.bar.SetPoDAutoChange(true);
  s.bar.AddMarker(0.3, 2, true);
  s.bar.AddMarker(0.6, 5, true);
  s.bar.AddMarker(0.1, -1, true);  // a marker without a stage never chooses one
  struct Case {
    double pos;
    int stage;
  };
  // A marker counts as passed beyond its position, not at it: 0.3 gives no stage, 0.31 gives 2.
  // The positions also go backwards, from 0.7 to 0.5, so the stage is worked out anew and does not
  // stick at the highest reached.
  const Case cases[] = {{0.7, 5}, {0.5, 2}, {0.3, -1}, {0.31, 2}, {0.0, -1}};
  for (const Case& c : cases) {
    s.bar.setDoubleValue(c.pos);
    EXPECT_EQ(s.bar.GetStage(), c.stage) << c.pos;
  }
}

TEST(QVProgress, OnlyShownMarkersNotYetPassedAreDrawn) {
  SheetBar s;
  // A marker stands at 13 + 276 times its position and is compared with the split, here 151. The
  // hidden one at 0.8 would stand at 233.8, ahead of the fill, so its flag alone keeps it out.
  s.bar.AddMarker(0.3, 2, true);   // passed at 0.5: x 95.8 < 151
  s.bar.AddMarker(0.6, 4, true);   // ahead: x 178.6
  s.bar.AddMarker(0.8, 5, false);  // hidden
  s.bar.AddMarker(1.0, 7, true);   // ahead: x 289
  s.bar.setDoubleValue(0.5);
  RecordingCanvas hidden;
  s.bar.DrawRect(hidden, s.bar.Bounds());
  EXPECT_TRUE(hidden.Of(RecordingCanvas::Kind::Line).empty());  // markers not switched on
  s.bar.ShowMarkers(true);
  RecordingCanvas canvas;
  s.bar.DrawRect(canvas, s.bar.Bounds());
  const auto lines = canvas.Of(RecordingCanvas::Kind::Line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NEAR(lines[0].from.x, 178.6, 1e-9);
  // The line is 8 long and centred in the 20-high bar, so it runs from 6 to 14.
  EXPECT_EQ(lines[0].from.y, 6.0);
  EXPECT_EQ(lines[0].to.y, 14.0);
  EXPECT_EQ(lines[0].color, Color::Yellow());
  EXPECT_EQ(lines[1].from.x, 289.0);
  EXPECT_EQ(lines[1].color, Color::White());
}

TEST(QVProgress, MarkerColoursByStage) {
  const std::pair<int, Color> cases[] = {{2, Color::Red()},   {4, Color::Yellow()}, {5, Color::Green()},
                                         {0, Color::White()}, {-1, Color::White()}, {3, Color::White()}};
  for (const auto& [stage, color] : cases) EXPECT_EQ(QVProgress::MarkerColor(stage), color) << stage;
  // A default marker sits at 0 but is clear and not shown, which sets it apart from a real marker
  // without a stage, whose colour is white.
  MarkerItem none;
  EXPECT_EQ(none.position(), 0.0);
  EXPECT_EQ(none.color(), Color::Clear());
  EXPECT_EQ(none.Stage(), -1);
  EXPECT_FALSE(none.show());
}

TEST(QVProgress, CaptionIsCentredOnTheImage) {
  SheetBar s;
  s.bar.setText("abc", Color::White());
  RecordingCanvas canvas;  // 7 per character, 14 high
  s.bar.DrawRect(canvas, s.bar.Bounds());
  const auto texts = canvas.Of(RecordingCanvas::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  // Three characters of 7 make 21, so the text starts half of that, 10.5, left of the middle at
  // 150; its height of 14 puts it 7 above the middle at 10.
  EXPECT_EQ(texts[0].from.x, 150.0 - 10.5);
  EXPECT_EQ(texts[0].from.y, 10.0 - 7.0);
  EXPECT_EQ(texts[0].color, Color::White());
}

TEST(QVProgress, FillRectangleBetweenTwoPositions) {
  SheetBar s;
  s.bar.SetSpacetop(2.0f, 3.0f);
  // Covers the stretch from the older position to the newer one: 0.25 lies at 13 + 69 = 82 and 0.5
  // at 151, a width of 69. The top and bottom spaces of 2 and 3 leave 15 of the height of 20.
  const Rect moved = s.bar.calcRectwithLast(0.5, 0.25);
  EXPECT_EQ(moved.x, 82.0);
  EXPECT_EQ(moved.width, 69.0);
  EXPECT_EQ(moved.y, 2.0);
  EXPECT_EQ(moved.height, 15.0);
  // Without an image there is nothing to measure, so the whole bounds come back whatever the two
  // positions.
  QVProgress bare(0, 0, 40, 10);
  const Rect bounds = bare.calcRectwithLast(0.0, 1.0);
  EXPECT_EQ(bounds.width, 40.0);
  EXPECT_EQ(bounds.height, 10.0);
}

TEST(QVProgress, AHiddenBarIsOnlyMarkedDirty) {
  SheetBar s;
  s.bar.SetHidden(true);
  // Read after hiding, so a request made by SetHidden itself would not be counted against
  // ShowMarkers.
  const uint64_t hiddenAt = s.bar.DisplayRequests();
  s.bar.ShowMarkers(true);
  EXPECT_TRUE(s.bar.IsDirty());
  EXPECT_EQ(s.bar.DisplayRequests(), hiddenAt);
  s.bar.SetHidden(false);
  // Once the bar is visible again, drawing takes up the change noted while it was hidden and
  // clears the mark.
  s.bar.drawBar();
  EXPECT_FALSE(s.bar.IsDirty());
}

TEST(QVProgress, CairoDrawingSplitsTheImagesAtTheComputedColumn) {
  SheetBar s;
  s.bar.setDoubleValue(0.5);
  const std::unique_ptr<Image> drawn = s.bar.Render();
  ASSERT_NE(drawn, nullptr);
  // Pixels read as alpha, red, green, blue. With the split at 151, column 150 is the last red one
  // and 151 the first blue one, so a shift by a single column fails; 0 and 299 check that both
  // ends are covered.
  EXPECT_EQ(drawn->PixelAt(0, 10), 0xFFFF0000u);
  EXPECT_EQ(drawn->PixelAt(150, 10), 0xFFFF0000u);
  EXPECT_EQ(drawn->PixelAt(151, 10), 0xFF0000FFu);
  EXPECT_EQ(drawn->PixelAt(299, 10), 0xFF0000FFu);
}

}  // namespace
