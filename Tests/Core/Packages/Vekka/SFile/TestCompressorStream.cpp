// The compressor stream (a writer for an entry placed nowhere, whose stored form goes to the caller's
// unit) and committing an appended file from outside its handler.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/WriteArchiveFixture.h"

namespace {

using namespace System_Vekka;
using VekkaTest::Bytes;
using WriteTest::Compressible;
using WriteTest::ReadWholeFile;

constexpr uint32_t kSectorShift = 3;  // 4096-byte sectors
constexpr uint32_t kSector = 512u << kSectorShift;

class CompressorStream : public WriteTest::WriteArchive {
 protected:
  void SetUp() override {
    WriteTest::WriteArchive::SetUp();
    VekkaTest::ArchiveImageBuilder builder;
    builder.SetVersion(1).SetSectorShift(kSectorShift).SetHashCount(16);
    builder.AddFile("old.txt", Compressible(5000, 1));
    handle_ = OpenForChange("target.vka", builder);
    ASSERT_NE(archive_, nullptr);
    ASSERT_TRUE(BeginArchiveWrite(archive_));
  }

  // Opens a stream and points its output at a memory unit over out (writes refused past limit).
  IOUnit* OpenRedirected(uint64_t size, uint32_t flags, Kestrune::Util::Buffer<0, uint8_t>* out,
                         uint64_t limit = UINT64_MAX) {
    IOUnit* stream = nullptr;
    EXPECT_TRUE(SFileOpenVekkaCompressor(handle_, size, flags, &stream));
    if (!stream) return nullptr;
    IOUnit* memory = nullptr;
    EXPECT_TRUE(IOUnit::CreateMemoryFile(&memory, out));
    EXPECT_TRUE(IOUnit::RedirectHandler(stream, *memory, 0, limit));
    IOUnit::Release(memory);  // the stream's handler keeps its own reference
    return stream;
  }

  // Reads a stored form back through the reader of an entry like the stream's, placed at 0 of bytes.
  Bytes Decode(const VKAFileEntry& streamEntry, Kestrune::Util::Buffer<0, uint8_t>* bytes, bool* ok) {
    VKAFileEntry entry = streamEntry;
    entry.offset = 0;
    IOUnit* reader = nullptr;
    IOUnit* memory = nullptr;
    *ok = IOUnit::OpenArchivedFile("", archive_, 0, &entry, kNoBlockIndex, kLayerArchivedFile, &reader) &&
          IOUnit::CreateMemoryFile(&memory, bytes) && IOUnit::RedirectHandler(reader, *memory, 0);
    Bytes out(static_cast<size_t>(entry.size));
    uint32_t got = 0;
    *ok = *ok && IOUnit::Read(reader, out.data(), 0, static_cast<uint32_t>(out.size()), &got) && got == out.size();
    IOUnit::Release(memory);
    IOUnit::Release(reader);
    return out;
  }

  ArchiveHandle handle_ = 0;
};

TEST_F(CompressorStream, WritesTheStoredFormToTheCallersUnitAndNothingToTheArchive) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t flags;
  } cases[] = {
      {"several sectors", kSector * 3 + 700, kFileCompress},
      {"several sectors with checksums", kSector * 3 + 700, kFileCompress | kFileSectorChecksums},
      {"one unit", 3000, kFileCompress | kFileSingleUnit},
      {"stored plainly", 3000, 0},
  };
  for (const Case& c : cases) {
    const uint64_t endBefore = archive_->endOfData;
    const size_t entriesBefore = archive_->fileEntries.size();
    const uint64_t fileBefore = IOUnit::GetSize(archive_->archiveFile);
    const Bytes data = Compressible(c.size, 5);
    Kestrune::Util::Buffer<0, uint8_t> stored(0);
    IOUnit* stream = OpenRedirected(c.size, c.flags | 0x4, &stored);
    ASSERT_NE(stream, nullptr) << c.name;
    EXPECT_EQ(IOUnit::GetSize(stream), c.size) << c.name;
    ASSERT_TRUE(WriteAll(stream, data, 1000)) << c.name;
    const VKAFileEntry entry = stream->Object()->entry;
    EXPECT_TRUE(IOUnit::Release(stream)) << c.name;

    EXPECT_EQ(entry.flags & 0x4u, 0u) << c.name;  // open-only bits stay out of the entry
    EXPECT_EQ(entry.crc, Kestrune::Hash::CRC32(0, data.data(), static_cast<uint32_t>(data.size()))) << c.name;
    ASSERT_GT(entry.storedSize, 0u) << c.name;
    EXPECT_LE(entry.storedSize, stored.size) << c.name;
    if (c.flags & kFileCompress) {
      EXPECT_LT(entry.storedSize, c.size) << c.name;
    }
    bool ok = false;
    EXPECT_EQ(Decode(entry, &stored, &ok), data) << c.name;
    EXPECT_TRUE(ok) << c.name;
    // The archive is untouched: no entry, no growth of its data or its file.
    EXPECT_EQ(archive_->endOfData, endBefore) << c.name;
    EXPECT_EQ(archive_->fileEntries.size(), entriesBefore) << c.name;
    EXPECT_EQ(IOUnit::GetSize(archive_->archiveFile), fileBefore) << c.name;
  }
}

