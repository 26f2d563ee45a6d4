// The patch archive groups and the two rebuild sections, written from small in-memory tables and
// compared line by line: delete markers, migrations grouped by archive, copy patches, patches with and
// without view archives, the split rule over the process-wide counter, the slots of the rebuilt patch
// archives, and the blocks of the backup archive rebuild.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/SymbolTable.h"
#include "PatchCompiler/ArchivePatchSections.h"
#include "PatchCompiler/ArchiveRebuild.h"
#include "Support/ProductTree.h"
#include "Support/SectionOutput.h"
#include "Support/WorkedExample.h"

using PatchCompilerTest::ElementCounter;
using PatchCompilerTest::ParseFragment;
using PatchCompilerTest::SectionOutput;
using Lines = std::vector<std::string>;

namespace {

PatchFileRecord Patch(const char* channel, const char* archive, const char* patchName, uint32_t size,
                      const char* source = nullptr) {
  PatchFileRecord r(channel);
  r.isDeleteMarker = false;
  r.archiveName = archive != nullptr ? PatchCompiler::InternArchiveName(archive) : nullptr;
  r.patchName = patchName;
  r.expectedSize = size;
  if (source != nullptr) r.sourceName = source;
  return r;
}
PatchFileRecord CopyPatch(const char* channel, const char* patchName, uint32_t size) {
  return Patch(channel, nullptr, patchName, size);
}
PatchFileRecord Migration(const char* channel, const char* archive, uint32_t size) {
  PatchFileRecord r = Patch(channel, archive, "", size);
  r.isMigration = true;
  return r;
}
PatchFileRecord DeleteMarker(const char* channel) {
  PatchFileRecord r(channel);
  r.isDeleteMarker = true;
  return r;
}
PatchFileRecord DiskFile(const char* channel) {
  PatchFileRecord r = Patch(channel, nullptr, "disk.ptch", 1);
  r.isDiskFile = true;
  return r;
}

void Add(PatchFileTable& table, const std::string& key, PatchFileRecord record) {
  if (record.sourceName.empty()) record.sourceName = key;
  table.emplace(key, record);
}

PatchCompiler::ChannelList Channels(std::initializer_list<const char*> codes) {
  PatchCompiler::ChannelList list;
  int i = 0;
  for (const char* code : codes) snprintf(list.codes[i++], 5, "%s", code);
  return list;
}

const std::string kRule = "<!-- ======================================================================== -->";
const std::string kShortRule = "<!-- ====================================== -->";

Lines UpdateHeader() { return {"", "    " + kRule, "    <!-- Update patch.VKA archives -->", "    " + kRule}; }
Lines BlockHeader(const std::string& name) {
  return {"", "    " + kShortRule, "    <!-- Write patches to " + name + " -->", "    " + kShortRule,
          "    <repack_into type=\"vka\" options=\"type_and_creator/L!kaLoF!\" conflict=\"replace\" container=\"" +
              name + "\">"};
}
void Append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// The four groups of one block in their order, without the block's frame: delete markers, migrations,
// then the channel's unlocated records split off for the copy patches, then the patches. Returns the
// unlocated records left over.
PatchFileTable WriteGroups(LineWriter& writer, PatchFileTable& table, const char* channel, bool split,
                           InstallerStatus& status, const PatchCommand& command = PatchCommand()) {
  PatchFileTable unlocated;
  std::set<std::string> sources;
  PatchCompiler::WriteDeleteMarkers(writer, table, channel, "n", status);
  PatchCompiler::WriteMigrationRepacks(writer, table, channel, "n", split, status);
  PatchCompiler::SplitOffUnlocatedRecords(table, unlocated, sources, channel);
  PatchCompiler::WriteCopyPatchRepacks(writer, unlocated, channel, "n", split, status);
  PatchCompiler::WritePatchRepacks(writer, command, table, sources, channel, "n", split, status);
  return unlocated;
}

class ArchiveSections : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    InstallerLocalization& texts = GetInstallerLocalization();
    texts.Define("MeaningOfExtensionBLP", "textures");
    texts.Define("MeaningOfExtensionWAV", "sounds");
    texts.Define("UnknownExtension", "files");
    texts.Define("Installing%sInto%s", "Installing %s into %s");
    texts.Define("Migrating%sInto%s", "Migrating %s into %s");
  }
  SectionOutput Output() { return SectionOutput(Temp("section-" + std::to_string(++outputs_) + ".xml")); }
  int outputs_ = 0;
};

