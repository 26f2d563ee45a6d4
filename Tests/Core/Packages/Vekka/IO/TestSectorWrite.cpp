// Writing archived files: sectors at every compression method read back through the reader, per-sector
// checksums, short and never-written files, in-place rewrites, and the space reservation of files being
// appended.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Core/Packages/Util/CompressionTestData.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFileErrors.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Core/Packages/Vekka/Support/WriteArchiveFixture.h"

namespace {

using namespace System_Vekka;
using VekkaTest::Bytes;
using WriteTest::Compressible;

constexpr uint32_t kSectorShift = 3;  // 4096-byte sectors
constexpr uint32_t kSector = 512u << kSectorShift;
constexpr uint32_t kCompressed = kFileCompress | kFileSectorChecksums;
constexpr uint64_t k4GiBForTest = uint64_t{1} << 32;

class SectorWrite : public WriteTest::WriteArchive {
 protected:
  void SetUp() override {
    WriteTest::WriteArchive::SetUp();
    VekkaTest::ArchiveImageBuilder builder;
    builder.SetVersion(1).SetSectorShift(kSectorShift).SetHashCount(16);
    builder.AddFile("old.txt", Compressible(5000, 1));
    handle_ = OpenForChange("write.vka", builder);
    ASSERT_NE(archive_, nullptr);
    ASSERT_TRUE(BeginArchiveWrite(archive_));
  }

  // Writes data as a new compressed file in pieces of chunk bytes; the block index.
  uint32_t WriteCompressed(const Bytes& data, size_t chunk, uint64_t createdSize = ~uint64_t{0}) {
    const uint32_t index = NewEntry(createdSize == ~uint64_t{0} ? data.size() : createdSize, kCompressed);
    IOUnit* unit = OpenWriter(index);
    EXPECT_TRUE(WriteAll(unit, data, chunk));
    EXPECT_TRUE(IOUnit::Release(unit));
    return index;
  }

  // Word i of the stored sector offset table of a multi-sector entry.
  uint32_t StoredWord(const VKAFileEntry& entry, uint32_t i) {
    uint8_t word[4] = {};
    uint32_t got = 0;
    EXPECT_TRUE(IOUnit::Read(archive_->archiveFile, word, entry.offset + 4ull * i, 4, &got));
    return LoadLE32(word);
  }

