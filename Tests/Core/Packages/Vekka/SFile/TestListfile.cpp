// "(listfile)" parsing and building, and "(attributes)" serialising and parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Sys/Memory.h"
#include "Vekka/SFile/SFileArchive.h"

using namespace System_Vekka;

namespace {

// Checks the listfile and attributes code on memory buffers, without opening an archive file.
// Parse pushes text through a ListfileParser in pieces of a chosen size and collects the names its
// callback receives, while Record makes entries for an archive object's name list. The attribute
// tests set fields on file entries, build the blocks, serialise them and parse the bytes back. An
// archive object made here is destroyed by hand and then its storage is freed, in that order.
std::vector<std::string> Parse(const std::string& text, size_t piece = 4096) {
  std::vector<std::string> names;
  ListfileParser parser(
      [](void* context, const char* name, size_t length) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(name, length);
      },
      &names);
  for (size_t at = 0; at < text.size(); at += piece) {
    // The last piece is clipped to what is left. When Feed returns false the loop stops, but names
    // already collected are still returned.
    if (!parser.Feed(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(piece, text.size() - at))) break;
  }
  return names;
}

FileNameRecord Record(const char* name, uint32_t index) {
  FileNameRecord r{};
  // Copying at most one byte less than the array leaves the zeroed last byte as terminator, even
  // for the longest name.
  std::strncpy(r.name, name, sizeof(r.name) - 1);
  r.blockIndex = index;
  return r;
}

}  // namespace

TEST(Listfile, LineEndsAndLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\nb\nc\n", {"a", "b", "c"}},
      {"a\rb\rc\r", {"a", "b", "c"}},
      {"a\r\n\r\n\nb\r\nlast", {"a", "b"}},
      {"tab\there\x01\r\n", {"tab\there\x01"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.text), c.names) << c.text;
    // Pieces of one byte split each "\r\n" across two Feed calls, so the parser has to carry its
    // state between them. Blank lines yield no name, nor does "last", which has no line end.
    EXPECT_EQ(Parse(c.text, 1), c.names) << "byte by byte: " << c.text;
  }
}

TEST(Listfile, LongLineEndsTheParse) {
  const std::string fits(1023, 'x');
  EXPECT_EQ(Parse("a\r\n" + fits + "\r\nb\r\n"), (std::vector<std::string>{"a", fits, "b"}));
  // One character more than the 1023 that fit stops the parse, so "b" after it is lost too.
  EXPECT_EQ(Parse("a\r\n" + std::string(1024, 'y') + "\r\nb\r\n"), std::vector<std::string>{"a"});
}

TEST(Listfile, TextIsSortedCaseInsensitivelyThenByIndexWithoutSpecialNames) {
  SFileArchive* archive = AllocateArchiveObject();
  archive->nameList.push_back(Record("b", 0));
  archive->nameList.push_back(Record("a\\x", 2));
  archive->nameList.push_back(Record("A", 1));
  archive->nameList.push_back(Record("(listfile)", kHashEntryEmpty));
  archive->nameList.push_back(Record("(attributes)", kHashEntryEmpty));
  archive->nameList.push_back(Record("B", 3));
  SortNameList(archive);
  // "b" (index 0) precedes "B" (index 3) because they differ only in case and the index decides.
  EXPECT_EQ(BuildListfileText(archive), "A\r\na\\x\r\nb\r\nB\r\n");
  // A name of the longest length keeps its full line end.
  archive->nameList.assign(1, Record(std::string(259, 'n').c_str(), 0));
  EXPECT_EQ(BuildListfileText(archive), std::string(259, 'n') + "\r\n");
  archive->~SFileArchive();
  Kestrune::Memory::Free(archive, 0, __FILE__, __LINE__, "test");
}

