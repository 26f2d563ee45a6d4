// Reads an archived file through the sector path from a mutated in-memory archive image.
//
// Input: a 17-byte control block, then the image. Control (little-endian): u32 block flags, u32 file
// size (at most 1 MiB), u8 sector size shift, u32 read offset, u32 read count. The file's stored bytes
// start at offset 0 of the image and run to its end; the file is named "fuzz\sub\file.bin" (its file
// key depends on the last component). The file is read once as asked, then whole in uneven pieces.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"

namespace {

constexpr size_t kControlSize = 17;
constexpr uint32_t kMaxFileSize = 1u << 20;

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

class FuzzArchive final : public System_Vekka::ArchiveIO {
 public:
  FuzzArchive(const uint8_t* image, size_t size, uint32_t sectorSize)
      : sectorSize_(sectorSize), buffer_(static_cast<uint32_t>(size)) {
    if (size) std::memcpy(buffer_.data, image, size);
    IOUnit::CreateMemoryFile(&file_, &buffer_);
  }
  ~FuzzArchive() { IOUnit::Release(file_); }
  IOUnit* GetArchiveFile() override { return file_; }
  uint32_t GetSectorSize() override { return sectorSize_; }
  uint32_t GetMD5BlockSize() override { return 0; }
  uint64_t GetArchiveStart() override { return 0; }
  bool IsWritable() override { return false; }
  void AddReference() override {}
  bool Dereference() override { return true; }

 private:
  uint32_t sectorSize_;
  Kestrune::Util::Buffer<0, uint8_t> buffer_;
  IOUnit* file_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlSize || size - kControlSize > (64u << 20)) return 0;
  System_Vekka::VKAFileEntry entry;
  entry.flags = Load32(data) | System_Vekka::kFileExists;
  entry.size = Load32(data + 4) % (kMaxFileSize + 1);
  const uint8_t shift = data[8];
  uint32_t offset = Load32(data + 9);
  uint32_t count = Load32(data + 13) % (kMaxFileSize + 1);
  const uint8_t* image = data + kControlSize;
  const size_t imageSize = size - kControlSize;
  entry.offset = 0;
  entry.storedSize = imageSize;

  const uint32_t sectorSize = (shift & 31) < 24 ? 512u << (shift & 31) : 0;
  FuzzArchive archive(image, imageSize, sectorSize);
  IOUnit* unit = nullptr;
  uint32_t mask = IOUnit::ReadMask(0, entry, false);
  if (IOUnit::OpenArchivedFile("fuzz\\sub\\file.bin", &archive, 0, &entry, 0, mask, &unit)) {
    std::vector<uint8_t> out(count ? count : 1);
    uint32_t got = 0;
    if (entry.size) offset %= static_cast<uint32_t>(entry.size + 1);
    IOUnit::Read(unit, out.data(), offset, count, &got);
    std::vector<uint8_t> whole(entry.size ? entry.size : 1);
    uint64_t at = 0;
    uint32_t piece = 1 + (count % 9000);
    while (at < entry.size) {
      uint32_t n = piece;
      if (n > entry.size - at) n = static_cast<uint32_t>(entry.size - at);
      if (!IOUnit::Read(unit, whole.data() + at, at, n, &got) || got == 0) break;
      at += got;
    }
    IOUnit::Release(unit);
  }
  Kestrune::File::SetErrorChain(nullptr);
  return 0;
}
