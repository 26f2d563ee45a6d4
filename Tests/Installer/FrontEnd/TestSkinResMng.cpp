// The skin manager over archives written by the project's own writer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Shared/SkinHandling/SkinResMng.h"

namespace {

// Writes small archives into a temporary folder, opens them through SkinResMng and compares the
// bytes that come back. WriteArchive has to run before Open, because Open turns to the application
// bundle when the named archive is missing. Load copies a returned buffer into a string and frees
// it, so a file that cannot be read shows up as an empty optional. The skin locale is static and
// outlives each skin object, so the fixture saves it before a test and restores it afterwards.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-skin-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    savedLocale_ = SkinResMng::GetLocale();
  }
  void TearDown() override {
    SkinResMng::SetLocale(SkinResMng::LocaleToString(savedLocale_).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A failed ASSERT in here leaves only this helper: the calling test is marked as failed but runs
  // on.
  void WriteArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive((folder_ + "/" + name).c_str(), 0, 0, &archive, nullptr));
    for (const auto& [path, data] : files) {
      IOUnit* unit = nullptr;
      // The size is declared before any data is written, so the single write below has to deliver
      // exactly that many bytes.
      ASSERT_TRUE(SFileCreateFile(archive, path.c_str(), static_cast<uint32_t>(data.size()),
                                  System_Vekka::kFileCompress, &unit))
          << path;
      // An empty entry is created with size 0 and gets no write; d.png and g.png below are made
      // this way.
      if (!data.empty()) {
        ASSERT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
      }
      // Each file's unit is released before the next one is created and before the archive is
      // closed.
      IOUnit::Release(unit);
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
  }

  // A null locale is passed on as 0, which reads with the current skin locale instead of a given
  // one.
  static std::optional<std::string> Load(SkinResMng& skin, const char* name, const char* locale) {
    uint32_t size = 0;
    void* buffer = skin.LoadLocalizedFile(name, locale ? SkinResMng::LocaleFromString(locale) : 0, &size);
    if (!buffer) return std::nullopt;
    // The buffer is copied by its size, not up to a zero byte, and before FreeBuffer ends its
    // life.
    std::string text(static_cast<const char*>(buffer), size);
    SkinResMng::FreeBuffer(buffer);
    return text;
  }

  std::string folder_;
  uint32_t savedLocale_ = 0;
};

TEST_F(SkinTest, LocalizedReadsFallBackToTheStandInLocaleAndTheRoot) {
  WriteArchive("SkinUpdater.vka", {{"enUS/a.png", "enUS a"},
                                   {"zhTW/b.png", "zhTW b"},
                                   {"zhCN/e.png", "zhCN e"},
                                   {"deDE/c.png", "deDE c"},
                                   {"c.png", "root c"},
                                   {"d.png", ""},
                                   {"enUS/g.png", ""}});
  SkinResMng skin;
  skin.SetArchiveName("SkinUpdater.vka");
  ASSERT_TRUE(skin.Open(folder_.c_str()));

  struct Case {
    const char* locale;
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"enUS", "a.png", "enUS a"},
      {"enGB", "a.png", "enUS a"},   // enGB's files are enUS's
      {"frFR", "a.png", std::nullopt},  // no stand-in for frFR
      {"frFR", "c.png", "root c"},
      {"deDE", "c.png", "deDE c"},   // the locale's own copy before the root's
      {"enCN", "c.png", "root c"},   // neither enCN nor zhCN has it
      {"enCN", "e.png", "zhCN e"},
      {"enTW", "b.png", "zhTW b"},
      {"enCN", "b.png", std::nullopt},
      {"enGB", "d.png", std::nullopt},  // an empty file counts as missing
      {"enUS", "g.png", std::nullopt},  // empty in the locale folder, and none at the root
      {"enUS", "", std::nullopt},
      {"enUS", "missing.png", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Load(skin, c.name, c.locale), c.expected) << c.locale << " " << c.name;
  // The size starts at 7 so that the 0 checked below can only come from the call.
  uint32_t size = 7;
  EXPECT_EQ(skin.LoadLocalizedFile(nullptr, 0, &size), nullptr);
  EXPECT_EQ(size, 0u);

  // Locale 0 reads with the skin locale, and an unset skin locale stands for enUS.
  SkinResMng::SetLocale("enGB");
  EXPECT_EQ(Load(skin, "a.png", nullptr), "enUS a");
  // Only the zhTW folder holds b.png, so this also shows that a new locale takes effect on a skin
  // that is already open.
  SkinResMng::SetLocale("zhTW");
  EXPECT_EQ(Load(skin, "b.png", nullptr), "zhTW b");
}

