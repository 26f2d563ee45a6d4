// The installed archives channel by channel over fixture installs: which channels a patch serves,
// which data archives must be there, and what the installed patch archives at or above the patch's
// slot carry over into the archives being rebuilt.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Foundation/InstallPaths.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "PatchCompiler/PatchArchiveAnalysis.h"
#include "PatchCompiler/PatchLists.h"
#include "Repack/VKAWrappers.h"
#include "Support/ProductTree.h"

using PatchCompilerTest::ArchiveFile;
using PatchCompilerTest::ProductTree;
using PatchCompilerTest::ProductTreeOptions;

namespace {

// Key, channel, the archive holding the data, migration (M) and delete-marker (D) flags, size; in
// table order.
std::string Dump(const PatchFileTable& table) {
  std::string out;
  for (const auto& [key, r] : table) {
    // A record with no archive to read from has a null archiveName, which prints as an empty
    // field.
    out += key + "|" + r.channelCode + "|" + (r.archiveName != nullptr ? r.archiveName : "") + "|" +
           (r.isMigration ? "M" : "") + (r.isDeleteMarker ? "D" : "") + "|" + std::to_string(r.expectedSize) + "\n";
  }
  return out;
}

// An archive of one file and delete markers written by the archive library.
bool WriteArchiveWithMarkers(const std::string& path, const ArchiveFile& file, const std::vector<std::string>& markers) {
  CreateArchiveParams params;
  InitCreateArchiveParams(&params);
  ArchiveHandle archive = 0;
  if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) return false;
  IOUnit* unit = nullptr;
  bool ok = SFileCreateFile(archive, file.name.c_str(), uint32_t(file.data.size()), 0, &unit) &&
            SFileWriteFile(unit, file.data.data(), uint32_t(file.data.size()));
  // The call stands before the && so that it runs even when the write failed, and its own result
  // still counts. The markers and the close below keep the same order, so the archive is closed
  // whatever went wrong after it was created.
  if (unit != nullptr) ok = IOUnit::Release(unit) && ok;
  for (const std::string& marker : markers) ok = SFileCreateDeleteMarker(archive, marker.c_str()) && ok;
  return SFileCloseArchive(archive) && ok;
}

std::set<std::string> Channels(const PatchCompiler::ChannelList& list) {
  std::set<std::string> codes;
  for (const auto& code : list.codes) {
    // Unused slots hold an empty string, so the first one ends the list. The set drops the order,
    // so a test that cares about it reads the codes directly.
    if (code[0] == '\0') break;
    codes.insert(code);
  }
  return codes;
}

// Fixture for scans of installed archives. It clears the remembered state before and after each
// test, inside the base fixture's own setup and teardown, so a test starts without the language
// list or flags of the one before.
class PatchArchiveAnalysis : public PatchCompilerTest::PatchCompilerFixture {
 protected:
  void SetUp() override {
    PatchCompilerFixture::SetUp();
    Forget();
  }
  void TearDown() override {
    Forget();
    PatchCompilerFixture::TearDown();
  }
  // The language list, the data archive count and the compiler state outlive the calls that fill
  // them, so a tree changed in the middle of a test is only seen after this.
  static void Forget() {
    PatchCompiler::ReleaseInstalledLanguages();
    ResetBaseDataArchiveCountForTesting();
    PatchCompiler::ResetForTesting();
  }
  // Adds a file of the patch itself, as it looks before a scan: no delete marker and its source
  // not yet located, so the scan has to fill in the archive and the size.
  static void AddRecord(PatchFileTable& table, const char* key, const char* channel) {
    PatchFileRecord record(channel);
    record.isDeleteMarker = false;
    record.sourceLocated = false;
    record.sourceName = key;
    record.altSourceName = key;
    table.emplace(key, record);
  }
};

