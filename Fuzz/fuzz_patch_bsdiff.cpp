// BSDIFF40 application and the run-length decoder over raw transform data, against a small fixed old
// file. The first input byte chooses the path (plain, or run-length packed first) and the size of the
// ranges of the ranged application, which must refuse what the whole one refuses and make the same
// bytes where it succeeds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../Tests/Core/Packages/Util/Support/PatchWriter.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Util/Patch.h"
#include "Kestrune/Util/PatchRanges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = PatchWriter::FuzzOldFile();
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  const bool packed = (mode & 1) != 0;
  const uint32_t s = (mode & 2) ? 24 : 0;
  const uint32_t range = 1 + (mode >> 2) * 37u;
  std::vector<uint8_t> bytes(data + 1, data + size);
  bytes.shrink_to_fit();
  uint32_t length = static_cast<uint32_t>(bytes.size());
  uint8_t* decoded = nullptr;
  const uint8_t* patch = bytes.data();
  if (packed) {
    decoded = Kestrune::Patch::DecodeRunLength(bytes.data(), &length, s);
    patch = decoded;
  }
  Kestrune::Patch::BsdiffData inPlace;
  const bool opened = inPlace.Open(bytes.data(), static_cast<uint32_t>(bytes.size()), packed, s);
  if (packed && opened != (decoded != nullptr)) __builtin_trap();
  if (packed && !decoded) return 0;
  // The target size the header asks for, up to 64 KiB; a mismatch is refused by the applier.
  uint32_t newSize = 0;
  if (length >= 32) newSize = static_cast<uint32_t>(patch[24] | (patch[25] << 8));
  std::vector<uint8_t> target(newSize);
  const bool whole =
      Kestrune::Patch::ApplyBsdiff(patch, length, target.data(), newSize, old.data(), static_cast<uint32_t>(old.size()));
  std::vector<uint8_t> ranged;
  const bool inRanges = PatchWriter::ApplyBsdiffInRanges(bytes.data(), static_cast<uint32_t>(bytes.size()), packed, s, old,
                                                         newSize, range, &ranged);
  if (whole != inRanges || (whole && ranged != target)) __builtin_trap();
  if (decoded) KESTRUNE_FREE(decoded);
  return 0;
}
