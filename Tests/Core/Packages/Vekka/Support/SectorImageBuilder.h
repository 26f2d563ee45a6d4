// Test-only encoding of archived files in sectors, on top of ArchiveImageBuilder, and a small archive
// record that serves an in-memory image to the IO stack (until the archive opener exists).
//
//   VekkaTest::SectorLayout layout;                 // 4096-byte sectors, zlib where it shrinks
//   layout.checksums = true;  layout.encipher = true;
//   VekkaTest::SectorArchive archive(/*sectorShift=*/3);
//   uint32_t index = archive.AddSectorFile("data\\file.bin", contents, layout);
//   archive.Build();
//   IOUnit* unit = archive.Open(index);              // the file, through the archived-file chain
//
// Stored layout of a multi-sector file of n sectors (little-endian u32 words):
//   [sector offset table: n + 1 words (no checksum slot, word 0 = 4n + 4) or n + 2 words (word 0 =
//    4n + 8, word n + 1 = end of the checksum table)] [sector 0] ... [sector n - 1] [checksum table]
// Each sector is a zlib block of the compression dispatch (method byte 0x02) when that is shorter than
// the sector, else the sector itself. The checksum table holds n Adler-32 values (start value 0, 0 given
// as 0xFFFFFFFF) of the sectors' stored bytes, compressed the same way as a whole. Enciphered files
// encipher the table under fileKey - 1 and sector k under fileKey + k (after the checksums are taken).
// A single-unit file is one such block for the whole file, without a table.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOHandler.h"
#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "ArchiveImageBuilder.h"

