// The worked example: its patch archive's files (shared by the driver test and the compile fuzz
// target's seed maker), and the lines of its patch archive block, shared by the section test (from an
// in-memory table) and the driver test (from a fixture install): slot 1 of the base channel with a
// delete marker, a copy patch and a patch of a file of "Data\tessar.VKA".
#pragma once

#include <string>
#include <vector>

#include "ProductTreeBuilder.h"

namespace PatchCompilerTest {

// The worked example's patch archive: three patch data files, its notes and its lists.
inline std::vector<ArchiveFile> ExampleArchive() {
  return {
      {"Logo.blp.ptch", std::string(1200, 'L')},
      {"Banner.blp.ptch", std::string(5000, 'B')},
      {"Info.plist.ptch", std::string(300, 'I')},
      {"Patch.txt", std::string(2048, 'T')},
      {"patch.cmd",
       "# test patch\r\nPatchIndex 2\r\nTargetVersion 2.1.0.6200\r\nPatchVersion Test Patch 2.1.0 & fixes\r\n"
       "FileVersionEqualTo \"$(InstallPath)\\Lands of Farreach.app\" 2.0.0.6080 -1.-1.-1.-1\r\n"
       "SetLauncher \"$(InstallPath)\\Launcher.app\"\r\n"},
      {"patch.lst",
       "Interface\\Glue\\Logo.blp;Logo.blp.ptch;base\r\nInterface\\New\\Banner.blp;Banner.blp.ptch;base\r\n"
       "D:Interface\\Old\\Unused.blp;base\r\nLands of Farreach.app\\Contents\\Info.plist;Info.plist.ptch;base\r\n"},
      {"revert.lst", ""},
      {"hdfiles.lst", "Lands of Farreach.app\\Contents\\Info.plist;base\r\n"},
      {"delete.lst", "Data\\obsolete.VKA\r\nF:Cache\\Old\r\n"},
      {"preallocate.lst", "base;Data\\patch-2.VKA;10485760;1000\r\n"},
  };
}

// Replaces the text of the named file of the archive's list.
inline void SetFile(std::vector<ArchiveFile>& files, const std::string& name, const std::string& data) {
  for (ArchiveFile& file : files) {
    if (file.name == name) {
      file.data = data;
      return;
    }
  }
  files.push_back({name, data});
}

inline std::vector<std::string> WorkedExamplePatchBlock() {
  return {
      "",
      "    <!-- ====================================== -->",
      "    <!-- Write patches to Data\\patch-2.VKA -->",
      "    <!-- ====================================== -->",
      "    <repack_into type=\"vka\" options=\"type_and_creator/L!kaLoF!\" conflict=\"replace\" "
      "container=\"Data\\patch-2.VKA\">",
      "     <!-- write delete markers -->",
      "     <repack type=\"deletemarker\" to=\"Interface/Old/Unused.blp\" size=\"0\" />",
      "     <!-- migrate previous files -->",
      "     <!-- ========== apply patches ========== -->",
      "     <!-- apply copypatches -->",
      "     <progress message=\"Installing textures into patch-2.VKA\" />",
      "     <repack type=\"copypatch\" input0_channel1=\"Banner.blp.ptch\" to=\"Interface/New/Banner.blp\" "
      "size=\"5000?\" />",
      "     <!-- apply patches to data from Data\\tessar.VKA -->",
      "     <archive origin=\"target\" channel=\"0\" path=\"Data\\tessar.VKA\">",
      "      <progress message=\"Installing textures into patch-2.VKA\" />",
      "      <repack type=\"patch\" input0=\"Interface/Glue/Logo.blp\" input1=\"Logo.blp.ptch\" "
      "to=\"Interface/Glue/Logo.blp\" size=\"40000?\" />",
      "     </archive>",
      "    </repack_into>",
  };
}

}  // namespace PatchCompilerTest
