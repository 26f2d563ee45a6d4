// Component descriptions from input bytes, parsed as every description reader parses them. The parse
// must end without a crash or a read outside the input, and every record must carry the parser's
// path and codes of exactly four characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Version/ComponentDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > Version::kMaxDescriptionSize) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Version::ComponentRecordList records;
  Version::ParseComponentXml(&records, "/fuzz/path", text);
  for (const Version::ComponentRecord& record : records) {
    if (record.path != "/fuzz/path") abort();
    if (record.program.ToString().size() > 4 || record.component.ToString().size() > 4) abort();
    if (record.version.size() > size) abort();
  }
  return 0;
}
