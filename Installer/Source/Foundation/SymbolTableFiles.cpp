/*
 * Turns parser events into symbol table entries. The start of the root element opens a block,
 * character data may arrive in several pieces and is gathered in a buffer, and the end of the
 * element hands the whole buffer to ReadTable. Any other element name gives an error status.
 */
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
  if (!collecting_ || tooLarge_ || !text || length <= 0) return;
  // The buffer never grows past the limit here, so the subtraction cannot wrap.
  if (static_cast<size_t>(length) > kMaxBlockSize - buffer_.size()) {
    tooLarge_ = true;
    // The swap releases the memory, which clear need not do. The flag makes later pieces be
    // ignored until EndBlock reports the error.
    std::string().swap(buffer_);
    return;
  }
  buffer_.append(text, static_cast<size_t>(length));
}

InstallerStatus SymbolTableBlockParser::EndBlock() {
  InstallerStatus result;
  if (tooLarge_) {
    result = InstallerStatus(FormatString("A symbol table is larger than %zu bytes. (SymbolTableBlockParser::EndBlock)",
                                          kMaxBlockSize));
  } else if (table_) {
    TextReader reader;
    reader.Attach(buffer_.data(), static_cast<uint32_t>(buffer_.size()));
    result = table_->ReadTable(reader);
  }
  // Reset on success and failure alike, because BeginBlock does not empty the buffer and the next
  // block would otherwise start with this one's text.
  buffer_.clear();
  buffer_.reserve(kReservedBlockSize);
  collecting_ = false;
  tooLarge_ = false;
  return result;
}

SymbolTableParser::SymbolTableParser(SymbolTable* table, const char* rootElement, bool clearFirst)
    : table_(table), rootElement_(rootElement ? rootElement : ""), clearFirst_(clearFirst) {}

InstallerStatus SymbolTableParser::StartDocument() {
  // The old entries go before anything is read, so a document that fails later does not bring them
  // back.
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