  ArchiveHandle handle_ = 0;
};

struct RoundTrip {
  uint8_t method;
  bool checksummed;  // the method carries no integrity check of its own
};

TEST_F(SectorWrite, EveryMethodSizeAndChunkingReadsBackByteForByte) {
  const RoundTrip methods[] = {{System_SComp::kMethodZlib, false},   {System_SComp::kMethodBzip2, false},
                               {System_SComp::kMethodLzma, false},   {System_SComp::kMethodSparse, true},
                               {System_SComp::kMethodSparseZlib, true}, {System_SComp::kMethodSparseBzip2, true}};
  const size_t sizes[] = {1, kSector - 1, kSector, kSector + 1, kSector * 7 / 2};
  const size_t chunks[] = {7, kSector, 1 << 20};
  for (const RoundTrip& m : methods) {
    archive_->compressionList.assign(1, m.method);
    for (size_t size : sizes) {
      for (size_t chunk : chunks) {
        SCOPED_TRACE(testing::Message() << "method " << int(m.method) << " size " << size << " chunk " << chunk);
        const Bytes data = Compressible(size, static_cast<uint32_t>(size + chunk));
        const uint32_t index = WriteCompressed(data, chunk);
        const VKAFileEntry entry = archive_->fileEntries[index];
        EXPECT_TRUE(entry.flags & kFileExists);
        bool ok = false;
        EXPECT_EQ(ReadBack(index, &ok), data);
        EXPECT_TRUE(ok);
        if (size <= kSector) {
          // One sector: a single unit without table and without checksums.
          EXPECT_TRUE(entry.flags & kFileSingleUnit);
          EXPECT_FALSE(entry.flags & kFileSectorChecksums);
          EXPECT_LT(entry.storedSize, size + 1);
        } else {
          const uint32_t n = static_cast<uint32_t>((size - 1) / kSector + 1);
          EXPECT_EQ(StoredWord(entry, 0), 4 * n + 8);
          EXPECT_EQ(StoredWord(entry, n + 1), entry.storedSize);
          // A checksum table follows the sectors only for methods without their own check (a last
          // sector too short to shrink is stored, and so checked, whatever the method).
          const bool storedTail = size % kSector != 0 && size % kSector < 64;
          if (!storedTail) {
            EXPECT_EQ(StoredWord(entry, n + 1) > StoredWord(entry, n), m.checksummed);
          }
        }
      }
    }
  }
}

// A file whose first whole sector does not compress is taken as incompressible: its later sectors are
// stored as they are, without a try (and with the checksums stored sectors carry); a file whose first
// sector compresses goes on compressing every sector. Both read back byte for byte.
TEST_F(SectorWrite, AFirstSectorThatDoesNotCompressStoresTheRestAsItIs) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  Bytes noiseFirst = CompressionTestData::Random(kSector, 3);
  const Bytes text = Compressible(kSector * 3, 4);
  noiseFirst.insert(noiseFirst.end(), text.begin(), text.end());
  Bytes textFirst = Compressible(kSector, 5);
  textFirst.insert(textFirst.end(), text.begin(), text.end());
  for (const Bytes* data : {&noiseFirst, &textFirst}) {
    const bool noise = data == &noiseFirst;
    SCOPED_TRACE(noise ? "noise first" : "text first");
    const uint32_t index = WriteCompressed(*data, kSector);
    const VKAFileEntry entry = archive_->fileEntries[index];
    EXPECT_EQ(ReadBack(index), *data);
    for (uint32_t sector = 1; sector < 4; ++sector) {
      const uint32_t stored = StoredWord(entry, sector + 1) - StoredWord(entry, sector);
      if (noise) {
        EXPECT_EQ(stored, kSector) << sector;
      } else {
        EXPECT_LT(stored, kSector / 2) << sector;
      }
    }
    // Stored sectors have a checksum table behind them.
    if (noise) {
      EXPECT_GT(StoredWord(entry, 5), StoredWord(entry, 4));
    }
  }
}

TEST_F(SectorWrite, SectorChecksumsAreCheckedOnRead) {
  archive_->compressionList.assign(1, System_SComp::kMethodSparse);
  const Bytes data = Compressible(kSector * 3, 5);
  const uint32_t index = WriteCompressed(data, 1000);
  const VKAFileEntry entry = archive_->fileEntries[index];
  EXPECT_EQ(ReadBack(index), data);
  // The sectors carry checksums: a damaged byte in one fails the read.
  EXPECT_GT(StoredWord(entry, 4), StoredWord(entry, 3));
  const uint8_t bad = 0x5A;
  ASSERT_TRUE(IOUnit::Write(archive_->archiveFile, &bad, entry.offset + StoredWord(entry, 1) + 10, 1));
  bool ok = true;
  ReadBack(index, &ok);
  EXPECT_FALSE(ok);
}

// A file released before all the bytes it was created with is a failed file, never a shorter one that
// passes for it: it is not recorded and the space it took goes back. A file written whole, or created
// empty, is complete.
TEST_F(SectorWrite, ShortAndEmptyFiles) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  struct Case {
    size_t created, written;
    uint32_t flags;
  };
  const Case cases[] = {{kSector * 4, kSector * 2 + 100, kCompressed}, {kSector * 4, kSector * 2, kCompressed},
                        {kSector * 4, 100, kCompressed},           {kSector * 4, kSector, kCompressed},
                        {kSector * 4, kSector * 4, kCompressed},   {0, 0, kCompressed},
                        {5000, 3000, 0},                           {5000, 5000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.created << " -> " << c.written << " flags " << c.flags);
    const bool whole = c.written == c.created;
    const Bytes data = Compressible(c.written, 3);
    const uint64_t endBefore = archive_->endOfData;
    const uint32_t index = NewEntry(c.created, c.flags);
    IOUnit* unit = OpenWriter(index);
    EXPECT_TRUE(WriteAll(unit, data, 333));
    EXPECT_EQ(IOUnit::Release(unit), whole);
    const VKAFileEntry entry = archive_->fileEntries[index];
    EXPECT_EQ((entry.flags & kFileExists) != 0, whole);
    if (whole) {
      EXPECT_EQ(entry.size, c.written);
      EXPECT_EQ(ReadBack(index), data);
    } else {
      EXPECT_EQ(archive_->endOfData, endBefore);
    }
    if (c.written == 0) {
      EXPECT_EQ(entry.offset, 0u);
      EXPECT_EQ(entry.storedSize, 0u);
    }
  }
}

