// Recognition and application of legacy patches against a small fixed old file.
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
  std::vector<uint8_t> bytes(data, data + size);
  Kestrune::Patch::PatchSource source;
  source.loaded = source.size = static_cast<uint32_t>(bytes.size());
  source.data = bytes.data();
  source.stream = Kestrune::Patch::GetNullStream();
  std::string message;
  Kestrune::Patch::LegacyPatch* patch = Kestrune::Patch::LegacyPatch::Create(&source, &message);
  if (patch) {
    patch->Verify(old.data(), static_cast<uint32_t>(old.size()), &message);
    uint32_t targetSize = patch->GetTargetSize();
    if (targetSize > (1u << 16)) targetSize = 1u << 16;
    std::vector<uint8_t> target(targetSize + 7);
    // Both the exact size and a larger buffer; the source size must match the header to get further,
    // so the old file is offered at the header's size when it has that many bytes.
    uint32_t sourceSize = patch->GetSourceSize();
    if (sourceSize > old.size()) sourceSize = static_cast<uint32_t>(old.size());
    patch->Apply(old.data(), sourceSize, target.data(), targetSize);
    patch->Apply(old.data(), sourceSize, target.data(), targetSize + 7);
    delete patch;
  }
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
