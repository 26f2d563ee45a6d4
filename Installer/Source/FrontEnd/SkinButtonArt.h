// The skin's buttons as the build draws them (Installer/Tools/make_skin.cpp): a rounded face in the
// button's colour with its label, in its four states, per locale. Header-only so that the tests can
// draw a button again and compare it with the skin's picture.
//
// The label is the localised text of the button's key in the locale's table; the face and label
// colours keep a contrast of at least 4.5:1 in every state but the disabled one.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace SkinButtonArt {

inline constexpr int kWidth = 96;
inline constexpr int kHeight = 28;
inline constexpr double kLabelSize = 13.0;

struct Style {
  const char* base;      // the picture set's name ("btn_ok")
  const char* labelKey;  // the localisation key of its label ("OK")
  double red, green, blue;
};
inline constexpr Style kButtons[] = {
    {"btn_ok", "OK", 0.16, 0.36, 0.16},
    {"btn_cancel", "Cancel", 0.45, 0.13, 0.13},
    {"btn_repair", "RepairButton", 0.20, 0.22, 0.50},
};
// The plain face without a label, one set for every locale: a button of any other text draws its own
// text on it (in the label's font and colours, LabelFont and LabelGrey).
inline constexpr Style kPlainFace{"btn_plain", nullptr, 0.26, 0.28, 0.34};
inline constexpr const char* kLabelFamily = "Sans";

struct State {
  const char* suffix;  // "_off.png"
  double light;        // added to the face's channels
  double label;        // the label's grey level
};
inline constexpr State kStates[] = {
    {"_off.png", 0.0, 1.0}, {"_over.png", 0.06, 1.0}, {"_down.png", -0.08, 1.0}, {"_disabled.png", -0.1, 0.62}};

inline double Channel(double value, double light) { return std::clamp(value + light, 0.0, 1.0); }

// The relative luminance of a colour (sRGB channels from 0 to 1).
inline double Luminance(double red, double green, double blue) {
  auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}
// The contrast ratio of two colours, from 1 to 21.
inline double Contrast(double r1, double g1, double b1, double r2, double g2, double b2) {
  const double a = Luminance(r1, g1, b1), b = Luminance(r2, g2, b2);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}
// The contrast of a state's label against its face.
inline double LabelContrast(const Style& style, const State& state) {
  return Contrast(Channel(style.red, state.light), Channel(style.green, state.light), Channel(style.blue, state.light),
                  state.label, state.label, state.label);
}

inline void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Draws one state of a button with its label onto a kWidth x kHeight surface.
inline void Draw(cairo_t* cr, const Style& style, const State& state, const std::string& label) {
  RoundedRect(cr, 1, 1, kWidth - 2, kHeight - 2, 6);
  cairo_set_source_rgb(cr, Channel(style.red, state.light), Channel(style.green, state.light),
                       Channel(style.blue, state.light));
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  if (label.empty()) return;
  cairo_select_font_face(cr, kLabelFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  double size = kLabelSize;
  cairo_text_extents_t extents;
  // A long label is set smaller until it fits the face.
  for (;;) {
    cairo_set_font_size(cr, size);
    cairo_text_extents(cr, label.c_str(), &extents);
    if (extents.width <= kWidth - 12 || size <= 7.0) break;
    size -= 1.0;
  }
  cairo_set_source_rgb(cr, state.label, state.label, state.label);
  cairo_move_to(cr, (kWidth - extents.width) / 2 - extents.x_bearing, (kHeight - extents.height) / 2 - extents.y_bearing);
  cairo_show_text(cr, label.c_str());
}

}  // namespace SkinButtonArt
