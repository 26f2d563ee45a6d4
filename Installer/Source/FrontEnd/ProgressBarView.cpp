/*
 * Turns a position, a range, margins and skin images into a drawn progress bar. The setters store
 * state; some only mark it dirty, others ask for a redraw through drawBar or SetNeedsDisplay. Each
 * drawing calls Layout afresh, which maps positions through Fraction, picks the image pair for the
 * current stage and splits it, and DrawRect then paints the result. Automatic stage changes happen
 * only inside SetProgress, so markers added later count from the next position on.
 */
#include "FrontEnd/ProgressBarView.h"

#include <algorithm>
#include <cmath>

using Kestrune::UI::Color;
using Kestrune::UI::Rect;

QVProgress::QVProgress(int x, int y, int width, int height) : CustomView(x, y, width, height) {}

void QVProgress::SetRange(double min, double max) {
  m_min = min;
  m_max = max;
  m_dirty = true;
}

void QVProgress::SetProgress(double value) {
  m_lastpos = m_pos;
  m_pos = value;
  // The stage is worked out anew each time, so moving backwards also undoes it. Among the markers
  // passed, the last one added wins, not the furthest: with stage 4 at 0.3 and stage 5 at 0.6,
  // added in that order, 0.7 gives stage 5 and 0.5 gives stage 4. A marker exactly at the value is
  // not passed yet.
  if (m_bAutoChangeColor) {
    SetStage(-1);
    for (const MarkerItem& marker : markers) {
      if (marker.Stage() >= 0 && marker.position() < value) SetStage(marker.Stage());
    }
  }
  m_dirty = true;
  SetNeedsDisplay();
}

void QVProgress::setText(const std::string& text, const Color& color) {
  m_textString = text;
  m_textColor = color;
}

void QVProgress::SetSpace(float left, float right) {
  m_leftspace = left;
  m_rightspace = right;
  m_dirty = true;
}

void QVProgress::SetSpacetop(float top, float bottom) {
  m_topspace = top;
  m_bottomspace = bottom;
  m_dirty = true;
}

void QVProgress::SetProgressImage(ImagePtr full, ImagePtr empty) {
  barFull = std::move(full);
  barEmpty = std::move(empty);
  drawBar();
}

void QVProgress::setSteps(const int* table, int count) {
  m_Steps = table;
  m_nStepCount = table != nullptr && count > 0 ? count : 0;
}

void QVProgress::resetSteps() {
  m_Steps = nullptr;
  m_nStepCount = 0;
}

void QVProgress::AddColoredBarImage(ImagePtr full, ImagePtr empty) {
  if (full) coloredBarFull.push_back(std::move(full));
  if (empty) coloredBarEmpty.push_back(std::move(empty));
  drawBar();
}

void QVProgress::ResetColoredBar() {
  coloredBarFull.clear();
  coloredBarEmpty.clear();
  m_ProgressStage = -1;
}

void QVProgress::SetStage(int stage) {
  // Negative stages are let through, because -1 selects the plain image pair.
  if (stage > kMaxStage) return;
  m_ProgressStage = stage;
  drawBar();
}

Color QVProgress::MarkerColor(int stage) {
  switch (stage) {
    case 2: return Color::Red();
    case 4: return Color::Yellow();
    case 5: return Color::Green();
    default: return Color::White();
  }
}

void QVProgress::AddMarker(double position, int stage, bool show) {
  markers.emplace_back(position, MarkerColor(stage), stage, show);
}

void QVProgress::ResetMarkers() { markers.clear(); }

void QVProgress::ShowMarkers(bool show) {
  m_bShowMarkers = show;
  drawBar();
}

void QVProgress::drawBar() {
  if (IsHidden()) {
    m_dirty = true;
    return;
  }
  SetNeedsDisplay();
  m_dirty = false;
}

double QVProgress::Fraction(double value) const {
  const double range = m_max - m_min;
  // The negated comparison also catches a range that is not a number, and a value that is not a
  // number must be stopped here because clamp would pass it on.
  if (!(range > 0.0) || !std::isfinite(range) || std::isnan(value)) return 0.0;
  return std::clamp((value - m_min) / range, 0.0, 1.0);
}

