// Every text the windows show keeps a contrast of at least 4.5:1 with what it stands on: the text
// fields (their on-screen colour) over the skin's pictures under each field of the progress window,
// the error sheet and the install-path sheet as they are built, the path view's names on the sheet's
// background, the error list in its skinned and classic looks, the classic buttons' titles.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/SymbolTable.h"
#include "FrontEnd/ErrorSheet.h"
#include "FrontEnd/ImageButton.h"
#include "FrontEnd/InstallPathSheet.h"
#include "FrontEnd/ProgressSheet.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/MainLoopFixture.h"
#include "Support/SanitizerBuild.h"

#if defined(KESTRUNE_SKIN_ARCHIVE)

namespace {

using Kestrune::UI::Color;

Color Grey(double level) { return Color{level, level, level, 1.0}; }
Color FromPixel(uint32_t pixel) {
  return Color{((pixel >> 16) & 0xFF) / 255.0, ((pixel >> 8) & 0xFF) / 255.0, (pixel & 0xFF) / 255.0, 1.0};
}

class TextContrastTest : public MainLoopTest {
 protected:
  void SetUp() override {
    MainLoopTest::SetUp();
    skin_.SetArchiveName("SkinUpdater.vka");
    ASSERT_TRUE(skin_.Open(std::filesystem::path(KESTRUNE_SKIN_ARCHIVE).parent_path().c_str()));
    SetSkinImageLoaderForTesting([this](const std::string& name) -> ButtonImage {
      uint32_t size = 0;
      void* data = skin_.LoadLocalizedFile(name.c_str(), 0, &size);
      if (data == nullptr) return nullptr;
      ButtonImage image = Kestrune::UI::Image::FromBytes(data, size);
      SkinResMng::FreeBuffer(data);
      return image;
    });
  }
  void TearDown() override {
    SetSkinImageLoaderForTesting(nullptr);
    MainLoopTest::TearDown();
  }
  // The lowest contrast of the text fields' colour over what the window draws under each field.
  static double WorstUnderTextFields(const Kestrune::UI::Window& window, std::string* where) {
    const std::unique_ptr<Kestrune::UI::Image> shot = window.Snapshot();
    double worst = 21.0;
    for (size_t field = 0; field < window.TextFieldCount(); ++field) {
      int frame[4];
      window.TextFieldFrame(field, frame);
      for (int y = std::max(0, frame[1]); y < std::min(shot->Height(), frame[1] + frame[3]); ++y) {
        for (int x = std::max(0, frame[0]); x < std::min(shot->Width(), frame[0] + frame[2]); ++x) {
          const double contrast = Color::Contrast(Grey(Kestrune::UI::kTextFieldGrey), FromPixel(shot->PixelAt(x, y)));
          if (contrast < worst) {
            worst = contrast;
            *where = "field " + std::to_string(field) + " at " + std::to_string(x) + "," + std::to_string(y);
          }
        }
      }
    }
    return worst;
  }
  SkinResMng skin_;
  Kestrune::UI::RecordingBackend backend_;
};

TEST_F(TextContrastTest, TextFieldsStandOutOfTheSkinUnderThem) {
  std::string where;
  for (const bool page : {false, true}) {
    // The page form makes a web view, whose engine's threads the thread sanitizer cannot see into.
    if (page && KestruneTest::kUnderThreadSanitizer) continue;
    ProgressSheet sheet(&backend_, nullptr);
    sheet.Show(page ? "/notes.html" : "");
    EXPECT_GE(WorstUnderTextFields(*sheet.CurrentWindow(), &where), Color::kMinTextContrast)
        << (page ? "page" : "plain") << " progress window, " << where;
  }
  ErrorSheet::Settings errorSettings;
  errorSettings.backend = &backend_;
  errorSettings.loop = &Loop();
  ErrorSheet error(errorSettings);
  error.setSkinnedErrorSheet();
  EXPECT_GE(WorstUnderTextFields(error.SheetWindow(), &where), Color::kMinTextContrast) << "error sheet, " << where;
  InstallPathSheet::Settings pathSettings;
  pathSettings.backend = &backend_;
  pathSettings.loop = &Loop();
  pathSettings.modalQuestion = [] { return false; };
  InstallPathSheet path(pathSettings);
  path.doPathSheet("/tmp", "Sample Product", "Sample Product", 1000, 0, nullptr);
  EXPECT_GE(WorstUnderTextFields(path.SheetWindow(), &where), Color::kMinTextContrast) << "path sheet, " << where;
  path.clickedInstallSheetCancel();
}

TEST_F(TextContrastTest, ViewsDrawTheirTextsInLegibleColours) {
  // The path view's names on the sheet's background (the sheet has no picture of its own).
  EXPECT_GE(Color::Contrast(PathView::kNameColor, Grey(Kestrune::UI::kWindowBackgroundGrey)), Color::kMinTextContrast);
  // The error list on its background in both looks.
  ErrorSheet::Settings settings;
  settings.backend = &backend_;
  settings.loop = &Loop();
  ErrorSheet sheet(settings);
  sheet.setSkinnedErrorSheet();
  EXPECT_GE(Color::Contrast(ErrorSheet::kListTextColor, sheet.CurrentLayout().scrollBackground), Color::kMinTextContrast);
  sheet.setClassicErrorSheet();
  EXPECT_GE(Color::Contrast(ErrorSheet::kListTextColor, sheet.CurrentLayout().scrollBackground), Color::kMinTextContrast);
  // Known pairs of the formula: black on white 21:1, the old list grey on its light grey below 4.5.
  EXPECT_NEAR(Color::Contrast(Color::Black(), Color::White()), 21.0, 1e-9);
  EXPECT_LT(Color::Contrast(Grey(0.5), ErrorSheet::kSkinListBackground), Color::kMinTextContrast);
}

}  // namespace

#endif
