// The patch lists read into the compiler's tables: list texts against the resulting records, paths
// that would leave the install folder refused with their list, archive and line, and the lists read
// from a real patch archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "PatchCompiler/PatchLists.h"
#include "Repack/VKAWrappers.h"
#include "Support/ProductTree.h"

using PatchCompiler::MemoryListLoader;
using ::testing::HasSubstr;

namespace {

// One line per record in table order: key, channel, view, source, alternative source, patch data,
// flags, size. Flags: L located, N nonfatal, M migration, D delete marker, B base archive, H disk
// file, K no backup, S uninstall folder, U skip uninstall.
std::string Dump(const PatchFileTable& table) {
  // Records go out in the order the table yields them, and records whose keys match apart from
  // case each get their own line, so the expected text pins both count and order.
  std::string out;
  for (const auto& [key, r] : table) {
    std::string flags;
    if (r.sourceLocated) flags += 'L';
    if (r.nonfatal) flags += 'N';
    if (r.isMigration) flags += 'M';
    if (r.isDeleteMarker) flags += 'D';
    if (r.fromBaseArchive) flags += 'B';
    if (r.isDiskFile) flags += 'H';
    if (r.noBackup) flags += 'K';
    if (r.useSecondaryPath) flags += 'S';
    if (r.skipUninstall) flags += 'U';
    // Empty fields still leave their separators, so a delete record without view, sources or patch
    // data reads "Data/gone.blp|base|||||LD|0".
    out += key + "|" + r.channelCode + "|" + r.viewName + "|" + r.sourceName + "|" + r.altSourceName + "|" +
           r.patchName + "|" + flags + "|" + std::to_string(r.expectedSize) + "\n";
  }
  return out;
}

// Lines follow the set's own order, which is not the list's: the DiskFiles case lists
// Uninstall.exe first and expects it last.
std::string Dump(const HdFileSet& set) {
  std::string out;
  for (const HdFile& file : set) out += file.path + "|" + file.channelCode + "\n";
  return out;
}

// One run of ReadPatchLists: the list texts by file name, the add-on level passed in, and the two
// Dump texts the run must give. An empty `records` means that no line of the lists may leave a
// record behind.
struct ListCase {
  const char* name;
  std::map<std::string, std::string> lists;  // "revert.lst" and "hdfiles.lst" default to empty
  int addOnLevel;
  std::string records;
  std::string hdFiles;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ListCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class PatchListsTable : public ::testing::TestWithParam<ListCase> {};

// Reads the lists of one case from memory and compares the whole table and the whole disk file set
// as text, so an extra record fails the case just as a missing one does.
TEST_P(PatchListsTable, RecordsAsListed) {
  const ListCase& c = GetParam();
  MemoryListLoader loader("Patch.VKA");
  // A missing revert.lst or hdfiles.lst makes the read fail, so both start out empty. The loop
  // over the case's own lists must come after these lines, so that a case such as RevertCaseRules
  // puts its text in place of the empty one.
  loader.SetList("revert.lst", "");
  loader.SetList("hdfiles.lst", "");
  for (const auto& [name, text] : c.lists) loader.SetList(name, text);
  // Only this patch data name has a size. BaseWithoutTarget uses it and therefore ends in 7, while
  // the cases naming other patch data end in 0.
  loader.SetPatchDataSize("a.blp.patch", 7);
  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames names;
  InstallerStatus status = PatchCompiler::ReadPatchLists(c.addOnLevel, table, hdFiles, names, loader);
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_EQ(Dump(table), c.records);
  EXPECT_EQ(Dump(hdFiles), c.hdFiles);
  // Each record must point back to the loader its list came from. Delete records are left out of
  // the check; their expected lines show no source and no patch data to fetch.
  for (const auto& [key, record] : table) {
    if (!record.isDeleteMarker) {
      EXPECT_EQ(record.listArchive, static_cast<const void*>(&loader)) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PatchListsTable,
    ::testing::Values(
        ListCase{"BaseWithoutTarget", {{"patch.lst", "Data\\a.blp;a.blp.patch;base\r\n"}}, 0,
                 "Data/a.blp|base||Data/a.blp|Data/a.blp|a.blp.patch||7\n", ""},
        ListCase{"NoBackup", {{"patch.lst", "Data\\b.txt;Patches\\b.patch;enUS\\nobackup"}}, 0,
                 "Data/b.txt|enUS||Data/b.txt|Data/b.txt|Patches/b.patch|K|0\n", ""},
        ListCase{"NoBackupIsCaseSensitive", {{"patch.lst", "b.txt;b.patch;enUS/NoBackup"}}, 0,
                 "b.txt|enUS|NoBackup\\|b.txt|NoBackup/b.txt|b.patch||0\n", ""},
        ListCase{"View", {{"patch.lst", "UI\\x.dbc;x.patch;base\\Interface"}}, 0,
                 "UI/x.dbc|base|Interface\\|UI/x.dbc|Interface/UI/x.dbc|x.patch||0\n", ""},
        ListCase{"TargetPath", {{"patch.lst", "old.txt;p;base;New\\n.txt"}}, 0,
                 "New/n.txt|base||old.txt|old.txt|p||0\n", ""},
        ListCase{"RunOnceAnyCase", {{"patch.lst", "kfg\\RUNONCE.kfg;r;base\nKFG\\RunOnce.kfgx;r;base"}}, 0,
                 "kfg/RUNONCE.kfg|base||kfg/RUNONCE.kfg|kfg/RUNONCE.kfg|r|U|0\n"
                 "KFG/RunOnce.kfgx|base||KFG/RunOnce.kfgx|KFG/RunOnce.kfgx|r||0\n",
                 ""},
        // Delete keys are in '/' form like every other key, with or without a view.
        ListCase{"DeleteLines", {{"patch.lst", "D:Data\\gone.blp;base\nD:x.blp;enUS\\Views\nD:y.blp"}}, 0,
                 "Data/gone.blp|base|||||LD|0\n"
                 "Views/x.blp|enUS|Views\\||||LD|0\n"
                 "y.blp||||||LD|0\n",
                 ""},
        ListCase{"IgnoredLines", {{"patch.lst", "X:foo;bar;base\r\na\r\n\r\nd:lower;base\nZ:\n"}}, 0, "", ""},
        ListCase{"Utf8Names", {{"patch.lst", "Donn\xc3\xa9" "es\\\xe2\x82\xac.txt;p;base"}}, 0,
                 "Donn\xc3\xa9" "es/\xe2\x82\xac.txt|base||Donn\xc3\xa9" "es/\xe2\x82\xac.txt|Donn\xc3\xa9"
                 "es/\xe2\x82\xac.txt|p||0\n",
                 ""},
        // Level 1 reads the lists of levels 2 and 3 only.
        ListCase{"AddOnLevel1",
                 {{"patch.lst", "one.txt;p;base\ntwo.txt;p;base\nthree.txt;p;base\nTWO.TXT;p;enUS"},
                  {"ambrelonly.lst", "one.txt"},
                  {"ambrel2only.lst", "two.txt"},
                  {"ambrel3only.lst", "Three.txt"}},
                 1, "one.txt|base||one.txt|one.txt|p||0\n", ""},
        ListCase{"AddOnLevel3ReadsNone",
                 {{"patch.lst", "one.txt;p;base"}, {"ambrelonly.lst", "one.txt"}, {"ambrel3only.lst", "one.txt"}}, 3,
                 "one.txt|base||one.txt|one.txt|p||0\n", ""},
        // The path must match the view-qualified source with its case; the channel ignores case.
        ListCase{"RevertCaseRules",
                 {{"patch.lst", "f.dbc;p;enUS\\V\ng.dbc;p;enUS\\V\nh.dbc;p;deDE"},
                  {"revert.lst", "V\\f.dbc;ENUS\nv\\g.dbc;enUS\nh.dbc;frFR"}},
                 0,
                 "f.dbc|enUS|V\\|f.dbc|V/f.dbc|p|B|0\n"
                 "g.dbc|enUS|V\\|g.dbc|V/g.dbc|p||0\n"
                 "h.dbc|deDE||h.dbc|h.dbc|p||0\n",
                 ""},
        // The channel of a disk file is matched whole and with its case; optional.lst only touches
        // disk files; the uninstall folder's names count at the root only.
        ListCase{"DiskFiles",
                 {{"patch.lst", "Uninstall.exe;u;base\nSub\\Uninstall.exe;u;base\nh.txt;h;enUS\nn.txt;n;base"},
                  {"hdfiles.lst", "Uninstall.exe;base\nSub\\Uninstall.exe;base\nh.txt;ENUS\nn.txt;base "},
                  {"optional.lst", "h.txt\nUninstall.exe\nSub\\Uninstall.exe"}},
                 0,
                 "Sub/Uninstall.exe|base||Sub/Uninstall.exe|Sub/Uninstall.exe|u|NH|0\n"
                 "Uninstall.exe|base||Uninstall.exe|Uninstall.exe|u|NHS|0\n"
                 "h.txt|enUS||h.txt|h.txt|h||0\n"
                 "n.txt|base||n.txt|n.txt|n||0\n",
                 "h.txt|ENUS\nn.txt|base\nSub/Uninstall.exe|base\nUninstall.exe|base\n"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// Two reads into the same table add up. The second path differs from the first only in case, yet
// it neither replaces the first record nor is dropped.
TEST(PatchLists, TwoArchivesListingOneFileLeaveTwoRecordsInOrder) {
  MemoryListLoader first("patch-a.VKA");
  MemoryListLoader second("patch-b.VKA");
  for (MemoryListLoader* loader : {&first, &second}) {
    loader->SetList("revert.lst", "");
    loader->SetList("hdfiles.lst", "");
  }
  first.SetList("patch.lst", "Data\\a.blp;first;base");
  second.SetList("patch.lst", "data\\A.BLP;second;base");
  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames names;
  EXPECT_FALSE(PatchCompiler::ReadPatchLists(0, table, hdFiles, names, first).IsError());
  EXPECT_FALSE(PatchCompiler::ReadPatchLists(0, table, hdFiles, names, second).IsError());
  ASSERT_EQ(table.size(), 2u);
  // The record of the archive read first must come first, and listArchive tells the two apart,
  // since each patch data name belongs to its own archive.
  auto it = table.begin();
  EXPECT_EQ(it->second.patchName, "first");
  EXPECT_EQ(it->second.listArchive, static_cast<const void*>(&first));
  ++it;
  EXPECT_EQ(it->second.patchName, "second");
  EXPECT_EQ(it->second.listArchive, static_cast<const void*>(&second));
}

// Leaves out one list at a time and checks the error as well as what the table and the uninstall
// names hold afterwards, which fixes the order in which the lists are read.
TEST(PatchLists, RequiredListsMissingFailAndOptionalOnesDoNot) {
  struct Case {
    const char* missing;
    bool fails;
  };
  for (const Case& c : {Case{"patch.lst", true}, Case{"revert.lst", true}, Case{"hdfiles.lst", true},
                        Case{"optional.lst", false}}) {
    MemoryListLoader loader("Patch.VKA");
    for (const char* name : {"patch.lst", "revert.lst", "hdfiles.lst", "optional.lst"}) {
      // The same text serves for every list. In patch.lst it makes exactly one record, so a table
      // size of 1 shows that patch.lst was read before the failure.
      if (std::string(name) != c.missing) loader.SetList(name, "a.txt;p;base");
    }
    PatchFileTable table;
    HdFileSet hdFiles;
    UninstallFolderNames names;
    InstallerStatus status = PatchCompiler::ReadPatchLists(0, table, hdFiles, names, loader);
    EXPECT_EQ(status.IsError(), c.fails) << c.missing;
    if (c.fails) {
      EXPECT_THAT(status.message, HasSubstr(c.missing));
      EXPECT_EQ(status.action.code, 108) << c.missing;
    }
    // What patch.lst added before a later list failed stays.
    EXPECT_EQ(table.size(), std::string(c.missing) == "patch.lst" ? 0u : 1u) << c.missing;
    // Uninstall names are added only once hdfiles.lst was read.
    EXPECT_EQ(names.size(), c.fails ? 0u : 2u) << c.missing;
  }
}

struct RefusedCase {
  const char* list;
  std::string text;
  int addOnLevel;
  unsigned line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.list << " line " << c.line; }

class RefusedListPaths : public ::testing::TestWithParam<RefusedCase> {};

// Puts the bad text in one list, leaves the required others empty, and checks that the message
// names the list, the archive and the line.
TEST_P(RefusedListPaths, FailWithListArchiveAndLine) {
  const RefusedCase& c = GetParam();
  MemoryListLoader loader("Data\\Patch-7.VKA");
  for (const char* name : {"patch.lst", "revert.lst", "hdfiles.lst"}) loader.SetList(name, "");
  loader.SetList(c.list, c.text);
  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames names;
  InstallerStatus status;
  std::vector<std::string> deletes;
  // delete.lst has its own reader with its own output, so it cannot go through ReadPatchLists.
  // Both branches fill the same status, and the checks below serve both.
  if (std::string(c.list) == "delete.lst")
    status = PatchCompiler::ReadDeleteList(deletes, loader);
  else
    status = PatchCompiler::ReadPatchLists(c.addOnLevel, table, hdFiles, names, loader);
  ASSERT_EQ(status.code, StatusError);
  EXPECT_THAT(status.message, HasSubstr(std::string(" ") + c.list + " "));
  EXPECT_THAT(status.message, HasSubstr("Data\\Patch-7.VKA"));
  EXPECT_THAT(status.message, HasSubstr("line " + std::to_string(c.line) + "."));
  // A refused list may leave records from its earlier lines, such as ok.txt ahead of the bad
  // second line. Those must lie inside the install folder too, both by key and by alternative
  // source; delete records have no alternative source, hence the test for empty.
  for (const auto& [key, record] : table) {
    EXPECT_TRUE(PatchCompiler::IsContainedListPath(key)) << key;
    if (!record.altSourceName.empty()) {
      EXPECT_TRUE(PatchCompiler::IsContainedListPath(record.altSourceName));
    }
  }
  for (const HdFile& file : hdFiles) EXPECT_TRUE(PatchCompiler::IsContainedListPath(file.path)) << file.path;
}

// Paths are judged by where they end up: "sub/../../x" goes down one folder and up two, so it
// leaves the root. A view is checked as part of the path. The zero-byte case passes its length of
// 14, because otherwise the text would end after "a", a line too short to be refused. The last
// byte cases cover control characters and malformed UTF-8: a byte that never occurs, an overlong
// form, a surrogate and a cut-off sequence. This suite has no name generator, so its tests are
// numbered by position.
INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedListPaths,
    ::testing::Values(RefusedCase{"patch.lst", "ok.txt;p;base\r\n..\\evil.txt;p;base", 0, 2},
                      RefusedCase{"patch.lst", "a.txt;p;base;\\Windows\\x.dll", 0, 1},
                      RefusedCase{"patch.lst", "a.txt;p;base;C:\\x.dll", 0, 1},
                      RefusedCase{"patch.lst", "a.txt;p;base;sub/../../x", 0, 1},
                      RefusedCase{"patch.lst", "a.txt;p;base\\..\\..", 0, 1},
                      RefusedCase{"patch.lst", "a.txt;p;base/\\abs", 0, 1},
                      RefusedCase{"patch.lst", "\n\nD:..\\x;base", 0, 3},
                      RefusedCase{"patch.lst", "D:/etc/passwd;base", 0, 1},
                      RefusedCase{"patch.lst", "D:x;base\\..", 0, 1},
                      RefusedCase{"patch.lst", "D:;base", 0, 1},
                      RefusedCase{"patch.lst", std::string("a\0b.txt;p;base", 14), 0, 1},
                      RefusedCase{"patch.lst", "a\tb.txt;p;base", 0, 1},
                      RefusedCase{"patch.lst", "a\x7f.txt;p;base", 0, 1},
                      RefusedCase{"patch.lst", "a\xc2\x85.txt;p;base", 0, 1},
                      RefusedCase{"patch.lst", "a\xff.txt;p;base", 0, 1},
                      RefusedCase{"patch.lst", "a\xc0\xaf.txt;p;base", 0, 1},
                      RefusedCase{"patch.lst", "a\xed\xa0\x80.txt;p;base", 0, 1},
                      RefusedCase{"patch.lst", "a\xe2\x82.txt;p;base", 0, 1},
                      RefusedCase{"ambrel3only.lst", "ok.txt\n..\\x", 0, 2},
                      RefusedCase{"revert.lst", "..\\r.txt;base", 0, 1},
                      RefusedCase{"hdfiles.lst", "/abs.txt;base", 0, 1},
                      RefusedCase{"optional.lst", "ok\r\n..", 0, 2},
                      RefusedCase{"delete.lst", "F:..\\..", 0, 1},
                      RefusedCase{"delete.lst", "ok\r\n\r\n/abs", 0, 3}));

// Line ends are stripped, and blank lines and the single "x" are dropped. Unlike patch.lst keys,
// the remaining lines keep their backslashes and the "F:" prefix.
TEST(PatchLists, DeleteListKeepsLinesOfTwoCharactersOrMoreAsWritten) {
  MemoryListLoader loader;
  loader.SetList("delete.lst", "Data\\old.VKA\r\n\r\nx\nF:Interface\\Old\n");
  // The entry already in the vector must survive, which shows that the reader appends and does not
  // clear its output.
  std::vector<std::string> list{"kept"};
  EXPECT_EQ(PatchCompiler::ReadDeleteList(list, loader).code, StatusOk);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "Data\\old.VKA", "F:Interface\\Old"}));

  // A loader without delete.lst gives an error, not an empty result.
  MemoryListLoader empty;
  EXPECT_TRUE(PatchCompiler::ReadDeleteList(list, empty).IsError());
}

class PatchListsArchive : public PatchCompilerTest::PatchCompilerFixture {};

// The same reading as above, but through a handle to an archive written to disk, so that list
// texts and patch data sizes come from real archive entries.
TEST_F(PatchListsArchive, ListsAndPatchDataSizesComeFromThePatchArchive) {
  const std::string path = Temp("Patch.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(
      path, {{"patch.lst", "Data\\a.blp;Patches\\a.blp.patch;base\r\nD:Data\\b.blp;base\r\n", 0},
             {"revert.lst", "Data\\a.blp;base\r\n", 0},
             {"hdfiles.lst", "", 0},
             {"delete.lst", "Data\\old.VKA\r\n", 0},
             {"Patches\\a.blp.patch", "12345", 0}}));
  VKAArchive archive;
  ASSERT_FALSE(archive.Open(path.c_str(), 1000, 0).IsError());
  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames names;
  InstallerStatus status = PatchCompiler::ReadPatchLists(0, table, hdFiles, names, archive.GetHandle());
  EXPECT_EQ(status.code, StatusOk) << status.message;
  // The 5 is the length of the stored patch data "12345", and the B comes from the matching line
  // in revert.lst. The delete record keeps size 0.
  EXPECT_EQ(Dump(table),
            "Data/a.blp|base||Data/a.blp|Data/a.blp|Patches/a.blp.patch|B|5\n"
            "Data/b.blp|base|||||LD|0\n");
  // With a handle instead of a loader, listArchive holds the handle value itself.
  EXPECT_EQ(table.begin()->second.listArchive, reinterpret_cast<const void*>(archive.GetHandle()));

  std::vector<std::string> deletes;
  // This call passes neither loader nor handle, yet must find delete.lst in the archive opened
  // above, which is still in scope here.
  EXPECT_EQ(PatchCompiler::ReadDeleteList(deletes).code, StatusOk);
  EXPECT_EQ(deletes, std::vector<std::string>{"Data\\old.VKA"});
}

// The real archive must fail just as the memory loader does, with action code 108 for the absent
// revert.lst, and the record from patch.lst, read earlier, stays in the table.
TEST_F(PatchListsArchive, AnArchiveWithoutRevertListFailsWithTheOpenError) {
  const std::string path = Temp("Patch.VKA");
  ASSERT_TRUE(PatchCompilerTest::WriteArchive(path, {{"patch.lst", "a.txt;p;base", 0}, {"hdfiles.lst", "", 0}}));
  VKAArchive archive;
  ASSERT_FALSE(archive.Open(path.c_str(), 1000, 0).IsError());
  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames names;
  InstallerStatus status = PatchCompiler::ReadPatchLists(0, table, hdFiles, names, archive.GetHandle());
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.action.code, 108);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
