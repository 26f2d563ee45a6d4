// The compile from start to end in process: a fixture install made by the product-tree builder, patch
// archives made by the project's writer and signed with a throw-away key, and the file list compared
// line by line with the worked example, then its backup, split, migration and view variants, each read
// by expat. The patch archives' signatures are checked before anything of them is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/PatchArchiveCopies.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "PatchCompiler/CompileDriver.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/PatchArchiveAnalysis.h"
#include "Support/ProductTree.h"
#include "Support/SectionOutput.h"
#include "Support/SignedPatchArchive.h"
#include "Support/WorkedExample.h"

using PatchCompilerTest::ArchiveFile;
using PatchCompilerTest::ExampleArchive;
using PatchCompilerTest::ElementCounter;
using PatchCompilerTest::ProductTree;
using PatchCompilerTest::ProductTreeOptions;
using PatchCompilerTest::SectionOutput;
using PatchCompilerTest::SetFile;
using Lines = std::vector<std::string>;

namespace {

const std::string kRule = "<!-- ======================================================================== -->";


class CompileDriver : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    Forget();
    ASSERT_TRUE(PatchCompilerTest::SigningKey::Get().MakeBuiltIn());
    InstallerLocalization& texts = GetInstallerLocalization();
    texts.Define("MeaningOfExtensionBLP", "textures");
    texts.Define("Installing%sInto%s", "Installing %s into %s");
    texts.Define("Migrating%sInto%s", "Migrating %s into %s");
    std::filesystem::create_directories(Temp("tempdata"));
    SetTemporaryDataFolderForTesting(ToInstallerPath(Temp("tempdata/")));
  }
  void TearDown() override {
    Forget();
    SetTemporaryDataFolderForTesting("");
    SFileSetBuiltInSignatureKey(nullptr, 0, nullptr, 0);
    PatchCompilerFixture::TearDown();
  }
  static void Forget() {
    PatchCompiler::ReleaseInstalledLanguages();
    ResetBaseDataArchiveCountForTesting();
    PatchCompiler::ResetForTesting();
  }

  // The worked example's install, with its game folder also the source folder.
  ProductTree MakeExampleInstall(const std::vector<std::string>& locales = {"enUS"}) {
    ProductTreeOptions options;
    options.level = 2;
    options.locales = locales;
    options.appVersion = "2.0.0.6080";
    ProductTree tree = MakeTree("LoF", options);
    std::filesystem::remove(tree.At("Data\\tessar.VKA"));
    EXPECT_TRUE(tree.AddArchive("Data\\tessar.VKA", {{"Interface\\Glue\\Logo.blp", std::string(40000, 'g')}}));
    EXPECT_TRUE(tree.AddArchive("Data\\patch.VKA"));
    EXPECT_TRUE(tree.AddArchive("Data\\obsolete.VKA"));
    std::filesystem::create_directories(tree.At("Cache\\Old"));
    EXPECT_TRUE(tree.AddFile("Data\\stale.Temporary", std::string(12, 's')));
    InstallerMain::SetSourcePath(tree.InstallPath().c_str());
    return tree;
  }

  InstallerStatus Run(const ProductTree& tree, std::vector<std::string> patchArchives,
                      std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"--path", tree.Root()};
    for (const std::string& archive : patchArchives) {
      arguments.push_back("--patchlist");
      arguments.push_back(archive);
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    SetCommandLine(arguments);
    InstallerMain::SetSourcePath(tree.InstallPath().c_str());
    return PatchCompiler::Compile();
  }

  std::string FileListPath() const { return Temp("tempdata/InstallerFileList.xml"); }
  Lines FileList() const { return SectionOutput::SplitLines(SectionOutput::ReadFile(FileListPath())); }

  // The file list is well-formed XML, and the engine's file-list parser takes it.
  void ExpectReadable(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    ElementCounter counter;
    const InstallerStatus parsed = counter.LoadXMLFromMemory(text.data(), int32_t(text.size()));
    EXPECT_FALSE(parsed.IsError()) << parsed.message;
    InstallerEngine& engine = GetInstallerEngine();
    engine.Clear();
    const InstallerStatus loaded = ParseFileListFromFile(FileListPath().c_str(), engine);
    EXPECT_LE(loaded.code, StatusInfo) << loaded.message;
    EXPECT_FALSE(engine.IsEmpty());
    engine.Clear();
  }
  static int Count(const Lines& lines, const std::string& text) {
    int count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
};

