// The X input of the window tests (see Support/XInput.h).
#include "Core/Platform/UI/Support/XInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <set>

namespace KestruneTest {

namespace {

Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void Key(KeySym symbol, bool press) {
  XTestFakeKeyEvent(XDisplay(), XKeysymToKeycode(XDisplay(), symbol), press ? True : False, CurrentTime);
}

}  // namespace

void XPressKey(const char* keyName, bool control) {
  const KeySym symbol = XStringToKeysym(keyName);
  if (control) Key(XK_Control_L, true);
  Key(symbol, true);
  Key(symbol, false);
  if (control) Key(XK_Control_L, false);
  XFlush(XDisplay());
}

namespace {

// The override-redirect windows (pop-ups) mapped on the screen now. A window of the list may be gone
// by the time its attributes are asked for (a pop-up closing, a window manager's frame going with its
// window): the error that answers is trapped, and such a window is passed over, instead of ending the
// test in GDK's handler of X errors.
std::set<Window> MappedPopups(Display* display) {
  std::set<Window> popups;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdkDisplay);
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.override_redirect &&
          attributes.map_state == IsViewable)
        popups.insert(children[i]);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  if (children != nullptr) XFree(children);
  return popups;
}

}  // namespace

void XPressKeyWithAlt(const char* keyName) {
  Display* display = XDisplay();
  const std::set<Window> before = MappedPopups(display);
  Key(XK_Alt_L, true);
  Key(XStringToKeysym(keyName), true);
  Key(XStringToKeysym(keyName), false);
  XSync(display, False);
  // A window manager that takes the key (Alt+Tab) shows its list of windows until Alt goes up: Alt is
  // released once the list is there, as a person's finger leaves it after the manager has answered. A
  // key the manager does not take shows nothing: the looks end after a few seconds.
  const gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    bool shown = false;
    for (Window popup : MappedPopups(display)) shown = shown || before.count(popup) == 0;
    if (shown) break;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);  // the next look
  }
  Key(XK_Alt_L, false);
  XFlush(display);
}

namespace {

// Brings the pointer to (x, y) of the window as the X server sees it, then presses and releases the
// button (none for 0), and lets the application handle what that made. Each round asks the server where the pointer stands in the window now, with the
// server held so that a window manager still placing the window cannot move it between the check and
// the click; a window that moved since the last round only costs another round.
bool PointerTo(GdkWindow* window, int x, int y, unsigned button) {
  Display* display = XDisplay();
  const ::Window target = gdk_x11_window_get_xid(window);
  for (int round = 0; round < 64; ++round) {
    XGrabServer(display);
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    const bool sameScreen =
        XQueryPointer(display, target, &root, &child, &rootX, &rootY, &windowX, &windowY, &mask) == True;
    const bool there = sameScreen && windowX == x && windowY == y;
    if (there && button != 0) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
    } else if (sameScreen && !there) {
      XTestFakeMotionEvent(display, -1, rootX + (x - windowX), rootY + (y - windowY), CurrentTime);
    }
    XUngrabServer(display);
    XSync(display, False);
    if (there) {
      // The events the pointer made are all queued by now (the server answered after making them):
      // the window has seen them once the queue is empty.
      for (int turn = 0; turn < 1000 && gtk_events_pending(); ++turn) gtk_main_iteration_do(FALSE);
      return true;
    }
    if (!sameScreen) return false;
  }
  return false;
}

}  // namespace

bool XPointAt(GdkWindow* window, int x, int y) { return PointerTo(window, x, y, 0); }

bool XClickAt(GdkWindow* window, int x, int y, unsigned button) { return PointerTo(window, x, y, button); }

void XClick() {
  XTestFakeButtonEvent(XDisplay(), 1, True, CurrentTime);
  XTestFakeButtonEvent(XDisplay(), 1, False, CurrentTime);
  XFlush(XDisplay());
}

}  // namespace KestruneTest
