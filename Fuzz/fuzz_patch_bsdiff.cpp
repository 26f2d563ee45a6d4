// BSDIFF40 application and the run-length decoder over raw transform data, against a small fixed old
// file. The first input byte chooses the path (plain, or run-length packed first).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../Tests/Core/Packages/Util/Support/PatchWriter.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = PatchWriter::FuzzOldFile();
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  uint32_t length = static_cast<uint32_t>(bytes.size());
  uint8_t* decoded = nullptr;
  const uint8_t* patch = bytes.data();
  if (mode & 1) {
    decoded = Kestrune::Patch::DecodeRunLength(bytes.data(), &length, (mode & 2) ? 24 : 0);
    if (!decoded) return 0;
    patch = decoded;
  }
  // The target size the header asks for, up to 64 KiB; a mismatch is refused by the applier.
  uint32_t newSize = 0;
  if (length >= 32) newSize = static_cast<uint32_t>(patch[24] | (patch[25] << 8));
  std::vector<uint8_t> target(newSize);
  Kestrune::Patch::ApplyBsdiff(patch, length, target.data(), newSize, old.data(), static_cast<uint32_t>(old.size()));
  if (decoded) KESTRUNE_FREE(decoded);
  return 0;
}
