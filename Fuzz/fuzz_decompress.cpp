// The compression dispatch on arbitrary blocks, any method byte: no read or write outside the buffers,
// a produced size within the capacity, and no hang. The expansion of a claimed size agrees with the
// decode into the whole capacity: it succeeds exactly when that fills the capacity, with the same bytes.
//
// Input: byte 0 flags (bit 0: the block sits at the tail of the output area, as the sector reader lays
// it out; bit 1: the capacity is the extra value alone, so it may be below the block size; bit 2: the
// extra capacity counts in 16-byte units, so that the claimed expansion grows its output), bytes 1-2
// an extra capacity (little-endian), then the block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Compression.h"

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  const uint32_t extra = data[1] | (uint32_t{data[2]} << 8);
  const uint8_t* block = data + 3;
  const uint32_t blockSize = static_cast<uint32_t>(size - 3);
  const uint32_t capacity = (flags & 2) ? extra : blockSize + ((flags & 4) ? extra * 16 : extra);

  if ((flags & 1) && capacity >= blockSize) {
    std::vector<uint8_t> area(capacity);
    if (blockSize) std::memcpy(area.data() + capacity - blockSize, block, blockSize);
    uint32_t produced = capacity;
    if (System_SComp::Decompress(area.data(), &produced, area.data() + capacity - blockSize, blockSize)) {
      Check(produced <= capacity);
    }
  } else {
    std::vector<uint8_t> out(capacity);
    const std::vector<uint8_t> in(block, block + blockSize);  // exact-size copy: overreads are caught
    uint32_t produced = capacity;
    const bool decoded = System_SComp::Decompress(out.data(), &produced, in.data(), blockSize);
    if (decoded) Check(produced <= capacity);
    if (blockSize && capacity >= blockSize) {
      uint8_t* claimed = nullptr;
      const bool expanded = System_SComp::DecompressClaimed(in.data(), blockSize, capacity, &claimed);
      Check(expanded == (decoded && produced == capacity));
      if (expanded) {
        Check(std::memcmp(claimed, out.data(), capacity) == 0);
        KESTRUNE_FREE(claimed);
      } else {
        Check(claimed == nullptr);
      }
    }
  }
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
