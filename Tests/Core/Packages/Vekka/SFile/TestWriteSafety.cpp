// Changes that must never lose an archive's data: a second change of the same archive, opens while it
// is being changed, archives whose tables did not load, backups and writes that fail below the writer
// (a file-size limit in a child process), writes that fail, files that grow before their first write,
// more files than a reader accepts, the names of the special files, write-backs that fail at the last
// release, and the flags of empty compressed files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Support/SanitizerBuild.h"
#include "Vekka/SFile/SFileArchive.h"
#include "Core/Packages/Vekka/Support/ArchiveContents.h"
#include "Core/Packages/Vekka/Support/SFileTestSupport.h"

using namespace System_Vekka;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Data(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 500) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>("safe data "[i % 10]);
  }
  return out;
}

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Add(ArchiveHandle archive, const std::string& name, const Bytes& data, uint32_t flags) {
  IOUnit* unit = nullptr;
  if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &unit) || !unit) return false;
  bool ok = data.empty() || SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size()));
  ok = IOUnit::Flush(unit) && ok;
  return IOUnit::Release(unit) && ok;
}

// The whole file, or nothing when it cannot be loaded.
bool Load(ArchiveHandle archive, const char* name, Bytes* out) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name, &buffer, &size, 0, 0)) return false;
  out->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
  return true;
}

using SFileTest::InChild;
using SFileTest::LiftFileSizeLimit;
using SFileTest::LimitFileSize;

class WriteSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/kestrune_safety_XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    folder_ = t;
    path_ = folder_ + "/archive.vka";
    Kestrune::File::SetErrorChain(nullptr);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    Kestrune::File::SetErrorChain(nullptr);
  }

  static ArchiveHandle CreateNew(const std::string& path) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = 4096;
    ArchiveHandle archive = 0;
    return SFileCreateArchive(path.c_str(), 0, 0, &archive, &params) ? archive : 0;
  }

  // An archive on disk with two files; its image in old_.
  void MakeOldArchive() {
    ArchiveHandle archive = CreateNew(path_);
    ASSERT_TRUE(archive);
    ASSERT_TRUE(Add(archive, "old\\a.bin", Data(5000, 1), kFileCompress));
    ASSERT_TRUE(Add(archive, "old\\b.bin", Data(700, 2), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    old_ = ReadWholeFile(path_);
    ASSERT_FALSE(old_.empty());
  }

  // Opens the archive read-only and checks that every name of files reads back as given.
  void ExpectFiles(const std::vector<std::pair<std::string, Bytes>>& files, const std::vector<std::string>& absent = {}) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &archive));
    for (const auto& [name, data] : files) {
      Bytes got;
      EXPECT_TRUE(Load(archive, name.c_str(), &got)) << name;
      EXPECT_TRUE(got == data) << name;
    }
    for (const std::string& name : absent) EXPECT_EQ(SFileFindFile(archive, name.c_str(), 0, nullptr), 0u) << name;
    EXPECT_TRUE(SFileCloseArchive(archive));
  }
  void ExpectOldFiles(const std::vector<std::string>& absent = {}) {
    ExpectFiles({{"old\\a.bin", Data(5000, 1)}, {"old\\b.bin", Data(700, 2)}}, absent);
  }
  bool BackupExists() const { return std::filesystem::exists(path_ + kWriteCacheBackupSuffix); }

  std::string folder_;
  std::string path_;
  Bytes old_;
};

// --- One change of an archive at a time

