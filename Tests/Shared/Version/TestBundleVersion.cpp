/*
 * Checks how version numbers are read out of a bundle's Info.plist. Each fixture test writes small
 * bundles, runs the readers on them and compares the four integer parts with literals. The output
 * arguments start with marker values, so a test can tell a part that was cleared from one that was
 * left alone. The parser is also run directly on plist text. The last two tests form a pair: the
 * first builds a bundle and runs the second inside it as a child process.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "Kestrune/Sys/SystemInfo.h"
#include "Shared/Version/BundleVersion.h"
#include "Shared/Version/InfoPlist.h"
#include "Shared/Version/Support/DetectionFixture.h"

using namespace Version;

namespace {

class BundleVersionTest : public DetectionTest::DetectionFixture {};

// An array parameter is really a pointer, so comparing two of them would compare addresses. The
// copy into std::array compares and prints the values; p must point to at least four parts.
std::array<int32_t, 4> Parts(const int32_t p[4]) { return {p[0], p[1], p[2], p[3]}; }

TEST_F(BundleVersionTest, InfoPlistPrecedenceAndPartialScans) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> values;
    bool ok;
    // Checked on failure as well: a row that reads no number expects four zeros.
    std::array<int32_t, 4> parts;
    const char* program;  // of the decoded record; null when none is made
    const char* build;
  };
  // In the partial row, "3.1" first leaves 3, 1, 0, 0. It has fewer than four parts, so the
  // standard key is read over it, and "5" replaces the first part alone, giving 5, 1, 0, 0. In
  // this table a first part of 0 selects LoFT, while -1 still selects LoF.
  const Case cases[] = {
      {"the maker's version wins", {{"CFBundleVersion", "7.7.7.7"}, {"KestruneFileVersion", "3.0.9.8"}}, true,
       {3, 0, 9, 8}, "LoF", "8"},
      {"first part 0 is the other edition", {{"KestruneFileVersion", "0.1.0.42"}}, true, {0, 1, 0, 42}, "LoFT", "42"},
      {"only the standard key", {{"CFBundleVersion", "12"}}, true, {12, 0, 0, 0}, "LoF", "0"},
      {"a partial maker's version stays under the standard one", {{"KestruneFileVersion", "3.1"}, {"CFBundleVersion", "5"}},
       true, {5, 1, 0, 0}, "LoF", "0"},
      {"negative numbers count", {{"KestruneFileVersion", "-1.2.3.4"}}, true, {-1, 2, 3, 4}, "LoF", "4"},
      {"neither key", {{"CFBundleName", "Game"}}, false, {0, 0, 0, 0}, nullptr, nullptr},
      {"a standard value that is not a number", {{"CFBundleVersion", "  v12"}}, false, {0, 0, 0, 0}, nullptr, nullptr},
      {"a number beyond 32 bits is not converted", {{"CFBundleVersion", "99999999999"}}, false, {0, 0, 0, 0}, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle name is the same for all rows, so a row's values must replace those of the row
    // before; otherwise "neither key" would still find a version.
    const std::string bundle = BundleWithInfo("Game.app", c.values);
    // The nines appear in no expected result, so a part the reader failed to write shows up.
    int32_t parts[4] = {9, 9, 9, 9};
    EXPECT_EQ(ReadBundleInfoVersion(bundle.c_str(), parts), c.ok);
    EXPECT_EQ(Parts(parts), c.parts);
    ComponentRecordList records;
    EXPECT_EQ(DecodeBundleVersion(bundle, records), c.program != nullptr);
    if (c.program) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].program.ToString(), c.program);
      EXPECT_EQ(records[0].component.ToString(), "Game");
      EXPECT_EQ(records[0].path, bundle);
      EXPECT_EQ(records[0].version, c.build);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(InfoPlistTest, OnlyTopLevelStringValuesCount) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    InfoDictionary values;
  };
  // The binary row passes its length of 11 (8 characters and 3 bytes), so the text does not depend
  // on where a terminator falls.
  const Case cases[] = {
      {"strings, other kinds and nested dictionaries",
       "<plist><dict><key>A</key><string>1</string><key>B</key><integer>2</integer><key>C</key>"
       "<dict><key>D</key><string>3</string></dict><key>E</key><array><string>x</string></array>"
       "<key>F</key><string>a &amp; b</string></dict></plist>",
       true,
       {{"A", "1"}, {"F", "a & b"}}},
      {"an empty dictionary", "<plist version=\"1.0\"><dict/></plist>", true, {}},
      {"a root that is not a property list", "<dict><key>A</key><string>1</string></dict>", false, {}},
      {"a list without a dictionary", "<plist><array/></plist>", false, {}},
      {"binary form", std::string("bplist00\xD1\x01\x02", 11), false, {}},
      {"malformed", "<plist><dict><key>A</key><string>1</dict>", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old entry must disappear on success and on failure alike, which is why the failing rows
    // expect an empty dictionary.
    InfoDictionary values{{"old", "value"}};
    EXPECT_EQ(ParseInfoPlist(c.text, values), c.ok);
    EXPECT_EQ(values, c.values);
  }
}

TEST_F(BundleVersionTest, ReadersDifferOnlyAfterAFailure) {
  const std::string good = BundleWithInfo("Good.app", {{"KestruneFileVersion", "1.2.3.4"}});
  const std::string bad = BundleWithInfo("Bad.app", {{"KestruneFileVersion", "3.1"}});

  int32_t file[4] = {7, 7, 7, 7};
  int32_t product[4] = {7, 7, 7, 7};
  EXPECT_TRUE(ReadFileVersion(good.c_str(), file));
  EXPECT_TRUE(ReadProductVersion(good.c_str(), product));
  EXPECT_EQ(Parts(file), (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(Parts(product), Parts(file));

  // After a failed read the file reader leaves its parts alone; the product reader leaves what the
  // scan left (here the partial maker's version).
  EXPECT_FALSE(ReadFileVersion(bad.c_str(), file));
  EXPECT_FALSE(ReadProductVersion(bad.c_str(), product));
  EXPECT_EQ(Parts(file), (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(Parts(product), (std::array<int32_t, 4>{3, 1, 0, 0}));
  EXPECT_FALSE(ReadProductVersion(At("Missing.app").c_str(), product));
  EXPECT_EQ(Parts(product), (std::array<int32_t, 4>{0, 0, 0, 0}));

  // Empty paths read nothing; a null out is refused by the version reader.
  product[0] = 5;
  EXPECT_FALSE(ReadProductVersion("", product));
  EXPECT_EQ(product[0], 5);
  // Without an output array the file reader still reports whether the version could be read.
  EXPECT_TRUE(ReadFileVersion(good.c_str(), nullptr));
  EXPECT_FALSE(ReadBundleVersion(good.c_str(), nullptr));

  VersionNumber version;
  version.SetText("kept");
  EXPECT_FALSE(ReadBundleVersion("", &version));
  // Both failed reads leave a first part of -1, so a caller can tell "no version" from a real 0.
  EXPECT_FALSE(ReadBundleVersion(bad.c_str(), &version));
  EXPECT_EQ(version[0], -1);
  ASSERT_TRUE(ReadBundleVersion(good.c_str(), &version));
  EXPECT_EQ(version[3], 4);
  // A successful read sets the numbers and leaves the text that was set before.
  EXPECT_EQ(*version.GetText(), "kept");

  // A path in the installer's form reads the same bundle.
  std::string backslashed = good;
  for (char& ch : backslashed) {
    if (ch == '/') ch = '\\';
  }
  EXPECT_TRUE(ReadFileVersion(backslashed.c_str(), file));
}

// The installer reads its own version from the Info.plist the build configured for its bundle.
TEST_F(BundleVersionTest, InstallerReadsItsOwnVersion) {
  const std::string bundle = At("Kestrune.app");
  // copy_file does not create missing folders, so Contents has to exist first.
  std::filesystem::create_directories(bundle + "/Contents");
  std::filesystem::copy_file(KESTRUNE_INSTALLER_BUNDLE "/Contents/Info.plist", bundle + "/Contents/Info.plist");
  // The filter must spell the suite and test name of the child test below; rename them together.
  EXPECT_EQ(DetectionTest::RunTestInBundle(bundle, "BundleVersionChild.OwnVersion", {}), 0);
}

TEST(BundleVersionChild, OwnVersion) {
  // In an ordinary run the test program is not started from the bundle, so there is no version of
  // its own to read.
  if (!DetectionTest::InChild()) GTEST_SKIP() << "runs inside a bundle only";
  VersionNumber version;
  ASSERT_TRUE(ReadInstallerBundleVersion(&version));
  const VersionNumber expected = VersionNumber::Parse(KESTRUNE_BUNDLE_VERSION);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(version[i], expected[i]) << i;
  // Two unset versions would also compare equal; a first part of 0 or more rules that out.
  EXPECT_GE(expected[0], 0);
}

}  // namespace
