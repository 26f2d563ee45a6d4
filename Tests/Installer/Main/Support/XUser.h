// A user at an X server, for the tests of the windowed program: the pointer moved and clicked and
// keys typed through the server's test extension, and the size of a window now. Kept apart from the
// tests because Xlib's macros clash with the names of GoogleTest.
#pragma once

#include <string>

namespace KestruneTest {

class XUser {
 public:
  explicit XUser(const std::string& display);
  ~XUser();
  XUser(const XUser&) = delete;
  XUser& operator=(const XUser&) = delete;

  bool IsConnected() const { return display_ != nullptr; }
  // The window's size now; false when it is gone.
  bool Size(unsigned long window, int* width, int* height);
  // Where the window's top-left corner is on the screen now; false when it is gone.
  bool Position(unsigned long window, int* x, int* y);
  // Moves the pointer to (x, y) of the window as the server sees it (also while a window manager
  // still places the window) and presses and releases the first button there.
  void ClickAt(unsigned long window, int x, int y);
  // Turns the mouse wheel down by steps at (x, y) of the window, as ClickAt moves there.
  void ScrollDownAt(unsigned long window, int x, int y, int steps);
  // Moves the pointer into the window (keys then go to it: there is no window manager).
  void PointInto(unsigned long window, int x, int y);
  // Types the text: lower-case letters, digits and "/-." only.
  void Type(const std::string& text);
  // Presses and releases a key by its X name ("Return"); with a modifier ("Control_L", "Alt_L") held
  // down around it when one is named.
  void Press(const char* keyName, const char* modifier = nullptr);
  // Whether the keyboard goes to the window (the X input focus is on it or inside it) now.
  bool HasKeyboard(unsigned long window);
  // Moves the pointer to the top-left corner of the screen, away from every window: keys then go only
  // where the keyboard focus is, as for a person without a mouse.
  void PointAway();

 private:
  // Moves the pointer to (x, y) of the window and presses and releases the button there.
  void PressButtonAt(unsigned long window, int x, int y, unsigned button);
  void* display_ = nullptr;
};

}  // namespace KestruneTest
