// registry_key and remove_registry_key against the registry emulation with its preference files in a
// temporary home.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Foundation/StringUtils.h"
#include "OperationRunSupport.h"
#include "Operations/RegistryOperations.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

// Runs registry_key and remove_registry_key through validation, execution and postflight, then
// reads the result back through the SReg functions. Store is the common path for both elements; it
// checks the earlier steps itself and returns the postflight's status, since values are written,
// removed or refused there. The preference files go into a home folder below the test's own
// folder. The "where" attribute and the flags of the SReg functions name the same places: "user"
// reads back under 1 and "machine" under 4.
class RegistryOperations : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    home_ = std::make_unique<OperationRunTest::TemporaryPreferenceHome>(Path("home"));
  }
  void TearDown() override {
    // The home is given up before the base fixture is torn down. Left to the destructor of the
    // member, it would go only after TearDown had finished.
    home_.reset();
    RunFixture::TearDown();
  }
  // Makes the element and runs validation and postflight; the postflight's status.
  InstallerStatus Store(const std::vector<const char*>& attributes, const char* tag = "registry_key") {
    Made made;
    MakeOperation(made, tag, attributes);
    EXPECT_NE(made.op, nullptr);
    EXPECT_EQ(made.status.code, 0) << made.status.message;
    // EXPECT_NE does not end the method, and the ASSERT macros cannot be used in one that returns
    // a value, so a null operation has to leave here before it is used.
    if (made.op == nullptr) return InstallerStatus("no operation");
    const InstallerStatus validated = made.op->Validate();
    // A failure here is recorded but does not stop the run. Keys and paths that a test expects to
    // be refused must therefore pass Validate and Execute and fail only in Postflight.
    EXPECT_EQ(validated.code, 0) << validated.message;
    EXPECT_EQ(made.op->Execute().code, 0);
    return made.op->Postflight();
  }
  static uint32_t Dword(const char* key, const char* value, uint32_t flags) {
    // The start value is none of the numbers the tests expect, so a load that leaves it untouched
    // cannot pass for a stored 0.
    uint32_t number = 0xDEADBEEF;
    EXPECT_TRUE(SRegLoadDword(key, value, flags, &number));
    return number;
  }
  static std::string String(const char* key, const char* value, uint32_t flags) {
    char buffer[1024] = {};
    EXPECT_TRUE(SRegLoadString(key, value, flags, buffer, sizeof(buffer)));
    return buffer;
  }


  std::unique_ptr<OperationRunTest::TemporaryPreferenceHome> home_;
};

// "12abc" is stored as 12. "abc" has no leading digits and is stored as 0, without a warning.
TEST_F(RegistryOperations, NumbersReadTheirLeadingDigits) {
  EXPECT_EQ(Store({"key_name", "Game", "value_name", "A", "where", "user", "dword", "12abc"}).code, 0);
  EXPECT_EQ(Store({"key_name", "Game", "value_name", "B", "where", "user", "dword", "abc"}).code, 0);
  EXPECT_EQ(Dword("Game", "A", 1), 12u);
  EXPECT_EQ(Dword("Game", "B", 1), 0u);
}

// The ampersand and the quotes are escaped in the uninstall line only. The value itself is stored
// and found under the raw names, and "machine" appears in the line as flags 4.
TEST_F(RegistryOperations, TheUninstallLineIsEscapedAndTheKeyStoredAsGiven) {
  EXPECT_EQ(Store({"key_name", "Tom & Jerry\\Setup", "value_name", "\"Path\"", "where", "machine", "string", "x"}).code,
            0);
  ASSERT_EQ(GetInstallerState().uninstallEntries.size(), 1u);
  EXPECT_EQ(GetInstallerState().uninstallEntries[0],
            "<remove_registry_key key=\"Tom &amp; Jerry\\Setup\" value=\"&quot;Path&quot;\" flags=\"4\" />");
  EXPECT_EQ(String("Tom & Jerry\\Setup", "\"Path\"", 4), "x");
}

