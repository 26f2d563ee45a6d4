// The compiler's records and small shared operations: status merging, records built from channel
// texts, the order of the file table, lookups, the split of unlocated records, the archive-name pool
// and the channel rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/InstallerState.h"
#include "Foundation/SymbolTable.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Support/ProductTree.h"

using namespace PatchCompiler;
using PatchCompilerTest::PatchCompilerFixture;

namespace {

// Adds no state of its own: the name groups the tests, and googletest builds a new instance for
// each, so members of the fixture carry nothing from one test to the next.
class PatchCompilerStateTest : public PatchCompilerFixture {};

// KeepWorstStatus merges a step into the running status in place. Code and message come from the
// step when its code is at least the running one; the action is judged apart and is taken only
// while the running status has none. So 3 "a" merged with 3 "b" gives message "b" but keeps the
// file action.
TEST_F(PatchCompilerStateTest, MergeKeepsTheWorstAndTheFirstAction) {
  struct Case {
    const char* name;
    InstallerStatus running;
    InstallerStatus step;
    int code;
    const char* message;
    int action;
  };
  // The two actions differ so that each row shows whose action survived the merge.
  const InstallerStatus::Action fileAction(kActionFileOperation, "");
  const InstallerStatus::Action diskAction(kActionDiskSpace, "");
  const std::vector<Case> cases = {
      {"a lower step changes nothing", InstallerStatus(3, "a", fileAction), InstallerStatus(2, "w", diskAction), 3, "a",
       kActionFileOperation},
      {"an equal step's message wins", InstallerStatus(3, "a", fileAction), InstallerStatus(3, "b", diskAction), 3, "b",
       kActionFileOperation},
      {"the action is taken while none is set", InstallerStatus(0, "", InstallerStatus::Action()),
       InstallerStatus(3, "b", diskAction), 3, "b", kActionDiskSpace},
      {"a warning over success", InstallerStatus(), InstallerStatus(2, "w", InstallerStatus::Action()), 2, "w",
       kActionNone},
  };
  for (const Case& c : cases) {
    // A copy, since the merge writes to its first argument and the row is const.
    InstallerStatus running = c.running;
    KeepWorstStatus(running, c.step);
    EXPECT_EQ(running.code, c.code) << c.name;
    EXPECT_EQ(running.message, c.message) << c.name;
    EXPECT_EQ(running.action.code, c.action) << c.name;
  }
}

// The constructor takes at most four characters as the channel, and the rest as the view only if a
// separator follows them. "base/Interface" gives "base" and "Interface\", with a backslash added
// at the end; "enUS_Data" has no separator after "enUS", so its view stays empty.
TEST_F(PatchCompilerStateTest, RecordsFromChannelTexts) {
  struct Case {
    const char* text;
    const char* channel;
    const char* view;
  };
  for (const Case& c : std::vector<Case>{{"enUS\\Data", "enUS", "Data\\"},
                                         {"base\\Interface", "base", "Interface\\"},
                                         {"base/Interface", "base", "Interface\\"},
                                         {"enUS_Data", "enUS", ""},
                                         {"enUS", "enUS", ""},
                                         {"xy", "xy", ""},
                                         {"", "", ""}}) {
    const PatchFileRecord record(c.text);
    EXPECT_STREQ(record.channelCode, c.channel) << c.text;
    EXPECT_EQ(record.viewName, c.view) << c.text;
    // These three hold whatever the text was, even an empty one. The tests below set only the
    // fields they need and rely on these starting values.
    EXPECT_TRUE(record.sourceLocated);
    EXPECT_TRUE(record.isDeleteMarker);
    EXPECT_EQ(record.archiveName, nullptr);
  }
}

TEST_F(PatchCompilerStateTest, TableOrdersByExtensionThenPathIgnoringCase) {
  PatchFileTable table;
  // "c" before "Dir.x/noext" shows that case is ignored, as "D" comes before "c" in byte order.
  // "a.dbc" after "b.blp" shows that the extension outranks the path.
  for (const char* key : {"a.dbc", "b.blp", "A.BLP", "a.blp", "Dir.x/noext", "c"}) {
    PatchFileRecord record("base");
    record.patchName = key;
    table.emplace(key, record);
  }
  std::vector<std::string> order;
  for (const auto& [key, record] : table) order.push_back(record.patchName);
  // No extension first ("Dir.x/noext" has none: the dot is not in its last component), then blp
  // (A.BLP and a.blp are equal keys in insertion order), then dbc.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "Dir.x/noext", "A.BLP", "a.blp", "b.blp", "a.dbc"}));
}

TEST_F(PatchCompilerStateTest, LookupsBySeparatorsCaseAndChannel) {
  PatchFileTable table;
  PatchFileRecord disk("enUS");
  disk.isDiskFile = true;
  table.emplace("Sub/File.blp", disk);
  PatchFileRecord first("enUS");
  first.patchName = "first";
  table.emplace("Sub/File.blp", first);
  PatchFileRecord base("base");
  base.patchName = "base";
  // Equal to the key of the two enUS records despite its case, so all three sit under one key and
  // only the channel tells them apart.
  table.emplace("sub/file.BLP", base);

  // The path matches across slash direction and case. Of the last argument only the channel
  // counts, in any case: the view after it does not hinder the match.
  auto found = FindRecord(table, "SUB\\file.blp", "ENUS\\view");
  // ASSERT rather than EXPECT, because the next line dereferences the iterator and must not run on
  // end().
  ASSERT_NE(found, table.end());
  EXPECT_TRUE(found->second.isDiskFile);  // the first of the channel in insertion order
  found = FindRecord(table, "Sub\\File.blp", "base");
  ASSERT_NE(found, table.end());
  EXPECT_EQ(found->second.patchName, "base");
  // No fallback to base here, although a base record has this path; FindHdEntryForChannel below
  // does fall back.
  EXPECT_EQ(FindRecord(table, "Sub/File.blp", "deDE"), table.end());

  // True because of the record named "first": the other enUS record is a disk file, and the last
  // check of this test shows that those do not count.
  EXPECT_TRUE(HasChannelRecords(table, "enUS"));
  EXPECT_FALSE(HasChannelRecords(table, "ENUS"));  // case counts here
  EXPECT_FALSE(HasChannelRecords(table, "deDE"));
  PatchFileTable onlyDisk;
  onlyDisk.emplace("x.txt", disk);
  EXPECT_FALSE(HasChannelRecords(onlyDisk, "enUS"));
}

TEST_F(PatchCompilerStateTest, SplitOffUnlocatedRecords) {
  PatchFileTable from;
  PatchFileTable to;
  const char* archive = InternArchiveName("Data\\patch.VKA");
  PatchFileRecord located("base");
  located.archiveName = archive;
  from.emplace("a.txt", located);
  // sourceLocated is still true from the constructor; what makes this record unlocated for the
  // split is its null archiveName.
  PatchFileRecord unlocated("base");
  unlocated.patchName = "new";
  from.emplace("b.txt", unlocated);
  // No archive name either, but a migration record stays in its table.
  PatchFileRecord migration("base");
  migration.isMigration = true;
  from.emplace("c.txt", migration);
  // Also without an archive name, yet it stays because the split is asked for "base" only.
  PatchFileRecord other("enUS");
  from.emplace("d.txt", other);
  std::set<std::string> names;
  // Moves matching records from the first table to the second, and gathers the archive names of
  // the channel's located records in the set.
  SplitOffUnlocatedRecords(from, to, names, "base");
  EXPECT_EQ(names, (std::set<std::string>{"Data\\patch.VKA"}));
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to.begin()->first, "b.txt");
  EXPECT_EQ(to.begin()->second.patchName, "new");
  EXPECT_EQ(from.size(), 3u);
  EXPECT_EQ(from.count("b.txt"), 0u);
}

