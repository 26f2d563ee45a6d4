// Copying files between archives: stored bytes moved as they are where the stored form can be kept,
// decoded and written again where it cannot, and nothing half-written left behind by a failed copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Vekka/SFile/SFileCopy.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

using namespace System_Vekka;
using SFileTest::Pattern;
using VekkaTest::Bytes;

namespace {

const uint8_t kNoKey[16] = {};

Bytes Noise(size_t size, uint32_t seed) {
  Bytes out(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Sectors of 4096 bytes, compressed where they shrink.
VekkaTest::SectorLayout Layout(bool encipher, bool fixKey, bool checksums, bool singleUnit = false) {
  VekkaTest::SectorLayout layout;
  layout.encipher = encipher;
  layout.fixKey = fixKey;
  layout.checksums = checksums;
  layout.singleUnit = singleUnit;
  return layout;
}

class CopyTest : public SFileTest::ArchiveFiles {
 protected:
  // A new archive made by the project's writer (sector size 16384 unless asked otherwise).
  ArchiveHandle Create(const std::string& name, uint32_t sectorSize = 16384, uint32_t md5BlockSize = 0) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = sectorSize;
    params.md5BlockSize = md5BlockSize;
    ArchiveHandle h = 0;
    EXPECT_TRUE(SFileCreateArchive((dir_ + "/" + name).c_str(), 0, 0, &h, &params)) << name;
    if (h) open_.push_back(h);
    return h;
  }
  ArchiveHandle Reopen(ArchiveHandle h, const std::string& name) {
    Close(h);
    ArchiveHandle again = 0;
    EXPECT_TRUE(SFileOpenArchive((dir_ + "/" + name).c_str(), 0, 0, &again)) << name;
    if (again) open_.push_back(again);
    return again;
  }
  static void Add(ArchiveHandle h, const std::string& name, const Bytes& data, uint32_t flags, uint64_t time = 0) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(h, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit)) << name;
    if (!data.empty()) {
      ASSERT_TRUE(SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size())));
    }
    if (time) SFileSetFileTime(unit, time);
    IOUnit::Release(unit);
  }
  static VKAFileEntry EntryOf(ArchiveHandle h, const char* name) {
    VKAFileEntry entry;
    ArchiveHandle found = 0;
    EXPECT_TRUE(FindFileEntry(h, name, kNoKey, 0, &found, &entry)) << name;
    return entry;
  }
  // The file's stored bytes as they lie in the archive file.
  static Bytes Stored(ArchiveHandle h, const char* name) {
    const VKAFileEntry entry = EntryOf(h, name);
    IOUnit* file = nullptr;
    EXPECT_TRUE(SFileGetArchiveFileHandle(h, &file));
    Bytes out(static_cast<size_t>(entry.storedSize));
    uint32_t got = 0;
    if (!out.empty()) {
      EXPECT_TRUE(IOUnit::Read(file, out.data(), entry.offset, static_cast<uint32_t>(out.size()), &got));
    }
    IOUnit::Release(file);
    return out;
  }
  static bool Copy(ArchiveHandle source, const char* name, ArchiveHandle target, const char* newName, uint32_t flags,
                   uint64_t start = 0) {
    IOUnit* unit = nullptr;
    EXPECT_EQ(SFileOpenFileEx(source, name, kNoKey, 0, &unit), kOpenedFromArchive) << name;
    if (!unit) return false;
    const bool ok = SFileCopyFile(unit, target, newName, flags, static_cast<uint32_t>(start),
                                  static_cast<uint32_t>(start >> 32));
    IOUnit::Release(unit);
    return ok;
  }
};