TEST_F(SectorWrite, NeverWrittenFileStoresNothing) {
  const uint64_t endBefore = archive_->endOfData;
  const uint64_t fileBefore = IOUnit::GetSize(archive_->archiveFile);
  for (uint32_t flags : {kCompressed, 0u}) {
    const uint32_t index = NewEntry(kSector * 5, flags);
    IOUnit* unit = OpenWriter(index);
    EXPECT_TRUE(IOUnit::Release(unit));
    const VKAFileEntry entry = archive_->fileEntries[index];
    EXPECT_TRUE(entry.flags & kFileExists);
    EXPECT_EQ(entry.size, 0u);
    EXPECT_EQ(entry.storedSize, 0u);
    EXPECT_EQ(entry.offset, 0u);
  }
  EXPECT_EQ(archive_->endOfData, endBefore);
  EXPECT_EQ(IOUnit::GetSize(archive_->archiveFile), fileBefore);
}

TEST_F(SectorWrite, StoredFilesGiveTheirUnusedPlaceBackOnlyWhenLast) {
  const Bytes data = Compressible(3000, 9);
  const uint64_t start = archive_->endOfData;
  uint32_t a = NewEntry(5000, 0);
  IOUnit* ua = OpenWriter(a);
  ASSERT_TRUE(WriteAll(ua, data, 512));
  EXPECT_EQ(archive_->endOfData, start + 5000);
  EXPECT_FALSE(IOUnit::Release(ua));  // short of its size, and last data: its place goes back
  EXPECT_EQ(archive_->endOfData, start);
  EXPECT_FALSE(archive_->fileEntries[a].flags & kFileExists);

  uint32_t b = NewEntry(5000, 0);
  uint32_t c = NewEntry(100, 0);
  IOUnit* ub = OpenWriter(b);
  ASSERT_TRUE(WriteAll(ub, data, 3000));
  IOUnit* uc = OpenWriter(c);
  ASSERT_TRUE(WriteAll(uc, Bytes(100, 7), 100));
  ASSERT_TRUE(IOUnit::Release(uc));
  const uint64_t end = archive_->endOfData;
  EXPECT_FALSE(IOUnit::Release(ub));  // no longer last: nothing comes back
  EXPECT_EQ(archive_->endOfData, end);
  EXPECT_FALSE(archive_->fileEntries[b].flags & kFileExists);
  EXPECT_EQ(ReadBack(c), Bytes(100, 7));
}

TEST_F(SectorWrite, InPlaceRewriteThatDoesNotFitLeavesTheOldData) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  const Bytes old = Compressible(kSector * 3, 4);
  const uint32_t index = WriteCompressed(old, kSector);
  const VKAFileEntry before = archive_->fileEntries[index];

  IOUnit* unit = OpenWriter(index, kIOOpenInPlace);
  const Bytes noise = SFileTest::Pattern(old.size(), 77);
  EXPECT_FALSE(SFileWriteFile(unit, noise.data(), static_cast<uint32_t>(noise.size())));
  IOUnit::Release(unit);
  EXPECT_EQ(archive_->fileEntries[index].storedSize, before.storedSize);
  EXPECT_EQ(ReadBack(index), old);

  // What fits is rewritten in place.
  const Bytes smaller = Compressible(kSector * 2, 8);
  unit = OpenWriter(index, kIOOpenInPlace);
  EXPECT_TRUE(SFileWriteFile(unit, smaller.data(), static_cast<uint32_t>(smaller.size())));
  IOUnit::Release(unit);
  EXPECT_EQ(archive_->fileEntries[index].offset, before.offset);
  EXPECT_EQ(ReadBack(index), smaller);
}

