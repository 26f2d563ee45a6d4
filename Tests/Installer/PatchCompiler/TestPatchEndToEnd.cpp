// Patches applied end to end with real components only: the product-tree builder installs version 1
// of a small product of layout level 2 (base and enUS, a backup archive, the game's bundle), the patch
// data is Debian's bsdiff output made chunked patches by the test-side patch writer, packed with the
// lists into a patch archive by the project's writer and signed with a throw-away key. The installer
// program then runs headless as a child with --path, --patchlist and --errors, its signature key given
// through the key file of its bundle, and the installed tree is compared with version 2.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Support/PatchRun.h"
#include "Support/ProductTreeBuilder.h"
#include "Support/SignedPatchArchive.h"
#include "Support/CommitFaultSweep.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#ifdef KESTRUNE_PATCH_WINDOWED_RUNS
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>

#include "Installer/Main/Support/ProgressWindow.h"
#include "Installer/Main/Support/XUser.h"
#include "Installer/Main/Support/XWindows.h"
#include "Support/RunProgram.h"
#include "Support/XvfbServer.h"

extern char** environ;
#endif

#ifdef KESTRUNE_INSTALLER_PROGRAM

namespace {

namespace fs = std::filesystem;
using PatchCompilerTest::ArchiveFile;
using Files = std::map<std::string, std::string>;  // name (installer form) to bytes

const char* const kGame = "Lands of Farreach.app";

// One version of the product: the files of each archive and the loose files, by path relative to the
// install folder (installer form).
struct ProductVersion {
  std::map<std::string, Files> archives;
  Files loose;
};

std::string Text(const std::string& seed, size_t size) {
  std::string text;
  uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ uint8_t(c)) * 16777619u;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text += "record " + std::to_string(x % 100000) + " of " + seed + ";\n";
  }
  text.resize(size);
  return text;
}
// Bytes that do not compress.
std::string Blob(uint32_t seed, size_t size) {
  std::string blob(size, '\0');
  uint32_t x = seed | 1;
  for (char& c : blob) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x >> 24);
  }
  return blob;
}
std::string Edited(std::string text, const std::string& insert) {
  text.insert(text.size() / 2, insert);
  text.replace(10, 5, "EDITS");
  return text;
}

std::string InfoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>KestruneFileVersion</key>\n\t<string>" +
         version + "</string>\n\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n";
}

// Version 1 and version 2 of the product, and the lines of the lists that bring one to the other.
struct PatchCase {
  ProductVersion v1, v2;
  std::string patchLst, hdfilesLst, deleteLst, revertLst;
  // Patch data by name: what bsdiff makes from the old bytes to the new ones.
  std::map<std::string, std::pair<std::string, std::string>> patches;
  Files rawPatchData;
};

