// The command file over a corpus of texts, read both as an external file and from a patch archive;
// the check of the target version against the layout; "forceincremental"; the launcher refusals.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCommandFile.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Support/PatchCommandCorpus.h"
#include "Support/ProductTree.h"

using namespace PatchCompiler;
using PatchCompilerTest::Corpus;
using PatchCompilerTest::CorpusCase;
using PatchCompilerTest::kTarget;
using PatchCompilerTest::Outcome;
using PatchCompilerTest::PatchCompilerFixture;
using PatchCompilerTest::ProductTree;
using PatchCompilerTest::ProductTreeOptions;

namespace {

// Runs the patch command parser on texts from an external file, from "patch.cmd" in an archive and
// straight from memory, and checks the status, the filled command and the global flags.
// ParseExternal and ParseFromArchive feed the same text by two routes and hand the result to
// Finish, which gathers it into one Outcome for the corpus checks. Command line, compiler state
// and installer state are shared by the whole process, so a test that parses several unrelated
// texts calls ResetGlobals between them. The install tree must exist before a parse, because the
// target version is checked against its layout level.
class PatchCommandFileTest : public PatchCompilerFixture {
 protected:
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    tree_ = std::make_unique<ProductTree>(MakeTree("game", {3, 0, {"enUS"}, "3.0.9.7"}));
  }
  void TearDown() override {
    tree_.reset();
    PatchCompilerFixture::TearDown();
  }

  Outcome Finish(const InstallerStatus& status, const PatchCommand& command) {
    Outcome o;
    o.code = status.code;
    o.message = status.message;
    o.command = command;
    // Copies the global state, so the outcome stays as it was when the next parse or reset changes
    // the globals.
    o.state = GetPatchCompilerState();
    o.relaunchAllowed = GetInstallerState().relaunchAllowed;
    return o;
  }

  // The text as the file the option "externalpatchcmd" names.
  Outcome ParseExternal(const std::string& text, std::vector<std::string> extra = {}) {
    const std::string path = Temp("external.cmd");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // parser opens the file.
    std::ofstream(path, std::ios::binary) << text;
    extra.insert(extra.begin(), {"--externalpatchcmd", path});
    SetCommandLine(extra);
    PatchCommand command;
    command.shortcutName = "Shortcut";
    const InstallerStatus status = ParsePatchCmd(tree_->InstallPath(), 0, command);
    return Finish(status, command);
  }

  // The text as "patch.cmd" of a patch archive made by the writer.
  Outcome ParseFromArchive(const std::string& text) {
    const std::string path = Temp("patch.VKA");
    // The corpus test comes here once per case with the same path, so the last archive is removed
    // before a new one is written.
    std::filesystem::remove(path);
    EXPECT_TRUE(PatchCompilerTest::WriteArchive(path, {{"patch.cmd", text, 0}, {"patch.lst", "x", 0}}));
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 1000, 0x8000, &archive));
    PatchCommand command;
    command.shortcutName = "Shortcut";
    const InstallerStatus status = ParsePatchCmd(tree_->InstallPath(), archive, command);
    SFileCloseArchive(archive);
    return Finish(status, command);
  }

  std::unique_ptr<ProductTree> tree_;
};

TEST_F(PatchCommandFileTest, CorpusFromAnExternalFileAndFromAnArchive) {
  for (const CorpusCase& c : Corpus()) {
    for (const bool fromArchive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromArchive ? " (archive)" : " (external)") + ": " + c.text);
      // Some parsed flags outlast a parse, such as the one for FixFonts, so without a reset one
      // case would show up in the checks of the next.
      ResetGlobals();
      c.check(fromArchive ? ParseFromArchive(c.text) : ParseExternal(c.text));
    }
  }
}

