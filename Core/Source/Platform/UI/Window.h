// Windows of the toolkit layer: a window is a model of its title, size, visibility, image views and
// text fields, drawn by the layer itself onto a Cairo surface (so a snapshot shows exactly what the
// window shows). A backend puts windows on screen (GTK) or records what happens to them (tests).
// Only the main thread touches windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Image.h"

typedef struct _cairo cairo_t;

namespace Kestrune::UI {

class Backend;
class Menu;
class Window;

// A key pressed in a window: the key's character (a letter in lower case, '\r' for Return, 0x1b for
// Escape, kKeyF4 for F4, 0 for keys without one) and whether Ctrl, Shift or Alt was held.
inline constexpr uint32_t kKeyF4 = 0xF704;
struct KeyInput {
  uint32_t key = 0;
  bool control = false;
  bool shift = false;
  bool alt = false;
};

// A mouse event over a control, in the control's own coordinates (origin at its top left).
struct MouseEvent {
  enum class Kind { kEnter, kLeave, kMove, kPress, kRelease };
  Kind kind = Kind::kMove;
  double x = 0;
  double y = 0;
};

// A control of a window beyond image views and text fields (progress bars, buttons, custom views,
// pages). Its kind names it to the backends: a screen backend that has an implementation registered
// for the kind shows that; any other control is drawn by the layer through Draw, into the window's
// surface on screen and into snapshots alike, and receives the mouse events over its frame.
class Control {
 public:
  Control(int x, int y, int width, int height) : x_(x), y_(y), width_(width), height_(height) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  virtual const char* Kind() const = 0;
  // Draws the control with the context's origin at its top left, clipped to its frame.
  virtual void Draw(cairo_t* cr) const { (void)cr; }
  virtual void OnMouse(const MouseEvent& event) { (void)event; }
  // Keyboard access: a control that takes the focus (Tab moves it through the window's controls in
  // their order) is activated by Space while focused, and shows a focus ring then.
  virtual bool AcceptsFocus() const { return false; }
  virtual bool Activate() { return false; }
  bool HasFocus() const;

