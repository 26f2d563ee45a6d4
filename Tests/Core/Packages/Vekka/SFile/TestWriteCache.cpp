// Preparing archives for change: the write-cache backup's layout, its restore after a crash at every
// step, removing names, the end of data and file times.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Core/Packages/Vekka/Support/ArchiveContents.h"
#include "Core/Packages/Vekka/Support/WriteArchiveFixture.h"

namespace {

using namespace System_Vekka;
using VekkaTest::Bytes;
using WriteTest::Compressible;
using WriteTest::Exists;
using WriteTest::ReadWholeFile;

class WriteCache : public WriteTest::WriteArchive {
 protected:
  // An archive with data files and, when asked, the special files behind them.
  VekkaTest::ArchiveImageBuilder Builder(bool specials, uint16_t version = 1) {
    VekkaTest::ArchiveImageBuilder b;
    b.SetVersion(version).SetSectorShift(3).SetHashCount(16);
    b.AddFile("a.txt", Compressible(3000, 1));
    b.AddFile("b.txt", Compressible(1200, 2));
    if (specials) {
      b.AddFile("(listfile)", VekkaTest::ToBytes("a.txt\r\nb.txt\r\n"));
      b.AddFile("(attributes)", Bytes(40, 0));
    }
    return b;
  }

  std::string BackupPath() const { return path_ + ".writeCacheBackup"; }

  // The backup a preparation of this image writes, built from the layout.
  Bytes ExpectedBackup(const VekkaTest::ImageLayout& l, uint64_t tailOffset, uint32_t headerSize) {
    const uint64_t end = l.archiveEnd ? l.archiveEnd : image_.size();
    Bytes out(24);
    WriteCacheBackupRecord record{l.archiveStart, headerSize, tailOffset, static_cast<uint32_t>(end - tailOffset)};
    EncodeWriteCacheBackupRecord(record, out.data());
    out.insert(out.end(), image_.begin() + l.archiveStart, image_.begin() + l.archiveStart + headerSize);
    out.insert(out.end(), image_.begin() + tailOffset, image_.begin() + end);
    return out;
  }

  Bytes LoadFrom(const std::string& path, const char* name) {
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &h)) return {};
    Bytes out = Load(h, name);
    SFileCloseArchive(h);
    return out;
  }

  void WriteBytes(const std::string& path, const Bytes& bytes) { WriteFile(path.substr(dir_.size() + 1), bytes); }

  static std::string LastErrorText() {
    const Kestrune::File::ErrorRecord* head = Kestrune::File::GetErrorChain();
    return head && head->text ? head->text : "";
  }
};

TEST_F(WriteCache, BackupLayoutAndPreparation) {
  VekkaTest::ArchiveImageBuilder b = Builder(true);
  OpenForChange("a.vka", b);
  const VekkaTest::ImageLayout& l = b.Layout();
  ASSERT_TRUE(BeginArchiveWrite(archive_));

  // The tail starts at the first special file and runs to the archive's end.
  const uint64_t listfileAt = l.archiveStart + l.filePositions[2];
  EXPECT_EQ(ReadWholeFile(BackupPath()), ExpectedBackup(l, listfileAt, 44));
  // The special files are gone, the header's signature too, and new data goes where they were.
  EXPECT_EQ(FindHashEntry(archive_, "(listfile)", true), -1);
  EXPECT_EQ(FindHashEntry(archive_, "(attributes)", true), -1);
  EXPECT_NE(FindHashEntry(archive_, "a.txt", true), -1);
  EXPECT_EQ(archive_->endOfData, listfileAt);
  const Bytes onDisk = ReadWholeFile(path_);
  EXPECT_EQ(LoadLE32(onDisk.data() + l.archiveStart), 0u);
  EXPECT_NE(archive_->preCloseCallback.load(), nullptr);

  // A second preparation does nothing.
  std::remove(BackupPath().c_str());
  EXPECT_TRUE(BeginArchiveWrite(archive_));
  EXPECT_FALSE(Exists(BackupPath()));
}

TEST_F(WriteCache, WithoutSpecialFilesTheTailStillHoldsTheTables) {
  VekkaTest::ArchiveImageBuilder b = Builder(false, 3);
  OpenForChange("a.vka", b);
  const VekkaTest::ImageLayout& l = b.Layout();
  ASSERT_TRUE(BeginArchiveWrite(archive_));
  // New data goes behind the last file, over the tables: they are what the tail must hold.
  const uint64_t dataEnd = l.archiveStart + l.filePositions[1] + 1200;
  EXPECT_EQ(archive_->endOfData, dataEnd);
  EXPECT_EQ(ReadWholeFile(BackupPath()), ExpectedBackup(l, dataEnd, 208));
}