// A source written by the project's writer, copied with flags 0: a fast copy keeps the source's stored
// form (compressed, single unit, with sector checksums) and its entry; a slow one would store it plain.
TEST_F(CopyTest, FastCopyKeepsStoredBytesAndEntry) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t flags;
  } cases[] = {
      {"empty", {}, kFileCompress},
      {"one-sector", Pattern(1000, 1), kFileCompress},  // written as a single unit
      {"sectors-with-checksums", Pattern(300000, 2), kFileCompress},
      {"one-chunk", Pattern(131072, 3), kFileCompress},
      {"chunk-and-a-byte", Pattern(131073, 4), kFileCompress},
      {"incompressible", Noise(100000, 5), kFileCompress},  // stored larger than the file
      {"single-unit", Pattern(50000, 6), kFileCompress | kFileSingleUnit},
      {"plain", Pattern(70000, 7), 0},
  };
  struct Target {
    const char* file;
    uint32_t md5BlockSize;
  } targets[] = {{"t.vka", 0}, {"t-md5.vka", 4096}};

  ArchiveHandle source = Create("s.vka");
  uint64_t time = 0x1234567800ull;
  for (const Case& c : cases) Add(source, c.name, c.data, c.flags, ++time);
  source = Reopen(source, "s.vka");

  for (const Target& t : targets) {
    ArchiveHandle target = Create(t.file, 16384, t.md5BlockSize);
    for (const Case& c : cases) {
      ASSERT_TRUE(Copy(source, c.name, target, (std::string("c\\") + c.name).c_str(), 0)) << c.name;
    }
    uint32_t checksumFlags = 0;
    ASSERT_TRUE(SFileGetChecksumFlags(target, &checksumFlags));
    EXPECT_EQ(checksumFlags, 5u);
    target = Reopen(target, t.file);
    for (const Case& c : cases) {
      const std::string copied = std::string("c\\") + c.name;
      SCOPED_TRACE(copied + " in " + t.file);
      EXPECT_EQ(Load(target, copied.c_str()), c.data);
      const VKAFileEntry from = EntryOf(source, c.name);
      const VKAFileEntry to = EntryOf(target, copied.c_str());
      EXPECT_EQ(to.storedSize, from.storedSize);
      EXPECT_EQ(to.size, from.size);
      EXPECT_EQ(to.flags, from.flags);
      EXPECT_EQ(to.crc, from.crc);
      EXPECT_EQ(to.time, from.time);
      EXPECT_EQ(0, std::memcmp(to.md5, from.md5, 16));
      EXPECT_EQ(Stored(target, copied.c_str()), Stored(source, c.name));
    }
  }
}

// Sources the fast copy may not keep as they are: enciphered files (with and without the key adjusted
// by position) and sector files cut with another sector size. They arrive decoded, compressed and
// enciphered as the copy's flags ask (cipher bits without compression bits are dropped: such a file is
// stored plain), and read back byte for byte.
TEST_F(CopyTest, SlowCopyDecodesWhatCannotBeKept) {
  using VekkaTest::SectorLayout;
  struct Case {
    const char* name;
    SectorLayout layout;
    uint32_t copyFlags;
  } cases[] = {
      {"enciphered", Layout(true, false, true), kFileCompress},
      {"enciphered-fixkey", Layout(true, true, true), kFileCompress},
      {"enciphered-single", Layout(true, true, false, true), 0},
      {"enciphered-flags-kept", Layout(true, true, true), kFileCompress | kFileEncrypted | kFileFixKey},
      {"enciphered-key-kept", Layout(true, false, true), kFileCompress | kFileEncrypted},
      {"enciphered-single-kept", Layout(true, true, false, true),
       kFileCompress | kFileSingleUnit | kFileEncrypted | kFileFixKey},
      {"enciphered-uncompressed", Layout(true, false, true), kFileEncrypted | kFileFixKey},
      {"other-sector-size", Layout(false, false, true), 0},
  };
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetSectorShift(3).SetHashCount(16);
  std::vector<Bytes> contents;
  for (size_t i = 0; i < std::size(cases); ++i) {
    contents.push_back(Pattern(cases[i].layout.singleUnit ? 3000 : 50000, 10 + static_cast<uint32_t>(i)));
    builder.AddFile(SFileTest::SectorFile(cases[i].name, contents.back(), cases[i].layout));
  }
  ArchiveHandle source = Open("s.vka", builder, 0);
  ArchiveHandle target = Create("t.vka", 16384);
  for (const Case& c : cases) ASSERT_TRUE(Copy(source, c.name, target, c.name, c.copyFlags)) << c.name;
  target = Reopen(target, "t.vka");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Load(target, cases[i].name), contents[i]);
    const VKAFileEntry entry = EntryOf(target, cases[i].name);
    const uint32_t flags = cases[i].copyFlags;
    const uint32_t cipher = (flags & kFileCompress) ? flags & kFileCipherMask : 0u;
    EXPECT_EQ(entry.flags & kFileCipherMask, cipher);
    EXPECT_EQ((entry.flags & kFileCompress) != 0, (flags & kFileCompress) != 0);
    if (!(entry.flags & kFileSingleUnit) && (entry.flags & kFileCompress)) {
      // The sector offset table on disk is plain only when the file is.
      const uint32_t plainStart = static_cast<uint32_t>((entry.size - 1) / 16384 + 1) * 4 + 8;
      const Bytes stored = Stored(target, cases[i].name);
      ASSERT_GE(stored.size(), 4u);
      EXPECT_EQ(LoadLE32(stored.data()) == plainStart, cipher == 0);
    }
  }
}

