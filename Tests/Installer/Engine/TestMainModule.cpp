// The main module around a run: folder validation, finding the install folder, the run step and
// shutdown (the program launched at quit, the temporary data folder registered for deletion).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"
#include "Support/PrivateHome.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/EngineThread.h"
#include "Engine/FolderValidator.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainFlow.h"
#include "Engine/MainModule.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/Launch.h"
#include "Support/OtherUser.h"
#include "Support/ScriptedFrontEnd.h"

extern char** environ;

namespace {

uint64_t gFreeBytes = UINT64_MAX;
uint64_t FreeSpace(const char*) { return gFreeBytes; }
// The launch tests run as root: the run they stand for is another user's, unless a test says so.
bool RunIsNotRoots() { return false; }
bool RunIsRoots() { return true; }

class MainModuleTest : public EngineTest::EngineFixture {
 protected:
  void SetUp() override {
    EngineTest::EngineFixture::SetUp();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "KESTRUNE_SHARED_FOLDER"}) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value != nullptr ? value : "");
      setenv(name, At(std::string("home/") + name).c_str(), 1);
    }
    Conditions::ResetForTesting();
    GetSymbols().Clear();
    GetInstallerProductData().Clear();
    gFreeBytes = UINT64_MAX;
    SetFreeSpaceQueryForTesting(&FreeSpace);
    std::filesystem::create_directories(At("temp"));
    SetTemporaryDataFolderForTesting(ToInstallerPath(At("temp")) + "\\");
    InstallerMain::SetEffectiveUserIsRootForTesting(&RunIsNotRoots);
  }
  void TearDown() override {
    InstallerMain::SetEffectiveUserIsRootForTesting(nullptr);
    SetFreeSpaceQueryForTesting(nullptr);
    InstallerMain::SetShutdownPauseForTesting(nullptr, 240);
    InstallerMain::SetAcceptedInstallFolder("");
    GetInstallerState().SetLaunchOnShutdownPath(nullptr);
    Conditions::ResetForTesting();
    GetSymbols().Clear();
    GetInstallerProductData().Clear();
    GetInstallerEngine().Reset();
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    EngineTest::EngineFixture::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// --- Folder validation.

TEST_F(MainModuleTest, FolderValidationByRule) {
  std::filesystem::create_directories(At("Games/Product/Sub"));
  std::filesystem::create_directories(At("Games/ProductTwo"));
  GetSymbols().Define("OriginalInstallPath", ToInstallerPath(At("Games/Product")));
  const struct {
    std::string path;
    uint64_t required;
    int rule;
    int result;
  } cases[] = {
      {At("Games/semi;colon"), 0, 0, FolderValidator::kInvalidCharacters},
      {At("Games/hash#"), UINT64_MAX, 0, FolderValidator::kInvalidCharacters},  // before the space
      {At("Games/New"), UINT64_MAX, 0, FolderValidator::kNotEnoughSpace},
      {At("Games/New"), 0, 0, FolderValidator::kValid},
      {At("Games/ProductTwo"), 0, 1, FolderValidator::kValid},
      {At("Games/New"), 0, 1, FolderValidator::kMustExist},
      {At("Games/ProductTwo"), 0, 2, FolderValidator::kMustNotExist},
      {At("Games/New"), 0, 2, FolderValidator::kValid},
      {At("Games/Product"), 0, 3, FolderValidator::kInsideOriginalInstall},
      {At("Games/Product/Sub"), 0, 3, FolderValidator::kInsideOriginalInstall},
      {At("Games/ProductTwo"), 0, 3, FolderValidator::kValid},
      {At("Games/PRODUCT/New"), 0, 3, FolderValidator::kInsideOriginalInstall},
      {At("Games/ProductTwo"), 0, 4, FolderValidator::kMustNotExist},
      {At("Games/Product/New"), 0, 4, FolderValidator::kInsideOriginalInstall},
      {At("Games/New"), 0, 9, FolderValidator::kValid},
  };
  for (const auto& c : cases) {
    // The real free space is the volume's; the check's own query is the file layer's, so a required
    // size beyond any volume stands for a full one.
    FolderValidator validator;
    EXPECT_EQ(validator.Validate(c.path.c_str(), c.required, c.rule), c.result) << c.path << " rule " << c.rule;
    EXPECT_EQ(validator.IsValid(), c.result == 0);
  }
}

TEST_F(MainModuleTest, AFolderThatCannotBeWrittenIsRefusedWhateverTheRule) {
  std::filesystem::create_directories(At("ReadOnly"));
  ASSERT_EQ(chmod(At("ReadOnly").c_str(), 0555), 0);
  for (int rule : {0, 1, 2, 3, 4}) {
    EXPECT_EQ(FolderValidator::CheckFolder(At("ReadOnly/New").c_str(), 0, rule), FolderValidator::kNotWritable);
  }
  chmod(At("ReadOnly").c_str(), 0755);
}

// The top of the file system, the home folder itself and the system's own folders are refused with
// their reasons, however they are written, while a folder below the home is a place for an install.
TEST_F(MainModuleTest, PlacesThatNeverHoldAnInstallAreRefused) {
  TestSupport::SavedEnvironment environment;
  std::filesystem::create_directories(At("me/Games"));
  environment.Set("HOME", At("me"));
  ASSERT_EQ(symlink("/usr/share", At("me/share").c_str()), 0);
  const struct {
    std::string path;
    int result;
  } cases[] = {
      {"/", FolderValidator::kFileSystemRoot},
      {"\\", FolderValidator::kFileSystemRoot},
      {"/tmp/../", FolderValidator::kFileSystemRoot},
      {At("me"), FolderValidator::kHomeFolder},
      {At("me/"), FolderValidator::kHomeFolder},
      {At("me/Games/.."), FolderValidator::kHomeFolder},
      {"/usr", FolderValidator::kSystemFolder},
      {"/usr/local/games/Game", FolderValidator::kSystemFolder},
      {"/USR/Game", FolderValidator::kSystemFolder},  // found in other letter case
      {"/etc/Game", FolderValidator::kSystemFolder},
      {"/var/games/Game", FolderValidator::kSystemFolder},
      {"/boot", FolderValidator::kSystemFolder},
      {"/bin/Game", FolderValidator::kSystemFolder},
      {"/lib", FolderValidator::kSystemFolder},
      {At("me/share/Game"), FolderValidator::kSystemFolder},  // through a link
      {At("me/Games/Game"), FolderValidator::kValid},
      {At("me/Games"), FolderValidator::kValid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderValidator::CheckFolder(c.path.c_str(), 0, 0), c.result) << c.path;
  }
  environment.Restore();
  GetInstallerLocalization().Define("CannotInstallInRootFolder", "Not the top.");
  GetInstallerLocalization().Define("CannotInstallInHomeFolder", "Not the home.");
  GetInstallerLocalization().Define("CannotInstallInSystemDirectory", "Not the system.");
  EXPECT_EQ(FolderValidator::GetResultMessage(FolderValidator::kFileSystemRoot), "Not the top.");
  EXPECT_EQ(FolderValidator::GetResultMessage(FolderValidator::kHomeFolder), "Not the home.");
  EXPECT_EQ(FolderValidator::GetResultMessage(FolderValidator::kSystemFolder), "Not the system.");
  GetInstallerLocalization().Clear();
}

// Another user's folder that its owner may write is refused to a user who may not, with the reason.
TEST_F(MainModuleTest, AFolderTheUserCannotWriteIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  std::filesystem::create_directories(At("rootonly"));
  chmod(At("rootonly").c_str(), 0755);
  chmod(At("").c_str(), 0755);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    _exit(FolderValidator::CheckFolder(At("rootonly/Game").c_str(), 0, 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), FolderValidator::kNotWritable);
  // Root itself may write there.
  EXPECT_EQ(FolderValidator::CheckFolder(At("rootonly/Game").c_str(), 0, 0), FolderValidator::kValid);
}

// A folder that a run would refuse before it writes anything is refused by the folder check already,
// with the run's message naming it: another user's folder, one every user may write, one its group may
// write without being set up for a shared group, and another user's link on the way. A sticky folder and
// a shared group's set-group-id folder are places for an install.
TEST_F(MainModuleTest, FoldersAnotherUserMayChangeAreRefusedWithTheRunsMessage) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  chmod(At("").c_str(), 0755);
  const struct {
    const char* name;
    mode_t mode;
    bool nobodys;
    gid_t group;
    std::string reason;  // empty: valid
  } cases[] = {
      {"theirs", 0755, true, 0, "belongs to another user (user " + std::to_string(TestSupport::NobodyUid()) + ")"},
      {"open", 0777, false, 0, "can be written by every user"},
      {"group", 0775, false, games->gr_gid, "can be written by its group and is not set up for a shared group (set-group-id)"},
      {"sticky", 01777, false, 0, ""},
      {"shared", 02775, false, games->gr_gid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = At(c.name);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), c.nobodys ? TestSupport::NobodyUid() : 0, c.group), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    FolderValidator validator;
    const std::string game = folder + "/Game";
    EXPECT_EQ(validator.Validate(game.c_str(), 0, 0),
              c.reason.empty() ? FolderValidator::kValid : FolderValidator::kUntrustedFolder);
    const std::string message =
        c.reason.empty() ? "" : "The folder \"" + folder + "\" " + c.reason + ", so the install does not write in it.";
    EXPECT_EQ(validator.GetMessage(), message);
  }
  // Another user's link on the way to a folder of root's own.
  std::filesystem::create_directories(At("own"));
  ASSERT_EQ(symlink(At("own").c_str(), At("link").c_str()), 0);
  ASSERT_EQ(lchown(At("link").c_str(), TestSupport::NobodyUid(), static_cast<gid_t>(-1)), 0);
  FolderValidator validator;
  EXPECT_EQ(validator.Validate(At("link/Game").c_str(), 0, 0), FolderValidator::kUntrustedFolder);
  EXPECT_EQ(validator.GetMessage(), "The folder \"" + At("link") +
                                        "\" is a symbolic link that another user may have made or may change, so the "
                                        "install does not write in it.");
  EXPECT_EQ(FolderValidator::CheckFolder(At("own/Game").c_str(), 0, 0), FolderValidator::kValid);
}

