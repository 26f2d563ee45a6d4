// The other platforms' elements: the graphics runtime's search and question, the games catalogue id
// that tasks take, the three tables of task names, and the installed-programs entry's uninstall line.
#include <gtest/gtest.h>

#include <string>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "OperationRunSupport.h"
#include "Operations/OtherPlatformOperations.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// Answers that streaming runs, which lets the search for the runtime end without a question.
class RunningStreaming : public StreamingServices {
 public:
  bool IsStreamingInitialized() override { return true; }
};

class OtherPlatformOperations : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    std::filesystem::create_directories(Path("installer"));
    // The source folder is created empty, so a search there finds no DirectX folder unless a test
    // adds one.
    InstallerMain::SetSourcePath(Folder("installer").c_str());
    // Parsing register_games_explorer writes this global id and later tasks take it, so an id left
    // by another test would show up in them.
    GetInstallerState().gamesExplorerGuid.clear();
  }
  void TearDown() override {
    // A test registers a local object, so the pointer must not stay set after it.
    SetStreamingServices(nullptr);
    GetInstallerState().gamesExplorerGuid.clear();
    RunFixture::TearDown();
  }
  // The element made, validated and executed: the two statuses.
  void RunDirectX(const std::vector<const char*>& attributes, InstallerStatus& validated, InstallerStatus& executed) {
    Made made;
    MakeOperation(made, "install_directx", attributes);
    // ASSERT returns from this function only and demands a void one, which is why the statuses
    // come back through references. Execute follows even a refused validation, so tests see both
    // answers.
    ASSERT_NE(made.op, nullptr);
    validated = made.op->Validate();
    executed = made.op->Execute();
  }
};

TEST_F(OtherPlatformOperations, TheGraphicsRuntimeQuestion) {
  const std::string question = FormatLocalizedString("{Folder%sNotFound}", "DirectX");
  {
    SCOPED_TRACE("Install");
    // The answer is queued beforehand because the sheet is answered while the operation runs. 1
    // picks Install: validation passes and Execute then answers code 1 with a text. 2, in the
    // block below, picks Cancel: validation answers 4 without a text and Execute 0.
    frontEnd_->QueueAnswer(1);
    InstallerStatus validated, executed;
    RunDirectX({"minimum_version", "9,0c"}, validated, executed);
    EXPECT_EQ(validated.code, 0);
    EXPECT_EQ(executed.code, 1);
    EXPECT_EQ(executed.message, FormatLocalizedString("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
    const auto sheets = frontEnd_->CallsNamed("sheet");
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].text, FormatLocalizedString("{ConflictWarning}"));
    EXPECT_EQ(sheets[0].second, FormatLocalizedString("{Cancel}"));
    ASSERT_EQ(sheets[0].messages.size(), 2u);
    // messages holds the button first and the question second.
    EXPECT_EQ(sheets[0].messages[0], FormatLocalizedString("{Install}"));
    EXPECT_EQ(sheets[0].messages[1], question);
  }
  {
    SCOPED_TRACE("Cancel");
    frontEnd_->QueueAnswer(2);
    InstallerStatus validated, executed;
    RunDirectX({"minimum_version", "9"}, validated, executed);
    EXPECT_EQ(validated.code, 4);
    EXPECT_EQ(validated.message, "");
    EXPECT_EQ(executed.code, 0);
  }
}

TEST_F(OtherPlatformOperations, TheGraphicsRuntimeFoundWithoutAsking) {
  {
    SCOPED_TRACE("streaming");
    // A local object, so it is taken out of the global slot before this block ends.
    RunningStreaming streaming;
    SetStreamingServices(&streaming);
    InstallerStatus validated, executed;
    RunDirectX({"minimum_version", "9", "cd_file", "DX\\setup.exe", "cd_name", "Disc"}, validated, executed);
    SetStreamingServices(nullptr);
    EXPECT_EQ(validated.code, 0);
    EXPECT_EQ(executed.code, 0);
  }
  {
    SCOPED_TRACE("folder on the install source");
    std::filesystem::create_directories(Path("installer/DirectX"));
    InstallerStatus validated, executed;
    RunDirectX({"minimum_version", "9"}, validated, executed);
    EXPECT_EQ(validated.code, 0);
    // Removed so that the next blocks cannot find the runtime here.
    std::filesystem::remove(Path("installer/DirectX"));
  }
  {
    SCOPED_TRACE("mounted medium");
    // The medium stays mounted for the next block, where the title "OTHER" does not match it. That
    // is why the front end is asked there, and it answers with this same folder.
    MountRemovable({"media/DXDISC"});
    WriteFile("media/DXDISC/DX/setup.exe", "x");
    InstallerStatus validated, executed;
    RunDirectX({"minimum_version", "9", "using_cd_title", "DXDISC", "cd_file", "DX\\setup.exe", "cd_name", "Disc"},
               validated, executed);
    EXPECT_EQ(validated.code, 0);
  }
  {
    SCOPED_TRACE("medium inserted when asked");
    frontEnd_->QueueMedium(Path("media/DXDISC"));
    InstallerStatus validated, executed;
    RunDirectX({"minimum_version", "9", "using_cd_title", "OTHER", "cd_file", "DX\\setup.exe", "cd_name", "Disc"},
               validated, executed);
    EXPECT_EQ(validated.code, 0);
    // One request in total shows that the three blocks before asked for no medium.
    ASSERT_EQ(frontEnd_->Requests().size(), 1u);
    EXPECT_EQ(frontEnd_->Requests()[0], "OTHER|DX\\setup.exe|Disc");
  }
  EXPECT_EQ(frontEnd_->Count("sheet"), 0u);
  EXPECT_FALSE(Conditions::IsSet("RestartRequired"));
}

