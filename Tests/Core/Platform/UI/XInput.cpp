// The X input of the window tests (see Support/XInput.h).
#include "Core/Platform/UI/Support/XInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace KestruneTest {

namespace {

Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void Key(KeySym symbol, bool press) {
  XTestFakeKeyEvent(XDisplay(), XKeysymToKeycode(XDisplay(), symbol), press ? True : False, CurrentTime);
}

}  // namespace

void XMovePointer(GdkWindow* window, int x, int y) {
  int left = 0;
  int top = 0;
  gdk_window_get_origin(window, &left, &top);
  XTestFakeMotionEvent(XDisplay(), -1, left + x, top + y, CurrentTime);
  XFlush(XDisplay());
}

void XPressKey(const char* keyName, bool control) {
  const KeySym symbol = XStringToKeysym(keyName);
  if (control) Key(XK_Control_L, true);
  Key(symbol, true);
  Key(symbol, false);
  if (control) Key(XK_Control_L, false);
  XFlush(XDisplay());
}

void XClick() {
  XTestFakeButtonEvent(XDisplay(), 1, True, CurrentTime);
  XTestFakeButtonEvent(XDisplay(), 1, False, CurrentTime);
  XFlush(XDisplay());
}

}  // namespace KestruneTest
