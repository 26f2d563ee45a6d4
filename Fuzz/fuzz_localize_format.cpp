// Localised texts used as formats by the front end: a translation from outside under each of the
// argument patterns the windows use, through the checked formatter, and button titles through
// StripMnemonic. Nothing may read an argument that was not passed, write through "%n" or overrun the
// formatting buffer.
//
// Input: one byte choosing the argument text's length, then the translation, a NUL and the argument.
#include <cstdint>
#include <cstring>
#include <string>

#include "Foundation/SymbolTable.h"
#include "FrontEnd/Localize.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckResult(const std::string& result) {
  Check(result.size() <= kLocalizedTextMaxBytes);
  Check(memchr(result.data(), '\0', result.size()) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::string rest(bytes, size - 1);
  const size_t nul = rest.find('\0');
  const std::string translation = rest.substr(0, nul);
  std::string argument = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  if (argument.find('\0') != std::string::npos) argument.erase(argument.find('\0'));
  argument.resize(std::min<size_t>(argument.size(), static_cast<size_t>(data[0]) * 32));

  InstallerLocalization& table = GetInstallerLocalization();
  table.Clear();
  for (const char* key : {"Fuzz", "Fuzz%s", "Fuzz%d", "Fuzz%s%s%s", "Fuzz%d.%d.%d.%d", "Fuzz%.1f", "Fuzz%d%%%s"})
    table.Define(key, translation);

  const char* a = argument.c_str();
  CheckResult(LocalizeFormat("{Fuzz}"));
  CheckResult(LocalizeFormat("{Fuzz%s}", a));
  CheckResult(LocalizeFormat("{Fuzz%d}", static_cast<int>(size)));
  CheckResult(LocalizeFormat("{Fuzz%s%s%s}", a, a, a));
  CheckResult(LocalizeFormat("{Fuzz%d.%d.%d.%d}", 1, 2, 3, 4));
  CheckResult(LocalizeFormat("{Fuzz%.1f}", 12.5));
  CheckResult(LocalizedNSString("{Fuzz%d%%%s}", 42, a));
  CheckResult(LocalizeWithText("{Fuzz}", argument));

  // Titles lose at most their accelerator group, and never grow.
  const std::string stripped = StripMnemonic(translation);
  const size_t removed = translation.size() - stripped.size();
  Check(stripped.size() <= translation.size());
  Check(translation.find('&') == std::string::npos ? removed == 0 : (removed == 1 || removed == 4));
  table.Clear();
  return 0;
}
