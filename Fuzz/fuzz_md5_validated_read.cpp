// The MD5-validated read of an archived file: an in-memory archive holds a region and its digest
// table; the input picks the block size, damages bytes, lies about the entry's sizes and chooses the
// reads. Every read must end with true or false, never outside the buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace {

using namespace System_Vekka;

class FuzzArchive final : public ArchiveIO {
 public:
  explicit FuzzArchive(const std::vector<uint8_t>& image) : buffer_(static_cast<uint32_t>(image.size())) {
    if (!image.empty()) std::memcpy(buffer_.data, image.data(), image.size());
    IOUnit::CreateMemoryFile(&file_, &buffer_);
  }
  ~FuzzArchive() { IOUnit::Release(file_); }
  IOUnit* GetArchiveFile() override { return file_; }
  uint32_t GetSectorSize() override { return 4096; }
  uint32_t GetMD5BlockSize() override { return 512; }
  uint64_t GetArchiveStart() override { return 0; }
  bool IsWritable() override { return false; }
  void AddReference() override {}
  bool Dereference() override { return true; }

 private:
  Kestrune::Util::Buffer<0, uint8_t> buffer_;
  IOUnit* file_ = nullptr;
};

uint32_t Word(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 24;
  if (size < kHeader || size > kHeader + 64 * 1024) return 0;
  const uint8_t* h = data;
  const uint8_t* region = data + kHeader;
  const size_t regionSize = size - kHeader;
  // Block sizes the library accepts and some it refuses.
  static const int32_t kSizes[] = {512, 1024, 4096, 16384, 0, 511, 16, -512};
  const int32_t blockSize = kSizes[h[0] % 8];
  const uint64_t regionAt = h[1];

  std::vector<uint8_t> image(regionAt, 0x5A);
  image.insert(image.end(), region, region + regionSize);
  if (blockSize > 0) {
    for (size_t at = 0; at < regionSize; at += static_cast<size_t>(blockSize)) {
      uint8_t digest[16];
      const size_t n = regionSize - at < static_cast<size_t>(blockSize) ? regionSize - at : static_cast<size_t>(blockSize);
      Kestrune::Hash::MD5(digest, region + at, static_cast<uint32_t>(n));
      image.insert(image.end(), digest, digest + 16);
    }
  }
  // Damage: up to two flipped bytes and a cut-off end.
  for (int i = 0; i < 2; ++i) {
    if ((h[2] >> i) & 1 && !image.empty()) image[Word(h + 4 + 4 * i) % image.size()] ^= static_cast<uint8_t>(1 + h[3]);
  }
  if ((h[2] & 4) && !image.empty()) image.resize(Word(h + 12) % image.size());

  VKAFileEntry entry;
  entry.offset = regionAt;
  entry.storedSize = regionSize;
  entry.size = regionSize;
  entry.flags = kFileExists;
  if (h[2] & 8) entry.storedSize += static_cast<int8_t>(h[16]) * 97ll;  // the entry lies
  if (h[2] & 16) entry.storedSize = 0;

  Kestrune::File::SetErrorChain(nullptr);
  {
    FuzzArchive archive(image);
    IOUnit* unit = nullptr;
    if (IOUnit::OpenArchivedFile("fuzz.bin", &archive, 0, &entry, 0, kLayerArchivedFile, &unit)) {
      if (AttachMD5Validation(unit->Object(), blockSize, 0)) {
        std::vector<uint8_t> out(regionSize + 1024);
        uint32_t n = 0;
        IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &n);
        for (int i = 0; i < 3; ++i) {
          const uint32_t offset = Word(h + 17 + i) % static_cast<uint32_t>(regionSize + 64);
          const uint32_t count = 1 + (Word(h + 18 + i) >> 8) % static_cast<uint32_t>(out.size());
          IOUnit::Read(unit, out.data(), offset, count, &n);
        }
      }
      IOUnit::Release(unit);
    }
  }
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