TEST_F(WriteCache, ModeNotForChangeIsRefused) {
  VekkaTest::ArchiveImageBuilder b = Builder(true);
  const std::string path = WriteFile("ro.vka", b.Build());
  ArchiveHandle h = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &h));
  EXPECT_FALSE(BeginArchiveWrite(GetArchivePtr(h, false)));
  EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
  SFileCloseArchive(h);
}

// A writer that stops at a step of the preparation, or while writing data afterwards: the next open
// finds the archive as it was, and a backup that was not complete never touches it.
TEST_F(WriteCache, CrashAtEveryStepLeavesOrRestoresTheArchive) {
  VekkaTest::ArchiveImageBuilder b = Builder(true);
  OpenForChange("a.vka", b);
  const Bytes original = image_;
  const VekkaTest::ImageLayout l = b.Layout();
  const Bytes full = ExpectedBackup(l, l.archiveStart + l.filePositions[2], 44);
  DiscardAll();

  Bytes zeroedHeader = original;
  std::memset(zeroedHeader.data() + l.archiveStart, 0, 4);
  Bytes grown = zeroedHeader;
  grown.resize(grown.size() + 9000, 0xEE);                       // new data appended behind
  std::memset(grown.data() + l.archiveStart + l.filePositions[2], 0xCD, 200);  // over the special files

  struct Step {
    const char* what;
    Bytes backup;   // empty: none; the bytes that reached the disk before the stop
    Bytes archive;  // the archive file at the stop
    bool restored;
  };
  // The first 24 bytes (the record) still zero.
  Bytes headerOnly(full.begin(), full.begin() + 24 + 44);
  std::fill(headerOnly.begin(), headerOnly.begin() + 24, 0);
  Bytes noRecord = full;
  std::fill(noRecord.begin(), noRecord.begin() + 24, 0);
  Bytes badRecord = full;
  StoreLE64(badRecord.data() + 12, original.size() + 1);  // a tail beyond the file
  const Step steps[] = {
      {"backup created", Bytes(), original, false},
      {"header copied", headerOnly, original, false},
      {"tail copied, no record", noRecord, original, false},
      {"inconsistent record", badRecord, original, false},
      {"record written", full, original, true},
      {"signature cleared", full, zeroedHeader, true},
      {"data appended", full, grown, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    WriteBytes(path_, step.archive);
    std::remove(BackupPath().c_str());
    if (!step.backup.empty() || std::string(step.what) == "backup created") WriteBytes(BackupPath(), step.backup);
    const Bytes before = ReadWholeFile(path_);
    // An open for reading never writes: with the header cleared it fails and says why.
    ArchiveHandle h = 0;
    Kestrune::File::SetErrorChain(nullptr);
    const bool readable = SFileOpenArchive(path_.c_str(), 0, 0, &h);
    if (readable) SFileCloseArchive(h);
    EXPECT_EQ(ReadWholeFile(path_), before);
    EXPECT_EQ(readable, step.archive == original);
    if (!readable) {
      EXPECT_NE(LastErrorText().find("restored from its write-cache backup only when it is opened for change"),
                std::string::npos);
    }
    // The writer's next open for change restores it.
    const bool opened = SFileOpenArchive(path_.c_str(), 0, kArchiveOpenForChange, &h);
    if (opened) SFileCloseArchive(h);
    if (step.restored) {
      EXPECT_EQ(ReadWholeFile(path_), original);
      EXPECT_FALSE(Exists(BackupPath()));
    } else {
      EXPECT_EQ(ReadWholeFile(path_), before);  // never truncated or written
      EXPECT_TRUE(Exists(BackupPath()));
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(LoadFrom(path_, "a.txt"), Compressible(3000, 1));
  }
}

TEST_F(WriteCache, ProcessStoppedWhileWritingIsRestoredAtTheNextOpen) {
  VekkaTest::ArchiveImageBuilder b = Builder(true);
  const Bytes original = b.Build();
  const std::string path = WriteFile("crash.vka", original);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ArchiveHandle h = 0;
    if (!SFileOpenArchive(path.c_str(), 0, kArchiveOpenForChange, &h)) _exit(2);
    SFileArchive* a = GetArchivePtr(h, false);
    if (!BeginArchiveWrite(a)) _exit(3);
    VKAFileEntry entry;
    entry.offset = ~uint64_t{0};
    entry.size = 20000;
    entry.flags = kFileCompress;
    a->fileEntries.push_back(entry);
    IOUnit* unit = nullptr;
    if (!IOUnit::OpenArchivedFile("new.bin", a, kIOOpenWriter, &entry, static_cast<uint32_t>(a->fileEntries.size() - 1),
                                  kLayerArchivedFile, &unit))
      _exit(4);
    const Bytes data = Compressible(20000, 7);
    SFileWriteFile(unit, data.data(), 12000);
    _exit(0);  // stops without closing anything
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadWholeFile(path), original);
  ASSERT_TRUE(Exists(path + ".writeCacheBackup"));

  EXPECT_TRUE(LoadFrom(path, "b.txt").empty());  // a reader neither restores nor finds the archive
  EXPECT_TRUE(Exists(path + ".writeCacheBackup"));
  ASSERT_TRUE(VekkaTest::RecoverUnfinishedChange(path));
  EXPECT_EQ(LoadFrom(path, "b.txt"), Compressible(1200, 2));
  EXPECT_EQ(ReadWholeFile(path), original);
  EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
}

TEST_F(WriteCache, RemovingANameLeavesAnEmptyOrADeletedSlot) {
  for (bool nextOccupied : {false, true}) {
    SCOPED_TRACE(nextOccupied ? "next slot occupied" : "next slot empty");
    VekkaTest::ArchiveImageBuilder b = Builder(false);
    OpenForChange(nextOccupied ? "x.vka" : "y.vka", b);
    ASSERT_TRUE(BeginArchiveWrite(archive_));
    const int32_t slot = FindHashEntry(archive_, "b.txt", true);
    ASSERT_GE(slot, 0);
    auto& table = archive_->hashTable;
    VKAHashEntry& next = table[(static_cast<size_t>(slot) + 1) % table.size()];
    next = VKAHashEntry{};
    if (nextOccupied) next.blockIndex = 0x7777;
    const uint32_t block = table[static_cast<size_t>(slot)].blockIndex;
    const VKAFileEntry entry = archive_->fileEntries[block];

    ASSERT_TRUE(RemoveHashEntry(archive_, "b.txt", -1));
    EXPECT_EQ(table[static_cast<size_t>(slot)].blockIndex, nextOccupied ? kHashEntryDeleted : kHashEntryEmpty);
    EXPECT_FALSE(archive_->fileEntries[block].flags & kFileExists);
    // It was the last data, but its bytes lie below the saved tail: while the backup is all a restore
    // would have, new data must not go over them, so the end of data stays.
    EXPECT_EQ(archive_->endOfData, entry.offset + entry.storedSize);
    EXPECT_FALSE(RemoveHashEntry(archive_, "b.txt", -1));
    DiscardAll();
  }
}

TEST_F(WriteCache, EndOfDataIgnoresMissingEntriesAndNeverWraps) {
  VekkaTest::ArchiveImageBuilder b = Builder(false);
  OpenForChange("a.vka", b);
  ASSERT_TRUE(LoadArchiveTables(archive_));
  VKAFileEntry gone;
  gone.offset = 1u << 30;
  gone.storedSize = 10;
  archive_->fileEntries.push_back(gone);  // not existing: ignored
  VKAFileEntry huge;
  huge.offset = ~uint64_t{0} - 5;
  huge.storedSize = 100;
  huge.flags = kFileExists;
  const uint64_t sound = FindEndOfData(archive_, 44);
  EXPECT_EQ(sound, b.Layout().archiveStart + b.Layout().filePositions[1] + 1200);
  archive_->fileEntries.push_back(huge);
  EXPECT_GE(FindEndOfData(archive_, 44), sound);  // saturates instead of wrapping below the data
  archive_->fileEntries.pop_back();
  archive_->fileEntries.pop_back();
}

TEST_F(WriteCache, FileTimeGoesToTheUnitAndTheEntry) {
  VekkaTest::ArchiveImageBuilder b = Builder(true);
  ArchiveHandle h = OpenForChange("a.vka", b);
  IOUnit* unit = nullptr;
  ASSERT_NE(SFileOpenFileEx(h, "a.txt", nullptr, 0, &unit), 0);
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(SFileSetFileTime(unit, 0x123456789ull));
  EXPECT_EQ(unit->Object()->entry.time, 0x123456789ull);
  EXPECT_EQ(archive_->fileEntries[unit->Object()->blockIndex].time, 0x123456789ull);
  EXPECT_TRUE(Exists(BackupPath()));  // the archive was prepared for change
  IOUnit::Release(unit);
  EXPECT_FALSE(SFileSetFileTime(nullptr, 1));
}

}  // namespace
