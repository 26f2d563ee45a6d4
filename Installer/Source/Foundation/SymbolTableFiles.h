// Symbol-table files: XML documents whose root element ("localization", "product_data" or "metrics")
// holds a symbol-table text block. SymbolTableParser reads such a document into a table; its base
// SymbolTableBlockParser collects the root element's text and hands it to the table at the root's end
// tag, so a document that breaks off before that adds nothing.
//
// Every element other than the root gives an error (the parse goes on, and text inside such an element
// within the root still joins the block).
#pragma once

#include <string>

#include "Foundation/XMLParser.h"
#include "Status/InstallerStatus.h"

class SymbolTable;

class SymbolTableBlockParser {
 public:
  // The largest block collected. Table documents come from install media and patch archives; a block
  // beyond this is refused whole rather than held in memory.
  static constexpr size_t kMaxBlockSize = 64u << 20;

  SymbolTableBlockParser();

  void SetTable(SymbolTable* table) { table_ = table; }
  // Starts collecting text. Always succeeds.
  InstallerStatus BeginBlock();
  // While collecting, appends length bytes of text; otherwise drops them.
  void AppendText(const char* text, int32_t length);
  // Reads the collected block into the bound table, empties the buffer and stops collecting; the
  // status of SymbolTable::ReadTable. A block that grew beyond kMaxBlockSize defines nothing and gives
  // an error.
  InstallerStatus EndBlock();

  bool IsCollecting() const { return collecting_; }

 private:
  SymbolTable* table_ = nullptr;
  bool collecting_ = false;
  bool tooLarge_ = false;
  std::string buffer_;
};

class SymbolTableParser : public XMLParser, public SymbolTableBlockParser {
 public:
  // table and rootElement are kept, not copied: the caller keeps them alive while the parser is used.
  // With clearFirst the table is emptied when the document starts.
  SymbolTableParser(SymbolTable* table, const char* rootElement, bool clearFirst);
  ~SymbolTableParser() override = default;

  InstallerStatus StartDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* text, int32_t length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;

 private:
  SymbolTable* table_;
  const char* rootElement_;
  bool clearFirst_;
};
