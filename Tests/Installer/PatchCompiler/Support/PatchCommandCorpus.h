// The command file's corpus: texts with what their parse must give, shared by the command file's
// test (which runs every check) and the fuzz target's seed maker (which writes the texts).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/StringUtils.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCommandFile.h"
#include "PatchCompiler/PatchCompilerState.h"

namespace PatchCompilerTest {

// What a check may look at after one text was parsed. Failures of the parse land in code and
// message, while command and state hold whatever the lines before the failure had already set, so
// a check can test both for the same text.
struct Outcome {
  // 0 for a text that parses; the failing cases below expect 3.
  int code = 0;
  std::string message;
  ::PatchCommand command;
  ::PatchCompilerState state;
  bool relaunchAllowed = true;
};

using Check = std::function<void(const Outcome&)>;

// Several cases share one name, such as the six "invalid patch index" ones, so name is a label and
// no unique key.
struct CorpusCase {
  const char* name;
  std::string text;
  Check check;
};

inline const char* const kTarget = "TargetVersion 3.3.0.5\n";  // passes the layout check on level 3

// Called from inside the checks, so the text is formatted when a check runs and not while the list
// is built.
inline std::string InvalidIndex(int n) {
  return FormatLocalizedString("Invalid PatchIndex \"%d\". {ContactTechSupport}", n);
}

// The checks run after this function has returned, so they capture by value and hold no reference
// to its locals.
inline std::vector<CorpusCase> Corpus() {
  std::vector<CorpusCase> cases;
  auto add = [&](const char* name, std::string text, Check check) { cases.push_back({name, std::move(text), std::move(check)}); };
  // The stored index is one less than the written one, and trailing blanks do not spoil the
  // number: "5   " gives 4.
  for (const auto& [index, stored] : std::vector<std::pair<const char*, int>>{{"2", 1}, {"9", 8}, {"5   ", 4}}) {
    add("patch index", std::string(kTarget) + "PatchIndex " + index + "\n", [stored = stored](const Outcome& o) {
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(o.command.patchIndex, stored);
    });
  }
  // Values just outside 2 to 9 fail, and patchIndex then keeps the number as read, without the
  // subtraction. Text with no digits reads as 0. 4294967298 is 2^32 + 2: cut to 32 bits it would
  // pass as a valid 2, so the reader must clamp it to 2147483647.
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
  // Keywords must match in case and start in the first column; other lines are skipped without an
  // error. The index 1 is used because it is invalid: if one of these lines were read, the code
  // would be 3.
  add("case and leading blanks", std::string(kTarget) + "patchindex 1\n PatchIndex 1\n\tComponent x\n# PatchIndex 1\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.patchIndex, 0);
        EXPECT_EQ(o.command.component, "");
      });
  // CR LF, a lone CR and a lone LF each end a line, as does the end of the text.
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
  // Universal fixes sourceVersion, so the later SourceVersion 9.9 does not replace it, unlike the
  // plain repeat in the case above. The patch index is still read, 4 becoming 3.
  add("universal then index", std::string(kTarget) + "Universal trailing words\nPatchIndex 4\nSourceVersion 9.9\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.patchIndex, 3);
        EXPECT_TRUE(o.command.universal);
        EXPECT_EQ(o.state.sourceVersion, "Universal");
      });
  // Once the component is velm-bin, further base build lines are ignored, so 100 and 90 stay
  // although 200 and 190 come last.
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
  // The blank stays part of the argument, so "tools " does not equal "tools" and the layout check
  // applies.
  add("tools with a trailing blank is a plain component", "TargetVersion 1.0.0.0\nComponentPatch tools \n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.command.component, "tools ");
        EXPECT_FALSE(o.state.toolsPatch);
      });
  add("empty file fails the layout check", "", [](const Outcome& o) {
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.message, PatchCompiler::MakeExpectedVersionError(3).message);
  });
  add("a failing clause keeps the lines before it",
      std::string(kTarget) + "Component kept\nLanguage en\nComponent lost\n", [](const Outcome& o) {
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.message, FormatLocalizedString(
                                 "Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", "en"));
        EXPECT_EQ(o.command.component, "kept");
      });
  // The first clause compares all four parts and passes, leaving its version in sourceVersion even
  // though the next clause fails.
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
  // The expected message belongs to a ProductCode line, so the component clause before it has to
  // pass.
  add("component and product code clauses",
      std::string(kTarget) + "ComponentVersionLessThan Nope.{Platform} 3.0.2.8\nProductCode LoF\nProductCode LoFXX\n",
      [](const Outcome& o) {
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.message, FormatLocalizedString("{InvalidProductCode} {ContactTechSupport}"));
      });
  // The path is stored relative to the install folder, with the quotes and the folder prefix
  // removed.
  add("launcher inside the install folder",
      std::string(kTarget) + "SetLauncher \"$(InstallPath)\\Lands of Farreach Launcher.app\"\n", [](const Outcome& o) {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.command.launcherPath, "Lands of Farreach Launcher.app");
      });
  // The third path begins with the install folder but climbs out of it: Data and one ".." cancel,
  // and the second ".." leaves. Comparing prefixes alone would accept it.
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

}  // namespace PatchCompilerTest
