// The X side of the windowed program's tests (see Support/XWindows.h).
#include "Installer/Main/Support/XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <cairo.h>
#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

namespace KestruneTest {

namespace {

// A window that disappears between the event and the query makes the server answer with an error;
// that is an answer here, not a reason to end the test.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// The application's own window in a top-level window: the window itself on a bare server; under a
// window manager, which maps its frame there, the window inside it that the manager looks after (the
// one with WM_STATE). The window itself when none is found.
::Window ClientOf(Display* d, ::Window top) {
  const Atom state = XInternAtom(d, "WM_STATE", True);
  if (state == None) return top;
  std::vector<::Window> pending = {top};
  for (size_t i = 0; i < pending.size() && i < 64; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool managed = XGetWindowProperty(d, pending[i], state, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                            &after, &data) == Success &&
                         type != None;
    if (data != nullptr) XFree(data);
    if (managed) return pending[i];
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, pending[i], &root, &parent, &children, &n) != 0) {
      for (unsigned int c = 0; c < n; ++c) pending.push_back(children[c]);
      if (children != nullptr) XFree(children);
    }
  }
  return top;
}

}  // namespace

struct XWindows::State {
  Display* display = nullptr;
  // Every top-level window keeps what it shows in a pixmap of its own (the server's composite
  // redirection), so a window reads as it drew itself, also under another window; the pixmap named
  // when it was mapped keeps its last picture after the window is gone.
  bool composited = false;
  // A window manager runs (it reparents top-level windows into frames of its own).
  bool managed = false;
  std::map<unsigned long, Pixmap> pixmaps;
  // Frames the manager mapped before its client inside them was marked as managed: a loaded machine
  // reads the frame's map before the manager has marked the client, so each is looked at again until
  // its client shows or it goes. The manager's own windows (menus, its helper windows) stay here too.
  std::vector<::Window> unclaimedFrames;
};

XWindows::XWindows(const std::string& display) : state_(std::make_unique<State>()) {
  XSetErrorHandler(&IgnoreErrors);
  state_->display = XOpenDisplay(display.c_str());
  if (state_->display == nullptr) return;
  ::Window root = DefaultRootWindow(state_->display);
  XSelectInput(state_->display, root, SubstructureNotifyMask);
  {
    const Atom check = XInternAtom(state_->display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    state_->managed = XGetWindowProperty(state_->display, root, check, 0, 1, False, AnyPropertyType, &type, &format,
                                         &count, &after, &data) == Success &&
                      type != None;
    if (data != nullptr) XFree(data);
  }
  int event = 0, error = 0, major = 0, minor = 2;
  if (XCompositeQueryExtension(state_->display, &event, &error) &&
      XCompositeQueryVersion(state_->display, &major, &minor) && (major > 0 || minor >= 2)) {
    XCompositeRedirectSubwindows(state_->display, root, CompositeRedirectAutomatic);
    XSync(state_->display, False);
    state_->composited = true;
  }
}

XWindows::~XWindows() {
  if (state_->display == nullptr) return;
  for (const auto& [window, pixmap] : state_->pixmaps) XFreePixmap(state_->display, pixmap);
  XCloseDisplay(state_->display);
}

bool XWindows::IsComposited() const { return state_->composited; }

bool XWindows::IsConnected() const { return state_->display != nullptr; }

bool XWindows::NextMapped(int timeoutMs, Mapped* out) {
  Display* d = state_->display;
  if (d == nullptr) return false;
  const auto claim = [&](::Window client) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, client, &attributes) == 0) return false;
    out->id = client;
    out->width = attributes.width;
    out->height = attributes.height;
    return true;
  };
  for (int waited = 0;;) {
    for (size_t i = 0; i < state_->unclaimedFrames.size();) {
      const ::Window frame = state_->unclaimedFrames[i];
      XWindowAttributes attributes;
      if (XGetWindowAttributes(d, frame, &attributes) == 0 || attributes.map_state != IsViewable) {
        // Gone or unmapped: a frame mapped again is seen again by its next map.
        state_->unclaimedFrames.erase(state_->unclaimedFrames.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      const ::Window client = ClientOf(d, frame);
      if (client != frame) {
        state_->unclaimedFrames.erase(state_->unclaimedFrames.begin() + static_cast<std::ptrdiff_t>(i));
        if (claim(client)) return true;
        continue;
      }
      ++i;
    }
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(d)) continue;
      XWindowAttributes attributes;
      const ::Window client = ClientOf(d, event.xmap.window);
      if (XGetWindowAttributes(d, client, &attributes) == 0) continue;
      // A manager's own windows (its menus, its frames without a client yet) are none of the program's
      // until a client shows in them.
      if (client == event.xmap.window && attributes.override_redirect == False && state_->managed) {
        if (std::find(state_->unclaimedFrames.begin(), state_->unclaimedFrames.end(), client) ==
            state_->unclaimedFrames.end())
          state_->unclaimedFrames.push_back(client);
        continue;
      }
      out->id = client;
      out->width = attributes.width;
      out->height = attributes.height;
      // Only a top-level window has a picture of its own; one in a manager's frame is read directly.
      if (state_->composited && client == event.xmap.window) {
        // Each map gives the window a new picture: the one named at its latest map is its own.
        XGrabServer(d);  // the window cannot go between the check and the naming
        if (XGetWindowAttributes(d, out->id, &attributes) != 0 && attributes.map_state == IsViewable) {
          auto it = state_->pixmaps.find(out->id);
          if (it != state_->pixmaps.end()) XFreePixmap(d, it->second);
          state_->pixmaps[out->id] = XCompositeNameWindowPixmap(d, out->id);
        }
        XUngrabServer(d);
        XSync(d, False);
      }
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
  return Convert(image, window, out);
}

bool XWindows::LastPixels(const Mapped& window, std::vector<uint32_t>* out) {
  Display* d = state_->display;
  auto it = state_->pixmaps.find(window.id);
  if (d == nullptr || it == state_->pixmaps.end()) return false;
  XImage* image = XGetImage(d, it->second, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  return Convert(image, window, out);
}

std::string XWindows::Title(const Mapped& window) {
  Display* d = state_->display;
  if (d == nullptr) return std::string();
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, window.id, name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == utf8 && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* plain = nullptr;
  if (XFetchName(d, window.id, &plain) != 0 && plain != nullptr) {
    title = plain;
    XFree(plain);
  }
  return title;
}

bool XWindows::WritePng(const Mapped& window, const std::vector<uint32_t>& pixels, const std::string& path) {
  if (pixels.size() != static_cast<size_t>(window.width) * window.height) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, window.width, window.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_surface_flush(surface);
  uint32_t* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
  const int stride = cairo_image_surface_get_stride(surface) / 4;
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x) data[y * stride + x] = pixels[static_cast<size_t>(y) * window.width + x];
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

bool XWindows::Convert(void* from, const Mapped& window, std::vector<uint32_t>* out) {
  XImage* image = static_cast<XImage*>(from);
  out->assign(static_cast<size_t>(window.width) * window.height, 0);
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x)
      (*out)[static_cast<size_t>(y) * window.width + x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFFu);
  XDestroyImage(image);
  return true;
}

}  // namespace KestruneTest