TEST_F(PatchCommandFileTest, AFailingLineGoesToTheErrorLogWithItsSourceAndLine) {
  // The log's path is worked out once per process, below the user's data folder: the parse runs in a
  // fresh copy of the binary, which finds the folders the parent made through the environment.
  const char* given = getenv("KESTRUNE_TEST_ERROR_LOG_ROOT");
  const std::string root = given != nullptr ? given : Temp("logged");
  const std::string share = root + "/share";
  const std::string archive = root + "/patch.VKA";
  // Only the parent builds the archive. The child runs this test again from its start, finds the
  // variable set and uses the parent's folder.
  if (given == nullptr) {
    std::filesystem::create_directories(root);
    ASSERT_TRUE(PatchCompilerTest::WriteArchive(archive, {{"patch.cmd", std::string(kTarget) + "\nLanguage xx\n", 0}}));
    setenv("KESTRUNE_TEST_ERROR_LOG_ROOT", root.c_str(), 1);
  }
  // In this style the child starts the binary anew instead of going on from a fork, so the log
  // path has not been worked out yet when XDG_DATA_HOME is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", share.c_str(), 1);
        ArchiveHandle handle = 0;
        if (!SFileOpenArchive(archive.c_str(), 1000, 0x8000, &handle)) _exit(2);
        PatchCommand command;
        const InstallerStatus status = ParsePatchCmd(tree_->InstallPath(), handle, command);
        // The child's own folder from SetUp (the log is below the parent's): _exit skips TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(temp_, ignored);
        _exit(status.code == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Left set, the variable would make a repeated run in this process take the old folder as given
  // and skip building the archive.
  unsetenv("KESTRUNE_TEST_ERROR_LOG_ROOT");
  std::ifstream in(share + "/Kestrune/InstallerErrors/InstallerErrors.log");
  // The extra parentheses keep this from being read as a function declaration. A missing log gives
  // an empty string, so the two checks below fail.
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("patch.cmd of " + archive + ", line 3: "), std::string::npos) << log;
  EXPECT_NE(log.find("Locale code not recognized: \"xx\""), std::string::npos) << log;
}

TEST_F(PatchCommandFileTest, EveryKeywordHasItsId) {
  const std::vector<std::string> keywords = {
      "PatchIndex", "FileVersionLessThan", "FileVersionEqualTo", "FileVersionNotEqualTo", "ProductVersionLessThan",
      "ProductVersionEqualTo", "ProductVersionNotEqualTo", "SetLauncher", "Language", "Test", "ComponentPatch",
      "Universal", "TargetVersion", "PatchVersion", "ClosedBetaHack", "IgnoreBackupVka", "FixFonts", "Component",
      "ComponentVersionLessThan", "ComponentVersionEqualTo", "ComponentVersionNotEqualTo", "ToolsPatch", "Repairlist",
      "ProductCode", "DestBaseBuildNumber", "LoFPatchIndex", "SourceBaseBuildNumber", "SourceVersion",
      "StandaloneBundle", "AllowPatchSplitting", "DontRestartLauncher"};
  // Ids follow the order of this list from 1, so PatchIndex is 1 and DontRestartLauncher is 31,
  // and 0 means unknown. Case matters: "patchindex" is not found.
  for (size_t i = 0; i < keywords.size(); ++i) EXPECT_EQ(LookUpPatchKeyword(keywords[i]), int(i + 1)) << keywords[i];
  EXPECT_EQ(LookUpPatchKeyword("patchindex"), 0);
  EXPECT_EQ(LookUpPatchKeyword(""), 0);
}

TEST_F(PatchCommandFileTest, MissingCommandFiles) {
  SetCommandLine({"--externalpatchcmd", Temp("none.cmd")});
  PatchCommand command;
  EXPECT_EQ(ParsePatchCmd(tree_->InstallPath(), 0, command).code, 3);
  // Takes the external option away, so the next parse looks for patch.cmd in the archive, which
  // was given just patch.lst.
  SetCommandLine({});
  const std::string path = Temp("empty.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(path, {{"patch.lst", "x", 0}}));
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1000, 0x8000, &archive));
  const InstallerStatus status = ParsePatchCmd(tree_->InstallPath(), archive, command);
  SFileCloseArchive(archive);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.action.code, kActionFileOperation);
  EXPECT_NE(status.message.find("(VKAFile::OpenFromArchive)"), std::string::npos);
}