PatchCase MakeMainCase() {
  PatchCase c;
  const std::string helpPath = std::string(kGame) + "\\Contents\\Resources\\enUS.lproj\\Help.txt";
  Files tessar = {
      {"Data\\Table.dbc", Text("table", 60000)},     {"Data\\Blob.bin", Blob(7, 120000)},
      {"Data\\Same.txt", Text("same", 3000)},        {"Data\\Gone.txt", Text("gone", 2000)},
      {"Data\\OldName.txt", Text("old name", 4000)},
  };
  Files locale = {{"Sound\\Speech.txt", Text("speech", 20000)}};
  c.v1.archives["Data\\tessar.VKA"] = tessar;
  c.v1.archives["Data\\enUS\\locale-enUS.VKA"] = locale;
  c.v1.archives["Data\\enUS\\murmet-enUS.VKA"] = {{"readme.txt", "murmet"}};
  c.v1.archives["Data\\enUS\\backup-enUS.VKA"] = {{helpPath, Text("help", 1500)}};
  c.v1.archives["Data\\patch.VKA"] = {{"readme.txt", "patch archive"}};
  c.v1.loose = {
      {std::string(kGame) + "\\Contents\\Info.plist", InfoPlist("1.0.0.100")},
      {helpPath, Text("help", 1500)},
      {"ReadMe.txt", Text("readme", 5000)},
      {"Old.txt", Text("old loose", 2500)},
      {"Obsolete.txt", "obsolete"},
      {"OldFolder\\a.txt", "a"},
      {"OldFolder\\Sub\\b.txt", "b"},
  };

  c.v2 = c.v1;
  // Archived: changed, added, removed, renamed; the patches go into "Data\patch.VKA" (slot 0).
  const std::string table2 = Edited(tessar["Data\\Table.dbc"], "new rows;\n");
  const std::string blob2 = Edited(tessar["Data\\Blob.bin"], Blob(8, 500));
  const std::string added = Text("added", 7000);
  const std::string renamed = Edited(tessar["Data\\OldName.txt"], "renamed;\n");
  const std::string speech2 = Edited(locale["Sound\\Speech.txt"], "new line;\n");
  // Removed and renamed-away names read as gone (delete markers hide them in the data archive).
  c.v2.archives["Data\\tessar.VKA"].erase("Data\\Gone.txt");
  c.v2.archives["Data\\tessar.VKA"].erase("Data\\OldName.txt");
  Files& patch = c.v2.archives["Data\\patch.VKA"];
  patch["Data\\Table.dbc"] = table2;
  patch["Data\\Blob.bin"] = blob2;
  patch["Data\\Added.txt"] = added;
  patch["Data\\NewName.txt"] = renamed;
  c.v2.archives["Data\\enUS\\patch-enUS.VKA"] = {{"Sound\\Speech.txt", speech2}};
  c.patches["Table.ptch"] = {tessar["Data\\Table.dbc"], table2};
  c.patches["Blob.ptch"] = {tessar["Data\\Blob.bin"], blob2};
  c.rawPatchData["Added.ptch"] = added;  // a copy patch's data is the new file itself
  c.patches["NewName.ptch"] = {tessar["Data\\OldName.txt"], renamed};
  c.patches["Speech.ptch"] = {locale["Sound\\Speech.txt"], speech2};
  // Loose: changed (base and enUS), renamed, removed, a folder removed.
  const std::string readme2 = Edited(c.v1.loose["ReadMe.txt"], "more;\n");
  const std::string help2 = Edited(c.v1.loose[helpPath], "more help;\n");
  const std::string new2 = Edited(c.v1.loose["Old.txt"], "moved;\n");
  const std::string plist2 = InfoPlist("2.0.0.200");
  c.v2.loose["ReadMe.txt"] = readme2;
  c.v2.loose[helpPath] = help2;
  c.v2.loose[std::string(kGame) + "\\Contents\\Info.plist"] = plist2;
  c.v2.loose.erase("Old.txt");
  c.v2.loose["New.txt"] = new2;
  c.v2.loose.erase("Obsolete.txt");
  c.v2.loose.erase("OldFolder\\a.txt");
  c.v2.loose.erase("OldFolder\\Sub\\b.txt");
  c.patches["ReadMe.ptch"] = {c.v1.loose["ReadMe.txt"], readme2};
  c.patches["Help.ptch"] = {c.v1.loose[helpPath], help2};
  c.patches["New.ptch"] = {c.v1.loose["Old.txt"], new2};
  c.patches["Plist.ptch"] = {c.v1.loose[std::string(kGame) + "\\Contents\\Info.plist"], plist2};
  // The rebuilt backup archive holds the locale's new loose file.
  c.v2.archives["Data\\enUS\\backup-enUS.VKA"] = {{helpPath, help2}};

  c.patchLst =
      "Data\\Table.dbc;Table.ptch;base\r\n"
      "Data\\Blob.bin;Blob.ptch;base\r\n"
      "Data\\Added.txt;Added.ptch;base\r\n"
      "D:Data\\Gone.txt;base\r\n"
      "Data\\OldName.txt;NewName.ptch;base;Data\\NewName.txt\r\n"
      "D:Data\\OldName.txt;base\r\n"
      "Sound\\Speech.txt;Speech.ptch;enUS\r\n"
      "ReadMe.txt;ReadMe.ptch;base\r\n" +
      helpPath + ";Help.ptch;enUS\r\n" + kGame + "\\Contents\\Info.plist;Plist.ptch;base\r\n" +
      "Old.txt;New.ptch;base;New.txt\r\n";
  c.hdfilesLst =
      "ReadMe.txt;base\r\n" + helpPath + ";enUS\r\n" + kGame + "\\Contents\\Info.plist;base\r\nNew.txt;base\r\n";
  c.deleteLst = "Old.txt\r\nObsolete.txt\r\nF:OldFolder\r\n";
  return c;
}

class PatchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-patch-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const std::string home = root_ + "/home";
    fs::create_directories(home + "/runtime");
    for (const auto& [name, value] : TestSupport::PrivateHomeVariables(home)) environment_.Set(name, value);
    // The installer in a bundle of its own, whose resources carry the test's signature key.
    program_ = PatchCompilerTest::MakeInstallerBundle(KESTRUNE_INSTALLER_PROGRAM, root_);
    ASSERT_FALSE(program_.empty());
  }
  void TearDown() override {
    environment_.Restore();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  static void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    const PatchCompilerTest::Bytes bytes = PatchCompilerTest::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // Version 1 installed into the game folder.
  std::string Install(const ProductVersion& v) {
    const std::string game = root_ + "/game/";
    for (const auto& [archive, files] : v.archives) {
      std::vector<ArchiveFile> list;
      for (const auto& [name, data] : files) list.push_back({name, data});
      EXPECT_TRUE(PatchCompilerTest::WriteArchive(game + ToNativePath(archive), list)) << archive;
    }
    for (const auto& [path, data] : v.loose) WriteText(game + ToNativePath(path), data);
    return game;
  }

  std::string MakePatch(const std::string& oldData, const std::string& newData) {
    const std::string patch = PatchCompilerTest::MakeBsdiffPatch(root_, oldData, newData);
    EXPECT_FALSE(patch.empty());
    return patch;
  }

  // The patch archive: the patch data, the lists and the installer's own tables; compressed: every file
  // compressed as one block and the tables compressed (the benchmark's patch archive), else stored.
  bool WritePatch(const std::string& path, const PatchCase& c, const std::string& command, bool sign = true,
                  bool compressed = false) {
    std::vector<ArchiveFile> files = {
        {"patch.cmd", command},        {"patch.lst", c.patchLst},   {"revert.lst", c.revertLst},
        {"hdfiles.lst", c.hdfilesLst}, {"delete.lst", c.deleteLst},
    };
    for (const ArchiveFile& table : PatchCompilerTest::InstallerTables()) files.push_back(table);
    for (const auto& [name, versions] : c.patches) files.push_back({name, MakePatch(versions.first, versions.second)});
    for (const auto& [name, data] : c.rawPatchData) files.push_back({name, data});
    if (compressed) {
      return PatchCompilerTest::WriteCompressedPatchArchive(path, files) &&
             (!sign || PatchCompilerTest::SignArchiveFile(path));
    }
    return PatchCompilerTest::WritePatchArchive(path, files, sign);
  }

  // The installer run to its end; fileSizeLimit (when not 0) as the child's RLIMIT_FSIZE.
  // With a display, windowed there (its message log answers for a person).
  int RunInstaller(const std::string& game, const std::vector<std::string>& patchList,
                   const std::vector<std::string>& extra = {}, rlim_t fileSizeLimit = 0,
                   const std::string& display = std::string()) {
    std::vector<std::string> arguments = {program_, "--path", game, "--errors", root_ + "/messages.log"};
    for (const std::string& entry : patchList) {
      arguments.push_back("--patchlist");
      arguments.push_back(entry);
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (display.empty()) return PatchCompilerTest::RunToEnd(arguments, fileSizeLimit);
    TestSupport::SavedEnvironment windowed;
    windowed.Set("DISPLAY", display);
    windowed.Set("GDK_GL", "disable");
    const int code = PatchCompilerTest::RunToEnd(arguments, fileSizeLimit);
    windowed.Restore();
    return code;
  }
  std::string Messages() const { return ReadText(root_ + "/messages.log"); }

  // Every loose file below the game folder (the patch archives excepted), by installer-form path.
  static Files LooseFiles(const std::string& game, const std::set<std::string>& skip) {
    Files files;
    for (const auto& item : fs::recursive_directory_iterator(game)) {
      if (!item.is_regular_file()) continue;
      std::string name = ToInstallerPath(fs::relative(item.path(), game).string());
      if (skip.count(name) != 0 || name.rfind("Data\\", 0) == 0) continue;
      files[name] = ReadText(item.path().string());
    }
    return files;
  }

  // What a file reads as across the installed archives by priority (patch archives above data
  // archives, numbered ones above the unnumbered); false when no archive has it or a marker hides it.
  static bool ReadInstalled(const std::string& game, const std::string& name, std::string& out) {
    std::vector<ArchiveHandle> open;
    int32_t priority = 1;
    for (const auto& item : fs::recursive_directory_iterator(game + "Data")) {
      const std::string file = item.path().filename().string();
      if (!item.is_regular_file() || file.find("backup-") == 0 || file.find("base-") == 0) continue;
      const bool isPatch = file.find("patch") == 0;
      ArchiveHandle h = 0;
      if (SFileOpenArchive(item.path().c_str(), (isPatch ? 20000 : 10000) + priority++, 0, &h)) open.push_back(h);
    }
    IOUnit* unit = nullptr;
    bool found = SFileOpenFile(0, name.c_str(), 0, &unit) != 0 && unit != nullptr;
    if (found) {
      const uint64_t size = SFileGetFileSize(unit);
      out.assign(size_t(size), '\0');
      uint32_t got = 0;
      found = size == 0 || (SFileReadFile(unit, out.data(), uint32_t(size), &got) && got == size);
      IOUnit::Release(unit);
    }
    for (ArchiveHandle h : open) SFileCloseArchive(h);
    return found;
  }
  static bool ReadEntry(const std::string& archive, const std::string& name, std::string& out) {
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(archive.c_str(), 1, 0, &h)) return false;
    IOUnit* unit = nullptr;
    bool found = SFileOpenFile(h, name.c_str(), 0, &unit) != 0 && unit != nullptr;
    if (found) {
      const uint64_t size = SFileGetFileSize(unit);
      out.assign(size_t(size), '\0');
      uint32_t got = 0;
      found = size == 0 || (SFileReadFile(unit, out.data(), uint32_t(size), &got) && got == size);
      IOUnit::Release(unit);
    }
    SFileCloseArchive(h);
    return found;
  }

  // The installed product reads as the version: loose files byte for byte, archived ones across the
  // archives by priority, removed and renamed-away names gone, the backup archives as given; no other
  // file (a failed run's write-cache backup of a rebuilt archive's temporary copy goes with its roll-back).
  void ExpectVersion(const std::string& game, const ProductVersion& v, const ProductVersion& removedFrom,
                     const std::set<std::string>& gone = {}) {
    EXPECT_EQ(LooseFiles(game, {"Patch.VKA", "Patch2.VKA"}), v.loose);
    // No archive beyond those the version has.
    std::set<std::string> archives, expectedArchives;
    for (const auto& item : fs::recursive_directory_iterator(game + "Data")) {
      if (item.is_regular_file()) archives.insert(ToInstallerPath(fs::relative(item.path(), game).string()));
    }
    for (const auto& [archive, files] : v.archives) expectedArchives.insert(archive);
    EXPECT_EQ(archives, expectedArchives);
    std::set<std::string> names;
    for (const auto& [archive, files] : removedFrom.archives) {
      if (archive.find("backup-") != std::string::npos) continue;
      for (const auto& [name, data] : files) names.insert(name);
    }
    for (const auto& [archive, files] : v.archives) {
      if (archive.find("backup-") != std::string::npos) continue;
      for (const auto& [name, data] : files) names.insert(name);
    }
    names.insert(gone.begin(), gone.end());
    names.erase("readme.txt");
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      std::string expected;
      bool present = false;
      for (const auto& [archive, files] : v.archives) {
        if (archive.find("backup-") != std::string::npos) continue;
        const auto it = files.find(name);
        // A patch archive's copy wins over a data archive's.
        const bool isPatch = archive.find("\\patch") != std::string::npos;
        if (it != files.end() && (!present || isPatch)) {
          expected = it->second;
          present = true;
        }
      }
      std::string actual;
      EXPECT_EQ(ReadInstalled(game, name, actual), present);
      if (present) {
        EXPECT_TRUE(actual == expected);
      }
    }
    for (const auto& [archive, files] : v.archives) {
      if (archive.find("backup-") == std::string::npos) continue;
      for (const auto& [name, data] : files) {
        std::string actual;
        EXPECT_TRUE(ReadEntry(game + ToNativePath(archive), name, actual)) << archive << " " << name;
        EXPECT_TRUE(actual == data) << archive << " " << name;
      }
    }
  }

  std::string root_;
  std::string program_;
  TestSupport::SavedEnvironment environment_;

 public:
  // Version one in a fresh game folder, the main case's patch archive beside it.
  void InstallVersionOneWithPatch();
  // Whether the game folder holds version two of the main case (false, with the first difference).
  bool HoldsVersionTwo(std::string* why) {
    const PatchCase c = MakeMainCase();
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      ExpectVersion(root_ + "/game/", c.v2, c.v1);
    }
    if (results.size() == 0) return true;
    *why = results.GetTestPartResult(0).message();
    return false;
  }
};