TEST_F(WriteSafety, ASecondChangeOfTheSameArchiveIsRefused) {
  MakeOldArchive();
  const std::string link = folder_ + "/same.vka";
  std::filesystem::create_symlink(path_, link);

  ArchiveHandle first = 0;
  ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &first));
  ASSERT_TRUE(Add(first, "first.bin", Data(3000, 3), kFileCompress));
  for (const std::string& spelling : {path_, link, folder_ + "/./archive.vka"}) {
    ArchiveHandle second = 0;
    EXPECT_FALSE(SFileOpenArchive(spelling.c_str(), 0, kArchiveOpenForChange, &second)) << spelling;
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorAccessDenied);
  }
  ASSERT_TRUE(SFileCloseArchive(first));
  EXPECT_FALSE(BackupExists());

  // Once the first change is written back, the archive can be changed again.
  ArchiveHandle again = 0;
  ASSERT_TRUE(SFileOpenArchive(link.c_str(), 0, kArchiveOpenForChange, &again));
  ASSERT_TRUE(Add(again, "again.bin", Data(100, 4), 0));
  ASSERT_TRUE(SFileCloseArchive(again));
  ExpectFiles({{"old\\a.bin", Data(5000, 1)}, {"first.bin", Data(3000, 3)}, {"again.bin", Data(100, 4)}});
}

TEST_F(WriteSafety, ANewArchiveIsNotOpenedForChangeBesideItsCreator) {
  ArchiveHandle created = CreateNew(path_);
  ASSERT_TRUE(created);
  ASSERT_TRUE(Add(created, "new.bin", Data(2000, 5), kFileCompress));
  ArchiveHandle second = 0;
  EXPECT_FALSE(SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &second));
  ASSERT_TRUE(SFileCloseArchive(created));
  ExpectFiles({{"new.bin", Data(2000, 5)}});
}

TEST_F(WriteSafety, OpeningAnArchiveBeingChangedLeavesItsBackupAlone) {
  MakeOldArchive();
  ArchiveHandle changer = 0;
  ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &changer));
  ASSERT_TRUE(Add(changer, "done.bin", Data(6000, 6), kFileCompress));
  ASSERT_TRUE(BackupExists());
  // The header on disk is cleared while the change runs: a reader does not find the archive, and its
  // open must not put the old header and tail back under the changer.
  ArchiveHandle reader = 0;
  EXPECT_FALSE(SFileOpenArchive(path_.c_str(), 0, 0, &reader));
  EXPECT_TRUE(BackupExists());
  ASSERT_TRUE(Add(changer, "later.bin", Data(300, 7), 0));
  ASSERT_TRUE(SFileCloseArchive(changer));
  EXPECT_FALSE(BackupExists());
  ExpectFiles({{"old\\a.bin", Data(5000, 1)}, {"done.bin", Data(6000, 6)}, {"later.bin", Data(300, 7)}});
}

// --- Archives whose tables did not load

TEST_F(WriteSafety, AnArchiveWhoseTablesDidNotLoadIsNeverChanged) {
  struct Damage {
    const char* what;
    uint32_t positionField;  // header field holding the position of the table to damage; 0: none
    uint32_t countField;     // header field set to 0; 0: none
  };
  const Damage damages[] = {
      {"hash table damaged", 16, 0},
      {"block table damaged", 20, 0},
      {"no block table entries", 0, 28},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::filesystem::remove(path_);
    {
      // Compressed tables: damaged bytes no longer expand.
      CreateArchiveParams params;
      InitCreateArchiveParams(&params);
      params.sectorSize = 4096;
      params.compressTables = 1;
      ArchiveHandle created = 0;
      ASSERT_TRUE(SFileCreateArchive(path_.c_str(), 0, 0, &created, &params));
      ASSERT_TRUE(Add(created, "old\\a.bin", Data(5000, 1), kFileCompress));
      ASSERT_TRUE(SFileCloseArchive(created));
    }
    Bytes image = ReadWholeFile(path_);
    ASSERT_GT(image.size(), 44u);
    if (d.positionField) {
      uint32_t position = 0;
      std::memcpy(&position, image.data() + d.positionField, 4);
      ASSERT_LT(position + 24ull, image.size());
      for (uint32_t i = 4; i < 24; ++i) image[position + i] ^= 0x5A;
    }
    if (d.countField) std::memset(image.data() + d.countField, 0, 4);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &archive));
    IOUnit* unit = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, "new.bin", 10, 0, &unit));
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorNotArchive);
    EXPECT_EQ(SFileRemoveFile(archive, "old\\a.bin", 0), kRemoveFailed);
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_TRUE(ReadWholeFile(path_) == image);
    EXPECT_FALSE(BackupExists());
  }
}

