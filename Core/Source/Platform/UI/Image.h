// Images of the toolkit layer: decoded from PNG or BMP bytes (skin files) into Cairo image surfaces,
// and written back out as PNG (snapshots of windows). Needs no display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace Kestrune::UI {

class Image {
 public:
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Decodes PNG or BMP bytes; null for anything else, damaged data, or a picture larger than
  // kMaxImageSide on a side.
  static std::unique_ptr<Image> FromBytes(const void* data, size_t size);
  // A blank (transparent) image; null for a side of 0 or above kMaxImageSide.
  static std::unique_ptr<Image> Blank(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // The image's pixels (ARGB32, premultiplied), owned by the image.
  cairo_surface_t* Surface() const { return surface_; }
  // The pixel at (x, y) as 0xAARRGGBB, premultiplied; 0 outside the image.
  uint32_t PixelAt(int x, int y) const;

  // The image as PNG bytes; false when it cannot be encoded.
  bool ToPng(std::string* out) const;
  // Writes the image as a PNG file; false on failure.
  bool WritePng(const char* path) const;

  static constexpr int kMaxImageSide = 16384;

 private:
  Image(cairo_surface_t* surface, int width, int height) : surface_(surface), width_(width), height_(height) {}
  cairo_surface_t* surface_;
  int width_;
  int height_;
};

}  // namespace Kestrune::UI