const char* const kCommand = "TargetVersion 2.1.0.200\r\nPatchVersion Patch to 2\r\n";

void PatchEndToEnd::InstallVersionOneWithPatch() {
  std::error_code ignored;
  fs::remove_all(root_ + "/game", ignored);
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
}

TEST_F(PatchEndToEnd, VersionOneBecomesVersionTwo) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
  ExpectVersion(game, c.v2, c.v1);
}

// A patch archive cut short (a download that stopped): the run fails naming the archive with its
// folder and the reason, never "There is no patch file to apply.", and version 1 stays.
TEST_F(PatchEndToEnd, ACutPatchArchiveIsNamedWithTheReason) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  fs::resize_file(game + "Patch.VKA", fs::file_size(game + "Patch.VKA") / 2);
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}), 1) << Messages();
  const std::string folder = game.substr(0, game.size() - 1);
  EXPECT_NE(Messages().find("The file \"Patch.VKA\" in the folder \"" + folder +
                            "\" could not be read: it is shorter than its header says."),
            std::string::npos)
      << Messages();
  EXPECT_EQ(Messages().find("There is no patch file to apply."), std::string::npos) << Messages();
  ExpectVersion(game, c.v1, c.v1);
}

// An installed archive or the patch archive that cannot be read (a read error of the disk, failed by a
// library preloaded into the program; an installed archive cut short), or the patch archive's private
// copy that cannot be written: the run fails naming that file with its folder and the system's reason,
// never a patch's MD5 mismatch or a bare code, and version 1 stays.
TEST_F(PatchEndToEnd, AnUnreadableInstalledOrPatchArchiveIsNamedWithTheReason) {
#ifndef KESTRUNE_READ_FAULT_SHIM
  GTEST_SKIP() << "no read-fault library in this build";
#else
  struct Case {
    const char* name;
    const char* file;  // below the game folder
    bool cut;          // else every read of the file fails with EIO
    const char* reason;
  };
  const Case cases[] = {
      {"installed archive, read error", "Data/tessar.VKA", false, "Input/output error"},
      {"installed archive, cut", "Data/tessar.VKA", true, "it is shorter than its header says"},
      {"locale archive, read error", "Data/enUS/locale-enUS.VKA", false, "Input/output error"},
      {"patch archive, read error", "Patch.VKA", false, "Input/output error"},
  };
  // The private copy of the patch archive in the temporary data folder (RLIMIT_FSIZE below its size)
  // that cannot be written: named there, with the reason.
  {
    SCOPED_TRACE("patch archive's copy, not written");
    InstallVersionOneWithPatch();
    const std::string game = root_ + "/game/";
    std::error_code ignored;
    fs::remove(root_ + "/messages.log", ignored);
    EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}, {}, fs::file_size(game + "Patch.VKA") / 2), 1) << Messages();
    const std::string messages = Messages();
    const size_t at = messages.find("The file \"Patch.VKA\" in the folder \"" + root_ + "/home/");
    EXPECT_NE(at, std::string::npos) << messages;
    // On the same line: the folder of copies in the run's temporary data folder, and the reason.
    const size_t tail = messages.find("/Patch Archives 1\" could not be written: File too large.", at);
    EXPECT_NE(tail, std::string::npos) << messages;
    EXPECT_LT(tail, messages.find('\n', at)) << messages;
    std::string why;
    EXPECT_FALSE(HoldsVersionTwo(&why));
  }
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    InstallVersionOneWithPatch();
    const std::string game = root_ + "/game/";
    const std::string file = game + t.file;
    TestSupport::SavedEnvironment faults;
    if (t.cut) {
      fs::resize_file(file, fs::file_size(file) - 100);
    } else {
      faults.Set("LD_PRELOAD", KESTRUNE_READ_FAULT_SHIM);
      faults.Set("KESTRUNE_READ_FAULT_FILE", file);
    }
    std::error_code ignored;
    fs::remove(root_ + "/messages.log", ignored);
    const int code = RunInstaller(game, {"Patch.VKA"});
    faults.Restore();
    const std::string messages = Messages();
    EXPECT_EQ(code, 1) << messages;
    const std::string path = fs::path(file).lexically_normal().string();
    const std::string expected = "The file \"" + fs::path(path).filename().string() + "\" in the folder \"" +
                                 fs::path(path).parent_path().string() + "\" could not be read: " + t.reason + ".";
    EXPECT_NE(messages.find(expected), std::string::npos) << "expected: " << expected << "\n" << messages;
    EXPECT_EQ(messages.find("MD5"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("<any>"), std::string::npos) << messages;
    if (t.cut) continue;
    std::string why;
    EXPECT_FALSE(HoldsVersionTwo(&why));
  }