// The worked example's patch block: a delete marker, a file no archive holds and a file of tessar, in
// slot 1 of the base channel. Every record is consumed.
TEST_F(ArchiveSections, WorkedExampleBlock) {
  PatchFileTable table;
  Add(table, "Interface/Old/Unused.blp", DeleteMarker("base"));
  Add(table, "Interface/New/Banner.blp", CopyPatch("base", "Banner.blp.ptch", 5000));
  Add(table, "Interface/Glue/Logo.blp", Patch("base", "Data\\tessar.VKA", "Logo.blp.ptch", 40000));
  Add(table, "Lands of Farreach.app/Contents/Info.plist", DiskFile("base"));
  PatchCommand command;
  command.patchIndex = 1;
  SectionOutput out = Output();
  const InstallerStatus status =
      PatchCompiler::WritePatchArchiveUpdates(out.Writer(), Channels({"base"}), command, table);
  EXPECT_EQ(status.code, 0) << status.message;
  Lines expected = UpdateHeader();
  Append(expected, PatchCompilerTest::WorkedExamplePatchBlock());
  EXPECT_EQ(out.Lines(), expected);
  // Only the disk file is left, for the disk section.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.begin()->second.isDiskFile);
}

TEST_F(ArchiveSections, GroupsOfAChannelWithoutRecordsHoldOnlyTheirComments) {
  PatchFileTable table;
  Add(table, "a.blp", Patch("enUS", "Data\\tessar.VKA", "a.ptch", 1));
  Add(table, "b.blp", Migration("enUS", "Data\\patch-3.VKA", 1));
  Add(table, "c.blp", DeleteMarker("enUS"));
  Add(table, "d.blp", DiskFile("base"));
  InstallerStatus status;
  SectionOutput out = Output();
  EXPECT_TRUE(WriteGroups(out.Writer(), table, "base", false, status).empty());
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(out.Lines(), (Lines{"     <!-- write delete markers -->", "     <!-- migrate previous files -->",
                                "     <!-- apply copypatches -->"}));
  EXPECT_EQ(table.size(), 4u);
}

// A progress line where the extension changes (case ignored), so ten textures give one line.
TEST_F(ArchiveSections, ProgressLinesWhereTheExtensionChanges) {
  PatchFileTable table;
  for (int i = 0; i < 10; ++i) {
    Add(table, "T/f" + std::to_string(i) + (i % 2 ? ".BLP" : ".blp"), Patch("base", "Data\\a.VKA", "p", 1));
  }
  Add(table, "S/x.wav", Patch("base", "Data\\a.VKA", "p", 1));
  Add(table, "S/noext", Patch("base", "Data\\a.VKA", "p", 1));
  PatchCommand command;
  InstallerStatus status;
  SectionOutput out = Output();
  PatchCompiler::WritePatchRepacks(out.Writer(), command, table, {"Data\\a.VKA"}, "base", "Data\\patch.VKA", false,
                                   status);
  Lines messages;
  for (const std::string& line : out.Lines()) {
    if (line.find("<progress") != std::string::npos) messages.push_back(line);
  }
  // Table order: no extension first, then blp, then wav.
  EXPECT_EQ(messages, (Lines{"      <progress message=\"Installing files into patch.VKA\" />",
                             "      <progress message=\"Installing textures into patch.VKA\" />",
                             "      <progress message=\"Installing sounds into patch.VKA\" />"}));
  EXPECT_TRUE(table.empty());
}

// Records of another channel stay, in both directions, and four characters decide.
TEST_F(ArchiveSections, ChannelFilter) {
  struct Case {
    const char* recordChannel;
    const char* callChannel;
    bool taken;
  } cases[] = {
      {"enUS", "base", false}, {"base", "enUS", false},   {"enUS", "enUS", true},
      {"ENUS", "enUS", false}, {"enUS\\V", "enUS", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recordChannel) + " in " + c.callChannel);
    PatchFileTable table;
    Add(table, "gone.blp", DeleteMarker(c.recordChannel));
    Add(table, "new.blp", CopyPatch(c.recordChannel, "n.ptch", 2));
    Add(table, "old.blp", Migration(c.recordChannel, "Data\\patch-3.VKA", 3));
    Add(table, "file.blp", Patch(c.recordChannel, "Data\\a.VKA", "f.ptch", 4));
    InstallerStatus status;
    SectionOutput out = Output();
    const PatchFileTable left = WriteGroups(out.Writer(), table, c.callChannel, false, status);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(table.size(), c.taken ? 0u : 4u);
  }
}

