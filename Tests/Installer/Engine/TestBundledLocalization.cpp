// The installer's own texts: the enUS table the build ships in the bundle holds every key the program
// formats (every "{Key}" literal of the installer's sources that names a localised text), each text
// takes the same arguments as its key, and start-up's merge adds them below the medium's own texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "Engine/BundledLocalization.h"
#include "Foundation/CheckedFormat.h"
#include "Foundation/SymbolTable.h"

#if defined(KESTRUNE_BUNDLE_RESOURCES)

namespace {

namespace fs = std::filesystem;

// Names in braces that are no localised text: product data, file-list and page symbols, product
// definitions, patterns of the patch compiler and of D-Bus. "PleaseInsertUSB%s" is a product's
// choice: a medium that defines it asks for a USB medium in place of a disc, so the installer never
// ships it.
const std::set<std::string>& NotLocalized() {
  static const std::set<std::string> names = {
      "AddRemoveProgramsKey", "AppendToInstallLocation", "ApplicationName", "BaseInstallRegistryFlags",
      "BaseInstallRegistryKey", "BaseUninstallRegistryKey", "DisplayProductName", "Intel_SuggestedMHz",
      "LogFileName", "MacOS_BaseInstallLocation", "MacOS_InstallerData", "MacOS_SuggestedRAM",
      "MustInstallInExistingFolder", "MustInstallInNewFolder", "OriginalInstallPathRegistryKey", "OverrideTitle",
      "ProductLocaleCode", "ProductName", "RequiredSpace", "StartMenuShortcutName", "SuggestedRAM",
      "UIRequiredSpace", "VRAX", "VRAXVersionCode", "BootstrapEXE", "BootstrapPath", "Bundle", "InternalArchive",
      "OriginalInstallPath", "InstallerFileListPath", "LanguageCode", "DisplayedInstallerVersion", "ProductCode",
      "ProductTypeCode", "LocCode", "PublicKey", "Platform", "OS", "Pretty_%s", "sv", "name", "PleaseInsertUSB%s"};
  return names;
}

// The string literals of a C++ source, comments left out.
std::vector<std::string> StringLiterals(const std::string& text) {
  std::vector<std::string> literals;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '\'') {
      // A character literal ('"' among them).
      for (++i; i < text.size() && text[i] != '\''; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '"') {
      std::string literal;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) literal += text[i++];
        literal += text[i];
      }
      literals.push_back(literal);
    }
  }
  return literals;
}

// Every localisation key the installer's sources can format.
std::set<std::string> KeysOfTheSources() {
  const fs::path root = fs::path(KESTRUNE_TEST_SOURCE_DIR).parent_path();
  const std::regex token(R"(\{([A-Za-z0-9_%.]+)\})");
  std::set<std::string> keys;
  for (const char* folder : {"Installer/Source", "Shared/Shared"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const std::string& literal : StringLiterals(text)) {
        for (std::sregex_iterator it(literal.begin(), literal.end(), token), end; it != end; ++it) {
          const std::string key = (*it)[1].str();
          if (NotLocalized().count(key) == 0) keys.insert(key);
        }
      }
    }
  }
  return keys;
}

class BundledLocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override { GetInstallerLocalization().Clear(); }
  void TearDown() override { GetInstallerLocalization().Clear(); }
};

TEST_F(BundledLocalizationTest, TheShippedTableHoldsEveryKeyTheProgramFormats) {
  const InstallerStatus loaded = AddBundledLocalization(KESTRUNE_BUNDLE_RESOURCES, kBundledDefaultLocale);
  ASSERT_EQ(loaded.code, StatusOk) << loaded.message;  // no duplicate key either
  const std::set<std::string> keys = KeysOfTheSources();
  ASSERT_GT(keys.size(), 100u) << "the sources were not found";
  const InstallerLocalization& table = GetInstallerLocalization();
  for (const std::string& key : keys) EXPECT_TRUE(table.Contains(key)) << "missing from the enUS table: " << key;
  for (const auto& [key, text] : table.GetEntries()) {
    EXPECT_FALSE(text.empty()) << key;
    // The checked formatter uses a text only when it takes the arguments its key names.
    EXPECT_TRUE(FormatArgumentsMatch(text.c_str(), key.c_str())) << key << ": " << text;
    EXPECT_EQ(NotLocalized().count(key), 0u) << "not a localised text: " << key;
  }
}

TEST_F(BundledLocalizationTest, TheMediumsTextsComeFirstAndOnlyMissingKeysAreAdded) {
  InstallerLocalization& table = GetInstallerLocalization();
  table.Define("OK", "Fine");
  table.Define("SampleOnly", "The medium's own text");
  ASSERT_EQ(AddBundledLocalization(KESTRUNE_BUNDLE_RESOURCES, kBundledDefaultLocale).code, StatusOk);
  EXPECT_EQ(table.Expand("{OK}"), "Fine");
  EXPECT_EQ(table.Expand("{SampleOnly}"), "The medium's own text");
  EXPECT_EQ(table.Expand("{Cancel}"), "Cancel");
  EXPECT_EQ(table.Expand("{Installing%s}"), "Installing %s");
}

TEST_F(BundledLocalizationTest, ALocaleTheBundleDoesNotHaveAddsNothing) {
  EXPECT_EQ(AddBundledLocalization(KESTRUNE_BUNDLE_RESOURCES, "xxXX").code, StatusOk);
  EXPECT_TRUE(GetInstallerLocalization().GetEntries().empty());
  EXPECT_EQ(BundledLocalizationPath("\\opt\\Kestrune.app\\Contents\\Resources\\", "frFR"),
            "/opt/Kestrune.app/Contents/Resources/frFR/Localization.xml");
}

}  // namespace

#endif