// A source sector file whose sector size equals the target's is moved as it is.
TEST_F(CopyTest, SectorFileOfTheTargetsSectorSizeIsMovedAsItIs) {
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetSectorShift(3).SetHashCount(16);
  const Bytes data = Pattern(50000, 21);
  builder.AddFile(SFileTest::SectorFile("f", data, Layout(false, false, true)));
  ArchiveHandle source = Open("s.vka", builder, 0);
  ArchiveHandle target = Create("t.vka", 4096);
  ASSERT_TRUE(Copy(source, "f", target, "f", 0));
  target = Reopen(target, "t.vka");
  EXPECT_EQ(Load(target, "f"), data);
  EXPECT_EQ(Stored(target, "f"), Stored(source, "f"));
}

// A sector file no larger than one sector of either archive is one sector in both, so it is moved as it
// is whatever the two sector sizes; one that is cut into more sectors on either side is decoded and
// written again. Both ways: 4 KiB source sectors into a 16 KiB target, and 16 KiB into 4 KiB.
TEST_F(CopyTest, AFileOfOneSectorOnBothSidesIsMovedAsItIsAcrossSectorSizes) {
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  };
  struct Direction {
    uint16_t sourceShift;
    uint32_t targetSectorSize;
    std::vector<Case> cases;
  } directions[] = {
      {3, 16384, {{"small", 3000, true}, {"one-whole-sector", 4096, true}, {"two-sectors", 5000, false}}},
      {5, 4096, {{"small", 3000, true}, {"one-whole-sector", 4096, true}, {"one-sector-here-two-there", 5000, false}}},
  };
  for (const Direction& d : directions) {
    SCOPED_TRACE("source sector shift " + std::to_string(d.sourceShift));
    VekkaTest::ArchiveImageBuilder builder;
    builder.SetSectorShift(d.sourceShift).SetHashCount(16);
    std::vector<Bytes> contents;
    VekkaTest::SectorLayout layout = Layout(false, false, true);
    layout.sectorSize = 512u << d.sourceShift;
    for (const Case& c : d.cases) {
      contents.push_back(Pattern(c.size, 40 + static_cast<uint32_t>(c.size)));
      builder.AddFile(SFileTest::SectorFile(c.name, contents.back(), layout));
    }
    const std::string sourceName = "s" + std::to_string(d.sourceShift) + ".vka";
    const std::string targetName = "t" + std::to_string(d.sourceShift) + ".vka";
    ArchiveHandle source = Open(sourceName, builder, 0);
    ArchiveHandle target = Create(targetName, d.targetSectorSize);
    for (const Case& c : d.cases) ASSERT_TRUE(Copy(source, c.name, target, c.name, 0)) << c.name;
    target = Reopen(target, targetName);
    for (size_t i = 0; i < d.cases.size(); ++i) {
      SCOPED_TRACE(d.cases[i].name);
      EXPECT_EQ(Load(target, d.cases[i].name), contents[i]);
      EXPECT_EQ(Stored(target, d.cases[i].name) == Stored(source, d.cases[i].name), d.cases[i].kept);
    }
  }
}

