// Files written through SFileCreateFile, the archive closed and opened again, and read back: enciphered
// files, whole-file checksums, MD5 blocks, and the space accounts under a file being appended.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Hash.h"
#include "Kestrune/Util/Compression.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/Format/NameHash.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Vekka/SFile/SFileArchive.h"
#include "Core/Packages/Vekka/Support/ArchiveContents.h"
#include "Support/TestFolders.h"

using namespace System_Vekka;

namespace {

using Bytes = std::vector<uint8_t>;
namespace F = Kestrune::File;

// A file layer that fails every write of exactly gFailWriteCount bytes (0: none). Pushing it changes
// the process's stack for good, so it is used in child processes only.
std::atomic<uint32_t> gFailWriteCount{0};
bool FailSizedWrite(F::FileLayer* self, F::FileParams* p) {
  if (gFailWriteCount != 0 && p->count == gFailWriteCount) {
    F::SetLastError(99);
    return false;
  }
  return F::PassDown(self, p);
}
constexpr F::FileLayer MakeFailing(const F::FileLayer* self) {
  F::FileLayer layer{self, nullptr, {}};
  for (auto& op : layer.ops) op = &F::PassDown;
  layer.ops[F::kOpWriteAt] = &FailSizedWrite;
  return layer;
}
constinit F::FileLayer gFailing = MakeFailing(&gFailing);

#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      _exit(1);                                                                \
    }                                                                          \
  } while (0)

constexpr uint32_t kSector = 4096;

// Data that compresses some, so that sectors differ in stored length.
Bytes Data(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 64) % 3 == 0 ? static_cast<uint8_t>(i) : static_cast<uint8_t>((x >> 16) & 0x1F);
  }
  return out;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WriterRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestSupport::MakeTestFolder(kPrefix);
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { TestSupport::RemoveTestFolder(folder_, kPrefix); }
  static constexpr const char* kPrefix = "kestrune_wrt_";
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  ArchiveHandle Create(const std::string& path, uint32_t md5BlockSize = 0) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = kSector;
    params.md5BlockSize = md5BlockSize;
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
    return archive;
  }

  // Writes data in pieces of chunk bytes; true when every write and the close succeeded.
  static bool Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags, size_t chunk) {
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit) || !unit) return false;
    bool ok = true;
    for (size_t at = 0; at < data.size(); at += chunk) {
      const size_t n = std::min(chunk, data.size() - at);
      ok = SFileWriteFile(unit, data.data() + at, static_cast<uint32_t>(n)) && ok;
    }
    ok = IOUnit::Flush(unit) && ok;
    IOUnit::Release(unit);
    return ok;
  }

  // Bytes that the library may hold past the write that hands them over.
  struct HeldBytes : Kestrune::Jobs::JobData {
    Bytes bytes;
  };
  using Holds = std::vector<Kestrune::Jobs::RefPtr<HeldBytes>>;

  // Writes data as Add does, each piece from a buffer of its own that the library may keep to hash it
  // beside the writer (SFileWriteFileHeld), but the second piece, written plainly between them. The
  // pieces' buffers go to holds; true when every write and the close succeeded.
  static bool AddHeld(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags, size_t chunk,
                      Holds* holds) {
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit) || !unit) return false;
    bool ok = true;
    for (size_t at = 0; at < data.size(); at += chunk) {
      Kestrune::Jobs::RefPtr<HeldBytes> piece(new HeldBytes());
      piece->bytes.assign(data.begin() + at, data.begin() + at + std::min(chunk, data.size() - at));
      const uint32_t n = static_cast<uint32_t>(piece->bytes.size());
      ok = (holds->size() == 1 ? SFileWriteFile(unit, piece->bytes.data(), n)
                               : SFileWriteFileHeld(unit, piece->bytes.data(), n, nullptr, piece.Get())) &&
           ok;
      holds->push_back(piece);
    }
    ok = IOUnit::Flush(unit) && ok;
    return IOUnit::Release(unit) && ok;
  }

  // Whether the library let go of every piece.
  static bool AllLetGo(const Holds& holds) {
    for (const auto& piece : holds) {
      if (piece->GetRefCount() != 1) return false;
    }
    return true;
  }

  static bool Load(ArchiveHandle archive, const std::string& name, Bytes* out) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) return false;
    out->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    return true;
  }

  static VKAFileEntry EntryOf(ArchiveHandle archive, const std::string& name) {
    IOUnit* unit = nullptr;
    VKAFileEntry entry;
    if (SFileOpenFile(archive, name.c_str(), 0, &unit) && unit) {
      entry = unit->Object()->entry;
      IOUnit::Release(unit);
    }
    return entry;
  }

  std::string folder_;
};

}  // namespace