TEST_F(PatchCompilerStateTest, HdEntriesOfAChannelOrBase) {
  HdFileSet set;
  HdFile de;
  de.path = "Readme.txt";
  strcpy(de.channelCode, "deDE");
  set.insert(de);
  HdFile base;
  base.path = "readme.TXT";
  strcpy(base.channelCode, "base");
  set.insert(base);
  // No entry is enUS, so the deDE one is passed over and the base one serves in its place.
  auto found = FindHdEntryForChannel(set, "README.txt", "enus");
  ASSERT_NE(found, set.end());
  EXPECT_STREQ(found->channelCode, "base");
  found = FindHdEntryForChannel(set, "README.txt", "DEDE");
  ASSERT_NE(found, set.end());
  EXPECT_STREQ(found->channelCode, "deDE");  // the first of the two in insertion order
  EXPECT_EQ(FindHdEntryForChannel(set, "Other.txt", "deDE"), set.end());
}

TEST_F(PatchCompilerStateTest, PoolKeepsNamesWholeAtStableAddresses) {
  const char* first = InternArchiveName("Data\\patch.VKA");
  EXPECT_EQ(InternArchiveName("Data\\patch.VKA"), first);
  // The pool compares names byte by byte, unlike the file table, so another case is another entry
  // with its own address.
  const char* upper = InternArchiveName("DATA\\PATCH.VKA");
  EXPECT_NE(upper, first);
  // Far more than 8,192 bytes of names, and one name longer than that on its own: each comes back
  // whole, and the first addresses still hold their names.
  std::vector<std::pair<std::string, const char*>> interned;
  // About 21,000 characters in all: name 7 has 32 of them, name 599 has 36.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "Data\\locale-folder-" + std::to_string(i) + "\\patch-" + std::to_string(i) + ".VKA";
    interned.emplace_back(name, InternArchiveName(name.c_str()));
  }
  const std::string huge(10000, 'n');
  const char* hugeName = InternArchiveName(huge.c_str());
  EXPECT_EQ(std::string(hugeName), huge);
  // Checked only after the last new name went in, since growth of the pool could disturb just the
  // addresses given out before it.
  for (const auto& [name, address] : interned) {
    EXPECT_EQ(std::string(address), name);
    EXPECT_EQ(InternArchiveName(name.c_str()), address);
  }
  EXPECT_STREQ(first, "Data\\patch.VKA");
  EXPECT_STREQ(upper, "DATA\\PATCH.VKA");
}

