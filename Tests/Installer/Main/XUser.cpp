/*
 * Plays the part of a person at the X display: it warps the pointer, fakes button and key events
 * through XTest and asks the server about a window's place, size and focus. One connection, opened
 * in the constructor and closed in the destructor, serves all of it; when it can't be opened,
 * queries return false and actions do nothing. Clicks and scroll steps go through PressButtonAt,
 * typed text through Press. Actions end with XSync so that the server has handled them on return,
 * and most then sleep briefly to let the program under test react.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include "Installer/Main/Support/XUser.h"

namespace KestruneTest {

namespace {

Display* D(void* display) { return static_cast<Display*>(display); }

}  // namespace

XUser::XUser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XUser::~XUser() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

bool XUser::Size(unsigned long window, int* width, int* height) {
  if (display_ == nullptr) return false;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(D(display_), window, &attributes) == 0) return false;
  *width = attributes.width;
  *height = attributes.height;
  return true;
}

bool XUser::Position(unsigned long window, int* x, int* y) {
  if (display_ == nullptr) return false;
  ::Window child = 0;
  // Translating the window's own (0, 0) to the root gives its place on the screen even when a
  // window manager has put it inside a frame.
  return XTranslateCoordinates(D(display_), window, DefaultRootWindow(D(display_)), 0, 0, x, y, &child) == True;
}

void XUser::PointInto(unsigned long window, int x, int y) {
  if (display_ == nullptr) return;
  XWarpPointer(D(display_), None, window, 0, 0, 0, 0, x, y);
  XSync(D(display_), False);
  usleep(50000);
}

void XUser::ClickAt(unsigned long window, int x, int y) { PressButtonAt(window, x, y, 1); }

void XUser::ScrollDownAt(unsigned long window, int x, int y, int steps) {
  // X reports a wheel step down as a click of button 5, so each step is a full press and release.
  for (int i = 0; i < steps; ++i) PressButtonAt(window, x, y, 5);
}

void XUser::PressButtonAt(unsigned long window, int x, int y, unsigned button) {
  if (display_ == nullptr) return;
  Display* d = D(display_);
  // Each round asks the server where the pointer stands in the window now, with the server held, so a
  // window manager still placing the window cannot move it between the check and the click; a window
  // that moved since the last round only costs another round.
  for (int round = 0; round < 64; ++round) {
    XGrabServer(d);
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    const bool sameScreen = XQueryPointer(d, window, &root, &child, &rootX, &rootY, &windowX, &windowY, &mask) == True;
    const bool there = sameScreen && windowX == x && windowY == y;
    if (there) {
      XTestFakeButtonEvent(d, button, True, CurrentTime);
    } else if (sameScreen) {
      // Moves by the remaining distance in root coordinates: with the pointer at (10, 10) in the
      // window and (110, 210) on the root, a target of (25, 30) gives (125, 230). The press waits
      // for a later round, which checks the position again.
      XTestFakeMotionEvent(d, -1, rootX + (x - windowX), rootY + (y - windowY), CurrentTime);
    }
    XUngrabServer(d);
    XSync(d, False);
    if (there) {
      usleep(30000);
      // The release is sent after the server is let go, so the program can handle the press first.
      XTestFakeButtonEvent(d, button, False, CurrentTime);
      XSync(d, False);
      usleep(50000);
      return;
    }
    if (!sameScreen) return;
    // After 64 rounds, at least 640 ms, it gives up without a click and the caller isn't told.
    usleep(10000);
  }
}

void XUser::Press(const char* keyName, const char* modifier) {
  if (display_ == nullptr) return;
  // A keycode stands for a key, not for its shifted symbol, so Shift has to come as the modifier.
  // A key missing from the keyboard map gives 0 and nothing is sent.
  const KeyCode code = XKeysymToKeycode(D(display_), XStringToKeysym(keyName));
  if (code == 0) return;
  const KeyCode held = modifier != nullptr ? XKeysymToKeycode(D(display_), XStringToKeysym(modifier)) : 0;
  if (held != 0) XTestFakeKeyEvent(D(display_), held, True, CurrentTime);
  XTestFakeKeyEvent(D(display_), code, True, CurrentTime);
  XTestFakeKeyEvent(D(display_), code, False, CurrentTime);
  // The modifier goes down first and up last, so it covers the whole keystroke.
  if (held != 0) XTestFakeKeyEvent(D(display_), held, False, CurrentTime);
  XSync(D(display_), False);
  usleep(40000);
}

bool XUser::HasKeyboard(unsigned long window) {
  if (display_ == nullptr) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(D(display_), &focus, &revert);
  // The focus may be on the window or on a window inside it: walk up to the root.
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
    if (focus == window) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(D(display_), focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    // Tested after the comparison above, so the root matches only when it is the window asked for.
    if (focus == root) return false;
    focus = parent;
  }
  return false;
}

void XUser::PointAway() {
  if (display_ == nullptr) return;
  XWarpPointer(D(display_), None, DefaultRootWindow(D(display_)), 0, 0, 0, 0, 0, 0);
  XSync(D(display_), False);
}

void XUser::Type(const std::string& text) {
  for (char c : text) {
    const char name[2] = {c, '\0'};
    // Press takes keysym names: letters and digits are their own names, while punctuation needs
    // its word here.
    switch (c) {
      case '/': Press("slash"); break;
      case '-': Press("minus"); break;
      case '.': Press("period"); break;
      default: Press(name); break;
    }
  }
}

}  // namespace KestruneTest
