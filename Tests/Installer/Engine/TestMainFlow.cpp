// The main flow before the install thread: the busy flag, loading the file list from the installer data,
// the reuse of loaded operations, the questions about warnings, and the file list's place in the data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainFlow.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Support/ScriptedFrontEnd.h"

namespace {

// Drives the main flow up to its warning question, with a scripted front end giving the answers
// and recording the sheets. The fixture registers a warning operation under a borrowed tag, and a
// test packs a file list naming that tag into an archive which the InternalArchive symbol points
// to. A run then unpacks the list, creates the operation and asks about its conflict. This counter
// rises with each creation, which shows whether a run loaded the list again or reused it. Engine,
// conditions, symbols and factories are shared, so they are put back after each test.
int gLoads = 0;

// An operation of the test's own file lists: its conflict check warns, so the run asks before installing.
class WarningOperation : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes) {
    ++gLoads;
    op = new WarningOperation();
    return InstallerStatus();
  }
  InstallerStatus Validate() override { return InstallerStatus(); }
  // This is the one check that does not pass, so the question a run asks can only stem from the
  // conflict check.
  InstallerStatus ConflictCheck() override {
    return InstallerStatus(StatusWarning, "{FileInUse} (WarningOperation::ConflictCheck)", InstallerStatus::Action());
  }
  InstallerStatus Execute() override { return InstallerStatus(); }
};
// The tag the test's operation stands in for while a test runs.
constexpr const char* kWarningTag = "support_task";

bool WriteArchive(const std::string& path, const std::string& name, const std::string& data) {
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) return false;
  IOUnit* unit = nullptr;
  bool ok = SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), 0, &unit) &&
            SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size()));
  // Release stands on the left of the && so that the unit is released even when the write has
  // failed; the close below is ordered the same way for the archive.
  if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  return SFileCloseArchive(archive) && ok;
}

class MainFlowTest : public EngineTest::EngineFixture {
 protected:
  void SetUp() override {
    EngineTest::EngineFixture::SetUp();
    ResetInstallerDataForTesting();
    Conditions::ResetForTesting();
    GetSymbols().Clear();
    std::filesystem::create_directories(At("temp"));
    std::filesystem::create_directories(At("app"));
    SetTemporaryDataFolderForTesting(ToInstallerPath(At("temp")) + "\\");
    InstallerMain::SetApplicationPath((At("app") + "/").c_str());
    gLoads = 0;
    // The tag's own factories must be read before the next line replaces them, since TearDown
    // registers them again.
    saved_ = FindFileOperationFactories(kWarningTag);
    RegisterFileOperationFactories(kWarningTag, &WarningOperation::Create, nullptr);
  }
  void TearDown() override {
    RegisterFileOperationFactories(kWarningTag, saved_.create, saved_.close);
    GetInstallerEngine().Reset();
    // The busy test leaves the flag set, and a run started with it set would do nothing in a later
    // test.
    GetInstallerEngine().SetBusy(false);
    Conditions::ResetForTesting();
    ResetInstallerDataForTesting();
    GetSymbols().Clear();
    EngineTest::EngineFixture::TearDown();
  }
  FileOperationFactories saved_;
  void MakeDataWithFileList(const std::string& xml) {
    // A failed assertion here leaves only this helper, not the calling test, which would go on
    // without the InternalArchive symbol.
    ASSERT_TRUE(WriteArchive(At("internal.VKA"), "InstallCD\\Unpack\\InstallerFileList.xml", xml));
    GetSymbols().Define("InternalArchive", At("internal.VKA"));
  }
};

TEST_F(MainFlowTest, ABusyEngineIgnoresTheRun) {
  EngineTest::ScriptedFrontEnd frontEnd;
  GetInstallerEngine().SetBusy(true);
  InstallerEngineRun("A,B");
  EXPECT_FALSE(Conditions::IsSet("A"));
  // No front end call at all means that a busy engine drops the run silently, before it takes in
  // the conditions "A,B".
  EXPECT_TRUE(frontEnd.Calls().empty());
}

