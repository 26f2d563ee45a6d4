/*
 * Implements two controls: a button that shows one of several pictures for its state, and a text
 * link that opens an address. The image setters gather the pictures and store them, and Show then
 * sets the current pair, the picture at rest and the one while pressed, from which drawing picks
 * by pressed_. A mouse press arms either control and the release runs the click, unless the
 * picture button was left or disabled in between. The link can paint itself on a canvas, but it
 * also has a GTK counterpart, registered at the end, which leads back to the same clicked().
 */
#include "FrontEnd/ImageButton.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "FrontEnd/SkinButtonArt.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/OpenExternal.h"
#include "Shared/SkinHandling/SkinResMng.h"

using Kestrune::UI::Canvas;
using Kestrune::UI::Color;
using Kestrune::UI::Point;
using Kestrune::UI::Rect;

namespace {

// Local static, so it is built on first use and ready even if asked for during static
// initialization. While it is empty, LoadSkinPicture reads from the skin.
SkinImageLoader& Loader() {
  static SkinImageLoader loader;
  return loader;
}

}  // namespace

// Null when the skin has no data under the name. Callers take null as "no picture": fitToContent
// then gives a size of 0 by 0 and DrawFace draws nothing.
ButtonImage SkinImageNamed(const std::string& name) {
  std::string bytes;
  if (!SkinLoadData(name.c_str(), &bytes)) return nullptr;
  return Kestrune::UI::Image::FromBytes(bytes.data(), bytes.size());
}

// Passing an empty loader brings back the lookup in the skin.
void SetSkinImageLoaderForTesting(SkinImageLoader loader) { Loader() = std::move(loader); }

ButtonImage LoadSkinPicture(const std::string& name) { return Loader() ? Loader()(name) : SkinImageNamed(name); }

RolloverImageButton::RolloverImageButton(int x, int y, int width, int height) : CustomView(x, y, width, height) {}

// Both pictures are taken by value, so callers can hand over their members, even alternate_
// itself, and keep the stored state pictures intact.
void RolloverImageButton::Show(ButtonImage image, ButtonImage alternate) {
  image_ = std::move(image);
  alternate_ = std::move(alternate);
  SetNeedsDisplay();
}

void RolloverImageButton::setNormalImage(ButtonImage normal, ButtonImage rollover, ButtonImage clicked,
                                         ButtonImage disabled) {
  // Drops the old set before the new one is stored. The parameters hold their own references, so a
  // picture present in both sets survives this.
  if (m_autoRelease) {
    m_normalImage.reset();
    m_rolloverImage.reset();
    m_clickedImage.reset();
    m_disabledImage.reset();
  }
  m_normalImage = std::move(normal);
  m_rolloverImage = std::move(rollover);
  m_clickedImage = std::move(clicked);
  m_disabledImage = std::move(disabled);
  // Goes by the current m_enabled, so a disabled button that gets new pictures still shows as
  // disabled. It has to follow the assignments, as does fitToContent, which measures the new
  // normal picture.
  setEnabledImage(m_enabled);
  fitToContent();
  resetTrackingInside(false);
}

void RolloverImageButton::setImages(const ButtonImageGroup& group) {
  setNormalImage(group.normal, group.rollover, group.clicked, group.disabled);
  // Set after the call because setNormalImage still reads the flag of the outgoing set; the new
  // value counts at the next replacement.
  m_autoRelease = false;
}

void RolloverImageButton::setImageswithFilenameAndExt(const std::string& base, const std::string& ext) {
  ButtonImage normal = LoadSkinPicture(base + "_off." + ext);
  // Only the normal state has a second name: for base "btn_ok" and "png" it tries btn_ok_off.png,
  // then btn_ok_normal.png. For the other states a missing file leaves a null picture.
  if (!normal) normal = LoadSkinPicture(base + "_normal." + ext);
  ButtonImage rollover = LoadSkinPicture(base + "_over." + ext);
  ButtonImage clicked = LoadSkinPicture(base + "_down." + ext);
  ButtonImage disabled = LoadSkinPicture(base + "_disabled." + ext);
  setNormalImage(std::move(normal), std::move(rollover), std::move(clicked), std::move(disabled));
  m_autoRelease = true;
}

void RolloverImageButton::setImageswithFilename(const std::string& base) { setImageswithFilenameAndExt(base, "png"); }

