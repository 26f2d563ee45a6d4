// The installer program on a medium with a damaged data file: the file's bytes no longer match the
// checksums its archive records, so the install fails with a read error and leaves nothing behind; the
// same for an unprivileged user reading a root-owned read-only copy of the medium.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

class DamagedMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-damaged-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Turns one byte of the entry's stored data, inside the medium's data archive, into another value.
  void DamageEntry(const std::string& name, uint64_t at) {
    const std::string archivePath = root_ + "/sample/medium/SampleData.VKA";
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(archivePath.c_str(), 0, 0, &archive));
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, name.c_str(), 0, &unit));
    const uint64_t offset = IOUnit::GetFileOffset(unit);
    ASSERT_GT(IOUnit::GetCompressedSize(unit), at);
    IOUnit::Release(unit);
    SFileCloseArchive(archive);
    std::fstream file(archivePath, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset + at));
    const char before = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(offset + at));
    file.put(static_cast<char>(before ^ 0x5A));
    ASSERT_TRUE(file.good());
  }

  int Install(const std::string& destination) {
    return TestSupport::RunToEnd(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--errors",
                                                              root_ + "/messages.log", "--destination", destination});
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Messages() { return ReadText(root_ + "/messages.log"); }

  // Nothing the run wrote stays: neither archive nor any loose file of the later passes.
  static void ExpectNothingLeft(const std::string& game) {
    EXPECT_FALSE(std::filesystem::exists(game + "/Data.VKA"));
    EXPECT_FALSE(std::filesystem::exists(game + "/Update.VKA"));
    EXPECT_FALSE(std::filesystem::exists(game + "/Docs"));
  }

  std::string root_;
};

TEST_F(DamagedMediumTest, AStoredEntryWithOneDamagedByteFailsTheInstallAndRollsItBack) {
  DamageEntry("Media\\clip03.ogg", 5000);
  const std::string game = root_ + "/game";
  EXPECT_EQ(Install(game), 1) << Messages();
  // The read error names the file and the disk the medium is on (the root here), never "<unknown>".
  EXPECT_NE(Messages().find("clip03.ogg"), std::string::npos) << Messages();
  EXPECT_NE(Messages().find("\" on the disk \"/\""), std::string::npos) << Messages();
  EXPECT_EQ(Messages().find("<unknown>"), std::string::npos) << Messages();
  ExpectNothingLeft(game);

  // An unprivileged user's run from a root-owned read-only copy fails the same way.
  if (!TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM).empty()) return;
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  const std::string otherGame = other.User() + "/game", log = other.User() + "/messages.log";
  EXPECT_EQ(other.Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--errors", log, "--destination", otherGame}),
            1)
      << ReadText(other.User() + "/run.out");
  EXPECT_NE(ReadText(log).find("clip03.ogg"), std::string::npos) << ReadText(log);
  ExpectNothingLeft(otherGame);
}

// A damaged compressed entry fails to decompress: the error names the file and the disk of the
// medium's archive, not the disk of the file's own name inside it ("<unknown>").
TEST_F(DamagedMediumTest, ADamagedCompressedEntryNamesTheDiskOfItsArchive) {
  DamageEntry("Data\\Group00\\file0000.txt", 2);
  const std::string game = root_ + "/game";
  EXPECT_EQ(Install(game), 1) << Messages();
  EXPECT_NE(Messages().find("file0000.txt"), std::string::npos) << Messages();
  EXPECT_NE(Messages().find("\" on the disk \"/\""), std::string::npos) << Messages();
  EXPECT_EQ(Messages().find("<unknown>"), std::string::npos) << Messages();
  ExpectNothingLeft(game);
}

// A bootstrap archive without its install file list: the message names the archive as the system
// writes paths, with slashes, and not in the archive library's internal form.
TEST_F(DamagedMediumTest, AMissingFileOfTheBootstrapArchiveNamesTheArchiveWithSlashes) {
  const std::string bootstrap = root_ + "/sample/medium/lof-final.VKA";
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(bootstrap.c_str(), 0, kArchiveOpenForChange, &archive));
  ASSERT_NE(SFileRemoveFile(archive, "InstallCD\\Unpack\\InstallerFileList.xml", 0), 0u);
  ASSERT_TRUE(SFileCloseArchive(archive));
  EXPECT_EQ(Install(root_ + "/game"), 1) << Messages();
  const std::string messages = Messages();
  EXPECT_NE(messages.find("in the archive \"" + bootstrap + "\""), std::string::npos) << messages;
  EXPECT_EQ(messages.find('\\'), std::string::npos) << messages;
  ExpectNothingLeft(root_ + "/game");
}

}  // namespace