// --- Failing layers below the writer (a file-size limit in a child)

TEST_F(WriteSafety, NoBackupNoChange) {
  MakeOldArchive();
  // Room for the header, not for the backup of header and tail.
  const int status = InChild([&] {
    LimitFileSize(64);
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &archive)) return 10;
    IOUnit* unit = nullptr;
    if (SFileCreateFile(archive, "new.bin", 100, 0, &unit)) return 11;
    const int32_t fileError = Kestrune::File::GetLastError();
    if (fileError == 0 || SFileGetLastError() != static_cast<uint32_t>(fileError)) return 12;
    if (SFileRemoveFile(archive, "old\\b.bin", 0) != kRemoveFailed) return 13;
    if (!SFileCloseArchive(archive)) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ReadWholeFile(path_) == old_);
  EXPECT_FALSE(BackupExists());
  ExpectOldFiles();
}

TEST_F(WriteSafety, AFileWhoseWriteFailedIsNotRecorded) {
  for (uint32_t flags : {0u, uint32_t{kFileCompress}}) {
    SCOPED_TRACE(flags);
    std::filesystem::remove(path_);
    MakeOldArchive();
    const int status = InChild([&] {
      ArchiveHandle archive = 0;
      if (!SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &archive)) return 10;
      if (!Add(archive, "kept.bin", Data(800, 8), 0)) return 11;
      // The big file's data cannot reach the disk; the limit goes again before the close.
      LimitFileSize(std::filesystem::file_size(path_) + 2000);
      const Bytes big = Data(200000, 9);
      IOUnit* unit = nullptr;
      if (!SFileCreateFile(archive, "lost.bin", static_cast<uint32_t>(big.size()), flags, &unit)) return 12;
      bool ok = true;
      for (size_t at = 0; at < big.size(); at += 50000) ok = SFileWriteFile(unit, big.data() + at, 50000) && ok;
      ok = IOUnit::Flush(unit) && ok;
      ok = IOUnit::Release(unit) && ok;
      if (ok) return 13;  // a failure below was reported as success
      LiftFileSizeLimit();
      return SFileCloseArchive(archive) ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
    ExpectFiles({{"old\\a.bin", Data(5000, 1)}, {"kept.bin", Data(800, 8)}}, {"lost.bin"});
  }
}

TEST_F(WriteSafety, AWriteBackThatFailsReachesTheLastRelease) {
  MakeOldArchive();
  const int status = InChild([&] {
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &archive)) return 10;
    const Bytes data = Data(9000, 10);
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(archive, "open.bin", static_cast<uint32_t>(data.size()), kFileCompress, &unit)) return 11;
    if (!SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size()))) return 12;
    // The unit keeps the archive: its close runs the write-back, which cannot write its tables.
    if (!SFileCloseArchive(archive)) return 13;
    LimitFileSize(std::filesystem::file_size(path_));
    return IOUnit::Release(unit) ? 14 : 0;
  });
  EXPECT_EQ(status, 0);
  // The backup stays, and the next open for change restores the archive as it was.
  EXPECT_TRUE(BackupExists());
  ASSERT_TRUE(VekkaTest::RecoverUnfinishedChange(path_));
  ExpectOldFiles({"open.bin"});
  EXPECT_FALSE(BackupExists());
}

// --- Sizes and counts

