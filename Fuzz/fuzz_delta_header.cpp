// A delta file whose stored bytes are the input (header and patch), in a patch archive over a fixed
// base archive. The header is decoded on its own, then the file is opened and read whole, in part and
// through the early-header open. Nothing may crash, hang or read outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/Patches/DeltaFile.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"

namespace {

const char* const kName = "data\\file.bin";

// An archive over an in-memory image (the archive keeps its own reference to the unit).
ArchiveHandle OpenImage(const std::vector<uint8_t>& image, int32_t priority, uint32_t flags,
                        Kestrune::Util::Buffer<0, uint8_t>* storage) {
  storage->Resize(static_cast<uint32_t>(image.size()));
  if (!image.empty()) std::memcpy(storage->data, image.data(), image.size());
  IOUnit* unit = nullptr;
  if (!IOUnit::CreateMemoryFile(&unit, storage)) return 0;
  ArchiveHandle handle = 0;
  SFileOpenArchiveFromIOUnit(unit, "fuzz.vka", priority, flags, &handle);
  IOUnit::Release(unit);
  return handle;
}

struct Base {
  Kestrune::Util::Buffer<0, uint8_t> storage;
  ArchiveHandle handle = 0;
  std::vector<uint8_t> v1;
  Base() {
    v1 = PatchWriter::FuzzOldFile();
    VekkaTest::ArchiveImageBuilder b;
    b.AddFile(kName, v1);
    handle = OpenImage(b.Build(), 0, 0, &storage);
    uint8_t md5[16];
    DeltaTest::Digest(v1, md5);
    DeltaTest::SetEntryMD5(handle, 0, md5);
  }
};

void ReadUnit(IOUnit* unit) {
  static uint8_t buffer[1 << 16];
  const uint64_t size = IOUnit::GetSize(unit);
  uint32_t got = 0;
  if (size <= sizeof buffer) IOUnit::Read(unit, buffer, 0, static_cast<uint32_t>(size), &got);
  IOUnit::Read(unit, buffer, size / 2, 64, &got);
  IOUnit::Read(unit, buffer, 1, 16, &got);
  uint8_t before[16], after[16];
  SFileGetPatchMD5s(unit, before, after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (size > (1u << 20)) return 0;
  System_Vekka::DeltaFileHeader header;
  System_Vekka::DecodeDeltaHeader(data, static_cast<uint32_t>(size), &header);

  // The claimed patched size is the patch's target size (at 28 + 12), one more when byte 1 is odd.
  const std::vector<uint8_t> stored(data, data + size);
  uint64_t patchedSize = 0;
  if (size >= 44) patchedSize = (data[40] | (data[41] << 8) | (data[42] << 16)) & 0xFFFFF;
  if (size > 1 && (data[1] & 1)) patchedSize += 1;
  VekkaTest::ArchiveImageBuilder b;
  b.AddStoredFile(kName, stored, patchedSize, DeltaTest::kDeltaFlags);
  const std::vector<uint8_t> image = b.Build();
  for (uint32_t flags : {0u, static_cast<uint32_t>(kArchiveOpenRawDeltas)}) {
    Kestrune::Util::Buffer<0, uint8_t> storage;
    const ArchiveHandle patch = OpenImage(image, 1, flags, &storage);
    if (!patch) continue;
    for (uint32_t openFlags : {0u, static_cast<uint32_t>(kIOOpenMetadataAtOpen | kIOOpenLocking)}) {
      IOUnit* unit = nullptr;
      if (SFileOpenFileEx(patch, kName, nullptr, openFlags, &unit) && unit) {
        ReadUnit(unit);
        IOUnit::Release(unit);
      }
    }
    SFileCloseArchive(patch);
  }
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
