/*
 * Keeps the state of windows and their controls and passes it between the program and a backend.
 * Setters store the new value first and then notify the backend, so it can read the finished state
 * back. Input runs the other way: HandleKey and HandleMouse pick the control, handler or menu item
 * that gets an event. Draw paints the same state with cairo, and Snapshot uses it to make a
 * picture. The backend may be null, in which case the notifications are dropped and the state
 * still changes.
 */
#include "Platform/UI/Window.h"

#include <cairo.h>

#include <cassert>

#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/Menu.h"

namespace Kestrune::UI {

namespace {

// An assert, so the check is gone in builds with NDEBUG.
void AssertMainThread() {
  assert(Kestrune::System::GetMainRunLoop()->IsLoopThread() && "windows belong to the main thread");
}

// Not owned: whoever sets a menu must keep it alive until another one, or null, is set. With null,
// HandleKey finds no shortcuts.
Menu* gApplicationMenu = nullptr;
// The window whose HandleKey ran last. Its destructor clears this, so the pointer does not outlive
// the window.
Window* gKeyWindow = nullptr;

}  // namespace

void SetApplicationMenu(Menu* menu) {
  AssertMainThread();
  gApplicationMenu = menu;
}

Menu* GetApplicationMenu() { return gApplicationMenu; }

Window* GetKeyWindow() { return gKeyWindow; }

void Control::SetFrame(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  Invalidate();
}

void Control::SetHidden(bool hidden) {
  hidden_ = hidden;
  Invalidate();
}

// A control that is in no window has nobody to tell; AddControl reports it once when it joins one.
void Control::Invalidate() {
  if (owner_) owner_->ControlChanged(*this);
}

Window::Window(Backend* backend, std::string title, int width, int height)
    : backend_(backend), title_(std::move(title)), width_(width > 0 ? width : 1), height_(height > 0 ? height : 1) {
  AssertMainThread();
  if (backend_) backend_->WindowCreated(*this);
}

Window::~Window() {
  AssertMainThread();
  focused_ = nullptr;
  if (gKeyWindow == this) gKeyWindow = nullptr;
  if (backend_) backend_->WindowDestroyed(*this);
  // Controls are shared and may outlive the window; without an owner their later Invalidate does
  // nothing. This comes after WindowDestroyed, so the backend still finds them attached.
  for (const std::shared_ptr<Control>& control : controls_) control->owner_ = nullptr;
}

void Window::ControlChanged(Control& control) {
  AssertMainThread();
  if (backend_) backend_->ControlChanged(*this, control);
}

void Window::Changed() {
  AssertMainThread();
  if (backend_) backend_->WindowChanged(*this);
}

void Window::SetTitle(std::string title) {
  if (title == title_) return;  // the window system hears only of a new text
  title_ = std::move(title);
  Changed();
}

void Window::SetVisible(bool visible) {
  visible_ = visible;
  Changed();
}

void Window::Center() {
  AssertMainThread();
  if (backend_) backend_->WindowCentered(*this);
}

void Window::CenterOver(Window& other) {
  AssertMainThread();
  if (backend_) backend_->WindowCenteredOver(*this, other);
}

int Window::FrameHeight() const { return backend_ ? backend_->FrameHeight(*this) : 0; }

void Window::Miniaturize() {
  AssertMainThread();
  miniaturized_ = true;
  if (backend_) backend_->WindowMiniaturized(*this);
}

void Window::Present() {
  AssertMainThread();
  // Cleared before SetVisible, whose notification already lets the backend read the state. A
  // hidden window thus causes WindowChanged and then WindowPresented.
  miniaturized_ = false;
  if (!visible_) SetVisible(true);
  if (backend_) backend_->WindowPresented(*this);
}

void Window::SetTransientFor(Window* parent) {
  AssertMainThread();
  transientFor_ = parent != this ? parent : nullptr;
  if (backend_) backend_->RelationsChanged(*this);
}

void Window::SetModal(bool modal) {
  AssertMainThread();
  modal_ = modal;
  if (backend_) backend_->RelationsChanged(*this);
}

void Window::SetCloseHandler(std::function<void()> handler) {
  AssertMainThread();
  closeHandler_ = std::move(handler);
  if (backend_) backend_->CloseBoxChanged(*this);
}

// The result says whether a handler was there, not what it decided. No member is read after the
// call.
bool Window::PressCloseBox() {
  AssertMainThread();
  if (!closeHandler_) return false;
  // The handler may replace itself: run a copy.
  std::function<void()> handler = closeHandler_;
  handler();
  return true;
}

void Window::SetKeyHandler(std::function<bool(const KeyInput&)> handler) {
  AssertMainThread();
  keyHandler_ = std::move(handler);
}

bool Control::HasFocus() const { return owner_ != nullptr && owner_->FocusedControl() == this; }

// focused_ is kept while its control is hidden or refuses the focus, but is not reported; the
// control has the focus again once it can take it.
Control* Window::FocusedControl() const {
  return focused_ != nullptr && focused_->AcceptsFocus() && !focused_->IsHidden() ? focused_ : nullptr;
}

void Window::SetFocusedControl(Control* control) {
  Control* before = focused_;
  // Set before the two Invalidate calls, so that HasFocus already gives the new answer when the
  // backend reacts.
  focused_ = control;
  if (before != nullptr && before != control) before->Invalidate();
  if (control != nullptr) control->Invalidate();
}

// The order is that in which the controls were added, and it wraps at both ends. With three
// controls, forwards from 2 gives (2 + 1) % 3 = 0 and backwards from 0 gives (0 + 3 - 1) % 3 = 2;
// adding the size first keeps the unsigned index from going below zero. Without a current control
// it starts at the first, or backwards at the last.
bool Window::MoveFocus(bool backwards) {
  std::vector<Control*> order;
  for (const std::shared_ptr<Control>& control : controls_)
    if (control->AcceptsFocus() && !control->IsHidden()) order.push_back(control.get());
  if (order.empty()) return false;
  const Control* current = FocusedControl();
  size_t at = order.size();  // none yet
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] == current) at = i;
  size_t next;
  if (at == order.size())
    next = backwards ? order.size() - 1 : 0;
  else
    next = backwards ? (at + order.size() - 1) % order.size() : (at + 1) % order.size();
  SetFocusedControl(order[next]);
  return true;
}