TEST_F(WriteSafety, AFileGrownBeforeItsFirstWriteKeepsItsRoom) {
  for (uint32_t flags : {0u, uint32_t{kFileCompress}}) {
    SCOPED_TRACE(flags);
    std::filesystem::remove(path_);
    ArchiveHandle archive = CreateNew(path_);
    ASSERT_TRUE(archive);
    const Bytes grown = Data(5000, 11), next = Data(3000, 12);
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "grown.bin", 10, flags, &unit));
    ASSERT_TRUE(SFileSetFileSize(unit, grown.size()));
    EXPECT_EQ(IOUnit::GetSize(unit), grown.size());
    ASSERT_TRUE(Add(archive, "next.bin", next, flags));
    ASSERT_TRUE(SFileWriteFile(unit, grown.data(), static_cast<uint32_t>(grown.size())));
    // Written, the file has its place: it cannot grow over what follows it.
    EXPECT_FALSE(SFileSetFileSize(unit, grown.size() + 100));
    EXPECT_EQ(IOUnit::GetSize(unit), grown.size());
    ASSERT_TRUE(IOUnit::Release(unit));
    ASSERT_TRUE(SFileCloseArchive(archive));
    ExpectFiles({{"grown.bin", grown}, {"next.bin", next}});
  }
}

TEST_F(WriteSafety, TheFileBeyondWhatAReaderAcceptsIsRefused) {
  ArchiveHandle handle = CreateNew(path_);
  ASSERT_TRUE(handle);
  SFileArchive* archive = GetArchivePtr(handle, false);
  ASSERT_NE(archive, nullptr);
  // As many files as fit beside the special files of the write-back, entered directly.
  const uint32_t files = kMaxArchiveFiles - 3;
  {
    ArchiveLockGuard lock(archive);
    VKAFileEntry entry;
    entry.flags = kFileExists;
    archive->fileEntries.assign(files, entry);
    archive->hashTable.assign(kMaxTableEntries, VKAHashEntry{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
    for (uint32_t i = 0; i < files; ++i) {
      VKAHashEntry& e = archive->hashTable[kMaxTableEntries - 1 - i];
      e = VKAHashEntry{i, ~i, 0, 0, 0, i};
    }
    archive->header.hashTableCount = kMaxTableEntries;
  }
  IOUnit* unit = nullptr;
  EXPECT_FALSE(SFileCreateFile(handle, "one too many", 0, 0, &unit));
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileInvalid);
  // A removed file leaves room (its entry goes at the close).
  {
    ArchiveLockGuard lock(archive);
    archive->hashTable[kMaxTableEntries - 1].blockIndex = kHashEntryDeleted;
    archive->fileEntries[0].flags = 0;
  }
  ASSERT_TRUE(SFileCreateFile(handle, "one more", 0, 0, &unit));
  IOUnit::Release(unit);
  EXPECT_FALSE(SFileCreateFile(handle, "and one too many", 0, 0, &unit));
  SFileDiscardArchive(handle);
}

// A new archive filled with files up to the creation limit still takes the special files of its
// close: it closes and reads back, the first and the last file in it, and the next file is refused.
// The 786,429 creations take seconds, half a minute under a sanitizer: the plain build runs it.
TEST_F(WriteSafety, AnArchiveFilledToTheLimitClosesAndReadsBack) {
  if (KestruneTest::kUnderSanitizer) GTEST_SKIP() << "the plain build runs the full archive";
  ArchiveHandle handle = CreateNew(path_);
  ASSERT_TRUE(handle);
  uint32_t made = 0;
  for (;; ++made) {
    IOUnit* unit = nullptr;
    const std::string name = std::to_string(made);
    if (!SFileCreateFile(handle, name.c_str(), 0, 0, &unit)) break;
    IOUnit::Release(unit);
  }
  EXPECT_EQ(SFileGetLastError(), kSFileErrorFileInvalid);
  EXPECT_EQ(made, kMaxArchiveFiles - 3);
  ASSERT_TRUE(SFileCloseArchive(handle));
  ArchiveHandle back = 0;
  ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &back));
  for (const std::string& name : {std::string("0"), std::to_string(made - 1)}) {
    EXPECT_EQ(SFileFindFile(back, name.c_str(), 0, nullptr), 1u) << name;
  }
  Bytes listfile;
  ASSERT_TRUE(Load(back, "(listfile)", &listfile));
  EXPECT_EQ(static_cast<uint32_t>(std::count(listfile.begin(), listfile.end(), '\n')), made);
  SFileCloseArchive(back);
}

