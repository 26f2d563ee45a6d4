// A whole install of a file list that patches a file and converts a sound into plain files, creates and
// deletes folders and files through the conflict manager and writes the uninstall data: after the
// commit the game folder holds exactly the new tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../Operations/ScopeTestSupport.h"
#include "FileListInstall.h"
#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Shared/OggConverter/OggConverter.h"

namespace {

using PatchWriter::Bytes;

// Adds a whole-file reader to the install fixture, so that installed files can be compared with
// bytes the test holds in memory.
class PatchFileLists : public FileListInstall::Fixture {
 protected:
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, so a missing output shows up as a content mismatch.
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(PatchFileLists, PatchOggFoldersDeletionsAndUninstallData) {
  const Bytes v1 = PatchWriter::MakeOldFile(20000, 3);
  const Bytes v2 = PatchWriter::MakeNewFile(v1, 4);
  Bytes patch;
  ASSERT_TRUE(PatchWriter::MakeBsdiffPatch(root_, v1, v2, &patch));
  Bytes pcm(16000);
  // The values run from 0 to 250 and repeat every 251 bytes: i = 35 gives 245, i = 36 gives 252 %
  // 251 = 1.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t((i * 7) % 251);
  ASSERT_TRUE(PatchWriter::WriteFile(Path("t.raw"), pcm));
  // Needs oggenc on the search path. The input has no header, so the options describe it: 16000
  // bytes of 16-bit mono are 8000 samples, one second at 8000 Hz. The quotes keep a path with
  // spaces as one argument.
  ASSERT_EQ(std::system(("oggenc -Q -r -B 16 -C 1 -R 8000 -o '" + Path("t.ogg") + "' '" + Path("t.raw") + "'").c_str()), 0);
  Bytes ogg;
  ASSERT_TRUE(PatchWriter::ReadFile(Path("t.ogg"), &ogg));
  Kestrune::Util::Buffer<0, unsigned char> wav;
  // Vorbis is lossy, so the samples in pcm cannot serve as the expected sound. Decoding the same
  // ogg bytes here gives the exact WAV to compare with.
  ASSERT_TRUE(ConvertOggVorbisToWav(ogg.data(), uint32_t(ogg.size()), wav));

  MakeArchive("Media/Patch.vka", {{"Data\\file.dat", std::string(v1.begin(), v1.end())},
                                  {"Patch\\1to2", std::string(patch.begin(), patch.end())},
                                  {"Sound\\tune.ogg", std::string(ogg.begin(), ogg.end())}});
  // One existing object for each kind of delete in the list: a file, a folder with content and an
  // empty folder.
  WriteFile("Game/old.txt", "old");
  WriteFile("Game/OldDir/inside.txt", "inside");
  std::filesystem::create_directories(Path("Game/Empty"));
  GetInstallerState().installPath = ToInstallerPath(Path("Game")) + "\\";
  const std::string archive = Path("Media/Patch.vka");
  InstallerStatusList statuses;
  // The patch's size is that of its result, v2, while the sound's is that of the ogg input, not of
  // the WAV. Nothing creates never.txt, so its optional delete must not fail the install.
  const bool installed = RunInstall(
      "<install>\n"
      "  <target location=\"user\">\n"
      "    <archive origin=\"root\" path=\"" + archive + "\" channel=\"0\">\n"
      "      <repack_into type=\"file\">\n"
      "        <repack type=\"patch\" input0=\"Data\\file.dat\" input1=\"Patch\\1to2\" to=\"Data\\file.dat\" size=\"" +
      std::to_string(v2.size()) + "\"/>\n"
      "        <repack type=\"ogg\" input0=\"Sound\\tune.ogg\" to=\"Sound\\tune.wav\" size=\"" +
      std::to_string(ogg.size()) + "\"/>\n"
      "      </repack_into>\n"
      "    </archive>\n"
      "    <create_folder path=\"Saves\"/>\n"
      "    <delete path=\"old.txt\"/>\n"
      "    <delete path=\"OldDir\" type=\"recursive_folder\"/>\n"
      "    <delete path=\"Empty\" type=\"folder\"/>\n"
      "    <delete path=\"never.txt\" optional=\"1\"/>\n"
      "    <create_uninstall_data path=\"Uninstall.xml\"/>\n"
      "  </target>\n"
      "</install>\n",
      statuses);
  // Gathered before the assertion, so that a failed install prints every status.
  std::string reasons;
  for (const InstallerStatus& status : statuses) reasons += status.message + "\n";
  ASSERT_TRUE(installed) << reasons;

  EXPECT_EQ(Read("Game/Data/file.dat"), std::string(v2.begin(), v2.end()));
  EXPECT_EQ(Read("Game/Sound/tune.wav"), std::string(wav.data, wav.data + wav.size));
  EXPECT_TRUE(std::filesystem::is_directory(Path("Game/Saves")));
  EXPECT_FALSE(std::filesystem::exists(Path("Game/old.txt")));
  EXPECT_FALSE(std::filesystem::exists(Path("Game/OldDir")));
  EXPECT_FALSE(std::filesystem::exists(Path("Game/Empty")));
  const std::string uninstall = Read("Game/Uninstall.xml");
  const std::string game = ToNativePath(ToInstallerPath(Path("Game")));
  // The match is exact, including the two spaces where an entry has no type. The uninstall file
  // lists itself, as a deferred entry.
  for (const std::string& line : {"<uninstall_file path=\"" + game + "/Data/file.dat\"  />",
                                  "<uninstall_file path=\"" + game + "/Sound/tune.wav\"  />",
                                  "<uninstall_file path=\"" + game + "/Uninstall.xml\" type=\"defer\" />",
                                  "<uninstall_folder path=\"" + game + "/Saves\"  />"}) {
    EXPECT_NE(uninstall.find(line), std::string::npos) << line << "\n" << uninstall;
  }
  EXPECT_EQ(uninstall.find("old.txt"), std::string::npos);
  // Nothing temporary is left.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("Game"))) {
    // Only the last path component is checked, so the name of the test's own root folder cannot
    // cause a match.
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
    EXPECT_EQ(name.find(".Trash"), std::string::npos) << name;
  }
}

}  // namespace