TEST_F(PatchCompilerStateTest, ChannelRuleAndTrashNames) {
  struct Case {
    const char* channel;
    bool plain;      // neither flag
    bool localized;  // localized only
    bool velm;       // velm only
  };
  // An empty channel passes under every flag setting tried. "bases" and "velmx" count as
  // localized, so the whole text is compared and not its first four characters.
  for (const Case& c : std::vector<Case>{{"", true, true, true},
                                         {"base", true, false, false},
                                         {"velm", false, false, true},
                                         {"enUS", false, true, false},
                                         {"bases", false, true, false},
                                         {"velmx", false, true, false}}) {
    EXPECT_EQ(IsChannelRuleAllowed(false, false, c.channel), c.plain) << c.channel;
    EXPECT_EQ(IsChannelRuleAllowed(true, false, c.channel), c.localized) << c.channel;
    EXPECT_EQ(IsChannelRuleAllowed(false, true, c.channel), c.velm) << c.channel;
  }
  EXPECT_TRUE(IsTrashOrTemporary("Data\\x.Temporary"));
  EXPECT_TRUE(IsTrashOrTemporary("a/b.TRASH"));
  // The ending must be the last component's whole extension, dot included: a folder's does not
  // count, nor a bare "Temporary", nor a longer "Trashes".
  EXPECT_FALSE(IsTrashOrTemporary("a.Trash/file"));
  EXPECT_FALSE(IsTrashOrTemporary("Temporary"));
  EXPECT_FALSE(IsTrashOrTemporary("a.Trashes"));
}

TEST_F(PatchCompilerStateTest, QualifiedNamesOnlyInChainMode) {
  // Set before the first check, which so shows that a folder alone adds no prefix while the chain
  // mode is unset.
  GetPatchCompilerState().componentFolder = "LoF.Mac.3";
  EXPECT_EQ(QualifyPatchName("patch.lst"), "patch.lst");
  GetInstallerState().patchChainMode = 2;
  EXPECT_EQ(QualifyPatchName("patch.lst"), "LoF.Mac.3\\patch.lst");
  // A name that already has the prefix comes back unchanged, so qualifying twice does no harm.
  EXPECT_EQ(QualifyPatchName("LoF.Mac.3\\patch.lst"), "LoF.Mac.3\\patch.lst");
}

TEST_F(PatchCompilerStateTest, DescribeFileOperationOncePerExtension) {
  // Matches no extension used here, so the first call has something to report. The caller keeps
  // this string between calls, and each reported extension replaces it.
  std::string last = "<none>";
  std::string message;
  EXPECT_TRUE(DescribeFileOperation(false, "blp", last, "Data\\patch-2.VKA", message));
  EXPECT_NE(message.find("patch-2.VKA"), std::string::npos);
  // Emptied so that the check after the next call proves that a refused call writes no message.
  message.clear();
  EXPECT_FALSE(DescribeFileOperation(false, "BLP", last, "Data\\patch-2.VKA", message));
  EXPECT_TRUE(message.empty());
  EXPECT_TRUE(DescribeFileOperation(true, "dbc", last, "Data\\patch-2.VKA", message));
}

// The install log's title: the spans are its only markup; the product name and the versions are text.
TEST_F(PatchCompilerStateTest, VersionTitleEscapesItsTexts) {
  // The ampersand and the angle brackets together would show double escaping: "<" must become
  // "&lt;", not "&amp;lt;".
  GetInstallerProductData().Define("ProductName", "Lands & <Seas>");
  PatchCompilerState& state = GetPatchCompilerState();
  state.sourceVersion = "1.0";
  state.targetVersion = "2.0 \"beta\"";
  EXPECT_EQ(FormatVersionTitle(),
            "Lands &amp; &lt;Seas&gt; (<span class=\"ver\">1.0</span> - <span class=\"ver\">2.0 &quot;beta&quot;</span>)");
  // A tools patch adds "Tools" after the product name and shows the target version alone, though
  // sourceVersion is still set.
  state.toolsPatch = true;
  EXPECT_EQ(FormatVersionTitle(), "Lands &amp; &lt;Seas&gt; Tools (<span class=\"ver\">2.0 &quot;beta&quot;</span>)");
}

}  // namespace