// A stream pointed at a place of fixed length writes nothing past it: a stored form longer than the
// place fails, in sectors or stored plainly, and one that fits is written whole.
TEST_F(CompressorStream, APlaceOfFixedLengthTakesNothingPastIt) {
  for (uint32_t flags : {kFileCompress | kFileSectorChecksums, kFileCompress, 0u}) {
    SCOPED_TRACE(flags);
    const Bytes data = Compressible(kSector * 3 + 700, 6);
    Kestrune::Util::Buffer<0, uint8_t> whole(0);
    IOUnit* stream = OpenRedirected(data.size(), flags | 0x4, &whole);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(WriteAll(stream, data, 1000));
    const uint64_t stored = stream->Object()->entry.storedSize;
    EXPECT_TRUE(IOUnit::Release(stream));
    for (const uint64_t limit : {stored, stored - 1}) {
      Kestrune::Util::Buffer<0, uint8_t> placed(0);
      IOUnit* bounded = OpenRedirected(data.size(), flags | 0x4, &placed, limit);
      ASSERT_NE(bounded, nullptr);
      EXPECT_EQ(WriteAll(bounded, data, 1000), limit == stored) << limit;
      EXPECT_LE(placed.size, limit);
      if (limit == stored) {
        EXPECT_EQ(Bytes(placed.data, placed.data + stored), Bytes(whole.data, whole.data + stored));
      }
      IOUnit::Release(bounded);
    }
  }
}

// The repack pipeline opens a stream, then sets the file's size before its first write; the growth
// takes no archive space, since the stored bytes never go into the archive.
TEST_F(CompressorStream, GrowsBeforeItsFirstWriteWithoutArchiveSpace) {
  for (uint32_t flags : {kFileCompress | kFileSectorChecksums, 0u}) {
    const int64_t reservedBefore = archive_->reservedBytes;
    const Bytes data = Compressible(kSector * 2 + 77, 4);
    Kestrune::Util::Buffer<0, uint8_t> stored(0);
    IOUnit* stream = OpenRedirected(100, flags | 0x4, &stored);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(SFileSetFileSize(stream, data.size())) << flags;
    EXPECT_EQ(IOUnit::GetSize(stream), data.size());
    ASSERT_TRUE(WriteAll(stream, data, 1024)) << flags;
    const VKAFileEntry entry = stream->Object()->entry;
    IOUnit::Release(stream);
    bool ok = false;
    EXPECT_EQ(Decode(entry, &stored, &ok), data) << flags;
    EXPECT_TRUE(ok) << flags;
    EXPECT_EQ(archive_->reservedBytes, reservedBefore) << flags;
  }
}

TEST_F(CompressorStream, OpenFlagsPickTheLayers) {
  struct Case {
    uint32_t checksumFlags;
    uint32_t flags;
    uint32_t present, absent;
  } cases[] = {
      {5, kFileCompress | 0x4, kLayerChecksum, kLayerLocking},
      {0, kFileCompress | 0x4, 0, kLayerChecksum | kLayerLocking},
      {1, kFileCompress | 0x4 | 0x20, kLayerChecksum | kLayerLocking, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SFileSetChecksumFlags(handle_, c.checksumFlags));
    IOUnit* stream = nullptr;
    ASSERT_TRUE(SFileOpenVekkaCompressor(handle_, 100, c.flags, &stream));
    const uint32_t layers = stream->Object()->top->flags;
    EXPECT_EQ(layers & c.present, c.present) << c.flags;
    EXPECT_EQ(layers & c.absent, 0u) << c.flags;
    EXPECT_EQ(stream->Object()->entry.flags & 0x20u, 0u);
    EXPECT_EQ(stream->Object()->entry.offset, ~uint64_t{0});  // placed nowhere
    IOUnit::Release(stream);
  }
}

