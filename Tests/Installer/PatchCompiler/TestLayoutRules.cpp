// The data layout rules: levels and add-on levels probed on built install folders, the rows each
// channel takes per level, the name builders, the patch-name pattern and the installed languages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Support/ProductTree.h"

using namespace PatchCompiler;
using PatchCompilerTest::PatchCompilerFixture;
using PatchCompilerTest::ProductTree;
using PatchCompilerTest::ProductTreeOptions;

namespace {

// Checks the rules that turn an install folder into a data layout level and an add-on level, and
// those into archive rows, file names, languages and error texts. The tests build small install
// trees on disk and compare the answers with literal values, so a changed table row or name format
// fails here. The level probes keep their first answer in shared state, so a test that probes a
// second tree has to call ResetForTesting first.
class LayoutRulesTest : public PatchCompilerFixture {};

// The main levels build on each other: tessar gives 2, tessar-2 with it gives 3 and tessar-3 with
// both gives 4, while tessar-3 without tessar-2 stays at 2. brumil alone is enough for 4. Add-on
// levels count separately, and ambrel2 with ambrel3 but no first add-on still gives 0.
TEST_F(LayoutRulesTest, LayoutAndAddOnLevelsOfBuiltInstalls) {
  struct Case {
    const char* name;
    std::vector<std::string> archives;
    int level;
    int addOnLevel;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 1, 0},
      {"tessar", {"Data\\tessar.VKA"}, 2, 0},
      {"tessar and tessar-2", {"Data\\tessar.VKA", "Data\\tessar-2.VKA"}, 3, 0},
      {"all three", {"Data\\tessar.VKA", "Data\\tessar-2.VKA", "Data\\tessar-3.VKA"}, 4, 0},
      {"tessar-3 without tessar-2", {"Data\\tessar.VKA", "Data\\tessar-3.VKA"}, 2, 0},
      {"only brumil", {"Data\\brumil.VKA"}, 4, 0},
      {"ambrel1", {"Data\\ambrel1.VKA"}, 1, 1},
      {"ambrel2 without a first add-on", {"Data\\ambrel2.VKA", "Data\\ambrel3.VKA"}, 1, 0},
      {"ambrel and ambrel2", {"Data\\ambrel.VKA", "Data\\ambrel2.VKA"}, 1, 2},
      {"every add-on", {"Data\\ambrel.VKA", "Data\\duskmere.VKA", "Data\\ambrel3.VKA"}, 1, 3},
  };
  int index = 0;
  for (const Case& c : cases) {
    ProductTree tree(Temp("tree" + std::to_string(index++) + "/"));
    for (const std::string& archive : c.archives) ASSERT_TRUE(tree.AddArchive(archive)) << c.name;
    tree.AddFile("Data/keep.txt", "");
    // Both probes keep their first answer, so without this call the later cases would be compared
    // with the levels of tree0.
    ResetForTesting();
    EXPECT_EQ(GetDataLayoutLevel(tree.InstallPath().c_str()), c.level) << c.name;
    EXPECT_EQ(GetAddOnLevel(tree.InstallPath().c_str()), c.addOnLevel) << c.name;
  }
}

// The second tree is level 1 with no add-on, yet the probes go on answering 4 and 3 from the first
// tree. Code that handles two installs in one process has to reset in between.
TEST_F(LayoutRulesTest, ProbesAnswerForTheFirstPathUntilReset) {
  const ProductTree four = MakeTree("four", {4, 3, {}, ""});
  const ProductTree one = MakeTree("one", {1, 0, {}, ""});
  EXPECT_EQ(GetDataLayoutLevel(four.InstallPath().c_str()), 4);
  EXPECT_EQ(GetAddOnLevel(four.InstallPath().c_str()), 3);
  EXPECT_EQ(GetDataLayoutLevel(one.InstallPath().c_str()), 4);
  EXPECT_EQ(GetAddOnLevel(one.InstallPath().c_str()), 3);
  ResetForTesting();
  EXPECT_EQ(GetDataLayoutLevel(one.InstallPath().c_str()), 1);
  EXPECT_EQ(GetAddOnLevel(one.InstallPath().c_str()), 0);
}

// The 1-based rows of the data-archive table a channel takes on a level.
std::vector<int> RowsFor(const char* channel, int level) {
  std::vector<int> rows;
  const std::vector<DataArchiveRule>& table = GetDataArchiveTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const DataArchiveRule& rule = table[i];
    if (IsChannelRuleAllowed(rule.localized, rule.velm, channel) && rule.firstLevel <= level && level <= rule.lastLevel) {
      rows.push_back(static_cast<int>(i + 1));
    }
  }
  return rows;
}