TEST_F(RegistryOperations, TargetPathsLieBelowTheTargetFolder) {
  GetInstallerState().targetPath = Folder("Install");
  // The stored text is the full native path. The test creates no Data/Maps, so the path need not
  // exist, unlike the source of a target_alias.
  EXPECT_EQ(Store({"key_name", "Game", "value_name", "Data", "where", "user", "target_path", "Data\\Maps"}).code, 0);
  EXPECT_EQ(String("Game", "Data", 1), Path("Install/Data/Maps"));

  // A path that leads out of the target folder is refused with the postflight's warning.
  const InstallerStatus refused = Store({"key_name", "Game", "value_name", "Out", "where", "user", "target_path", "..\\x"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message, FormatLocalizedString("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)",
                                                   "Game", "Out"));
  EXPECT_EQ(refused.action.code, kActionNone);
  char buffer[64];
  // The refusal also has to leave no value behind.
  EXPECT_FALSE(SRegLoadString("Game", "Out", 1, buffer, sizeof(buffer)));
}

TEST_F(RegistryOperations, TargetPathsInATargetScopeOfAFileList) {
  // Only installPath is set here. The target element with the "user" location turns it into the
  // target folder in which "Bin" is placed.
  GetInstallerState().installPath = Folder("Install");
  ASSERT_EQ(Load("<install><target location=\"user\">"
                 "<registry_key key_name=\"Game\" value_name=\"Root\" where=\"user\" target_path=\"Bin\"/>"
                 "</target></install>")
                .code,
            0);
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  EXPECT_EQ(String("Game", "Root", 1), Path("Install/Bin"));
}

TEST_F(RegistryOperations, AnAliasReadsBackAfterAFlush) {
  WriteFile("Install/Game/play.sh", "game");
  GetInstallerState().targetPath = Folder("Install");
  EXPECT_EQ(Store({"key_name", "Game", "value_name", "App", "where", "user", "target_alias", "Game\\play.sh"}).code, 0);
  // Writing the values out and then resetting the emulation makes the following load depend on the
  // preference file instead of on values held in memory.
  SRegFlush();
  SRegResetForTesting();
  char buffer[1024] = {};
  ASSERT_TRUE(SRegLoadAlias("Game", "App", 1, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), Path("Install/Game/play.sh"));
  // The key becomes part of the preference file's name, which is why the next test refuses keys
  // with path parts.
  EXPECT_TRUE(std::filesystem::exists(Path("home/config/com.kestrune.Game.prefs")));

  // Nothing there to make an alias of.
  const InstallerStatus missing =
      Store({"key_name", "Game", "value_name", "Gone", "where", "user", "target_alias", "Game\\gone.sh"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.message, FormatLocalizedString("{CouldntCreateRegistryKey%s%s} "
                                                   "(CreateRegistryKey::Postflight/aliasWithPath)",
                                                   "Game", "Gone"));
}

TEST_F(RegistryOperations, KeysThatWouldNameAnotherFileAreRefused) {
  for (const char* key : {"../x", "..\\x", ".\\x", "..", "a/b\\c"}) {
    SCOPED_TRACE(key);
    const InstallerStatus status = Store({"key_name", key, "value_name", "V", "where", "user", "string", "s"});
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(status.message,
              FormatLocalizedString("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)", key, "V"));
    // The removal takes the key under other attribute names and the place as a number, and must
    // refuse the same keys with its own warning.
    const InstallerStatus removal = Store({"key", key, "value", "V", "flags", "1"}, "remove_registry_key");
    EXPECT_EQ(removal.code, 2);
    EXPECT_EQ(removal.message, FormatLocalizedString("{ErrorRemovingRegistryKey%s%s}", key, "V"));
  }
  // Anything stored by mistake would reach the disk here, before the folders are examined.
  SRegFlush();
  EXPECT_FALSE(std::filesystem::exists(Path("home/x.prefs")));
  // The config folder may be absent or empty. The existence test has to come first, because
  // is_empty throws for a path that does not exist.
  EXPECT_FALSE(std::filesystem::exists(Path("home/config")) &&
               !std::filesystem::is_empty(Path("home/config")));
}

TEST_F(RegistryOperations, RemovingAValue) {
  // This "where" value corresponds to flag 2, which the removals and the load below use.
  EXPECT_EQ(Store({"key_name", "Game", "value_name", "A", "where", "velmora", "dword", "7"}).code, 0);
  EXPECT_EQ(Store({"key", "Game", "value", "A", "flags", "2"}, "remove_registry_key").code, 0);
  uint32_t number = 0;
  EXPECT_FALSE(SRegLoadDword("Game", "A", 2, &number));
  // A value that is not there is removed without a warning.
  EXPECT_EQ(Store({"key", "Game", "value", "Never", "flags", "2"}, "remove_registry_key").code, 0);
  // An optional removal never warns.
  EXPECT_EQ(Store({"key", "../x", "value", "V", "flags", "1", "optional", "1"}, "remove_registry_key").code, 0);
}

}  // namespace
