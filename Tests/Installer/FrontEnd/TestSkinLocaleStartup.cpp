// Start-up as the program runs it, with the front end's platform layer in place, sets the skin's locale
// to the product's: the skin then reads the pictures of that locale's folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerData.h"
#include "Engine/MainModule.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/PlatformLayer.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/PrivateHome.h"
#include "Support/SmallArchive.h"

namespace {

using Entries = TestSupport::ArchiveEntries;

using TestSupport::WriteArchive;

// Runs the real start-up against a small product archive and checks which folder the skin then
// reads its pictures from. The fixture builds a private folder tree and environment, and
// RunStartup writes the archive there, parses a command line and calls Startup. Symbol tables,
// command line, installer data and skin locale are shared by the whole process, so the five tables
// listed here are emptied before each start-up and again in TearDown, which also puts the saved
// locale back.
std::vector<SymbolTable*> Tables() {
  return {&GetInstallerLocalization(), &GetInstallerProductData(), &GetPageLocalization(), &GetPageVisuals(),
          &GetSymbols()};
}

class SkinLocaleStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-skin-locale-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and names the
    // real folder only after this call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const auto& [name, value] : TestSupport::PrivateHomeVariables(root_ + "/home")) environment_.Set(name, value);
    std::filesystem::create_directories(root_ + "/home/runtime");
    std::filesystem::create_directories(root_ + "/temp");
    std::filesystem::create_directories(root_ + "/medium");
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    savedLocale_ = SkinResMng::GetLocale();
    ResetInstallerDataForTesting();
    SetTemporaryDataFolderForTesting(ToInstallerPath(root_ + "/temp") + "\\");
  }
  void TearDown() override {
    ResetSingleInstanceForTesting();
    InstallerMain::SetInstallPath("");
    InstallerMain::ResetCommandLineForTesting();
    for (SymbolTable* table : Tables()) table->Clear();
    ResetInstallerDataForTesting();
    // GetLocale gives the packed number while SetLocale takes text, so the saved value goes back
    // through LocaleToString.
    SkinResMng::SetLocale(SkinResMng::LocaleToString(savedLocale_).c_str());
    // Back to the old working directory before root_ is deleted, so that the process is not left
    // standing in a removed folder.
    ASSERT_EQ(chdir(cwd_), 0);
    environment_.Restore();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Start-up over a medium whose product data holds the given lines, stopping before the patch
  // compiler (patch on demand) as the program does.
  bool RunStartup(const std::string& productLines) {
    for (SymbolTable* table : Tables()) table->Clear();
    // The process id keeps the product name distinct between test programs running at the same
    // time.
    const std::string productData =
        "<product_data>ProductName Skin Locale " + std::to_string(getpid()) + "\n" + productLines + "</product_data>";
    std::filesystem::remove(root_ + "/medium/lof-final.VKA");
    if (!WriteArchive(root_ + "/medium/lof-final.VKA",
                      {{"InstallCD\\Unpack\\Localization.xml", "<localization>OK OK\n</localization>"},
                       {"InstallCD\\Unpack\\ProductData.xml", productData}}))
      return false;
    std::vector<std::string> arguments = {"installer", "--path", root_ + "/medium/", "--optout", "lof-final.VKA"};
    InstallerMain::ResetCommandLineForTesting();
    // The pointers lead into the strings of arguments, which must stay unchanged until Startup has
    // returned. The closing null is not counted: argc is 5, argv has 6 entries.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    InstallerMain::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
    const bool started = InstallerMain::Startup();
    ResetSingleInstanceForTesting();
    return started;
  }

  std::string root_;
  char cwd_[4096] = {};
  uint32_t savedLocale_ = 0;
  TestSupport::SavedEnvironment environment_;
};

TEST_F(SkinLocaleStartupTest, TheSkinShowsThePicturesOfTheProductsLocale) {
  const std::string skinPath = root_ + "/SkinUpdater.vka";
  // Each picture is plain text naming its folder, so the bytes read back tell which copy was
  // chosen.
  ASSERT_TRUE(WriteArchive(skinPath, {{"btn_ok.png", "root picture"},
                                      {"frFR/btn_ok.png", "French picture"},
                                      {"enUS/btn_ok.png", "American picture"},
                                      {"enUS/main_backgnd.png", "American background"}}));
  SkinResMng skin;
  skin.SetArchiveName("SkinUpdater.vka");
  // One open skin serves all the cases: the locale is static in SkinResMng, so a start-up changes
  // what this skin reads without opening it again.
  ASSERT_TRUE(skin.Open(root_.c_str()));

  const struct {
    const char* productLines;
    const char* picture;
    const char* expected;
  } cases[] = {
      {"ProductLocaleCode frFR\n", "btn_ok.png", "French picture"},
      // A pseudo-locale reads its stand-in's folder.
      {"ProductLocaleCode enGB\n", "btn_ok.png", "American picture"},
      // No locale code: the default locale.
      {"", "main_backgnd.png", "American background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.productLines);
    // A locale no case names, so that only start-up can have set the one the skin reads with.
    SkinResMng::SetLocale("deDE");
    ASSERT_TRUE(RunStartup(c.productLines));
    uint32_t size = 0;
    // Locale 0 reads with the skin locale. Had start-up left deDE in place, btn_ok.png would come
    // from the root as "root picture" and main_backgnd.png would not be found.
    void* buffer = skin.LoadLocalizedFile(c.picture, 0, &size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), size), c.expected);
    SkinResMng::FreeBuffer(buffer);
  }
}

}  // namespace
