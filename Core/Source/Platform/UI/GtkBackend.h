// The screen backend of the toolkit layer: GTK 3 on X11.
//
// A program starts GTK once with StartGtk (X11 is forced: the layer places windows, which Wayland does
// not allow) and then makes one GtkBackend on the main thread; every Window made with it becomes a
// real GtkWindow. The window shows what the layer draws of its model (background, image views and the
// controls drawn through Control::Draw) in one drawing area; its text fields are GTK labels on top.
// Keys go to Window::HandleKey (so Ctrl+Q, Ctrl+W and Ctrl+M reach the application menu), the pointer
// to Window::HandleMouse, the close box to Window::PressCloseBox.
//
// Controls that need a GTK widget of their own (a web page, for example) register an implementation
// for their kind from the file that adds them, with a static registration object:
//
//   namespace {
//   GtkWidget* MakePage(Kestrune::UI::Window& window, Kestrune::UI::Control& control) { ... }
//   void UpdatePage(GtkWidget* widget, Kestrune::UI::Control& control) { ... }
//   const Kestrune::UI::GtkControlRegistration kPage("page", {&MakePage, &UpdatePage});
//   }
//
// The backend places the widget at the control's frame, calls update after each change of the
// control, and leaves the control out of what the layer draws. Everything here runs on the main
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Platform/UI/Image.h"
#include "Platform/UI/Window.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace Kestrune::UI {

// Starts GTK on X11 for the display named by DISPLAY. false when no X display can be opened; GTK
// then stays unusable in this process and the program runs without windows. A second call answers
// as the first did.
bool StartGtk();
// Whether StartGtk succeeded in this process.
bool IsGtkStarted();
// The user id that runs the X server GTK is connected to, told by the kernel on the connection itself
// (the peer of a local socket, the owner of a loopback TCP socket); false when it cannot be told.
bool GetDisplayServerOwner(uint32_t* uid);
// Closes the display StartGtk opened, before any window was made: GTK is then not started in this
// process (IsGtkStarted is false) and nothing is shown.
void StopGtk();

// A GTK implementation of a control kind. create makes the widget (owned by the window once the
// backend placed it); update, when given, is called after every change of the control.
struct GtkControlCalls {
  GtkWidget* (*create)(Window& window, Control& control) = nullptr;
  void (*update)(GtkWidget* widget, Control& control) = nullptr;
};

// Registers the implementation of a kind (a later registration of the same kind replaces it).
void RegisterGtkControl(const char* kind, const GtkControlCalls& calls);

struct GtkControlRegistration {
  GtkControlRegistration(const char* kind, const GtkControlCalls& calls) { RegisterGtkControl(kind, calls); }
};

class GtkBackend final : public Backend {
 public:
  // StartGtk must have succeeded.
  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  void WindowCreated(Window& window) override;
  void WindowDestroyed(Window& window) override;
  void WindowChanged(Window& window) override;
  void Beep() override;
  void WindowCentered(Window& window) override;
  void WindowCenteredOver(Window& window, Window& other) override;
  int FrameHeight(const Window& window) const override;
  void WindowMiniaturized(Window& window) override;
  void CloseBoxChanged(Window& window) override;
  void RelationsChanged(Window& window) override;
  void WindowPresented(Window& window) override;
  bool ShowsControl(const Control& control) const override;
  void ControlChanged(Window& window, Control& control) override;

  // The GtkWindow showing a window (null for a window of another backend), for dialogs that need a
  // parent.
  GtkWindow* GtkWindowOf(const Window& window) const;

  // Whether the window is on screen and has been drawn there since it was last shown or changed.
  bool IsDrawn(const Window& window) const;
  // Runs the main context until the window is mapped and drawn, at most maxIterations iterations
  // (each waits for an event); true when it is drawn.
  bool WaitUntilDrawn(const Window& window, int maxIterations = 2000);
  // The window's contents as the X server shows them (null when it is not on screen).
  std::unique_ptr<Image> ScreenSnapshot(const Window& window) const;

  // What reached the window system: title texts set and frames drawn, over all windows. Titles are
  // set only when their text changes and at most once per frame time (kMinTitleInterval); a later
  // text waits for the end of that time, so the last one always shows. Frames follow GTK's frame clock.
  static constexpr int kMinTitleIntervalMs = 17;
  uint64_t TitlesSet() const { return titlesSet_; }
  uint64_t FramesDrawn() const { return framesDrawn_; }
  void CountFrame() { ++framesDrawn_; }

  struct Shown;  // the widgets showing one window (the backend's own)
  void ApplyTitle(Shown& shown);

 private:
  std::map<const Window*, std::unique_ptr<Shown>> shown_;
  uint64_t titlesSet_ = 0;
  uint64_t framesDrawn_ = 0;
};

}  // namespace Kestrune::UI