#endif
}

// A patch whose product data names an install log: the run's block in the log is titled with the
// product and the patch's versions, from the one it patches to the target.
TEST_F(PatchEndToEnd, TheInstallLogsBlockCarriesThePatchsVersions) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, std::string(kCommand) + "SourceVersion 1.0.0.100\r\n"));
  const std::string variant = root_ + "/variant.xml";
  WriteText(variant, "<product_data>\nLogFileName Patch Log\n</product_data>\n");
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}, {"--externalproductvariantxml", variant}), 0) << Messages();
  const std::string log = ReadText(game + "Patch Log.html");
  EXPECT_NE(log.find("<h2>Lands of Farreach (<span class=\"ver\">1.0.0.100</span> - <span class=\"ver\">2.1.0.200</span>)"
                     "</h2>\r\n"),
            std::string::npos)
      << log;
}

#ifdef KESTRUNE_PATCH_WINDOWED_RUNS
// The same signed patch applied by the program windowed on an X server (Xvfb started by the test), as a
// person runs it without a message log: it ends on its progress window's OK, pressed with a real click.
// Both front ends read the key from the bundle's resources, so both apply the patch; with a damaged key
// file both refuse to start.
TEST_F(PatchEndToEnd, ASignedPatchAppliesWindowedAsHeadless) {
  KestruneTest::XvfbServer server;
  if (!server.IsRunning()) GTEST_SKIP() << "no X server (Xvfb) for the windowed program";
  KestruneTest::XWindows windows(server.Display());
  KestruneTest::XUser user(server.Display());
  ASSERT_TRUE(windows.IsConnected() && user.IsConnected());
  const PatchCase c = MakeMainCase();
  const std::string game = root_ + "/game/";
  // The program windowed, to its end: every window it maps is read until it shows the green OK, which
  // is then clicked; its exit code and output.
  const auto runWindowed = [&](const std::string& name) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::string(*entry).rfind("DISPLAY=", 0) != 0 && std::string(*entry).rfind("KESTRUNE_FRONTEND=", 0) != 0)
        environment.push_back(*entry);
    environment.push_back("DISPLAY=" + server.Display());
    environment.push_back("GDK_GL=disable");
    environment.push_back("NO_AT_BRIDGE=1");
    const std::string out = root_ + "/" + name + ".out";
    const pid_t pid = TestSupport::StartWithOutput(program_, {"--path", game, "--patchlist", "Patch.VKA"},
                                                   std::move(environment), out, root_ + "/" + name + ".err");
    std::vector<KestruneTest::XWindows::Mapped> mapped;
    bool pressed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pid > 0 && !pressed && !TestSupport::HasEnded(pid) && std::chrono::steady_clock::now() < deadline) {
      KestruneTest::XWindows::Mapped w;
      while (windows.NextMapped(0, &w)) mapped.push_back(w);
      for (const KestruneTest::XWindows::Mapped& window : mapped) {
        std::vector<uint32_t> pixels;
        if (pressed || !windows.Pixels(window, &pixels) || !KestruneTest::IsOKButton(pixels, window)) continue;
        mkdir(KESTRUNE_SCREENS_DIR, 0755);
        EXPECT_TRUE(KestruneTest::XWindows::WritePng(window, pixels, KESTRUNE_SCREENS_DIR "/PatchWindowed-applied.png"));
        user.ClickAt(window.id, KestruneTest::kOKButtonClickX, KestruneTest::kOKButtonClickY);
        pressed = true;
      }
      usleep(10000);
    }
    const int code = pid > 0 ? TestSupport::WaitForExit(pid, true) : -1;
    return std::make_pair(code, ReadText(out) + ReadText(root_ + "/" + name + ".err"));
  };

  // Headless, then windowed, each on version 1 installed afresh.
  ASSERT_EQ(Install(c.v1), game);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  ASSERT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
  ExpectVersion(game, c.v2, c.v1);
  fs::remove_all(game);
  ASSERT_EQ(Install(c.v1), game);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  const auto [code, output] = runWindowed("windowed");
  ASSERT_EQ(code, 0) << output;
  EXPECT_NE(output.find("\nThe patch was applied.\n"), std::string::npos) << output;
  ExpectVersion(game, c.v2, c.v1);

  // A damaged key file stops both before anything is patched.
  fs::remove_all(game);
  ASSERT_EQ(Install(c.v1), game);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  const std::string keyFile = fs::path(program_).parent_path().parent_path().string() + "/Resources/ArchiveSignatureKey.txt";
  std::ofstream(keyFile, std::ios::trunc) << "not a key\n";
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}), 1);
  EXPECT_NE(Messages().find("ArchiveSignatureKey.txt\" is damaged."), std::string::npos) << Messages();
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}, {}, 0, server.Display()), 1);
  EXPECT_NE(Messages().find("ArchiveSignatureKey.txt\" is damaged."), std::string::npos) << Messages();
  ExpectVersion(game, c.v1, c.v1);
}
#endif