// Every compression method with and without the cipher (plain and position-adjusted key), as one unit
// and in sectors with sector checksums, in one piece and in pieces that cross sector boundaries.
TEST_F(WriterRoundTrip, EveryMethodAndCipherReadsBackAfterReopen) {
  const uint16_t methods[] = {System_SComp::kMethodZlib, System_SComp::kMethodBzip2, System_SComp::kMethodLzma,
                              System_SComp::kMethodSparse, System_SComp::kMethodSparseZlib,
                              System_SComp::kMethodSparseBzip2};
  const uint32_t flagSets[] = {
      kFileCompress,
      kFileCompress | kFileEncrypted,
      kFileCompress | kFileEncrypted | kFileFixKey,
      kFileCompress | kFileSingleUnit,
      kFileCompress | kFileSingleUnit | kFileEncrypted,
      kFileCompress | kFileSingleUnit | kFileEncrypted | kFileFixKey,
  };
  const size_t sizes[] = {0, 100, kSector, 3 * kSector + 17};
  const size_t chunks[] = {1u << 20, 1000};
  struct Written {
    std::string name;
    Bytes data;
    uint32_t flags;
  };
  std::vector<Written> files;
  const std::string path = Path("cipher.vka");
  ArchiveHandle archive = Create(path);
  ASSERT_TRUE(archive);
  uint32_t seed = 1;
  for (uint16_t method : methods) {
    ASSERT_TRUE(SFileSetCompressionList(archive, 1, &method));
    for (uint32_t flags : flagSets)
      for (size_t size : sizes)
        for (size_t chunk : chunks) {
          Written w{"data\\m" + std::to_string(method) + "_f" + std::to_string(flags) + "_" + std::to_string(size) +
                        "_" + std::to_string(chunk) + ".bin",
                    Data(size, seed++), flags};
          ASSERT_TRUE(Add(archive, w.name, w.data, flags, chunk)) << w.name;
          files.push_back(std::move(w));
        }
  }
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  const Bytes image = ReadFileBytes(path);
  for (const Written& w : files) {
    Bytes back;
    ASSERT_TRUE(Load(archive, w.name, &back)) << w.name;
    EXPECT_EQ(back, w.data) << w.name;
    // On disk the sector offset table of a multi-sector file lies enciphered under key - 1.
    const VKAFileEntry entry = EntryOf(archive, w.name);
    if (entry.flags & kFileSingleUnit || entry.size <= kSector) continue;
    const uint32_t n = static_cast<uint32_t>((entry.size - 1) / kSector + 1);
    ASSERT_LE(entry.offset + (n + 2) * 4, image.size());
    std::vector<uint32_t> table(n + 2);
    std::memcpy(table.data(), image.data() + entry.offset, table.size() * 4);
    const bool enciphered = (w.flags & kFileEncrypted) != 0;
    EXPECT_EQ(table[0] == n * 4 + 8, !enciphered) << w.name;
    if (enciphered) {
      DecipherBlock(table.data(), static_cast<uint32_t>(table.size() * 4), ComputeFileKey(w.name.c_str(), entry, 0) - 1);
      EXPECT_EQ(table[0], n * 4 + 8) << w.name;
      EXPECT_EQ(table[n + 1], entry.storedSize) << w.name;
    }
  }
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// A file that ends short of its size fails and is not recorded, whether its first sectors were already
// enciphered under the position-adjusted key or all of it is still buffered; the files after it are
// whole.
TEST_F(WriterRoundTrip, PositionAdjustedKeyAndAFileThatEndsShort) {
  const std::string path = Path("short.vka");
  ArchiveHandle archive = Create(path);
  ASSERT_TRUE(archive);
  const uint32_t flags = kFileCompress | kFileEncrypted | kFileFixKey;
  const Bytes data = Data(5 * kSector, 3);

  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "short\\sectors.bin", static_cast<uint32_t>(data.size()), flags, &unit));
  ASSERT_TRUE(SFileWriteFile(unit, data.data(), 2 * kSector + 10));
  EXPECT_FALSE(IOUnit::Flush(unit));
  IOUnit::Release(unit);

  ASSERT_TRUE(SFileCreateFile(archive, "short\\buffered.bin", static_cast<uint32_t>(data.size()), flags, &unit));
  ASSERT_TRUE(SFileWriteFile(unit, data.data(), 700));
  EXPECT_FALSE(IOUnit::Flush(unit));
  IOUnit::Release(unit);
  ASSERT_TRUE(Add(archive, "after.bin", data, flags, 3000));
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  Bytes back;
  EXPECT_FALSE(Load(archive, "short\\sectors.bin", &back));
  EXPECT_FALSE(Load(archive, "short\\buffered.bin", &back));
  ASSERT_TRUE(Load(archive, "after.bin", &back));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// The CRC-32 and MD5 of each written file reach its entry, "(attributes)" and, after the reopen, the
