#include "Platform/UI/Window.h"

#include <cairo.h>

#include <cassert>

#include "Kestrune/Sys/RunLoop.h"

namespace Kestrune::UI {

namespace {

void AssertMainThread() {
  assert(Kestrune::System::GetMainRunLoop()->IsLoopThread() && "windows belong to the main thread");
}

}  // namespace

Window::Window(Backend* backend, std::string title, int width, int height)
    : backend_(backend), title_(std::move(title)), width_(width > 0 ? width : 1), height_(height > 0 ? height : 1) {
  AssertMainThread();
  if (backend_) backend_->WindowCreated(*this);
}

Window::~Window() {
  AssertMainThread();
  if (backend_) backend_->WindowDestroyed(*this);
}

void Window::Changed() {
  AssertMainThread();
  if (backend_) backend_->WindowChanged(*this);
}

void Window::SetTitle(std::string title) {
  title_ = std::move(title);
  Changed();
}

void Window::SetVisible(bool visible) {
  visible_ = visible;
  Changed();
}

size_t Window::AddImageView(int x, int y, std::shared_ptr<Image> image) {
  views_.push_back(ImageView{x, y, std::move(image)});
  Changed();
  return views_.size() - 1;
}

void Window::SetImage(size_t view, std::shared_ptr<Image> image) {
  if (view >= views_.size()) return;
  views_[view].image = std::move(image);
  Changed();
}

size_t Window::AddTextField(int x, int y, int width, int height, std::string text) {
  fields_.push_back(TextField{x, y, width, height, std::move(text)});
  Changed();
  return fields_.size() - 1;
}

void Window::SetText(size_t field, std::string text) {
  if (field >= fields_.size()) return;
  fields_[field].text = std::move(text);
  Changed();
}

const std::string& Window::Text(size_t field) const {
  static const std::string kNone;
  return field < fields_.size() ? fields_[field].text : kNone;
}

std::unique_ptr<Image> Window::Snapshot() const {
  std::unique_ptr<Image> out = Image::Blank(width_, height_);
  if (!out) return nullptr;
  cairo_t* cr = cairo_create(out->Surface());
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);
  for (const ImageView& view : views_) {
    if (!view.image) continue;
    cairo_set_source_surface(cr, view.image->Surface(), view.x, view.y);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(out->Surface());
  return out;
}

}  // namespace Kestrune::UI
