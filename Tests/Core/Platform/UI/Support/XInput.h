// Input made by the X server itself (its test extension), as a user's would be, for the window tests.
// Kept apart from the tests because Xlib's macros clash with the names of GoogleTest and the layer.
#pragma once

typedef struct _GdkWindow GdkWindow;

namespace KestruneTest {

// Presses and releases a key given as an X key name ("q", "Return"), with Ctrl held when asked.
void XPressKey(const char* keyName, bool control);
// Presses and releases a key with Alt held ("Tab" for Alt+Tab, "F4" for Alt+F4).
void XPressKeyWithAlt(const char* keyName);
// Presses and releases the first mouse button where the pointer is.
void XClick();
// Moves the pointer to (x, y) of the window and returns once the X server reports it there, wherever a
// window manager has placed the window by then, and the application has handled the events that made.
// False when it could not be brought there.
bool XPointAt(GdkWindow* window, int x, int y);
// Presses and releases a mouse button (1 left, 2 middle, 3 right) at (x, y) of the window: the check
// that the pointer stands there and the click are made with the server held, so a window manager still
// placing the window cannot move it between them.
bool XClickAt(GdkWindow* window, int x, int y, unsigned button = 1);

}  // namespace KestruneTest
