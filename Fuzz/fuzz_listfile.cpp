// "(listfile)" and "(attributes)" from input bytes. The first byte picks the file count of the
// attributes parse and the piece size of the listfile parse; the rest is fed to both. Every parse must
// end without reading outside the input or writing outside its buffers, and every name taken must be
// shorter than 1024 bytes and free of line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Kestrune/Vekka/SFile/SFileCreate.h"

using namespace System_Vekka;

namespace {

void CheckName(void*, const char* name, size_t length) {
  if (length == 0 || length >= 1024 || std::strlen(name) > length) abort();
  for (size_t i = 0; i < length; ++i)
    if (name[i] == '\r' || name[i] == '\n') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t fileCount = data[0];
  const size_t piece = (data[0] % 7) + 1;
  const uint8_t* bytes = data + 1;
  const size_t count = size - 1;

  ListfileParser parser(&CheckName, nullptr);
  for (size_t at = 0; at < count; at += piece) {
    if (!parser.Feed(bytes + at, count - at < piece ? count - at : piece)) break;
  }

  ParsedAttributes parsed;
  if (ParseAttributes(bytes, count, fileCount, &parsed)) {
    // Touch every value the reader applies, as ReadAttributeFile does.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < fileCount; ++i) {
      if (parsed.crcs) sum += LoadLE32(parsed.crcs + 4ull * i);
      if (parsed.times) sum += LoadLE64(parsed.times + 8ull * i);
      if (parsed.md5s) sum += parsed.md5s[16ull * i + 15];
      if (parsed.deltaBits && i < parsed.deltaBitCount) sum += (parsed.deltaBits[i / 8] >> (7 - (i % 8))) & 1;
    }
    if (sum == 0x5A5A5A5A5A5Aull) return 1;
  }
  return 0;
}
