// Recognition and application of chunked patches (and whatever CreatePatch falls back to) against a
// small fixed old file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../Tests/Core/Packages/Util/Support/PatchWriter.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Util/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> old = PatchWriter::FuzzOldFile();
  if (size > (1u << 20)) return 0;
  // An exact-size heap copy, so any read past the patch is seen.
  std::vector<uint8_t> bytes(data, data + size);
  Kestrune::Patch::Patch* patch = CreatePatchFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (patch) {
    std::string message;
    patch->Verify(old.data(), static_cast<uint32_t>(old.size()), &message);
    uint32_t length = 0;
    patch->GetTransformData(&length);
    uint32_t targetSize = patch->GetTargetSize();
    if (targetSize > (1u << 16)) targetSize = 1u << 16;
    std::vector<uint8_t> target(targetSize);
    patch->Apply(old.data(), static_cast<uint32_t>(old.size()), target.data(), targetSize);
    delete patch;
  }
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
