// Windows through the recording backend: what the backend is told, and what a snapshot shows.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/UI/Window.h"

namespace {

using Kestrune::UI::Image;
using Kestrune::UI::RecordingBackend;
using Kestrune::UI::Window;

std::shared_ptr<Image> Filled(int w, int h, double r, double g, double b) {
  std::shared_ptr<Image> image = Image::Blank(w, h);
  cairo_t* cr = cairo_create(image->Surface());
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  return image;
}

TEST(UIWindow, TheBackendHearsOfEveryChange) {
  RecordingBackend backend;
  {
    Window window(&backend, "Installer", 200, 100);
    window.SetVisible(true);
    window.SetTitle("Kestrune");
    window.SetVisible(false);
    backend.Beep();
  }
  const std::vector<std::string> expected = {"create Installer", "shown Installer", "shown Kestrune",
                                             "hidden Kestrune", "beep", "destroy Kestrune"};
  EXPECT_EQ(backend.log, expected);
}

TEST(UIWindow, SnapshotShowsImageViewsAndTextFieldsKeepTheirText) {
  RecordingBackend backend;
  Window window(&backend, "Installer", 40, 30);
  const size_t view = window.AddImageView(10, 10, Filled(4, 4, 1, 0, 0));
  const size_t field = window.AddTextField(0, 20, 40, 10, "Preparing");
  window.SetText(field, "Done");
  EXPECT_EQ(window.Text(field), "Done");
  EXPECT_EQ(window.Text(99), "");
  window.SetImage(99, nullptr);  // an unknown view is ignored

  std::unique_ptr<Image> shot = window.Snapshot();
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->Width(), 40);
  EXPECT_EQ(shot->Height(), 30);
  EXPECT_EQ(shot->PixelAt(11, 11), 0xFFFF0000u);  // the image view
  const uint32_t background = shot->PixelAt(2, 2);
  EXPECT_EQ(background >> 24, 0xFFu);
  EXPECT_NE(background, 0xFFFF0000u);

  window.SetImage(view, nullptr);
  EXPECT_EQ(window.Snapshot()->PixelAt(11, 11), background);
  std::string png;
  EXPECT_TRUE(shot->ToPng(&png));
}

}  // namespace