// With splitting on and fewer than 100 visits in the run, nothing but delete markers is written, yet a
// migration archive that was opened is closed again; the records wait for the next slot. From visit
// 100 on the records are written.
TEST_F(ArchiveSections, SplitRuleSkipsTheFirstHundredVisits) {
  auto makeTable = [] {
    PatchFileTable table;
    Add(table, "gone.blp", DeleteMarker("base"));
    Add(table, "old.blp", Migration("base", "Data\\patch-3.VKA", 3));
    Add(table, "new.blp", CopyPatch("base", "n.ptch", 2));
    Add(table, "file.blp", Patch("base", "Data\\a.VKA", "f.ptch", 4));
    return table;
  };
  {
    PatchFileTable table = makeTable();
    InstallerStatus status;
    SectionOutput out = Output();
    const PatchFileTable left = WriteGroups(out.Writer(), table, "base", true, status);
    EXPECT_EQ(out.Lines(), (Lines{
                               "     <!-- write delete markers -->",
                               "     <repack type=\"deletemarker\" to=\"gone.blp\" size=\"0\" />",
                               "     <!-- migrate previous files -->",
                               "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch-3.VKA\">",
                               "     </archive>",
                               "     <!-- apply copypatches -->",
                           }));
    EXPECT_EQ(table.size(), 2u);  // the migration and the patch
    EXPECT_EQ(left.size(), 1u);   // the copy patch
    EXPECT_EQ(GetPatchCompilerState().splitCounter, 3);
  }
  GetPatchCompilerState().splitCounter = 100;
  PatchFileTable table = makeTable();
  InstallerStatus status;
  SectionOutput out = Output();
  EXPECT_TRUE(WriteGroups(out.Writer(), table, "base", true, status).empty());
  EXPECT_TRUE(table.empty());
  // 199 then 200: the visit at 200 skips again.
  GetPatchCompilerState().splitCounter = 199;
  EXPECT_FALSE(PatchCompiler::SkipForSplit());
  EXPECT_TRUE(PatchCompiler::SkipForSplit());
  // The counter wraps at the end of its range instead of overflowing.
  GetPatchCompilerState().splitCounter = INT32_MAX;
  PatchCompiler::SkipForSplit();
  EXPECT_EQ(GetPatchCompilerState().splitCounter, INT32_MIN);
}

// Migrations come out grouped by archive, each archive opened once, in the order of its first record.
TEST_F(ArchiveSections, MigrationsGroupedByArchive) {
  PatchFileTable table;
  Add(table, "a.blp", Migration("base", "Data\\patch-4.VKA", 10));
  Add(table, "b.blp", Migration("base", "Data\\patch-3.VKA", 20));
  Add(table, "c.blp", Migration("base", "Data\\patch-4.VKA", 30));
  Add(table, "d.wav", Migration("base", "Data\\patch-3.VKA", 40));
  InstallerStatus status;
  SectionOutput out = Output();
  PatchCompiler::WriteMigrationRepacks(out.Writer(), table, "base", "Data\\patch-2.VKA", false, status);
  EXPECT_EQ(out.Lines(), (Lines{
                             "     <!-- migrate previous files -->",
                             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch-4.VKA\">",
                             "     <progress message=\"Migrating textures into patch-2.VKA\" />",
                             "      <repack type=\"vkacopy\" input0=\"a.blp\" size=\"10?\" />",
                             "      <repack type=\"vkacopy\" input0=\"c.blp\" size=\"30?\" />",
                             "     </archive>",
                             "     <archive origin=\"target\" channel=\"0\" path=\"Data\\patch-3.VKA\">",
                             "      <repack type=\"vkacopy\" input0=\"b.blp\" size=\"20?\" />",
                             "     <progress message=\"Migrating sounds into patch-2.VKA\" />",
                             "      <repack type=\"vkacopy\" input0=\"d.wav\" size=\"40?\" />",
                             "     </archive>",
                         }));
  EXPECT_TRUE(table.empty());
}

