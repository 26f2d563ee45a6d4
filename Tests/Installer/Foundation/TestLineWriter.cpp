/*
 * Drives LineWriter against real files and compares the bytes on disk with those handed in. Text
 * collects in a buffer and reaches the file when the buffer fills, on Flush, on Close or in the
 * destructor, so the tests look at the file between calls as well as at the end. The failure tests
 * provoke write errors in a child process under a file size limit. The last two send a SymbolTable
 * through the writer, checking its line layout and that the output parses back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "Foundation/LineWriter.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/SymbolTableFiles.h"
#include "FoundationTestSupport.h"

namespace {

using FoundationTest::TempFolder;

class LineWriterTest : public TempFolder {
 protected:
  // A failed stat gives the largest 64-bit value, so a missing file cannot pass for an empty one
  // of size 0.
  uint64_t SizeOf(const std::string& name) const {
    struct stat st;
    return stat(At(name).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
  }
};

// The file's size after each write shows when the buffer went out.
TEST_F(LineWriterTest, BatchesUntilTheBufferIsFull) {
  // With a 4096-byte buffer, 4095 bytes stay in memory and one more sends out the full block. A
  // write of 5000 goes out whole, leaving no remainder behind. After 100 buffered bytes a write of
  // 4000 does not fit, so all 4100 reach the file, and the next 10 wait for Close.
  const struct {
    const char* name;
    std::vector<size_t> writes;
    std::vector<uint64_t> sizesAfter;
  } cases[] = {
      {"exact", {4096}, {4096}},
      {"oneShort", {4095, 1}, {0, 4096}},
      {"straightThrough", {5000}, {5000}},
      {"longAfterBuffered", {100, 4000, 10}, {0, 4100, 4100}},
      {"fillsInSteps", {2048, 2047, 1, 1}, {0, 0, 4096, 4096}},
  };
  for (const auto& c : cases) {
    LineWriter writer;
    ASSERT_FALSE(writer.Create(At(c.name).c_str()).IsError());
    std::string expected;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // Each write uses its own letter, so blocks swapped or lost show up in the final comparison.
      const std::string text(c.writes[i], static_cast<char>('a' + i));
      expected += text;
      EXPECT_FALSE(writer.Write(text).IsError());
      EXPECT_EQ(SizeOf(c.name), c.sizesAfter[i]) << c.name << " write " << i;
      EXPECT_LE(writer.GetBufferedSize(), LineWriter::kBufferSize);
    }
    EXPECT_FALSE(writer.Close().IsError());
    EXPECT_EQ(Get(c.name), expected) << c.name;
  }
}

TEST_F(LineWriterTest, LinesEndWithCrLfAndOpenAppends) {
  Put("log.txt", "existing\r\n");
  LineWriter writer;
  ASSERT_FALSE(writer.Open(At("log.txt").c_str()).IsError());
  EXPECT_FALSE(writer.WriteLine("one").IsError());
  EXPECT_FALSE(writer.WriteLine("").IsError());
  EXPECT_FALSE(writer.Flush().IsError());
  EXPECT_EQ(Get("log.txt"), "existing\r\none\r\n\r\n");
  // Buffered after the flush, so it reaches the file with the Close further down.
  EXPECT_FALSE(writer.WriteLine("two").IsError());
  // The destructor closes and flushes.
  {
    LineWriter scoped;
    ASSERT_FALSE(scoped.Create(At("scoped.txt").c_str()).IsError());
    scoped.WriteLine("kept");
  }
  EXPECT_EQ(Get("scoped.txt"), "kept\r\n");
  writer.Close();
  EXPECT_EQ(Get("log.txt"), "existing\r\none\r\n\r\ntwo\r\n");

  LineWriter missing;
  EXPECT_EQ(missing.Open(At("missing.txt").c_str()).code, StatusError);
  EXPECT_FALSE(missing.IsOpen());
}

TEST_F(LineWriterTest, WriterWithoutAFileKeepsWhatFitsAndSucceeds) {
  LineWriter writer;
  // Without a file there is nowhere to empty the buffer: the first 3000 bytes fit, the second
  // write fills the rest, and the excess is dropped without an error.
  EXPECT_FALSE(writer.Write(std::string(3000, 'x')).IsError());
  EXPECT_FALSE(writer.Write(std::string(3000, 'y')).IsError());
  EXPECT_EQ(writer.GetBufferedSize(), LineWriter::kBufferSize);
  EXPECT_FALSE(writer.Flush().IsError());
  EXPECT_FALSE(writer.Close().IsError());
}

// A failing write below the writer: the buffered text is dropped and the error reported.
TEST_F(LineWriterTest, FailedWriteReportsAndEmptiesTheBuffer) {
  const std::string path = At("limited.txt");
  // The limit applies to a whole process, hence the child. The first 4096 bytes just reach it and
  // succeed; the next 100 are merely buffered, so their failure surfaces in Close. The table dump
  // makes 100 lines of 57 bytes (50 up to the value, 5 for it, 2 for the line end), 5700 in total
  // and past the limit.
  EXPECT_EXIT(
      {
        FoundationTest::LimitFileSize(4096);
        LineWriter writer;
        CHILD_CHECK(!writer.Create(path.c_str()).IsError());
        CHILD_CHECK(!writer.Write(std::string(4096, 'a')).IsError());
        CHILD_CHECK(!writer.Write(std::string(100, 'b')).IsError());
        InstallerStatus closing = writer.Close();
        CHILD_CHECK(closing.code == StatusError);
        CHILD_CHECK(closing.action.code == kActionWriteFailed);
        CHILD_CHECK(!writer.IsOpen());
        LineWriter straight;
        CHILD_CHECK(!straight.Create((path + "2").c_str()).IsError());
        CHILD_CHECK(straight.Write(std::string(5000, 'c')).code == StatusError);
        CHILD_CHECK(straight.GetBufferedSize() == 0);
        // A table dump through a failing writer reports the failure of its writes.
        SymbolTable table;
        for (int i = 0; i < 100; ++i) table.Define(("key" + std::to_string(i)).c_str(), "value");
        LineWriter dump;
        CHILD_CHECK(!dump.Create((path + "3").c_str()).IsError());
        CHILD_CHECK(table.Dump(dump).code == StatusError);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Get("limited.txt"), std::string(4096, 'a'));
}

// Once a block is lost, the file has a hole: every later write and the close fail, even when the disk
// takes bytes again, and nothing more reaches the file. A new file starts clean.
TEST_F(LineWriterTest, WritesAfterAFailedBlockWriteFail) {
  const std::string path = At("holed.txt");
  // The limit is lifted halfway so that the errors after it come from the writer's memory of the
  // lost block, not from the disk. Close reports the loss too, and the next Create forgets it.
  EXPECT_EXIT(
      {
        FoundationTest::LimitFileSize(4096);
        LineWriter writer;
        CHILD_CHECK(!writer.Create(path.c_str()).IsError());
        CHILD_CHECK(!writer.Write(std::string(4096, 'a')).IsError());
        CHILD_CHECK(!writer.WriteLine("lost").IsError());
        CHILD_CHECK(writer.Flush().code == StatusError);
        FoundationTest::LiftFileSizeLimit();
        CHILD_CHECK(writer.WriteLine("after").code == StatusError);
        CHILD_CHECK(writer.Write(std::string(5000, 'x')).code == StatusError);
        CHILD_CHECK(writer.Flush().code == StatusError);
        InstallerStatus closing = writer.Close();
        CHILD_CHECK(closing.code == StatusError);
        CHILD_CHECK(closing.action.code == kActionWriteFailed);
        CHILD_CHECK(!writer.Create((path + "2").c_str()).IsError());
        CHILD_CHECK(!writer.WriteLine("fresh").IsError());
        CHILD_CHECK(!writer.Close().IsError());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Get("holed.txt"), std::string(4096, 'a'));
  EXPECT_EQ(Get("holed.txt2"), "fresh\r\n");
}

TEST_F(LineWriterTest, DumpPadsKeysAndEscapes) {
  SymbolTable table;
  table.Define("k", "a<b");
  LineWriter writer;
  ASSERT_FALSE(writer.Create(At("dump.txt").c_str()).IsError());
  EXPECT_FALSE(table.Dump(writer).IsError());
  writer.Close();
  EXPECT_EQ(Get("dump.txt"), "k" + std::string(48, ' ') + " a&lt;b\r\n");

  SymbolTable big;
  big.Define("long", std::string(5000, 'v'));
  ASSERT_FALSE(writer.Create(At("cut.txt").c_str()).IsError());
  EXPECT_FALSE(big.Dump(writer).IsError());
  writer.Close();
  // A line is cut at 4095 characters before its end: 50 for the key, padding and space, then 4045
  // of the 5000 value characters. The cut is not reported as an error.
  EXPECT_EQ(Get("cut.txt").size(), 4095u + 2u);
}

// A table written into a localisation document reads back into the same entries.
TEST_F(LineWriterTest, DumpedTableReloadsToTheSameEntries) {
  SymbolTable table;
  // Each entry tests one hazard of the round trip: plain text, markup that needs escaping, blanks
  // inside and at the end, percent signs that must not act as conversions, an empty value, and a
  // key longer than the padded column.
  table.Define("Plain", "text");
  table.Define("Escaped", "<a href=\"x\">&amp; 'q'</a>");
  table.Define("Spaces", "inner  and trailing ");
  table.Define("Percent%s", "%s done %d%%");
  table.Define("Empty", "");
  table.Define(std::string(60, 'K').c_str(), "long key");
  LineWriter writer;
  ASSERT_FALSE(writer.Create(At("Localization.xml").c_str()).IsError());
  writer.WriteLine("<localization>");
  EXPECT_FALSE(table.Dump(writer).IsError());
  writer.WriteLine("</localization>");
  ASSERT_FALSE(writer.Close().IsError());

  InstallerLocalization reloaded;
  SymbolTableParser parser(&reloaded, "localization", true);
  InstallerStatus status = parser.LoadXMLFromFile(At("Localization.xml").c_str());
  EXPECT_EQ(status.code, StatusOk) << status.message;
  auto entries = table.GetEntries();
  auto back = reloaded.GetEntries();
  using Entries = std::map<std::string, std::string>;
  // Going through maps makes the comparison independent of the order in which the tables list
  // their entries.
  EXPECT_EQ(Entries(back.begin(), back.end()), Entries(entries.begin(), entries.end()));
}

}  // namespace
