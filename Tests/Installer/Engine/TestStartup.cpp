// Start-up over a bootstrap archive written by the project's own archive writer: the loads and their
// reports, the free-space check, the patch compiler's call and the options that change the road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "EngineTestSupport.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerData.h"
#include "Engine/MainModule.h"
#include "Engine/PatchCompilerCalls.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Support/ScriptedFrontEnd.h"
#include "Support/SmallArchive.h"

namespace {

using Entries = TestSupport::ArchiveEntries;

using TestSupport::WriteArchive;

// Each line holds a name, a blank and its text. "UnableToStartUp" supplies the title "Cannot
// start" that the later cases of ReportsAndResults expect once the localization has loaded.
const char* const kLocalization = "<localization>OK OK\nUnableToStartUp Cannot start\n</localization>";
const char* const kProductData = "<product_data>ProductName Sample\nProductLocaleCode enUS\n</product_data>";

int gCompiles = 0;
InstallerStatus gCompileResult;
// Stands in for the patch compiler. It counts its calls and hands back gCompileResult, so a test
// chooses how the compile ends and can see whether start-up got as far as calling it.
InstallerStatus CountingCompile(ArchiveHandle) {
  ++gCompiles;
  return gCompileResult;
}

class StartupTest : public EngineTest::EngineFixture {
 protected:
  // Start-up works on process-wide state, so the installer data, the conditions and the symbol
  // tables are emptied before each test. The temporary folder and the instance lock are moved into
  // the fixture's own folder, and the counting stub is registered last, with its counter and
  // result back at their defaults.
  void SetUp() override {
    EngineTest::EngineFixture::SetUp();
    // The working directory is kept here because TearDown changes back to it.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ResetInstallerDataForTesting();
    Conditions::ResetForTesting();
    for (SymbolTable* table : Tables()) table->Clear();
    std::filesystem::create_directories(At("temp"));
    std::filesystem::create_directories(At("medium"));
    SetTemporaryDataFolderForTesting(ToInstallerPath(At("temp")) + "\\");
    SetSingleInstanceLockPathForTesting(At("instance.lock").c_str());
    gCompiles = 0;
    gCompileResult = InstallerStatus();
    PatchCompilerCalls calls;
    calls.compile = &CountingCompile;
    SetPatchCompilerCalls(calls);
  }
  void TearDown() override {
    SetPatchCompilerCalls(PatchCompilerCalls());
    ReleaseSingleInstanceLockForTesting();
    InstallerMain::SetInstallPath("");
    Conditions::ResetForTesting();
    for (SymbolTable* table : Tables()) table->Clear();
    ResetInstallerDataForTesting();
    ASSERT_EQ(chdir(cwd_), 0);
    EngineTest::EngineFixture::TearDown();
  }
  // The process-wide tables the tests empty: in SetUp, in TearDown and between the cases of
  // ReportsAndResults. A table missing here would carry text from one start-up into the next.
  static std::vector<SymbolTable*> Tables() {
    return {&GetInstallerLocalization(), &GetInstallerProductData(), &GetPageLocalization(), &GetPageVisuals(),
            &GetSymbols()};
  }
  void MakeMedium(const Entries& entries) { ASSERT_TRUE(WriteArchive(At("medium/lof-final.VKA"), entries)); }
  // Runs one start-up as if from the shell. The program name and --path go in front, so
  // {"--destination", X} is parsed as five arguments. The pointers are taken only after the
  // insert, which may move the strings. The closing null is in argv but not in the count.
  bool Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"installer", "--path", At("medium") + "/"});
    InstallerMain::ResetCommandLineForTesting();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
    return InstallerMain::Startup();
  }
  char cwd_[4096];
};

TEST_F(StartupTest, ACompleteMediumStartsAndNamesTheInternalArchive) {
  EngineTest::ScriptedFrontEnd frontEnd;
  MakeMedium({{"InstallCD\\Unpack\\Localization.xml", kLocalization}, {"InstallCD\\Unpack\\ProductData.xml", kProductData}});
  EXPECT_TRUE(Run({"--destination", At("game")}));
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());
  // The symbol is converted to native form before comparing, because start-up may hold the path in
  // installer form.
  EXPECT_EQ(ToNativePath(GetSymbols().Expand("{InternalArchive}")), At("medium/lof-final.VKA"));
  // The folder was passed without a trailing separator; the install path comes back with a
  // backslash added.
  EXPECT_EQ(*InstallerMain::GetInstallPath(), At("game") + "\\");
  EXPECT_EQ(ToNativePath(InstallerMain::GetSourcePath()), At("medium") + "/");
  // SetUp reset the conditions, so this one was set by the start-up; the name matches the
  // ProductLocaleCode line of the product data.
  EXPECT_TRUE(Conditions::IsSet("enUS"));
  EXPECT_EQ(gCompiles, 1);
}

