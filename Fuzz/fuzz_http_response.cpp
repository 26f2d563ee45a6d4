// Response-header parsing of the HTTP layer: the input is split at line ends, as the header callback
// receives it; each line goes through the status-line and header-line parsers, and each header value
// through the Content-Length and Content-Range readers. Values must stay in their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Kestrune/Streaming/URL.h"

namespace U = Kestrune::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    end = end == std::string_view::npos ? all.size() : end + 1;
    const std::string_view line = all.substr(at, end - at);
    at = end;
    int32_t status = -1;
    if (U::ParseStatusLine(line, &status) && (status < 0 || status > 999)) abort();
    std::string_view name, value;
    if (U::ParseHeaderLine(line, &name, &value)) {
      if (name.empty() || name.data() < line.data() || value.data() + value.size() > line.data() + line.size()) abort();
      const int64_t length = U::ParseContentLength(value);
      if (length > INT32_MAX || length < INT32_MIN) abort();
      int64_t first = -1;
      if (U::ParseContentRangeStart(value, &first) && first < 0) abort();
    }
  }
  const std::string escaped = U::EscapeURL(all);
  for (char c : escaped)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) abort();
  return 0;
}
