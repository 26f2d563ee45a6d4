// Mouse buttons other than the first, pressed through the X server's test extension (kept apart from
// the tests: Xlib's macros clash with the names of GoogleTest and the layer).
#pragma once

namespace KestruneTest {

// Presses and releases the mouse button (1 left, 2 middle, 3 right) where the pointer is.
void XClickButton(unsigned button);

}  // namespace KestruneTest