// The same move of a one-sector file across sector sizes, then again where the target's disk refuses
// the bytes: that copy fails, and the target keeps the files before it and no entry for it.
TEST_F(CopyTest, AOneSectorFileMovedAcrossSectorSizesOntoAFullDiskLeavesNoEntry) {
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetSectorShift(3).SetHashCount(16);
  const Bytes data = Pattern(3000, 50);
  builder.AddFile(SFileTest::SectorFile("small", data, Layout(false, false, true)));
  ArchiveHandle source = Open("s.vka", builder, 0);
  const Bytes kept = Pattern(900, 51);
  const std::string targetPath = dir_ + "/t.vka";
  const int status = SFileTest::InChild([&] {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    ArchiveHandle target = 0;
    if (!SFileCreateArchive(targetPath.c_str(), 0, 0, &target, &params)) return 10;
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(target, "kept", static_cast<uint32_t>(kept.size()), 0, &unit)) return 11;
    const bool added = SFileWriteFile(unit, kept.data(), static_cast<uint32_t>(kept.size()));
    IOUnit::Release(unit);
    if (!added) return 12;
    IOUnit* file = nullptr;
    if (SFileOpenFileEx(source, "small", kNoKey, 0, &file) != kOpenedFromArchive) return 13;
    // The move is taken where the disk has room...
    if (!TryCopyFileFast(file, target, "moved", 0, 0)) return 14;
    SFileTest::LimitFileSize(std::filesystem::file_size(targetPath) + 16);
    const bool copied = TryCopyFileFast(file, target, "small", 0, 0);
    IOUnit::Release(file);
    if (copied) return 15;  // ...and a failure below it is not reported as success
    SFileTest::LiftFileSizeLimit();
    return SFileCloseArchive(target) ? 0 : 16;
  });
  ASSERT_EQ(status, 0);
  ArchiveHandle target = 0;
  ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target));
  open_.push_back(target);
  EXPECT_EQ(Load(target, "kept"), kept);
  EXPECT_EQ(Load(target, "moved"), data);
  EXPECT_EQ(Stored(target, "moved"), Stored(source, "small"));
  IOUnit* missing = nullptr;
  EXPECT_NE(SFileOpenFileEx(target, "small", kNoKey, 0, &missing), kOpenedFromArchive);
  if (missing) IOUnit::Release(missing);
}

// Sources whose stored form is damaged: neither copy reports success, and the target keeps no entry
// for the name while the file copied before stays readable.
TEST_F(CopyTest, DamagedSourcesLeaveNoHalfWrittenFile) {
  using VekkaTest::SectorLayout;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint32_t>&)> tableHook;
    std::function<void(Bytes&)> storedHook;
  } cases[] = {
      {"table-not-increasing", [](std::vector<uint32_t>& t) { t[3] = t[2]; }, nullptr},
      {"sector-longer-than-its-length", [](std::vector<uint32_t>& t) { t[0] -= 5000; }, nullptr},
      // A damaged second half: the slow copy's reads fail after the file was created.
      {"damaged-late-sector", nullptr, [](Bytes& stored) { stored[stored.size() * 3 / 4] ^= 0xFF; }},
  };
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetSectorShift(3).SetHashCount(16);
  const Bytes good = Pattern(20000, 30);
  builder.AddFile(SFileTest::SectorFile("good", good, Layout(false, false, true)));
  for (const Case& c : cases) {
    // The damaged sector is enciphered, so that the slow copy reads it; the others may go fast.
    SectorLayout layout = Layout(c.storedHook != nullptr, false, true);
    layout.tableHook = c.tableHook;
    layout.storedHook = c.storedHook;
    builder.AddFile(SFileTest::SectorFile(c.name, Pattern(300000, 31), layout));
  }
  ArchiveHandle source = Open("s.vka", builder, 0);
  ArchiveHandle target = Create("t.vka", 4096);
  ASSERT_TRUE(Copy(source, "good", target, "good", kFileCompress));
  for (const Case& c : cases) {
    EXPECT_FALSE(Copy(source, c.name, target, c.name, kFileCompress)) << c.name;
    EXPECT_EQ(SFileGetLastError(), kSFileErrorCopyReadFailed) << c.name;
  }
  target = Reopen(target, "t.vka");
  EXPECT_EQ(Load(target, "good"), good);
  for (const Case& c : cases) EXPECT_EQ(SFileFindFile(target, c.name, 0, nullptr), 0u) << c.name;
}