void RolloverImageButton::setImageswithBMPFilename(const std::string& base) {
  ButtonImage normal = LoadSkinPicture(base + "_off.bmp");
  ButtonImage rollover = LoadSkinPicture(base + "_over.bmp");
  ButtonImage clicked = LoadSkinPicture(base + "_down.bmp");
  // The disabled state reuses the "_off" picture, so a button with a BMP set looks the same
  // enabled and disabled.
  ButtonImage disabled = LoadSkinPicture(base + "_off.bmp");
  setNormalImage(std::move(normal), std::move(rollover), std::move(clicked), std::move(disabled));
  m_autoRelease = true;
}

void RolloverImageButton::setEnabledImage(bool enabled) {
  if (enabled) {
    Show(m_normalImage, m_clickedImage);
  } else {
    // The same picture fills both places, so the pressed state cannot change a disabled button's
    // look.
    Show(m_disabledImage, m_disabledImage);
  }
}

void RolloverImageButton::setEnabled(bool enabled) {
  setEnabledImage(enabled);
  m_enabled = enabled;
  // Disarms a press in progress; otherwise the release would still find pressed_ set.
  if (!enabled) pressed_ = false;
}

void RolloverImageButton::fitToContent() {
  // A classic button keeps the frame its layout gave it; a skinned one takes the size of its
  // normal picture and keeps its position.
  if (!classic_) {
    const int width = m_normalImage ? m_normalImage->Width() : 0;
    const int height = m_normalImage ? m_normalImage->Height() : 0;
    SetFrame(X(), Y(), width, height);
  }
  resetTrackingInside(false);
}

void RolloverImageButton::resetTrackingInside(bool) {
  // One tracking rectangle over the bounds at a time: the window delivers enter and leave for the
  // control's frame, so renewing it only gives it a new tag.
  m_trackingRectTag = nextTrackingTag_++;
}

void RolloverImageButton::SetTitle(const std::string& title) {
  title_ = title;
  SetNeedsDisplay();
}

void RolloverImageButton::SetDrawsTitle(bool draws) {
  drawsTitle_ = draws;
  SetNeedsDisplay();
}

std::string RolloverImageButton::FaceTitleFont(Canvas& canvas, const std::string& title, double width) {
  // As the skin's writer sets its labels: bold, at most the label size, smaller until it fits.
  std::string font;
  // The size test inside is what ends the loop. For a width of 100 the text must fit in 88, which
  // leaves 6 on either side; at 7 pixels the font is returned even if the text is still too wide.
  for (double size = SkinButtonArt::kLabelSize;; size -= 1.0) {
    font = std::string(SkinButtonArt::kLabelFamily) + " Bold " + std::to_string(static_cast<int>(size)) + "px";
    if (canvas.MeasureText(title, font).width <= width - 12.0 || size <= 7.0) return font;
  }
}

// Leaves the frame alone: fitToContent reads the flag only when it next runs.
void RolloverImageButton::SetClassic(bool classic) {
  classic_ = classic;
  SetNeedsDisplay();
}

// The result tells whether the button was enabled, not whether an action was set. The button must
// outlive its action, since m_enabled is read again afterwards.
bool RolloverImageButton::PerformClick() {
  if (!m_enabled) return false;
  if (action_) {
    const Action action = action_;  // the action may replace itself
    action();
  }
  // Checked anew because the action may have disabled the button, whose disabled picture must then
  // stay.
  if (m_enabled) Show(m_normalImage, m_clickedImage);
  return true;
}

const Kestrune::UI::Image* RolloverImageButton::ShownImage() const {
  return pressed_ ? alternate_.get() : image_.get();
}

void RolloverImageButton::MouseEntered() {
  if (m_enabled && m_active) Show(m_rolloverImage, alternate_);
}

void RolloverImageButton::MouseExited() {
  resetTrackingInside(false);
  if (pressed_) {
    pressed_ = false;  // the pointer left while pressed: no click
    SetNeedsDisplay();
  }
  if (m_enabled && m_active) Show(m_normalImage, alternate_);
}

void RolloverImageButton::MouseDown(const Point&) {
  if (!m_enabled) return;  // a disabled button ignores clicks
  pressed_ = true;
  SetNeedsDisplay();
}

void RolloverImageButton::MouseUp(const Point&) {
  if (!pressed_) return;
  // Cleared before the action runs, so a redraw during a long or modal action shows the button
  // released.
  pressed_ = false;
  if (m_enabled) {
    PerformClick();
  } else {
    SetNeedsDisplay();
  }
}