TEST_F(MainModuleTest, ResultMessages) {
  GetInstallerLocalization().Define("Win32_DirectoryExists", "That folder exists.");
  EXPECT_EQ(FolderValidator::GetResultMessage(4), "That folder exists.");
  EXPECT_EQ(FolderValidator::GetResultMessage(0), "");
  EXPECT_EQ(FolderValidator::GetResultMessage(6), "");
  EXPECT_EQ(FolderValidator::GetResultMessage(3), "<Win32_DirectoryDoesNotExist>");
  GetInstallerLocalization().Clear();
}

TEST_F(MainModuleTest, RequiredSpaceIsReadIn64Bits) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"1000", 1000}, {"0x100000000", 0x100000000ull}, {"5000000000", 5000000000ull}, {"010", 8},
      {"", 0},        {"lots", 0},                     {"-5", 0},                     {" 42", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallerMain::ReadRequiredSpace(c.text), c.value) << c.text;
}

// --- Finding the install folder.

TEST_F(MainModuleTest, NoFolderEndsTheRunWithoutASheet) {
  EngineTest::ScriptedFrontEnd frontEnd;
  Conditions::Set("FindInstall", true);
  EXPECT_FALSE(InstallerEngineFindInstall(nullptr, nullptr));
  EXPECT_FALSE(Conditions::IsSet("FindInstall"));
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());
}