// A new archive may start with a smaller hash table (the repack target's 16,384 slots): it grows as
// files come and the archive reads back whole; a size that is no power of two, or beyond what a reader
// accepts, gets the writer's own.
TEST_F(WriteSafety, ANewArchiveStartsWithTheHashTableAskedFor) {
  for (const uint32_t asked : {16384u, 12345u, kMaxTableEntries * 2}) {
    SCOPED_TRACE(asked);
    std::filesystem::remove(path_);
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.hashTableSize = asked;
    ArchiveHandle handle = 0;
    ASSERT_TRUE(SFileCreateArchive(path_.c_str(), 0, 0, &handle, &params));
    EXPECT_EQ(GetArchivePtr(handle, false)->hashTable.size(), asked == 16384u ? 16384u : kInitialHashTableSize);
    const uint32_t files = asked == 16384u ? 20000 : 10;
    for (uint32_t i = 0; i < files; ++i) {
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileCreateFile(handle, std::to_string(i).c_str(), 0, 0, &unit)) << i;
      IOUnit::Release(unit);
    }
    EXPECT_GE(GetArchivePtr(handle, false)->hashTable.size(), files);
    ASSERT_TRUE(SFileCloseArchive(handle));
    ArchiveHandle back = 0;
    ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &back));
    for (uint32_t i = 0; i < files; ++i) EXPECT_EQ(SFileFindFile(back, std::to_string(i).c_str(), 0, nullptr), 1u) << i;
    SFileCloseArchive(back);
  }
}

// --- Names

TEST_F(WriteSafety, TheSpecialFilesNamesAndTheEmptyNameAreRefused) {
  ArchiveHandle archive = CreateNew(path_);
  ASSERT_TRUE(archive);
  for (const char* name : {"(listfile)", "(attributes)", "(signature)", "(LISTFILE)", "(Attributes)", ""}) {
    IOUnit* unit = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, name, 4, kFileCompress, &unit)) << name;
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(SFileGetLastError(), kSFileErrorInvalidParameter) << name;
  }
  // Names that only contain them are names like any other.
  ASSERT_TRUE(Add(archive, "data\\(listfile)", Data(20, 13), 0));
  ASSERT_TRUE(Add(archive, "(listfile).txt", Data(30, 14), kFileCompress));
  ASSERT_TRUE(SFileCloseArchive(archive));
  ExpectFiles({{"data\\(listfile)", Data(20, 13)}, {"(listfile).txt", Data(30, 14)}});
}

// --- Flags

TEST_F(WriteSafety, EmptyCompressedFilesKeepTheFlagsTheyWereCreatedWith) {
  struct Case {
    const char* name;
    uint32_t createFlags;
    uint32_t createdSize;  // never written: the file ends empty
    uint32_t storedFlags;
  };
  const Case cases[] = {
      {"compressed", kFileCompress, 0, kFileExists | kFileSectorChecksums | kFileCompress},
      {"compressed, one unit", kFileCompress | kFileSingleUnit, 0, kFileExists | kFileCompress},
      {"compressed, sized but never written", kFileCompress, 9000, kFileExists | kFileSectorChecksums | kFileCompress},
      {"stored", 0, 0, kFileExists},
  };
  ArchiveHandle archive = CreateNew(path_);
  ASSERT_TRUE(archive);
  for (const Case& c : cases) {
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, c.name, c.createdSize, c.createFlags, &unit)) << c.name;
    ASSERT_TRUE(IOUnit::Release(unit));
  }
  ASSERT_TRUE(SFileCloseArchive(archive));
  ASSERT_TRUE(SFileOpenArchive(path_.c_str(), 0, 0, &archive));
  for (const Case& c : cases) {
    VKAFileEntry entry;
    ASSERT_TRUE(FindFileEntry(archive, c.name, nullptr, 0, nullptr, &entry)) << c.name;
    EXPECT_EQ(entry.flags, c.storedFlags) << c.name;
    EXPECT_EQ(entry.size, 0u);
    EXPECT_EQ(entry.storedSize, 0u);
    Bytes got{1};
    EXPECT_TRUE(Load(archive, c.name, &got)) << c.name;
    EXPECT_TRUE(got.empty());
  }
  EXPECT_TRUE(SFileCloseArchive(archive));
}

}  // namespace

