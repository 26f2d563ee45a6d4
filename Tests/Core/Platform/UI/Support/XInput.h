// Input made by the X server itself (its test extension), as a user's would be, for the window tests.
// Kept apart from the tests because Xlib's macros clash with the names of GoogleTest and the layer.
#pragma once

typedef struct _GdkWindow GdkWindow;

namespace KestruneTest {

// Moves the pointer to (x, y) inside the window.
void XMovePointer(GdkWindow* window, int x, int y);
// Presses and releases a key given as an X key name ("q", "Return"), with Ctrl held when asked.
void XPressKey(const char* keyName, bool control);
// Presses and releases the first mouse button where the pointer is.
void XClick();

}  // namespace KestruneTest
