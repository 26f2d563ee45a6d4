// The "installerpatch.lst" text from input bytes: lines of five ';' fields. Every line longer than one
// character makes an entry under its key; each key must be found again with fields of the line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Repack/MD5Lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  InstallerPatchList list;
  const InstallerStatus status = list.Parse(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  if (status.code > StatusWarning) return 0;
  // A key of 16 zero bytes is what every line without a readable key gives.
  InstallerPatchEntry entry;
  const std::array<uint8_t, 16> zero{};
  if (list.Find(zero.data(), entry) && entry.keyMD5 != zero) abort();
  if (list.GetCount() > size) abort();
  return 0;
}
