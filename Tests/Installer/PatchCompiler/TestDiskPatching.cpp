// The disk-file section as one table of small tables: each case gives the channels, the backup
// archives found, the records and loose files, and expects the lines, the records left in the table,
// the three queues and the copy maps. Goldens use $I for the install path and $U for the uninstall
// path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Foundation/StringUtils.h"
#include "PatchCompiler/FileListSections.h"
#include "Support/FileListOutput.h"
#include "Support/ProductTree.h"

namespace {

using PatchCompilerTest::Golden;

// A record: flags D disk file, B from the base archive, N nonfatal, S skip uninstall, X no backup,
// U secondary (uninstall) path, A located in an archive.
struct Rec {
  // The installed name, used as the table key and expected in the to attribute. Written lines put
  // the install path, or the uninstall path under flag U, in front of it, while queued lines carry
  // the bare key.
  const char* key;
  // A "base" record is shared, so the backup or base archive block of a locale may take it. A
  // locale's record is expected only under its own code, and one whose code is not in the channel
  // list, such as frFR, stays in the table.
  const char* channel;
  // Expected in input1 after XML escaping, and the name part of a queue entry is escaped too:
  // "x&y.ptch" becomes "x&amp;y.ptch" in both.
  const char* patch;
  // Expected in input0, so a patch can read one file and write another: key c.dat with alt
  // old/c.dat reads $Iold/c.dat and writes $Ic.dat.
  const char* alt;
  // Printed with a question mark after it. In a backup block the cases expect the larger of this
  // and the file's backupSize: 10 against 20 gives "20?", 10 against 2 gives "10?". A hard-drive
  // block prints this value alone, so 3 stays "3?" even beside a backupSize of 9.
  uint32_t size;
  // A string of letters in which order does not matter. It must not be null, because Has builds a
  // std::string from it.
  const char* flags;
};

// One entry of the loose file set. A file that its backup archive holds and that no patch takes is
// expected back as a vkacopy line with backupSize as its size, as with Data/b.dat and 7.
struct Hd {
  const char* path;
  const char* channel;
  bool inBackup;
  uint32_t backupSize;
};

// Each field has a default, so a case names only what it needs, and an expectation left out means
// empty or zero, not unchecked. Designated initializers must follow declaration order, so moving a
// field here breaks the cases that name it.
struct Case {
  const char* name = "";
  // The position in this list is the slot number used by backupSlots, initialCopies and copies.
  // With {"base", "enUS", "deDE"}, slot 1 is enUS.
  std::vector<const char*> channels{};
  std::vector<int> backupSlots{};                              // slots whose backup archive was read
  // Spelling may differ in case from the loose file: "data/B.dat" here still matches Data/b.dat,
  // and the expected line uses the loose file's spelling.
  std::map<std::string, std::vector<std::string>> contents{};  // channel -> names its backup archive holds
  std::vector<Rec> records{};
  std::vector<Hd> hdFiles{};
  // Seeds that show which entries a patch removes. Matching ignores case, so patching the shared
  // c.dat also drops "2|C.DAT".
  std::vector<std::string> initialCopies{};  // "slot|name" already in a copy map
  // A record with flag B needs the archive of the locale whose block is being written. Without it
  // the section stops with code 3 and the record stays in the table.
  std::vector<const char*> baseArchives{};   // locales whose base archive exists
  // While this is empty, a record with flag U has nowhere to go: the cases expect it to leave the
  // table with no line written and nothing queued.
  const char* uninstallPath = "";
  // Makes the call pass over a backup that is available and holds the file. The file is then
  // patched from the hard drive, nothing is queued for it, and the copy maps keep what they had.
  bool ignoreBackup = false;
  // Replaces the blocks per channel with a single copy patch block. With an empty table even that
  // block is absent and only the closing target tag is expected.
  bool universal = false;
  // When set, the digits after Versions\Base in a base archive source are replaced in the written
  // line: "34" turns Versions\Base12\Data\a.dat into Versions\Base34\Data\a.dat. A source that
  // ends in Versions\Base is left alone, and the queued line keeps Base12.
  const char* sourceBaseBuild = "";
  // Every body opens with a newline. The raw strings get it from the line break after the bracket,
  // and the ordinary strings, used where tabs are needed, spell it out.
  const char* body = "";                                             // the lines after the five header lines
  std::vector<std::string> remaining{};                              // keys left in the table
  // A shared file can be queued more often than it is written: with backups for enUS and deDE it
  // gets one line in the enUS block but a backupQueue entry for each locale. The base archive
  // queue works the same way.
  std::vector<std::string> backupQueue{}, baseQueue{}, diskQueue{};  // "channel|name|line"
  std::vector<std::string> copies{};                                 // "slot|name|channel|line"
  // Zero also turns on the XML check at the end of Check.
  int code = 0;
};

bool Has(const char* flags, char flag) { return std::string(flags).find(flag) != std::string::npos; }

// Replaces each occurrence from left to right. The text in from must not be empty, since an empty
// search string matches at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Stepping over the inserted text keeps it from being searched again, so a replacement that
  // contains the search string cannot loop.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Flattens a queue to strings in queue order, so the comparison checks the order of the entries as
// well as their content, and a mismatch prints readably.
std::vector<std::string> Describe(const PatchCompiler::PatchLineQueue& queue) {
  std::vector<std::string> out;
  for (const auto& record : queue) out.push_back(record.channel + "|" + record.name + "|" + record.line);
  return out;
}

// Runs one case from set-up to comparison. A case lives partly in global compiler state, partly on
// disk and partly in the arguments, and Check fills all three before the call.
class DiskPatching : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  void Check(const Case& c) {
    // All cases share the same EXPECT lines, so without the name a failure would not tell which
    // case it came from.
    SCOPED_TRACE(c.name);
    // The cases run in one test and share one PatchCompilerState. Names are only ever added to
    // archiveContents below, so those of an earlier case would otherwise still count in this one.
    PatchCompilerTest::PatchCompilerFixture::ResetGlobals();
    // A new folder for each run keeps base archives apart: the case that expects base-enUS.VKA to
    // be missing runs after one that created it. The closing slash matters because paths are
    // appended directly.
    const std::string root = Temp(std::string("game-") + std::to_string(++runs_) + "/");
    std::filesystem::create_directories(root);
    // Base archives are the only game files created. The loose files and backup archives of a case
    // exist just as entries in the sets and maps below.
    for (const char* code : c.baseArchives) {
      const std::string path = root + "Data/" + code + "/base-" + code + ".VKA";
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // The stream is a temporary, so the file is closed at the end of this statement, before the
      // call under test runs. The content is a placeholder, as the cases only depend on the file
      // being there.
      std::ofstream(path) << "base";
    }
    const std::string installPath = ToInstallerPath(root);
    // The tokens have no end mark: "$Ia.dat" is the install path followed by a.dat, which works
    // because the path ends with a separator.
    auto expand = [&](const std::string& text) {
      return Replace(Replace(text, "$I", installPath), "$U", c.uninstallPath);
    };

