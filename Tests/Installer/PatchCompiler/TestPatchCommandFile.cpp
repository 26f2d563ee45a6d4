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
#include "Kestrune/Vekka/SFile.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCommandFile.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Support/ProductTree.h"

using namespace PatchCompiler;
using PatchCompilerTest::PatchCompilerFixture;
using PatchCompilerTest::ProductTree;
using PatchCompilerTest::ProductTreeOptions;

namespace {

struct Outcome {
  int code = 0;
  std::string message;
  PatchCommand command;
  PatchCompilerState state;
  bool relaunchAllowed = true;
};

using Check = std::function<void(const Outcome&)>;

struct CorpusCase {
  const char* name;
  std::string text;
  Check check;
};

const char* const kTarget = "TargetVersion 3.3.0.5\n";  // passes the layout check on level 3

std::string InvalidIndex(int n) {
  return FormatLocalizedString("Invalid PatchIndex \"%d\". {ContactTechSupport}", n);
}

std::vector<CorpusCase> Corpus() {
  std::vector<CorpusCase> cases;
  auto add = [&](const char* name, std::string text, Check check) { cases.push_back({name, std::move(text), std::move(check)}); };
  for (const auto& [index, stored] : std::vector<std::pair<const char*, int>>{{"2", 1}, {"9", 8}, {"5   ", 4}}) {
    add("patch index", std::string(kTarget) + "PatchIndex " + index + "\n", [stored = stored](const Outcome& o) {
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(o.command.patchIndex, stored);
    });
  }
  for (const auto& [index, read] : std::vector<std::pair<const char*, int>>{
           {"1", 1}, {"10", 10}, {"-3", -3}, {"", 0}, {"x", 0}, {"4294967298", 2147483647}}) {
    add("invalid patch index", std::string(kTarget) + "LoFPatchIndex " + index + "\nComponent after\n",
        [read = read](const Outcome& o) {
          EXPECT_EQ(o.code, 3);
          EXPECT_EQ(o.message, InvalidIndex(read));
          EXPECT_EQ(o.command.patchIndex, read);
          EXPECT_EQ(o.command.component, "");  // the lines after the failing one are not read
        });
  }
  add("case and leading blanks", std::string(kTarget) + "patchindex 1\n PatchIndex 1\n\tComponent x\n# PatchIndex 1\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.patchIndex, 0);
        EXPECT_EQ(o.command.component, "");
      });
  add("mixed line endings, last line without one",
      "TargetVersion 3.3.0.5\r\nComponent first\rPatchVersion 1.2 notes \nLanguage deDE",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.component, "first");
        EXPECT_EQ(o.command.patchVersion, "1.2 notes ");  // trailing blanks belong to the argument
        EXPECT_EQ(o.command.language, "deDE");
        EXPECT_EQ(o.state.targetVersion, "3.3.0.5");
      });
  add("last wins", std::string(kTarget) + "Component a\nComponent b\nSourceVersion 1\nSourceVersion 2\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.command.component, "b");
        EXPECT_EQ(o.state.sourceVersion, "2");
      });
  add("universal then index", std::string(kTarget) + "Universal trailing words\nPatchIndex 4\nSourceVersion 9.9\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.patchIndex, 3);
        EXPECT_TRUE(o.command.universal);
        EXPECT_EQ(o.state.sourceVersion, "Universal");
      });
  add("base builds around a velm component",
      std::string(kTarget) + "DestBaseBuildNumber 100\nSourceBaseBuildNumber 90\nComponent velm-bin\n"
                             "DestBaseBuildNumber 200\nSourceBaseBuildNumber 190\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.command.destBaseBuild, "100");
        EXPECT_EQ(o.command.sourceBaseBuild, "90");
      });
  add("switches", std::string(kTarget) + "IgnoreBackupVka\nFixFonts\nAllowPatchSplitting\nTest\nDontRestartLauncher\n"
                                         "Repairlist anything\nStandaloneBundle x y\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_TRUE(o.state.ignoreBackupArchive);
        EXPECT_TRUE(o.state.fixFonts);
        EXPECT_TRUE(o.state.allowPatchSplitting);
        EXPECT_FALSE(o.state.toolsPatch);
        EXPECT_EQ(o.command.shortcutName, "");
        EXPECT_FALSE(o.relaunchAllowed);
      });
  for (const char* tools : {"ComponentPatch tools\n", "ToolsPatch\n", "ClosedBetaHack\n"}) {
    add("tools patches skip the layout check", std::string("TargetVersion 1.0.0.0\n") + tools, [](const Outcome& o) {
      EXPECT_EQ(o.code, 0);
      EXPECT_TRUE(o.state.toolsPatch);
    });
  }
  add("tools with a trailing blank is a plain component", "TargetVersion 1.0.0.0\nComponentPatch tools \n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.command.component, "tools ");
        EXPECT_FALSE(o.state.toolsPatch);
      });
  add("empty file fails the layout check", "", [](const Outcome& o) {
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.message, MakeExpectedVersionError(3).message);
  });
  add("a failing clause keeps the lines before it",
      std::string(kTarget) + "Component kept\nLanguage en\nComponent lost\n", [](const Outcome& o) {
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.message, FormatLocalizedString(
                                 "Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", "en"));
        EXPECT_EQ(o.command.component, "kept");
      });
  add("version clauses", std::string(kTarget) +
                             "FileVersionEqualTo \"$(InstallPath)\\Lands of Farreach.app\" 3.0.9.7 -1.-1.-1.-1\n"
                             "ProductVersionLessThan Lands 1.0.0.0 0.0.0.0\n",
      [](const Outcome& o) {
        // The second clause reads a "Lands" that does not exist.
        EXPECT_EQ(o.code, 3);
        EXPECT_NE(o.message.find("(CompareVersion)"), std::string::npos);
        EXPECT_EQ(o.state.sourceVersion, "3.0.9.7");
      });
  add("product version with a mask", std::string(kTarget) +
                                         "ProductVersionEqualTo \"Lands of Farreach.app\" 3.0.0.0 0xff.255.0.0\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.state.sourceVersion, "3.0.0.0");
      });
  add("component and product code clauses",
      std::string(kTarget) + "ComponentVersionLessThan Nope.{Platform} 3.0.2.8\nProductCode LoF\nProductCode LoFXX\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.message, FormatLocalizedString("{InvalidProductCode} {ContactTechSupport}"));
      });
  add("launcher inside the install folder",
      std::string(kTarget) + "SetLauncher \"$(InstallPath)\\Lands of Farreach Launcher.app\"\n", [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.launcherPath, "Lands of Farreach Launcher.app");
      });
  for (const char* outside : {"/usr/bin/evil", "..\\..\\evil.app", "\"$(InstallPath)\\Data\\..\\..\\x.app\"",
                              "C:\\evil.app"}) {
    add("launcher outside the install folder", std::string(kTarget) + "Component kept\nSetLauncher " + outside + "\n",
        [](const Outcome& o) {
          EXPECT_EQ(o.code, 3);
          EXPECT_NE(o.message.find("patch.cmd"), std::string::npos);
          EXPECT_NE(o.message.find("line 3"), std::string::npos);
          EXPECT_EQ(o.command.launcherPath, "");
          EXPECT_EQ(o.command.component, "kept");
        });
  }
  return cases;
}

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
    o.state = GetPatchCompilerState();
    o.relaunchAllowed = GetInstallerState().relaunchAllowed;
    return o;
  }

  // The text as the file the option "externalpatchcmd" names.
  Outcome ParseExternal(const std::string& text, std::vector<std::string> extra = {}) {
    const std::string path = Temp("external.cmd");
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
      ResetGlobals();
      c.check(fromArchive ? ParseFromArchive(c.text) : ParseExternal(c.text));
    }
  }
}