// The same patch by an unprivileged user on a game of its own, the patch archive root's and read-only
// (0444), as a download another account placed: it is only read.
TEST_F(PatchEndToEnd, AnotherUserPatchesItsGameFromARootOwnedReadOnlyPatchArchive) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other;
  ASSERT_TRUE(other.Ready());
  const std::string program = PatchCompilerTest::MakeInstallerBundle(KESTRUNE_INSTALLER_PROGRAM, other.Root());
  ASSERT_FALSE(program.empty());
  const PatchCase c = MakeMainCase();
  const std::string game = other.User() + "/game/";
  fs::copy(Install(c.v1), game, fs::copy_options::recursive);
  ASSERT_TRUE(TestSupport::GiveToNobody(game));
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  ASSERT_TRUE(TestSupport::MakeRootReadOnly(game + "Patch.VKA"));
  const std::string log = other.User() + "/messages.log";
  EXPECT_EQ(other.Run(program, {"--path", game, "--errors", log, "--patchlist", "Patch.VKA"}), 0)
      << ReadText(other.User() + "/run.out") << ReadText(log);
  ExpectVersion(game, c.v2, c.v1);
}

// The patch archive is another account's file, and that account rewrites it with a patch of its own
// (unsigned) as soon as the installer has read it (after the first read, and after the second one,
// which follows the strong-signature check): a swapper as nobody watches the game folder with inotify
// and rewrites the file in place when the installer closes it. The run reads the archive once, into a
// private copy, and applies the signed patch from that copy; the file is never read again.
TEST_F(PatchEndToEnd, APatchArchiveRewrittenDuringTheRunIsNotReadAgain) {
  if (!TestSupport::WhyNoOtherUser().empty()) GTEST_SKIP() << TestSupport::WhyNoOtherUser();
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  for (const int swapAfter : {1, 2}) {
    SCOPED_TRACE(swapAfter);
    fs::remove_all(root_ + "/game");
    const PatchCase c = MakeMainCase();
    const std::string game = Install(c.v1);
    const std::string patch = game + "Patch.VKA";
    ASSERT_TRUE(WritePatch(patch, c, kCommand));
    ASSERT_EQ(chown(patch.c_str(), TestSupport::NobodyUid(), static_cast<gid_t>(-1)), 0);
    PatchCase evil = MakeMainCase();
    evil.patches["ReadMe.ptch"].second = "Not the product's read-me.\n";
    fs::remove(root_ + "/evil.VKA");
    ASSERT_TRUE(WritePatch(root_ + "/evil.VKA", evil, kCommand, false));
    const std::string evilBytes = ReadText(root_ + "/evil.VKA");

    // The swapper reports every close of a read of the archive by a byte, and rewrites it after the
    // swapAfter-th; it ends when the test kills it, or after three minutes.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t swapper = fork();
    if (swapper == 0) {
      close(report[0]);
      const int watch = TestSupport::BecomeNobody() ? inotify_init1(IN_CLOEXEC) : -1;
      if (watch < 0 || inotify_add_watch(watch, game.c_str(), IN_CLOSE_NOWRITE) < 0) _exit(1);
      if (write(report[1], "r", 1) != 1) _exit(1);
      int closes = 0;
      for (int tick = 0; tick < 1800; ++tick) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || std::string(event->name) != "Patch.VKA") continue;
          if (write(report[1], "c", 1) != 1) _exit(1);
          if (++closes != swapAfter) continue;
          const int fd = open(patch.c_str(), O_WRONLY | O_TRUNC);
          if (fd < 0 || write(fd, evilBytes.data(), evilBytes.size()) != static_cast<ssize_t>(evilBytes.size())) _exit(1);
          close(fd);
        }
      }
      _exit(0);
    }
    close(report[1]);
    char byte = 0;
    ASSERT_EQ(read(report[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');
    EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    std::string reports;
    while (read(report[0], &byte, 1) == 1) reports += byte;
    close(report[0]);
    EXPECT_EQ(reports, "c");
    ExpectVersion(game, c.v2, c.v1);
  }
}

// A patch run in a game folder shared by a group (set-group-id, as the README sets one up, and left by
// a shared install: folders 2775, files 0664): the loose files it patches, and the one it makes in
// place of a renamed one, are the group's to patch again, as the files they replace were.
TEST_F(PatchEndToEnd, PatchedLooseFilesOfASharedGameStayOpenToTheGroup) {
  const group* games = getgrnam("games");
  if (games == nullptr) GTEST_SKIP() << "no group games";
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  chmod(root_.c_str(), 0755);
  const auto share = [&](const fs::path& item) {
    const bool folder = fs::is_directory(fs::symlink_status(item));
    ASSERT_EQ(lchown(item.c_str(), 0, games->gr_gid), 0);
    chmod(item.c_str(), folder ? 02775 : 0664);
  };
  share(game);
  for (const auto& item : fs::recursive_directory_iterator(game)) share(item.path());
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
  ExpectVersion(game, c.v2, c.v1);
  const std::string helpPath = std::string(kGame) + "/Contents/Resources/enUS.lproj/Help.txt";
  for (const std::string& name :
       {std::string("ReadMe.txt"), helpPath, std::string(kGame) + "/Contents/Info.plist", std::string("New.txt")}) {
    struct stat info {};
    ASSERT_EQ(lstat((game + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0664u) << name;
    EXPECT_EQ(info.st_gid, games->gr_gid) << name;
  }
}

// Left-over temporary files of earlier runs ("*.Temporary", and the conflict manager's "*.Trash") in
// the game folder, at the top and ten folders down: the compiled clean-up deletes them by their full
// paths, and the patch applies.
TEST_F(PatchEndToEnd, StaleTemporaryFilesAreCleanedUp) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  const std::string deep = game + "Saves/a/b/c/d/e/f/g/h/i/";
  fs::create_directories(deep);
  const std::vector<std::string> stale = {game + "Data.VKA.Temporary", game + "readme.txt.Trash",
                                          deep + "profile.dat.Trash", deep + "cache.Temporary"};
  for (const std::string& path : stale) WriteText(path, "left over");
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
  for (const std::string& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  ExpectVersion(game, c.v2, c.v1);
}

// A second patch into the same slot: it deletes a file the first added and changes another; every
// other file of the rebuilt patch archive is carried over.
TEST_F(PatchEndToEnd, SecondPatchIntoTheSameSlotCarriesTheRestOver) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand));
  ASSERT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();

  PatchCase second;
  const std::string same1 = c.v1.archives.at("Data\\tessar.VKA").at("Data\\Same.txt");
  const std::string same2 = Edited(same1, "second patch;\n");
  second.patchLst = "D:Data\\Added.txt;base\r\nData\\Same.txt;Same.ptch;base\r\n";
  second.patches["Same.ptch"] = {same1, same2};
  ASSERT_TRUE(WritePatch(game + "Patch2.VKA", second, "TargetVersion 2.2.0.300\r\n"));
  ASSERT_EQ(RunInstaller(game, {"Patch2.VKA"}), 0) << Messages();

  ProductVersion v3 = c.v2;
  v3.archives["Data\\patch.VKA"].erase("Data\\Added.txt");
  v3.archives["Data\\patch.VKA"]["Data\\Same.txt"] = same2;
  ExpectVersion(game, v3, c.v1, {"Data\\Added.txt"});
}