void RolloverImageButton::DrawRect(Canvas& canvas, const Rect& bounds) const {
  DrawFace(canvas, bounds);
  if (HasFocus()) {
    // Inside the frame, two pixels wide, over the face and its label's margin.
    const double x0 = bounds.x + 1.0, y0 = bounds.y + 1.0;
    const double x1 = bounds.x + bounds.width - 1.0, y1 = bounds.y + bounds.height - 1.0;
    const Color& ring = classic_ ? kClassicFocusRingColor : kFocusRingColor;
    canvas.DrawLine(Point{x0, y0}, Point{x1, y0}, ring, 2.0);
    canvas.DrawLine(Point{x0, y1}, Point{x1, y1}, ring, 2.0);
    canvas.DrawLine(Point{x0, y0}, Point{x0, y1}, ring, 2.0);
    canvas.DrawLine(Point{x1, y0}, Point{x1, y1}, ring, 2.0);
  }
}

void RolloverImageButton::DrawFace(Canvas& canvas, const Rect& bounds) const {
  if (classic_) {
    const bool dim = !m_enabled;
    canvas.FillRect(bounds, pressed_ ? Color::Rgba(0.72, 0.72, 0.75, 1.0) : Color::Rgba(0.88, 0.88, 0.9, 1.0));
    const Color& edge = kClassicBorderColor;
    canvas.DrawLine(Point{bounds.x, bounds.y + 0.5}, Point{bounds.x + bounds.width, bounds.y + 0.5}, edge, 1.0);
    canvas.DrawLine(Point{bounds.x, bounds.y + bounds.height - 0.5},
                    Point{bounds.x + bounds.width, bounds.y + bounds.height - 0.5}, edge, 1.0);
    canvas.DrawLine(Point{bounds.x + 0.5, bounds.y}, Point{bounds.x + 0.5, bounds.y + bounds.height}, edge, 1.0);
    canvas.DrawLine(Point{bounds.x + bounds.width - 0.5, bounds.y},
                    Point{bounds.x + bounds.width - 0.5, bounds.y + bounds.height}, edge, 1.0);
    const Kestrune::UI::Size size = canvas.MeasureText(title_, std::string());
    canvas.DrawText(title_, std::string(), dim ? Color::Rgba(0.5, 0.5, 0.5, 1.0) : Color::Black(),
                    Point{bounds.x + (bounds.width - size.width) * 0.5, bounds.y + (bounds.height - size.height) * 0.5});
    return;
  }
  const Kestrune::UI::Image* shown = ShownImage();
  if (shown == nullptr) return;
  const Rect whole{0.0, 0.0, static_cast<double>(shown->Width()), static_cast<double>(shown->Height())};
  // Drawn at its own size from the top left corner, never stretched to the frame. The title below
  // is therefore fitted and centred by the picture's size, not by the bounds.
  canvas.DrawImagePart(*shown, whole, Rect{bounds.x, bounds.y, whole.width, whole.height});
  if (!drawsTitle_ || title_.empty()) return;
  // The label's grey of the skin's states: dimmed when disabled.
  const double grey = m_enabled ? SkinButtonArt::kStates[0].label : SkinButtonArt::kStates[3].label;
  const std::string font = FaceTitleFont(canvas, title_, whole.width);
  const Kestrune::UI::Size size = canvas.MeasureText(title_, font);
  canvas.DrawText(title_, font, Color::Rgba(grey, grey, grey, 1.0),
                  Point{bounds.x + (whole.width - size.width) * 0.5, bounds.y + (whole.height - size.height) * 0.5});
}

URLButton::URLButton(int x, int y, int width, int height) : CustomView(x, y, width, height) {}

void URLButton::SizeToFit() {
  // Measured with the fonts Cairo draws with.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  // The one-pixel surface is never shown; it only gives the text measurement a context, so no
  // window is needed.
  cairo_t* cr = cairo_create(surface);
  Kestrune::UI::CairoCanvas canvas(cr);
  const Kestrune::UI::Size size = canvas.MeasureText(title_, font_);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // The cast truncates, so the additions round up: a width of 40.2 becomes 41, and a height of
  // 14.2 becomes 17, which is 15 plus two rows for the underline DrawRect puts below the text.
  SetFrame(X(), Y(), static_cast<int>(size.width + 0.999), static_cast<int>(size.height + 2.999));
}