// View archives: only when the first record of the archive has a view and the patch is above slot 0;
// the view is escaped, so a '"' in it adds nothing to the file list.
TEST_F(ArchiveSections, ViewArchives) {
  struct Case {
    const char* what;
    int patchIndex;
    const char* firstChannel;
    const char* secondChannel;
    int optionalArchives;
  } cases[] = {
      {"slot 0", 0, "base\\Interface", "base\\Interface", 0},
      {"slot 2", 2, "base\\Interface", "base", 4},
      {"first record without view", 2, "base", "base\\Interface", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatchFileTable table;
    Add(table, "a.blp", Patch(c.firstChannel, "Data\\a.VKA", "a.ptch", 1));
    Add(table, "b.blp", Patch(c.secondChannel, "Data\\a.VKA", "b.ptch", 2));
    PatchCommand command;
    command.patchIndex = c.patchIndex;
    InstallerStatus status;
    SectionOutput out = Output();
    PatchCompiler::WritePatchRepacks(out.Writer(), command, table, {"Data\\a.VKA"}, "base", "n", false, status);
    const Lines lines = out.Lines();
    int optional = 0, closing = 0;
    for (const std::string& line : lines) {
      if (line.find("optional=\"1\"") != std::string::npos) ++optional;
      if (line == "     </archive>") ++closing;
    }
    EXPECT_EQ(optional, c.optionalArchives);
    EXPECT_EQ(closing, c.optionalArchives + 1);
    if (c.optionalArchives > 0) {
      EXPECT_EQ(lines[2],
                "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base$\\Patch.HX2Archive\" "
                "view=\"Interface\\\" optional=\"1\">");
      EXPECT_EQ(lines[5],
                "     <archive origin=\"target\" channel=\"0\" path=\"Versions\\Base$\\Patch-4.HX2Archive\" "
                "view=\"Interface\\\" optional=\"1\">");
    }
  }
  PatchFileTable table;
  Add(table, "a.blp", Patch("base\\V\" /><delete path=\"x", "Data\\a.VKA", "a.ptch", 1));
  PatchCommand command;
  command.patchIndex = 1;
  InstallerStatus status;
  SectionOutput out = Output();
  PatchCompiler::WritePatchRepacks(out.Writer(), command, table, {"Data\\a.VKA"}, "base", "n", false, status);
  ElementCounter counter;
  const InstallerStatus parsed = ParseFragment(out.Lines(), counter);
  EXPECT_FALSE(parsed.IsError()) << parsed.message;
  EXPECT_EQ(counter.names,
            (Lines{"fragment", "archive", "archive", "archive", "archive", "archive", "progress", "repack"}));
  for (const std::string& name : counter.attributeNames) EXPECT_NE(name, "delete");
}

// Patches read the alternative source when asked; values with XML's special characters are escaped.
TEST_F(ArchiveSections, PatchInputsAndEscaping) {
  PatchFileTable table;
  PatchFileRecord alt = Patch("base", "Data\\a&b.VKA", "p<1>.ptch", 7, "source.blp");
  alt.altSourceName = "V/alt \"x\".blp";
  alt.useAltSource = true;
  Add(table, "t&u.blp", alt);
  PatchCommand command;
  InstallerStatus status;
  SectionOutput out = Output();
  PatchCompiler::WritePatchRepacks(out.Writer(), command, table, {"Data\\a&b.VKA"}, "base", "n", false, status);
  EXPECT_EQ(out.Lines(),
            (Lines{
                "     <!-- apply patches to data from Data\\a&amp;b.VKA -->",
                "     <archive origin=\"target\" channel=\"0\" path=\"Data\\a&amp;b.VKA\">",
                "      <progress message=\"Installing textures into n\" />",
                "      <repack type=\"patch\" input0=\"V/alt &quot;x&quot;.blp\" input1=\"p&lt;1&gt;.ptch\" "
                "to=\"t&amp;u.blp\" size=\"7?\" />",
                "     </archive>",
            }));
}

// A line too long for the file list is refused whole (never cut into another name): the patch group
// stops at once without its closing lines, and the section reports the error.
TEST_F(ArchiveSections, OverlongLineFailsInsteadOfBeingCut) {
  PatchFileTable table;
  const std::string longName = std::string(4100, 'x') + ".blp";
  Add(table, longName, Patch("base", "Data\\a.VKA", "a.ptch", 1));
  Add(table, "z.blp", Patch("base", "Data\\b.VKA", "b.ptch", 1));
  PatchCommand command;
  InstallerStatus status;
  SectionOutput out = Output();
  PatchCompiler::WritePatchRepacks(out.Writer(), command, table, {"Data\\a.VKA", "Data\\b.VKA"}, "base", "n", false,
                                   status);
  EXPECT_TRUE(status.IsError());
  EXPECT_EQ(status.message.rfind("The file list line for ", 0), 0u) << status.message.substr(0, 80);
  const Lines lines = out.Lines();
  EXPECT_EQ(lines.back(), "      <progress message=\"Installing textures into n\" />");
  for (const std::string& line : lines) EXPECT_LE(line.size(), 4095u);

  // The section ends at the failed group: its block stays open and nothing follows.
  PatchFileTable again;
  Add(again, longName, CopyPatch("base", "a.ptch", 1));
  SectionOutput section = Output();
  const InstallerStatus failed =
      PatchCompiler::WritePatchArchiveUpdates(section.Writer(), Channels({"base", "enUS"}), command, again);
  EXPECT_TRUE(failed.IsError());
  EXPECT_NE(section.Lines().back(), "    </repack_into>");
}

// The slots of the rebuilt patch archives, with and without splitting.
TEST_F(ArchiveSections, PatchArchiveSlots) {
  struct Case {
    const char* what;
    int patchIndex;
    bool splitting;
    int32_t counter;  // the split counter at the start
    Lines blocks;     // container names in order
  } cases[] = {
      {"slot 0", 0, false, 0, {"Data\\patch.VKA", "Data\\enUS\\patch-enUS.VKA"}},
      {"PatchIndex 3", 2, false, 0, {"Data\\patch-3.VKA", "Data\\enUS\\patch-enUS-3.VKA"}},
      {"split, all skipped",
       2,
       true,
       0,
       {"Data\\patch-3.VKA", "Data\\patch-4.VKA", "Data\\enUS\\patch-enUS-3.VKA", "Data\\enUS\\patch-enUS-4.VKA"}},
      {"split, all written", 2, true, 100, {"Data\\patch-3.VKA", "Data\\enUS\\patch-enUS-3.VKA"}},
      // The last slot takes everything: no block goes to an archive numbered 10.
      {"split in the last slot", 8, true, 0, {"Data\\patch-9.VKA", "Data\\enUS\\patch-enUS-9.VKA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    GetPatchCompilerState().allowPatchSplitting = c.splitting;
    GetPatchCompilerState().splitCounter = c.counter;
    PatchFileTable table;
    Add(table, "a.blp", Patch("base", "Data\\tessar.VKA", "a.ptch", 1));
    Add(table, "b.blp", Migration("base", "Data\\patch-9.VKA", 1));
    Add(table, "c.blp", CopyPatch("base", "c.ptch", 1));
    Add(table, "d.blp", DeleteMarker("base"));
    Add(table, "e.blp", Patch("enUS", "Data\\enUS\\locale-enUS.VKA", "e.ptch", 1));
    Add(table, "f.blp", Patch("velm", "Data\\x.VKA", "f.ptch", 1));  // a channel not in the list
    PatchCommand command;
    command.patchIndex = c.patchIndex;
    SectionOutput out = Output();
    const InstallerStatus status =
        PatchCompiler::WritePatchArchiveUpdates(out.Writer(), Channels({"base", "enUS"}), command, table);
    EXPECT_FALSE(status.IsError()) << status.message;
    const Lines lines = out.Lines();
    Lines containers;
    int repacks = 0;
    for (const std::string& line : lines) {
      const size_t at = line.find("container=\"");
      if (at != std::string::npos) containers.push_back(line.substr(at + 11, line.size() - at - 13));
      if (line.find("<repack ") != std::string::npos) ++repacks;
    }
    EXPECT_EQ(containers, c.blocks);
    EXPECT_EQ(repacks, 5);  // every record of the two channels, once
    ASSERT_EQ(table.size(), 1u);
    EXPECT_STREQ(table.begin()->second.channelCode, "velm");
    ElementCounter counter;
    EXPECT_FALSE(ParseFragment(lines, counter).IsError());
  }
}

// Copy patches that the split pass left sit in the unlocated table: they still reach the next slot,
// also when nothing else of the channel is left.
TEST_F(ArchiveSections, SplitCopyPatchesReachTheNextSlot) {
  GetPatchCompilerState().allowPatchSplitting = true;
  PatchFileTable table;
  for (const char* name : {"n1.blp", "n2.blp", "n3.wav"}) Add(table, name, CopyPatch("base", "x.ptch", 5));
  PatchCommand command;
  SectionOutput out = Output();
  const InstallerStatus status =
      PatchCompiler::WritePatchArchiveUpdates(out.Writer(), Channels({"base"}), command, table);
  EXPECT_EQ(status.code, 0) << status.message;
  EXPECT_TRUE(table.empty());
  const Lines lines = out.Lines();
  Lines expected = UpdateHeader();
  const Lines empty = {"     <!-- write delete markers -->", "     <!-- migrate previous files -->",
                       "     <!-- ========== apply patches ========== -->", "     <!-- apply copypatches -->"};
  Append(expected, BlockHeader("Data\\patch.VKA"));
  Append(expected, empty);
  expected.push_back("    </repack_into>");
  Append(expected, BlockHeader("Data\\patch-2.VKA"));
  Append(expected, empty);
  Append(expected, {
                       "     <progress message=\"Installing textures into patch-2.VKA\" />",
                       "     <repack type=\"copypatch\" input0_channel1=\"x.ptch\" to=\"n1.blp\" size=\"5?\" />",
                       "     <repack type=\"copypatch\" input0_channel1=\"x.ptch\" to=\"n2.blp\" size=\"5?\" />",
                       "     <progress message=\"Installing sounds into patch-2.VKA\" />",
                       "     <repack type=\"copypatch\" input0_channel1=\"x.ptch\" to=\"n3.wav\" size=\"5?\" />",
                       "    </repack_into>",
                   });
  EXPECT_EQ(lines, expected);
}

TEST_F(ArchiveSections, PatchArchiveUpdatesOfAnEmptyTable) {
  PatchFileTable table;
  PatchCommand command;
  SectionOutput out = Output();
  EXPECT_EQ(PatchCompiler::WritePatchArchiveUpdates(out.Writer(), Channels({"base", "enUS"}), command, table).code, 0);
  EXPECT_EQ(out.Lines(), UpdateHeader());
}

// A migration that names no archive can be written nowhere: the compile fails instead of reporting
// success with the file missing.
TEST_F(ArchiveSections, RecordThatReachesNoArchiveIsAnError) {
  PatchFileTable table;
  Add(table, "m.blp", Migration("base", nullptr, 1));
  PatchCommand command;
  SectionOutput out = Output();
  const InstallerStatus status =
      PatchCompiler::WritePatchArchiveUpdates(out.Writer(), Channels({"base"}), command, table);
  EXPECT_TRUE(status.IsError());
  EXPECT_NE(status.message.find("base"), std::string::npos);
}

// ---- Backup archive rebuild ----

Lines BackupHeader() {
  return {"", "    " + kRule, "    <!-- Update (rebuild) backup.VKA archives -->", "    " + kRule};
}

struct BackupInputs {
  PatchCompiler::BackupAvailableFlags available = {};
  PatchCompiler::BackupCopyMaps copies;
  PatchCompiler::PatchLineQueue backup, base, disk;
};

TEST_F(ArchiveSections, BackupRebuildBlocks) {
  const std::string root = "\\Games\\LoF\\";
  BackupInputs in;
  in.available[1] = 1;
  in.copies[1].emplace("Sound/a.wav",
                       PatchCompiler::BackupCopyRecord{
                           "enUS", "", "      <repack type=\"vkacopy\" input0=\"Sound/a.wav\" size=\"9\" />"});
  in.backup.push_back({"enUS", "b.blp", "     <repack type=\"patch\" id=\"backup\" />"});
  in.backup.push_back({"deDE", "x.blp", "     <repack type=\"patch\" id=\"other locale\" />"});
  in.base.push_back({"deDE", "y.blp", "     <repack type=\"patch\" id=\"base of deDE\" />"});
  in.disk.push_back({"base", "Info.plist", "     <repack type=\"patch\" id=\"disk of base\" />"});
  SectionOutput out = Output();
  const InstallerStatus status = PatchCompiler::WriteBackupArchiveRebuilds(
      out.Writer(), Channels({"base", "enUS", "deDE"}), root, in.available, in.copies, in.backup, in.base, in.disk);
  EXPECT_EQ(status.code, 0);
  Lines expected = BackupHeader();
  Append(expected,
         {
             "    <!-- updating backup.VKA -->",
             "    <repack_into type=\"vka\" options=\"type_and_creator/L!kaLoF!\" conflict=\"replace\" "
             "container=\"Data\\enUS\\backup-enUS.VKA\">",
             "     <archive origin=\"root\" channel=\"0\" path=\"\\Games\\LoF\\Data\\enUS\\backup-enUS.VKA\">",
             // A copy record's name is empty: its empty extension differs from "<none>".
             "     <progress message=\"Migrating files into backup-enUS.VKA\" />",
             "      <repack type=\"vkacopy\" input0=\"Sound/a.wav\" size=\"9\" />",
             "     <progress message=\"Migrating textures into backup-enUS.VKA\" />",
             "     <repack type=\"patch\" id=\"backup\" />",
             "     </archive>",
             // The base group's lines are written even when none of its records is the locale's.
             "     <archive origin=\"root\" channel=\"0\" path=\"\\Games\\LoF\\Data\\enUS\\base-enUS.VKA\">",
             "     </archive>",
             "     <progress message=\"Migrating files into backup-enUS.VKA\" />",
             "     <repack type=\"patch\" id=\"disk of base\" />",
             "    </repack_into>",
             "    <!-- updating backup.VKA -->",
             "    <repack_into type=\"vka\" options=\"type_and_creator/L!kaLoF!\" conflict=\"replace\" "
             "container=\"Data\\deDE\\backup-deDE.VKA\">",
             // No backup archive of deDE: its backup-sourced lines are not written.
             "     <archive origin=\"root\" channel=\"0\" path=\"\\Games\\LoF\\Data\\deDE\\base-deDE.VKA\">",
             "     <progress message=\"Migrating textures into backup-deDE.VKA\" />",
             "     <repack type=\"patch\" id=\"base of deDE\" />",
             "     </archive>",
             "     <progress message=\"Migrating files into backup-deDE.VKA\" />",
             "     <repack type=\"patch\" id=\"disk of base\" />",
             "    </repack_into>",
         });
  EXPECT_EQ(out.Lines(), expected);
}

TEST_F(ArchiveSections, BackupRebuildWithoutWork) {
  BackupInputs in;
  in.available.fill(1);
  in.disk.push_back({"base", "p", "     <repack id=\"d\" />"});
  {
    // IgnoreBackupVka: the four header lines only.
    GetPatchCompilerState().ignoreBackupArchive = true;
    SectionOutput out = Output();
    PatchCompiler::WriteBackupArchiveRebuilds(out.Writer(), Channels({"enUS"}), "\\G\\", in.available, in.copies,
                                              in.backup, in.base, in.disk);
    EXPECT_EQ(out.Lines(), BackupHeader());
    GetPatchCompilerState().ignoreBackupArchive = false;
  }
  {
    // Only base and velm, or empty queues: no block.
    SectionOutput out = Output();
    PatchCompiler::WriteBackupArchiveRebuilds(out.Writer(), Channels({"base", "velm"}), "\\G\\", in.available,
                                              in.copies, in.backup, in.base, in.disk);
    EXPECT_EQ(out.Lines(), BackupHeader());
  }
  {
    BackupInputs none;
    none.copies[0].emplace("a", PatchCompiler::BackupCopyRecord{"enUS", "a", "x"});
    SectionOutput out = Output();
    PatchCompiler::WriteBackupArchiveRebuilds(out.Writer(), Channels({"enUS"}), "\\G\\", none.available, none.copies,
                                              none.backup, none.base, none.disk);
    EXPECT_EQ(out.Lines(), BackupHeader());
  }
}

}  // namespace
