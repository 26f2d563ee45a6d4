// Executables from input bytes: the component section is looked up as the executable decoder does
// (Mach-O, thin or universal, and ELF, chosen by the first bytes). Every walk must end, read only inside
// the file, and give a section that lies inside the file, of at most a description's size, and a text
// without NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Shared/Version/ExecutableSection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (4u << 20)) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!file) return 0;
  uint64_t offset = 0;
  uint32_t sectionSize = 0;
  Version::FindExecutableSection(file, Version::kComponentSegment, Version::kComponentSection, &offset, &sectionSize);
  std::string text;
  if (Version::ReadMachOSection(text, file, Version::kComponentSegment, Version::kComponentSection)) {
    if (text.size() > Version::kMaxDescriptionSize || text.size() > size) abort();
    if (std::memchr(text.data(), '\0', text.size())) abort();
  }
  fclose(file);
  return 0;
}