// With KESTRUNE_WRITE_PATCH_CMD_SEEDS naming a folder, the corpus is written there, one file per
// text: the seeds of the command file's fuzz target.
TEST_F(PatchCommandFileTest, WritesTheCorpusAsFuzzSeedsWhenAsked) {
  const char* folder = getenv("KESTRUNE_WRITE_PATCH_CMD_SEEDS");
  if (folder == nullptr || folder[0] == '\0') GTEST_SKIP() << "no seed folder given";
  std::filesystem::create_directories(folder);
  int index = 0;
  for (const CorpusCase& c : Corpus()) {
    std::ofstream(std::string(folder) + "/seed-" + std::to_string(index++) + ".cmd", std::ios::binary) << c.text;
  }
}

TEST_F(PatchCommandFileTest, AFailingLineGoesToTheErrorLogWithItsSourceAndLine) {
  // The log's path is worked out once per process, below the user's data folder: the parse runs in a
  // fresh copy of the binary, which finds the folders the parent made through the environment.
  const char* given = getenv("KESTRUNE_TEST_ERROR_LOG_ROOT");
  const std::string root = given != nullptr ? given : Temp("logged");
  const std::string share = root + "/share";
  const std::string archive = root + "/patch.VKA";
  if (given == nullptr) {
    std::filesystem::create_directories(root);
    ASSERT_TRUE(PatchCompilerTest::WriteArchive(archive, {{"patch.cmd", std::string(kTarget) + "\nLanguage xx\n", 0}}));
    setenv("KESTRUNE_TEST_ERROR_LOG_ROOT", root.c_str(), 1);
  }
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
  unsetenv("KESTRUNE_TEST_ERROR_LOG_ROOT");
  std::ifstream in(share + "/Kestrune/InstallerErrors/InstallerErrors.log");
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
  for (size_t i = 0; i < keywords.size(); ++i) EXPECT_EQ(LookUpPatchKeyword(keywords[i]), int(i + 1)) << keywords[i];
  EXPECT_EQ(LookUpPatchKeyword("patchindex"), 0);
  EXPECT_EQ(LookUpPatchKeyword(""), 0);
}

TEST_F(PatchCommandFileTest, MissingCommandFiles) {
  SetCommandLine({"--externalpatchcmd", Temp("none.cmd")});
  PatchCommand command;
  EXPECT_EQ(ParsePatchCmd(tree_->InstallPath(), 0, command).code, 3);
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
  const std::string text = std::string(kTarget) + std::string("Component\0\0 x\0y\nPatchIndex\0 3\n", 31);
  PatchCommand command;
  ASSERT_EQ(ParsePatchCmdText(tree_->InstallPath(), text.data(), uint32_t(text.size()), "nul", command).code, 0);
  EXPECT_EQ(command.component, std::string("x\0y", 3));
  EXPECT_EQ(command.patchIndex, 2);
}

}  // namespace
