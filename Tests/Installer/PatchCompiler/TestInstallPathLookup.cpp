// Finding the install folder: from the source folder, from the preference files of a temporary home
// (by each root the flags text names), from the user through the scripted front end, and not from
// the user while a launcher is connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "Engine/CommandLine.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LauncherCommClient.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Installer/Engine/Support/ScriptedFrontEnd.h"
#include "PatchCompiler/InstallPathLookup.h"
#include "Shared/CommChannel/Support/LauncherPeerProcess.h"
#include "Shared/SRegCompat/PreferenceHome.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGame = "Lands of Farreach.app";

// The scripted front end with the game-folder sheet answered by a folder of the test's choice.
class GameFolderFrontEnd : public EngineTest::ScriptedFrontEnd {
 public:
  void SetGameFolder(const std::string& folder) { gameFolder_ = folder; }
  std::string DoFindGamePathSheet(const char*, const char*) override {
    ++gameFolderSheets_;
    return gameFolder_;
  }
  int gameFolderSheets_ = 0;

 private:
  std::string gameFolder_;
};

struct LookupCase {
  const char* name;
  const char* source;      // source path below the home ("" for a folder without the game)
  const char* flagsText;   // "{BaseInstallRegistryFlags}"; null: undefined
  uint32_t storedRoot;     // root the install value is stored under (0: none stored)
  const char* stored;      // stored install value below the home
  const char* uninstall;   // stored uninstall value below the home (null: none)
  bool launcher;           // a launcher is connected
  const char* userFolder;  // folder the user points out (null: the user cancels)
  const char* expected;    // install path below the home, installer form; null: the lookup fails
  const char* expectedUninstall;
  bool asked;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class InstallPathLookup : public PreferenceHomeTest, public ::testing::WithParamInterface<LookupCase> {
 protected:
  void SetUp() override {
    PreferenceHomeTest::SetUp();
    for (const char* game : {"src/", "stored/", "velmora/", "user/", "picked/"}) {
      fs::create_directories(At(std::string(game) + kGame + "/Contents"));
    }
    fs::create_directories(At("empty"));
    fs::create_directories(At("uninst"));
    std::ofstream(At("uninst/Uninstall.exe")) << "x";
    GetInstallerProductData().Clear();
    GetInstallerEngine().Reset();
  }
  void TearDown() override {
    InstallerEngine& engine = GetInstallerEngine();
    SetCommClientFactory(nullptr);
    engine.OpenCommChannel(true, 1, false);
    engine.Reset();
    GetInstallerProductData().Clear();
    InstallerMain::ResetCommandLineForTesting();
    PreferenceHomeTest::TearDown();
  }
  std::string Win(const std::string& relative) const { return ToInstallerPath(At(relative)); }
  std::string Canonical(const std::string& relative) const {
    return ToInstallerPath(fs::canonical(At(relative)).string()) + "\\";
  }
};

TEST_P(InstallPathLookup, FindsTheFolderFromEachSourceInOrder) {
  const LookupCase& c = GetParam();
  InstallerProductData& product = GetInstallerProductData();
  product.Set("BaseInstallRegistryKey", "Lands of Farreach\\InstallPath");
  product.Set("BaseUninstallRegistryKey", "Lands of Farreach Uninstall\\Path");
  if (c.flagsText != nullptr) product.Set("BaseInstallRegistryFlags", c.flagsText);
  if (c.storedRoot != 0) {
    ASSERT_TRUE(SRegSaveString("Lands of Farreach", "InstallPath", c.storedRoot, At(c.stored).c_str()));
  }
  if (c.uninstall != nullptr) {
    ASSERT_TRUE(SRegSaveString("Lands of Farreach Uninstall", "Path", 4, At(c.uninstall).c_str()));
  }
  InstallerMain::SetSourcePath(Win(c.source).c_str());
  // The tests' launcher on a loopback port, connected as a hidden start-up connects.
  std::unique_ptr<LauncherTest::LauncherPeer> launcher;
  if (c.launcher) {
    launcher = std::make_unique<LauncherTest::LauncherPeer>(std::vector<std::string>{});
    ASSERT_NE(launcher->port(), 0);
    SetCommClientFactory(&CreateLauncherCommClient);
    ASSERT_TRUE(GetInstallerEngine().OpenCommChannel(true, launcher->port(), false));
  }
  GameFolderFrontEnd frontEnd;
  if (c.userFolder != nullptr) {
    frontEnd.QueueAnswer(2);  // Browse
    frontEnd.SetGameFolder(At(c.userFolder) + "/");
  }

  std::string installPath = "stale";
  std::string uninstallPath = "as passed";
  InstallerStatus status = PatchCompiler::FindInstallPath(installPath, uninstallPath);
  if (launcher) {
    GetInstallerEngine().GetCommClient()->Disconnect();
    EXPECT_EQ(launcher->Wait(), 0);
  }
  EXPECT_EQ(frontEnd.Count("sheet") > 0, c.asked);
  EXPECT_EQ(frontEnd.gameFolderSheets_, c.userFolder != nullptr ? 1 : 0);
  if (c.expected == nullptr) {
    if (c.asked) {
      // A person cancelled the question: the run ends cancelled, with nothing to report.
      EXPECT_EQ(status.code, StatusCanceled);
      EXPECT_EQ(status.message, "");
      EXPECT_TRUE(GetInstallerEngine().WasCancelledByUser());
      GetInstallerEngine().SetCancelledByUser(false);
    } else {
      EXPECT_EQ(status.code, StatusError);
      EXPECT_NE(status.message.find(kGame), std::string::npos) << status.message;
    }
    EXPECT_EQ(status.action.code, kActionNone);
    EXPECT_EQ(installPath, "");
    EXPECT_EQ(uninstallPath, "as passed");
    EXPECT_EQ(*InstallerMain::GetInstallPath(), "");
    SRegResetForTesting();
    EXPECT_FALSE(fs::exists(At("shared/Kestrune/com.kestrune.Lands of Farreach.prefs")));
    return;
  }
  ASSERT_EQ(status.code, StatusOk) << status.message;
  std::string expected;
  if (std::string(c.expected).empty())
    expected = Win(c.source);  // the source folder as given
  else if (c.userFolder != nullptr)
    expected = Win(c.userFolder) + "\\";  // the user's answer, in installer form
  else
    expected = Canonical(c.expected);  // the stored folder as the preference files resolve it
  EXPECT_EQ(installPath, expected);
  EXPECT_EQ(*InstallerMain::GetInstallPath(), installPath);
  EXPECT_EQ(uninstallPath, c.expectedUninstall == nullptr ? "" : Canonical(c.expectedUninstall));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InstallPathLookup,
    ::testing::Values(
        // Started in the install folder: the stored value is not even read.
        LookupCase{"SourceFolder", "src/", nullptr, 4, "stored", nullptr, false, nullptr, "", nullptr, false},
        // Without a trailing separator the probe names "src<game>", which is missing.
        LookupCase{"SourceWithoutSeparator", "src", nullptr, 4, "stored", nullptr, false, nullptr, "stored", nullptr,
                   false},
        LookupCase{"FlagsUndefinedReadMachineRoot", "empty/", nullptr, 4, "stored", nullptr, false, nullptr, "stored",
                   nullptr, false},
        LookupCase{"FlagsEmptyReadMachineRoot", "empty/", "", 4, "stored", nullptr, false, nullptr, "stored", nullptr,
                   false},
        LookupCase{"Flags2ReadServiceRoot", "empty/", "2", 2, "velmora", nullptr, false, nullptr, "velmora", nullptr,
                   false},
        LookupCase{"FlagsTextReadUserRoot", "empty/", "abc", 1, "user", nullptr, false, nullptr, "user", nullptr,
                   false},
        LookupCase{"FlagsTextMissMachineRoot", "empty/", "abc", 4, "stored", nullptr, true, nullptr, nullptr, nullptr,
                   false},
        // A stored path of the bundle itself stands for the folder holding it.
        LookupCase{"StoredBundlePath", "empty/", nullptr, 4, "stored/Lands of Farreach.app", nullptr, false, nullptr,
                   "stored", nullptr, false},
        LookupCase{"UninstallFolder", "empty/", nullptr, 4, "stored", "uninst/Uninstall.exe", false, nullptr,
                   "stored", "uninst", false},
        LookupCase{"LauncherConnected", "empty/", nullptr, 0, "", nullptr, true, nullptr, nullptr, nullptr, false},
        LookupCase{"UserCancels", "empty/", nullptr, 0, "", nullptr, false, nullptr, nullptr, nullptr, true},
        LookupCase{"UserPicksFolder", "empty/", nullptr, 0, "", nullptr, false, "picked", "picked", nullptr, true}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST_F(InstallPathLookup, AFolderTheUserPickedIsFoundByTheNextRun) {
  GetInstallerProductData().Set("BaseInstallRegistryKey", "Lands of Farreach\\InstallPath");
  InstallerMain::SetSourcePath(Win("empty/").c_str());
  {
    GameFolderFrontEnd frontEnd;
    frontEnd.QueueAnswer(2);
    frontEnd.SetGameFolder(At("picked") + "/");
    std::string installPath, uninstallPath;
    ASSERT_EQ(PatchCompiler::FindInstallPath(installPath, uninstallPath).code, StatusOk);
  }
  SRegResetForTesting();
  GameFolderFrontEnd frontEnd;
  std::string installPath, uninstallPath;
  ASSERT_EQ(PatchCompiler::FindInstallPath(installPath, uninstallPath).code, StatusOk);
  EXPECT_EQ(installPath, Canonical("picked"));
  EXPECT_EQ(frontEnd.Count("sheet"), 0u);
}

}  // namespace
