// What another process shows on an X server, for the tests of the windowed program: the top-level
// windows it maps and their pixels. Where the server composites (Xvfb does), every top-level window
// keeps its own picture: a window reads as it drew itself even under another one, and its last picture
// stays readable after it is gone. Kept apart from the tests because Xlib's macros clash with the
// names of GoogleTest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KestruneTest {

class XWindows {
 public:
  // Connects to the display and starts watching the root window for windows being mapped.
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool IsConnected() const;
  // Whether windows keep pictures of their own (see above).
  bool IsComposited() const;

  struct Mapped {
    unsigned long id = 0;
    int width = 0;
    int height = 0;
  };
  // The next top-level window mapped since the last call (waits up to timeoutMs); false when none.
  // Under a window manager it is the program's window inside the manager's frame (the manager's own
  // windows are passed over; a frame whose client the manager has not marked yet when its map is read
  // is looked at again by the later calls, until the client shows or the frame goes); such a window has
  // no picture of its own (LastPixels is false).
  // CountMapped counts the manager's frames.
  bool NextMapped(int timeoutMs, Mapped* out);
  // The number of top-level windows mapped now.
  int CountMapped();
  // The window's pixels as 0xFFRRGGBB, row by row; false when it cannot be read (gone, unmapped).
  bool Pixels(const Mapped& window, std::vector<uint32_t>* out);
  // The last picture of a window that NextMapped returned, also once it is unmapped or destroyed;
  // false without composition.
  bool LastPixels(const Mapped& window, std::vector<uint32_t>* out);
  // The window's title now (its UTF-8 name, else its plain name); empty when it has none or is gone.
  std::string Title(const Mapped& window);
  // Writes pixels read from the window (as Pixels gives them) as a PNG file; false on failure.
  static bool WritePng(const Mapped& window, const std::vector<uint32_t>& pixels, const std::string& path);

 private:
  static bool Convert(void* image, const Mapped& window, std::vector<uint32_t>* out);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace KestruneTest