// A replacing copy that fails after it created the new file (a damaged late sector of an enciphered
// source, read by the slow copy) leaves the file it was to replace as it was.
TEST_F(CopyTest, FailedReplacingCopyKeepsTheOldFile) {
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetSectorShift(3).SetHashCount(16);
  VekkaTest::SectorLayout layout = Layout(true, false, true);
  layout.storedHook = [](Bytes& stored) { stored[stored.size() * 3 / 4] ^= 0xFF; };
  builder.AddFile(SFileTest::SectorFile("f", Pattern(300000, 35), layout));
  ArchiveHandle source = Open("s.vka", builder, 0);
  ArchiveHandle target = Create("t.vka", 4096);
  const Bytes old = Pattern(70000, 36);
  Add(target, "f", old, kFileCompress);
  for (uint32_t flags : {uint32_t{kFileCompress}, 0u}) {
    EXPECT_FALSE(Copy(source, "f", target, "f", flags | kCreateReplace)) << flags;
    EXPECT_EQ(SFileGetLastError(), kSFileErrorCopyReadFailed) << flags;
    EXPECT_EQ(Load(target, "f"), old) << flags;
  }
  target = Reopen(target, "t.vka");
  EXPECT_EQ(Load(target, "f"), old);
  EXPECT_EQ(Load(target, "(listfile)"), Bytes({'f', '\r', '\n'}));
}

// An existing name is kept unless the copy replaces it; both copies fail at the creation with 2001.
TEST_F(CopyTest, ExistingNameIsReplacedOnlyWhenAsked) {
  ArchiveHandle source = Create("s.vka");
  Add(source, "f", Pattern(40000, 40), kFileCompress);
  source = Reopen(source, "s.vka");
  ArchiveHandle target = Create("t.vka");
  const Bytes old = Pattern(1234, 41);
  Add(target, "f", old, kFileCompress);
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_FALSE(Copy(source, "f", target, "f", kFileCompress));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorCannotCreateCopyFile);
  EXPECT_EQ(SFileTest::NewestText(), "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
  EXPECT_EQ(Load(target, "f"), old);
  EXPECT_TRUE(Copy(source, "f", target, "f", kFileCompress | kCreateReplace));
  target = Reopen(target, "t.vka");
  EXPECT_EQ(Load(target, "f"), Pattern(40000, 40));
}

// A target whose space is held by a compressed file still being written on this thread refuses the
// new file; after that writer ends the target closes and reopens without the copy.
TEST_F(CopyTest, CopyRefusedByABusyTargetLeavesItReadable) {
  ArchiveHandle source = Create("s.vka");
  Add(source, "f", Pattern(40000, 50), kFileCompress);
  source = Reopen(source, "s.vka");
  ArchiveHandle target = Create("t.vka");
  const Bytes pending = Pattern(70000, 51);
  IOUnit* writer = nullptr;
  ASSERT_TRUE(SFileCreateFile(target, "pending", static_cast<uint32_t>(pending.size()), kFileCompress, &writer));
  ASSERT_TRUE(SFileWriteFile(writer, pending.data(), 40000));  // holds the target's space from here on
  EXPECT_FALSE(Copy(source, "f", target, "f", kFileCompress));
  ASSERT_TRUE(SFileWriteFile(writer, pending.data() + 40000, static_cast<uint32_t>(pending.size() - 40000)));
  IOUnit::Release(writer);
  target = Reopen(target, "t.vka");
  EXPECT_EQ(SFileFindFile(target, "f", 0, nullptr), 0u);
  EXPECT_EQ(Load(target, "pending"), pending);
}

