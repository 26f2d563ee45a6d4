// Custom views of the toolkit layer and the canvas they draw through.
//
// A custom view decides what it draws in Draw(); the canvas carries it out. CairoCanvas draws with
// Cairo (texts laid out with Pango); RecordingCanvas keeps every call as a record so that tests can
// check the geometry without a display. Coordinates are in points with the origin at the view's
// top-left corner and y growing downwards.
//
// Texts handed to a canvas may be any bytes: the Cairo canvas draws them as valid UTF-8 (invalid
// sequences replaced), as every text the layer shows.
//
// Views are controls of a window: they belong to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Image.h"
#include "Platform/UI/Window.h"

typedef struct _cairo cairo_t;

namespace Kestrune::UI {

struct Point {
  double x = 0.0;
  double y = 0.0;
};

struct Size {
  double width = 0.0;
  double height = 0.0;
};

struct Rect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  bool Contains(const Point& p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

struct Color {
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double alpha = 0.0;

  static constexpr Color Rgba(double r, double g, double b, double a) { return Color{r, g, b, a}; }
  static constexpr Color Clear() { return Color{0.0, 0.0, 0.0, 0.0}; }
  static constexpr Color White() { return Color{1.0, 1.0, 1.0, 1.0}; }
  static constexpr Color Black() { return Color{0.0, 0.0, 0.0, 1.0}; }
  static constexpr Color Red() { return Color{1.0, 0.0, 0.0, 1.0}; }
  static constexpr Color Green() { return Color{0.0, 1.0, 0.0, 1.0}; }
  static constexpr Color Yellow() { return Color{1.0, 1.0, 0.0, 1.0}; }

  // The relative luminance (sRGB) and the contrast ratio of two opaque colours, from 1 to 21. Texts
  // keep at least kMinTextContrast against what they stand on.
  double Luminance() const;
  static double Contrast(const Color& a, const Color& b);
  static constexpr double kMinTextContrast = 4.5;
  bool operator==(const Color&) const = default;
};

// The text as valid UTF-8: each byte that is not part of a valid sequence becomes U+FFFD.
std::string MakeValidUtf8(const std::string& text);
// The longest prefix of the text of at most maxBytes bytes that does not end inside a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t maxBytes);

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Draws the part source of the image (in the image's pixels, origin top-left) into dest, composited
  // over what is there at full opacity. Parts outside the image draw nothing.
  virtual void DrawImagePart(const Image& image, const Rect& source, const Rect& dest) = 0;
  // The size of the text in the font (a Pango font description such as "Sans 12"; empty: the
  // default font).
  virtual Size MeasureText(const std::string& text, const std::string& font) = 0;
  // Draws the text in the font and colour with the top-left of its layout at the point.
  virtual void DrawText(const std::string& text, const std::string& font, const Color& color, const Point& at) = 0;
  // A straight line from one point to the other, stroked in the colour with the width.
  virtual void DrawLine(const Point& from, const Point& to, const Color& color, double width) = 0;
  // Fills the rectangle with the colour.
  virtual void FillRect(const Rect& rect, const Color& color) = 0;
};

// The text as it fits the width in the font: whole when it fits, else cut at a character boundary with
// an ellipsis ("\u2026") at its end (only the ellipsis when nothing else fits).
std::string FitTextToWidth(Canvas& canvas, const std::string& text, const std::string& font, double width);

// Draws onto a Cairo context (not owned), such as a widget's draw handler's or an image surface's.
class CairoCanvas final : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}
  void DrawImagePart(const Image& image, const Rect& source, const Rect& dest) override;
  Size MeasureText(const std::string& text, const std::string& font) override;
  void DrawText(const std::string& text, const std::string& font, const Color& color, const Point& at) override;
  void DrawLine(const Point& from, const Point& to, const Color& color, double width) override;
  void FillRect(const Rect& rect, const Color& color) override;

 private:
  cairo_t* cr_;
};

// Records every call. Texts are measured as charWidth per character (code point) and lineHeight high,
// so tests can compute where a text goes.
class RecordingCanvas final : public Canvas {
 public:
  enum class Kind { ImagePart, Text, Line, Fill };
  struct Call {
    Kind kind = Kind::Fill;
    const Image* image = nullptr;  // ImagePart
    Rect source;                   // ImagePart
    Rect dest;                     // ImagePart, Fill
    std::string text;              // Text
    std::string font;              // Text
    Color color;                   // Text, Line, Fill
    Point from;                    // Text (its point), Line
    Point to;                      // Line
    double width = 0.0;            // Line
  };

  void DrawImagePart(const Image& image, const Rect& source, const Rect& dest) override;
  Size MeasureText(const std::string& text, const std::string& font) override;
  void DrawText(const std::string& text, const std::string& font, const Color& color, const Point& at) override;
  void DrawLine(const Point& from, const Point& to, const Color& color, double width) override;
  void FillRect(const Rect& rect, const Color& color) override;

  // The calls of one kind, in order.
  std::vector<Call> Of(Kind kind) const;

  std::vector<Call> calls;
  double charWidth = 7.0;
  double lineHeight = 14.0;
};

// A control of a window that draws itself through a canvas and may react to the pointer. The layer
// draws it (through a CairoCanvas) into the window on screen and into snapshots; tests draw it
// through a RecordingCanvas.
class CustomView : public Control {
 public:
  CustomView(int x, int y, int width, int height) : Control(x, y, width, height) {}

  const char* Kind() const override { return "custom"; }

  // Draws the view; bounds is the view's own rectangle (origin 0, 0).
  virtual void DrawRect(Canvas& canvas, const Rect& bounds) const = 0;

  // Pointer events in view coordinates. The defaults do nothing.
  virtual void MouseEntered() {}
  virtual void MouseExited() {}
  virtual void MouseDown(const Point&) {}
  virtual void MouseUp(const Point&) {}

  Rect Bounds() const { return Rect{0.0, 0.0, static_cast<double>(Width()), static_cast<double>(Height())}; }

  // Asks for the view to be drawn again.
  void SetNeedsDisplay();
  uint64_t DisplayRequests() const { return displayRequests_; }

  // The view drawn through a CairoCanvas onto a transparent image of its size (null for an empty size).
  std::unique_ptr<Image> Render() const;

  void Draw(cairo_t* cr) const final;
  void OnMouse(const MouseEvent& event) final;

 private:
  uint64_t displayRequests_ = 0;
};

}  // namespace Kestrune::UI