    PatchCompilerState& state = GetPatchCompilerState();
    state.uninstallPath = c.uninstallPath;
    state.ignoreBackupArchive = c.ignoreBackup;
    for (const auto& [channel, names] : c.contents) {
      for (const std::string& name : names) state.archiveContents[channel].emplace(name, 1);
    }
    PatchCompiler::ChannelList channels;
    // Five bytes hold a four-letter code and its terminator; a longer code would be cut.
    for (size_t i = 0; i < c.channels.size(); ++i) snprintf(channels.codes[i], 5, "%s", c.channels[i]);
    // The braces zero every slot, so a slot that backupSlots does not list counts as having no
    // backup archive.
    PatchCompiler::BackupAvailableFlags available{};
    for (int slot : c.backupSlots) available[static_cast<size_t>(slot)] = 1;
    PatchFileTable table;
    for (const Rec& r : c.records) {
      PatchFileRecord record(r.channel);
      record.patchName = r.patch;
      record.altSourceName = r.alt;
      record.expectedSize = r.size;
      record.isDiskFile = Has(r.flags, 'D');
      record.fromBaseArchive = Has(r.flags, 'B');
      record.nonfatal = Has(r.flags, 'N');
      record.skipUninstall = Has(r.flags, 'S');
      record.noBackup = Has(r.flags, 'X');
      record.useSecondaryPath = Has(r.flags, 'U');
      // Such a record is not for this section even when flag D is set as well: the cases expect
      // both in-archive.dat and arch.dat to stay in the table.
      if (Has(r.flags, 'A')) record.archiveName = "Data\\tessar.VKA";
      table.emplace(r.key, record);
    }
    HdFileSet hdFiles;
    for (const Hd& h : c.hdFiles) {
      HdFile file;
      file.path = h.path;
      snprintf(file.channelCode, sizeof file.channelCode, "%s", h.channel);
      file.inBackup = h.inBackup;
      file.backupSize = h.backupSize;
      hdFiles.insert(file);
    }
    PatchCompiler::BackupCopyMaps copies;
    // Splits at the first bar, so "2|sub/X Y.txt" seeds slot 2 with sub/X Y.txt. The fixed channel
    // "old" and line "old line" make a surviving seed easy to tell from an entry the call added.
    for (const std::string& entry : c.initialCopies) {
      const size_t bar = entry.find('|');
      const std::string name = entry.substr(bar + 1);
      copies[std::stoul(entry.substr(0, bar))].emplace(name, PatchCompiler::BackupCopyRecord{"old", name, "old line"});
    }
    PatchCommand command;
    command.universal = c.universal;
    command.sourceBaseBuild = c.sourceBaseBuild;
    PatchCompiler::PendingRepackList pending;
    PatchCompiler::PatchLineQueue backupQueue, baseQueue, diskQueue;

