// Where a person finds the progress window's button, for the tests that run the windowed program: the
// Stop button, which turns into the green OK at the end of an attended run, at (240, 284), 96 x 28.
#pragma once

#include <cstdint>
#include <vector>

#include "Installer/Main/Support/XWindows.h"

namespace KestruneTest {

constexpr int kOKButtonX = 240, kOKButtonY = 284;
// The middle of the button, where a person clicks it.
constexpr int kOKButtonClickX = kOKButtonX + 48, kOKButtonClickY = kOKButtonY + 14;

// Whether the window's pixels show the skin's green OK picture in the button at (x, y).
inline bool IsGreenButtonAt(const std::vector<uint32_t>& pixels, const XWindows::Mapped& window, int x, int y) {
  const size_t at = static_cast<size_t>(y + 4) * window.width + x + 6;
  if (window.width <= x + 6 || at >= pixels.size()) return false;
  const uint32_t pixel = pixels[at];
  const int red = static_cast<int>((pixel >> 16) & 0xFF), green = static_cast<int>((pixel >> 8) & 0xFF);
  return green > red + 0x20;
}

// Whether the window's pixels show the green OK where Stop was.
inline bool IsOKButton(const std::vector<uint32_t>& pixels, const XWindows::Mapped& window) {
  return IsGreenButtonAt(pixels, window, kOKButtonX, kOKButtonY);
}

}  // namespace KestruneTest