TEST_F(MainModuleTest, RefusedFoldersShowTheSpaceErrorFirstAndKeepTheInstallPath) {
  EngineTest::ScriptedFrontEnd frontEnd;
  GetInstallerProductData().Define("RequiredSpace", "1000");
  gFreeBytes = 10;
  GetInstallerState().installPath = "kept";
  EXPECT_FALSE(InstallerEngineFindInstall("/usr/lib/kestrune-product\\", nullptr));
  const auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(sheets[0].messages.size(), 3u);  // the button, then the two errors
  EXPECT_NE(sheets[0].messages[1].find("CertainDiskHas"), std::string::npos) << sheets[0].messages[1];
  EXPECT_NE(sheets[0].messages[2].find("CannotInstallInSystemDirectory"), std::string::npos) << sheets[0].messages[2];
  EXPECT_EQ(frontEnd.CallsNamed("sound").size(), 1u);
}

TEST_F(MainModuleTest, TheInstallFolderGetsTheFolderNameAndAGameFolderIsAdopted) {
  EngineTest::ScriptedFrontEnd frontEnd;
  const std::string chosen = ToInstallerPath(At("Games")) + "\\";
  std::filesystem::create_directories(At("Games"));
  EXPECT_TRUE(InstallerEngineFindInstall(chosen.c_str(), "Sample/Product"));
  EXPECT_EQ(GetInstallerState().installPath, chosen + "Sample\\Product\\");
  EXPECT_EQ(InstallerMain::GetAcceptedInstallFolder(), chosen + "Sample\\Product\\");

  // Without "FindInstall" and without a name the folder is kept as written.
  EXPECT_TRUE(InstallerEngineFindInstall(chosen.c_str(), nullptr));
  EXPECT_EQ(GetInstallerState().installPath, chosen);
  EXPECT_FALSE(Conditions::IsSet("OptionsChanged"));

  // With "FindInstall" a folder holding the game is adopted in native form.
  std::filesystem::create_directories(At("Games/") + GetGameApplicationName());
  Conditions::Set("FindInstall", true);
  EXPECT_TRUE(InstallerEngineFindInstall(chosen.c_str(), nullptr));
  EXPECT_EQ(GetInstallerState().installPath, At("Games") + "/");
  EXPECT_EQ(GetSymbols().Expand("{OriginalInstallPath}"), At("Games") + "/");
  EXPECT_TRUE(Conditions::IsSet("OptionsChanged"));
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());
}

