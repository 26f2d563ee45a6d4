/*
 * Checks how symbol tables are filled from XML documents: from memory, from a file on disk and
 * from an archive. A parser is bound to a table, a root element name and a clear-first flag, and
 * the text inside the root becomes the table's entries, one per line. The fixture writes a small
 * set of documents and runs them through the start-up sequence of loads into process-wide tables,
 * where the order of loads decides which value of a repeated key stays. Further tests cover the
 * block size limit, a large table dumped and read back, and a repeated pass over tables that are
 * already filled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/SymbolTableFiles.h"
#include "FoundationTestSupport.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

using FoundationTest::TempFolder;

// Looks the symbol up by expanding "{name}", so the tests see a value the way a text that refers
// to it would.
std::string Value(const SymbolTable& table, const char* name) { return table.Expand(std::string("{") + name + "}"); }

// Makes a new parser for each call, so only the table carries anything over from one load to the
// next.
InstallerStatus LoadText(SymbolTable& table, const char* root, bool clearFirst, const std::string& xml) {
  SymbolTableParser parser(&table, root, clearFirst);
  return parser.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
}

TEST(SymbolTableParser, RootElementTextBecomesTheTable) {
  SymbolTable table;
  // One document mixes a comment line, leading blanks, a run of blanks and a tab as separators, an
  // empty line, and the line ends \r\n, \n and a lone \r.
  InstallerStatus status = LoadText(table, "localization", true,
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization lang=\"x\">\n"
                                    "  # comment\n"
                                    "  Hello   Hello &amp; &lt;welcome&gt; &quot;\xc3\xa9\"\r\n"
                                    "\n"
                                    "Bye\tGood bye\r"
                                    "</localization>\n");
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_EQ(Value(table, "Hello"), "Hello & <welcome> \"\xc3\xa9\"");
  EXPECT_EQ(Value(table, "Bye"), "Good bye");
  // Two entries in all, which also proves that the comment line and the empty line defined
  // nothing.
  EXPECT_EQ(table.GetCount(), 2u);
}

// The failure cases of a table document, each loaded into a table that held "Old" before.
TEST(SymbolTableParser, DocumentShapes) {
  // The clear happens even when the load fails later: "wrongRoot" ends empty, while
  // "wrongRootKeeps" still has "Old". Entries are defined when the root element closes. In
  // "malformedAfter" that comes before the junk, so "A" is there despite the error; in
  // "malformedInside" it never comes, so "A 1" is lost. An unknown element around or inside the
  // root is an error but does not stop the text from being used.
  const struct {
    const char* name;
    bool clearFirst;
    const char* xml;
    int code;
    // Compared as a prefix only, so an empty string matches whatever message comes back.
    const char* messageStart;
    // The complete set of keys expected afterwards, not a selection, because its size is compared
    // with the table's count.
    std::vector<const char*> defined;
  } cases[] = {
      {"wrongRoot", true, "<strings>A 1\n</strings>", StatusError,
       "Unknown element \"strings\"! (SymbolTableParser::EndElement)", {}},
      {"wrongRootKeeps", false, "<strings>A 1\n</strings>", StatusError,
       "Unknown element \"strings\"! (SymbolTableParser::EndElement)", {"Old"}},
      {"wrapped", true, "<w><localization>A 1\n</localization></w>", StatusError,
       "Unknown element \"w\"! (SymbolTableParser::EndElement)", {"A"}},
      {"inner", true, "<localization>A 1\n<b>B 2\n</b>C 3</localization>", StatusError,
       "Unknown element \"b\"! (SymbolTableParser::EndElement)", {"A", "B", "C"}},
      {"empty", true, "<localization/>", StatusOk, "", {}},
      {"malformedInside", true, "<localization>A 1\n<x></localization>", StatusError, "Expat: mismatched tag", {}},
      {"malformedAfter", false, "<localization>A 1\n</localization><junk/>", StatusError,
       "Expat: junk after document element", {"Old", "A"}},
      {"duplicate", true, "<localization>A 1\nA 2\n</localization>", StatusWarning,
       "A symbol table contains multiple entries with the key \"A\".", {"A"}},
  };
  for (const auto& c : cases) {
    SymbolTable table;
    table.Define("Old", "old");
    InstallerStatus status = LoadText(table, "localization", c.clearFirst, c.xml);
    EXPECT_EQ(status.code, c.code) << c.name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(status.message.rfind(c.messageStart, 0), 0u) << c.name << ": " << status.message;
    EXPECT_EQ(table.GetCount(), c.defined.size()) << c.name;
    for (const char* key : c.defined) EXPECT_TRUE(table.Contains(key)) << c.name << " " << key;
    if (std::string(c.name) == "duplicate") {
      // The first value stays when a key is repeated; the later "2" only causes the warning.
      EXPECT_EQ(Value(table, "A"), "1");
    }
  }
}

TEST(SymbolTableBlockParser, OversizedBlockDefinesNothing) {
  SymbolTable table;
  SymbolTableBlockParser block;
  block.SetTable(&table);
  block.BeginBlock();
  // These ten bytes are a valid entry that arrives well before the limit is reached, so an empty
  // table at the end shows that an oversized block is dropped whole.
  const std::string line = "Key value\n";
  block.AppendText(line.data(), static_cast<int32_t>(line.size()));
  const std::string piece(1 << 20, ' ');
  // With the limit of 67,108,864 bytes named in the message, this appends 64 pieces of 1,048,576
  // bytes. They fill the limit exactly, and the ten bytes appended before them push the block over
  // it.
  for (size_t i = 0; i < SymbolTableBlockParser::kMaxBlockSize / piece.size(); ++i)
    block.AppendText(piece.data(), static_cast<int32_t>(piece.size()));
  // The excess is reported here, at the end of the block, and not by the calls that append.
  InstallerStatus status = block.EndBlock();
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.message, "A symbol table is larger than 67108864 bytes. (SymbolTableBlockParser::EndBlock)");
  EXPECT_EQ(table.GetCount(), 0u);
  // A failed block must still be closed, or the BeginBlock that follows would not start from a
  // clean state.
  EXPECT_FALSE(block.IsCollecting());
  // The next block is read again.
  block.BeginBlock();
  block.AppendText(line.data(), static_cast<int32_t>(line.size()));
  EXPECT_EQ(block.EndBlock().code, StatusOk);
  EXPECT_TRUE(table.Contains("Key"));
}

// The six loads of start-up, from a folder on disk and from an archive made by our own writer.
class TableFilesTest : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // The overlaps are deliberate: ProductName is in both product files, and RequiredSpace is in
    // both ProductData.xml and PageLocalization.xml. ExpectLoaded relies on the warnings they
    // cause.
    files_ = {
        {"Localization.xml", "<localization>\nContactTechSupport Contact support.\nCouldntOpenFile%s Could not "
                             "open %s.\n</localization>\n"},
        {"ProductVariant.xml", "<product_data>\nProductName Variant\nVariantOnly yes\n</product_data>"},
        {"ProductData.xml",
         "<product_data>\nProductName Product\nRequiredSpace 1000\nDisplayProductName The Game\n</product_data>"},
        {"PageLocalization.xml", "<localization>\nLanguageCode enUS\nRequiredSpace page\n</localization>"},
        {"PageVisuals.xml", "<metrics>\nWindowWidth 640\n</metrics>"},
    };
  }
  void TearDown() override {
    // The tables outlive the fixture, so entries left here would be seen by later tests in the
    // same process. Naming the element type turns each address into a SymbolTable pointer, even
    // where the accessors return different derived types.
    for (SymbolTable* t : std::initializer_list<SymbolTable*>{&GetInstallerLocalization(), &GetInstallerProductData(),
                                                             &GetPageLocalization(), &GetPageVisuals()})
      t->Clear();
    TempFolder::TearDown();
  }

  using Loader = std::function<InstallerStatus(SymbolTableParser&, const char* file)>;

  // The loads in start-up's order; statuses by load. chainPass: a later pass of a patch chain.
  std::vector<InstallerStatus> LoadAll(const Loader& load, bool chainPass) {
    // The order of the rows matters. The variant file comes before ProductData.xml, which is
    // loaded without clearing, so the variant's values win. ProductData.xml is then loaded a
    // second time, into the page texts, and clears them first only on a chain pass.
    struct Load {
      SymbolTable* table;
      const char* root;
      bool clearFirst;
      const char* file;
    } loads[] = {
        {&GetInstallerLocalization(), "localization", true, "Localization.xml"},
        {&GetInstallerProductData(), "product_data", true, "ProductVariant.xml"},
        {&GetInstallerProductData(), "product_data", false, "ProductData.xml"},
        {&GetPageLocalization(), "localization", true, "PageLocalization.xml"},
        {&GetPageLocalization(), "product_data", chainPass, "ProductData.xml"},
        {&GetPageVisuals(), "metrics", true, "PageVisuals.xml"},
    };
    std::vector<InstallerStatus> statuses;
    for (const Load& l : loads) {
      // A parser per load keeps the statuses apart: the warning of the third load must not show up
      // in the fourth, which is expected to be clean.
      SymbolTableParser parser(l.table, l.root, l.clearFirst);
      statuses.push_back(load(parser, l.file));
    }
    return statuses;
  }

  void ExpectLoaded(const std::vector<InstallerStatus>& statuses) {
    // Guards the indexing below. A failed assertion leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(statuses.size(), 6u);
    // Load 2 warns because the variant file already defined ProductName, and load 4 because the
    // page texts already hold RequiredSpace.
    const int codes[] = {StatusOk, StatusOk, StatusWarning, StatusOk, StatusWarning, StatusOk};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(statuses[i].code, codes[i]) << i << ": " << statuses[i].message;
    EXPECT_NE(statuses[2].message.find("\"ProductName\""), std::string::npos);
    EXPECT_NE(statuses[4].message.find("\"RequiredSpace\""), std::string::npos);
    EXPECT_EQ(Value(GetInstallerLocalization(), "ContactTechSupport"), "Contact support.");
    EXPECT_EQ(Value(GetInstallerProductData(), "ProductName"), "Variant");  // the variant's value stays
    EXPECT_EQ(Value(GetInstallerProductData(), "RequiredSpace"), "1000");
    EXPECT_EQ(Value(GetInstallerProductData(), "VariantOnly"), "yes");
    EXPECT_EQ(GetDisplayProductTitle(), "The Game");
    EXPECT_EQ(Value(GetPageLocalization(), "LanguageCode"), "enUS");
    EXPECT_EQ(Value(GetPageLocalization(), "RequiredSpace"), "page");
    EXPECT_EQ(Value(GetPageLocalization(), "DisplayProductName"), "The Game");
    EXPECT_EQ(Value(GetPageVisuals(), "WindowWidth"), "640");
    // The "%s" is part of the key itself. The names have to be resolved before the argument is put
    // in; otherwise the key would turn into "CouldntOpenFilex" and not be found.
    EXPECT_EQ(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport}", "x"), "Could not open x. Contact support.");
  }

  // File name and document text of each file, filled in by SetUp and written out by the tests to
  // disk or into an archive.
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(TableFilesTest, FiveTablesLoadFromDisk) {
  for (const auto& [name, xml] : files_) Put(name, xml);
  ExpectLoaded(LoadAll([this](SymbolTableParser& p, const char* file) { return p.LoadXMLFromFile(At(file).c_str()); },
                       false));
}

TEST_F(TableFilesTest, FiveTablesLoadFromAnArchive) {
  const std::string path = At("data.vka");
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
  for (const auto& [name, xml] : files_) {
    IOUnit* unit = nullptr;
    // The size is announced when the entry is created, and the single write below supplies exactly
    // that many bytes.
    ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(xml.size()), System_Vekka::kFileCompress, &unit)) << name;
    ASSERT_TRUE(SFileWriteFile(unit, xml.data(), static_cast<uint32_t>(xml.size())));
    IOUnit::Release(unit);
  }
  // The archive is finished and closed before it is opened again for reading; the same variable
  // then holds the new handle.
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x8000, &archive));
  ExpectLoaded(LoadAll([archive](SymbolTableParser& p, const char* file) { return p.LoadXMLFromArchive(archive, file); },
                       false));

  // A name the archive does not hold, or one that tries to leave it, is an open error; no event runs
  // and the table is not cleared.
  for (const char* name : {"Missing.xml", "..\\..\\etc\\passwd", "/etc/passwd"}) {
    // The parser asks for a clear, so the width of 640 from the loads above can survive only if
    // clearing waits until the file has been opened.
    SymbolTableParser parser(&GetPageVisuals(), "metrics", true);
    InstallerStatus status = parser.LoadXMLFromArchive(archive, name);
    EXPECT_EQ(status.code, StatusError) << name;
    EXPECT_EQ(status.action.code, kActionFileOperation) << name;
    // The message has to name the archive's own path.
    EXPECT_NE(status.message.find(path), std::string::npos) << status.message;
    EXPECT_EQ(Value(GetPageVisuals(), "WindowWidth"), "640") << name;
  }
  EXPECT_TRUE(SFileCloseArchive(archive));
}

// A large table written by the table writer, stored compressed in an archive, reads back through the
// chunked loader into the same entries.
TEST_F(TableFilesTest, LargeDumpedTableReloadsFromAnArchive) {
  // The values contain angle brackets, an ampersand, quotes and a two-byte character, so the
  // writer's escaping has to be undone exactly by the parser. For i = 2 the value starts with
  // "value <62> &".
  SymbolTable table;
  for (int i = 0; i < 8000; ++i)
    table.Define(("Key" + std::to_string(i)).c_str(), "value <" + std::to_string(i * 31) + "> & \"text\" \xc3\xa9");
  {
    LineWriter writer;
    ASSERT_FALSE(writer.Create(At("big.xml").c_str()).IsError());
    // Dump writes the entries without a root element, so the caller has to put one around them.
    writer.WriteLine("<localization>");
    ASSERT_FALSE(table.Dump(writer).IsError());
    writer.WriteLine("</localization>");
    ASSERT_FALSE(writer.Close().IsError());
  }
  const std::string xml = Get("big.xml");
  // Makes sure that the document spans more than three chunks; a smaller one would hardly test the
  // chunked reading.
  ASSERT_GT(xml.size(), 3u * XMLParser::kChunkSize);

  const std::string path = At("big.vka");
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "Localization.xml", static_cast<uint32_t>(xml.size()),
                              System_Vekka::kFileCompress, &unit));
  ASSERT_TRUE(SFileWriteFile(unit, xml.data(), static_cast<uint32_t>(xml.size())));
  IOUnit::Release(unit);
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x8000, &archive));
  // A local table, so the process-wide localization is not touched.
  InstallerLocalization reloaded;
  SymbolTableParser parser(&reloaded, "localization", true);
  InstallerStatus status = parser.LoadXMLFromArchive(archive, "Localization.xml");
  EXPECT_EQ(status.code, StatusOk) << status.message;
  EXPECT_TRUE(SFileCloseArchive(archive));
  using Entries = std::map<std::string, std::string>;
  const auto a = table.GetEntries();
  const auto b = reloaded.GetEntries();
  // Both lists go through a sorted map, so the comparison does not depend on the order in which
  // GetEntries returns them.
  EXPECT_EQ(Entries(b.begin(), b.end()), Entries(a.begin(), a.end()));
}

// On later passes of a patch chain the page texts hold the product data alone; a medium without a
// variant file leaves the product data uncleared, so its earlier values stay and every key warns.
TEST_F(TableFilesTest, LaterPassesOfAChain) {
  for (const auto& [name, xml] : files_) Put(name, xml);
  auto fromDisk = [this](SymbolTableParser& p, const char* file) { return p.LoadXMLFromFile(At(file).c_str()); };
  // The first pass fills the tables; its statuses are the subject of other tests and are not
  // looked at here.
  LoadAll(fromDisk, false);
  // Without this file the second load fails on opening and its clear never runs, which is why the
  // product data of the first pass is still there.
  std::filesystem::remove(At("ProductVariant.xml"));
  Put("ProductData.xml", "<product_data>\nRequiredSpace 2000\nDisplayProductName Next\n</product_data>");
  std::vector<InstallerStatus> statuses = LoadAll(fromDisk, true);
  EXPECT_EQ(statuses[1].code, StatusError);  // the optional variant file is missing
  EXPECT_EQ(statuses[2].code, StatusWarning);
  // The new file says 2000, but the entry from the first pass was there already and stays.
  EXPECT_EQ(Value(GetInstallerProductData(), "RequiredSpace"), "1000");
  EXPECT_EQ(Value(GetInstallerProductData(), "ProductName"), "Variant");
  // The chain pass clears the page texts before the product data goes in, leaving just
  // RequiredSpace and DisplayProductName.
  EXPECT_EQ(GetPageLocalization().GetCount(), 2u);
  EXPECT_EQ(Value(GetPageLocalization(), "RequiredSpace"), "2000");
  EXPECT_FALSE(GetPageLocalization().Contains("LanguageCode"));
}

}  // namespace
