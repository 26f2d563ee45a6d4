// The windowed application's platform part over the recording backend with fake engine steps: the
// menu localisation that start-up sends from the engine thread reaches the application menu on the
// main thread, and a later instance's wakeUp shows the hidden main window again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/PlatformLayer.h"
#include "FrontEnd/WindowedApplication.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/SingleInstance.h"
#include "Shared/SkinHandling/SkinResMng.h"

#if defined(KESTRUNE_SKIN_ARCHIVE)

namespace {

// What the engine thread saw, read by the test after the run.
struct Seen {
  std::vector<std::string> menuTitles;
  bool hiddenBeforeWakeUp = false;
  bool shownAfterWakeUp = false;
  bool later = false;  // the later instance found the first
};
Seen gSeen;

// Runs work on the main thread and waits for it (the engine thread's way to look at windows).
void OnMain(const Kestrune::System::Task& work) { Kestrune::System::GetMainRunLoop()->PostAndWait(work); }

bool Startup() { return true; }

void RunStep() {
  // As start-up does once the localisation table is loaded.
  InstallerLocalization& texts = GetInstallerLocalization();
  texts.Define("Mac_MenuAboutInstaller", "About the Game");
  texts.Define("Mac_MenuQuitInstaller", "Quit the Game");
  texts.Define("Mac_MenuClose", "Close Window");
  texts.Define("Mac_MenuMinimize", "Minimise");
  GetFrontEndBridge().LocalizeMenus();
  // Posts run in order: this one sees what the localisation did.
  OnMain([] {
    for (const Kestrune::UI::MenuItem& item : WindowedApplication::Get()->ApplicationMenu().Items())
      gSeen.menuTitles.push_back(item.title);
    WindowedApplication::Get()->MainWindow()->SetVisible(false);
    gSeen.hiddenBeforeWakeUp = !WindowedApplication::Get()->MainWindow()->IsVisible();
  });

  GetInstallerProductData().Define("ProductName", "Windowed Platform " + std::to_string(getpid()));
  ResetSingleInstanceForTesting();
  EXPECT_FALSE(InstallerIsAlreadyRunning());
  Kestrune::Platform::SingleInstance later;
  gSeen.later = later.Acquire(Kestrune::Platform::SingleInstanceSocketName(InstallerSingleInstanceName()), nullptr) ==
                Kestrune::Platform::SingleInstance::Claim::kAlreadyRunning;
  for (int i = 0; i < 2000 && !gSeen.shownAfterWakeUp; ++i) {
    OnMain([] { gSeen.shownAfterWakeUp = WindowedApplication::Get()->MainWindow()->IsVisible(); });
    if (!gSeen.shownAfterWakeUp) usleep(1000);
  }
  ResetSingleInstanceForTesting();

  GetInstallerEngine().SetLastOutcome(InstallerEngine::RunOutcome::kSucceeded);
  InstallerTerminateApplication();
}

class WindowedPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-windowed-platform-XXXXXX";
    root_ = mkdtemp(pattern);
    // Shutdown writes the preferences and registers the temporary data for deletion: in a home of its own.
    const std::string home = root_ + "/home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", (home + "/shared").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void SetUp() override {
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    while (Kestrune::Thread::WaitEventTimeout(0, &GetInstallerEngine().GetEngineEvent()) != nullptr) {
    }
    EngineRunSteps steps;
    steps.startup = &Startup;
    steps.runStep = &RunStep;
    SetEngineRunSteps(steps);
    gSeen = Seen();
  }
  void TearDown() override {
    SetEngineRunSteps(EngineRunSteps());
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
  }

  static inline std::string root_;
  Kestrune::UI::RecordingBackend backend_;
};

TEST_F(WindowedPlatformTest, MenusAreLocalisedAndWakeUpShowsTheMainWindow) {
  SkinResMng skin;
  WindowedApplication::Settings settings;
  settings.bundlePath = "/Applications/Sample Game.app";
  settings.resourcesFolder = std::filesystem::path(KESTRUNE_SKIN_ARCHIVE).parent_path().string();
  settings.out = nullptr;
  settings.backend = &backend_;
  settings.skin = &skin;
  WindowedApplication application(settings);
  EXPECT_EQ(application.Run(), 0);
  EXPECT_EQ(gSeen.menuTitles,
            (std::vector<std::string>{"About the Game", "Quit the Game", "Close Window", "Minimise"}));
  EXPECT_TRUE(gSeen.hiddenBeforeWakeUp);
  EXPECT_TRUE(gSeen.later) << "the later instance found the first";
  EXPECT_TRUE(gSeen.shownAfterWakeUp) << "wakeUp showed the main window";
}

}  // namespace

#endif  // KESTRUNE_SKIN_ARCHIVE