TEST(Attributes, BlocksArePresentOnlyWhenSomeFileHasAValue) {
  SFileArchive* archive = AllocateArchiveObject();
  archive->fileEntries.resize(9);  // N = 10 with "(attributes)"
  EXPECT_EQ(BuildAttributeBlocks(archive).flags, 0u);

  archive->fileEntries[3].time = 0x1122334455667788ull;
  AttributeBlocks blocks = BuildAttributeBlocks(archive);
  EXPECT_EQ(blocks.flags, uint32_t{kAttributeTime});
  FormatVector<uint8_t> bytes = SerializeAttributes(blocks, 10);
  ASSERT_EQ(bytes.size(), 8u + 8 * 10);
  EXPECT_EQ(LoadLE32(bytes.data()), 100u);
  EXPECT_EQ(LoadLE32(bytes.data() + 4), uint32_t{kAttributeTime});
  // Each file has a slot whether or not it has a value, so file 3 lies at 8 + 24 = 32.
  EXPECT_EQ(LoadLE64(bytes.data() + 8 + 8 * 3), 0x1122334455667788ull);

  archive->fileEntries[0].crc = 7;
  archive->fileEntries[8].md5[5] = 1;
  archive->fileEntries[0].patchBit = 1;
  archive->fileEntries[8].patchBit = 1;
  blocks = BuildAttributeBlocks(archive);
  EXPECT_EQ(blocks.flags, 0xFu);
  bytes = SerializeAttributes(blocks, 10);
  // CRCs, times, MD5s and delta bits: 8 + 40 + 80 + 160 + 2 = 290 bytes, with the delta bits
  // starting at 288.
  ASSERT_EQ(bytes.size(), 8u + 4 * 10 + 8 * 10 + 16 * 10 + (10 + 6) / 8);
  const uint8_t* delta = bytes.data() + 8 + 28 * 10;
  EXPECT_EQ(delta[0], 0x80);  // file 0, most significant bit first
  EXPECT_EQ(delta[1], 0x80);  // file 8

  ParsedAttributes parsed;
  ASSERT_TRUE(ParseAttributes(bytes.data(), bytes.size(), 10, &parsed));
  EXPECT_EQ(LoadLE32(parsed.crcs), 7u);
  EXPECT_EQ(parsed.md5s[8 * 16 + 5], 1);
  EXPECT_LE(parsed.deltaBitCount, 16u);
  archive->~SFileArchive();
  Kestrune::Memory::Free(archive, 0, __FILE__, __LINE__, "test");
}

TEST(Attributes, ParsingRefusesWhatDoesNotFit) {
  std::vector<uint8_t> file(8 + 4 * 3, 0);
  StoreLE32(file.data(), 100);
  StoreLE32(file.data() + 4, kAttributeCRC);
  ParsedAttributes parsed;
  EXPECT_TRUE(ParseAttributes(file.data(), file.size(), 3, &parsed));
  // Four CRCs need 8 + 16 = 24 bytes and the buffer has 20.
  EXPECT_FALSE(ParseAttributes(file.data(), file.size(), 4, &parsed));  // too short for 4 files
  EXPECT_FALSE(ParseAttributes(file.data(), 7, 3, &parsed));
  std::vector<uint8_t> big(512 * 1 + 9, 0);
  EXPECT_FALSE(ParseAttributes(big.data(), big.size(), 1, &parsed));  // above 512N + 8
  // An unknown flag bit allows trailing bytes.
  file.resize(file.size() + 5, 0);
  EXPECT_FALSE(ParseAttributes(file.data(), file.size(), 3, &parsed));
  StoreLE32(file.data() + 4, kAttributeCRC | 0x10);
  EXPECT_TRUE(ParseAttributes(file.data(), file.size(), 3, &parsed));
  // A delta block of (N + 6) / 8 bytes where (N - 1) % 8 == 0 is read within its byte.
  std::vector<uint8_t> delta(8 + (9 + 6) / 8, 0);
  StoreLE32(delta.data() + 4, kAttributeDeltaFlag);
  ASSERT_TRUE(ParseAttributes(delta.data(), delta.size(), 9, &parsed));
  // Nine files get (9 + 6) / 8 = 1 byte, so at most 8 bits may be reported; a count of 9 would
  // round up to 2 bytes and reach past the buffer.
  EXPECT_LE((parsed.deltaBitCount + 7) / 8, 1u);
}
