// The X side of the windowed program's tests (see Support/XWindows.h).
#include "Installer/Main/Support/XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace KestruneTest {

namespace {

// A window that disappears between the event and the query makes the server answer with an error;
// that is an answer here, not a reason to end the test.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct XWindows::State {
  Display* display = nullptr;
};

XWindows::XWindows(const std::string& display) : state_(std::make_unique<State>()) {
  XSetErrorHandler(&IgnoreErrors);
  state_->display = XOpenDisplay(display.c_str());
  if (state_->display != nullptr)
    XSelectInput(state_->display, DefaultRootWindow(state_->display), SubstructureNotifyMask);
}

XWindows::~XWindows() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XWindows::IsConnected() const { return state_->display != nullptr; }

bool XWindows::NextMapped(int timeoutMs, Mapped* out) {
  Display* d = state_->display;
  if (d == nullptr) return false;
  for (int waited = 0;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(d)) continue;
      XWindowAttributes attributes;
      if (XGetWindowAttributes(d, event.xmap.window, &attributes) == 0) continue;
      out->id = event.xmap.window;
      out->width = attributes.width;
      out->height = attributes.height;
      return true;
    }
    if (waited >= timeoutMs) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 10);
    waited += 10;
  }
}

int XWindows::CountMapped() {
  Display* d = state_->display;
  if (d == nullptr) return 0;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return 0;
  int mapped = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.map_state == IsViewable) ++mapped;
  }
  if (children != nullptr) XFree(children);
  return mapped;
}

bool XWindows::Pixels(const Mapped& window, std::vector<uint32_t>* out) {
  Display* d = state_->display;
  if (d == nullptr) return false;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d, window.id, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, window.id, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  out->assign(static_cast<size_t>(window.width) * window.height, 0);
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x)
      (*out)[static_cast<size_t>(y) * window.width + x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFFu);
  XDestroyImage(image);
  return true;
}

}  // namespace KestruneTest