// root: the install folder in installer form; patchArchive: the patch archive's path as opened.
Lines WorkedExample(const std::string& root, const std::string& patchArchive) {
  const std::string key = PatchCompiler::GetPublicKeyText();
  Lines lines = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
      "<install>",
      "",
      "  " + kRule,
      "  <!-- Setup -->",
      "  " + kRule,
      "  <pad_install_size megabytes=\"50\" />",
      "  <log message=\"Test Patch 2.1.0 &amp; fixes\" />",
      "  <replace symbol=\"PublicKey\" with=\"" + key + "\" />",
      "",
      "  " + kRule,
      "  <!-- Remove hard disk files -->",
      "  " + kRule,
      "  <!-- handle delete list -->",
      "  <target location=\"user\">",
      "   <delete type=\"file\" path=\"Data\\obsolete.VKA\" />",
      "   <delete type=\"recursive_folder\" path=\"Cache\\Old\" />",
      "  </target>",
      "",
      "  " + kRule,
      "  <!-- Preallocated files -->",
      "  " + kRule,
      "  <target location=\"user\">",
      "   <preallocate path=\"Data\\patch-2.VKA\" size=\"10485760\" numOfFiles=\"1000\"/>",
      "  </target>",
      "",
      "  <!-- deleting left-over temporary files -->",
      "  <target location=\"root\">",
      "   <delete path=\"" + root + "Data\\stale.Temporary\" /><!--  12 -->",
      "  </target>",
      "  <!-- cleaning up QDBs -->",
      "  <target location=\"user\">",
      "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />",
      "    <delete type=\"recursive_folder\" path=\"Cache\\QDB\" optional=\"1\" />",
      "  </target>",
      "",
      "  " + kRule,
      "  <!-- Patching -->",
      "  " + kRule,
      "  <!-- Open patch archives -->",
      "  <archive origin=\"root\" channel=\"1\" path=\"" + patchArchive + "\" signature=\"{PublicKey}\">",
      "    <!-- patch notes -->",
      "    <repack_into type=\"file\" conflict=\"replace\">",
      "    </repack_into>",
      "",
      "   " + kRule,
      "   <!-- Patching to files on disk -->",
      "   " + kRule,
      "   <target location=\"root\">",
      "    <!-- patching HD files for base from the hard drive -->",
      "    <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"" + root +
          "Lands of Farreach.app/Contents/Info.plist\" input1=\"Info.plist.ptch\" to=\"" + root +
          "Lands of Farreach.app/Contents/Info.plist\" size=\"300?\" /></repack_into>",
      "   </target>",
      "",
      "   " + kRule,
      "   <!-- Patching to files in archives -->",
      "   " + kRule,
      "   <target location=\"user\">",
      "",
      "    " + kRule,
      "    <!-- Update (rebuild) backup.VKA archives -->",
      "    " + kRule,
      "",
      "    " + kRule,
      "    <!-- Update patch.VKA archives -->",
      "    " + kRule,
  };
  const Lines block = PatchCompilerTest::WorkedExamplePatchBlock();
  lines.insert(lines.end(), block.begin(), block.end());
  const Lines end = {
      "",
      "   " + kRule,
      "   <!-- Post-patch actions -->",
      "   " + kRule,
      "    <launch_on_shutdown path=\"Launcher.app\" />",
      "   </target>",
      "  </archive>",
      "",
      "</install>",
  };
  lines.insert(lines.end(), end.begin(), end.end());
  return lines;
}