// A channel is served when a record names it, when its base archive is installed or, for a tools
// patch, when its language is installed at all. deDE is installed throughout but has no record, so
// it shows up only through the second and third rule.
TEST_F(PatchArchiveAnalysis, ChannelsAreTheRecordsLocalesWithBaseArchivesOrAllForTools) {
  ProductTree tree = MakeTree("game", {2, 0, {"enUS", "deDE"}, ""});
  PatchFileTable table;
  AddRecord(table, "a.txt", "base");
  AddRecord(table, "b.txt", "enUS");
  PatchCompiler::ChannelList codes;
  ASSERT_FALSE(PatchCompiler::GetInstalledLanguages(codes, tree.InstallPath(), table).IsError());
  EXPECT_EQ(Channels(codes), (std::set<std::string>{"base", "enUS"}));
  EXPECT_STREQ(codes.codes[0], "base");
  // The list stays for the rest of the write, whatever a later call passes.
  PatchFileTable empty;
  ASSERT_FALSE(PatchCompiler::GetInstalledLanguages(codes, tree.InstallPath(), empty).IsError());
  EXPECT_EQ(Channels(codes), (std::set<std::string>{"base", "enUS"}));

  // Without this the remembered list would come back and the new base archive would go unnoticed.
  Forget();
  ASSERT_TRUE(tree.AddArchive("Data\\deDE\\base-deDE.VKA"));
  ASSERT_FALSE(PatchCompiler::GetInstalledLanguages(codes, tree.InstallPath(), table).IsError());
  EXPECT_EQ(Channels(codes), (std::set<std::string>{"base", "enUS", "deDE"}));

  Forget();
  // Taking the base archive away again leaves the tools flag as the only reason for deDE, and the
  // table passed below is empty as well.
  ASSERT_TRUE(std::filesystem::remove(tree.At("Data\\deDE\\base-deDE.VKA")));
  GetPatchCompilerState().toolsPatch = true;
  ASSERT_FALSE(PatchCompiler::GetInstalledLanguages(codes, tree.InstallPath(), empty).IsError());
  EXPECT_EQ(Channels(codes), (std::set<std::string>{"base", "enUS", "deDE"}));
}

TEST_F(PatchArchiveAnalysis, RequiredDataArchivesMustOpenOptionalOnesNeedNot) {
  ProductTree tree = MakeTree("game", {2, 0, {"enUS"}, ""});
  ASSERT_TRUE(std::filesystem::remove(tree.At("Data\\enUS\\murmet-enUS.VKA")));
  PatchFileTable table;
  PatchCommand command;
  // No "Data\ambrel.VKA" at all: the base pass is fine.
  EXPECT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  InstallerStatus status = PatchCompiler::ScanChannelArchives("enUS", tree.InstallPath(), table, command);
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.action.code, kActionFileOperation);
  EXPECT_NE(status.message.find("murmet-enUS.VKA"), std::string::npos) << status.message;
  EXPECT_EQ(status.message.find("Data"), std::string::npos) << status.message;
}

