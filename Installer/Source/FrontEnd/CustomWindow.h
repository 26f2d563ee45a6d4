// Window and view classes of the installer's windows.
//
// CustomWindow is a window that can always become the key window, so a window without a title bar
// still takes keyboard input (in this layer every shown window takes the keys it receives).
// InstallerView is the main window's background view: opaque, draws nothing, accepts first-responder
// status and swallows the mouse and key events that reach it.
#pragma once

#include <string>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/Window.h"

class CustomWindow : public Kestrune::UI::Window {
 public:
  CustomWindow(Kestrune::UI::Backend* backend, std::string title, int width, int height)
      : Kestrune::UI::Window(backend, std::move(title), width, height) {}
  bool canBecomeKeyWindow() const { return true; }
  bool captionHit() const { return captionHit_; }

 private:
  bool captionHit_ = false;
};

class InstallerView : public Kestrune::UI::CustomView {
 public:
  InstallerView(int x, int y, int width, int height) : Kestrune::UI::CustomView(x, y, width, height) {}
  bool isOpaque() const { return true; }
  bool acceptsFirstResponder() const { return true; }
  void DrawRect(Kestrune::UI::Canvas&, const Kestrune::UI::Rect&) const override {}
  // The pointer's events end here (CustomView's defaults do nothing with them).
  void MouseDown(const Kestrune::UI::Point&) override {}
  void MouseUp(const Kestrune::UI::Point&) override {}
  // Keys pressed over the view are taken and dropped.
  bool keyDown(const Kestrune::UI::KeyInput&) { return true; }
  void awakeFromNib() {}
  void updateTimer() {}
  void setWindowSize(int) {}
  int windowHeight() const { return 0; }
  void setEventAllowedTime(double) {}
  double getEventAllowedTime() const { return 0.0; }
};