TEST_F(MainModuleTest, GameFolders) {
  std::filesystem::create_directories(At("Game/") + GetGameApplicationName());
  std::filesystem::create_directories(At("Empty"));
  std::string game = ToInstallerPath(At("Game"));
  EXPECT_TRUE(IsGameFolder(game));
  EXPECT_EQ(game, At("Game") + "/");
  std::string empty = At("Empty");
  EXPECT_FALSE(IsGameFolder(empty));
  std::string missing = At("Missing");
  EXPECT_FALSE(IsGameFolder(missing));
  EXPECT_EQ(missing, At("Missing") + "/");
}

TEST_F(MainModuleTest, TheInstallPathSheetChecksTheChosenFolder) {
  EngineTest::ScriptedFrontEnd frontEnd;
  InstallerMain::InstallEngineRunSteps();
  std::filesystem::create_directories(At("Chosen"));
  frontEnd.SetPathSheetFolder(ToInstallerPath(At("Chosen")) + "\\");
  GetInstallerEngine().ShowInstallPathSheet(true);
  EXPECT_EQ(GetInstallerState().installPath, ToInstallerPath(At("Chosen")) + "\\");
  // A cancelled sheet ends the run (whose end resets the installer state) without a sheet.
  frontEnd.SetPathSheetFolder("");
  GetInstallerEngine().ShowInstallPathSheet(true);
  EXPECT_EQ(GetInstallerState().installPath, "");
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());
  ResetEngineThreadForTesting();
}

// --- The run step.

TEST_F(MainModuleTest, ARefusedDestinationRunsNothing) {
  EngineTest::ScriptedFrontEnd frontEnd;
  InstallerMain::SetInstallPath("/proc/kestrune-refused\\");
  InstallerMain::RunStep();
  // The file list was never looked for: nothing is installed into another folder instead.
  EXPECT_FALSE(Conditions::IsSet("FileListFirstTimeLoaded"));
  EXPECT_FALSE(GetInstallerEngine().IsBusy());
  EXPECT_EQ(frontEnd.CallsNamed("sheet").size(), 1u);
  InstallerMain::SetInstallPath("");
}

