// The preconditions of a command file against fake bundles: file and product versions with masks in
// every number base, quoted and bare names, a missing bundle; component builds; language, product
// code and launcher path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/Clauses.h"
#include "PatchCompiler/Numbers.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "Shared/Version/BundleVersion.h"
#include "Shared/Version/ComponentCatalog.h"
#include "Support/ProductTree.h"

using namespace PatchCompiler;
using PatchCompilerTest::PatchCompilerFixture;
using PatchCompilerTest::ProductTree;

namespace {

// The alias gives these tests their own suite name while reusing the shared fixture. The tests
// call the clause readers directly with clause text, so no command file has to be written or
// parsed first.
class ClausesTest : public PatchCompilerFixture {};

// The two readers treat overflow in opposite ways: a version part wraps modulo 2^32, while a
// decimal is clamped to the int32 limits and flagged. Code that needs to notice an oversized
// number must therefore use the decimal reader.
TEST_F(ClausesTest, NumberReaders) {
  struct Part {
    const char* text;
    uint32_t value;
  };
  // The prefix selects the base as in C, and reading stops at the first character that is not a
  // digit of that base. So "010" is octal 8, and "09" is 0 because 9 is not an octal digit. "-1"
  // wraps to 0xFFFFFFFF, which is what lets it serve as a mask with every bit set, and
  // "4294967297" is 2^32 + 1 and leaves 1.
  for (const Part& p : std::vector<Part>{{"255", 255},
                                         {"0xFFFF", 0xFFFF},
                                         {"0XfF", 0xFF},
                                         {"010", 8},
                                         {"09", 0},
                                         {"-1", 0xFFFFFFFFu},
                                         {"4294967296", 0},
                                         {"4294967297", 1},
                                         {"", 0},
                                         {"x1", 0},
                                         {"12abc", 12},
                                         {"0x", 0}}) {
    EXPECT_EQ(ReadVersionPart(p.text), p.value) << p.text;
  }
  ReadVersionPart("99999999999999999999999999999999");  // wraps without undefined behaviour
  struct Decimal {
    const char* text;
    int32_t value;
    bool inRange;
  };
  // An empty or non-numeric text gives 0 with inRange still true, so the flag reports only
  // overflow and cannot tell a missing number from a real zero. "4294967298" guards against 32-bit
  // wrapping, which would give a plausible 2 instead of the clamped maximum. The minimum is
  // spelled -2147483647 - 1 because 2147483648 does not fit an int literal.
  for (const Decimal& d : std::vector<Decimal>{{"  42 ", 42, true},
                                               {"-3", -3, true},
                                               {"+7x", 7, true},
                                               {"", 0, true},
                                               {"abc", 0, true},
                                               {"2147483647", 2147483647, true},
                                               {"2147483648", 2147483647, false},
                                               {"-2147483648", -2147483647 - 1, true},
                                               {"4294967298", 2147483647, false},
                                               {"-99999999999999999999", -2147483647 - 1, false}}) {
    const DecimalNumber n = ReadDecimal(d.text);
    EXPECT_EQ(n.value, d.value) << d.text;
    EXPECT_EQ(n.inRange, d.inRange) << d.text;
  }
}

// A clause is a name, an expected version and a mask. The mask is applied to the installed version
// before the comparison, and the masked result is what lands in the state's sourceVersion.
TEST_F(ClausesTest, FileVersionClausesAgainstABundle) {
  ProductTree tree(Temp("game/"));
  ASSERT_TRUE(tree.AddBundle("Lands of Farreach.app", "3.0.9.7"));
  ASSERT_TRUE(tree.AddBundle("Other Game.app", "2.1.0.5"));
  const std::string install = tree.InstallPath();
  // Each part reads as 0xFFFFFFFF, so this mask leaves every bit of the installed version in
  // place.
  const std::string all = "-1.-1.-1.-1";
  struct Case {
    const char* name;
    std::string text;
    VersionComparison comparison;
    int code;
    std::string message;      // empty: success
    // The expected sourceVersion after the call: the installed version after masking, even when
    // the comparison fails, or the preset "keep" when no version could be read.
    const char* sourceVersion;
  };
  const std::vector<Case> cases = {
      {"older than expected", "\"$(InstallPath)\\Lands of Farreach.app\" 3.0.9.8 " + all, ExpectVersionEqualTo, 3,
       FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}", "Lands of Farreach.app",
                             3, 0, 9, 8, 3, 0, 9, 7),
       "3.0.9.7"},
      {"newer than expected", "\"Lands of Farreach.app\" 3.0.9.6 " + all, ExpectVersionEqualTo, 3,
       FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}", "Lands of Farreach.app",
                             3, 0, 9, 6, 3, 0, 9, 7),
       "3.0.9.7"},
      {"exact", "\"Lands of Farreach.app\" 3.0.9.7 0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF", ExpectVersionEqualTo, 0,
       "", "3.0.9.7"},
      {"masked to the first two parts", "\"Lands of Farreach.app\" 3.0.0.0 255.255.0.0", ExpectVersionEqualTo, 0, "",
       "3.0.0.0"},
      {"hexadecimal mask", "\"Lands of Farreach.app\" 3.0.9.7 0xFFFF.0xFFFF.0xFFFF.0xFFFF", ExpectVersionEqualTo, 0, "",
       "3.0.9.7"},
      {"octal mask keeps bit 3", "\"Lands of Farreach.app\" 0.0.8.0 0.0.010.0", ExpectVersionEqualTo, 0, "", "0.0.8.0"},
      {"less than: equal fails", "\"Lands of Farreach.app\" 3.0.9.7 " + all, ExpectVersionLessThan, 3,
       FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", "Lands of Farreach.app", 3, 0,
                             9, 7, 3, 0, 9, 7),
       "3.0.9.7"},
      {"less than: first differing part decides", "\"Lands of Farreach.app\" 3.1.0.0 " + all, ExpectVersionLessThan, 0,
       "", "3.0.9.7"},
      {"not equal", "\"Lands of Farreach.app\" 3.0.9.7 " + all, ExpectVersionNotEqualTo, 3,
       FormatLocalizedString("{%sNotExpectingVersion%d.%d.%d.%d}", "Lands of Farreach.app", 3, 0, 9, 7), "3.0.9.7"},
      {"bare name", "$(InstallPath)\\Other 2.1.0.5 " + all, ExpectVersionEqualTo, 3,
       FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                             (tree.Root() + "Other").c_str()),
       "keep"},
  };
  for (const Case& c : cases) {
    // The state is shared by all cases, so it is preset each time; otherwise a version left by the
    // previous case could pass for one written by this call.
    GetPatchCompilerState().sourceVersion = "keep";
    const InstallerStatus status = CompareVersion(install, c.text, Version::ReadFileVersion, c.comparison);
    EXPECT_EQ(status.code, c.code) << c.name;
    // Successful cases expect an empty string here, so this also checks that success carries no
    // message.
    EXPECT_EQ(status.message, c.message) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(status.action.code, kActionGenericError) << c.name;
    }
    EXPECT_EQ(GetPatchCompilerState().sourceVersion, c.sourceVersion) << c.name;
  }
}