    PatchCompilerTest::SectionCapture capture(Temp("disk-" + std::to_string(runs_) + ".txt"));
    // The install path is passed for both path parameters; the uninstall path is set through
    // PatchCompilerState above. The table, the copy maps and the queues are changed in place and
    // compared afterwards.
    const InstallerStatus status =
        PatchCompiler::WriteDiskFilePatches(capture.Writer(), installPath, channels, installPath, available, table,
                                            hdFiles, pending, copies, backupQueue, baseQueue, diskQueue, command);
    const std::string text = capture.Text();

    const std::string rule = "   <!-- " + std::string(72, '=') + " -->\n";
    // A blank line, a rule, the title, a rule and the target tag are the five header lines. They
    // are the same for every case, so they are built here and not repeated in each body.
    EXPECT_EQ(text, PatchCompilerTest::Crlf(expand("\n" + rule + "   <!-- Patching to files on disk -->\n" + rule +
                                                   "   <target location=\"root\">\n")) +
                        expand(Golden(c.body)));
    EXPECT_EQ(status.code, c.code) << status.message;
    // Only keys are compared, in the table's own order, so remaining must list them in that order.
    std::vector<std::string> remaining;
    for (const auto& entry : table) remaining.push_back(entry.first);
    EXPECT_EQ(remaining, c.remaining);
    auto expandAll = [&](const std::vector<std::string>& lines) {
      std::vector<std::string> out;
      for (const std::string& line : lines) out.push_back(expand(line));
      return out;
    };
    EXPECT_EQ(Describe(backupQueue), expandAll(c.backupQueue));
    EXPECT_EQ(Describe(baseQueue), expandAll(c.baseQueue));
    // Not every patched file is queued here: b.dat with flag X is written to the section but has
    // no entry. Flag S shows only in the written line, where uninstall="skip" is added.
    EXPECT_EQ(Describe(diskQueue), expandAll(c.diskQueue));
    std::vector<std::string> copyLines;
    // Entries come out by slot and then in map order, and the expected list must follow that. An
    // empty slot adds nothing.
    for (size_t slot = 0; slot < copies.size(); ++slot) {
      for (const auto& [name, record] : copies[slot]) {
        copyLines.push_back(std::to_string(slot) + "|" + name + "|" + record.channel + "|" + record.line);
      }
    }
    // Compared without expanding tokens, because a vkacopy line names the file inside the archive
    // and holds no install path.
    EXPECT_EQ(copyLines, c.copies);
    EXPECT_TRUE(pending.empty());
    // A failed section can stop before its closing target tag, as with the missing base archive,
    // so only a successful one has to parse.
    if (c.code == 0) {
      std::string error;
      EXPECT_TRUE(PatchCompilerTest::ParsesAsXml(PatchCompilerTest::Framed(text), &error)) << error;
    }
  }