// Sizes the copies refuse, and a start offset inside the source.
TEST_F(CopyTest, SlowCopyLimitsAndStartOffset) {
  VekkaTest::ArchiveImageBuilder builder;
  builder.SetSectorShift(3).SetHashCount(16);
  const Bytes plain = Pattern(5000, 60);
  builder.AddFile("plain", plain);
  builder.AddFile(SFileTest::SectorFile("sectors", Pattern(20000, 61), Layout(false, false, true)));
  ArchiveHandle source = Open("s.vka", builder, 0);
  ArchiveHandle target = Create("t.vka", 4096);

  // An entry that claims 4 GiB (the block table keeps 32-bit sizes, so only a damaged entry in memory
  // can): the fast copy refuses its layout, the slow copy its size.
  IOUnit* unit = nullptr;
  ASSERT_EQ(SFileOpenFileEx(source, "sectors", kNoKey, 0, &unit), kOpenedFromArchive);
  unit->Object()->entry.size = uint64_t{1} << 32;
  Kestrune::File::SetErrorChain(nullptr);
  EXPECT_FALSE(SFileCopyFile(unit, target, "huge", kFileCompress, 0, 0));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileInvalid);
  EXPECT_EQ(SFileTest::NewestText(), "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
  IOUnit::Release(unit);

  EXPECT_FALSE(Copy(source, "plain", target, "beyond", 0, plain.size() + 1));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidParameter);
  ASSERT_TRUE(Copy(source, "plain", target, "tail", kFileCompress, 1000));
  target = Reopen(target, "t.vka");
  EXPECT_EQ(Load(target, "tail"), Bytes(plain.begin() + 1000, plain.end()));
  EXPECT_EQ(SFileFindFile(target, "huge", 0, nullptr), 0u);
  EXPECT_EQ(SFileFindFile(target, "beyond", 0, nullptr), 0u);
}

// The range copier in both directions, across several pieces, and a range that runs past the source.
TEST_F(CopyTest, RangeCopierMovesRangesBetweenUnitsAndDiskFiles) {
  const Bytes data = Noise(3 * RangeCopier::kMaxPieceSize + 77, 70);
  const std::string diskPath = WriteFile("disk.bin", data);
  Kestrune::File::PosixFile* disk = nullptr;
  ASSERT_TRUE(Kestrune::File::Open(diskPath.c_str(), Kestrune::File::kOpenRead | Kestrune::File::kOpenWrite |
                                                         Kestrune::File::kOpenExisting,
                                    &disk));
  uint32_t count = 0;

  IOUnit* memory = nullptr;
  ASSERT_TRUE(IOUnit::CreateMemoryFile(&memory, nullptr));
  RangeCopier copier;
  copier.Init(disk, memory);
  ASSERT_TRUE(copier.CopyRange(10, 5, static_cast<uint32_t>(data.size() - 10)));
  Bytes back(data.size() - 10);
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::Read(memory, back.data(), 5, static_cast<uint32_t>(back.size()), &got));
  EXPECT_EQ(back, Bytes(data.begin() + 10, data.end()));
  EXPECT_FALSE(copier.CopyRange(data.size() - 5, 0, 100));  // the source ends first

  copier.Init(memory, disk);
  ASSERT_TRUE(copier.CopyRange(5, 100, static_cast<uint32_t>(back.size())));
  Bytes again(back.size());
  count = static_cast<uint32_t>(again.size());
  ASSERT_TRUE(Kestrune::File::ReadAt(disk, again.data(), 100, &count, 0));
  EXPECT_EQ(again, back);
  IOUnit::Release(memory);
  Kestrune::File::Close(disk);
}

