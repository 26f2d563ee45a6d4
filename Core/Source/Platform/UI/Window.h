// Windows of the toolkit layer: a window is a model of its title, size, visibility, image views and
// text fields, drawn by the layer itself onto a Cairo surface (so a snapshot shows exactly what the
// window shows). A backend puts windows on screen (GTK) or records what happens to them (tests).
// Only the main thread touches windows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Image.h"

namespace Kestrune::UI {

class Backend;

class Window {
 public:
  Window(Backend* backend, std::string title, int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& Title() const { return title_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsVisible() const { return visible_; }

  void SetTitle(std::string title);
  void SetVisible(bool visible);

  // An image view at (x, y) showing the image at its own size (none: nothing); returns its index.
  size_t AddImageView(int x, int y, std::shared_ptr<Image> image);
  void SetImage(size_t view, std::shared_ptr<Image> image);
  // A text field in the rectangle; returns its index.
  size_t AddTextField(int x, int y, int width, int height, std::string text);
  void SetText(size_t field, std::string text);
  const std::string& Text(size_t field) const;

  // The window's contents as an image: the background and the image views in their order. Texts are
  // kept in the model only: they are drawn by the screen backend, with the fonts of the display.
  std::unique_ptr<Image> Snapshot() const;

 private:
  struct ImageView {
    int x, y;
    std::shared_ptr<Image> image;
  };
  struct TextField {
    int x, y, width, height;
    std::string text;
  };
  void Changed();

  Backend* backend_;
  std::string title_;
  int width_;
  int height_;
  bool visible_ = false;
  std::vector<ImageView> views_;
  std::vector<TextField> fields_;
};

// Puts windows on screen. Every call comes from the main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void WindowCreated(Window& window) = 0;
  virtual void WindowDestroyed(Window& window) = 0;
  virtual void WindowChanged(Window& window) = 0;  // title, visibility or contents
  virtual void Beep() = 0;
};

// A backend without a screen for tests: it records every call as a line of text.
class RecordingBackend final : public Backend {
 public:
  void WindowCreated(Window& window) override { log.push_back("create " + window.Title()); }
  void WindowDestroyed(Window& window) override { log.push_back("destroy " + window.Title()); }
  void WindowChanged(Window& window) override {
    log.push_back(std::string(window.IsVisible() ? "shown " : "hidden ") + window.Title());
  }
  void Beep() override { log.push_back("beep"); }
  std::vector<std::string> log;
};

}  // namespace Kestrune::UI