  // Counts the calls to Check, which uses it to name both the game folder and the output file of a
  // run.
  int runs_ = 0;
};

// The bodies fix the order of the steps: backup archives, then the hard drive for each channel,
// then base archives, then copy patches. A record leaves the table at the step that takes it, so
// later steps do not write it again. In the base archive case the shared Data/a.dat is written in
// the enUS block and is absent from the deDE one.
TEST_F(DiskPatching, Table) {
  const std::vector<Case> cases = {
      // A shared file taken by the first locale's backup block leaves the table once every locale has
      // been visited, though the last one had no backup archive: the disk never patches it again.
      {.name = "base, enUS with a backup, deDE without",
       .channels = {"base", "enUS", "deDE"},
       .backupSlots = {1},
       .contents = {{"enUS", {"Data/a.dat", "data/B.dat"}}},
       .records = {{"Data/a.dat", "base", "a.ptch", "Data/a.dat", 10, "D"}},
       .hdFiles = {{"Data/a.dat", "base", true, 20}, {"Data/b.dat", "enUS", true, 7}},
       .body = R"(
    <!-- patching HD files with backup-enUS.VKA -->
    <archive origin="root" channel="0" path="$IData\enUS\backup-enUS.VKA">
     <repack_into type="file" conflict="replace"><repack type="patch" input0="Data/a.dat" input1="a.ptch" to="$IData/a.dat" size="20?" /></repack_into>
    </archive>
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <!-- patching HD files for deDE from the hard drive -->
   </target>
)",
       .backupQueue =
           {R"(enUS|a.ptch|      <repack type="patch" input0="Data/a.dat" input1="a.ptch" to="Data/a.dat" size="20?" />)"},
       // The copy map keeps the file the backup archive holds under other case; the patched one left it.
       .copies = {R"(1|Data/b.dat|enUS|      <repack type="vkacopy" input0="Data/b.dat" size="7" />)"}},
      {.name = "the same with velm last",
       .channels = {"base", "enUS", "velm"},
       .backupSlots = {1},
       .contents = {{"enUS", {"Data/a.dat"}}},
       .records = {{"Data/a.dat", "base", "a.ptch", "Data/a.dat", 10, "D"}},
       .hdFiles = {{"Data/a.dat", "base", true, 2}},
       .body = R"(
    <!-- patching HD files with backup-enUS.VKA -->
    <archive origin="root" channel="0" path="$IData\enUS\backup-enUS.VKA">
     <repack_into type="file" conflict="replace"><repack type="patch" input0="Data/a.dat" input1="a.ptch" to="$IData/a.dat" size="10?" /></repack_into>
    </archive>
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <!-- patching HD files for velm from the hard drive -->
   </target>
)",
       .backupQueue =
           {R"(enUS|a.ptch|      <repack type="patch" input0="Data/a.dat" input1="a.ptch" to="Data/a.dat" size="10?" />)"}},
      {.name = "a shared file with two backups: one line, two queue records",
       .channels = {"base", "enUS", "deDE"},
       .backupSlots = {1, 2},
       .contents = {{"enUS", {"a.dat"}}, {"deDE", {"a.dat"}}},
       .records = {{"a.dat", "base", "a.ptch", "old/a.dat", 10, "DN"}},
       .hdFiles = {{"a.dat", "base", true, 4}},
       .body = R"(
    <!-- patching HD files with backup-enUS.VKA -->
    <archive origin="root" channel="0" path="$IData\enUS\backup-enUS.VKA">
     <nonfatal><repack_into type="file" conflict="replace"><repack type="patch" input0="old/a.dat" input1="a.ptch" to="$Ia.dat" size="10?" /></repack_into></nonfatal>
    </archive>
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <!-- patching HD files for deDE from the hard drive -->
   </target>
)",
       .backupQueue =
           {R"(enUS|a.ptch|      <nonfatal><repack type="patch" input0="old/a.dat" input1="a.ptch" to="a.dat" size="10?" /></nonfatal>)",
            R"(deDE|a.ptch|      <nonfatal><repack type="patch" input0="old/a.dat" input1="a.ptch" to="a.dat" size="10?" /></nonfatal>)"},
       // The name differs from the unpatched copy's, so the copies stay.
       .copies = {R"(1|a.dat|enUS|      <repack type="vkacopy" input0="a.dat" size="4" />)",
                  R"(2|a.dat|deDE|      <repack type="vkacopy" input0="a.dat" size="4" />)"}},
      {.name = "a locale block that finds nothing still counts as written",
       .channels = {"base", "enUS", "deDE"},
       .backupSlots = {1, 2},
       .contents = {{"deDE", {"z.dat"}}},
       .records = {{"z.dat", "base", "z.ptch", "z.dat", 1, "D"}},
       .hdFiles = {{"z.dat", "deDE", true, 1}},
       .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <!-- patching HD files for deDE from the hard drive -->
   </target>
)",
       .backupQueue =
           {R"(deDE|z.ptch|      <repack type="patch" input0="z.dat" input1="z.ptch" to="z.dat" size="1?" />)"}},
      {.name = "an empty table", .channels = {"base", "enUS"}, .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
   </target>
)"},
      {.name = "an empty table, universal", .channels = {"base", "enUS"}, .universal = true, .body = R"(
   </target>
)"},
      {.name = "backup archives ignored",
       .channels = {"base", "enUS"},
       .backupSlots = {1},
       .contents = {{"enUS", {"a.dat"}}},
       .records = {{"a.dat", "enUS", "a.ptch", "a.dat", 3, "D"}},
       .hdFiles = {{"a.dat", "enUS", true, 9}},
       .initialCopies = {"1|a.dat"},
       .ignoreBackup = true,
       .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <repack_into type="file" conflict="replace"><repack type="patch" input0="$Ia.dat" input1="a.ptch" to="$Ia.dat" size="3?" /></repack_into>
   </target>
)",
       .copies = {"1|a.dat|old|old line"}},
      {.name = "hard-drive blocks: flags, escaping, queues and copy maps",
       .channels = {"base", "enUS", "deDE"},
       .records = {{"Sub/x y.txt", "enUS", "x&y.ptch", "Sub/x y.txt", 5, "DNS"},
                   {"b.dat", "base", "b.ptch", "b.dat", 3, "DX"},
                   {"c.dat", "base", "c.ptch", "old/c.dat", 4, "D"},
                   {"Odd \"<>\".ini", "deDE", "o.ptch", "Odd \"<>\".ini", 6, "D"},
                   {"in-archive.dat", "base", "i.ptch", "in-archive.dat", 6, "A"}},
       .initialCopies = {"1|Sub/x y.txt", "2|sub/X Y.txt", "1|c.dat", "2|C.DAT", "0|other.dat"},
       .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <repack_into type="file" conflict="replace"><repack type="patch" input0="$Ib.dat" input1="b.ptch" to="$Ib.dat" size="3?" /></repack_into>
    <repack_into type="file" conflict="replace"><repack type="patch" input0="$Iold/c.dat" input1="c.ptch" to="$Ic.dat" size="4?" /></repack_into>
    <!-- patching HD files for enUS from the hard drive -->
    <nonfatal><repack_into type="file" conflict="replace" uninstall="skip"><repack type="patch" input0="$ISub/x y.txt" input1="x&amp;y.ptch" to="$ISub/x y.txt" size="5?" /></repack_into></nonfatal>
    <!-- patching HD files for deDE from the hard drive -->
    <repack_into type="file" conflict="replace"><repack type="patch" input0="$IOdd &quot;&lt;&gt;&quot;.ini" input1="o.ptch" to="$IOdd &quot;&lt;&gt;&quot;.ini" size="6?" /></repack_into>
   </target>
)",
       .remaining = {"in-archive.dat"},
       .diskQueue =
           {R"(base|c.ptch|     <repack type="patch" input0="$Iold/c.dat" input1="c.ptch" to="c.dat" size="4?" />)",
            R"(enUS|x&amp;y.ptch|     <nonfatal><repack type="patch" input0="$ISub/x y.txt" input1="x&amp;y.ptch" to="Sub/x y.txt" size="5?" /></nonfatal>)",
            R"(deDE|o.ptch|     <repack type="patch" input0="$IOdd &quot;&lt;&gt;&quot;.ini" input1="o.ptch" to="Odd &quot;&lt;&gt;&quot;.ini" size="6?" />)"},
       // A shared file leaves every copy map, a locale's only its own.
       .copies = {"0|other.dat|old|old line", "2|sub/X Y.txt|old|old line"}},
      {.name = "secondary path while the uninstall path is empty: backup, disk and base steps",
       .channels = {"base", "enUS"},
       .backupSlots = {1},
       .contents = {{"enUS", {"u2.dat"}}},
       .records = {{"u2.dat", "enUS", "u2.ptch", "u2.dat", 2, "DU"}, {"u5.dat", "enUS", "u5.ptch", "u5.dat", 5, "DBU"}},
       .hdFiles = {{"u2.dat", "enUS", true, 2}},
       .baseArchives = {"enUS"},
       .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <!-- patching HD files from base.VKA -->
    <archive origin="root" channel="0" path="$IData\enUS\base-enUS.VKA">
    </archive>
   </target>
)",
       .copies = {R"(1|u2.dat|enUS|      <repack type="vkacopy" input0="u2.dat" size="2" />)"}},
      {.name = "secondary path while the uninstall path is empty: copy patches",
       .channels = {"base"},
       .records = {{"u4.dat", "base", "u4.ptch", "u4.dat", 4, "DU"},
                   {"c.dat", "base", "c.ptch", "c.dat", 4, "D"},
                   {"arch.dat", "base", "a.ptch", "arch.dat", 4, "DA"},
                   {"fr.dat", "frFR", "f.ptch", "fr.dat", 4, "D"}},
       .universal = true,
       .body = "\n    <!-- copy patching HD files -->\n\t  <repack_into type=\"file\" conflict=\"replace\">\n"
               "\t\t\t<repack type=\"copypatch\" input0_channel1=\"c.ptch\" to=\"$Ic.dat\" size=\"4?\" />\n"
               "\t  </repack_into>\n   </target>\n",
       .remaining = {"arch.dat", "fr.dat"}},
      {.name = "secondary path with an uninstall path",
       .channels = {"base", "enUS"},
       .backupSlots = {1},
       .contents = {{"enUS", {"Uninstall.xml"}}},
       .records = {{"Uninstall.xml", "enUS", "u.ptch", "Uninstall.xml", 1, "DU"},
                   {"Uninstall.exe", "base", "e.ptch", "Uninstall.exe", 2, "DU"}},
       .hdFiles = {{"Uninstall.xml", "enUS", true, 1}},
       .uninstallPath = "\\Users\\me\\Uninstall\\",
       .body = R"(
    <!-- patching HD files with backup-enUS.VKA -->
    <archive origin="root" channel="0" path="$IData\enUS\backup-enUS.VKA">
     <repack_into type="file" conflict="replace"><repack type="patch" input0="Uninstall.xml" input1="u.ptch" to="$UUninstall.xml" size="1?" /></repack_into>
    </archive>
    <!-- patching HD files for base from the hard drive -->
    <repack_into type="file" conflict="replace"><repack type="patch" input0="$UUninstall.exe" input1="e.ptch" to="$UUninstall.exe" size="2?" /></repack_into>
    <!-- patching HD files for enUS from the hard drive -->
   </target>
)",
       .backupQueue =
           {R"(enUS|u.ptch|      <repack type="patch" input0="Uninstall.xml" input1="u.ptch" to="Uninstall.xml" size="1?" />)"},
       .diskQueue =
           {R"(base|e.ptch|     <repack type="patch" input0="$UUninstall.exe" input1="e.ptch" to="Uninstall.exe" size="2?" />)"}},
      {.name = "base archive blocks and the build folder rewrite",
       .channels = {"base", "enUS", "deDE"},
       .records = {{"Data/a.dat", "base", "a.ptch", "Versions\\Base12\\Data\\a.dat", 1, "DB"},
                   {"Mods.dat", "enUS", "m.ptch", "Mods\\Versions\\Base12\\a.dat", 2, "DBS"},
                   {"n.dat", "deDE", "n.ptch", "Versions\\Base", 3, "DBN"}},
       .initialCopies = {"1|mods.DAT", "2|Data/a.dat", "1|keep.dat"},
       .baseArchives = {"enUS", "deDE"},
       .sourceBaseBuild = "34",
       .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
    <!-- patching HD files for deDE from the hard drive -->
    <!-- patching HD files from base.VKA -->
    <archive origin="root" channel="0" path="$IData\enUS\base-enUS.VKA">
     <repack_into type="file" conflict="replace"><repack type="patch" input0="Versions\Base34\Data\a.dat" input1="a.ptch" to="$IData/a.dat" size="1?" /></repack_into>
     <repack_into type="file" conflict="replace" uninstall="skip"><repack type="patch" input0="Mods\Versions\Base34\a.dat" input1="m.ptch" to="$IMods.dat" size="2?" /></repack_into>
    </archive>
    <!-- patching HD files from base.VKA -->
    <archive origin="root" channel="0" path="$IData\deDE\base-deDE.VKA">
     <nonfatal><repack_into type="file" conflict="replace"><repack type="patch" input0="Versions\Base" input1="n.ptch" to="$In.dat" size="3?" /></repack_into></nonfatal>
    </archive>
   </target>
)",
       .baseQueue =
           {R"(enUS|a.ptch|     <repack type="patch" input0="Versions\Base12\Data\a.dat" input1="a.ptch" to="Data/a.dat" size="1?" />)",
            R"(enUS|m.ptch|     <repack type="patch" input0="Mods\Versions\Base12\a.dat" input1="m.ptch" to="Mods.dat" size="2?" />)",
            R"(deDE|a.ptch|     <repack type="patch" input0="Versions\Base12\Data\a.dat" input1="a.ptch" to="Data/a.dat" size="1?" />)",
            R"(deDE|n.ptch|     <nonfatal><repack type="patch" input0="Versions\Base" input1="n.ptch" to="n.dat" size="3?" /></nonfatal>)"},
       .copies = {"1|keep.dat|old|old line"}},
      {.name = "a missing base archive ends the section with its error",
       .channels = {"base", "enUS"},
       .records = {{"m.dat", "enUS", "m.ptch", "m.dat", 1, "DB"}},
       .body = R"(
    <!-- patching HD files for base from the hard drive -->
    <!-- patching HD files for enUS from the hard drive -->
)",
       .remaining = {"m.dat"},
       .code = 3},
      {.name = "a disk record of a channel outside the list",
       .channels = {"base"},
       .records = {{"fr.dat", "frFR", "f.ptch", "fr.dat", 1, "D"}},
       .body = "\n    <!-- patching HD files for base from the hard drive -->\n    <!-- copy patching HD files -->\n"
               "\t  <repack_into type=\"file\" conflict=\"replace\">\n\t  </repack_into>\n   </target>\n",
       .remaining = {"fr.dat"}},
  };
  // The checks are EXPECTs, so a failing case does not keep the later ones from running.
  for (const Case& c : cases) Check(c);
}