// Random bytes compressed in sectors store each sector as it is, so the stored form outgrows the file by
// its tables. Its stored bytes are read as they are (a raw unit) in ranges up to the stored size, past
// the plain size too; a writer that takes the entry information of the source and then the stored
// bytes in ranges, one of which ends exactly at the plain size, finishes the file only with the last
// stored byte: it reads back whole, and a writer released at the plain size leaves no file.
TEST_F(CopyTest, AStoredFormLargerThanItsFileIsReadAndWrittenInRanges) {
  const Bytes data = Noise(5 * 16384 + 1, 41);
  ArchiveHandle source = Create("s.vka");
  Add(source, "f", data, kFileCompress);
  source = Reopen(source, "s.vka");
  const Bytes stored = Stored(source, "f");
  ASSERT_GT(stored.size(), data.size());

  IOUnit* raw = nullptr;
  ASSERT_EQ(SFileOpenFileEx(source, "f", kNoKey, kIOOpenRaw, &raw), kOpenedFromArchive);
  ASSERT_EQ(IOUnit::GetCompressedSize(raw), stored.size());
  // Ranges that start below, at and above the plain size, the last ending at the stored size.
  for (uint64_t start : {uint64_t{0}, data.size() - 1, uint64_t{data.size()}, data.size() + 3}) {
    Bytes piece(stored.size() - start);
    uint32_t got = 0;
    SFileSetFilePointer(raw, static_cast<int32_t>(start), nullptr, 0);
    ASSERT_TRUE(SFileReadFile(raw, piece.data(), static_cast<uint32_t>(piece.size()), &got)) << start;
    EXPECT_EQ(got, piece.size());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), stored.begin() + static_cast<std::ptrdiff_t>(start))) << start;
  }

  ArchiveHandle target = Create("t.vka");
  for (const bool whole : {true, false}) {
    const char* name = whole ? "whole" : "short";
    IOUnit* writer = nullptr;
    ASSERT_TRUE(SFileCreateFile(target, name, static_cast<uint32_t>(stored.size()), kIOOpenRaw, &writer));
    ASSERT_TRUE(SFileCopyFileInfo(writer, raw));
    ASSERT_TRUE(SFileWriteFile(writer, stored.data(), static_cast<uint32_t>(data.size())));
    if (whole) {
      ASSERT_TRUE(SFileWriteFile(writer, stored.data() + data.size(), static_cast<uint32_t>(stored.size() - data.size())));
    }
    EXPECT_EQ(IOUnit::Release(writer), whole) << name;
  }
  IOUnit::Release(raw);
  target = Reopen(target, "t.vka");
  EXPECT_EQ(Load(target, "whole"), data);
  EXPECT_EQ(Stored(target, "whole"), stored);
  EXPECT_EQ(SFileFindFile(target, "short", 0, nullptr), 0u);
}

// A writer told the digests of the bytes it is about to write takes their MD5 once their CRC-32 is the
// one it was told (the MD5 is not hashed again: a stand-in digest shows which one is stored); bytes of
// another CRC-32 fail the last write and leave no file.
TEST_F(CopyTest, AWriterTakesAKnownMD5OnceTheCRCOfTheBytesMatches) {
  const Bytes data = Pattern(3 * 16384 + 5, 42);
  const uint32_t crc = Kestrune::Hash::CRC32(0, data.data(), data.size());
  const uint8_t told[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ArchiveHandle target = Create("t.vka");
  for (const bool right : {true, false}) {
    const char* name = right ? "right" : "wrong";
    IOUnit* writer = nullptr;
    ASSERT_TRUE(SFileCreateFile(target, name, static_cast<uint32_t>(data.size()), kFileCompress, &writer));
    ASSERT_TRUE(SFileTakeKnownMD5(writer, right ? crc : crc ^ 1, told));
    EXPECT_TRUE(SFileWriteFile(writer, data.data(), 1000));
    // Once bytes are written the digests are the writer's own to take.
    EXPECT_FALSE(SFileTakeKnownMD5(writer, crc, told));
    EXPECT_EQ(SFileWriteFile(writer, data.data() + 1000, static_cast<uint32_t>(data.size() - 1000)), right) << name;
    IOUnit::Release(writer);
  }
  target = Reopen(target, "t.vka");
  const VKAFileEntry entry = EntryOf(target, "right");
  EXPECT_EQ(entry.crc, crc);
  EXPECT_EQ(0, std::memcmp(entry.md5, told, 16));
  EXPECT_EQ(Load(target, "right"), data);
  EXPECT_EQ(SFileFindFile(target, "wrong", 0, nullptr), 0u);
}

}  // namespace
