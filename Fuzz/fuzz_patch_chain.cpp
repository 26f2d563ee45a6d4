// A chain read over a mutated patch archive image: the input is the newest patch archive of a chain
// of three (a fixed base archive holding version 1, a fixed patch archive turning it into version 2,
// and the input, which should turn version 2 into version 3). Its files are opened by name and read
// whole and in part. Nothing may crash, hang or read outside its buffers.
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

const char* const kNames[] = {"data\\file.bin", "data\\other.bin", "(listfile)"};

ArchiveHandle OpenImage(const std::vector<uint8_t>& image, int32_t priority, Kestrune::Util::Buffer<0, uint8_t>* storage) {
  storage->Resize(static_cast<uint32_t>(image.size()));
  if (!image.empty()) std::memcpy(storage->data, image.data(), image.size());
  IOUnit* unit = nullptr;
  if (!IOUnit::CreateMemoryFile(&unit, storage)) return 0;
  ArchiveHandle handle = 0;
  SFileOpenArchiveFromIOUnit(unit, "fuzz.vka", priority, 0, &handle);
  IOUnit::Release(unit);
  return handle;
}

struct Chain {
  Kestrune::Util::Buffer<0, uint8_t> baseStorage, middleStorage;
  Chain() {
    const std::vector<uint8_t> v1 = PatchWriter::FuzzOldFile();
    const std::vector<uint8_t> v2 = DeltaTest::NextVersion(v1, 1, 40);
    uint8_t md5[16];
    VekkaTest::ArchiveImageBuilder base;
    base.AddFile(kNames[0], v1);
    const ArchiveHandle b = OpenImage(base.Build(), 0, &baseStorage);
    DeltaTest::Digest(v1, md5);
    DeltaTest::SetEntryMD5(b, 0, md5);
    VekkaTest::ArchiveImageBuilder middle;
    middle.AddStoredFile(kNames[0], DeltaTest::DeltaStored(DeltaTest::MakePatch(v1, v2)), v2.size(),
                         DeltaTest::kDeltaFlags);
    const ArchiveHandle m = OpenImage(middle.Build(), 1, &middleStorage);
    DeltaTest::Digest(v2, md5);
    DeltaTest::SetEntryMD5(m, 0, md5);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Chain chain;
  if (size > (1u << 20)) return 0;
  Kestrune::Util::Buffer<0, uint8_t> storage;
  const ArchiveHandle top = OpenImage(std::vector<uint8_t>(data, data + size), 2, &storage);
  if (!top) return 0;
  static uint8_t buffer[1 << 16];
  for (const char* name : kNames) {
    IOUnit* unit = nullptr;
    if (!SFileOpenFileEx(top, name, nullptr, 0, &unit) || !unit) continue;
    const uint64_t fileSize = IOUnit::GetSize(unit);
    // Files claiming more than this are not read: the sector reader's buffers follow the claimed
    // sizes, and those limits are the sector reader's own (as in fuzz_sfile_open).
    if (fileSize > (16u << 20)) {
      IOUnit::Release(unit);
      continue;
    }
    uint32_t got = 0;
    if (fileSize <= sizeof buffer) IOUnit::Read(unit, buffer, 0, static_cast<uint32_t>(fileSize), &got);
    IOUnit::Read(unit, buffer, fileSize / 3, 100, &got);
    IOUnit::Read(unit, buffer, 0, 10, &got);
    IOUnit::Release(unit);
  }
  SFileCloseArchive(top);
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