TEST_F(ClausesTest, MalformedAndMissing) {
  ProductTree tree(Temp("game/"));
  ASSERT_TRUE(tree.AddBundle("Lands of Farreach.app", "3.0.9.7"));
  // In order: no text at all, no mask, a version of three parts, a quote that never closes, and an
  // empty quoted name. A short version is rejected rather than padded with zeros, and the message
  // repeats the whole clause as it was given.
  for (const std::string& text : {std::string(""), std::string("\"Lands of Farreach.app\" 3.0.9.7"),
                                 std::string("\"Lands of Farreach.app\" 3.0.9 -1.-1.-1.-1"),
                                 std::string("\"unclosed 3.0.9.7 -1.-1.-1.-1"), std::string("\"\" 1.2.3.4 1.2.3.4")}) {
    GetPatchCompilerState().sourceVersion = "keep";
    const InstallerStatus status =
        CompareVersion(tree.InstallPath(), text, Version::ReadProductVersion, ExpectVersionEqualTo);
    EXPECT_EQ(status.code, 3) << text;
    EXPECT_EQ(status.message,
              FormatLocalizedString("Unrecognized version parameters: \"%s\". {ContactTechSupport}", text.c_str()));
    EXPECT_EQ(GetPatchCompilerState().sourceVersion, "keep");
  }
  // This clause is well formed, so the failure comes from reading the bundle and gets the reading
  // message with the full path instead of the parameter message.
  const InstallerStatus missing =
      CompareVersion(tree.InstallPath(), "\"Gone.app\" 1.0.0.0 -1.-1.-1.-1", Version::ReadProductVersion, ExpectVersionEqualTo);
  EXPECT_EQ(missing.message, FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                   (tree.Root() + "Gone.app").c_str()));
}