TEST_F(PatchCommandFileTest, LayoutMatrix) {
  struct Case {
    int level;
    const char* target;
    bool passes;
  };
  const std::vector<Case> cases = {
      {3, "2.4.3.1", false}, {3, "3.3.0.5", true}, {1, "1.0.0.0", true},  {2, "2.0.0.1", true},
      {4, "3.0.0.1", false}, {4, "4.0.0.1", true}, {1, "3.0.0.0", false}, {3, "", false},
      {3, "3.3", false},     {3, "-3.0.0.0", false}};
  for (int level = 1; level <= 4; ++level) {
    for (const char* any : {"0.1.0.1", "4.0.0.1", "5.0.0.0"}) {
      ResetGlobals();
      const ProductTree tree = MakeTree("level" + std::to_string(level) + any, {level, 0, {}, ""});
      PatchCommand command;
      const std::string text = std::string("TargetVersion ") + any + "\n";
      EXPECT_EQ(ParsePatchCmdText(tree.InstallPath(), text.data(), uint32_t(text.size()), "test", command).code, 0)
          << level << " " << any;
    }
  }
  int index = 0;
  for (const Case& c : cases) {
    ResetGlobals();
    const ProductTree tree = MakeTree("matrix" + std::to_string(index++), {c.level, 0, {}, ""});
    PatchCommand command;
    const std::string text = std::string("TargetVersion ") + c.target + "\n";
    const InstallerStatus status = ParsePatchCmdText(tree.InstallPath(), text.data(), uint32_t(text.size()), "test", command);
    EXPECT_EQ(status.code == 0, c.passes) << c.level << " " << c.target;
    if (!c.passes) {
      EXPECT_EQ(status.message, MakeExpectedVersionError(c.level).message);
      EXPECT_EQ(status.action.code, kActionFileOperation);
    }
  }
  // Chain mode skips the check as well.
  ResetGlobals();
  GetInstallerState().patchChainMode = 2;
  PatchCommand command;
  EXPECT_EQ(ParsePatchCmdText(tree_->InstallPath(), "", 0, "test", command).code, 0);
}

// PatchIndex is one-based in the text and zero-based in the command, so 5 is stored as 4 and 2 as
// 1. The option raises the result to at least 2: it gives 2 when the text has no PatchIndex and
// turns the 1 into 2, but leaves the 4 alone.
TEST_F(PatchCommandFileTest, ForceIncremental) {
  const std::vector<std::string> force = {"--forceincremental", "1"};
  Outcome o = ParseExternal(std::string(kTarget) + "Universal\n", force);
  EXPECT_EQ(o.command.patchIndex, 2);
  EXPECT_TRUE(o.command.universal);
  ResetGlobals();
  o = ParseExternal(std::string(kTarget) + "PatchIndex 5\n", force);
  EXPECT_EQ(o.command.patchIndex, 4);
  ResetGlobals();
  o = ParseExternal(std::string(kTarget) + "PatchIndex 2\n", force);
  EXPECT_EQ(o.command.patchIndex, 2);
  ResetGlobals();
  o = ParseExternal(std::string(kTarget) + "PatchIndex 2\n");
  EXPECT_EQ(o.command.patchIndex, 1);
}

// A parse doesn't clear the caller's command, so component and patchIndex from the first text
// stand beside patchVersion from the second. A caller that wants a fresh result has to pass a new
// command.
TEST_F(PatchCommandFileTest, ParsesAccumulateIntoOneCommand) {
  PatchCommand command;
  const std::string first = std::string(kTarget) + "ToolsPatch\nFixFonts\nComponent one\nPatchIndex 3\n";
  ASSERT_EQ(ParsePatchCmdText(tree_->InstallPath(), first.data(), uint32_t(first.size()), "first", command).code, 0);
  EXPECT_TRUE(GetPatchCompilerState().toolsPatch);
  const std::string second = std::string(kTarget) + "PatchVersion two\n";
  ASSERT_EQ(ParsePatchCmdText(tree_->InstallPath(), second.data(), uint32_t(second.size()), "second", command).code, 0);
  EXPECT_FALSE(GetPatchCompilerState().toolsPatch);  // cleared by every parse
  EXPECT_TRUE(GetPatchCompilerState().fixFonts);     // kept
  EXPECT_EQ(command.component, "one");
  EXPECT_EQ(command.patchIndex, 2);
  EXPECT_EQ(command.patchVersion, "two");
}

TEST_F(PatchCommandFileTest, NulBytesInTheText) {
  // The length is given because the literal holds NULs. It covers the 30 characters written plus
  // the literal's closing NUL, so a lone NUL follows the last line break and must parse without an
  // error.
  const std::string text = std::string(kTarget) + std::string("Component\0\0 x\0y\nPatchIndex\0 3\n", 31);
  PatchCommand command;
  ASSERT_EQ(ParsePatchCmdText(tree_->InstallPath(), text.data(), uint32_t(text.size()), "nul", command).code, 0);
  // NULs between the keyword and its value are skipped like the blank, while the one inside the
  // value is kept.
  EXPECT_EQ(command.component, std::string("x\0y", 3));
  EXPECT_EQ(command.patchIndex, 2);
}

}  // namespace