namespace {

// --- The write-back's name list and hash table

TEST_F(WriteSafety, NamesAreListedInCaseInsensitiveOrderThenByBlock) {
  ArchiveHandle handle = CreateNew(path_);
  ASSERT_TRUE(handle);
  SFileArchive* archive = GetArchivePtr(handle, false);
  const std::vector<std::pair<std::string, uint32_t>> records = {
      {"b", 4}, {"A_", 1}, {"ab", 2}, {"a_", 0}, {"_x", 5}, {"AB", 3}, {"a", 9}, {"\xc3\xa9", 6}, {"Z", 7}, {"[", 8}};
  {
    ArchiveLockGuard lock(archive);
    archive->nameList.clear();
    for (const auto& [name, block] : records) {
      FileNameRecord record{};
      std::strncpy(record.name, name.c_str(), sizeof(record.name) - 1);
      record.blockIndex = block;
      archive->nameList.push_back(record);
    }
    archive->nameList[4].blockIndex = kHashEntryEmpty;  // a name no file has: never listed
    const std::string listed = BuildSortedListfileText(archive);
    SortNameList(archive);
    EXPECT_EQ(listed, BuildListfileText(archive));
    EXPECT_EQ(listed.find("_x"), std::string::npos);
    for (FileNameRecord& record : archive->nameList)
      if (std::string(record.name) == "_x") record.blockIndex = 5;
    std::vector<std::pair<std::string, uint32_t>> want = records;
    std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
      const int c = strcasecmp(x.first.c_str(), y.first.c_str());
      return c != 0 ? c < 0 : x.second < y.second;
    });
    ASSERT_EQ(archive->nameList.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(archive->nameList[i].name, want[i].first) << i;
      EXPECT_EQ(archive->nameList[i].blockIndex, want[i].second) << i;
    }
  }
  SFileDiscardArchive(handle);
}

TEST_F(WriteSafety, TheHashTableGrowsAlsoWhereNameRecordsLostTheirBlock) {
  ArchiveHandle handle = CreateNew(path_);
  ASSERT_TRUE(handle);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(Add(handle, "dir\\file" + std::to_string(i), Data(10, i), 0));
  SFileArchive* archive = GetArchivePtr(handle, false);
  {
    ArchiveLockGuard lock(archive);
    // Records that point nowhere, or at another file, are found by their name checks instead.
    archive->nameList[3].blockIndex = kHashEntryEmpty;
    std::swap(archive->nameList[5].blockIndex, archive->nameList[6].blockIndex);
    ASSERT_TRUE(GrowHashTable(archive, 1024));
    EXPECT_EQ(archive->hashTable.size(), 1024u);
    // A slot whose name is not known at all cannot be placed: the table stays as it was.
    archive->hashTable[FindHashEntry(archive, "dir\\file7", false)].nameCheckA ^= 1;
    EXPECT_FALSE(GrowHashTable(archive, 2048));
    EXPECT_EQ(archive->hashTable.size(), 1024u);
    archive->hashTable[FindHashSlotOfBlock(archive, 7)].nameCheckA ^= 1;
  }
  for (uint32_t i = 0; i < 200; ++i) {
    Bytes got;
    EXPECT_TRUE(Load(handle, ("dir\\file" + std::to_string(i)).c_str(), &got)) << i;
    EXPECT_TRUE(got == Data(10, i)) << i;
  }
  SFileDiscardArchive(handle);
}

}  // namespace

