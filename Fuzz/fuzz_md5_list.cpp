// The "-md5.lst" reader from input bytes: header, groups and digests. Whatever the counts say, the list
// must only point at digests inside its own block; every digest of every key found is read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Repack/MD5Lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  MD5List list;
  const bool ok = list.ParseImage(data, size);
  if (!ok && !list.IsEmpty()) abort();
  // Every group key of the input, as far as 12-byte records go.
  unsigned sum = 0;
  for (size_t at = 12; at + 12 <= size; at += 4) {
    const uint32_t key = uint32_t(data[at]) | (uint32_t(data[at + 1]) << 8) | (uint32_t(data[at + 2]) << 16) |
                         (uint32_t(data[at + 3]) << 24);
    const MD5List::Group group = list.Find(key);
    if (group.count != 0 && group.digests == nullptr) abort();
    for (uint64_t i = 0; i < uint64_t{group.count} * 16; ++i) sum += group.digests[i];
  }
  return sum == 0xFFFFFFFFu ? 1 : 0;
}