TEST_F(ClausesTest, ComponentClausesWithoutABlueprint) {
  ProductTree tree(Temp("game/"));
  // No blueprint has these codes: the installed build counts as 0.
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "Nope.Xyz 1.0.0.5", ExpectVersionEqualTo).code, 3);
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "Nope.Xyz 1.0.0.5", ExpectVersionLessThan).code, 0);
  // Build 0 equals the installed 0; the leading 9.9.9 has no influence.
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "Nope.Xyz 9.9.9.0", ExpectVersionEqualTo).code, 0);
  // A clause without a version word compares build 0; a word of quotes names nothing.
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "\"Nope.Xyz\"", ExpectVersionEqualTo).code, 0);
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "\"\"\" 3.0.2.8", ExpectVersionLessThan).code, 0);
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "", ExpectVersionEqualTo).code, 0);
  const InstallerStatus status = CompareComponentVersion(tree.InstallPath(), "Nope.Xyz 3.0.2.8", ExpectVersionEqualTo);
  EXPECT_EQ(status.message, FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}",
                                                  tree.InstallPath().c_str(), 8, 0, 0, 0, 0, 0, 0, 0));
}

TEST_F(ClausesTest, LanguageProductCodeAndLauncher) {
  struct Language {
    const char* text;
    int code;
    const char* read;
  };
  // Surrounding spaces are skipped and only the first four letters are taken, so "enUSX" reads as
  // enUS. Fewer than four letters fail and leave an empty code.
  for (const Language& l : std::vector<Language>{
           {"enUS", 0, "enUS"}, {"  deDE  ", 0, "deDE"}, {"enUSX", 0, "enUS"}, {"en", 3, ""}, {"", 3, ""}}) {
    // Room for four letters and the terminator. Filling all five with 'x' shows that the reader
    // writes the terminator itself, and that it clears the buffer on failure.
    char code[5] = {'x', 'x', 'x', 'x', 'x'};
    const InstallerStatus status = ReadLanguageClause(l.text, code);
    EXPECT_EQ(status.code, l.code) << l.text;
    EXPECT_STREQ(code, l.read) << l.text;
    if (l.code != 0) {
      EXPECT_EQ(status.message, FormatLocalizedString(
                                    "Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", l.text));
    }
  }
  ProductTree tree(Temp("game/"));
  ASSERT_TRUE(tree.AddBundle("Lands of Farreach.app", "3.0.9.7"));
  // Five letters are too many; the codes of three and four letters below pass.
  const InstallerStatus tooLong = CheckProductCode(tree.InstallPath(), "LoFXX");
  EXPECT_EQ(tooLong.code, 3);
  EXPECT_EQ(tooLong.message, FormatLocalizedString("{InvalidProductCode} {ContactTechSupport}"));
  EXPECT_EQ(CheckProductCode(tree.InstallPath(), "LoF").code, 0);
  EXPECT_EQ(CheckProductCode(tree.InstallPath(), "Abcd").code, 0);

  struct Launcher {
    const char* text;
    const char* path;
  };
  // The result is the name relative to the install folder: the $(InstallPath) prefix and the
  // quotes are dropped, and a bare name ends at the first space. Unlike in a version clause, an
  // unclosed quote is accepted and the name runs to the end of the text.
  for (const Launcher& l : std::vector<Launcher>{{"\"$(InstallPath)\\Lands of Farreach Launcher.app\" x",
                                                  "Lands of Farreach Launcher.app"},
                                                 {"$(InstallPath)\\Launcher.app rest", "Launcher.app"},
                                                 {"Launcher.app", "Launcher.app"},
                                                 {"\"unclosed name", "unclosed name"},
                                                 {"", ""}}) {
    // The preset value shows that an empty clause overwrites the path with an empty string instead
    // of leaving it alone.
    std::string path = "before";
    EXPECT_EQ(ReadLauncherPath(l.text, path).code, 0);
    EXPECT_EQ(path, l.path) << l.text;
  }
}

}  // namespace

