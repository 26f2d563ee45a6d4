// The block check of transport downloads on arbitrary bodies; the first two bytes choose the block size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Kestrune/Streaming/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t blockSize = static_cast<int16_t>(data[0] | data[1] << 8);
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t length = body.size();
  if (Kestrune::Storage::VerifyMD5Blocks(body, blockSize) && body.size() != length) __builtin_trap();
  return 0;
}
