/*
 * Tests the symbol tables from single lookups up to concurrent use. Names get values by Define, by
 * Set or from a text block, and Expand replaces each name in braces by its value or by whatever
 * the table's class puts in place of an undefined one. Set values lie over the defined ones until
 * Revert, and values read from text never replace existing ones. The remaining tests cover the
 * count of module uses, the product title and type code, and parallel reading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/TextReader.h"
#include "FoundationTestSupport.h"

namespace {

// Goes through Expand, so an undefined name yields the table's own replacement rather than an
// error.
std::string Get(const SymbolTable& table, const std::string& name) { return table.Expand("{" + name + "}"); }

// Every table class over the same texts: "A" is defined as "1", "V" as a value holding a token.
TEST(SymbolTableExpand, EachClassReplacesUndefinedNamesInItsOwnWay) {
  // Held by base pointer, so Expand has to pick the behaviour of the derived class. The order must
  // match the columns of expected, which are indexed by t.
  std::vector<std::pair<const char*, std::unique_ptr<SymbolTable>>> tables;
  tables.emplace_back("SymbolTable", std::make_unique<SymbolTable>());
  tables.emplace_back("Symbols", std::make_unique<Symbols>());
  tables.emplace_back("InstallerProductDefs", std::make_unique<InstallerProductDefs>());
  tables.emplace_back("InstallerProductData", std::make_unique<InstallerProductData>());
  tables.emplace_back("InstallerLocalization", std::make_unique<InstallerLocalization>());
  tables.emplace_back("PageLocalization", std::make_unique<PageLocalization>());
  tables.emplace_back("PageVisuals", std::make_unique<PageVisuals>());
  tables.emplace_back("InstallerFolioSymbolTable", std::make_unique<InstallerFolioSymbolTable>());

  // Columns: the token table, Symbols, product defs, product data, three localisation tables, folio.
  const struct {
    const char* text;
    const char* expected[8];
  } cases[] = {
      {"x{A}y", {"x1y", "x1y", "x1y", "x1y", "x1y", "x1y", "x1y", "x1y"}},
      {"{U}", {"{U}", "{U}", "{U}", "", "<U>", "<U>", "<U>", "?"}},
      {"{A}{U}{A}", {"1{U}1", "1{U}1", "1{U}1", "11", "1<U>1", "1<U>1", "1<U>1", "1?1"}},
      {"{V}", {"{A}", "{A}", "{A}", "{A}", "{A}", "{A}", "{A}", "{A}"}},
      {"a{A", {"a{A", "a{A", "a{A", "a{A", "a{A", "a{A", "a{A", "a{A"}},
      {"}{A}", {"}1", "}1", "}1", "}1", "}1", "}1", "}1", "}1"}},
      {"{{A}}", {"{{A}}", "{{A}}", "{{A}}", "}", "<{A>}", "<{A>}", "<{A>}", "?}"}},
      {"{}", {"{}", "{}", "{}", "", "<>", "<>", "<>", "?"}},
      {"{a}", {"{a}", "{a}", "{a}", "", "<a>", "<a>", "<a>", "?"}},
      {"{DisplayProductName}",
       {"{DisplayProductName}", "{DisplayProductName}", "{DisplayProductName}", "Kestrune Updater",
        "<DisplayProductName>", "<DisplayProductName>", "<DisplayProductName>", "?"}},
  };
  // A token runs from its first opening brace to the next closing one: "{{A}}" names "{A", and the
  // last brace is plain text, giving "}" where undefined names vanish. Inserted values are not
  // scanned again, so "{V}" stays "{A}". Names are case-sensitive, and an unclosed brace is copied
  // as it is.
  for (size_t t = 0; t < tables.size(); ++t) {
    SymbolTable& table = *tables[t].second;
    table.Define("A", "1");
    table.Define("V", "{A}");
    for (const auto& c : cases) EXPECT_EQ(table.Expand(c.text), c.expected[t]) << tables[t].first << " " << c.text;
  }
}

TEST(SymbolTableExpand, EmptyNameCanBeDefined) {
  SymbolTable table;
  // Empty braces form a real token whose name is the empty string.
  table.Define("", "E");
  EXPECT_EQ(table.Expand("a{}b"), "aEb");
  EXPECT_EQ(table.Expand(nullptr), "");
}

TEST(SymbolTableMaps, SetLastsUntilRevert) {
  SymbolTable table;
  table.Define("name", "defined");
  table.Set("name", "set");
  table.Set("other", "x");
  EXPECT_EQ(Get(table, "name"), "set");
  EXPECT_TRUE(table.Contains("other"));
  table.Revert();
  EXPECT_EQ(Get(table, "name"), "defined");
  EXPECT_FALSE(table.Contains("other"));
  // No Set value is in force after the revert, so the new definition shows at once.
  table.Define("name", "again");
  EXPECT_EQ(Get(table, "name"), "again");
  // Clear removes the defined values too, so the Revert after it has nothing to bring back.
  table.Clear();
  EXPECT_FALSE(table.Contains("name"));
  table.Revert();
  EXPECT_FALSE(table.Contains("name"));
  EXPECT_FALSE(table.Contains(nullptr));
}

TEST(SymbolTableRead, TextBlockWithCommentsIndentsAndDuplicates) {
  // The block mixes CRLF, LF and a lone CR as line ends. Leading blanks are skipped, the key ends
  // at the first blank, and the whole run of blanks after it is dropped, while trailing blanks
  // stay in the value. A '#' starts a comment at the start of a line, not within a value.
  const std::string block =
      "first one\r\n"
      "lonely\n"
      "# a comment line\r"
      " \t indented   value with space \n"
      "\n"
      "tabbed\t\tvalue # not a comment\r\n"
      "first other\n"
      "last no-end";
  SymbolTable table;
  table.Define("code", "from code");
  TextReader reader;
  reader.Attach(block.data(), static_cast<uint32_t>(block.size()));
  InstallerStatus status = table.ReadTable(reader);
  // The repeated "first" gives a warning, but the first value stays and reading goes on: "last",
  // which follows it, is still stored, even without a line end.
  EXPECT_EQ(status.code, StatusWarning);
  EXPECT_EQ(status.message,
            "A symbol table contains multiple entries with the key \"first\". (SymbolTable::ReadTable)");
  EXPECT_EQ(status.action.code, kActionNone);
  EXPECT_EQ(Get(table, "first"), "one");
  EXPECT_TRUE(table.Contains("lonely"));
  EXPECT_EQ(Get(table, "lonely"), "");
  EXPECT_EQ(Get(table, "indented"), "value with space ");
  EXPECT_EQ(Get(table, "tabbed"), "value # not a comment");
  EXPECT_EQ(Get(table, "last"), "no-end");
  EXPECT_FALSE(table.Contains("#"));
  // Five keys from the block plus "code"; the duplicate and the comment add nothing.
  EXPECT_EQ(table.GetCount(), 6u);

  // A later block cannot replace what code or an earlier block defined.
  const std::string again = "code other\nfresh yes";
  reader.Attach(again.data(), static_cast<uint32_t>(again.size()));
  // "code" is refused with a warning, yet "fresh" on the next line is still taken.
  EXPECT_EQ(table.ReadTable(reader).code, StatusWarning);
  EXPECT_EQ(Get(table, "code"), "from code");
  EXPECT_EQ(Get(table, "fresh"), "yes");
  // Read entries are defaults: they survive a revert.
  table.Set("fresh", "changed");
  table.Revert();
  EXPECT_EQ(Get(table, "fresh"), "yes");
}

TEST(SymbolTableRead, CleanBlockSucceeds) {
  const std::string block = "a 1\nb 2\n";
  SymbolTable table;
  TextReader reader;
  reader.Attach(block.data(), static_cast<uint32_t>(block.size()));
  const InstallerStatus status = table.ReadTable(reader);
  EXPECT_EQ(status.code, StatusOk);
  EXPECT_TRUE(status.message.empty());
}

// Each table holds one use of the module "SymbolTable", which depends on the memory module.
TEST(SymbolTableModule, TablesHoldUsesOfTheirModule) {
  Kestrune::Using::Module* module = Kestrune::Using::GetModule("SymbolTable");
  ASSERT_NE(module, nullptr);
  // Other tables in the process may hold uses already, so the test compares with the count at the
  // start instead of with zero. The derived PageVisuals counts towards the same module.
  const int before = module->useCount;
  {
    SymbolTable a;
    PageVisuals b;
    EXPECT_EQ(module->useCount, before + 2);
  }
  EXPECT_EQ(module->useCount, before);
  EXPECT_GE(module->dependencyCount, 1);
}

TEST(ProductTables, TitleAndTypeCode) {
  InstallerProductData& data = GetInstallerProductData();
  InstallerProductDefs& defs = GetInstallerProductDefs();
  // Both tables are shared by the whole process, so they are cleared before the test and again at
  // its end to keep other tests unaffected.
  data.Clear();
  defs.Clear();
  EXPECT_EQ(GetDisplayProductTitle(), "Kestrune Updater");
  // With nothing defined, the product defs table leaves the token as it is.
  EXPECT_EQ(GetProductTypeCode(), "{ProductCode}");
  data.Define("DisplayProductName", "Game");
  EXPECT_EQ(GetDisplayProductTitle(), "Game");
  // OverrideTitle wins over DisplayProductName, and a token inside it is not expanded.
  data.Define("OverrideTitle", "Other {DisplayProductName}");
  EXPECT_EQ(GetDisplayProductTitle(), "Other {DisplayProductName}");
  defs.Define("ProductCode", "PC");
  // An empty type code counts as missing, so ProductCode is used instead.
  defs.Define("ProductTypeCode", "");
  EXPECT_EQ(GetProductTypeCode(), "PC");
  defs.Define("ProductTypeCode", "PT");
  EXPECT_EQ(GetProductTypeCode(), "PT");
  data.Clear();
  defs.Clear();
}

// Other threads only read the tables while the engine thread is not writing them: many readers of one
// table and of the localised formatter at once.
TEST(SymbolTableThreads, ConcurrentReaders) {
  FoundationTest::LocalizationScope scope({{"Msg%d", "message %d"}, {"ContactTechSupport", "call us"}});
  Symbols table;
  // The table is filled before the first thread starts and not changed until all have joined.
  for (int i = 0; i < 100; ++i) table.Define(("k" + std::to_string(i)).c_str(), std::to_string(i));
  std::vector<std::thread> readers;
  // Each thread counts in its own element, which needs no lock, and the test thread checks the
  // counts after the join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&table, &failures, t] {
      for (int i = 0; i < 2000; ++i) {
        // Since 7 and 100 have no common factor, each thread visits all 100 keys, 20 times over
        // its 2000 rounds, and t shifts the starting point.
        const int k = (i * 7 + t) % 100;
        if (table.Expand("<{k" + std::to_string(k) + "}>") != "<" + std::to_string(k) + ">") ++failures[t];
        if (!table.Contains(("k" + std::to_string(k)).c_str())) ++failures[t];
        if (FormatLocalizedString("{Msg%d} {ContactTechSupport}", k) != "message " + std::to_string(k) + " call us")
          ++failures[t];
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
