// Version service replies from input bytes, parsed against a fixed list of posted records. The parse
// must end without a crash; every text it gives belongs to a posted record, and no record is matched
// twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Reporting/VersionRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Version::ComponentRecordList posted = {
      Version::ComponentRecord("LoF", "enUS", "", "1.0.0.1"), Version::ComponentRecord("LoF", "deDE", "", "1.0.0.1"),
      Version::ComponentRecord("H2", "base", "", "2.0.0.0"), Version::ComponentRecord("LoFX", "frFR", "", "")};
  Version::VersionReplyParser parser(posted);
  parser.Parse(std::string(reinterpret_cast<const char*>(data), size));
  Version::ComponentTextMap result;
  parser.CopyResult(result);
  if (result.size() > posted.size()) abort();
  for (auto& entry : result) {
    const Version::ComponentRecord& record = entry.first;
    bool known = false;
    for (const Version::ComponentRecord& p : posted)
      known = known || (!(p < record) && !(record < p));
    if (!known) abort();
  }
  return 0;
}