namespace VekkaTest {

struct SectorLayout {
  uint32_t sectorSize = 4096;  // must match the archive's shift
  bool compress = true;        // zlib per sector where it shrinks; false stores every sector as it is
  bool encipher = false;       // block flag 0x00010000
  bool fixKey = false;         // block flag 0x00020000
  bool checksums = false;      // table with room for checksums, and a checksum table
  bool checksumSlot = false;   // room for checksums (word 0 = 4n + 8) but an empty checksum table
  bool singleUnit = false;
  // Edits the plain table words (n + 1 or n + 2) just before they are enciphered and stored.
  std::function<void(std::vector<uint32_t>&)> tableHook;
  // Edits the plain checksum values before the checksum table is compressed.
  std::function<void(std::vector<uint32_t>&)> checksumHook;
  // Edits the finished stored bytes.
  std::function<void(Bytes&)> storedHook;
};

inline uint32_t SectorFlags(const SectorLayout& layout) {
  using namespace System_Vekka;
  uint32_t flags = kFileExists | kFileCompress;
  if (layout.encipher) flags |= kFileEncrypted;
  if (layout.fixKey) flags |= kFileEncrypted | kFileFixKey;
  if (layout.singleUnit) flags |= kFileSingleUnit;
  if (layout.checksums) flags |= kFileSectorChecksums;
  return flags;
}

// A compressed block (method byte 0x02 + zlib) when shorter than the data, else the data itself.
inline Bytes StoreBlock(const uint8_t* data, size_t length, bool compress) {
  Bytes plain(data, data + length);
  if (!compress) return plain;
  Bytes block = CompressBlockZlib(plain);
  return block.empty() ? plain : block;
}

inline uint32_t FileKeyFor(const std::string& name, uint32_t flags, uint64_t position, uint64_t size) {
  System_Vekka::VKAFileEntry entry;
  entry.offset = position;
  entry.size = size;
  entry.flags = flags;
  return System_Vekka::ComputeFileKey(name.c_str(), entry, 0);
}

inline void PutWords(Bytes* out, const std::vector<uint32_t>& words) {
  for (uint32_t w : words)
    for (int k = 0; k < 4; ++k) out->push_back(static_cast<uint8_t>(w >> (8 * k)));
}

// The stored bytes of a file at archive-relative position `position`.
inline Bytes EncodeSectors(const Bytes& data, const SectorLayout& layout, const std::string& name,
                           uint64_t position) {
  const uint32_t flags = SectorFlags(layout);
  const bool enciphered = (flags & System_Vekka::kFileCipherMask) != 0;
  const uint32_t key = enciphered ? FileKeyFor(name, flags, position, data.size()) : 0;
  Bytes out;
  if (layout.singleUnit) {
    out = StoreBlock(data.data(), data.size(), layout.compress);
    if (enciphered) System_Vekka::EncipherBlock(out.data(), static_cast<uint32_t>(out.size()), key);
    if (layout.storedHook) layout.storedHook(out);
    return out;
  }
  const uint32_t s = layout.sectorSize;
  const uint32_t n = data.empty() ? 0 : static_cast<uint32_t>((data.size() - 1) / s + 1);
  std::vector<Bytes> sectors;
  std::vector<uint32_t> sums;
  for (uint32_t i = 0; i < n; ++i) {
    size_t begin = static_cast<size_t>(i) * s;
    size_t length = std::min<size_t>(s, data.size() - begin);
    sectors.push_back(StoreBlock(data.data() + begin, length, layout.compress));
    sums.push_back(System_Vekka::SectorChecksum(sectors.back().data(), static_cast<uint32_t>(sectors.back().size())));
  }
  const bool slot = layout.checksums || layout.checksumSlot;
  std::vector<uint32_t> table;
  uint32_t at = 4 * n + (slot ? 8 : 4);
  for (uint32_t i = 0; i < n; ++i) {
    table.push_back(at);
    at += static_cast<uint32_t>(sectors[i].size());
  }
  table.push_back(at);
  Bytes checksumBlock;
  if (layout.checksums) {
    if (layout.checksumHook) layout.checksumHook(sums);
    Bytes plainSums;
    PutWords(&plainSums, sums);
    checksumBlock = StoreBlock(plainSums.data(), plainSums.size(), true);
  }
  if (slot) table.push_back(at + static_cast<uint32_t>(checksumBlock.size()));
  if (layout.tableHook) layout.tableHook(table);
  Bytes tableBytes;
  PutWords(&tableBytes, table);
  if (enciphered) System_Vekka::EncipherBlock(tableBytes.data(), static_cast<uint32_t>(tableBytes.size()), key - 1);
  out = tableBytes;
  for (uint32_t i = 0; i < n; ++i) {
    if (enciphered) System_Vekka::EncipherBlock(sectors[i].data(), static_cast<uint32_t>(sectors[i].size()), key + i);
    out.insert(out.end(), sectors[i].begin(), sectors[i].end());
  }
  out.insert(out.end(), checksumBlock.begin(), checksumBlock.end());
  if (layout.storedHook) layout.storedHook(out);
  return out;
}

// An archive record over an in-memory image: what the IO stack asks of the archive that holds a file.
class MemoryArchive final : public System_Vekka::ArchiveIO {
 public:
  MemoryArchive(const Bytes& image, uint32_t sectorSize, uint64_t archiveStart)
      : sectorSize_(sectorSize), archiveStart_(archiveStart), buffer_(static_cast<uint32_t>(image.size())) {
    if (!image.empty()) std::memcpy(buffer_.data, image.data(), image.size());
    IOUnit::CreateMemoryFile(&file_, &buffer_);
  }
  ~MemoryArchive() { IOUnit::Release(file_); }
  MemoryArchive(const MemoryArchive&) = delete;
  MemoryArchive& operator=(const MemoryArchive&) = delete;

  IOUnit* GetArchiveFile() override { return file_; }
  uint32_t GetSectorSize() override { return sectorSize_; }
  uint32_t GetMD5BlockSize() override { return 0; }
  uint64_t GetArchiveStart() override { return archiveStart_; }
  bool IsWritable() override { return false; }
  void AddReference() override { ++references_; }
  bool Dereference() override {
    --references_;
    return true;
  }