TEST_F(SectorWrite, SecondFileOnTheSameThreadCannotLandOnTheFirst) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  const Bytes first = Compressible(kSector * 3, 1);
  const Bytes second = Compressible(kSector * 3, 2);
  const uint32_t a = NewEntry(first.size(), kCompressed);
  const uint32_t b = NewEntry(second.size(), kCompressed);
  IOUnit* ua = OpenWriter(a);
  IOUnit* ub = OpenWriter(b);
  ASSERT_TRUE(SFileWriteFile(ua, first.data(), kSector));  // a holds the space from here on
  EXPECT_FALSE(SFileWriteFile(ub, second.data(), kSector));
  ASSERT_TRUE(SFileWriteFile(ua, first.data() + kSector, 2 * kSector));
  IOUnit::Release(ub);
  IOUnit::Release(ua);
  EXPECT_EQ(ReadBack(a), first);
  EXPECT_FALSE(archive_->fileEntries[b].flags & kFileExists);

  // Once a has committed, the next file goes behind it.
  const uint32_t c = WriteCompressed(second, kSector);
  EXPECT_GE(archive_->fileEntries[c].offset, archive_->fileEntries[a].offset + archive_->fileEntries[a].storedSize);
  EXPECT_EQ(ReadBack(a), first);
  EXPECT_EQ(ReadBack(c), second);
}

TEST_F(SectorWrite, ReservationIsReleasedOnAnyThreadAndWaitersFollow) {
  archive_->compressionList.assign(1, System_SComp::kMethodBzip2);
  const Bytes first = Compressible(kSector * 4, 5);
  const Bytes second = Compressible(kSector * 4, 6);
  const uint32_t a = NewEntry(first.size(), kCompressed);
  const uint32_t b = NewEntry(second.size(), kCompressed);
  IOUnit* ua = OpenWriter(a);
  ASSERT_TRUE(SFileWriteFile(ua, first.data(), kSector));

  // Another thread's file waits for the space; the first file is finished and closed on a third one.
  bool secondOk = false;
  std::thread waiter([&] {
    IOUnit* ub = OpenWriter(b);
    secondOk = WriteAll(ub, second, kSector);
    secondOk = IOUnit::Release(ub) && secondOk;
  });
  std::thread finisher([&] {
    EXPECT_TRUE(SFileWriteFile(ua, first.data() + kSector, 3 * kSector));
    EXPECT_TRUE(IOUnit::Release(ua));
  });
  finisher.join();
  waiter.join();
  EXPECT_TRUE(secondOk);
  const VKAFileEntry ea = archive_->fileEntries[a];
  const VKAFileEntry eb = archive_->fileEntries[b];
  EXPECT_TRUE(eb.offset >= ea.offset + ea.storedSize || ea.offset >= eb.offset + eb.storedSize);
  EXPECT_EQ(ReadBack(a), first);
  EXPECT_EQ(ReadBack(b), second);
  EXPECT_EQ(archive_->spaceHolder, nullptr);
}

TEST_F(SectorWrite, GrowingTheSizeBeforeTheFirstWriteGrowsTheTable) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  const Bytes data = Compressible(kSector * 6 + 5, 12);
  const uint32_t index = NewEntry(kSector, kCompressed);
  IOUnit* unit = OpenWriter(index);
  ASSERT_TRUE(SFileSetFileSize(unit, data.size()));
  ASSERT_TRUE(WriteAll(unit, data, 5000));
  ASSERT_FALSE(SFileSetFileSize(unit, data.size() + kSector));  // too late once written
  IOUnit::Release(unit);
  EXPECT_EQ(ReadBack(index), data);
}

