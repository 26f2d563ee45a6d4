// Info.plist texts from input bytes, read as a bundle's information dictionary and scanned for its
// version the way the bundle version reader scans it. The parse must end without a crash; a failed
// parse leaves no values; a scan converts at most four numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Version/InfoPlist.h"
#include "Shared/Version/Version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Version::InfoDictionary values;
  const bool ok = Version::ParseInfoPlist(text, values);
  if (!ok && !values.empty()) abort();
  for (const char* key : {"KestruneFileVersion", "CFBundleVersion"}) {
    auto found = values.find(key);
    if (found == values.end()) continue;
    int32_t parts[4] = {0, 0, 0, 0};
    const int converted = Version::ScanVersionParts(found->second.c_str(), parts);
    if (converted < 0 || converted > 4) abort();
    Version::VersionNumber::Parse(found->second.c_str());
  }
  return 0;
}