// --- Shutdown.

// Copies an executable of the system into the folder under a name.
std::string CopyProgram(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
  return to;
}

std::atomic<int> gPauses{0};
void CountPause(uint32_t) { ++gPauses; }

TEST_F(MainModuleTest, TheProgramAtQuitIsLaunchedOnlyInsideTheInstallFolder) {
  EngineTest::ScriptedFrontEnd frontEnd;
  std::filesystem::create_directories(At("game"));
  std::filesystem::create_directories(At("elsewhere"));
  const std::string outside = CopyProgram("/bin/true", At("elsewhere/Launcher"));
  InstallerMain::SetAcceptedInstallFolder(ToInstallerPath(At("game")) + "\\");
  const struct {
    std::string path;
    bool inside;
  } cases[] = {
      {At("elsewhere/Launcher"), false},
      {At("game/../elsewhere/Launcher"), false},
      {At("game/Missing"), false},
      {At("game"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallerMain::IsLaunchPathInsideInstallFolder(c.path, At("game")), c.inside) << c.path;
  }
  std::filesystem::create_symlink(outside, At("game/Link"));
  EXPECT_FALSE(InstallerMain::IsLaunchPathInsideInstallFolder(At("game/Link"), At("game")));

  GetInstallerState().SetLaunchOnShutdownPath(At("game/Link").c_str());
  InstallerMain::Shutdown();
  const auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_NE(sheets[0].messages[1].find("CouldntOpenFile"), std::string::npos);
}

// Another user (nobody) rewrites a launcher an earlier install left writable by others, or puts a
// program of its own where a folder of the install lets it. Root's shutdown runs neither: it says why
// (the log line's text) and shows that the program could not be opened. Root's launcher in folders
// that only root may write is launched.
TEST_F(MainModuleTest, TheProgramAtQuitRunsOnlyWhenNoOtherUserCouldHaveReplacedIt) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(At("").c_str(), 0755), 0);
  const std::string marker = At("ran");
  const auto script = [&](const char* who) { return "#!/bin/sh\necho " + std::string(who) + " > " + marker + "\n"; };
  const std::string nobody = std::to_string(TestSupport::NobodyUid());
  const struct {
    const char* what;
    mode_t installMode, binMode, launcherMode;
    bool nobodyWrites;  // nobody writes its own script at bin/Launcher
    std::string refused;  // the reason's end; empty: launched
  } cases[] = {
      {"the launcher others may write, rewritten by nobody", 0755, 0755, 0757, true, "Launcher is writable by others"},
      {"nobody's program in a folder others may write", 0755, 0777, 0, true, "Launcher is owned by user " + nobody},
      {"root's launcher in a folder its group may write", 0755, 0775, 0755, false, "bin is writable by its group"},
      {"root's launcher in an install folder others may write", 0757, 0755, 0755, false, "is writable by others"},
      {"root's launcher, nothing writable by anyone else", 0755, 0755, 0755, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineTest::ScriptedFrontEnd frontEnd;
    const std::string game = At("game" + std::to_string(n++));
    const std::string launcher = game + "/bin/Launcher";
    std::filesystem::create_directories(game + "/bin");
    if (c.launcherMode != 0) {
      std::ofstream(launcher) << script("root");
      ASSERT_EQ(chmod(launcher.c_str(), c.launcherMode), 0);
    }
    ASSERT_EQ(chmod((game + "/bin").c_str(), c.binMode), 0);
    ASSERT_EQ(chmod(game.c_str(), c.installMode), 0);
    if (c.nobodyWrites) {
      const std::string path = TestSupport::ShellQuoted(launcher);
      // A file of its own it makes executable; root's it can only write.
      ASSERT_EQ(TestSupport::RunAsNobody("printf '%s' " + TestSupport::ShellQuoted(script("nobody")) + " > " + path +
                                         " || exit 1; if [ -O " + path + " ]; then chmod 755 " + path + "; fi"),
                0);
    }
    std::filesystem::remove(marker);

    const std::string reason = InstallerMain::WhyLaunchPathIsRefused(launcher, game);
    InstallerMain::SetAcceptedInstallFolder(game + "/");
    GetInstallerState().SetLaunchOnShutdownPath(launcher.c_str());
    InstallerMain::Shutdown();
    const auto sheets = frontEnd.CallsNamed("sheet");
    if (!c.refused.empty()) {
      EXPECT_TRUE(reason.size() >= c.refused.size() && reason.compare(reason.size() - c.refused.size(), c.refused.size(), c.refused) == 0)
          << reason;
      ASSERT_EQ(sheets.size(), 1u);
      EXPECT_NE(sheets[0].messages[1].find("CouldntOpenFile"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing was started";
    } else {
      EXPECT_EQ(reason, "");
      EXPECT_TRUE(sheets.empty());
      // The launched script runs on its own: wait for what it writes.
      std::string ran;
      for (int i = 0; i < 3000 && ran.empty(); ++i) {
        std::ifstream in(marker);
        std::getline(in, ran);
        if (ran.empty()) usleep(10000);
      }
      EXPECT_EQ(ran, "root");
    }
  }
}

// A root run starts no program at quit, however trusted its folders: the medium named it. It says so
// on the standard error and asks nothing.
TEST_F(MainModuleTest, ARootRunStartsNoProgramAtQuit) {
  InstallerMain::SetEffectiveUserIsRootForTesting(&RunIsRoots);
  EngineTest::ScriptedFrontEnd frontEnd;
  ASSERT_EQ(chmod(At("").c_str(), 0755), 0);
  const std::string marker = At("ran");
  std::filesystem::create_directories(At("game"));
  const std::string launcher = At("game/Launcher");
  std::ofstream(launcher) << "#!/bin/sh\necho ran > " + marker + "\n";
  ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
  ASSERT_EQ(InstallerMain::WhyLaunchPathIsRefused(launcher, At("game")), "");
  InstallerMain::SetAcceptedInstallFolder(At("game") + "/");
  GetInstallerState().SetLaunchOnShutdownPath(launcher.c_str());
  ::testing::internal::CaptureStderr();
  InstallerMain::Shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "installer: running as root, the program at quit \"" + launcher + "\" is not started\n");
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());
  usleep(200000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(MainModuleTest, ShutdownWaitsForThePatchCopyOnlyForALimitedTime) {
  EngineTest::ScriptedFrontEnd frontEnd;
  std::filesystem::create_directories(At("game"));
  CopyProgram("/bin/true", At("game/Launcher"));
  const std::string patchCopy = CopyProgram("/bin/sleep", At("game/Launcher.patch"));
  char* argv[] = {const_cast<char*>(patchCopy.c_str()), const_cast<char*>("30"), nullptr};
  pid_t running = 0;
  ASSERT_EQ(posix_spawn(&running, patchCopy.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 200 && !Kestrune::System::IsApplicationRunning(patchCopy.c_str()); ++i) usleep(10000);

  InstallerMain::SetAcceptedInstallFolder(At("game") + "/");
  GetInstallerState().SetLaunchOnShutdownPath(At("game/Launcher").c_str());
  gPauses = 0;
  InstallerMain::SetShutdownPauseForTesting(&CountPause, 3);
  InstallerMain::Shutdown();
  EXPECT_EQ(gPauses.load(), 3);
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());  // launched after the wait

  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

TEST_F(MainModuleTest, ShutdownRegistersTheTemporaryFolderForDeletion) {
  std::filesystem::create_directories(At("temp/Sub"));
  { std::ofstream(At("temp/Sub/file.txt")) << "x"; }
  InstallerMain::Shutdown();
  DeletePathsRegisteredAtExit();
  EXPECT_FALSE(std::filesystem::exists(At("temp")));
}

}  // namespace
