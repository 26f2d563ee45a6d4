// Mouse buttons through the X server's test extension (see Support/XButton.h).
#include "Installer/FrontEnd/Support/XButton.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace KestruneTest {

void XClickButton(unsigned button) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XFlush(display);
}

}  // namespace KestruneTest