// entry again, for the checksum flags in force when the file was created; the same when the writer
// holds its bytes for them to be hashed beside it (a second file of each case, "h<i>").
TEST_F(WriterRoundTrip, WholeFileChecksumsReachTheAttributes) {
  struct Case {
    uint32_t checksumFlags;
    uint32_t fileFlags;
    size_t size;
  } cases[] = {
      {kChecksumCRC | kChecksumMD5, 0, 3000},
      {kChecksumCRC | kChecksumMD5, kFileCompress, 3 * kSector + 5},
      {kChecksumCRC | kChecksumMD5, kFileCompress | kFileEncrypted | kFileFixKey, 2 * kSector},
      {kChecksumCRC | kChecksumMD5, kFileCompress | kFileSingleUnit, 700},
      {kChecksumCRC, kFileCompress, 9000},
      {kChecksumMD5, 0, 10},
      {0, kFileCompress, 5000},
  };
  const std::string path = Path("sums.vka");
  ArchiveHandle archive = Create(path);
  ASSERT_TRUE(archive);
  std::vector<Bytes> data;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(SFileSetChecksumFlags(archive, cases[i].checksumFlags));
    data.push_back(Data(cases[i].size, static_cast<uint32_t>(i + 40)));
    ASSERT_TRUE(Add(archive, "f" + std::to_string(i), data.back(), cases[i].fileFlags, 1500));
    Holds holds;
    ASSERT_TRUE(AddHeld(archive, "h" + std::to_string(i), data.back(), cases[i].fileFlags, 1500, &holds));
    EXPECT_TRUE(AllLetGo(holds)) << i;
  }
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  Bytes attributes;
  EXPECT_TRUE(Load(archive, "(attributes)", &attributes));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (const char* prefix : {"f", "h"}) {
      const std::string name = prefix + std::to_string(i);
      const VKAFileEntry entry = EntryOf(archive, name);
      const uint32_t crc = static_cast<uint32_t>(crc32(0, data[i].data(), static_cast<uInt>(data[i].size())));
      uint8_t md5[16] = {};
      Kestrune::Hash::MD5(md5, data[i].data(), static_cast<uint32_t>(data[i].size()));
      const uint8_t none[16] = {};
      EXPECT_EQ(entry.crc, (c.checksumFlags & kChecksumCRC) ? crc : 0u) << name;
      EXPECT_EQ(std::memcmp(entry.md5, (c.checksumFlags & kChecksumMD5) ? md5 : none, 16), 0) << name;
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileOpenFile(archive, name.c_str(), 0, &unit));
      uint8_t reported[16] = {};
      EXPECT_EQ(SFileGetFileMD5(unit, reported), (c.checksumFlags & kChecksumMD5) != 0) << name;
      IOUnit::Release(unit);
    }
  }
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// A file whose held bytes never all come (released short of its size, or its writes refused by a full
// file system, in a child under RLIMIT_FSIZE) is not recorded, and the library lets go of every piece.
class HeldWriterRoundTrip : public WriterRoundTrip {
 protected:
  // Runs in the child: exits 0 when the file failed, was not recorded and every piece was let go.
  void WriteUnfinished(const Bytes& data, bool full) {
    signal(SIGXFSZ, SIG_IGN);
    ArchiveHandle archive = Create(Path(full ? "full.vka" : "short.vka"));
    CHILD_CHECK(archive != 0);
    CHILD_CHECK(SFileSetChecksumFlags(archive, kChecksumCRC | kChecksumMD5));
    constexpr uint32_t kPiece = 256 << 10;
    Holds holds;
    if (full) {
      const rlimit limit{1 << 20, 1 << 20};
      CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
      CHILD_CHECK(!AddHeld(archive, "big.bin", data, kFileCompress, kPiece, &holds));
    } else {
      IOUnit* unit = nullptr;
      CHILD_CHECK(SFileCreateFile(archive, "big.bin", static_cast<uint32_t>(data.size()), kFileCompress, &unit));
      for (size_t at = 0; at + kPiece < data.size(); at += kPiece) {
        Kestrune::Jobs::RefPtr<HeldBytes> piece(new HeldBytes());
        piece->bytes.assign(data.begin() + at, data.begin() + at + kPiece);
        CHILD_CHECK(SFileWriteFileHeld(unit, piece->bytes.data(), kPiece, nullptr, piece.Get()));
        holds.push_back(piece);
      }
      CHILD_CHECK(!IOUnit::Release(unit));
    }
    CHILD_CHECK(AllLetGo(holds));
    Bytes back;
    CHILD_CHECK(!Load(archive, "big.bin", &back));
    SFileCloseArchive(archive);
    _exit(0);
  }
};