Rect QVProgress::calcRectwithLast(double last, double now) const {
  const Rect bounds = Bounds();
  if (!barFull) return bounds;
  const double span = std::max(0.0, barFull->Width() - static_cast<double>(m_leftspace) - m_rightspace);
  // Either order of the positions works. With an image 400 wide and margins of 10, the span is
  // 380, so fractions 0.25 and 0.5 give x 105 and width 95.
  const double a = m_leftspace + Fraction(last) * span;
  const double b = m_leftspace + Fraction(now) * span;
  return Rect{std::min(a, b), bounds.y + m_topspace, std::max(a, b) - std::min(a, b),
              std::max(0.0, bounds.height - m_topspace - m_bottomspace)};
}

QVProgress::BarLayout QVProgress::Layout(const Rect& bounds) const {
  BarLayout layout;
  const Kestrune::UI::Image* full = barFull.get();
  const Kestrune::UI::Image* empty = barEmpty.get();
  // The stage is an index into both lists; if either is too short, the plain pair is used.
  if (m_ProgressStage >= 0 && m_ProgressStage <= kMaxStage &&
      static_cast<size_t>(m_ProgressStage) < coloredBarFull.size() &&
      static_cast<size_t>(m_ProgressStage) < coloredBarEmpty.size()) {
    full = coloredBarFull[static_cast<size_t>(m_ProgressStage)].get();
    empty = coloredBarEmpty[static_cast<size_t>(m_ProgressStage)].get();
  }
  if (full == nullptr) return layout;
  layout.full = full;
  layout.empty = empty;
  const double w = full->Width();
  const double h = full->Height();
  layout.imageWidth = w;
  layout.imageHeight = h;
  const double span = std::max(0.0, w - static_cast<double>(m_leftspace) - m_rightspace);

  const double fraction = Fraction(m_pos);
  float fill = 0.0f;
  if (m_Steps == nullptr || m_nStepCount <= 0) {
    fill = static_cast<float>(span * fraction);
  } else if (fraction > 0.0) {
    // The index is cut down, so the last entry is reached only at the full fraction: with 5
    // entries, 0.6 gives 2.4 and entry 2. At fraction 0 the table is not read and the fill stays
    // 0.
    const double index = fraction * (m_nStepCount - 1);
    const int i = std::clamp(static_cast<int>(index), 0, m_nStepCount - 1);
    fill = static_cast<float>(m_Steps[i]);
  }
  layout.fill = fill;
  // The split, a whole number, never outside the image.
  const float split = std::clamp(std::trunc(fill + m_leftspace), 0.0f, static_cast<float>(w));
  layout.split = split;
  layout.fullSource = Rect{0.0, 0.0, split, h};
  layout.fullDest = Rect{bounds.x, bounds.y, split, h};
  if (empty != nullptr) {
    // The empty image is cut by the full image's measures, so both pictures need the same size.
    layout.emptySource = Rect{split, 0.0, w - split, h};
    layout.emptyDest = Rect{bounds.x + split, bounds.y, w - split, h};
  }
  if (m_bShowMarkers) {
    for (const MarkerItem& marker : markers) {
      const double x = m_leftspace + span * Fraction(marker.position());
      // A marker disappears once the split has moved beyond it. Its place is linear even when a
      // step table sets the fill.
      if (x >= split && marker.show()) layout.markers.push_back(Line{x, marker.color()});
    }
  }
  return layout;
}

void QVProgress::DrawRect(Kestrune::UI::Canvas& canvas, const Rect& bounds) const {
  const BarLayout layout = Layout(bounds);
  if (layout.full == nullptr) return;
  if (layout.split > 0.0f) canvas.DrawImagePart(*layout.full, layout.fullSource, layout.fullDest);
  if (layout.empty != nullptr && layout.emptySource.width > 0.0) {
    canvas.DrawImagePart(*layout.empty, layout.emptySource, layout.emptyDest);
  }
  if (!m_textString.empty()) {
    const Kestrune::UI::Size size = canvas.MeasureText(m_textString, std::string());
    canvas.DrawText(m_textString, std::string(), m_textColor,
                    Kestrune::UI::Point{layout.imageWidth * 0.5 - size.width * 0.5,
                                        layout.imageHeight * 0.5 - size.height * 0.5});
  }
  // Markers come last, to lie over the images and caption. On an image 18 high, the inset of 6
  // leaves a line from 6 to 12.
  for (const Line& line : layout.markers) {
    canvas.DrawLine(Kestrune::UI::Point{bounds.x + line.x, bounds.y + kMarkerInset},
                    Kestrune::UI::Point{bounds.x + line.x, bounds.y + layout.imageHeight - kMarkerInset}, line.color,
                    1.0);
  }
}