  int X() const { return x_; }
  int Y() const { return y_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsHidden() const { return hidden_; }
  // The window showing the control (null until added); main thread.
  Window* Owner() const { return owner_; }

  // Frame and visibility; the owner's backend hears of each change.
  void SetFrame(int x, int y, int width, int height);
  void SetHidden(bool hidden);
  // Tells the backend that the control must be drawn again (call after a change of its state).
  void Invalidate();

 private:
  friend class Window;
  int x_, y_, width_, height_;
  bool hidden_ = false;
  Window* owner_ = nullptr;
};

class Window {
 public:
  Window(Backend* backend, std::string title, int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& Title() const { return title_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsVisible() const { return visible_; }

  void SetTitle(std::string title);
  void SetVisible(bool visible);
  // Changes the content size (sides below 1 become 1); on screen the top-left corner stays.
  void SetSize(int width, int height);
  // Places the window in the middle of the screen.
  void Center();
  // Places the window in the middle of another window's content, its own frame (title bar) included
  // (the middle of the screen while the other is not on screen).
  void CenterOver(Window& other);
  // The height that the window system's frame adds above and below the content (0 without one, or
  // while the window is not on screen).
  int FrameHeight() const;
  // Makes the window an icon (minimise).
  void Miniaturize();
  bool IsMiniaturized() const { return miniaturized_; }
  // Brings the window to the user: shown, out of its icon, raised and given the keyboard (also when
  // it is mapped only later).
  void Present();

  // A sheet of another window: the window system keeps it above its parent (null: none), and a modal
  // one takes the application's input while it is shown. The parent must outlive the relation.
  void SetTransientFor(Window* parent);
  Window* TransientParent() const { return transientFor_; }
  void SetModal(bool modal);
  bool IsModal() const { return modal_; }

  // The close box: a window has one only while it has a close handler. Pressing it calls the handler;
  // the window itself never closes through it (the handler hides or keeps it).
  void SetCloseHandler(std::function<void()> handler);
  bool HasCloseBox() const { return static_cast<bool>(closeHandler_); }
  // What pressing the close box does; false when the window has none.
  bool PressCloseBox();

  // Keys pressed in the window: Tab and Shift+Tab move the focus, Space and Return press the focused
  // control, Alt+F4 presses the close box; every other key goes to the window's key handler (true:
  // handled), then, with Ctrl, to the application menu's shortcuts: an enabled item runs; a disabled
  // one sounds the beep (as the system does for a key nobody takes) and counts as handled. Returns
  // whether anything handled the key.
  void SetKeyHandler(std::function<bool(const KeyInput&)> handler);
  bool HandleKey(const KeyInput& key);

  // An image view at (x, y) showing the image at its own size (none: nothing); returns its index.
  size_t AddImageView(int x, int y, std::shared_ptr<Image> image);
  void SetImage(size_t view, std::shared_ptr<Image> image);
  // A text field in the rectangle; returns its index.
  size_t AddTextField(int x, int y, int width, int height, std::string text);
  void SetText(size_t field, std::string text);
  const std::string& Text(size_t field) const;
  size_t ImageViewCount() const { return views_.size(); }
  size_t TextFieldCount() const { return fields_.size(); }
  // The frame of a text field as {x, y, width, height}; zeros for an unknown field.
  void TextFieldFrame(size_t field, int frame[4]) const;
  // Moves a text field to the rectangle (nothing for an unknown field).
  void SetTextFieldFrame(size_t field, int x, int y, int width, int height);

  // The control with the keyboard focus (null: none). Tab and Shift+Tab move it to the next and the
  // previous control that takes it; Space activates it. A control that no longer takes it loses it.
  Control* FocusedControl() const;
  void SetFocusedControl(Control* control);
  bool MoveFocus(bool backwards);

  // Adds a control (the window shares it) above the image views; returns its index.
  size_t AddControl(std::shared_ptr<Control> control);
  size_t ControlCount() const { return controls_.size(); }
  Control* ControlAt(size_t index) const { return index < controls_.size() ? controls_[index].get() : nullptr; }

  // Draws what the layer draws of the window (the background, the image views and the controls
  // without a screen implementation) onto a context whose origin is the window's top left.
  void Draw(cairo_t* cr) const;
  // Sends a mouse event at window coordinates to the topmost visible control under it; pointer
  // enter and leave follow the pointer from control to control.
  void HandleMouse(MouseEvent::Kind kind, double x, double y);

  // The window's contents as an image: what Draw draws. Texts are kept in the model only: they are
  // drawn by the screen backend, with the fonts of the display.
  std::unique_ptr<Image> Snapshot() const;

 private:
  struct ImageView {
    int x, y;
    std::shared_ptr<Image> image;
  };
  struct TextField {
    int x, y, width, height;
    std::string text;
  };
  void Changed();
  friend class Control;
  void ControlChanged(Control& control);

  Backend* backend_;
  std::string title_;
  int width_;
  int height_;
  bool visible_ = false;
  bool miniaturized_ = false;
  bool modal_ = false;
  Window* transientFor_ = nullptr;
  std::vector<ImageView> views_;
  std::vector<TextField> fields_;
  std::vector<std::shared_ptr<Control>> controls_;
  Control* hovered_ = nullptr;
  Control* focused_ = nullptr;
  std::function<void()> closeHandler_;
  std::function<bool(const KeyInput&)> keyHandler_;
};

// What a window without pictures shows (grey levels), and the colour of its text fields on screen.
inline constexpr double kWindowBackgroundGrey = 0.1;
inline constexpr double kTextFieldGrey = 0xf0 / 255.0;

// The application menu whose shortcuts every window answers (not owned; null: none). Main thread.
void SetApplicationMenu(Menu* menu);
Menu* GetApplicationMenu();
// The window that received the last key press (null when none, or when it was destroyed since): the
// window that Close and Minimize act on.
Window* GetKeyWindow();

// Puts windows on screen. Every call comes from the main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void WindowCreated(Window& window) = 0;
  virtual void WindowDestroyed(Window& window) = 0;
  virtual void WindowChanged(Window& window) = 0;  // title, visibility or contents
  virtual void Beep() = 0;
  virtual void WindowCentered(Window& window) { (void)window; }
  virtual void WindowCenteredOver(Window& window, Window& other) {
    (void)other;
    WindowCentered(window);
  }
  virtual int FrameHeight(const Window& window) const {
    (void)window;
    return 0;
  }
  virtual void WindowMiniaturized(Window& window) { (void)window; }
  virtual void CloseBoxChanged(Window& window) { (void)window; }
  // The window's parent or modality changed (TransientParent, IsModal).
  virtual void RelationsChanged(Window& window) { (void)window; }
  virtual void WindowPresented(Window& window) { (void)window; }
  // Whether the backend shows the control with an implementation of its own (the layer then leaves it
  // out of what it draws).
  virtual bool ShowsControl(const Control& control) const {
    (void)control;
    return false;
  }
  // A control was added, moved, shown or hidden, or asks to be drawn again.
  virtual void ControlChanged(Window& window, Control& control) {
    (void)control;
    WindowChanged(window);
  }
};

// A backend without a screen for tests: it records every call as a line of text.
class RecordingBackend final : public Backend {
 public:
  void WindowCreated(Window& window) override { log.push_back("create " + window.Title()); }
  void WindowDestroyed(Window& window) override { log.push_back("destroy " + window.Title()); }
  void WindowChanged(Window& window) override {
    log.push_back(std::string(window.IsVisible() ? "shown " : "hidden ") + window.Title());
  }
  void Beep() override { log.push_back("beep"); }
  void WindowCentered(Window& window) override { log.push_back("center " + window.Title()); }
  void WindowMiniaturized(Window& window) override { log.push_back("miniaturize " + window.Title()); }
  void RelationsChanged(Window& window) override {
    log.push_back("relations " + window.Title() + (window.IsModal() ? " modal" : "") +
                  (window.TransientParent() != nullptr ? " over " + window.TransientParent()->Title() : ""));
  }
  void WindowPresented(Window& window) override { log.push_back("present " + window.Title()); }
  std::vector<std::string> log;
};

}  // namespace Kestrune::UI