// Patch archives whose files are compressed as one block each, with compressed tables: the first
// patch applies, and the second one's rebuild carries the first's compressed files over.
TEST_F(PatchEndToEnd, CompressedPatchArchivesApplyAndCarryOver) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand, true, true));
  {
    // The table's patch is held in fewer bytes than it has.
    ArchiveHandle h = 0;
    ASSERT_TRUE(SFileOpenArchive((game + "Patch.VKA").c_str(), 1, 0, &h));
    IOUnit* unit = nullptr;
    EXPECT_TRUE(SFileOpenFile(h, "Table.ptch", 0, &unit) != 0 && unit != nullptr);
    if (unit != nullptr) {
      EXPECT_LT(IOUnit::GetCompressedSize(unit), SFileGetFileSize(unit));
      IOUnit::Release(unit);
    }
    SFileCloseArchive(h);
  }
  ASSERT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
  ExpectVersion(game, c.v2, c.v1);

  PatchCase second;
  const std::string same1 = c.v1.archives.at("Data\\tessar.VKA").at("Data\\Same.txt");
  const std::string same2 = Edited(same1, "second patch;\n");
  second.patchLst = "Data\\Same.txt;Same.ptch;base\r\n";
  second.patches["Same.ptch"] = {same1, same2};
  ASSERT_TRUE(WritePatch(game + "Patch2.VKA", second, "TargetVersion 2.2.0.300\r\n", true, true));
  ASSERT_EQ(RunInstaller(game, {"Patch2.VKA"}), 0) << Messages();
  ProductVersion v3 = c.v2;
  v3.archives["Data\\patch.VKA"]["Data\\Same.txt"] = same2;
  ExpectVersion(game, v3, c.v1);
}

