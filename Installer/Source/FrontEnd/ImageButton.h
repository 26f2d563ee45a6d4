// The installer windows' buttons.
//
// RolloverImageButton is drawn entirely from four skin images: normal, rollover (pointer over it),
// clicked (while pressed) and disabled. Its enabled state is its own (m_enabled), apart from the
// layer's. An inactive button shows no rollover image but still takes clicks. In classic mode it is
// a plain system-looking button with its title, for windows without a skin.
//
// URLButton is a text button that looks like a link (underlined, link-coloured), shows the pointing
// hand and hands its address to the desktop when clicked: only web and mail addresses go
// (Kestrune::UI::OpenExternal).
//
// Both are controls of the window model, drawn by the layer; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/UI/Canvas.h"

using ButtonImage = std::shared_ptr<Kestrune::UI::Image>;

// A picture of the skin by file name (none when the skin lacks it or it does not decode).
ButtonImage SkinImageNamed(const std::string& name);
// Where buttons and sheets load their pictures from: the skin, unless a test replaces it (null
// restores it).
using SkinImageLoader = std::function<ButtonImage(const std::string& name)>;
void SetSkinImageLoaderForTesting(SkinImageLoader loader);
ButtonImage LoadSkinPicture(const std::string& name);

// Four images of a button, in the order normal, rollover, clicked, disabled.
struct ButtonImageGroup {
  const void* classReference = nullptr;
  bool flag = false;
  ButtonImage normal, rollover, clicked, disabled;
};

class RolloverImageButton : public Kestrune::UI::CustomView {
 public:
  using Action = std::function<void()>;

  // Enabled, active, no images, no tracking rectangle.
  RolloverImageButton(int x, int y, int width, int height);

  const char* Kind() const override { return "button"; }

  void setNormalImage(ButtonImage normal, ButtonImage rollover, ButtonImage clicked, ButtonImage disabled);
  void setImages(const ButtonImageGroup& group);
  // "<base>_off.png" (or "<base>_normal.png" when that is missing), "_over", "_down", "_disabled".
  void setImageswithFilename(const std::string& base);
  void setImageswithFilenameAndExt(const std::string& base, const std::string& ext);
  // "<base>_off.bmp" for normal and disabled, "_over.bmp", "_down.bmp".
  void setImageswithBMPFilename(const std::string& base);

  void setEnabledImage(bool enabled);
  void setEnabled(bool enabled);
  bool isEnabled() const { return m_enabled; }
  void setActive(bool active) { m_active = active; }
  bool isActive() const { return m_active; }
  void setAutoRelease(bool on) { m_autoRelease = on; }
  bool autoRelease() const { return m_autoRelease; }

  // The frame takes the normal image's size (none: zero); the tracking rectangle is renewed.
  void fitToContent();
  void resetTrackingInside(bool inside);
  int TrackingRectTag() const { return m_trackingRectTag; }

  void SetAction(Action action) { action_ = std::move(action); }
  // The key that presses the button ("\r" for Return; empty for none).
  void SetKeyEquivalent(const std::string& key) { keyEquivalent_ = key; }
  const std::string& KeyEquivalent() const { return keyEquivalent_; }
  void SetTitle(const std::string& title);
  const std::string& Title() const { return title_; }
  // Skinned with a plain face: the button draws its title on its images (a face without a label).
  void SetDrawsTitle(bool draws);
  bool DrawsTitle() const { return drawsTitle_; }
  // The title's font on a plain face: the skin's label font, set smaller until the title fits.
  static std::string FaceTitleFont(Kestrune::UI::Canvas& canvas, const std::string& title, double width);
  // Classic mode: a plain button with the title in place of the images.
  void SetClassic(bool classic);
  bool IsClassic() const { return classic_; }

  // A press by the keyboard or a program: the action runs when the button is enabled.
  bool PerformClick();
  // Keyboard access: an enabled button with a size takes the focus (Tab), Space presses it, and it
  // shows a focus ring meanwhile.
  bool AcceptsFocus() const override { return m_enabled && Width() > 0 && Height() > 0; }
  bool Activate() override { return PerformClick(); }
  // The focus ring: light on the skins' dark faces; on a plain (classic) button a dark blue that keeps
  // a contrast of at least 3:1 against the button's border and its light face.
  static constexpr Kestrune::UI::Color kFocusRingColor{0.55, 0.8, 1.0, 1.0};
  static constexpr Kestrune::UI::Color kClassicFocusRingColor{0.0, 0.08, 0.40, 1.0};
  static constexpr Kestrune::UI::Color kClassicBorderColor{0.45, 0.45, 0.5, 1.0};

  // What the button shows now (the alternate image while pressed).
  const Kestrune::UI::Image* ShownImage() const;
  const Kestrune::UI::Image* CurrentImage() const { return image_.get(); }
  const Kestrune::UI::Image* AlternateImage() const { return alternate_.get(); }
  bool IsPressed() const { return pressed_; }

  void MouseEntered() override;
  void MouseExited() override;
  void MouseDown(const Kestrune::UI::Point& at) override;
  void MouseUp(const Kestrune::UI::Point& at) override;
  void DrawRect(Kestrune::UI::Canvas& canvas, const Kestrune::UI::Rect& bounds) const override;

 private:
  void Show(ButtonImage image, ButtonImage alternate);
  void DrawFace(Kestrune::UI::Canvas& canvas, const Kestrune::UI::Rect& bounds) const;

  ButtonImage m_normalImage, m_clickedImage, m_rolloverImage, m_disabledImage;
  bool m_enabled = true;
  bool m_active = true;
  bool m_autoRelease = false;
  int m_trackingRectTag = 0;
  int nextTrackingTag_ = 1;
  ButtonImage image_, alternate_;
  bool pressed_ = false;
  bool classic_ = false;
  bool drawsTitle_ = false;
  std::string title_;
  std::string keyEquivalent_;
  Action action_;
};

class URLButton : public Kestrune::UI::CustomView {
 public:
  // Red 1.0, green 192/255, blue 0.0.
  static constexpr Kestrune::UI::Color kLinkColor{1.0, 192.0 / 255.0, 0.0, 1.0};

  URLButton(int x, int y, int width, int height);

  const char* Kind() const override { return "link"; }
  // The pointer over the button.
  const char* Cursor() const { return "pointer"; }

  // Title and alternate title in the link colour, underlined; sized to fit.
  void setTitleAsURL(const std::string& text);
  void setTextColor(const Kestrune::UI::Color& color, const Kestrune::UI::Color& alternate);
  // The address opened when clicked; the button becomes its own target.
  void setURL(const std::string& text);
  const std::string& url() const { return url_; }
  // Opens the address (nothing without one); true when it was handed to the desktop.
  bool clicked();

  const std::string& Title() const { return title_; }
  const Kestrune::UI::Color& TitleColor() const { return color_; }
  void SetFont(const std::string& font) { font_ = font; }

  void MouseDown(const Kestrune::UI::Point& at) override;
  void MouseUp(const Kestrune::UI::Point& at) override;
  void MouseExited() override { pressed_ = false; }
  void DrawRect(Kestrune::UI::Canvas& canvas, const Kestrune::UI::Rect& bounds) const override;

 private:
  void SizeToFit();

  std::string url_;
  bool hasTarget_ = false;
  std::string title_;
  std::string font_;
  Kestrune::UI::Color color_ = kLinkColor;
  Kestrune::UI::Color alternateColor_ = kLinkColor;
  bool pressed_ = false;
};
