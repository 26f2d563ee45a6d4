// The text reader and the symbol-table text block from input bytes. The first byte drives a script of
// reads over the rest (two bits per step: line, token, blanks); then the whole text is read as a table
// block. The reader must never move backwards, past the end or read outside the input, and every entry
// defined must read back from the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Foundation/SymbolTable.h"
#include "Foundation/TextReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t script = data[0];
  const uint8_t* text = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);

  TextReader reader;
  reader.Attach(text, length);
  for (int step = 0; !reader.AtEnd(); ++step) {
    const uint32_t before = reader.GetPosition();
    std::string got;
    switch ((script >> ((step % 4) * 2)) & 3) {
      case 0:
        got = reader.ReadLine();
        if (got.find('\r') != std::string::npos || got.find('\n') != std::string::npos) abort();
        break;
      case 1:
        got = reader.ReadToken();
        break;
      default:
        reader.SkipBlanks();
        break;
    }
    const uint32_t after = reader.GetPosition();
    if (after < before || after > length || got.size() > after - before) abort();
    // A step that did not move is followed by a line read, which always moves before the end, so the
    // script cannot stall.
    if (after == before) {
      reader.ReadLine();
      if (reader.GetPosition() == before) abort();
    }
  }

  SymbolTable table;
  reader.Attach(text, length);
  InstallerStatus status = table.ReadTable(reader);
  if (status.code != StatusOk && status.code != StatusWarning) abort();
  if (!reader.AtEnd()) abort();
  for (const auto& [key, value] : table.GetEntries()) {
    if (key.empty() || key[0] == '#') abort();
    if (!table.Contains(key.c_str())) abort();
  }
  return 0;
}