// Sets only the visible text; the address comes from setURL. Both colours are overwritten, so
// setTextColor has to come after this call to have an effect.
void URLButton::setTitleAsURL(const std::string& text) {
  title_ = text;
  color_ = kLinkColor;
  alternateColor_ = kLinkColor;
  SizeToFit();
}

void URLButton::setTextColor(const Color& color, const Color& alternate) {
  color_ = color;
  alternateColor_ = alternate;
  SizeToFit();
}

void URLButton::setURL(const std::string& text) {
  url_ = text;
  hasTarget_ = true;
}

// False without an address, otherwise what OpenExternal reports.
bool URLButton::clicked() {
  if (!hasTarget_ || url_.empty()) return false;
  return Kestrune::UI::OpenExternal(url_);
}

void URLButton::MouseDown(const Point&) {
  pressed_ = true;
  SetNeedsDisplay();
}

void URLButton::MouseUp(const Point&) {
  if (!pressed_) return;
  pressed_ = false;
  SetNeedsDisplay();
  clicked();
}

void URLButton::DrawRect(Canvas& canvas, const Rect& bounds) const {
  const Color& color = pressed_ ? alternateColor_ : color_;
  canvas.DrawText(title_, font_, color, Point{bounds.x, bounds.y});
  const Kestrune::UI::Size size = canvas.MeasureText(title_, font_);
  const double underline = bounds.y + size.height + 0.5;
  canvas.DrawLine(Point{bounds.x, underline}, Point{bounds.x + size.width, underline}, color, 1.0);
}

// --- Link buttons on screen: a GTK link button (it shows the pointing hand over itself) in the link
// colour, whose activation is the button's own click, so its address goes through OpenExternal.

namespace {

std::string CssColor(const Color& color) {
  // Rounds to the nearest of 256 steps: 0.5 gives 127.5 + 0.5 = 128, written as 80. The clamp
  // keeps each channel to two hex digits; alpha is not carried over.
  auto channel = [](double value) { return static_cast<int>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5); };
  char text[32];
  snprintf(text, sizeof text, "#%02x%02x%02x", channel(color.red), channel(color.green), channel(color.blue));
  return text;
}

void StyleLink(GtkWidget* widget, const URLButton& button) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  // UpdateLink styles the same widget again, so the provider of the previous call, kept under this
  // key, is taken off the button's style first.
  GtkCssProvider* previous = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "kestrune-css"));
  if (previous != nullptr) gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(previous));
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = "button, button label { color: " + CssColor(button.TitleColor()) +
                            "; background: none; border: none; box-shadow: none; padding: 0; min-height: 0; }";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
  if (label != nullptr) {
    // In GTK 3 a provider added to one widget's style context does not reach its children, so the
    // label needs it as well to get the colour.
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Hands this function's reference to the widget. Setting the key again releases the provider
  // stored before, and destroying the widget releases the last one.
  g_object_set_data_full(G_OBJECT(widget), "kestrune-css", css, g_object_unref);
}

gboolean OnActivateLink(GtkLinkButton*, gpointer data) {
  static_cast<URLButton*>(data)->clicked();
  return TRUE;  // the toolkit opens nothing itself
}

GtkWidget* MakeLink(Kestrune::UI::Window&, Kestrune::UI::Control& control) {
  URLButton& button = static_cast<URLButton&>(control);
  GtkWidget* link =
      gtk_link_button_new_with_label("about:blank", Kestrune::UI::MakeValidUtf8(button.Title()).c_str());
  // The handler keeps a plain pointer, so the URLButton must outlive the GTK widget or be
  // disconnected from it.
  g_signal_connect(link, "activate-link", G_CALLBACK(OnActivateLink), &button);
  StyleLink(link, button);
  gtk_widget_show(link);
  return link;
}

// Renews only the text and colour. A changed address needs nothing here, since clicked() reads
// url_ at the moment of the click.
void UpdateLink(GtkWidget* widget, Kestrune::UI::Control& control) {
  URLButton& button = static_cast<URLButton&>(control);
  gtk_button_set_label(GTK_BUTTON(widget), Kestrune::UI::MakeValidUtf8(button.Title()).c_str());
  StyleLink(widget, button);
}

// Constructed during static initialization. Both functions cast the control to URLButton
// unchecked, so no other class may use this registration.
const Kestrune::UI::GtkControlRegistration kLinkOnScreen("link", Kestrune::UI::GtkControlCalls{&MakeLink, &UpdateLink});

}  // namespace