TEST_F(CompileDriver, WorkedExample) {
  const ProductTree tree = MakeExampleInstall();
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), ExampleArchive()));
  const InstallerStatus status = Run(tree, {"TestPatch.VKA"});
  EXPECT_EQ(status.code, 0) << status.message;
  const Lines lines = FileList();
  // The file list opens the private copy that the compile checked and read.
  const Lines expected = WorkedExample(tree.InstallPath(), GetPatchArchiveCopy(tree.At("TestPatch.VKA")));
  EXPECT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  ExpectReadable(lines);
  EXPECT_EQ(GetInstallerState().installPath, tree.InstallPath());
  EXPECT_EQ(PatchCompiler::GetInstallPath(), tree.InstallPath());
}

// The signature of every patch archive is checked before anything of it is read: an unsigned archive
// or one changed byte fails the compile with nothing written, unless the check is asked to be weak.
TEST_F(CompileDriver, PatchArchiveSignature) {
  struct Case {
    const char* what;
    bool sign;
    bool flipByte;
    bool weak;
    int code;
  } cases[] = {
      {"signed", true, false, false, 0},
      {"unsigned", false, false, false, 3},
      {"one byte changed", true, true, false, 3},
      {"unsigned, weak check", false, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    Forget();
    std::filesystem::remove_all(Temp("LoF"));
    std::filesystem::remove(FileListPath());
    const ProductTree tree = MakeExampleInstall();
    const std::string archive = tree.At("TestPatch.VKA");
    ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(archive, ExampleArchive(), c.sign));
    if (c.flipByte) {
      PatchCompilerTest::Bytes bytes = PatchCompilerTest::ReadBytes(archive);
      bytes[bytes.size() / 3] ^= 0x40;
      ASSERT_TRUE(PatchCompilerTest::WriteBytes(archive, bytes));
    }
    const InstallerStatus status =
        Run(tree, {"TestPatch.VKA"},
            c.weak ? std::vector<std::string>{"--weaksignaturecheck", "1"} : std::vector<std::string>{});
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.code != 0) {
      EXPECT_EQ(status.message.rfind("{File" + archive, 0), std::string::npos);
      EXPECT_NE(status.message.find(archive), std::string::npos) << status.message;
    }
    if (c.code == 3) {
      EXPECT_EQ(status.action.code, kActionFileOperation);
      EXPECT_FALSE(std::filesystem::exists(FileListPath()));
    } else {
      EXPECT_TRUE(std::filesystem::exists(FileListPath()));
    }
    // No way out leaves the patch archive (its private copy) registered.
    EXPECT_EQ(SFileFindOpenArchive(GetPatchArchiveCopy(archive).c_str()), ArchiveHandle(0));
  }
}

// The patch archives to try: the patch list as given, else the installer's own archive with the
// source path dropped only from its start.
TEST_F(CompileDriver, PatchArchiveList) {
  const std::string source = "\\Media\\Patch\\";
  struct Case {
    std::vector<std::string> patchList;
    std::string internal;
    std::vector<std::string> expected;
  } cases[] = {
      {{"a.VKA", "b.VKA"}, "/Media/Patch/x.VKA", {"a.VKA", "b.VKA"}},
      {{}, "/Media/Patch/lof-patch.VKA", {"lof-patch.VKA"}},
      {{}, "\\MEDIA\\patch\\sub/lof-patch.VKA", {"sub\\lof-patch.VKA"}},
      // The source path inside the text, not at its start, stays.
      {{}, "\\Other\\Media\\Patch\\lof-patch.VKA", {"\\Other\\Media\\Patch\\lof-patch.VKA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.internal);
    std::vector<std::string> arguments;
    for (const std::string& entry : c.patchList) {
      arguments.push_back("--patchlist");
      arguments.push_back(entry);
    }
    SetCommandLine(arguments);
    InstallerMain::SetSourcePath(source.c_str());
    GetSymbols().Define("InternalArchive", c.internal);
    EXPECT_EQ(PatchCompiler::GetPatchArchiveList(), c.expected);
  }
}

// No patch list: the installer's own archive is the patch. An install medium without "patch.cmd"
// compiles nothing and asks nobody for the game.
TEST_F(CompileDriver, InternalArchiveAndInstallMedia) {
  const ProductTree tree = MakeExampleInstall();
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("lof-patch.VKA"), ExampleArchive()));
  SetCommandLine({"--path", tree.Root()});
  InstallerMain::SetSourcePath(tree.InstallPath().c_str());
  GetSymbols().Define("InternalArchive", tree.InstallPath() + "lof-patch.VKA");
  ArchiveHandle bootstrap = 0;
  ASSERT_TRUE(SFileOpenArchive(tree.At("lof-patch.VKA").c_str(), 1000, 0, &bootstrap));
  EXPECT_EQ(PatchCompiler::Compile(bootstrap).code, 0);
  // The private copy the compile checked and read.
  EXPECT_EQ(Count(FileList(), "path=\"" + GetPatchArchiveCopy(tree.At("lof-patch.VKA")) + "\" signature"), 1);
  SFileCloseArchive(bootstrap);

  std::filesystem::remove(FileListPath());
  ASSERT_TRUE(
      PatchCompilerTest::WriteArchive(tree.At("lof-final.VKA"), {{"InstallCD\\Unpack\\Localization.xml", "x"}}));
  ASSERT_TRUE(SFileOpenArchive(tree.At("lof-final.VKA").c_str(), 1000, 0, &bootstrap));
  GetInstallerState().installPath.clear();
  EXPECT_EQ(PatchCompiler::Compile(bootstrap).code, 0);
  EXPECT_FALSE(std::filesystem::exists(FileListPath()));
  EXPECT_TRUE(GetInstallerState().installPath.empty());
  SFileCloseArchive(bootstrap);
}