  int references() const { return references_; }
  Kestrune::Util::Buffer<0, uint8_t>& image() { return buffer_; }
  void SetSectorSize(uint32_t size) { sectorSize_ = size; }

 private:
  uint32_t sectorSize_;
  uint64_t archiveStart_;
  Kestrune::Util::Buffer<0, uint8_t> buffer_;
  IOUnit* file_ = nullptr;
  int references_ = 0;
};

// Builds an image with ArchiveImageBuilder and opens its files straight from their block entries.
class SectorArchive {
 public:
  explicit SectorArchive(uint16_t sectorShift = 3) : shift_(sectorShift) { builder_.SetSectorShift(sectorShift); }

  ArchiveImageBuilder& builder() { return builder_; }
  uint32_t SectorSize() const { return 512u << shift_; }

  uint32_t AddSectorFile(const std::string& name, const Bytes& data, SectorLayout layout) {
    layout.sectorSize = SectorSize();
    FileSpec spec;
    spec.name = name;
    spec.fileSize = data.size();
    spec.flags = SectorFlags(layout);
    auto stored = stored_;
    uint32_t index = static_cast<uint32_t>(files_.size());
    spec.encode = [stored, index, data, layout](const FileSpec& f, uint64_t position) {
      Bytes bytes = EncodeSectors(data, layout, f.name, position);
      (*stored)[index] = bytes.size();
      return bytes;
    };
    files_.push_back({name, data.size(), spec.flags});
    stored_->push_back(0);
    builder_.AddFile(std::move(spec));
    return index;
  }

  uint32_t AddPlainFile(const std::string& name, const Bytes& data) {
    uint32_t index = static_cast<uint32_t>(files_.size());
    files_.push_back({name, data.size(), System_Vekka::kFileExists});
    stored_->push_back(data.size());
    builder_.AddFile(name, data);
    return index;
  }

  const Bytes& Build() {
    image_ = builder_.Build();
    archive_ = std::make_unique<MemoryArchive>(image_, SectorSize(), builder_.Layout().archiveStart);
    return image_;
  }

  System_Vekka::VKAFileEntry Entry(uint32_t index) const {
    System_Vekka::VKAFileEntry entry;
    entry.offset = builder_.Layout().archiveStart + builder_.Layout().filePositions[index];
    entry.storedSize = (*stored_)[index];
    entry.size = files_[index].size;
    entry.flags = files_[index].flags;
    return entry;
  }

  // The file through the chain of a read open (flags: IOOpenFlags); null when the open fails.
  IOUnit* Open(uint32_t index, uint32_t openFlags = 0) { return OpenEntry(index, Entry(index), openFlags); }
  IOUnit* OpenEntry(uint32_t index, const System_Vekka::VKAFileEntry& entry, uint32_t openFlags = 0) {
    IOUnit* unit = nullptr;
    uint32_t mask = IOUnit::ReadMask(openFlags, entry, false);
    IOUnit::OpenArchivedFile(files_[index].name.c_str(), archive_.get(), openFlags, &entry, index, mask, &unit);
    return unit;
  }

  MemoryArchive& archive() { return *archive_; }
  const Bytes& image() const { return image_; }

 private:
  struct FileInfo {
    std::string name;
    uint64_t size;
    uint32_t flags;
  };
  uint16_t shift_;
  ArchiveImageBuilder builder_;
  std::vector<FileInfo> files_;
  std::shared_ptr<std::vector<uint64_t>> stored_ = std::make_shared<std::vector<uint64_t>>();
  Bytes image_;
  std::unique_ptr<MemoryArchive> archive_;
};

// Reads the whole range through IOUnit::Read; false when the read fails or comes back short.
inline bool ReadRange(IOUnit* unit, uint64_t offset, uint32_t count, Bytes* out) {
  out->assign(count, 0xCD);
  uint32_t got = 0;
  if (!IOUnit::Read(unit, out->data(), offset, count, &got)) return false;
  out->resize(got);
  return true;
}

}  // namespace VekkaTest