TEST_F(SkinTest, SkinLocaleIsFourPackedCharacters) {
  // The first character lands in the highest byte: e, n, U, S are 0x65, 0x6E, 0x55, 0x53.
  EXPECT_EQ(SkinResMng::LocaleFromString("enUS"), 0x656E5553u);
  EXPECT_EQ(SkinResMng::LocaleToString(0x656E5553), "enUS");
  SkinResMng::SetLocale("frFR");
  // SetLocale returns the locale it replaces. Null, like a text that is not four characters long,
  // sets enUS.
  EXPECT_EQ(SkinResMng::SetLocale(nullptr), SkinResMng::LocaleFromString("frFR"));
  EXPECT_EQ(SkinResMng::GetLocale(), 0x656E5553u);
  SkinResMng::SetLocale("deDE");
  EXPECT_EQ(SkinResMng::SetLocale("toolong"), SkinResMng::LocaleFromString("deDE"));
  EXPECT_EQ(SkinResMng::GetLocale(), 0x656E5553u);
  EXPECT_EQ(SkinResMng::LocaleFromString("enU"), 0u);
}

TEST_F(SkinTest, DefaultNameAndOpeningOnce) {
  WriteArchive("QVskin.vka", {{"c.png", "root c"}});
  SkinResMng skin;
  skin.SetArchiveName("");  // an empty name is the default one
  ASSERT_TRUE(skin.Open(folder_.c_str()));
  EXPECT_EQ(std::string(skin.GetArchivePath()), folder_ + "/QVskin.vka");
  EXPECT_TRUE(skin.Open("/nonexistent"));  // already open: stays on its archive
  // The folder given to the second Open does not exist, so this read can only come from the first
  // archive.
  EXPECT_EQ(Load(skin, "c.png", "enUS"), "root c");

  SkinResMng unnamed;  // no name set at all
  ASSERT_TRUE(unnamed.Open(folder_.c_str()));
  EXPECT_EQ(Load(unnamed, "c.png", "enUS"), "root c");
}

TEST_F(SkinTest, MissingArchiveOpensTheApplicationBundleInstead) {
  SkinResMng skin;
  skin.SetArchiveName("SkinUpdater.vka");
  char bundle[1024] = {};
  ASSERT_TRUE(Kestrune::System::GetBundlePath(bundle, sizeof(bundle)));
  // The bundle of a test program is its own folder, which opens as a folder archive.
  EXPECT_TRUE(skin.Open(folder_.c_str()));
  // Open returns true for the fallback as well, so only the path tells which of the two was
  // opened.
  EXPECT_STREQ(skin.GetArchivePath(), bundle);
  // CMake writes this file into build folders that have tests, so the test program has to lie in
  // such a folder.
  EXPECT_TRUE(Load(skin, "CTestTestfile.cmake", "enUS").has_value());
  EXPECT_FALSE(Load(skin, "SkinUpdater.vka", "enUS").has_value());
}

TEST_F(SkinTest, ReadsFailBeforeOpening) {
  SkinResMng skin;
  // Neither value is null or zero, so the checks below prove that a failed read clears both. The
  // made-up pointer is never followed.
  void* buffer = reinterpret_cast<void*>(1);
  uint32_t size = 5;
  EXPECT_FALSE(skin.ReadFile("c.png", &buffer, &size));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(skin.LoadLocalizedFile("c.png", 0, &size), nullptr);
}

#ifdef KESTRUNE_SKIN_ARCHIVE
// The skin the build packs into the bundle holds every picture the windows name, as PNG images, at its
// root, and the backgrounds of the default locale.
TEST_F(SkinTest, TheBundlesSkinHoldsThePicturesOfTheWindows) {
  const std::filesystem::path archive = KESTRUNE_SKIN_ARCHIVE;
  ASSERT_EQ(archive.filename(), "SkinUpdater.vka");
  SkinResMng skin;
  skin.SetArchiveName("SkinUpdater.vka");
  ASSERT_TRUE(skin.Open(archive.parent_path().c_str()));
  // Rules out the application bundle, which Open would also report as a success.
  EXPECT_EQ(std::string(skin.GetArchivePath()), archive.string());
  const char* names[] = {"main_backgnd.png", "main_backgnd_patchnote.png", "pref_backgnd.png", "progressbar.png",
                         "progressbar_empty.png", "btn_ok_off.png", "btn_ok_over.png", "btn_ok_down.png",
                         "btn_ok_disabled.png", "btn_cancel_off.png", "btn_repair_disabled.png", "Error.png",
                         "Warning.png", "Message.png", "Icon.png"};
  for (const char* name : names) {
    for (const char* locale : {"enUS", "frFR", "enGB"}) {
      std::optional<std::string> data = Load(skin, name, locale);
      ASSERT_TRUE(data.has_value()) << name << " " << locale;
      // The first eight bytes are the PNG signature. For shorter data substr returns what there
      // is, and the comparison fails without an exception.
      EXPECT_EQ(data->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    }
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  // ReadFile takes the path as it stands, without falling back to the root, so the background has
  // to be in the enUS folder itself.
  ASSERT_TRUE(skin.ReadFile("enUS/main_backgnd.png", &buffer, &size));
  SkinResMng::FreeBuffer(buffer);
}
#endif

}  // namespace