TEST_F(LayoutRulesTest, RowsPerLevelAndChannel) {
  EXPECT_EQ(GetDataArchiveCount(), 36);
  EXPECT_EQ(GetDataArchiveTable().size(), 36u);
  EXPECT_EQ(GetPatchArchiveRuleCount(), 2);
  EXPECT_EQ(GetPatchArchiveSlotCount(), 9);
  struct Case {
    const char* channel;
    int level;
    std::vector<int> rows;
  };
  // Row 7 is the one base row taken on all four levels; the rest of rows 4 to 14 drop out after
  // level 1. Locale rows start at level 2, and from there each level keeps the rows of the one
  // below and adds more. Inserting a table row shifts the expected numbers after it.
  const std::vector<Case> cases = {
      {"base", 1, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"base", 2, {7, 15, 20}},
      {"base", 3, {7, 15, 17, 20, 21}},
      {"base", 4, {7, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"enUS", 1, {}},
      {"enUS", 2, {25, 26, 27, 32}},
      {"enUS", 3, {1, 25, 26, 27, 29, 32, 34}},
      {"enUS", 4, {1, 2, 3, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36}},
      {"velm", 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(RowsFor(c.channel, c.level), c.rows) << c.channel << " " << c.level;
  // Required rows: the nine level-1 archives and the two per-locale archives of later levels.
  std::vector<int> required;
  for (size_t i = 0; i < GetDataArchiveTable().size(); ++i) {
    if (GetDataArchiveTable()[i].required) required.push_back(static_cast<int>(i + 1));
  }
  EXPECT_EQ(required, (std::vector<int>{4, 5, 6, 8, 9, 10, 11, 12, 13, 25, 26}));
}

TEST_F(LayoutRulesTest, NameBuilders) {
  EXPECT_EQ(GetBackupArchiveName("enUS"), "Data\\enUS\\backup-enUS.VKA");
  EXPECT_EQ(GetBaseArchiveName("deDE"), "Data\\deDE\\base-deDE.VKA");
  EXPECT_EQ(FormatPatchNotesName("frFR"), "Data\\frFR\\patch-frFR.txt");
  struct Partial {
    int n, first, second;
    const char* name;
  };
  // The second number counts only when the first is positive: 7 and 0 give "lof-7-partial-2.VKA",
  // while 0 and 5 or -1 and 3 drop both numbers.
  for (const Partial& p : std::vector<Partial>{{1, 11, 12, "lof-11-12-partial-1.VKA"},
                                               {2, 7, 0, "lof-7-partial-2.VKA"},
                                               {3, 0, 5, "lof-partial-3.VKA"},
                                               {4, 0, 0, "lof-partial-4.VKA"},
                                               {5, -1, 3, "lof-partial-5.VKA"}}) {
    EXPECT_EQ(GetPartialPatchName(p.n, p.first, p.second), p.name);
  }
  // The slot is zero-based and the name one-based, so slot 2 gives "-3" and slot 0 has no number.
  // Base names hold no locale, which is why a null locale works for slot 8.
  EXPECT_STREQ(InternPatchArchiveName(false, 2, "frFR"), "Data\\frFR\\patch-frFR-3.VKA");
  EXPECT_STREQ(InternPatchArchiveName(false, 0, "frFR"), "Data\\frFR\\patch-frFR.VKA");
  EXPECT_STREQ(InternPatchArchiveName(true, 0, "enUS"), "Data\\patch.VKA");
  EXPECT_STREQ(InternPatchArchiveName(true, 8, nullptr), "Data\\patch-9.VKA");
  // Compares the two pointers, not the text: asking twice for the same name must give the same
  // stored string.
  EXPECT_EQ(InternPatchArchiveName(false, 2, "frFR"), InternPatchArchiveName(false, 2, "frFR"));
  EXPECT_EQ(SubstituteLocaleCode("Data\\****\\patch-****-%d.VKA", "deDE"), "Data\\deDE\\patch-deDE-%d.VKA");
  // Each group of four asterisks takes just the first four characters of the code, so the X is
  // dropped.
  EXPECT_EQ(SubstituteLocaleCode("Data\\****\\locale-****.VKA", "enUSX"), "Data\\enUS\\locale-enUS.VKA");
  EXPECT_EQ(SubstituteLocaleCode(std::string(600, 'a'), "enUS").size(), 511u);

  std::string list;
  const std::vector<std::string> lists = {"", "ambrelonly.lst", "ambrel2only.lst", "ambrel3only.lst"};
  // The expected names are indexed without a bounds check, so a further add-on level needs its
  // entry in them first. Level 0 succeeds with an empty name, unlike 4 and -1, which return false.
  for (int level = 0; level < GetAddOnListCount(); ++level) {
    ASSERT_TRUE(GetAddOnListName(level, list));
    EXPECT_EQ(list, lists[size_t(level)]);
  }
  EXPECT_FALSE(GetAddOnListName(4, list));
  EXPECT_FALSE(GetAddOnListName(-1, list));

  EXPECT_FALSE(IsLocaleChannel("base"));
  EXPECT_FALSE(IsLocaleChannel("velm"));
  EXPECT_TRUE(IsLocaleChannel("enUS"));
  // An empty or unknown code counts as a locale. Whole names are compared, so "based" is not taken
  // for "base".
  EXPECT_TRUE(IsLocaleChannel(""));
  EXPECT_TRUE(IsLocaleChannel("based"));
}

TEST_F(LayoutRulesTest, PatchNamePattern) {
  struct Case {
    const char* subject;
    bool matches;
    int first;   // -9: left as it was
    int second;
  };
  // The whole name has to match, in upper or lower case, with the literal text {OS} in it; a
  // leading x or a trailing .bak fails. A number too large for an int is held at 2147483647, and a
  // missing second number leaves the caller's variable alone.
  const std::vector<Case> cases = {
      {"lof-11-12-OSX-patch.VKA", false, -9, -9},
      {"LOF-7-{os}-FINAL.vka", true, 7, -9},
      {"lof-3-4-{OS}-patch.VKA", true, 3, 4},
      {"lof-34-{OS}-patch.VKA", true, 34, -9},
      {"lof-99999999999-{OS}-patch.VKA", true, 2147483647, -9},
      {"xlof-3-{OS}-patch.VKA", false, -9, -9},
      {"lof-3-{OS}-patch.VKA.bak", false, -9, -9},
      {"", false, -9, -9},
  };
  for (const Case& c : cases) {
    int first = -9;
    int second = -9;
    EXPECT_EQ(ParsePatchArchiveName(c.subject, first, second), c.matches) << c.subject;
    EXPECT_EQ(first, c.first) << c.subject;
    EXPECT_EQ(second, c.second) << c.subject;
  }
  int first = 0;
  int second = 0;
  // A pattern that can't be compiled counts as no match and must not throw.
  EXPECT_FALSE(MatchNamePattern("(unclosed", "unclosed", first, second));
}

TEST_F(LayoutRulesTest, InstalledLanguagesInTableOrder) {
  const ProductTree tree = MakeTree("lang", {2, 0, {"deDE", "enUS"}, ""});
  ChannelList list;
  EXPECT_EQ(SetLanguage(tree.InstallPath().c_str(), list).code, 0);
  EXPECT_STREQ(list.codes[0], "base");
  EXPECT_STREQ(list.codes[1], "enUS");
  EXPECT_STREQ(list.codes[2], "deDE");
  EXPECT_STREQ(list.codes[3], "");
}

TEST_F(LayoutRulesTest, EveryLocaleAndABaseLocaleArchiveFitTheThirteenSlots) {
  std::vector<std::string> all(kKnownChannels, kKnownChannels + kKnownChannelCount);  // "base" included
  const ProductTree tree = MakeTree("all", {2, 0, all, ""});
  ASSERT_TRUE(std::filesystem::exists(tree.At("Data/base/locale-base.VKA")));
  ChannelList list;
  EXPECT_EQ(SetLanguage(tree.InstallPath().c_str(), list).code, 0);
  // "base" must hold just its own place in the table although it has a locale archive here too; a
  // second entry would push the later codes one slot on.
  for (int i = 0; i < kKnownChannelCount; ++i) EXPECT_STREQ(list.codes[i], kKnownChannels[i]) << i;
}

TEST_F(LayoutRulesTest, ExpectedVersionErrorPerLevel) {
  struct Case {
    int level;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{1, "<Lands of FarreachExpectedVersion1.0.0.0>"},
                                         {2, "<Lands of FarreachExpectedVersion2.0.0.6080>"},
                                         {3, "<Lands of FarreachExpectedVersion3.0.0.8874>"},
                                         {4, "<Lands of FarreachExpectedVersion4.0.0.0>"}}) {
    const InstallerStatus status = MakeExpectedVersionError(c.level);
    EXPECT_EQ(status.code, StatusError);
    EXPECT_EQ(status.action.code, kActionFileOperation);
    // Builds the expected text from the same key and GetBaseBuildNumber; the literal check below
    // then pins the number itself, such as 6080 for level 2.
    EXPECT_EQ(status.message, FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%d}", "Lands of Farreach", c.level, 0, 0,
                                                    GetBaseBuildNumber(c.level)));
    // With no translation loaded the key's text stands in, marked as missing.
    EXPECT_EQ(status.message, c.message) << c.level;
  }
  std::string installed = "x";
  EXPECT_TRUE(CheckInstalledLocale("deDE", installed));
  EXPECT_TRUE(installed.empty());
}

}  // namespace
