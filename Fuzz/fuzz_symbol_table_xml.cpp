// Symbol-table documents from input bytes, loaded into the localisation table as start-up loads
// them, then used the way messages use that table. The first byte picks the root element name and the
// clear-first flag; the rest is the document. Loading must end without a crash or a read outside the
// input, and no localised text taken from the document may be used as a format whose conversions do
// not fit the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/SymbolTableFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static const char* const kRoots[] = {"localization", "product_data", "metrics"};
  const char* root = kRoots[data[0] % 3];
  const bool clearFirst = (data[0] & 0x80) != 0;

  InstallerLocalization& table = GetInstallerLocalization();
  table.Clear();
  table.Define("Seed", "seed");
  {
    SymbolTableParser parser(&table, root, clearFirst);
    parser.LoadXMLFromMemory(reinterpret_cast<const char*>(data + 1), static_cast<int32_t>(size - 1));
  }
  if (!clearFirst && !table.Contains("Seed")) abort();

  // Every entry expands and formats with arguments of every kind; the formatter must never use a text
  // that does not fit them.
  for (const auto& [key, value] : table.GetEntries()) {
    const std::string token = "{" + key + "}";
    // A name holding "}" cannot be written as one token.
    if (key.find('}') == std::string::npos && table.Expand(token) != value) abort();
    (void)FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport}", 5, "name");
    (void)FormatLocalizedString("{%.1fMB}", 1.5);
    (void)FormatLocalizedString("{Error%dCreating%sWith%dBytes}", 1, "p", 2);
    (void)GetPrettyText(key.c_str());
  }
  table.Clear();
  return 0;
}