// The patch index is zero-based, so 2 stands for patch-3.VKA. withPatch3 chooses between adding
// patch-3 and patch-5, and records holds the expected Dump text.
struct CarryCase {
  const char* name;
  int patchIndex;
  bool withPatch3;
  std::string records;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CarryCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class CarryOver : public PatchArchiveAnalysis, public ::testing::WithParamInterface<CarryCase> {};

// Sizes tell which copy won: shared.txt has 1 byte in patch, 3 in patch-3 and 4 in patch-4, and 4
// is expected in each case because an older copy doesn't replace a newer one. With index 2, patch
// and patch-2 lie below the slot, so a.txt and b.txt don't appear.
TEST_P(CarryOver, NewestArchiveFirstDownToThePatchSlot) {
  const CarryCase& c = GetParam();
  ProductTree tree = MakeTree("game", {1, 0, {}, ""});
  ASSERT_TRUE(tree.AddArchive("Data\\patch.VKA", {{"a.txt", "a", 0}, {"shared.txt", "1", 0}}));
  ASSERT_TRUE(tree.AddArchive("Data\\patch-2.VKA", {{"b.txt", "bb", 0}}));
  if (c.withPatch3) {
    ASSERT_TRUE(tree.AddArchive("Data\\patch-3.VKA", {{"c.txt", "ccc", 0}, {"shared.txt", "333", 0}}));
  } else {
    ASSERT_TRUE(tree.AddArchive("Data\\patch-5.VKA", {{"e.txt", "eeeee", 0}}));
  }
  ASSERT_TRUE(tree.AddArchive("Data\\patch-4.VKA",
                              {{"d.txt", "dddd", 0}, {"shared.txt", "four", 0}, {"mine.txt", "m", 0}}));
  PatchFileTable table;
  // This file belongs to the patch, so the scan fills in its archive and size but doesn't mark it
  // as a migration.
  AddRecord(table, "mine.txt", "base");
  PatchCommand command;
  command.patchIndex = c.patchIndex;
  ASSERT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  // The record of the patch itself was found in the newest archive holding it.
  EXPECT_EQ(Dump(table), c.records);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, CarryOver,
    ::testing::Values(
        CarryCase{"PatchIndex3", 2, true,
                  "c.txt|base|Data\\patch-3.VKA|M|3\n"
                  "d.txt|base|Data\\patch-4.VKA|M|4\n"
                  "mine.txt|base|Data\\patch-4.VKA||1\n"
                  "shared.txt|base|Data\\patch-4.VKA|M|4\n"},
        CarryCase{"PatchIndex0WalksAll", 0, true,
                  "a.txt|base|Data\\patch.VKA|M|1\n"
                  "b.txt|base|Data\\patch-2.VKA|M|2\n"
                  "c.txt|base|Data\\patch-3.VKA|M|3\n"
                  "d.txt|base|Data\\patch-4.VKA|M|4\n"
                  "mine.txt|base|Data\\patch-4.VKA||1\n"
                  "shared.txt|base|Data\\patch-4.VKA|M|4\n"},
        // patch-3 missing: the walk covers 5 and 4 and stops at patch-2.
        CarryCase{"GapAtPatch3", 2, false,
                  "d.txt|base|Data\\patch-4.VKA|M|4\n"
                  "e.txt|base|Data\\patch-5.VKA|M|5\n"
                  "mine.txt|base|Data\\patch-4.VKA||1\n"
                  "shared.txt|base|Data\\patch-4.VKA|M|4\n"}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

// The walk meets patch-4 first, so the marker for old.txt is in the table before patch-3 is read,
// and the copy there is passed over. The marker is carried on as a delete record with no archive,
// size 0 and no migration flag.
TEST_F(PatchArchiveAnalysis, ADeleteMarkerHidesTheOlderCopy) {
  ProductTree tree = MakeTree("game", {1, 0, {}, ""});
  ASSERT_TRUE(tree.AddArchive("Data\\patch-3.VKA", {{"old.txt", "old", 0}}));
  ASSERT_TRUE(WriteArchiveWithMarkers(tree.At("Data\\patch-4.VKA"), {"keep.txt", "k", 0}, {"old.txt"}));
  PatchFileTable table;
  PatchCommand command;
  command.patchIndex = 2;
  ASSERT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  EXPECT_EQ(Dump(table),
            "keep.txt|base|Data\\patch-4.VKA|M|1\n"
            "old.txt|base||D|0\n");
}

TEST_F(PatchArchiveAnalysis, AFileThePatchDeletesStaysDeleted) {
  ProductTree tree = MakeTree("game", {1, 0, {}, ""});
  ASSERT_TRUE(tree.AddArchive("Data\\patch.VKA", {{"Interface\\gone.blp", "gone", 0}, {"Interface\\kept.blp", "k", 0}}));
  PatchCompiler::MemoryListLoader lists("Patch.VKA");
  // The D: line puts a delete record in the table before the scan starts. It holds against the
  // copy in patch.VKA, while kept.blp, which the list doesn't name, is carried over. The table
  // keys have forward slashes although the list and the archive use backslashes.
  lists.SetList("patch.lst", "D:Interface\\gone.blp;base\r\n");
  PatchFileTable table;
  ASSERT_FALSE(PatchCompiler::ReadPatchList(table, lists).IsError());
  PatchCommand command;
  ASSERT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  EXPECT_EQ(Dump(table),
            "Interface/gone.blp|base||D|0\n"
            "Interface/kept.blp|base|Data\\patch.VKA|M|1\n");
}

TEST_F(PatchArchiveAnalysis, AnArchivesSpecialFilesNeverMigrate) {
  ProductTree tree = MakeTree("game", {1, 0, {}, ""});
  ASSERT_TRUE(tree.AddArchive("Data\\patch.VKA", {{"a.txt", "a", 0}}));
  {
    // The writer gave the archive its name list and attributes.
    VKAArchive archive;
    ASSERT_FALSE(archive.Open(tree.At("Data\\patch.VKA").c_str(), 1000, 0).IsError());
    // Declared after the archive, so it is destroyed first; both are gone at the end of the block,
    // before the scan opens the same archive.
    VKAFile listfile;
    ASSERT_FALSE(listfile.Open("(listfile)", archive.GetHandle()).IsError());
  }
  PatchFileTable table;
  PatchCommand command;
  ASSERT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  EXPECT_EQ(Dump(table), "a.txt|base|Data\\patch.VKA|M|1\n");
}

TEST_F(PatchArchiveAnalysis, FixFontsBlanksTheFontsOfTheFontArchives) {
  ProductTree tree = MakeTree("game", {1, 0, {}, ""});
  std::vector<ArchiveFile> fonts;
  for (const char* name : {"Fonts\\FZBWJW.TTF", "Fonts\\FZJZJW.TTF", "Fonts\\FZLBJW.TTF", "Fonts\\FZXHJW.TTF",
                           "Fonts\\FZXHLJW.ttf"}) {
    fonts.push_back({name, std::string(3000, 'f'), 0});
  }
  // The tree's own font archive is replaced by one holding the fonts.
  ASSERT_TRUE(std::filesystem::remove(tree.At("Data\\lettrin.VKA")));
  ASSERT_TRUE(tree.AddArchive("Data\\lettrin.VKA", fonts));
  PatchFileTable table;
  PatchCommand command;
  GetPatchCompilerState().fixFonts = true;
  ASSERT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  VKAArchive archive;
  ASSERT_FALSE(archive.Open(tree.At("Data\\lettrin.VKA").c_str(), 1000, 0).IsError());
  Kestrune::Util::Buffer<0, uint8_t> data;
  ASSERT_FALSE(VKAFile::LoadFileWithFlags("Fonts\\FZXHLJW.ttf", archive.GetHandle(), data).IsError());
  // The font keeps its length of 3000 bytes but each byte is now zero. The archive was opened
  // after the scan, so this reads what the scan left on disk.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data), data.size), std::string(3000, '\0'));
}

TEST_F(PatchArchiveAnalysis, AUniversalPatchOpensNoPatchArchive) {
  ProductTree tree = MakeTree("game", {1, 0, {}, ""});
  ASSERT_TRUE(tree.AddArchive("Data\\patch.VKA", {{"a.txt", "a", 0}}));
  PatchFileTable table;
  AddRecord(table, "a.txt", "base");
  PatchCommand command;
  // With this flag the record for a.txt keeps an empty archive and size 0, although patch.VKA
  // holds a file of that name.
  command.universal = true;
  ASSERT_EQ(PatchCompiler::ScanChannelArchives("base", tree.InstallPath(), table, command).code, StatusOk);
  // Neither carried over nor found in the patch archive.
  EXPECT_EQ(Dump(table), "a.txt|base|||0\n");
}

TEST_F(PatchArchiveAnalysis, ScanAllChannelsServesEveryChannelOfTheList) {
  ProductTree tree = MakeTree("game", {2, 0, {"enUS"}, ""});
  ASSERT_TRUE(tree.AddArchive("Data\\patch.VKA", {{"base.txt", "b", 0}}));
  ASSERT_TRUE(tree.AddArchive("Data\\enUS\\patch-enUS.VKA", {{"locale.txt", "ll", 0}}));
  PatchFileTable table;
  // The two records bring enUS and base into the channel list. Neither file is in an installed
  // archive, so both stay unlocated, while base.txt and locale.txt are carried over under the
  // channel whose patch archive holds them.
  AddRecord(table, "x.txt", "enUS");
  AddRecord(table, "y.txt", "base");
  PatchCommand command;
  ASSERT_EQ(PatchCompiler::ScanAllChannels(tree.InstallPath(), table, command).code, StatusOk);
  EXPECT_EQ(Dump(table),
            "base.txt|base|Data\\patch.VKA|M|1\n"
            "locale.txt|enUS|Data\\enUS\\patch-enUS.VKA|M|2\n"
            "x.txt|enUS|||0\n"
            "y.txt|base|||0\n");
}

}  // namespace