// A universal patch adds loose files: copy patches of disk files, without looking at the archives.
TEST_F(PatchEndToEnd, UniversalPatchAddsLooseFiles) {
  const PatchCase c = MakeMainCase();
  const std::string game = Install(c.v1);
  PatchCase universal;
  universal.patchLst = "Docs\\Guide.txt;Guide.dat;base\r\nDocs\\Notes\\Notes.txt;Notes.dat;base\r\n";
  universal.hdfilesLst = "Docs\\Guide.txt;base\r\nDocs\\Notes\\Notes.txt;base\r\n";
  universal.rawPatchData["Guide.dat"] = Text("guide", 9000);
  universal.rawPatchData["Notes.dat"] = Text("notes", 300);
  ASSERT_TRUE(WritePatch(game + "Patch.VKA", universal, "Universal\r\nTargetVersion 2.0.0.1\r\n"));
  ASSERT_EQ(RunInstaller(game, {"Patch.VKA"}), 0) << Messages();
  ProductVersion v2 = c.v1;
  v2.loose["Docs\\Guide.txt"] = universal.rawPatchData["Guide.dat"];
  v2.loose["Docs\\Notes\\Notes.txt"] = universal.rawPatchData["Notes.dat"];
  ExpectVersion(game, v2, c.v1);
}

// Patches that must not apply fail the run and leave version 1 as it was: patch data made for other
// bytes than the installed file, an unsigned patch archive without --weaksignaturecheck, and a disk
// that takes no file beyond 6,000 bytes (the compiled file list does not fit) or beyond 60,000 bytes (the
// file list fits, the rebuilt patch archive does not).
TEST_F(PatchEndToEnd, FailedPatchesLeaveVersionOne) {
  struct Case {
    const char* what;
    bool wrongSource;
    bool sign;
    rlim_t fileSizeLimit;
  } cases[] = {
      {"patch data for other bytes", true, true, 0},
      {"unsigned patch archive", false, false, 0},
      {"full disk for the file list", false, true, 6000},
      {"full disk for the rebuilt archive", false, true, 60000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(root_ + "/game");
    PatchCase c = MakeMainCase();
    if (k.wrongSource) c.patches["Table.ptch"].first = Text("not the installed table", 60000);
    const std::string game = Install(c.v1);
    ASSERT_TRUE(WritePatch(game + "Patch.VKA", c, kCommand, k.sign));
    EXPECT_EQ(RunInstaller(game, {"Patch.VKA"}, {}, k.fileSizeLimit), 1) << Messages();
    ExpectVersion(game, c.v1, c.v1, {"Data\\Added.txt", "Data\\NewName.txt"});
    if (!k.sign) {
      EXPECT_NE(Messages().find("Patch.VKA"), std::string::npos) << Messages();
    }
  }
}

// The patch's commit with each of its changes failing in turn, with a full disk and with an I/O error:
// changed, added, renamed and removed files and a removed folder, loose and in rebuilt archives. After
// each run (killed at the change after the failing one, or at the one after that, or left to its end)
// and the next start, the game folder is version one or version two, byte for byte.
void ExpectEveryChangeFailingLeavesOneVersion(PatchEndToEnd& test, const std::string& root, const std::string& error) {
  // The tests' build of the program, which has the fault hooks, in a bundle of its own as the fixture's.
  const std::string program = PatchCompilerTest::MakeInstallerBundle(KESTRUNE_FAULT_HOOKS_PROGRAM, root + "/hooks");
  ASSERT_FALSE(program.empty());
  const std::string game = root + "/game";
  fs::create_directories(root + "/empty");
  TestSupport::CommitFaultSweep sweep;
  sweep.folder = game;
  sweep.stateFolder = root + "/home/state/Kestrune Installer";
  sweep.prepare = [&] { test.InstallVersionOneWithPatch(); };
  // The rebuilt archives' entries go in as the jobs end: they are checked by what they read as.
  for (const auto& [archive, files] : MakeMainCase().v2.archives) sweep.variable.insert(ToNativePath(archive));
  sweep.whole = [&](std::string* why) { return test.HoldsVersionTwo(why); };
  sweep.install = [&](const std::vector<std::string>& assignments) {
    return TestSupport::RunInstallerProgram(program, {"--path", game + "/", "--patchlist", "Patch.VKA"},
                                            root + "/messages.log", assignments);
  };
  // The next start on the installer's own bundle, which holds no medium: it recovers, then ends.
  sweep.restart = [&] { return TestSupport::RunInstallerProgram(program, {}, root + "/restart.log", {}); };
  const int changes = TestSupport::RunCommitFaultSweep(sweep, error);
  std::printf("patch with %s: %d changes of the commit, each failing in turn\n", error.c_str(), changes);
  EXPECT_GT(changes, 20);
}

TEST_F(PatchEndToEnd, EveryChangeOfTheCommitFailingOnAFullDiskLeavesOneVersion) {
  ExpectEveryChangeFailingLeavesOneVersion(*this, root_, "ENOSPC");
}

TEST_F(PatchEndToEnd, EveryChangeOfTheCommitFailingWithAnIOErrorLeavesOneVersion) {
  ExpectEveryChangeFailingLeavesOneVersion(*this, root_, "EIO");
}

}  // namespace

#endif  // KESTRUNE_INSTALLER_PROGRAM
