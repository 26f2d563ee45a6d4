// The skin's buttons as the build packs them: each picture of btn_ok, btn_cancel and btn_repair, at
// the root and in the enUS folder, is the button's face with the label of its key in the enUS table
// (drawn again here and compared pixel by pixel), the label stands out of the face, and the faces keep
// a contrast of at least 4.5:1 with their labels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "Engine/BundledLocalization.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/SkinButtonArt.h"
#include "Platform/UI/Image.h"
#include "Shared/SkinHandling/SkinResMng.h"

#if defined(KESTRUNE_SKIN_ARCHIVE)

namespace {

namespace fs = std::filesystem;
using Kestrune::UI::Image;

std::unique_ptr<Image> Drawn(const SkinButtonArt::Style& style, const SkinButtonArt::State& state,
                             const std::string& label) {
  std::unique_ptr<Image> image = Image::Blank(SkinButtonArt::kWidth, SkinButtonArt::kHeight);
  cairo_t* cr = cairo_create(image->Surface());
  SkinButtonArt::Draw(cr, style, state, label);
  cairo_destroy(cr);
  cairo_surface_flush(image->Surface());
  return image;
}

class SkinButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skin_.SetArchiveName("SkinUpdater.vka");
    ASSERT_TRUE(skin_.Open(fs::path(KESTRUNE_SKIN_ARCHIVE).parent_path().c_str()));
    GetInstallerLocalization().Clear();
    ASSERT_EQ(AddBundledLocalization(fs::path(KESTRUNE_SKIN_ARCHIVE).parent_path().string(), "enUS").code, StatusOk);
  }
  void TearDown() override { GetInstallerLocalization().Clear(); }
  std::unique_ptr<Image> Picture(const std::string& name) {
    uint32_t size = 0;
    void* data = nullptr;
    if (!skin_.ReadFile(name.c_str(), &data, &size) || data == nullptr) return nullptr;
    std::unique_ptr<Image> image = Image::FromBytes(data, size);
    SkinResMng::FreeBuffer(data);
    return image;
  }
  SkinResMng skin_;
};

TEST_F(SkinButtonsTest, EveryPictureCarriesTheLabelOfItsKey) {
  for (const char* prefix : {"", "enUS/"}) {
    for (const SkinButtonArt::Style& style : SkinButtonArt::kButtons) {
      const std::string label = GetInstallerLocalization().Expand(std::string("{") + style.labelKey + "}");
      for (const SkinButtonArt::State& state : SkinButtonArt::kStates) {
        const std::string name = std::string(prefix) + style.base + state.suffix;
        const std::unique_ptr<Image> packed = Picture(name);
        ASSERT_TRUE(packed) << name;
        const std::unique_ptr<Image> expected = Drawn(style, state, label);
        const std::unique_ptr<Image> blank = Drawn(style, state, "");
        ASSERT_EQ(packed->Width(), expected->Width());
        ASSERT_EQ(packed->Height(), expected->Height());
        int differing = 0, text = 0;
        for (int y = 0; y < packed->Height(); ++y) {
          for (int x = 0; x < packed->Width(); ++x) {
            differing += packed->PixelAt(x, y) != expected->PixelAt(x, y);
            text += packed->PixelAt(x, y) != blank->PixelAt(x, y);
          }
        }
        EXPECT_EQ(differing, 0) << name << " is not the button labelled \"" << label << "\"";
        EXPECT_GT(text, 40) << name << " shows no label";
      }
    }
  }
}

// The plain face: one set at the root, without words, for the buttons that draw their own text.
TEST_F(SkinButtonsTest, ThePlainFaceIsPackedWithoutALabelAtTheRoot) {
  for (const SkinButtonArt::State& state : SkinButtonArt::kStates) {
    const std::string name = std::string(SkinButtonArt::kPlainFace.base) + state.suffix;
    const std::unique_ptr<Image> packed = Picture(name);
    ASSERT_TRUE(packed) << name;
    const std::unique_ptr<Image> blank = Drawn(SkinButtonArt::kPlainFace, state, "");
    int differing = 0;
    for (int y = 0; y < packed->Height(); ++y)
      for (int x = 0; x < packed->Width(); ++x) differing += packed->PixelAt(x, y) != blank->PixelAt(x, y);
    EXPECT_EQ(differing, 0) << name << " is not the plain face";
    // The face differs from every labelled set's (a button of another text never looks like OK).
    for (const SkinButtonArt::Style& style : SkinButtonArt::kButtons)
      EXPECT_NE(Drawn(style, state, "")->PixelAt(48, 14), blank->PixelAt(48, 14)) << style.base;
    // Words of one locale never go on it: the localised folders hold no plain face of their own.
    EXPECT_FALSE(Picture("enUS/" + name)) << name;
  }
}

TEST_F(SkinButtonsTest, LabelsKeepTheirContrastExceptWhenDisabled) {
  for (const SkinButtonArt::State& state : SkinButtonArt::kStates) {
    if (std::string(state.suffix) == "_disabled.png") continue;
    EXPECT_GE(SkinButtonArt::LabelContrast(SkinButtonArt::kPlainFace, state), 4.5) << "plain face" << state.suffix;
  }
  for (const SkinButtonArt::Style& style : SkinButtonArt::kButtons) {
    for (const SkinButtonArt::State& state : SkinButtonArt::kStates) {
      if (std::string(state.suffix) == "_disabled.png") continue;
      EXPECT_GE(SkinButtonArt::LabelContrast(style, state), 4.5) << style.base << state.suffix;
    }
  }
  // The formula against known pairs: black on white is 21:1, a colour on itself 1:1.
  EXPECT_NEAR(SkinButtonArt::Contrast(0, 0, 0, 1, 1, 1), 21.0, 1e-9);
  EXPECT_NEAR(SkinButtonArt::Contrast(0.5, 0.5, 0.5, 0.5, 0.5, 0.5), 1.0, 1e-9);
  EXPECT_NEAR(SkinButtonArt::Contrast(0.5, 0.5, 0.5, 1, 1, 1), 3.98, 0.01);
}

}  // namespace

#endif
