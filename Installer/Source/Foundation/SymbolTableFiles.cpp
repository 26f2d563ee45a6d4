#include "Foundation/SymbolTableFiles.h"

#include <cstring>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/TextReader.h"

namespace {
constexpr size_t kReservedBlockSize = 4096;
}  // namespace

SymbolTableBlockParser::SymbolTableBlockParser() { buffer_.reserve(kReservedBlockSize); }

InstallerStatus SymbolTableBlockParser::BeginBlock() {
  collecting_ = true;
  return InstallerStatus();
}

void SymbolTableBlockParser::AppendText(const char* text, int32_t length) {
  if (!collecting_ || !text || length <= 0) return;
  buffer_.append(text, static_cast<size_t>(length));
}

InstallerStatus SymbolTableBlockParser::EndBlock() {
  InstallerStatus result;
  // A block larger than a reader can address is read up to that limit; the XML documents that carry
  // tables are far smaller.
  const uint32_t size = buffer_.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(buffer_.size());
  TextReader reader;
  reader.Attach(buffer_.data(), size);
  if (table_) result = table_->ReadTable(reader);
  buffer_.clear();
  collecting_ = false;
  return result;
}

SymbolTableParser::SymbolTableParser(SymbolTable* table, const char* rootElement, bool clearFirst)
    : table_(table), rootElement_(rootElement ? rootElement : ""), clearFirst_(clearFirst) {}

InstallerStatus SymbolTableParser::StartDocument() {
  if (clearFirst_ && table_) table_->Clear();
  SetTable(table_);
  return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**) {
  if (name && std::strcmp(name, rootElement_) == 0) return BeginBlock();
  return InstallerStatus(FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name ? name : ""));
}

InstallerStatus SymbolTableParser::CharacterData(const char* text, int32_t length) {
  AppendText(text, length);
  return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name) {
  if (name && std::strcmp(name, rootElement_) == 0) return EndBlock();
  return InstallerStatus(FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name ? name : ""));
}

InstallerStatus SymbolTableParser::EndDocument() { return InstallerStatus(); }