// Two patch archives: the second "patch.cmd" overrides what it sets, and both archives' lists are read.
// An archive of the list that does not open is passed over.
TEST_F(CompileDriver, TwoPatchArchives) {
  const ProductTree tree = MakeExampleInstall();
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), ExampleArchive()));
  std::vector<ArchiveFile> second = {
      {"Extra.blp.ptch", std::string(700, 'E')},
      {"patch.cmd", "PatchVersion Second\r\nTargetVersion 2.1.0.6200\r\n"},
      {"patch.lst", "Interface\\Extra\\Extra.blp;Extra.blp.ptch;base\r\n"},
      {"revert.lst", ""},
      {"hdfiles.lst", ""},
  };
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("Second.EXE"), second));
  const InstallerStatus status = Run(tree, {"TestPatch.VKA", "Missing.VKA", "Second.EXE"});
  EXPECT_EQ(status.code, 0) << status.message;
  const Lines lines = FileList();
  EXPECT_EQ(Count(lines, "<log message=\"Second\" />"), 1);
  EXPECT_EQ(Count(lines, "to=\"Interface/Extra/Extra.blp\""), 1);
  EXPECT_EQ(Count(lines, "to=\"Interface/New/Banner.blp\""), 1);
  EXPECT_EQ(Count(lines, "channel=\"1\""), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  </archive>"), 2);
  ExpectReadable(lines);
}

// A patch archive of the list that is there but cannot be read (cut short) fails the compile, naming
// the archive with its folder and the reason, where one that is missing is passed over.
TEST_F(CompileDriver, ACutPatchArchiveFailsNamingItAndTheReason) {
  const ProductTree tree = MakeExampleInstall();
  const std::string archive = tree.At("TestPatch.VKA");
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(archive, ExampleArchive()));
  std::filesystem::resize_file(archive, std::filesystem::file_size(archive) / 2);
  const InstallerStatus status = Run(tree, {"Missing.VKA", "TestPatch.VKA"});
  EXPECT_TRUE(status.IsError()) << status.message;
  const std::string folder = archive.substr(0, archive.rfind('/'));
  EXPECT_EQ(status.message, FormatLocalizedString("{CouldntRead%sIn%sBecause%s}", "TestPatch.VKA", folder.c_str(),
                                                  "it is shorter than its header says") +
                                " (PatchCompiler::Compile)");
}