TEST_F(StartupTest, ReportsAndResults) {
  const struct {
    const char* name;
    Entries entries;
    std::vector<std::string> arguments;
    bool result;
    const char* title;    // of the one sheet, "" for none
    const char* message;  // the start of the sheet's last message
  } cases[] = {
      // The medium's folder holds no archive: named as the path that holds no medium.
      {"no archive", {}, {}, false, "Kestrune Updater was unable to start up.", "--path \""},
      {"archive without data", {{"other.txt", "x"}}, {}, false, "Kestrune Updater was unable to start up.",
       "There is no patch file to apply."},
      {"no product data",
       {{"InstallCD\\Unpack\\Localization.xml", kLocalization}, {"patch.cmd", "x"}},
       {},
       false,
       "Cannot start",
       "<Error2OpeningProductData.xml"},
      {"disk too full",
       {{"InstallCD\\Unpack\\Localization.xml", kLocalization},
        {"InstallCD\\Unpack\\ProductData.xml", "<product_data>UIRequiredSpace 0xFFFFFFFFFFFFFF\n</product_data>"}},
       {},
       false,
       "Cannot start",
       "<DiskIsTooFullFor>"},
      {"patch on demand stops before the compiler",
       {{"InstallCD\\Unpack\\Localization.xml", kLocalization}, {"InstallCD\\Unpack\\ProductData.xml", kProductData}},
       {"--optout", "lof-final.VKA"},
       true,
       "",
       ""},
  };
  // Each case is a whole start-up in the same process. The tables are emptied and the previous
  // archive removed first, otherwise a localization from an earlier case could supply a title
  // where the built-in one is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (SymbolTable* table : Tables()) table->Clear();
    std::filesystem::remove(At("medium/lof-final.VKA"));
    if (!c.entries.empty()) MakeMedium(c.entries);
    EngineTest::ScriptedFrontEnd frontEnd;
    gCompiles = 0;
    EXPECT_EQ(Run(c.arguments), c.result);
    const auto sheets = frontEnd.CallsNamed("sheet");
    // An empty title marks a case that must show no sheet. Sheets that did appear are printed
    // first, so a failure tells what was reported.
    if (*c.title == '\0') {
      for (const auto& sheet : sheets) ADD_FAILURE() << sheet.text << ": " << sheet.messages.back();
      EXPECT_TRUE(sheets.empty());
      EXPECT_EQ(gCompiles, 0);
      continue;
    }
    ASSERT_FALSE(sheets.empty());
    EXPECT_EQ(sheets.back().text, c.title);
    // rfind with position 0 can match only at the very start, so this is a prefix check; the rest
    // of the message, such as a path, is left open.
    EXPECT_EQ(sheets.back().messages.back().rfind(c.message, 0), 0u) << sheets.back().messages.back();
    ReleaseSingleInstanceLockForTesting();
  }
}

// With patch.cmd in the archive, start-up gets past the "no patch file" report and fails on the
// localization instead. No text is loaded at that point, so the message is the fixed English one.
TEST_F(StartupTest, AMissingLocalizationShowsTheFixedMessage) {
  EngineTest::ScriptedFrontEnd frontEnd;
  MakeMedium({{"patch.cmd", "x"}});
  EXPECT_FALSE(Run({}));
  const auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].messages.back(), "The file \"Localization.xml\" could not be loaded.");
}

// A cancel from the compiler makes Startup return false like a failure, but the user already knows
// about it, so no sheet may follow.
TEST_F(StartupTest, ACancelledCompileEndsWithoutASheet) {
  EngineTest::ScriptedFrontEnd frontEnd;
  MakeMedium({{"InstallCD\\Unpack\\Localization.xml", kLocalization}, {"InstallCD\\Unpack\\ProductData.xml", kProductData}});
  gCompileResult = InstallerStatus(StatusCanceled, "", InstallerStatus::Action());
  EXPECT_FALSE(Run({}));
  EXPECT_EQ(gCompiles, 1);
  EXPECT_TRUE(frontEnd.CallsNamed("sheet").empty());
}

}  // namespace