TEST_F(MainFlowTest, AFileListFoundNowhereEndsTheRunWithOneSheet) {
  EngineTest::ScriptedFrontEnd frontEnd;
  MakeDataWithFileList("<install/>");
  // The symbol stays defined but now names an archive that is gone, so the list cannot be loaded
  // from it.
  std::filesystem::remove(At("internal.VKA"));
  InstallerEngineRun("");
  const auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  // A text without a localization entry shows as its key in angle brackets, which lets the test
  // tell sheets apart without a language table.
  EXPECT_EQ(sheets[0].text, "<InstallerCouldntInitialize>");
  EXPECT_FALSE(GetInstallerEngine().IsBusy());
  EXPECT_FALSE(Conditions::IsSet("FileListFirstTimeLoaded"));
}

TEST_F(MainFlowTest, WarningsAreAskedAboutAndALoadedListIsUsedAgain) {
  EngineTest::ScriptedFrontEnd frontEnd;
  MakeDataWithFileList("<multipass_install><support_task/></multipass_install>");
  // Answers are queued before the run because the sheet is answered while the run is under way; 2
  // picks the second button, which is checked below to be Cancel.
  frontEnd.QueueAnswer(2);  // Cancel at the conflict warning
  InstallerEngineRun("");
  EXPECT_EQ(gLoads, 1);
  EXPECT_TRUE(std::filesystem::exists(At("temp/InstallerFileList.xml")));
  EXPECT_TRUE(Conditions::IsSet("FileListFirstTimeLoaded"));
  auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, "<ConflictWarning>");
  EXPECT_EQ(sheets[0].second, "<Cancel>");
  EXPECT_FALSE(GetInstallerEngine().IsBusy());

  // The next run checks the operations already loaded; an option change loads the list again.
  frontEnd.QueueAnswer(2);
  InstallerEngineRun("");
  EXPECT_EQ(gLoads, 1);
  // The condition works once: the run that loads the list again also clears it, so the count goes
  // from 1 to 2 and later runs can reuse the list.
  Conditions::Set("OptionsChanged", true);
  frontEnd.QueueAnswer(2);
  InstallerEngineRun("");
  EXPECT_EQ(gLoads, 2);
  EXPECT_FALSE(Conditions::IsSet("OptionsChanged"));
}

// The path is settled by the first call at the latest, so defining the symbol afterwards has no
// effect on it.
TEST_F(MainFlowTest, TheFileListPathIsTakenOnce) {
  const std::string first = GetInstallerFileListPath();
  GetSymbols().Define("InstallerFileListPath", "Elsewhere\\List.xml");
  EXPECT_EQ(GetInstallerFileListPath(), first);
}

}  // namespace

namespace {

TEST_F(MainFlowTest, TheGameNotFoundQuestionShowsItsTextsInTheUsersLanguage) {
  InstallerLocalization& table = GetInstallerLocalization();
  table.Clear();
  table.Define("GameNotFoundTitle", "Game not found");
  table.Define("GameNotFoundBody", "Show where the game is.");
  table.Define("Cancel", "Cancel");
  table.Define("Browse", "Browse...");
  EngineTest::ScriptedFrontEnd frontEnd;
  frontEnd.QueueAnswer(1);  // Cancel
  EXPECT_EQ(InstallerEngineAskForGameFolder(), "");
  const auto sheets = frontEnd.CallsNamed("sheet");
  // The table is shared, so it is emptied before the first ASSERT, which could leave the test
  // early and let these texts reach later tests.
  table.Clear();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, "Game not found");
  EXPECT_EQ(sheets[0].second, "Browse...");
  // The recorded messages begin with the first button's text, followed by the body; the second
  // button is kept apart in its own field.
  EXPECT_EQ(sheets[0].messages, (std::vector<std::string>{"Cancel", "Show where the game is."}));
}

}  // namespace

namespace {

// The user's Cancel in the install-path sheet ends the run as cancelled (the program prints so and
// exits as stopped), never as a failure.
TEST_F(MainFlowTest, ACancelledInstallFolderEndsTheRunCancelled) {
  EngineTest::ScriptedFrontEnd frontEnd;
  EXPECT_FALSE(InstallerEngineFindInstall(nullptr, nullptr));
  EXPECT_EQ(GetInstallerEngine().GetLastOutcome(), InstallerEngine::RunOutcome::kCancelled);
  EXPECT_TRUE(GetInstallerEngine().WasCancelledByUser());
  // The cancelled mark outlasts the run so that the caller can still ask for it, and it goes only
  // with the reset.
  GetInstallerEngine().Reset();
  EXPECT_FALSE(GetInstallerEngine().WasCancelledByUser());
}

}  // namespace
