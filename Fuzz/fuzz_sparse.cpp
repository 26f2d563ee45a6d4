// The sparse codec: decoding arbitrary blocks stays inside its buffers and never reports bytes it did
// not write; encoding any data and decoding it gives the data back.
//
// Input: bytes 0-1 the decoder's capacity (little-endian), then bytes used both as a block and as data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Util/Compression.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint32_t capacity = data[0] | (uint32_t{data[1]} << 8);
  const std::vector<uint8_t> in(data + 2, data + size);
  const uint32_t inSize = static_cast<uint32_t>(in.size());

  std::vector<uint8_t> out(capacity);
  uint32_t produced = capacity;
  if (System_SComp::DecompressSparse(out.data(), &produced, in.data(), inSize)) {
    Check(produced <= capacity);
    Check(inSize >= 4 && produced == (uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3]));
  }

  // Round trip: the worst case of the encoder is 4 + n + n / 128 + 2 bytes.
  const uint32_t room = inSize + inSize / 64 + 16;
  std::vector<uint8_t> block(room);
  uint32_t blockSize = room;
  uint32_t reserved = 1;
  Check(System_SComp::CompressSparse(block.data(), &blockSize, in.data(), inSize, &reserved, 0));
  Check(blockSize < room && reserved == 0);
  if (inSize == 0) return 0;
  block.resize(blockSize);
  std::vector<uint8_t> back(inSize);
  uint32_t backSize = inSize;
  Check(System_SComp::DecompressSparse(back.data(), &backSize, block.data(), blockSize));
  Check(backSize == inSize && back == in);
  return 0;
}