// Checks the message and the action, where the table case for the same failure compares only the
// code.
TEST_F(DiskPatching, MissingBaseArchiveNamesIt) {
  PatchCompiler::ChannelList channels;
  // Here the locale sits in slot 0, which holds base in the table cases; the failure is expected
  // all the same.
  snprintf(channels.codes[0], 5, "enUS");
  PatchFileTable table;
  // Patch and source names can stay unset, since the section stops at the missing archive before
  // it writes a line for the record.
  PatchFileRecord record("enUS");
  record.isDiskFile = true;
  record.fromBaseArchive = true;
  table.emplace("a.dat", record);
  HdFileSet hdFiles;
  PatchCompiler::BackupCopyMaps copies;
  PatchCompiler::PendingRepackList pending;
  // These stand in the places of the backup, base and disk queues, in that order.
  PatchCompiler::PatchLineQueue a, b, d;
  PatchCompilerTest::SectionCapture capture(Temp("missing.txt"));
  // Nothing here creates this folder, so the base archive cannot be found.
  const std::string installPath = ToInstallerPath(Temp("none/"));
  const InstallerStatus status = PatchCompiler::WriteDiskFilePatches(
      capture.Writer(), installPath, channels, installPath, PatchCompiler::BackupAvailableFlags{}, table, hdFiles,
      pending, copies, a, b, d, PatchCommand());
  EXPECT_EQ(status.code, 3);
  // The message is expected to name the archive relative to the install path. Building it with the
  // same formatter keeps the test independent of the localized wording.
  EXPECT_EQ(status.message,
            FormatLocalizedString("{File%sNotFound} {ContactTechSupport}", "Data\\enUS\\base-enUS.VKA"));
  EXPECT_EQ(status.action.code, kActionFileOperation);
}