// Sectors compressed beside the writer, on other threads and finishing in any order, and taken by it as
// they are, give the very bytes the writer makes itself: the sector table, the checksums, the
// incompressible rule of the first sector and the cipher. Ranges compressed under another state than
// the writer's (a wrong guess of the first sector), or that are not the sectors written, are
// compressed again by the writer, with the same result.
TEST_F(SectorWrite, SectorsCompressedBesideTheWriterStoreTheBytesItWouldStore) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  Bytes noiseFirst = CompressionTestData::Random(kSector * 3, 20);
  const Bytes text = Compressible(kSector * 5 + 333, 21);
  noiseFirst.insert(noiseFirst.end(), text.begin(), text.end());
  Bytes textFirst = Compressible(kSector * 2, 22);
  const Bytes noise = CompressionTestData::Random(kSector * 4 + 1, 23);
  textFirst.insert(textFirst.end(), noise.begin(), noise.end());
  struct Case {
    const char* what;
    const Bytes* data;
    uint32_t flags;
    int guess;  // the incompressible state the later ranges are compressed under: -1 the right one
    uint32_t shift;  // encoded ranges start this many sectors off the written ones
    bool tamper = false;  // a byte of the second range's stored form is changed before the write
  };
  const Case cases[] = {
      {"noise first", &noiseFirst, kCompressed, -1, 0},
      {"text first, noise later", &textFirst, kCompressed, -1, 0},
      {"enciphered", &textFirst, kCompressed | kFileEncrypted, -1, 0},
      {"enciphered at its place", &noiseFirst, kCompressed | kFileEncrypted | kFileFixKey, -1, 0},
      {"a wrong guess of the first sector", &noiseFirst, kCompressed, 0, 0},
      {"other sectors than those written", &textFirst, kCompressed, -1, 1},
      {"stored as they are, not compressed again", &textFirst, kCompressed, -1, 0, true},
  };
  constexpr uint32_t kRange = 2;  // sectors
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& data = *c.data;
    const uint32_t plainIndex = NewEntry(data.size(), c.flags);
    IOUnit* plainWriter = OpenWriter(plainIndex);
    ASSERT_TRUE(WriteAll(plainWriter, data, kRange * kSector));
    ASSERT_TRUE(IOUnit::Release(plainWriter));

    const uint32_t index = NewEntry(data.size(), c.flags);
    IOUnit* writer = OpenWriter(index);
    SectorEncoding encoding;
    ASSERT_TRUE(GetSectorEncoding(writer, data.size(), &encoding));
    const uint32_t ranges = (encoding.sectorCount + kRange - 1) / kRange;
    EncodedSectors probe;
    Bytes first(kSector);
    ASSERT_TRUE(EncodeSectors(encoding, data.data(), 0, 1, 0, first.data(), &probe));
    const uint8_t state = c.guess < 0 ? probe.incompressibleAfter : static_cast<uint8_t>(c.guess);
    std::vector<EncodedSectors> encoded(ranges);
    std::vector<Bytes> stored(ranges, Bytes(kRange * kSector));
    std::vector<std::thread> threads;
    // The last ranges first.
    for (uint32_t r = ranges; r-- > 0;) {
      threads.emplace_back([&, r] {
        const uint32_t at = std::min(r * kRange + c.shift, encoding.sectorCount - 1);
        const uint32_t count = std::min(kRange, encoding.sectorCount - at);
        EXPECT_TRUE(EncodeSectors(encoding, data.data() + uint64_t{at} * kSector, at, count, r == 0 ? 0 : state,
                                  stored[r].data(), &encoded[r]));
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (c.tamper) stored[1][0] ^= 0x40;
    for (uint32_t r = 0; r < ranges; ++r) {
      const size_t at = size_t{r} * kRange * kSector;
      const size_t count = std::min<size_t>(kRange * kSector, data.size() - at);
      ASSERT_TRUE(SFileWriteFileEncoded(writer, data.data() + at, static_cast<uint32_t>(count), encoded[r]));
    }
    ASSERT_TRUE(IOUnit::Release(writer));

    const VKAFileEntry plainEntry = archive_->fileEntries[plainIndex];
    const VKAFileEntry entry = archive_->fileEntries[index];
    EXPECT_TRUE(entry.flags & kFileExists);
    if (!c.tamper) {
      EXPECT_EQ(ReadBack(index), data);
    }
    ASSERT_EQ(entry.storedSize, plainEntry.storedSize);
    Bytes want(plainEntry.storedSize);
    Bytes got(entry.storedSize);
    uint32_t read = 0;
    ASSERT_TRUE(IOUnit::Read(archive_->archiveFile, want.data(), plainEntry.offset, uint32_t(want.size()), &read));
    ASSERT_TRUE(IOUnit::Read(archive_->archiveFile, got.data(), entry.offset, uint32_t(got.size()), &read));
    // A key bound to the file's place enciphers the two copies differently.
    if (c.tamper) {
      EXPECT_FALSE(got == want);
    } else if (!(c.flags & kFileFixKey)) {
      EXPECT_TRUE(got == want);
    }
  }
}

// The stored bytes of a run of whole sectors, taken raw and decoded away from the reader, give what a
// read gives, for plain and enciphered entries with sector checksums, on several threads at once;
// runs off the sector bounds are refused, and a damaged stored byte does not decode.
TEST_F(SectorWrite, StoredSectorRunsDecodeSideBySideAsReadsDo) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  Bytes data = Compressible(kSector * 5, 30);
  const Bytes noise = CompressionTestData::Random(kSector * 3 + 77, 31);
  data.insert(data.end(), noise.begin(), noise.end());
  for (uint32_t flags : {kCompressed, kCompressed | kFileEncrypted}) {
    SCOPED_TRACE(flags);
    const uint32_t index = NewEntry(data.size(), flags);
    IOUnit* writer = OpenWriter(index);
    ASSERT_TRUE(WriteAll(writer, data, 1 << 20));
    ASSERT_TRUE(IOUnit::Release(writer));
    VKAFileEntry entry = archive_->fileEntries[index];
    IOUnit* reader = nullptr;
    ASSERT_TRUE(IOUnit::OpenArchivedFile("new.bin", archive_, 0, &entry, index, kLayerArchivedFile, &reader));
    {
      // Decodes never read the table themselves (they may run side by side).
      Bytes stored(kSector);
      Bytes out(kSector);
      EXPECT_FALSE(DecodeStoredSectorRun(reader, 0, kSector, stored.data(), out.data()));
    }
    // Runs of two sectors; the last one ends with the file's short sector.
    const uint32_t runs = 5;
    std::vector<Bytes> decoded(runs);
    std::vector<std::thread> threads;
    for (uint32_t r = 0; r < runs; ++r) {
      const uint64_t offset = uint64_t{r} * 2 * kSector;
      const uint64_t count = std::min<uint64_t>(2 * kSector, data.size() - offset);
      uint64_t storedOffset = 0;
      uint32_t storedLength = 0;
      ASSERT_TRUE(GetStoredSectorRun(reader, offset, count, &storedOffset, &storedLength));
      Bytes stored(storedLength);
      uint32_t got = 0;
      ASSERT_TRUE(IOUnit::Read(archive_->archiveFile, stored.data(), entry.offset + storedOffset, storedLength, &got));
      threads.emplace_back([&, r, offset, count, stored]() mutable {
        decoded[r].resize(count);
        EXPECT_TRUE(DecodeStoredSectorRun(reader, offset, count, stored.data(), decoded[r].data()));
      });
    }
    for (std::thread& thread : threads) thread.join();
    Bytes joined;
    for (const Bytes& run : decoded) joined.insert(joined.end(), run.begin(), run.end());
    EXPECT_TRUE(joined == data);
    uint64_t storedOffset = 0;
    uint32_t storedLength = 0;
    EXPECT_FALSE(GetStoredSectorRun(reader, kSector / 2, kSector, &storedOffset, &storedLength));
    EXPECT_FALSE(GetStoredSectorRun(reader, 0, kSector + 1, &storedOffset, &storedLength));
    EXPECT_FALSE(GetStoredSectorRun(reader, 8 * kSector, kSector, &storedOffset, &storedLength));
    // A byte of the last (stored, checksummed) sector changed.
    ASSERT_TRUE(GetStoredSectorRun(reader, 6 * kSector, data.size() - 6 * kSector, &storedOffset, &storedLength));
    Bytes stored(storedLength);
    uint32_t got = 0;
    ASSERT_TRUE(IOUnit::Read(archive_->archiveFile, stored.data(), entry.offset + storedOffset, storedLength, &got));
    stored[storedLength - 5] ^= 0x10;
    Bytes out(data.size() - 6 * kSector);
    EXPECT_FALSE(DecodeStoredSectorRun(reader, 6 * kSector, out.size(), stored.data(), out.data()));
    IOUnit::Release(reader);
  }
}

