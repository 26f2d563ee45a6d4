// A whole install of a file list whose archive repack target takes empty files and delete markers: the
// archive is created under its working name, filled while executing, extended by a second scope of the
// same pass, and given its final name when the install commits; the archive library reads it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../Operations/ScopeTestSupport.h"
#include "FileListInstall.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Repack/VKAWrappers.h"

namespace {

class RepackTargetFileLists : public FileListInstall::Fixture {
 protected:
  // name -> delete marker or not, of every entry of the archive.
  static std::map<std::string, bool> Entries(const std::string& path) {
    std::map<std::string, bool> entries;
    VKAArchive archive;
    if (archive.Open(path.c_str(), 0, 0).IsError()) return entries;
    VKAEnumerator enumerator;
    EXPECT_EQ(
        enumerator.Open(archive.GetHandle(), "", kEnumerateFiles | kEnumerateRecursive | kEnumerateDeleteMarkers).code,
        0);
    for (;;) {
      std::string name;
      bool marker = false;
      EXPECT_EQ(enumerator.Enumerate(name, marker).code, 0);
      if (name.empty()) break;
      entries[name] = marker;
    }
    return entries;
  }
};

TEST_F(RepackTargetFileLists, EmptyFilesAndDeleteMarkersLandInANewArchive) {
  std::filesystem::create_directories(Path("Game"));
  GetInstallerState().installPath = ToInstallerPath(Path("Game")) + "\\";
  InstallerStatusList statuses;
  const bool installed = RunInstall(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <repack_into type=\"vka\" container=\"Data\\Patch.vka\" vkaversion=\"3\">\n"
      "      <repack type=\"emptyfile\" to=\"Interface\\blank.txt\" size=\"0\"/>\n"
      "      <repack type=\"deletemarker\" to=\"Interface\\old.txt\" size=\"0\"/>\n"
      "    </repack_into>\n"
      "    <repack_into type=\"vka\" container=\"Data\\Patch.vka\">\n"
      "      <repack type=\"emptyfile\" to=\"Interface\\second.txt\" size=\"0\"/>\n"
      "    </repack_into>\n"
      "  </target>\n"
      "</install>\n",
      statuses);
  std::string reasons;
  for (const InstallerStatus& status : statuses) reasons += status.message + "\n";
  ASSERT_TRUE(installed) << reasons;

  const std::string archive = Path("Game/Data/Patch.vka");
  ASSERT_TRUE(std::filesystem::exists(archive)) << reasons;
  EXPECT_EQ(Entries(archive),
            (std::map<std::string, bool>{
                {"Interface\\blank.txt", false}, {"Interface\\old.txt", true}, {"Interface\\second.txt", false}}));
  // No working names or backups are left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(Path("Game/Data"))) {
    EXPECT_EQ(entry.path().filename(), "Patch.vka");
  }
}

}  // namespace
