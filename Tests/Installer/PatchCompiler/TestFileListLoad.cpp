// A whole file list written by the section writers in the driver's order over a fixture install (a
// delete list, preallocations, a left-over temporary file, a patch archive with notes, loose files
// patched from a backup archive and from the disk, a launcher) is well-formed XML and loads through the
// engine's file-list parser: sizes written "300?", mixed separators and absolute installer-form paths
// included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Engine/FileListParser.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/PatchLists.h"
#include "Support/FileListOutput.h"
#include "Support/ProductTree.h"

namespace {

// Keeps the compiled list in a "data" folder beside the fixture install, so the sections that look
// through the install don't meet the list being written. The old folder setting is restored at the
// end.
class FileListLoad : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    savedDataFolder_ = GetTemporaryDataFolder();
    // Created before the setting points to it, because the header creates a file in this folder.
    std::filesystem::create_directories(Temp("data"));
    SetTemporaryDataFolderForTesting(ToInstallerPath(Temp("data/")));
  }
  void TearDown() override {
    SetTemporaryDataFolderForTesting(savedDataFolder_);
    PatchCompilerFixture::TearDown();
  }
  std::string savedDataFolder_;
};

// Builds an install with something for each section to act on, runs the sections on one writer,
// then checks the finished file as text, as XML and through the engine's parser.
TEST_F(FileListLoad, SectionsInTheDriversOrderLoadThroughTheParser) {
  PatchCompilerTest::ProductTreeOptions options;
  options.level = 2;
  options.locales = {"enUS"};
  PatchCompilerTest::ProductTree tree = MakeTree("game", options);
  ASSERT_TRUE(tree.AddFile("Data/stale.Temporary", "twelve bytes"));
  ASSERT_TRUE(tree.AddFile("Data/obsolete.VKA", "old"));
  ASSERT_TRUE(tree.AddFile("Cache/Old/x.txt", "old"));
  ASSERT_TRUE(tree.AddFile("Lands of Farreach.app/Contents/Info.plist", "plist"));
  const std::string installPath = tree.InstallPath();
  const std::string archivePath = tree.At("lof-2-{OS}-patch.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(
      archivePath, {{"Patch.txt", "notes"}, {"patch-enUS.txt", "enUS notes"}, {"Info.plist.ptch", "p"}}));
  ASSERT_TRUE(tree.AddFile("lof-2-partial-1.VKA", ""));

  // The name given here matches the archive on disk, so errors about a list would name the archive
  // that the test really opens.
  PatchCompiler::MemoryListLoader loader("lof-2-{OS}-patch.VKA");
  loader.SetList("delete.lst", "Data\\obsolete.VKA\r\nF:Cache\\Old\r\n");
  loader.SetList("preallocate.lst", "base;Data\\patch-2.VKA;10485760;1000\r\n");
  const PatchCompiler::ChannelList channels = PatchCompilerTest::Channels({"base", "enUS"});
  PatchCompiler::BackupAvailableFlags available{};
  available[1] = 1;
  // This entry goes into global state and agrees with the record and the backup entry below: the
  // same path and the same size of 4.
  GetPatchCompilerState().archiveContents["enUS"].emplace("Data/enUS/loc.txt", 4);

  PatchFileTable table;
  PatchFileRecord plist("base");
  plist.isDiskFile = true;
  plist.patchName = "Info.plist.ptch";
  plist.altSourceName = "Lands of Farreach.app/Contents/Info.plist";
  // The "300?" looked for below comes from this field; the file on disk holds just the five bytes
  // of "plist".
  plist.expectedSize = 300;
  // The table is keyed by the source name, so key and record must carry the same path.
  table.emplace(plist.altSourceName, plist);
  PatchFileRecord localized("enUS");
  localized.isDiskFile = true;
  localized.nonfatal = true;
  localized.patchName = "loc.ptch";
  localized.altSourceName = "Data/enUS/loc.txt";
  localized.expectedSize = 4;
  table.emplace(localized.altSourceName, localized);
  HdFileSet hdFiles;
  HdFile backedUp;
  backedUp.path = "Data/enUS/loc.txt";
  // The code is a fixed character array, so the copy is bounded by its size and terminated.
  snprintf(backedUp.channelCode, sizeof backedUp.channelCode, "enUS");
  // Marks the localized file as present in the backup; it is the one expected in the backup queue,
  // while the plist, which has no such entry, goes to the disk queue.
  backedUp.inBackup = true;
  backedUp.backupSize = 4;
  hdFiles.insert(backedUp);

  PatchCommand command;
  command.patchVersion = "Test Patch 2.1.0 & \"fixes\"";
  command.launcherPath = "Launcher.app";
  PatchCompiler::PendingRepackList pending;
  PatchCompiler::BackupCopyMaps copies;
  PatchCompiler::PatchLineQueue backupQueue, baseQueue, diskQueue;
  InstallerStatus status;
  int openArchives = 0;
  {
    // One writer carries through every section, since each continues the text of the one before.
    // KeepWorstStatus lets an early failure survive later successes until the check after the
    // block.
    LineWriter writer;
    KeepWorstStatus(status, PatchCompiler::WriteHeader(writer, command));
    KeepWorstStatus(status, PatchCompiler::WriteDeleteList(writer, command, installPath, loader));
    KeepWorstStatus(status, PatchCompiler::WritePreallocateSection(writer, command.patchVersion, channels, loader));
    KeepWorstStatus(status, PatchCompiler::WriteCleanup(writer, installPath, channels));
    ArchiveHandle archive = 0;
    // The archive stays open through the two sections that use it and is closed before the disk
    // files are handled.
    ASSERT_TRUE(SFileOpenArchive(archivePath.c_str(), 1000, 0, &archive));
    KeepWorstStatus(status, PatchCompiler::WritePatchArchives(writer, {archive}, openArchives));
    KeepWorstStatus(status, PatchCompiler::WritePatchNotes(writer, installPath, pending, channels));
    SFileCloseArchive(archive);
    KeepWorstStatus(status, PatchCompiler::WriteDiskFilePatches(writer, installPath, channels, installPath, available,
                                                                table, hdFiles, pending, copies, backupQueue,
                                                                baseQueue, diskQueue, command));
    PatchCompiler::WriteSectionTitle(writer, status, "   ", "Patching to files in archives");
    // The launch action belongs inside a target element. Its opening and closing lines are written
    // by hand here because the section writes just the action itself.
    PatchCompiler::WriteSectionLine(writer, status, "   <target location=\"user\">");
    KeepWorstStatus(status, PatchCompiler::WriteLaunchOnShutdown(writer, command));
    PatchCompiler::WriteSectionLine(writer, status, "   </target>");
    // The footer must receive the count that WritePatchArchives filled in; with another number the
    // archive elements would not balance and the list would not parse.
    KeepWorstStatus(status, PatchCompiler::WriteFooter(writer, openArchives));
  }
  ASSERT_EQ(status.code, 0) << status.message;
  // A single archive handle leaves two archive elements open, so the count can't be taken from the
  // number of handles.
  EXPECT_EQ(openArchives, 2);
  // The disk section consumes the records it handles; one left behind would be a file that no line
  // patches.
  EXPECT_TRUE(table.empty());
  ASSERT_EQ(backupQueue.size(), 1u);
  ASSERT_EQ(diskQueue.size(), 1u);

  const std::string path = Temp("data/InstallerFileList.xml");
  const std::string text = PatchCompilerTest::ReadWholeFile(path);
  // The features the reader must take: a size with its '?', a path in both separators under the
  // absolute install folder, the escaped patch version.
  EXPECT_NE(text.find("size=\"300?\""), std::string::npos);
  // The install path keeps its installer form and trailing separator, while the name after it
  // keeps its forward slashes, so the parser gets both kinds in one attribute.
  EXPECT_NE(text.find("to=\"" + installPath + "Lands of Farreach.app/Contents/Info.plist\""), std::string::npos);
  EXPECT_NE(text.find("Test Patch 2.1.0 &amp; &quot;fixes&quot;"), std::string::npos);
  std::string error;
  ASSERT_TRUE(PatchCompilerTest::ParsesAsXml(text, &error)) << error;

  InstallerEngine engine;
  const InstallerStatus loaded = ParseFileListFromFile(path.c_str(), engine);
  EXPECT_FALSE(loaded.IsError()) << loaded.message;
  // A lower bound is enough to catch a parser that returns success after reading just part of the
  // list, without tying the test to an exact count.
  EXPECT_GT(engine.GetCount(), 20u);
  engine.Clear();
}

}  // namespace