// A record whose line would pass 4,095 characters fails the section with an error naming it; the
// other lines are written.
TEST_F(DiskPatching, OverlongLineFailsTheSection) {
  PatchCompiler::ChannelList channels;
  snprintf(channels.codes[0], 5, "base");
  PatchFileTable table;
  // The name goes into both input0 and to, which makes 8,000 characters before the rest of the
  // line is counted.
  const std::string longName(4000, 'l');
  for (const std::string& key : {std::string("short.dat"), longName}) {
    PatchFileRecord record("base");
    record.isDiskFile = true;
    record.patchName = "p";
    record.altSourceName = key;
    table.emplace(key, record);
  }
  HdFileSet hdFiles;
  PatchCompiler::BackupCopyMaps copies;
  PatchCompiler::PendingRepackList pending;
  PatchCompiler::PatchLineQueue a, b, d;
  PatchCompilerTest::SectionCapture capture(Temp("long.txt"));
  // The install path is only text here: neither record comes from a base archive, and a disk patch
  // line does not need its file to exist.
  const InstallerStatus status = PatchCompiler::WriteDiskFilePatches(capture.Writer(), "\\G\\", channels, "\\G\\",
                                                                     PatchCompiler::BackupAvailableFlags{}, table,
                                                                     hdFiles, pending, copies, a, b, d, PatchCommand());
  const std::string text = capture.Text();
  EXPECT_EQ(status.code, 3);
  // Looks for a few letters only, so the test does not require the message to carry the whole
  // 4,000-character name.
  EXPECT_NE(status.message.find("llll"), std::string::npos);
  // Shows that the error is held until the end and does not cost the other record its line.
  EXPECT_NE(text.find("input0=\"\\G\\short.dat\""), std::string::npos);
  EXPECT_EQ(text.find(longName), std::string::npos);
  ASSERT_EQ(d.size(), 1u);  // only the short one is queued
}

}  // namespace