// No patch archive opens: the file list is still complete, with the default patch command.
TEST_F(CompileDriver, NoPatchArchiveOpens) {
  const ProductTree tree = MakeExampleInstall();
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(tree.At("delete-list.VKA"), {{"delete.lst", "Data\\obsolete.VKA\r\n"}}));
  ArchiveHandle lists = 0;  // delete.lst is read across the open archives
  ASSERT_TRUE(SFileOpenArchive(tree.At("delete-list.VKA").c_str(), 10, 0, &lists));
  const InstallerStatus status = Run(tree, {"Missing.VKA"});
  SFileCloseArchive(lists);
  EXPECT_EQ(status.code, 0) << status.message;
  const Lines lines = FileList();
  EXPECT_EQ(Count(lines, "<log message=\"\" />"), 1);
  EXPECT_EQ(Count(lines, "<archive "), 0);
  EXPECT_EQ(lines.back(), "</install>");
  ExpectReadable(lines);
}

// A failing delete-list section: the later sections of the first part are still written, then the
// driver stops after closing the archives; the file has no end.
TEST_F(CompileDriver, FailingDeleteListLeavesTheFileWithoutItsEnd) {
  const ProductTree tree = MakeExampleInstall();
  std::vector<ArchiveFile> files = ExampleArchive();
  files.erase(std::remove_if(files.begin(), files.end(), [](const ArchiveFile& f) { return f.name == "delete.lst"; }),
              files.end());
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), files));
  const InstallerStatus status = Run(tree, {"TestPatch.VKA"});
  EXPECT_TRUE(status.IsError());
  const Lines lines = FileList();
  EXPECT_EQ(Count(lines, "<!-- Preallocated files -->"), 1);
  EXPECT_EQ(Count(lines, "<!-- cleaning up QDBs -->"), 1);
  EXPECT_EQ(Count(lines, "channel=\"1\""), 1);
  EXPECT_EQ(Count(lines, "patch notes"), 0);
  EXPECT_EQ(Count(lines, "</install>"), 0);
  EXPECT_EQ(SFileFindOpenArchive(GetPatchArchiveCopy(tree.At("TestPatch.VKA")).c_str()), ArchiveHandle(0));
}

// A list that fails to read stops before the file is made, and closes the archives.
TEST_F(CompileDriver, ListErrorClosesTheArchives) {
  const ProductTree tree = MakeExampleInstall();
  std::vector<ArchiveFile> files = ExampleArchive();
  SetFile(files, "patch.lst", "..\\..\\outside.blp;Logo.blp.ptch;base\r\n");
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), files));
  EXPECT_TRUE(Run(tree, {"TestPatch.VKA"}).IsError());
  EXPECT_FALSE(std::filesystem::exists(FileListPath()));
  EXPECT_EQ(SFileFindOpenArchive(GetPatchArchiveCopy(tree.At("TestPatch.VKA")).c_str()), ArchiveHandle(0));
}

// Variants of the worked example: a locale with its backup archive, splitting, migrations from the
// installed patch archives, and view archives.
TEST_F(CompileDriver, BackupRebuild) {
  ProductTree tree = MakeExampleInstall();
  ASSERT_TRUE(tree.AddArchive("Data\\enUS\\backup-enUS.VKA",
                              {{"Lands of Farreach.app\\Contents\\Resources\\enUS.lproj\\Help.txt", "old help"},
                               {"Lands of Farreach.app\\Contents\\Info.plist", "old plist"}}));
  ASSERT_TRUE(tree.AddArchive("Data\\enUS\\base-enUS.VKA"));
  ASSERT_TRUE(tree.AddFile("Lands of Farreach.app\\Contents\\Resources\\enUS.lproj\\Help.txt", "help"));
  std::vector<ArchiveFile> files = ExampleArchive();
  SetFile(files, "Help.txt.ptch", std::string(90, 'H'));
  SetFile(files, "patch.lst",
          "Interface\\Glue\\Logo.blp;Logo.blp.ptch;base\r\nInterface\\New\\Banner.blp;Banner.blp.ptch;base\r\n"
          "D:Interface\\Old\\Unused.blp;base\r\nLands of Farreach.app\\Contents\\Info.plist;Info.plist.ptch;base\r\n"
          "Lands of Farreach.app\\Contents\\Resources\\enUS.lproj\\Help.txt;Help.txt.ptch;enUS\r\n");
  SetFile(files, "hdfiles.lst",
          "Lands of Farreach.app\\Contents\\Info.plist;base\r\n"
          "Lands of Farreach.app\\Contents\\Resources\\enUS.lproj\\Help.txt;enUS\r\n");
  ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), files));
  const InstallerStatus status = Run(tree, {"TestPatch.VKA"});
  EXPECT_EQ(status.code, 0) << status.message;
  const Lines lines = FileList();
  EXPECT_EQ(Count(lines, "container=\"Data\\enUS\\backup-enUS.VKA\""), 1);
  EXPECT_EQ(Count(lines, "path=\"" + tree.InstallPath() + "Data\\enUS\\backup-enUS.VKA\""), 2);
  ExpectReadable(lines);
}