// The order decides who gets a key: focus movement, the focused control, the close box, the
// window's handler, then the menu. The first three return their own answer, so even a false there
// ends the search and the handler is not asked.
bool Window::HandleKey(const KeyInput& key) {
  AssertMainThread();
  gKeyWindow = this;
  if (!key.control && key.key == '\t') return MoveFocus(key.shift);
  if (!key.control && !key.alt && (key.key == ' ' || key.key == '\r')) {
    if (Control* focused = FocusedControl()) return focused->Activate();
  }
  if (key.alt && !key.control && key.key == kKeyF4) return PressCloseBox();
  if (keyHandler_) {
    std::function<bool(const KeyInput&)> handler = keyHandler_;
    if (handler(key)) return true;
  }
  // Shortcuts need Control and an ASCII key, which fits the cast to char below.
  if (!key.control || key.key == 0 || key.key >= 0x80 || gApplicationMenu == nullptr) return false;
  MenuItem* item = gApplicationMenu->FindShortcut(static_cast<char>(key.key));
  if (item == nullptr) return false;
  // An item that exists but does not act on its shortcut beeps, and the key still counts as
  // handled.
  if (!gApplicationMenu->HandleShortcut(static_cast<char>(key.key)) && backend_) backend_->Beep();
  return true;
}

size_t Window::AddImageView(int x, int y, std::shared_ptr<Image> image) {
  views_.push_back(ImageView{x, y, std::move(image)});
  Changed();
  return views_.size() - 1;
}

void Window::SetImage(size_t view, std::shared_ptr<Image> image) {
  if (view >= views_.size()) return;
  views_[view].image = std::move(image);
  Changed();
}

size_t Window::AddTextField(int x, int y, int width, int height, std::string text) {
  fields_.push_back(TextField{x, y, width, height, std::move(text)});
  Changed();
  return fields_.size() - 1;
}

void Window::SetText(size_t field, std::string text) {
  if (field >= fields_.size()) return;
  fields_[field].text = std::move(text);
  Changed();
}

