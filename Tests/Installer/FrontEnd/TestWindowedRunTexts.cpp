// A windowed run of the sample product in this process, the real engine over the sample medium and
// the windowed application's own sheets on the recording backend: every title, text field, button
// title and path item any window shows is read as it changes, and none may be a localisation key
// that nobody translated ("<Key>"). The test answers as a user would: Install in the install-path
// sheet, OK at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "Engine/CommandLine.h"
#include "Engine/EngineThread.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainFlow.h"
#include "Engine/MainModule.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/ErrorSheet.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/ImageButton.h"
#include "FrontEnd/InstallPathSheet.h"
#include "FrontEnd/PathView.h"
#include "FrontEnd/ProgressSheet.h"
#include "FrontEnd/WindowedApplication.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Operations/ConflictManager.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/PrivateHome.h"
#include "Support/SampleProductData.h"

#if defined(KESTRUNE_SKIN_ARCHIVE) && defined(KESTRUNE_SAMPLE_MEDIUM_TOOL)

namespace {

namespace fs = std::filesystem;

// Reads every text a window shows whenever the window or one of its controls changes.
class TextWatchingBackend final : public Kestrune::UI::Backend {
 public:
  void WindowCreated(Kestrune::UI::Window&) override {}
  void WindowDestroyed(Kestrune::UI::Window&) override {}
  void Beep() override {}
  void WindowChanged(Kestrune::UI::Window& window) override { Read(window); }
  void ControlChanged(Kestrune::UI::Window& window, Kestrune::UI::Control&) override { Read(window); }
  std::set<std::string> raw;     // texts holding an untranslated key
  std::set<std::string> shown;   // every text seen

 private:
  void See(const std::string& text) {
    static const std::regex key(R"(<[A-Za-z0-9_%.]+>)");
    if (text.empty()) return;
    shown.insert(text);
    if (std::regex_search(text, key)) raw.insert(text);
  }
  void Read(const Kestrune::UI::Window& window) {
    See(window.Title());
    for (size_t field = 0; field < window.TextFieldCount(); ++field) See(window.Text(field));
    for (size_t i = 0; i < window.ControlCount(); ++i) {
      Kestrune::UI::Control* control = window.ControlAt(i);
      if (auto* button = dynamic_cast<RolloverImageButton*>(control)) See(button->Title());
      if (auto* view = dynamic_cast<PathView*>(control))
        for (const PathView::PathItem& item : view->Items()) See(item.name);
    }
  }
};

void CreateAllObjects(std::vector<InstallerStatus>& statuses) { ConflictManager::Get().CreateAllObjects(statuses); }

class WindowedRunTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-run-texts-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const auto& [name, value] : TestSupport::PrivateHomeVariables(root_ + "/home")) environment_.Set(name, value);
    fs::create_directories(root_ + "/home/runtime");
    fs::create_directories(root_ + "/apps");
    // A temporary data folder of this test's own: the process's folder may be another test's, gone.
    fs::create_directories(root_ + "/temp");
    SetTemporaryDataFolderForTesting(ToInstallerPath(root_ + "/temp") + "\\");
    const std::string make = std::string("'") + KESTRUNE_SAMPLE_MEDIUM_TOOL + "' '" + root_ + "/sample' > /dev/null";
    ASSERT_EQ(system(make.c_str()), 0);
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    // The install location comes from this run's product data, not from an earlier test's run.
    ResetBaseInstallLocationForTesting();
  }
  void TearDown() override {
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    InstallerMain::ResetCommandLineForTesting();
    SetTemporaryDataFolderForTesting("");
    environment_.Restore();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root_;
  TestSupport::SavedEnvironment environment_;
};

TEST_F(WindowedRunTextsTest, NoWindowOfASampleInstallShowsAnUntranslatedKey) {
  // The sample's product data with an install location inside the test's folder.
  const std::string productData = TestSupport::WriteSampleProductData(root_ + "/ProductData.xml", root_ + "/apps/");
  InstallerMain::ResetCommandLineForTesting();
  std::vector<std::string> arguments = {"installer", "--path", root_ + "/sample/medium/", "--externalproductdataxml",
                                        productData};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
  SetCreateAllObjectsCall(&CreateAllObjects);
  InstallerMain::InstallEngineRunSteps();

  TextWatchingBackend backend;
  SkinResMng skin;
  WindowedApplication::Settings settings;
  settings.bundlePath = fs::path(KESTRUNE_SKIN_ARCHIVE).parent_path().parent_path().parent_path().string();
  settings.resourcesFolder = fs::path(KESTRUNE_SKIN_ARCHIVE).parent_path().string();
  settings.out = nullptr;
  settings.backend = &backend;
  settings.skin = &skin;
  WindowedApplication application(settings);
  // The user: Install once the install-path sheet asks, OK once the progress window waits for it.
  bool pressedInstall = false, pressedOK = false;
  std::string sheets;
  application.Loop().AddTimer(10, 10, [&] {
    InstallPathSheet* sheet = GetWindowedInstallPathSheet();
    if (!pressedInstall && sheet != nullptr && sheet->IsOpen() && sheet->InstallButton().isEnabled()) {
      pressedInstall = true;
      sheet->InstallButton().PerformClick();
    }
    // A sheet the run did not expect is answered (and its text kept for the failure message).
    ErrorSheet* error = GetWindowedErrorSheet();
    if (error != nullptr && error->IsShown()) {
      sheets += error->MessageText() + ": " + error->List().Text().PlainText() + "\n";
      error->clickedErrorSheetButton1();
    }
    ProgressSheet* progress = GetWindowedProgressSheet();
    if (!pressedOK && progress != nullptr && progress->IsWaitingForOK()) {
      pressedOK = true;
      progress->ClickedOK();
    }
  });
  const int code = application.Run();
  EXPECT_EQ(sheets, "");
  EXPECT_TRUE(pressedInstall);
  EXPECT_TRUE(pressedOK);
  EXPECT_EQ(code, HeadlessFrontEnd::kExitSucceeded);
  EXPECT_TRUE(backend.raw.empty()) << "untranslated: " << *backend.raw.begin();
  // What the windows said, in the installer's own words and the product's.
  for (const char* text : {"Please find the folder of the installed game.", "Installation size:", "Available disk space:",
                           "Select Folder...", "Cancel", "The sample product was installed.", "Sample Product"})
    EXPECT_EQ(backend.shown.count(text), 1u) << text;
}

}  // namespace

#endif
