/*
 * Checks how component descriptions, small XML texts, are turned into records of program,
 * component, version and path. The XML parser is tested first on plain strings, then the three
 * readers that fetch such a text from a bundle, from an archive or from an offset inside a file.
 * Every reader gets a record list that it must replace, and the tests reuse one list across calls
 * to see that nothing is left over. The size limit is tested at its exact edge for bundles and
 * offset files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Shared/Version/ComponentDescription.h"
#include "Shared/Version/Support/DetectionFixture.h"
#include "Shared/Version/Support/ExecutableWriter.h"

using namespace Version;
using DetectionTest::Description;

namespace {

// An expected record in plain text; the codes are converted with ProductCode before they are
// compared.
struct Expected {
  std::string program, component, version;
};

// Compares the records in order, and all of them must carry the same path.
void ExpectRecords(const ComponentRecordList& records, const std::vector<Expected>& expected, const std::string& path) {
  // Fatal, because the loop indexes records by the expected count. It leaves this helper only; the
  // calling test carries on.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(SameFourCharCode(records[i].program, ProductCode(expected[i].program))) << i << " " << records[i].program.ToString();
    EXPECT_TRUE(SameFourCharCode(records[i].component, ProductCode(expected[i].component))) << i;
    EXPECT_EQ(records[i].version, expected[i].version) << i;
    EXPECT_EQ(records[i].path, path);
  }
}

TEST(ComponentXmlTest, DescriptionTable) {
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
    // Also checked when ok is false: a record completed before the XML breaks stays in the list.
    std::vector<Expected> records;
  };
  // Finding no component is still a success, with an empty list; failure is kept for text that
  // does not parse. Codes are cut to four characters, so "LoFX1" becomes "LoFX", while versions
  // are kept as written, even with surrounding blanks.
  const Case cases[] = {
      {"two components in order",
       "<list><component><product>LoF</product><name>Game</name><version>2.0.1.17</version></component>"
       "<x><component><product>LoFT</product><name>enUS</name><version>9</version></component></x></list>",
       true,
       {{"LoF", "Game", "2.0.1.17"}, {"LoFT", "enUS", "9"}}},
      {"the root is a component", "<component><product>Velm</product><name>Mac</name><version>1</version></component>",
       true, {{"Velm", "Mac", "1"}}},
      {"HX2 reads as H2", Description("HX2", "1Plr", "3"), true, {{"H2", "1Plr", "3"}}},
      {"codes keep four characters", Description("LoFX1", "enUSX", "1"), true, {{"LoFX", "enUS", "1"}}},
      {"a version split by a line break keeps its last piece",
       "<component><product>LoF</product><version>\n2.0</version></component>", true, {{"LoF", "", "2.0"}}},
      {"a version is not trimmed", Description("LoF", "Game", " 1 "), true, {{"LoF", "Game", " 1 "}}},
      {"missing children give empty fields", "<component/>", true, {{"", "", ""}}},
      {"attributes do not count", "<component product=\"LoF\"><name>Game</name></component>", true, {{"", "Game", ""}}},
      {"no component at all", "<root><product>LoF</product></root>", true, {}},
      {"names are case-sensitive", "<Component><product>LoF</product></Component>", true, {}},
      {"malformed after a record keeps it",
       "<r><component><product>LoF</product></component><component><product>X</r>", false, {{"LoF", "", ""}}},
      {"empty text", "", false, {}},
      {"not XML", "LoF Game 1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentRecordList records;
    EXPECT_EQ(ParseComponentXml(&records, "/some/path", c.xml), c.ok);
    ExpectRecords(records, c.records, "/some/path");
  }
}

TEST(ComponentXmlTest, SplitArchivePath) {
  std::string archive, folder;
  EXPECT_FALSE(SplitArchivePath("", archive, folder));
  ASSERT_TRUE(SplitArchivePath("/a/x.VKA", archive, folder));
  EXPECT_EQ(archive, "/a/x.VKA");
  EXPECT_EQ(folder, "");
  // The first '#' separates archive and folder; any later one belongs to the folder name.
  ASSERT_TRUE(SplitArchivePath("/a/x.VKA#Folder#More", archive, folder));
  EXPECT_EQ(archive, "/a/x.VKA");
  EXPECT_EQ(folder, "Folder#More");
}

class DescriptionFilesTest : public DetectionTest::DetectionFixture {};

TEST_F(DescriptionFilesTest, BundleDescription) {
  const std::string bundle = BundleWithDescription("Game.app", Description("LoF", "Game", "2.0.1.17"));
  // The list starts with an unrelated record, so a reader that appended instead of replacing would
  // yield two.
  ComponentRecordList records{ComponentRecord("X", "Y", "z", "w")};
  ASSERT_TRUE(DecodeBundleComponent(bundle, records));
  ExpectRecords(records, {{"LoF", "Game", "2.0.1.17"}}, bundle);

  // A data file under other letter case is found as well.
  Write("Other.app/contents/RESOURCES/kestrunecomponent.xml", Description("Tool", "Mac", "5"));
  ASSERT_TRUE(DecodeBundleComponent(At("Other.app"), records));
  ExpectRecords(records, {{"Tool", "Mac", "5"}}, At("Other.app"));

  // Missing, a folder in the file's place, a malformed file: false with the list emptied.
  EXPECT_FALSE(DecodeBundleComponent(At("Missing.app"), records));
  EXPECT_TRUE(records.empty());
  // Makes a folder with the description's name, so the path exists but cannot be read as a file.
  Folder("Dir.app/Contents/Resources/KestruneComponent.xml");
  EXPECT_FALSE(DecodeBundleComponent(At("Dir.app"), records));
  BundleWithDescription("Bad.app", "<component>");
  EXPECT_FALSE(DecodeBundleComponent(At("Bad.app"), records));
}

// A description the user may only read is still read. The check runs in a child without root's
// right to open any file for writing.
TEST_F(DescriptionFilesTest, ReadOnlyBundleIsDetected) {
  const std::string bundle = BundleWithDescription("Game.app", Description("LoF", "Game", "7"));
  const std::string file = bundle + "/Contents/Resources/KestruneComponent.xml";
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  // The child may run as another user, who must be able to pass through the test's root folder to
  // reach the file.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // The statement runs in a child process, so giving up root does not affect the other tests. The
  // group is changed before the user, because without root the group could no longer be changed.
  // Exit code 0 means the description was read, 1 that it was not, 2 that the rights could not be
  // dropped and 3 that the file was still writable.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        if (FILE* probe = fopen(file.c_str(), "r+")) {
          fclose(probe);
          _exit(3);  // the file is writable after all: the check would prove nothing
        }
        ComponentRecordList records;
        _exit(DecodeBundleComponent(bundle, records) && records.size() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(DescriptionFilesTest, DescriptionsAbove1MiBAreNotRead) {
  // Just at the limit a (padded) description is read; one byte more and it is not.
  std::string xml = Description("LoF", "Game", "1");
  // Pads with blanks, which XML allows after the root element, so the text stays valid and only
  // its size changes.
  xml.resize(kMaxDescriptionSize, ' ');
  ComponentRecordList records;
  ASSERT_TRUE(DecodeBundleComponent(BundleWithDescription("Fits.app", xml), records));
  EXPECT_EQ(records.size(), 1u);
  xml.push_back(' ');
  EXPECT_FALSE(DecodeBundleComponent(BundleWithDescription("Big.app", xml), records));
  EXPECT_TRUE(records.empty());

  // The text is still one byte over the limit, so this shows that the archive reader applies the
  // limit too.
  Archive("big.VKA", {{"KestruneComponent.xml", xml}});
  EXPECT_FALSE(DecodeArchiveComponent(At("big.VKA"), records));
}

TEST_F(DescriptionFilesTest, ArchiveDescription) {
  // One archive for four cases: a description at the top, one in a folder, one followed by a NUL
  // and junk, and an empty one. Entry names use a backslash between folder and file.
  const std::string archive = Archive("x.VKA", {{"KestruneComponent.xml", Description("Velm", "base", "12")},
                                                {"Folder\\KestruneComponent.xml", Description("H2", "enUS", "3")},
                                                {"Nul\\KestruneComponent.xml", Description("H2", "deDE", "4") + std::string(1, '\0') + "junk"},
                                                {"Empty\\KestruneComponent.xml", ""}});
  ComponentRecordList records;
  ASSERT_TRUE(DecodeArchiveComponent(archive, records));
  ExpectRecords(records, {{"Velm", "base", "12"}}, archive);
  ASSERT_TRUE(DecodeArchiveComponent(archive + "#Folder", records));
  // The record keeps the path as it was given, with the '#' part, so two folders of one archive
  // stay distinct.
  ExpectRecords(records, {{"H2", "enUS", "3"}}, archive + "#Folder");
  // The text ends at its first NUL.
  ASSERT_TRUE(DecodeArchiveComponent(archive + "#Nul", records));
  ExpectRecords(records, {{"H2", "deDE", "4"}}, archive + "#Nul");

  EXPECT_FALSE(DecodeArchiveComponent(archive + "#Empty", records));
  EXPECT_FALSE(DecodeArchiveComponent(archive + "#Missing", records));
  EXPECT_FALSE(DecodeArchiveComponent(At("none.VKA"), records));
  EXPECT_FALSE(DecodeArchiveComponent(Write("plain.VKA", "not an archive"), records));
  EXPECT_FALSE(DecodeArchiveComponent("", records));
  EXPECT_TRUE(records.empty());
  // Every way out closed the archive.
  EXPECT_EQ(SFileFindOpenArchive(archive.c_str()), ArchiveHandle{0});
}

// Builds a file of a four-byte offset followed by body. The offset counts from the start of the
// file, so body itself begins at 4.
std::string WithOffset(uint32_t offset, const std::string& body) {
  std::string out;
  DetectionTest::Put32(out, offset, false);
  return out + body;
}

TEST_F(DescriptionFilesTest, OffsetDescription) {
  const std::string xml = Description("LoF", "Game", "8");
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // In the first row the text starts at 10: 4 bytes of offset and 6 of "gapgap". In the third the
  // file is just 4 bytes long, so offset 4 leaves no text. The largest 32-bit offset would wrap
  // round if a length were added to it in 32 bits.
  const Case cases[] = {
      {"text after a gap, ended by NUL", WithOffset(10, "gapgap" + xml + std::string(1, '\0') + "<junk"), true},
      {"text running to the end of the file", WithOffset(4, xml), true},
      {"offset at the end of the file", WithOffset(4, ""), false},
      {"offset beyond the file", WithOffset(1000, xml), false},
      {"offset far beyond the file", WithOffset(0xFFFFFFFFu, xml), false},
      {"file shorter than its offset field", std::string("\x04\x00", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("offset.bin", c.bytes);
    ComponentRecordList records;
    EXPECT_EQ(DecodeOffsetComponent(path, records), c.ok);
    // The records are compared for the successful rows only; for the others the return value is
    // the whole check.
    if (c.ok) ExpectRecords(records, {{"LoF", "Game", "8"}}, path);
  }
  ComponentRecordList records;
  EXPECT_FALSE(DecodeOffsetComponent(At("missing.bin"), records));

  // A text longer than a description may be, without a NUL, is not read.
  std::string big = xml;
  big.resize(kMaxDescriptionSize + 1, ' ');
  EXPECT_FALSE(DecodeOffsetComponent(Write("big.bin", WithOffset(4, big)), records));
  // The limit applies to the text and not to the file: with its offset field this file is 4 bytes
  // longer than the limit and is still read.
  big.resize(kMaxDescriptionSize);
  EXPECT_TRUE(DecodeOffsetComponent(Write("fits.bin", WithOffset(4, big)), records));
}

}  // namespace
