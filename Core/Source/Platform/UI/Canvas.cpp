/*
 * Draws images, text, lines and rectangles with Cairo and Pango, or records the same calls as data
 * without drawing. A view's Draw wraps the cairo context it is given in a canvas and hands that to
 * DrawRect; Render takes the same path into a fresh image. Text is made valid UTF-8 before it is
 * measured or laid out, and the Cairo drawing methods restore the context's state when done. The
 * text helpers at either end shorten strings without splitting a character.
 */
#include "Platform/UI/Canvas.h"

#include <vector>

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace Kestrune::UI {

// Relative luminance: each channel is converted from sRGB to linear light, then weighted, giving 0
// for black and 1 for white. Alpha plays no part.
double Color::Luminance() const {
  auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

// The order of the colours doesn't matter, since the lighter goes on top. Black and white give
// 1.05 / 0.05 = 21, equal colours give 1.
double Color::Contrast(const Color& a, const Color& b) {
  const double x = a.Luminance(), y = b.Luminance();
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Valid text comes back unchanged. Otherwise the bad bytes are replaced with U+FFFD, which takes
// three bytes, so the result can be longer than the input.
std::string MakeValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

// Keeps at most maxBytes bytes. With the bytes 61 C3 A9 and a limit of 2, the cut falls on A9,
// steps back to C3 and leaves just 61.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the sequence the cut falls into; drop that
  // sequence when it does not fit whole.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return text.substr(0, end);  // not UTF-8
  return text.substr(0, start);
}

namespace {

void SetSource(cairo_t* cr, const Color& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

// The caller owns the layout and must unref it. The font description can be freed here because the
// layout keeps its own copy.
PangoLayout* MakeLayout(cairo_t* cr, const std::string& text, const std::string& font) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  const std::string valid = MakeValidUtf8(text);
  pango_layout_set_text(layout, valid.data(), static_cast<int>(valid.size()));
  PangoFontDescription* description = pango_font_description_from_string(font.empty() ? "Sans 12" : font.c_str());
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  return layout;
}

}  // namespace

void CairoCanvas::DrawImagePart(const Image& image, const Rect& source, const Rect& dest) {
  // The part that lies inside the image.
  const double x0 = std::max(0.0, source.x);
  const double y0 = std::max(0.0, source.y);
  const double x1 = std::min(static_cast<double>(image.Width()), source.x + source.width);
  const double y1 = std::min(static_cast<double>(image.Height()), source.y + source.height);
  // Written as negated comparisons so that a NaN width or height also ends here, before the
  // divisions below.
  if (!(x1 > x0) || !(y1 > y0) || !(dest.width > 0.0) || !(dest.height > 0.0) || !(source.width > 0.0) ||
      !(source.height > 0.0)) {
    return;
  }
  const double scaleX = dest.width / source.width;
  const double scaleY = dest.height / source.height;
  // Clipping the source moves the destination by the same share: source x -10 and width 100 drawn
  // into width 200 gives scale 2, so the visible part starts 20 to the right of dest.x.
  const double dx = dest.x + (x0 - source.x) * scaleX;
  const double dy = dest.y + (y0 - source.y) * scaleY;
  cairo_save(cr_);
  cairo_rectangle(cr_, dx, dy, (x1 - x0) * scaleX, (y1 - y0) * scaleY);
  // The paint below covers the whole clip, so this keeps it to the visible part. It is set before
  // the transform because dx and dy are in the canvas's own coordinates.
  cairo_clip(cr_);
  cairo_translate(cr_, dest.x, dest.y);
  cairo_scale(cr_, scaleX, scaleY);
  // After the translate and scale, one unit is one source pixel and the origin is dest's corner;
  // the negative offset puts the source's corner there.
  cairo_set_source_surface(cr_, image.Surface(), -source.x, -source.y);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

Size CairoCanvas::MeasureText(const std::string& text, const std::string& font) {
  PangoLayout* layout = MakeLayout(cr_, text, font);
  int width = 0;
  int height = 0;
  pango_layout_get_size(layout, &width, &height);
  g_object_unref(layout);
  // Pango reports sizes in units of 1/PANGO_SCALE, and dividing as doubles keeps the fractions.
  return Size{static_cast<double>(width) / PANGO_SCALE, static_cast<double>(height) / PANGO_SCALE};
}

// The point is the top left corner of the text's layout, not its baseline.
void CairoCanvas::DrawText(const std::string& text, const std::string& font, const Color& color, const Point& at) {
  PangoLayout* layout = MakeLayout(cr_, text, font);
  cairo_save(cr_);
  SetSource(cr_, color);
  cairo_move_to(cr_, at.x, at.y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
}

void CairoCanvas::DrawLine(const Point& from, const Point& to, const Color& color, double width) {
  cairo_save(cr_);
  SetSource(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_move_to(cr_, from.x, from.y);
  cairo_line_to(cr_, to.x, to.y);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::FillRect(const Rect& rect, const Color& color) {
  cairo_save(cr_);
  SetSource(cr_, color);
  cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

// Stores the image's address without owning it, so the image must outlive any use of the recorded
// call. Empty rectangles are recorded too, though the Cairo canvas skips them.
void RecordingCanvas::DrawImagePart(const Image& image, const Rect& source, const Rect& dest) {
  Call call;
  call.kind = Kind::ImagePart;
  call.image = &image;
  call.source = source;
  call.dest = dest;
  calls.push_back(call);
}

// Counts characters, not bytes, and ignores the font, so results don't depend on installed fonts.
// The height is one line even for empty text or text with line breaks.
Size RecordingCanvas::MeasureText(const std::string& text, const std::string&) {
  const std::string valid = MakeValidUtf8(text);
  const glong characters = g_utf8_strlen(valid.data(), static_cast<gssize>(valid.size()));
  return Size{static_cast<double>(characters) * charWidth, lineHeight};
}

void RecordingCanvas::DrawText(const std::string& text, const std::string& font, const Color& color,
                               const Point& at) {
  Call call;
  call.kind = Kind::Text;
  call.text = text;
  call.font = font;
  call.color = color;
  call.from = at;
  calls.push_back(call);
}

void RecordingCanvas::DrawLine(const Point& from, const Point& to, const Color& color, double width) {
  Call call;
  call.kind = Kind::Line;
  call.from = from;
  call.to = to;
  call.color = color;
  call.width = width;
  calls.push_back(call);
}

void RecordingCanvas::FillRect(const Rect& rect, const Color& color) {
  Call call;
  call.kind = Kind::Fill;
  call.dest = rect;
  call.color = color;
  calls.push_back(call);
}

// Returns copies in the order the calls were made; later drawing doesn't change them.
std::vector<RecordingCanvas::Call> RecordingCanvas::Of(Kind kind) const {
  std::vector<Call> out;
  for (const Call& call : calls) {
    if (call.kind == kind) out.push_back(call);
  }
  return out;
}

// Counts requests, not draws, so several requests may precede one redraw.
void CustomView::SetNeedsDisplay() {
  ++displayRequests_;
  Invalidate();
}

void CustomView::Draw(cairo_t* cr) const {
  CairoCanvas canvas(cr);
  DrawRect(canvas, Bounds());
}

void CustomView::OnMouse(const MouseEvent& event) {
  const Point at{event.x, event.y};
  switch (event.kind) {
    case MouseEvent::Kind::kEnter: MouseEntered(); break;
    case MouseEvent::Kind::kLeave: MouseExited(); break;
    case MouseEvent::Kind::kPress: MouseDown(at); break;
    case MouseEvent::Kind::kRelease: MouseUp(at); break;
    // Plain movement is dropped; views get just the enter, leave, press and release.
    case MouseEvent::Kind::kMove: break;
  }
}

std::unique_ptr<Image> CustomView::Render() const {
  std::unique_ptr<Image> image = Image::Blank(Width(), Height());
  // No image could be made, so the caller must check for null.
  if (!image) return nullptr;
  cairo_t* cr = cairo_create(image->Surface());
  Draw(cr);
  cairo_destroy(cr);
  // Finishes pending drawing so that the pixels can be read directly from the surface.
  cairo_surface_flush(image->Surface());
  return image;
}

// Assumes that a longer prefix is never narrower. At 10 per character, "abcdef" in width 40 tries
// "abc…" (40, fits), "abcde…" (60) and "abcd…" (50), and returns "abc…".
std::string FitTextToWidth(Canvas& canvas, const std::string& text, const std::string& font, double width) {
  if (canvas.MeasureText(text, font).width <= width) return text;
  static const std::string kEllipsis = "\u2026";
  // The character boundaries (the starts of UTF-8 sequences); the longest prefix that fits with the
  // ellipsis is found by halving.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  size_t low = 0, high = cuts.size();  // prefixes of cuts[0..low) fit; none from high on
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (canvas.MeasureText(text.substr(0, cuts[middle]) + kEllipsis, font).width <= width)
      low = middle + 1;
    else
      high = middle;
  }
  // With no fitting prefix the ellipsis is returned alone, even if it is itself wider than the
  // width.
  return low == 0 ? kEllipsis : text.substr(0, cuts[low - 1]) + kEllipsis;
}

}  // namespace Kestrune::UI