TEST_F(HeldWriterRoundTrip, HeldBytesOfAFileThatDoesNotFinishAreLetGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes data = Data(3 << 20, 60);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full file system" : "released short");
    EXPECT_EXIT(WriteUnfinished(data, full), ::testing::ExitedWithCode(0), "");
  }
}

// An archive with MD5 blocks: the digests behind each file's stored bytes are the MD5s of its blocks,
// the files read back through the block validation, and a flipped byte of stored data fails the read.
TEST_F(WriterRoundTrip, MD5BlocksAreWrittenCheckedAndCatchAFlippedByte) {
  constexpr uint32_t kBlock = 512;
  struct Case {
    const char* name;
    uint32_t flags;
    size_t size;
  } cases[] = {
      {"stored.bin", 0, 3000},
      {"exact.bin", 0, 2 * kBlock},
      {"sectors.bin", kFileCompress, 3 * kSector + 100},
      {"cipher.bin", kFileCompress | kFileEncrypted | kFileFixKey, 2 * kSector + 1},
      {"unit.bin", kFileCompress | kFileSingleUnit, 1000},
  };
  const std::string path = Path("md5.vka");
  ArchiveHandle archive = Create(path, kBlock);
  ASSERT_TRUE(archive);
  std::vector<Bytes> data;
  for (const Case& c : cases) {
    data.push_back(Data(c.size, static_cast<uint32_t>(data.size() + 70)));
    ASSERT_TRUE(Add(archive, c.name, data.back(), c.flags, 1234)) << c.name;
  }
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  Bytes image = ReadFileBytes(path);
  std::vector<VKAFileEntry> entries;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Bytes back;
    ASSERT_TRUE(Load(archive, cases[i].name, &back)) << cases[i].name;
    EXPECT_EQ(back, data[i]) << cases[i].name;
    const VKAFileEntry entry = EntryOf(archive, cases[i].name);
    entries.push_back(entry);
    const uint64_t blocks = (entry.storedSize + kBlock - 1) / kBlock;
    ASSERT_LE(entry.offset + entry.storedSize + blocks * 16, image.size()) << cases[i].name;
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint64_t start = entry.offset + b * kBlock;
      const uint64_t length = std::min<uint64_t>(kBlock, entry.storedSize - b * kBlock);
      uint8_t digest[16];
      Kestrune::Hash::MD5(digest, image.data() + start, static_cast<uint32_t>(length));
      EXPECT_EQ(std::memcmp(digest, image.data() + entry.offset + entry.storedSize + b * 16, 16), 0)
          << cases[i].name << " block " << b;
    }
  }
  ASSERT_TRUE(SFileCloseArchive(archive));

  // One byte of each file's last stored block flipped: that file no longer reads, the others still do.
  for (size_t i = 0; i < std::size(cases); ++i) {
    Bytes damaged = image;
    damaged[entries[i].offset + entries[i].storedSize - 1] ^= 0x01;
    const std::string copy = Path("damaged" + std::to_string(i) + ".vka");
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(damaged.data()),
                                                static_cast<std::streamsize>(damaged.size()));
    ASSERT_TRUE(SFileOpenArchive(copy.c_str(), 0, 0, &archive));
    for (size_t j = 0; j < std::size(cases); ++j) {
      Bytes back;
      EXPECT_EQ(Load(archive, cases[j].name, &back), i != j) << cases[i].name << " / " << cases[j].name;
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
  }
}

