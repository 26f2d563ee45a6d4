// QVProgress: the skinned progress bar. It draws the "full" bar image up to the position and the
// "empty" image after it, optionally a centred caption, per-stage image pairs, a table of fill widths
// in place of a linear fill, and coloured markers at positions not yet passed.
//
// What is drawn where is computed by Layout() from the view's state alone, so the geometry is tested
// without a display; DrawRect draws that layout through a canvas. Coordinates: origin at the view's
// top-left, y downwards (every shape here is symmetric in height, so it reads the same either way).
//
// An empty or reversed range draws no fill, and a position outside the range is drawn as the nearest
// end of it: no width is ever negative or not a number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Canvas.h"

// One marker of the bar.
class MarkerItem {
 public:
  // Position 0.0, the clear colour, stage -1, not shown.
  MarkerItem() = default;
  MarkerItem(double position, const Kestrune::UI::Color& color, int stage, bool show)
      : bShow(show), pos(position), color_(color), m_Stage(stage) {}

  double position() const { return pos; }
  const Kestrune::UI::Color& color() const { return color_; }
  int Stage() const { return m_Stage; }
  bool show() const { return bShow; }

 private:
  bool bShow = false;
  double pos = 0.0;
  Kestrune::UI::Color color_ = Kestrune::UI::Color::Clear();
  int m_Stage = -1;
};

class QVProgress : public Kestrune::UI::CustomView {
 public:
  using ImagePtr = std::shared_ptr<Kestrune::UI::Image>;
  static constexpr int kMaxStage = 10;
  static constexpr double kMarkerInset = 6.0;

  QVProgress(int x, int y, int width, int height);

  const char* Kind() const override { return "progress"; }

  void SetRange(double min, double max);
  void setDoubleValue(double value) { SetProgress(value); }
  void SetProgress(double value);
  double doubleValue() const { return m_pos; }
  double maxValue() const { return m_max; }
  double minValue() const { return m_min; }
  void setText(const std::string& text, const Kestrune::UI::Color& color);
  void SetSpace(float left, float right);
  void SetSpacetop(float top, float bottom);
  void SetProgressImage(ImagePtr full, ImagePtr empty);
  // The table is the caller's and is not copied: it must outlive its use (or be reset).
  void setSteps(const int* table, int count);
  void resetSteps();
  void AddColoredBarImage(ImagePtr full, ImagePtr empty);
  void ResetColoredBar();
  // A stage above kMaxStage is ignored.
  void SetStage(int stage);
  int GetStage() const { return m_ProgressStage; }
  void AddMarker(double position, int stage, bool show);
  void ResetMarkers();
  void ShowMarkers(bool show);
  void SetPoDAutoChange(bool on) { m_bAutoChangeColor = on; }
  const std::vector<MarkerItem>& Markers() const { return markers; }
  bool IsDirty() const { return m_dirty; }

  // Redraws: a hidden view is only marked dirty.
  void drawBar();

  // The rectangle the fill covers between two positions.
  Kestrune::UI::Rect calcRectwithLast(double last, double now) const;

  // Everything one drawing does.
  struct Line {
    double x;
    Kestrune::UI::Color color;
  };
  struct BarLayout {
    const Kestrune::UI::Image* full = nullptr;   // null: nothing is drawn
    const Kestrune::UI::Image* empty = nullptr;  // null: no empty part
    double imageWidth = 0.0, imageHeight = 0.0;
    float fill = 0.0f;   // F
    float split = 0.0f;  // X
    Kestrune::UI::Rect fullSource, fullDest;
    Kestrune::UI::Rect emptySource, emptyDest;
    std::vector<Line> markers;  // markers drawn, with their x in view coordinates
  };
  BarLayout Layout(const Kestrune::UI::Rect& bounds) const;

  void DrawRect(Kestrune::UI::Canvas& canvas, const Kestrune::UI::Rect& bounds) const override;

  // The colour of a marker of the stage: 2 red, 4 yellow, 5 green, any other white.
  static Kestrune::UI::Color MarkerColor(int stage);

 private:
  // The position as a fraction of the range, 0 to 1 (0 for an empty range).
  double Fraction(double value) const;

  ImagePtr barFull;
  ImagePtr barEmpty;
  std::string m_textString;
  Kestrune::UI::Color m_textColor = Kestrune::UI::Color::Clear();
  double m_min = 0.0;
  double m_max = 100.0;
  double m_pos = 0.0;
  float m_leftspace = 0.0f;
  float m_rightspace = 0.0f;
  float m_topspace = 0.0f;
  float m_bottomspace = 0.0f;
  bool m_dirty = false;
  double m_lastpos = 0.0;
  const int* m_Steps = nullptr;
  int m_nStepCount = 0;
  bool m_bShowMarkers = false;
  bool m_bAutoChangeColor = false;
  int m_ProgressStage = -1;
  std::vector<ImagePtr> coloredBarFull;
  std::vector<ImagePtr> coloredBarEmpty;
  std::vector<MarkerItem> markers;
};