namespace {

// --- Creating an archive writes outside the registry mutex

// A file layer that, at every write, asks from another thread whether the registry mutex is free.
std::atomic<bool> gWatching{false};
std::atomic<uint32_t> gWritesSeen{0}, gWritesUnderRegistry{0};

bool WatchingWrite(Kestrune::File::FileLayer* self, Kestrune::File::FileParams* p) {
  if (gWatching.load()) {
    ++gWritesSeen;
    std::thread probe([] {
      pthread_mutex_t* mutex = &GetArchiveLibraryState().registryMutex;
      if (pthread_mutex_trylock(mutex) == 0)
        pthread_mutex_unlock(mutex);
      else
        ++gWritesUnderRegistry;
    });
    probe.join();
  }
  return Kestrune::File::PassDown(self, p);
}
constexpr Kestrune::File::FileLayer MakeWatching(const Kestrune::File::FileLayer* self) {
  Kestrune::File::FileLayer layer{self, nullptr, {}};
  for (auto& op : layer.ops) op = &Kestrune::File::PassDown;
  layer.ops[Kestrune::File::kOpWrite] = &WatchingWrite;
  layer.ops[Kestrune::File::kOpWriteAt] = &WatchingWrite;
  layer.ops[Kestrune::File::kOpFlush] = &WatchingWrite;
  return layer;
}
constinit Kestrune::File::FileLayer gWatchingLayer = MakeWatching(&gWatchingLayer);

TEST_F(WriteSafety, CreatingAnArchiveWritesOutsideTheRegistryMutex) {
  const int status = InChild([&] {
    if (!Kestrune::File::PushLayer(&gWatchingLayer)) return 10;
    gWatching = true;
    ArchiveHandle archive = CreateNew(path_);
    gWatching = false;
    if (!archive) return 11;
    if (gWritesSeen == 0) return 12;
    if (gWritesUnderRegistry != 0) return 13;
    return SFileCloseArchive(archive) ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

TEST_F(WriteSafety, NameOrderHoldsForNamesFromHostileLists) {
  // Sets a listfile could hold: many equal names, a ladder of prefixes, names of a few bytes in every
  // case, long shared folders; each ordered as strcasecmp and the block index order them.
  std::vector<std::vector<std::string>> sets(4);
  for (uint32_t i = 0; i < 3000; ++i) sets[0].push_back("Same\\Name");
  for (uint32_t i = 1; i < 259; ++i) sets[1].push_back(std::string(i, i % 2 ? 'a' : 'A'));
  for (uint32_t i = 1; i < 259; ++i) sets[1].push_back(std::string(259 - i, 'b') + "a");
  uint32_t x = 12345;
  for (uint32_t i = 0; i < 5000; ++i) {
    std::string name;
    for (uint32_t k = 0, n = 1 + (x >> 28); k < n; ++k) {
      x = x * 1103515245u + 12345u;
      name.push_back("aAbB_[\\Zz\x80"[(x >> 16) % 10]);
    }
    sets[2].push_back(name);
  }
  for (uint32_t i = 0; i < 5000; ++i)
    sets[3].push_back("data\\a\\very\\long\\shared\\folder\\name\\that\\goes\\on\\file" + std::to_string(i % 977));

  ArchiveHandle handle = CreateNew(path_);
  ASSERT_TRUE(handle);
  SFileArchive* archive = GetArchivePtr(handle, false);
  for (const std::vector<std::string>& set : sets) {
    ArchiveLockGuard lock(archive);
    archive->nameList.clear();
    std::vector<std::pair<std::string, uint32_t>> want;
    for (uint32_t i = 0; i < set.size(); ++i) {
      FileNameRecord record{};
      std::strncpy(record.name, set[i].c_str(), sizeof(record.name) - 1);
      record.blockIndex = (i * 7919u) % static_cast<uint32_t>(set.size());
      archive->nameList.push_back(record);
      want.emplace_back(record.name, record.blockIndex);
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      const int c = strcasecmp(a.first.c_str(), b.first.c_str());
      return c != 0 ? c < 0 : a.second < b.second;
    });
    SortNameList(archive);
    ASSERT_EQ(archive->nameList.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); ++i)
      wrong += archive->nameList[i].name != want[i].first || archive->nameList[i].blockIndex != want[i].second;
    EXPECT_EQ(wrong, 0u) << set.front();
  }
  SFileDiscardArchive(handle);
}

}  // namespace