TEST_F(CompileDriver, SplitMigrationAndViewVariants) {
  struct Case {
    const char* what;
    std::string commandExtra;
    std::string patchLst;
    std::vector<std::string> installedPatchArchives;
    Lines expectedContainers;
    int views;
    int migrations;
  } cases[] = {
      {"split", "AllowPatchSplitting\r\n", "", {}, {"Data\\patch-2.VKA", "Data\\patch-3.VKA"}, 0, 0},
      {"migration", "", "", {"Data\\patch-2.VKA", "Data\\patch-3.VKA"}, {"Data\\patch-2.VKA"}, 0, 2},
      {"view", "", "Interface\\Glue\\Logo.blp;Logo.blp.ptch;base\\Interface\r\n", {}, {"Data\\patch-2.VKA"}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    Forget();
    std::filesystem::remove_all(Temp("LoF"));
    ProductTree tree = MakeExampleInstall();
    for (const std::string& name : c.installedPatchArchives) {
      ASSERT_TRUE(tree.AddArchive(name, {{"Interface\\Kept\\" + name.substr(5) + ".blp", "kept"}}));
    }
    std::vector<ArchiveFile> files = ExampleArchive();
    SetFile(files, "patch.cmd", files[4].data + c.commandExtra);
    if (!c.patchLst.empty()) SetFile(files, "patch.lst", c.patchLst);
    ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), files));
    const InstallerStatus status = Run(tree, {"TestPatch.VKA"});
    EXPECT_EQ(status.code, 0) << status.message;
    const Lines lines = FileList();
    Lines containers;
    for (const std::string& line : lines) {
      const size_t at = line.find("type=\"vka\" options");
      if (at != std::string::npos) {
        const size_t start = line.find("container=\"") + 11;
        containers.push_back(line.substr(start, line.size() - start - 2));
      }
    }
    EXPECT_EQ(containers, c.expectedContainers);
    EXPECT_EQ(Count(lines, "optional=\"1\">"), c.views);
    EXPECT_EQ(Count(lines, "type=\"vkacopy\""), c.migrations);
    ExpectReadable(lines);
  }
}

// Text that is no UTF-8 (or a control character) in a name the lists carry unchecked would make a
// file list the engine cannot read: the compile fails instead of reporting success.
TEST_F(CompileDriver, TextTheFileListCannotHoldFailsTheCompile) {
  struct Case {
    const char* what;
    const char* file;
    std::string text;
  } cases[] = {
      {"patch data name", "patch.lst", "Interface\\New\\Banner.blp;Ban\x89ner.ptch;base\r\n"},
      {"patch version", "patch.cmd", "PatchIndex 2\r\nTargetVersion 2.1.0.6200\r\nPatchVersion Test \x01 patch\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    Forget();
    std::filesystem::remove_all(Temp("LoF"));
    const ProductTree tree = MakeExampleInstall();
    std::vector<ArchiveFile> files = ExampleArchive();
    SetFile(files, c.file, c.text);
    ASSERT_TRUE(PatchCompilerTest::WritePatchArchive(tree.At("TestPatch.VKA"), files));
    const InstallerStatus status = Run(tree, {"TestPatch.VKA"});
    EXPECT_TRUE(status.IsError());
    EXPECT_NE(status.message.find("cannot hold"), std::string::npos) << status.message;
  }
}

}  // namespace