void Window::SetSize(int width, int height) {
  width_ = width > 0 ? width : 1;
  height_ = height > 0 ? height : 1;
  Changed();
}

void Window::SetTextFieldFrame(size_t field, int x, int y, int width, int height) {
  if (field >= fields_.size()) return;
  TextField& f = fields_[field];
  f.x = x;
  f.y = y;
  f.width = width;
  f.height = height;
  Changed();
}

void Window::TextFieldFrame(size_t field, int frame[4]) const {
  if (field >= fields_.size()) {
    frame[0] = frame[1] = frame[2] = frame[3] = 0;
    return;
  }
  const TextField& f = fields_[field];
  frame[0] = f.x;
  frame[1] = f.y;
  frame[2] = f.width;
  frame[3] = f.height;
}

size_t Window::AddControl(std::shared_ptr<Control> control) {
  AssertMainThread();
  // For null the result is the current count, which is no control's index yet.
  if (!control) return controls_.size();
  control->owner_ = this;
  controls_.push_back(std::move(control));
  ControlChanged(*controls_.back());
  return controls_.size() - 1;
}

void Window::HandleMouse(MouseEvent::Kind kind, double x, double y) {
  AssertMainThread();
  Control* target = nullptr;
  if (kind != MouseEvent::Kind::kLeave) {
    // Searched from the last added, which Draw paints on top. The right and bottom edges are
    // outside: at x 10 with width 20, 29.5 hits and 30 does not.
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
      Control& c = **it;
      if (c.IsHidden() || x < c.X() || y < c.Y() || x >= c.X() + c.Width() || y >= c.Y() + c.Height()) continue;
      target = &c;
      break;
    }
  }
  // The old control hears kLeave before the new one hears kEnter, each in its own coordinates. A
  // kLeave of the window has no target, so it ends the hover.
  if (hovered_ != target) {
    if (hovered_) hovered_->OnMouse(MouseEvent{MouseEvent::Kind::kLeave, x - hovered_->X(), y - hovered_->Y()});
    hovered_ = target;
    if (target) target->OnMouse(MouseEvent{MouseEvent::Kind::kEnter, x - target->X(), y - target->Y()});
  }
  // Enter and leave were already delivered by the change of hover above; passing them on here
  // would repeat them.
  if (target && kind != MouseEvent::Kind::kEnter && kind != MouseEvent::Kind::kLeave)
    target->OnMouse(MouseEvent{kind, x - target->X(), y - target->Y()});
}

const std::string& Window::Text(size_t field) const {
  // Gives the returned reference something lasting to refer to when the index is out of range.
  static const std::string kNone;
  return field < fields_.size() ? fields_[field].text : kNone;
}

void Window::Draw(cairo_t* cr) const {
  cairo_save(cr);
  cairo_set_source_rgb(cr, kWindowBackgroundGrey, kWindowBackgroundGrey, kWindowBackgroundGrey);
  cairo_paint(cr);
  for (const ImageView& view : views_) {
    if (!view.image) continue;
    cairo_set_source_surface(cr, view.image->Surface(), view.x, view.y);
    cairo_paint(cr);
  }
  for (const std::shared_ptr<Control>& control : controls_) {
    if (control->IsHidden() || control->Width() <= 0 || control->Height() <= 0) continue;
    // The backend shows this control by itself, so it is missing from a Snapshot too.
    if (backend_ && backend_->ShowsControl(*control)) continue;
    cairo_save(cr);
    // Each control draws from its own origin and cannot paint outside its frame; the restore
    // undoes both for the next one.
    cairo_rectangle(cr, control->X(), control->Y(), control->Width(), control->Height());
    cairo_clip(cr);
    cairo_translate(cr, control->X(), control->Y());
    control->Draw(cr);
    cairo_restore(cr);
  }
  cairo_restore(cr);
}

std::unique_ptr<Image> Window::Snapshot() const {
  std::unique_ptr<Image> out = Image::Blank(width_, height_);
  if (!out) return nullptr;
  cairo_t* cr = cairo_create(out->Surface());
  Draw(cr);
  cairo_destroy(cr);
  // Finishes pending drawing before the surface's pixels are read directly.
  cairo_surface_flush(out->Surface());
  return out;
}

}  // namespace Kestrune::UI