// An entry's sector offsets and its stored size are 32-bit: a file whose stored form (table, sectors
// that do not shrink, checksum table) would end past 2^32 - 1 is refused, naming the file and why,
// instead of recording offsets that wrapped. Its second sector is made to start near 4 GiB, as in a
// file of almost 4 GiB that does not compress (the archive file stays sparse).
TEST_F(SectorWrite, AStoredFormPastFourGiBIsRefusedAndOneThatEndsBelowIsKept) {
  archive_->compressionList.assign(1, System_SComp::kMethodZlib);
  const Bytes noise = CompressionTestData::Random(kSector * 3, 9);
  // What the second sector and the rest take, from the same bytes written where they start.
  const uint32_t plain = WriteCompressed(noise, kSector);
  const VKAFileEntry written = archive_->fileEntries[plain];
  const uint64_t tail = written.storedSize - StoredWord(written, 1);
  ASSERT_EQ(StoredWord(written, 2) - StoredWord(written, 1), kSector);  // stored as it is
  const uint64_t lastFitting = k4GiBForTest - 1 - tail;

  struct Case {
    uint64_t secondStart;
    bool kept;
    const char* what;
  };
  const Case cases[] = {
      {lastFitting - 1, true, "ends one byte below 2^32 - 1"},
      {lastFitting, true, "ends at 2^32 - 1"},
      {lastFitting + 1, false, "the checksum table passes 2^32 - 1"},
      {k4GiBForTest - 1 - 2 * kSector, false, "the last sector ends at 2^32 - 1, its checksum table past it"},
      {k4GiBForTest - kSector - 1, false, "the third sector passes 2^32 - 1"},
      {k4GiBForTest - kSector, false, "the second sector ends at 2^32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kestrune::File::SetErrorChain(nullptr);
    const uint32_t index = NewEntry(noise.size(), kCompressed);
    IOUnit* unit = OpenWriter(index, kIOOpenWriter, "Data/big.bin");
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(SFileWriteFile(unit, noise.data(), kSector));
    auto* writer = dynamic_cast<SectorReadWriteHandler*>(unit->Object()->handler);
    ASSERT_NE(writer, nullptr);
    writer->sectorTable[1] = static_cast<uint32_t>(c.secondStart);
    const bool wrote = SFileWriteFile(unit, noise.data() + kSector, kSector * 2);
    const bool released = IOUnit::Release(unit);
    const VKAFileEntry entry = archive_->fileEntries[index];
    if (c.kept) {
      EXPECT_TRUE(wrote);
      EXPECT_TRUE(released);
      EXPECT_EQ(entry.storedSize, c.secondStart + tail);
      EXPECT_TRUE(entry.flags & kFileExists);
      continue;
    }
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(released);
    EXPECT_FALSE(entry.flags & kFileExists);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorFileInvalid);
    EXPECT_TRUE(LastErrorIsStoredFormTooLarge());  // what a copy keeps as its reason
    const Kestrune::File::ErrorRecord* record = Kestrune::File::GetErrorChain();
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->text, nullptr);
    EXPECT_EQ(std::string(record->text),
              std::string(kSFileStoredFormTooLargeText) +
                  "\"Data/big.bin\" (its stored form would exceed the 4 GiB an archive entry can hold)");
  }
  Kestrune::File::SetErrorChain(nullptr);
}

}  // namespace