TEST_F(OtherPlatformOperations, TasksTakeTheLastCatalogueIdParsedBeforeThem) {
  // play_task stands before any registration and keeps an empty id; support_task follows two of
  // them and takes the later, "second". The order of the elements thus decides which id a task
  // gets.
  ASSERT_EQ(Load("<install>\n"
                 "  <play_task name=\"Play\" file=\"g.exe\"/>\n"
                 "  <register_games_explorer executable=\"g.exe\" guid=\"{Id1}\"/>\n"
                 "  <register_games_explorer executable=\"g.exe\" guid=\"second\"/>\n"
                 "  <support_task name=\"Help\" file=\"h.html\"/>\n"
                 "</install>\n")
                .code,
            0);
  std::vector<std::string> ids;
  for (size_t index = 0; index < GetInstallerEngine().GetCount(); ++index) {
    // The cast gives null for the register elements, so only the two tasks are collected, in list
    // order.
    if (auto* task = dynamic_cast<GamesExplorerTask*>(GetInstallerEngine().GetOperation(index))) {
      ids.push_back(task->catalogueId);
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "");
  EXPECT_EQ(ids[1], "second");
  EXPECT_EQ(GetInstallerState().gamesExplorerGuid, "second");
  InstallerStatusList errors;
  EXPECT_TRUE(RunAll(errors));
}

TEST_F(OtherPlatformOperations, TaskNamesGoThroughThreeTables) {
  GetSymbols().Define("Var", "from variables");
  GetInstallerProductData().Define("Product", "from product data");
  GetPageLocalization().Define("Page", "from pages");
  struct Case {
    const char* raw;
    std::string name;
  };
  // Each token is defined by this test in one table only, so its row shows that this table is
  // consulted; text without a token passes unchanged.
  const std::vector<Case> cases = {
      {"{Var}", "from variables"},
      {"{Product}", "from product data"},
      {"{Page}", "from pages"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Made made;
    MakeOperation(made, "play_task", {"name", c.raw, "file", c.raw});
    auto* task = dynamic_cast<GamesExplorerTask*>(made.op);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->name, c.name);
    EXPECT_EQ(task->file, c.name);
    // No all_users attribute was given, so this is the default.
    EXPECT_TRUE(task->allUsers);
  }
}

TEST_F(OtherPlatformOperations, TheInstalledProgramsEntryRecordsItsUninstallLine) {
  GetInstallerProductData().Define("DisplayProductName", "Tom & Jerry");
  Made made;
  MakeOperation(made, "add_remove_programs",
                {"product", "{DisplayProductName}", "icon_path", "g.ico", "uninstaller_path", "u.exe"});
  ASSERT_NE(made.op, nullptr);
  ASSERT_EQ(made.op->Validate().code, 0);
  ASSERT_EQ(GetInstallerState().uninstallEntries.size(), 1u);
  // The token is expanded first and the ampersand escaped afterwards, once, as the entry is XML.
  // The entry is there when Validate has returned; no Execute is needed for it.
  EXPECT_EQ(GetInstallerState().uninstallEntries[0], "<uninstall_add_remove_programs product=\"Tom &amp; Jerry\" />");
  EXPECT_EQ(made.op->CalculateDiskSpaceAndInstallDuration().code, 0);
  EXPECT_EQ(made.op->diskSize, 1024u);
  EXPECT_EQ(made.op->Postflight().code, 0);
}

}  // namespace