// While a compressed file being appended holds the space, the accounts are not given to anyone on its
// own thread (AllocateAtEnd answers all ones, a new file is refused), and a stored file created on
// another thread is placed only behind the compressed file once it is committed.
TEST_F(WriterRoundTrip, NoFileIsPlacedOverACompressedFileBeingWritten) {
  const std::string path = Path("space.vka");
  ArchiveHandle archive = Create(path);
  ASSERT_TRUE(archive);
  SFileArchive* object = GetArchivePtr(archive, false);
  ASSERT_TRUE(object);
  const Bytes compressed = Data(4 * kSector, 90);
  const Bytes stored = Data(5000, 91);

  IOUnit* writer = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "compressed.bin", static_cast<uint32_t>(compressed.size()), kFileCompress,
                              &writer));
  ASSERT_TRUE(SFileWriteFile(writer, compressed.data(), kSector));  // holds the space from here on
  const uint64_t end = object->endOfData;
  EXPECT_EQ(AllocateAtEnd(object, 100, false), kEndOfDataUnknown);
  EXPECT_FALSE(ReserveArchiveSpace(object, 100));
  IOUnit* refused = nullptr;
  EXPECT_FALSE(SFileCreateFile(archive, "same-thread.bin", 100, 0, &refused));
  EXPECT_EQ(object->endOfData, end);

  bool placed = false;
  std::thread other([&] { placed = Add(archive, "stored.bin", stored, 0, 1000); });
  ASSERT_TRUE(SFileWriteFile(writer, compressed.data() + kSector, 3 * kSector));
  IOUnit::Release(writer);
  other.join();
  ASSERT_TRUE(placed);
  ASSERT_TRUE(SFileCloseArchive(archive));

  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  const VKAFileEntry c = EntryOf(archive, "compressed.bin");
  const VKAFileEntry s = EntryOf(archive, "stored.bin");
  EXPECT_TRUE(s.offset >= c.offset + c.storedSize || c.offset >= s.offset + s.storedSize);
  Bytes back;
  ASSERT_TRUE(Load(archive, "compressed.bin", &back));
  EXPECT_EQ(back, compressed);
  ASSERT_TRUE(Load(archive, "stored.bin", &back));
  EXPECT_EQ(back, stored);
  ASSERT_TRUE(SFileCloseArchive(archive));
}

// The hash table's write fails at the close (of a changed archive and of a new one): the close reports
// the failure, the header goes back without its signature, nothing is cut, the backup stays, and the
// next open finds the archive as it was before the change (a new archive was never signed, so there is
// none: the file is not taken for an archive).
TEST_F(WriterRoundTrip, FailedTableWriteAtCloseLeavesAnArchiveTheReaderOpens) {
  const Bytes kept = Data(6000, 100);
  const Bytes added = Data(9000, 101);
  for (const bool created : {false, true}) {
    SCOPED_TRACE(created ? "created" : "changed");
    const std::string path = Path(created ? "new.vka" : "changed.vka");
    if (!created) {
      ArchiveHandle archive = Create(path);
      ASSERT_TRUE(archive);
      ASSERT_TRUE(Add(archive, "kept.bin", kept, kFileCompress, 5000));
      ASSERT_TRUE(SFileCloseArchive(archive));
    }
    EXPECT_EXIT(
        {
          CHILD_CHECK(F::PushLayer(&gFailing) != nullptr);
          ArchiveHandle archive = 0;
          if (created) {
            archive = Create(path);
          } else {
            CHILD_CHECK(SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &archive));
          }
          CHILD_CHECK(archive != 0);
          CHILD_CHECK(Add(archive, "added.bin", added, kFileCompress, 4000));
          SFileArchive* object = GetArchivePtr(archive, false);
          uint32_t files = 0;
          for (const VKAFileEntry& e : object->fileEntries) files += (e.flags & kFileExists) ? 1 : 0;
          // The files, "(listfile)" and "(attributes)".
          gFailWriteCount = 16 * HashTableSizeForCount(files + 2);
          const uint64_t before = std::filesystem::file_size(path);
          CHILD_CHECK(!SFileCloseArchive(archive));
          gFailWriteCount = 0;
          const Bytes image = ReadFileBytes(path);
          CHILD_CHECK(image.size() >= before);
          CHILD_CHECK(image.size() >= 4 && image[0] == 0 && image[1] == 0 && image[2] == 0 && image[3] == 0);
          CHILD_CHECK(std::filesystem::exists(path + kWriteCacheBackupSuffix));
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "writing hash table failed");

    ArchiveHandle archive = 0;
    if (created) {
      EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
      continue;
    }
    ASSERT_TRUE(VekkaTest::RecoverUnfinishedChange(path));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    Bytes back;
    EXPECT_FALSE(Load(archive, "added.bin", &back));
    ASSERT_TRUE(Load(archive, "kept.bin", &back));
    EXPECT_EQ(back, kept);
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(std::filesystem::exists(path + kWriteCacheBackupSuffix));
  }
}
