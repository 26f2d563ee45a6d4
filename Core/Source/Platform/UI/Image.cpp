/*
 * Turns PNG or BMP bytes into a cairo ARGB32 surface that an Image owns, and gives its pixels back
 * singly or as PNG. Decoding goes through a gdk-pixbuf loader, whose size signal can refuse a
 * picture early; the result is then painted onto a surface from Blank, so both ways of making an
 * Image share one size limit.
 */
#include "Platform/UI/Image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <cstdio>
#include <cstring>

namespace Kestrune::UI {

namespace {

bool IsPng(const uint8_t* p, size_t size) { return size >= 8 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0; }
bool IsBmp(const uint8_t* p, size_t size) { return size >= 2 && p[0] == 'B' && p[1] == 'M'; }

// Refuses pictures whose announced size is too large before any pixel is decoded.
void CheckSize(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
  if (width <= 0 || height <= 0 || width > Image::kMaxImageSide || height > Image::kMaxImageSide) {
    *static_cast<bool*>(refused) = true;
    // The loader carries on after this signal, so it is told to scale to 1x1, and the flag makes
    // FromBytes drop the result.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Image::~Image() { cairo_surface_destroy(surface_); }

std::unique_ptr<Image> Image::Blank(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports failure through an error surface, not a null pointer, hence the status check.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::unique_ptr<Image>(new Image(surface, width, height));
}

std::unique_ptr<Image> Image::FromBytes(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (!bytes) return nullptr;
  const char* type = IsPng(bytes, size) ? "png" : IsBmp(bytes, size) ? "bmp" : nullptr;
  if (!type) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (!loader) return nullptr;
  bool refused = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(CheckSize), &refused);
  bool ok = gdk_pixbuf_loader_write(loader, bytes, size, nullptr);
  // Close comes first in the expression so that it runs even after a failed write; a loader must
  // be closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok && !refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::unique_ptr<Image> image;
  if (pixbuf) {
    image = Blank(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    if (image) {
      cairo_t* cr = cairo_create(image->surface_);
      gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(image->surface_);
    }
  }
  // The pixbuf belongs to the loader, so this waits until the pixels are painted.
  g_object_unref(loader);
  return image;
}

uint32_t Image::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  cairo_surface_flush(surface_);
  // Rows are stride bytes apart: with a stride of 40, pixel (3, 2) starts at byte 2 * 40 + 3 * 4 =
  // 92.
  const unsigned char* row = cairo_image_surface_get_data(surface_) + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
  uint32_t pixel;
  memcpy(&pixel, row + static_cast<size_t>(x) * 4, 4);
  return pixel;
}

bool Image::ToPng(std::string* out) const {
  out->clear();
  return cairo_surface_write_to_png_stream(surface_, &AppendBytes, out) == CAIRO_STATUS_SUCCESS;
}

bool Image::WritePng(const char* path) const {
  return path && cairo_surface_write_to_png(surface_, path) == CAIRO_STATUS_SUCCESS;
}

}  // namespace Kestrune::UI
