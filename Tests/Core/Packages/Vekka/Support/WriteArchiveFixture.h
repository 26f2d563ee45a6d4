// Archives to write into: a builder image written to a temporary file and opened for change. Entries
// for new files are added to the open archive's block table by hand, and their writer units are opened
// through the archived-file layer as a new file's writer is.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Kestrune/Vekka/IO/IOStack.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "SFileTestSupport.h"
#include "Vekka/SFile/SFileArchive.h"

namespace WriteTest {

using VekkaTest::Bytes;

inline Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class WriteArchive : public SFileTest::ArchiveFiles {
 protected:
  void TearDown() override {
    // Nothing here is written back: the archives are closed as discarded ones.
    for (ArchiveHandle h : open_) Discard(h);
    open_.clear();
    SFileTest::ArchiveFiles::TearDown();
  }

  // Writes the image and opens it for change; the archive object in archive_.
  ArchiveHandle OpenForChange(const std::string& name, VekkaTest::ArchiveImageBuilder& builder) {
    image_ = builder.Build();
    path_ = WriteFile(name, image_);
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &h));
    if (h) open_.push_back(h);
    archive_ = System_Vekka::GetArchivePtr(h, false);
    return h;
  }

  // Drops the changes: no write-back runs at the close.
  void Discard(ArchiveHandle h) {
    if (System_Vekka::SFileArchive* a = System_Vekka::GetArchivePtr(h, false)) a->preCloseCallback.store(nullptr);
    SFileCloseArchive(h);
  }
  void DiscardAll() {
    for (ArchiveHandle h : open_) Discard(h);
    open_.clear();
    archive_ = nullptr;
  }

  // A new entry as a file creator makes it: no place yet (offset all ones), not yet existing.
  uint32_t NewEntry(uint64_t size, uint32_t flags) {
    System_Vekka::VKAFileEntry entry;
    entry.offset = ~uint64_t{0};
    entry.size = size;
    entry.flags = flags & ~System_Vekka::kFileExists;
    archive_->fileEntries.push_back(entry);
    return static_cast<uint32_t>(archive_->fileEntries.size() - 1);
  }

  IOUnit* OpenWriter(uint32_t blockIndex, uint32_t openFlags = kIOOpenWriter, const char* name = "new.bin") {
    IOUnit* unit = nullptr;
    System_Vekka::VKAFileEntry entry = archive_->fileEntries[blockIndex];
    EXPECT_TRUE(IOUnit::OpenArchivedFile(name, archive_, openFlags, &entry, blockIndex,
                                         System_Vekka::kLayerArchivedFile, &unit));
    return unit;
  }

  // Reads the whole entry back through a fresh reader unit.
  Bytes ReadBack(uint32_t blockIndex, bool* ok = nullptr, const char* name = "new.bin") {
    System_Vekka::VKAFileEntry entry = archive_->fileEntries[blockIndex];
    IOUnit* unit = nullptr;
    bool good = IOUnit::OpenArchivedFile(name, archive_, 0, &entry, blockIndex, System_Vekka::kLayerArchivedFile, &unit);
    Bytes out(static_cast<size_t>(entry.size));
    uint32_t got = 0;
    good = good && IOUnit::Read(unit, out.data(), 0, static_cast<uint32_t>(out.size()), &got) && got == out.size();
    IOUnit::Release(unit);
    if (ok) *ok = good;
    return out;
  }

  static bool WriteAll(IOUnit* unit, const Bytes& data, size_t chunk) {
    bool ok = true;
    for (size_t at = 0; at < data.size(); at += chunk) {
      const size_t n = std::min(chunk, data.size() - at);
      ok = SFileWriteFile(unit, data.data() + at, static_cast<uint32_t>(n)) && ok;
    }
    return ok;
  }

  Bytes image_;
  std::string path_;
  System_Vekka::SFileArchive* archive_ = nullptr;
};

// Data that compresses: runs of zeros, text and a counter.
inline Bytes Compressible(size_t size, uint32_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) {
    const size_t block = (i / 97 + seed) % 3;
    out[i] = block == 0 ? 0 : block == 1 ? static_cast<uint8_t>("kestrune "[i % 9]) : static_cast<uint8_t>(i / 7);
  }
  return out;
}

}  // namespace WriteTest