// The stream does not keep the archive alive: it must work on, and end cleanly, after the archive is
// gone (the sanitizer catches any later touch of the freed archive).
TEST_F(CompressorStream, OutlivesItsArchive) {
  const Bytes data = Compressible(kSector * 2 + 10, 8);
  Kestrune::Util::Buffer<0, uint8_t> stored(0);
  IOUnit* stream = OpenRedirected(data.size(), kFileCompress | kFileSectorChecksums | 0x4, &stored);
  ASSERT_NE(stream, nullptr);
  IOUnit* unplaced = nullptr;
  ASSERT_TRUE(SFileOpenVekkaCompressor(handle_, data.size(), kFileCompress | 0x4, &unplaced));
  ASSERT_TRUE(WriteAll(stream, Bytes(data.begin(), data.begin() + kSector), kSector));
  DiscardAll();
  EXPECT_EQ(System_Vekka::GetArchivePtr(handle_, false), nullptr);

  ASSERT_TRUE(WriteAll(stream, Bytes(data.begin() + kSector, data.end()), 333));
  EXPECT_FALSE(SFileGetFileArchive(stream, nullptr));
  EXPECT_GT(stream->Object()->entry.storedSize, 0u);
  EXPECT_TRUE(IOUnit::Release(stream));
  // A stream whose output was never pointed anywhere has no archive space to write into.
  EXPECT_FALSE(WriteAll(unplaced, data, data.size()));
  IOUnit::Release(unplaced);
  Kestrune::File::SetErrorChain(nullptr);
}

TEST_F(CompressorStream, RefusedWithoutAWritableArchive) {
  struct Case {
    const char* name;
    ArchiveHandle handle;
  } cases[] = {{"unknown handle", 0x1234}, {"read-only archive", 0}};
  // A copy of the image opened for reading only.
  const std::string readOnly = WriteFile("readonly.vka", image_);
  ASSERT_TRUE(SFileOpenArchive(readOnly.c_str(), 0, 0, &cases[1].handle));
  for (const Case& c : cases) {
    Kestrune::File::SetErrorChain(nullptr);
    IOUnit* stream = reinterpret_cast<IOUnit*>(1);
    EXPECT_FALSE(SFileOpenVekkaCompressor(c.handle, 100, kFileCompress | 0x4, &stream)) << c.name;
    EXPECT_EQ(stream, nullptr) << c.name;
    EXPECT_EQ(SFileGetLastError(), 1006u) << c.name;
    Kestrune::File::ErrorRecord* top = Kestrune::File::GetErrorChain();
    ASSERT_NE(top, nullptr) << c.name;
    EXPECT_STREQ(top->text, "SFileOpenVekkaCompressor - SFILE_ERROR_FILE_INVALID") << c.name;
  }
  SFileCloseArchive(cases[1].handle);
  Kestrune::File::SetErrorChain(nullptr);
}

// The unit below the stream refuses every write (a file opened for reading only): the stream reports
// the failure and never marks its entry complete, whatever the size of the writes.
TEST_F(CompressorStream, AFailingOutputIsReportedAndNothingIsCompleted) {
  const std::string readOnly = WriteFile("readonly.bin", Bytes(16, 0));
  struct Case {
    const char* name;
    size_t size;
    uint32_t flags;
  } cases[] = {
      {"several sectors", kSector * 2 + 10, kFileCompress | kFileSectorChecksums},
      {"one unit", 900, kFileCompress | kFileSingleUnit},
      {"stored plainly", 900, 0},
  };
  for (const Case& c : cases) {
    IOUnit* stream = nullptr;
    ASSERT_TRUE(SFileOpenVekkaCompressor(handle_, c.size, c.flags | 0x4, &stream)) << c.name;
    IOUnit* output = nullptr;
    ASSERT_TRUE(IOUnit::OpenDiskFile(readOnly.c_str(), 0, nullptr, 0, &output)) << c.name;
    ASSERT_TRUE(IOUnit::RedirectHandler(stream, *output, 0)) << c.name;
    IOUnit::Release(output);
    EXPECT_FALSE(WriteAll(stream, Compressible(c.size, 3), c.size)) << c.name;
    EXPECT_EQ(stream->Object()->entry.flags & kFileExists, 0u) << c.name;
    IOUnit::Release(stream);
  }
  EXPECT_EQ(ReadWholeFile(readOnly), Bytes(16, 0));
  Kestrune::File::SetErrorChain(nullptr);
}