namespace {

// The game's install folder is stored in the registry emulation of a temporary home, where the
// catalog's locators find its bundle.
class ComponentCatalogClausesTest : public PatchCompilerFixture {
 protected:
  // The registry emulation is reset after the environment is redirected, so that state from an
  // earlier test does not carry over into the temporary home.
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    setenv("XDG_CONFIG_HOME", Temp("config").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", Temp("shared").c_str(), 1);
    SRegResetForTesting();
  }
  // The catalog outlives a single test, so it is destroyed here; otherwise the next test could
  // meet components located through this test's folders.
  void TearDown() override {
    Version::ComponentCatalog::Destroy();
    SRegResetForTesting();
    unsetenv("KESTRUNE_SHARED_FOLDER");
    PatchCompilerFixture::TearDown();
  }
};

TEST_F(ComponentCatalogClausesTest, BuildsOfAnInstalledComponent) {
  ProductTree tree(Temp("game/"));
  ASSERT_TRUE(tree.AddBundle("Lands of Farreach.app", "3.0.9.7"));
  // Not yet stored: the blueprint exists, the component is not installed.
  const InstallerStatus missing = CompareComponentVersion(tree.InstallPath(), "LoF.Game 3.0.2.7", ExpectVersionEqualTo);
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.message, FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                   ToNativePath(tree.InstallPath()).c_str()));

  // From here on the same clause that just failed succeeds, so the earlier miss must not be
  // remembered by the catalog.
  ASSERT_TRUE(StoreGameInstallPath(tree.InstallPath()));
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "LoF.Game 3.0.2.7", ExpectVersionEqualTo).code, 0);
  // A version word of a single number is taken as the build itself.
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "\"LoF.Game\" 7", ExpectVersionEqualTo).code, 0);
  const InstallerStatus newer = CompareComponentVersion(tree.InstallPath(), "LoF.Game 3.0.2.8", ExpectVersionEqualTo);
  EXPECT_EQ(newer.code, 3);
  EXPECT_EQ(newer.message, FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}",
                                                 tree.InstallPath().c_str(), 8, 0, 0, 0, 7, 0, 0, 0));
  // The third piece of the component name does not prevent the match: build 7 is found, and 7 < 8
  // passes.
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "LoF.Game.extra 3.0.2.8", ExpectVersionLessThan).code, 0);
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "LoF.Game 3.0.2.7", ExpectVersionNotEqualTo).code, 3);
  // "{Platform}" names the Mac component, whose blueprint exists but finds nothing installed here; a
  // component without a blueprint compares build 0.
  const InstallerStatus platform = CompareComponentVersion(tree.InstallPath(), "Tool.{Platform} 1.0.0.8", ExpectVersionLessThan);
  // An uninstalled component with a blueprint is an error, not build 0, which would have satisfied
  // the less-than test against 8 as the next clause does.
  EXPECT_EQ(platform.code, 3);
  EXPECT_NE(platform.message.find("(CompareVersion)"), std::string::npos);
  EXPECT_EQ(CompareComponentVersion(tree.InstallPath(), "Tool.Plat 1.0.0.8", ExpectVersionLessThan).code, 0);
}

}  // namespace