// Streams compress on their own threads while another thread appends files to the same archive, as the
// repack pipeline's compute and write threads do.
TEST_F(CompressorStream, StreamsRunBesideAWriterOfTheArchive) {
  constexpr int kStreams = 3;
  constexpr int kFiles = 12;
  const Bytes data = Compressible(kSector * 2 + 300, 6);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kStreams; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        Kestrune::Util::Buffer<0, uint8_t> stored(0);
        IOUnit* stream = OpenRedirected(data.size(), kFileCompress | kFileSectorChecksums | 0x4, &stored);
        const bool ok = stream && WriteAll(stream, data, 700 + t) && stream->Object()->entry.storedSize > 0;
        IOUnit::Release(stream);
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kFiles; ++i) {
      IOUnit* file = nullptr;
      const std::string name = "written" + std::to_string(i) + ".bin";
      const bool ok = SFileCreateFile(handle_, name.c_str(), static_cast<uint32_t>(data.size()), kFileCompress, &file) &&
                      WriteAll(file, data, 1000);
      IOUnit::Release(file);
      if (!ok) failures.fetch_add(1);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Kestrune::File::SetErrorChain(nullptr);
}

class CommitAppend : public CompressorStream {};

TEST_F(CommitAppend, CommitsTheHeldSpaceOnceAndFreesItForOthers) {
  const Bytes data = Compressible(kSector * 3, 2);
  const uint32_t index = NewEntry(data.size(), kFileCompress);
  IOUnit* writer = OpenWriter(index);
  ASSERT_TRUE(WriteAll(writer, Bytes(data.begin(), data.begin() + kSector), kSector));
  auto* handler = dynamic_cast<SectorReadWriteHandler*>(writer->Object()->handler);
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(HoldsSpaceReservation(archive_, handler));

  writer->Object()->entry.storedSize = 1234;  // what the appended bytes came to
  const uint64_t endBefore = archive_->endOfData;
  const int64_t reservedBefore = archive_->reservedBytes;
  EXPECT_TRUE(IOUnit::CommitAppend(writer));
  EXPECT_EQ(archive_->endOfData, endBefore + 1234);
  EXPECT_EQ(archive_->reservedBytes, reservedBefore - static_cast<int64_t>(data.size()));
  EXPECT_FALSE(HoldsSpaceReservation(archive_, handler));
  // A second commit changes nothing, and another writer gets space at once.
  EXPECT_FALSE(IOUnit::CommitAppend(writer));
  EXPECT_EQ(archive_->endOfData, endBefore + 1234);
  EXPECT_NE(static_cast<int64_t>(AllocateAtEnd(archive_, 10, true)), -1);
  IOUnit::Release(writer);
  Kestrune::File::SetErrorChain(nullptr);
}

TEST_F(CommitAppend, FalseForUnitsWithoutHeldSpace) {
  EXPECT_FALSE(IOUnit::CommitAppend(nullptr));
  IOUnit empty;
  EXPECT_FALSE(IOUnit::CommitAppend(&empty));
  IOUnit* memory = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&memory, nullptr));
  EXPECT_FALSE(IOUnit::CommitAppend(memory));  // no archive
  IOUnit::Release(memory);
  const uint64_t endBefore = archive_->endOfData;
  const uint32_t index = NewEntry(100, 0);
  IOUnit* stored = OpenWriter(index);  // a stored file takes its place without holding the space
  ASSERT_TRUE(WriteAll(stored, Bytes(50, 1), 50));
  EXPECT_FALSE(IOUnit::CommitAppend(stored));
  IOUnit* compressed = OpenWriter(NewEntry(kSector * 2, kFileCompress));  // nothing written yet
  EXPECT_FALSE(IOUnit::CommitAppend(compressed));
  IOUnit::Release(compressed);
  IOUnit::Release(stored);
  EXPECT_GE(archive_->endOfData, endBefore);
}

}  // namespace
