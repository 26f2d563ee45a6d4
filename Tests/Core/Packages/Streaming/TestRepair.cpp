// Repair on demand over a streamed version-3 archive with per-block MD5s whose local copy is damaged:
// table regions, the header, blocks of a file's data and whole files are fetched again (only their
// chunks are requested), a range that stays wrong fails after three attempts, a read-only store asks
// nobody, an archive without MD5 blocks repairs nothing; files of a local writable cache archive are
// deleted and reloaded from the next archive holding the same version. The repair log is compared line
// by line.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/FailingWriteLayer.h"
#include "Core/Packages/Streaming/Support/RangeServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Repair.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Log.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOLayers.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;
namespace L = Kestrune::Log;
using StreamingTest::RangeServer;

constexpr uint32_t C = St::kChunkSize;

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The chunk-aligned range a damaged byte range is fetched again with, as the request's header.
std::string ChunkRange(uint64_t offset, uint64_t length, uint64_t size) {
  const uint64_t first = offset / C * C;
  const uint64_t end = std::min<uint64_t>(size, (offset + length + C - 1) / C * C);
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

std::vector<std::string> ChainTexts() {
  std::vector<std::string> texts;
  for (F::ErrorRecord* r = F::GetErrorChain(); r; r = r->previous) texts.insert(texts.begin(), r->text);
  return texts;
}

size_t CountContaining(const std::vector<std::string>& texts, const std::string& part) {
  size_t n = 0;
  for (const std::string& t : texts) n += t.find(part) != std::string::npos;
  return n;
}

struct ArchiveFile {
  std::string name;
  std::string data;
  bool compressed;
  uint64_t offset = 0;  // of its stored bytes in the archive file
  uint64_t storedSize = 0;
};

class RepairTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    std::filesystem::create_directories(At("data"));
    std::filesystem::create_directories(At("src"));
    L::Testing::Reset();
    L::SetOption(0, L::kOptionFolder, reinterpret_cast<uintptr_t>(At("logs/").c_str()));
    L::SetOption(0, L::kOptionNoTimePrefix, 1);
    L::SetOption(0, L::kOptionNewFileHeader, 0);
    L::SetOption(0, L::kOptionRecreatedHeader, 0);
    F::SetErrorChain(nullptr);
  }
  void TearDown() override {
    St::ShutdownStreaming();
    // The HTTP thread goes too: later tests fork children that must start their own.
    Kestrune::URL::ShutdownRequests();
    if (server_) server_->Stop();
    F::SetErrorChain(nullptr);
    L::Testing::Reset();
    FileTest::TempFolder::TearDown();
  }

  std::string RepairLog() const { return Exists("logs/Logs/repair-on-demand.log") ? Get("logs/Logs/repair-on-demand.log") : ""; }

  // Writes an archive with the project's writer: version 3, the given MD5 block size, whole-file MD5s;
  // one stored and one compressed file. Records the table regions and the files' stored ranges.
  void MakeArchive(const std::string& path, uint32_t md5BlockSize) {
    files_ = {{"dir\\plain.dat", StreamingTest::RandomBytes(3 * C + 500, 7), false},
              {"dir\\packed.dat", std::string(20000, 'k') + StreamingTest::RandomBytes(30000, 8), true}};
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = 4096;
    params.forceVersion3 = 1;
    params.md5BlockSize = md5BlockSize;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive(At(path).c_str(), 0, 0, &archive, &params));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, System_Vekka::kChecksumMD5));
    for (ArchiveFile& f : files_) {
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileCreateFile(archive, f.name.c_str(), uint32_t(f.data.size()),
                                  f.compressed ? System_Vekka::kFileCompress : 0, &unit));
      ASSERT_TRUE(SFileWriteFile(unit, f.data.data(), uint32_t(f.data.size())));
      IOUnit::Release(unit);
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    bytes_ = Get(path);
    System_Vekka::VKAHeader header;
    ASSERT_EQ(System_Vekka::ParseArchiveHeader(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(),
                                               bytes_.size(), &header),
              System_Vekka::HeaderCheck::kValid);
    ASSERT_EQ(header.formatVersion, 3);
    ASSERT_TRUE(System_Vekka::GetClassicTableRegions(header, 0, header.archiveSize64, bytes_.size(), &regions_));
    ArchiveHandle opened = 0;
    ASSERT_TRUE(SFileOpenArchive(At(path).c_str(), 0, 0, &opened));
    for (ArchiveFile& f : files_) {
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileOpenFileEx(opened, f.name.c_str(), nullptr, 0, &unit));
      f.offset = IOUnit::GetFileOffset(unit);
      f.storedSize = IOUnit::GetFileCompressedSize(unit);
      IOUnit::Release(unit);
    }
    SFileCloseArchive(opened);
  }

  // Streams game.bin (the archive's bytes) from the range server, with local as the local copy.
  void Start(const std::string& local) {
    if (!server_) {
      server_ = std::make_unique<RangeServer>(bytes_);
      ASSERT_TRUE(server_->Start());
    }
    Put("data/game.bin", local);
    StartStreaming();
  }
  void StartStreaming() {
    Put("data/game.mfil", StreamingTest::VersionTwoManifest(server_->Location(), "",
                                                            {{"game.bin", "game.bin", int64_t(bytes_.size()), ""}}));
    ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  }

  std::string Damaged(std::initializer_list<uint64_t> offsets) const {
    std::string copy = bytes_;
    for (uint64_t at : offsets) copy[at] = static_cast<char>(copy[at] ^ 0x5A);
    return copy;
  }

  // Opens the streamed archive and loads every file; true when all load with their own bytes.
  bool LoadsEveryFile(ArchiveHandle* keep = nullptr) {
    ArchiveHandle archive = 0;
    if (!SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive)) return false;
    bool ok = true;
    for (const ArchiveFile& f : files_) {
      void* buffer = nullptr;
      uint32_t size = 0;
      if (!SFileLoadFile(archive, f.name.c_str(), &buffer, &size, 0, 0)) {
        ok = false;
        continue;
      }
      ok = ok && std::string(static_cast<char*>(buffer), size) == f.data;
      Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    }
    if (keep)
      *keep = archive;
    else
      SFileCloseArchive(archive);
    return ok;
  }

  std::vector<ArchiveFile> files_;
  std::string bytes_;
  System_Vekka::ClassicTableRegions regions_{};
  std::unique_ptr<RangeServer> server_;
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

TEST_F(RepairTest, ADamagedTableRegionIsFetchedAgainOnceAndTheArchiveLoads) {
  MakeArchive("src/game.bin", 4096);
  const System_Vekka::TableRegion& t = regions_.hashTable;
  Start(Damaged({t.position + 3}));
  EXPECT_TRUE(LoadsEveryFile());
  const long long at = static_cast<long long>(t.position), n = t.storedSize;
  EXPECT_EQ(RepairLog(), Format("Detected Vekka B/H table error: offset = %lld, length = %lld\n", at, n) +
                             Format("Detected bad section: offset = %lld, length = %lld\n", at, n) +
                             Format("Repaired bad section: offset = %lld, length = %lld\n", at, n) +
                             Format("Successfully re-read and verify the bad section: offset = %lld, length = %lld\n", at, n));
  // Only the damaged region's chunks were asked for.
  EXPECT_EQ(server_->Ranges(), std::vector<std::string>{ChunkRange(t.position, t.storedSize, bytes_.size())});
}

TEST_F(RepairTest, ARepairOverAFailingDiskReadsTheServersBytesAndKeepsNothingWrong) {
  // The failing layer must sit below the streaming layer, and layers stay for the process: the test
  // runs itself again in a fresh process that pushes it first.
  static const char* const kChild = "KESTRUNE_FAILING_REPAIR_CHILD";
  if (getenv(kChild) != nullptr) {
    F::PushLayer(StreamingTest::FailingTemplate());
    MakeArchive("src/game.bin", 4096);
    const System_Vekka::TableRegion& t = regions_.hashTable;
    Start(Damaged({t.position + 3}));
    // The store is made while the disk works; from then on no download can be kept.
    F::PosixFile* held = nullptr;
    if (!F::Open(At("data/game.bin").c_str(), F::kOpenRead, &held)) _exit(5);
    StreamingTest::gFailWrites = true;
    const bool loaded = LoadsEveryFile();
    StreamingTest::gFailWrites = false;
    F::Close(held);
    if (!loaded) {
      fprintf(stderr, "%s\n", RepairLog().c_str());
      _exit(2);
    }
    if (RepairLog().find("Successfully re-read and verify the bad section") == std::string::npos) _exit(3);
    // Nothing wrong was made to stay: the next run, with a working disk, loads every file too.
    St::ShutdownStreaming();
    StartStreaming();
    if (!LoadsEveryFile()) _exit(4);
    St::ShutdownStreaming();
    server_->Stop();
    _exit(0);
  }
  EXPECT_EQ(StreamingTest::RunCurrentTestInChild(kChild), 0);
}

TEST_F(RepairTest, ATableRegionThatStaysWrongFailsAfterThreeAttempts) {
  MakeArchive("src/game.bin", 4096);
  const System_Vekka::TableRegion& t = regions_.blockTable;
  const std::string damaged = Damaged({t.position + 1});
  server_ = std::make_unique<RangeServer>(damaged);  // the server's copy is just as bad
  ASSERT_TRUE(server_->Start());
  Start(damaged);
  EXPECT_FALSE(LoadsEveryFile());
  const long long at = static_cast<long long>(t.position), n = t.storedSize;
  const std::string failed = Format("Failed to re-read and verify the bad section: offset = %lld, length = %lld\n", at, n);
  EXPECT_EQ(RepairLog(), Format("Detected Vekka B/H table error: offset = %lld, length = %lld\n", at, n) +
                             Format("Detected bad section: offset = %lld, length = %lld\n", at, n) +
                             Format("Repaired bad section: offset = %lld, length = %lld\n", at, n) + failed + failed +
                             failed);
  const std::vector<std::string> texts = ChainTexts();
  EXPECT_EQ(CountContaining(texts, "HandleLoadAndVerify - fail md5 verification "), 3u);
  for (const std::string& text : texts)
    if (text.find("fail md5 verification") != std::string::npos) {
      EXPECT_EQ(text.size(), 44u + 2 * 32 + 1) << text;
    }
  EXPECT_EQ(server_->Ranges(), std::vector<std::string>{ChunkRange(t.position, t.storedSize, bytes_.size())});
}

TEST_F(RepairTest, AReadOnlyStoreIsNotRepairedAndAsksNobody) {
  MakeArchive("src/game.bin", 4096);
  const System_Vekka::TableRegion& t = regions_.hashTable;
  Start(Damaged({t.position + 3}));
  St::ShutdownStreaming();  // the local copy is now a store with its trailer
  // Another holder of the lock file makes the next store read-only.
  const int lock = open(At("data/game.bin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  StartStreaming();
  EXPECT_FALSE(LoadsEveryFile());
  close(lock);
  const long long at = static_cast<long long>(t.position), n = t.storedSize;
  EXPECT_EQ(RepairLog(), Format("Detected Vekka B/H table error: offset = %lld, length = %lld\n", at, n) +
                             "Could not repair because the storage file is readonly.\n");
  EXPECT_EQ(server_->Count(), 0u);
}

TEST_F(RepairTest, WithoutMD5BlocksNothingIsVerifiedOrRepaired) {
  MakeArchive("src/game.bin", 0);
  const ArchiveFile& plain = files_[0];
  Start(Damaged({plain.offset + 10}));
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive));
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(archive, plain.name.c_str(), &buffer, &size, 0, 0));
  const std::string loaded(static_cast<char*>(buffer), size);
  Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
  SFileCloseArchive(archive);
  EXPECT_NE(loaded, plain.data);  // the damage is not seen
  EXPECT_EQ(loaded.size(), plain.data.size());
  EXPECT_EQ(RepairLog(), "");
  EXPECT_EQ(server_->Count(), 0u);
}

TEST_F(RepairTest, ADamagedHeaderIsFetchedAgain) {
  MakeArchive("src/game.bin", 4096);
  Start(Damaged({100}));
  EXPECT_TRUE(LoadsEveryFile());
  const std::string log = RepairLog();
  long long length = 0;
  ASSERT_EQ(sscanf(log.c_str(), "Detected Vekka v3 header error: offset = 0, length = %lld", &length), 1) << log;
  ASSERT_GE(length, 208);
  EXPECT_EQ(log, Format("Detected Vekka v3 header error: offset = %lld, length = %lld\n", 0LL, length) +
                     Format("Detected bad section: offset = %lld, length = %lld\n", 0LL, length) +
                     Format("Repaired bad section: offset = %lld, length = %lld\n", 0LL, length) +
                     Format("Successfully re-read and verify the bad vka header: offset = %lld, length = %lld\n", 0LL, length));
  EXPECT_EQ(server_->Ranges(), std::vector<std::string>{ChunkRange(0, uint64_t(length), bytes_.size())});
}

// A stored and a compressed file, each with a damaged byte in its second MD5 block (4096 bytes each).
TEST_F(RepairTest, ADamagedBlockOfAFileIsFetchedAgainWithItsDigest) {
  MakeArchive("src/game.bin", 4096);
  for (size_t i = 0; i < files_.size(); ++i) {
    const ArchiveFile& f = files_[i];
    ASSERT_GT(f.storedSize, 2u * 4096) << f.name;
    if (i > 0) {  // a fresh start: a new store and a new server counting its requests
      St::ShutdownStreaming();
      server_->Stop();
      server_.reset();
      std::filesystem::remove(At("data/game.bin.lock"));
    }
    const size_t logged = RepairLog().size();
    Start(Damaged({f.offset + 4096 + 7}));
    EXPECT_TRUE(LoadsEveryFile()) << f.name;
    const long long block = static_cast<long long>(f.offset + 4096);
    const long long digest = static_cast<long long>(f.offset + f.storedSize + 16);
    const std::string expected =
        "Detected corruption for MD5 block #1, amount = 4096\n"
        "Corruption in archive = " + At("data/game.bin") + ", file = " + f.name + "\n" +
        Format("Succeeded to mark data (offset = %lld, length = %lld) remote \n", block, 4096LL) +
        Format("Succeeded to re-read data (offset = %lld, length = %lld)\n", 4096LL, 4096LL) +
        Format("Succeeded to mark data (offset = %lld, length = %lld) remote \n", digest, 16LL) +
        Format("Succeeded to re-read MD5 (offset = %lld, length = %lld)\n", static_cast<long long>(f.storedSize + 16), 16LL);
    EXPECT_EQ(RepairLog().substr(logged), expected) << f.name;
    std::vector<std::string> wanted{ChunkRange(uint64_t(block), 4096, bytes_.size())};
    if (ChunkRange(uint64_t(digest), 16, bytes_.size()) != wanted[0])
      wanted.push_back(ChunkRange(uint64_t(digest), 16, bytes_.size()));
    EXPECT_EQ(server_->Ranges(), wanted) << f.name;
  }
}

TEST_F(RepairTest, AFileWhoseReadFailsIsFetchedAgainWholeAndReadThroughTheSameUnit) {
  MakeArchive("src/game.bin", 0);
  const ArchiveFile& packed = files_[1];
  Start(Damaged({packed.offset + packed.storedSize - 40}));  // inside its last sector
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive));
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileOpenFileEx(archive, packed.name.c_str(), nullptr, 0, &unit));
  std::string out(packed.data.size(), '\0');
  uint32_t got = 0;
  EXPECT_TRUE(SFileReadFile(unit, out.data(), uint32_t(out.size()), &got));
  EXPECT_EQ(got, packed.data.size());
  EXPECT_EQ(out, packed.data);
  IOUnit::Release(unit);
  SFileCloseArchive(archive);
  EXPECT_EQ(RepairLog(), Format("Repair of dir\\packed.dat: success, %lld, %lld\n",
                                static_cast<long long>(packed.offset), static_cast<long long>(packed.storedSize)));
  // Requests only for the file's own chunks, each fetched once.
  const uint64_t first = packed.offset / C * C, end = std::min<uint64_t>(bytes_.size(), (packed.offset + packed.storedSize + C - 1) / C * C);
  uint64_t covered = 0;
  for (const std::string& range : server_->Ranges()) {
    unsigned long long a = 0, b = 0;
    ASSERT_EQ(sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b), 2) << range;
    EXPECT_GE(a, first) << range;
    EXPECT_LT(b, end) << range;
    covered += b - a + 1;
  }
  EXPECT_EQ(covered, end - first);
}

// A sector table that cannot be fetched (the server is gone): the section and the file's digests are
// marked remote and read again three times, then the read fails.
TEST_F(RepairTest, ASectorTableThatCannotBeFetchedFailsAfterThreeAttempts) {
  MakeArchive("src/game.bin", 4096);
  const ArchiveFile& packed = files_[1];
  Start("");  // nothing local yet
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive));
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileOpenFileEx(archive, packed.name.c_str(), nullptr, 0, &unit));
  server_->SetMode(RangeServer::Mode::kError500);
  std::string out(packed.data.size(), '\0');
  uint32_t got = 0;
  EXPECT_FALSE(SFileReadFile(unit, out.data(), uint32_t(out.size()), &got));
  IOUnit::Release(unit);
  SFileCloseArchive(archive);
  const std::string log = RepairLog();
  long long length = 0;
  const std::string head = "Detected corruption of dir\\packed.dat in section: offset = 0, length = ";
  ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
  length = std::stoll(log.substr(head.size()));
  const std::string round = head + std::to_string(length) + "\n" +
                            Format("Successfully made remote the section: offset = %lld, length = %lld\n", 0LL, length) +
                            Format("Failed to re-read the bad section: offset = %lld, length = %lld\n", 0LL, length);
  const std::string failed = Format("Failed to re-read the bad section: offset = %lld, length = %lld\n", 0LL, length);
  // The read's repair-and-reopen marks the whole stored range once more, and the retried read repeats the
  // sector table's repair.
  const std::string reopen = Format("Repair of dir\\packed.dat: success, %lld, %lld\n", static_cast<long long>(packed.offset),
                                    static_cast<long long>(packed.storedSize));
  EXPECT_EQ(log, round + failed + failed + reopen + round + failed + failed);
  EXPECT_GE(CountContaining(ChainTexts(), "RepairFile - Failed to re-read the bad section: offset = 0"), 3u);
}

// The handler an archived file gets, by its open flags and its archive's MD5 blocks.
TEST_F(RepairTest, EachFileGetsTheHandlerOfItsOpenFlagsAndArchive) {
  struct Case {
    uint32_t md5BlockSize;
    uint32_t openFlags;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "plain"},
      {4096, 0, "repair"},
      {0, kIOOpenStandaloneRepair, "standalone"},
      {4096, kIOOpenStandaloneRepair, "standalone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "src/kind" + std::to_string(n++) + ".vka";
    MakeArchive(path, c.md5BlockSize);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(At(path).c_str(), 0, 0, &archive));
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, files_[1].name.c_str(), nullptr, c.openFlags, &unit));
    Kestrune::Vekka::VkaErrorHandler* handler = unit->Object()->errorHandler;
    const char* kind = dynamic_cast<Kestrune::Vekka::VkaStandaloneRepairErrorHandler*>(handler) ? "standalone"
                       : dynamic_cast<Kestrune::Vekka::VkaRepairOnDemandErrorHandler*>(handler) ? "repair"
                                                                                                  : "plain";
    EXPECT_STREQ(kind, c.expected) << c.md5BlockSize << " " << c.openFlags;
    IOUnit::Release(unit);
    SFileCloseArchive(archive);
  }
}

// With standalone repair a sector that cannot be decompressed is recorded and skipped; the others read.
TEST_F(RepairTest, StandaloneRepairRecordsTheSectorsItSkips) {
  MakeArchive("src/game.bin", 0);
  const ArchiveFile& packed = files_[1];
  // The second sector of 4096 bytes holds random bytes: a byte near the file's end damages a late one.
  std::string damaged = bytes_;
  const uint64_t at = packed.offset + packed.storedSize - 100;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
  Put("damaged.vka", damaged);
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("damaged.vka").c_str(), 0, 0, &archive));
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileOpenFileEx(archive, packed.name.c_str(), nullptr, kIOOpenStandaloneRepair, &unit));
  std::string out(packed.data.size(), '\0');
  uint32_t got = 0;
  EXPECT_TRUE(SFileReadFile(unit, out.data(), uint32_t(out.size()), &got));
  auto* handler = dynamic_cast<Kestrune::Vekka::VkaStandaloneRepairErrorHandler*>(unit->Object()->errorHandler);
  ASSERT_NE(handler, nullptr);
  std::vector<uint32_t> sectors;
  EXPECT_TRUE(handler->CopyRecordedErrors(&sectors));
  const uint32_t last = uint32_t((packed.data.size() - 1) / 4096);
  EXPECT_EQ(sectors, std::vector<uint32_t>{last});
  EXPECT_EQ(handler->GetRecordedErrors(), 1u);
  EXPECT_TRUE(out.substr(0, size_t(last) * 4096) == packed.data.substr(0, size_t(last) * 4096));
  IOUnit::Release(unit);
  SFileCloseArchive(archive);
  EXPECT_EQ(RepairLog(), "");
}

// Readers of the streamed archive file against a thread that keeps marking ranges remote (as repairs
// do): every read returns the server's bytes, whatever the chunks' states are at the moment.
TEST_F(RepairTest, ReadersAgainstRepairsMarkingRangesRemote) {
  MakeArchive("src/game.bin", 4096);
  Start(bytes_);
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &archive));
  IOUnit* file = nullptr;
  ASSERT_TRUE(SFileGetArchiveFileHandle(archive, &file));
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread repairer([&] {
    std::mt19937 gen(99);
    for (int i = 0; i < 60; ++i) {
      const uint64_t at = gen() % bytes_.size();
      Kestrune::Vekka::RepairChunk(file, at, 1 + gen() % (2 * C));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 gen(t);
      while (!done.load()) {
        const uint64_t offset = gen() % bytes_.size();
        const uint32_t count = 1 + gen() % (2 * C);
        std::string out(count, '\0');
        uint32_t n = count;
        if (!F::ReadAt(handle, out.data(), offset, &n, 0) ||
            out.substr(0, n) != bytes_.substr(offset, std::min<uint64_t>(count, bytes_.size() - offset)))
          ++bad;
      }
    });
  repairer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  F::Close(handle);
  IOUnit::Release(file);
  SFileCloseArchive(archive);
}

// --- A local writable cache archive above a read-only base archive, neither streamed.

class CacheRepairTest : public RepairTest {
 protected:
  // As with streaming running: a failed read is tried again only when the repair asks for it.
  void SetUp() override {
    RepairTest::SetUp();
    SFileSetReadRetry(false);
  }
  void TearDown() override {
    SFileSetReadRetry(true);
    RepairTest::TearDown();
  }
  // An archive at path holding the files (name, bytes), with MD5 blocks and whole-file MD5s.
  void Write(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = 4096;
    params.forceVersion3 = 1;
    params.md5BlockSize = 4096;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive(At(path).c_str(), 0, 0, &archive, &params));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, System_Vekka::kChecksumMD5));
    for (const auto& [name, data] : files) {
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), uint32_t(data.size()), 0, &unit));
      ASSERT_TRUE(SFileWriteFile(unit, data.data(), uint32_t(data.size())));
      IOUnit::Release(unit);
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
  }
  // Flips a byte of the named file's stored data in the archive file.
  void DamageFile(const std::string& path, const std::string& name) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(At(path).c_str(), 0, 0, &archive));
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, name.c_str(), nullptr, 0, &unit));
    const uint64_t at = IOUnit::GetFileOffset(unit) + 5;
    IOUnit::Release(unit);
    SFileCloseArchive(archive);
    std::string bytes = Get(path);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x33);
    Put(path, bytes);
  }
  // Reads the whole file through the archives (the cache first).
  bool Read(ArchiveHandle archive, const std::string& name, std::string* out) {
    IOUnit* unit = nullptr;
    if (!SFileOpenFileEx(archive, name.c_str(), nullptr, 0, &unit)) return false;
    out->assign(IOUnit::GetSize(unit), '\0');
    uint32_t got = 0;
    const bool ok = SFileReadFile(unit, out->data(), uint32_t(out->size()), &got) && got == out->size();
    IOUnit::Release(unit);
    return ok;
  }
  static std::string Detection(const std::string& archive, const std::string& name, uint32_t amount) {
    const std::string once = "Detected corruption for MD5 block #0, amount = " + std::to_string(amount) +
                             "\nCorruption in archive = " + archive + ", file = " + name + "\n";
    return once + once + once;  // one per attempt of the block check; read-only storage, nothing more
  }
};

TEST_F(CacheRepairTest, DamagedCachedFilesAreDeletedAndReloadedOnlyInTheirOwnVersion) {
  const std::string notes = StreamingTest::RandomBytes(3000, 1), wav = StreamingTest::RandomBytes(2000, 2);
  Write("base.vka", {{"notes.txt", notes}, {"X.WAV", wav}, {"other.txt", "the older version"}});
  Write("cache.vka", {{"notes.txt", notes}, {"X.WAV", wav}, {"other.txt", "the newer version!"}});
  for (const char* name : {"notes.txt", "X.WAV", "other.txt"}) DamageFile("cache.vka", name);
  ArchiveHandle base = 0, cache = 0;
  ASSERT_TRUE(SFileOpenArchive(At("base.vka").c_str(), 1, 0, &base));
  ASSERT_TRUE(SFileOpenArchive(At("cache.vka").c_str(), 2, kArchiveOpenForChange, &cache));
  ASSERT_TRUE(SFileSetArchiveIsCache(cache, true));
  const std::string cachePath = At("cache.vka");

  struct Case {
    const char* name;
    bool reads;
    const char* outcome;  // the log lines after the block checks' detection lines
  };
  const Case cases[] = {
      {"notes.txt", true, "Successfully deleted notes.txt\nSuccessfully reloaded notes.txt\n"},
      // The failed read then tries the purge, which finds nothing left to remove.
      {"X.WAV", false, "Deleted and skipped reloading cached WAV file X.WAV\nCache Purge of X.WAV: failed\n"},
      // The base archive holds another version: it is never taken for the removed one.
      {"other.txt", false, "Successfully deleted other.txt\nFailed to reload other.txt\nCache Purge of other.txt: failed\n"},
  };
  std::string log;
  for (const Case& c : cases) {
    std::string out;
    const std::string size = std::to_string(c.name == std::string("notes.txt") ? notes.size()
                                            : c.name == std::string("X.WAV")   ? wav.size()
                                                                               : std::string("the newer version!").size());
    EXPECT_EQ(Read(cache, c.name, &out), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(out, notes);
    }
    log += Detection(cachePath, c.name, uint32_t(std::stoul(size))) + c.outcome;
    EXPECT_EQ(RepairLog(), log) << c.name;
    // The damaged copy is gone from the cache.
    EXPECT_EQ(SFileFindFile(cache, c.name, 0, nullptr), 0u) << c.name;
  }
  EXPECT_EQ(CountContaining(ChainTexts(), "RepairCacheFile -  Failed to reload other.txt "), 1u);
  SFileCloseArchive(cache);
  SFileCloseArchive(base);
}

// A read failure in a local archive without MD5 blocks, not open for change: no log line, no purge, the
// read fails.
TEST_F(CacheRepairTest, AFailedReadOfALocalReadOnlyArchiveLogsNothing) {
  MakeArchive("plain.vka", 0);
  const ArchiveFile& packed = files_[1];
  std::string damaged = bytes_;
  const uint64_t at = packed.offset + packed.storedSize - 100;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
  Put("plain.vka", damaged);
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(At("plain.vka").c_str(), 0, 0, &archive));
  std::string out;
  EXPECT_FALSE(Read(archive, packed.name, &out));
  EXPECT_EQ(RepairLog(), "");
  EXPECT_NE(SFileFindFile(archive, packed.name.c_str(), 0, nullptr), 0u);
  SFileCloseArchive(archive);
}

// A cache not open for change, and an archive open for change that is no cache (an install's target),
// keep their damaged file: the block checks report the damage, nothing is deleted or purged.
TEST_F(CacheRepairTest, OnlyACacheOpenForChangeGivesUpItsDamagedFile) {
  struct Case {
    uint32_t openFlags;
    bool cache;
  };
  const Case cases[] = {{0, true}, {kArchiveOpenForChange, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "kept" + std::to_string(n++) + ".vka";
    Write(path, {{"notes.txt", StreamingTest::RandomBytes(3000, 1)}});
    DamageFile(path, "notes.txt");
    const std::string before = RepairLog();
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(At(path).c_str(), 2, c.openFlags, &archive));
    ASSERT_TRUE(SFileSetArchiveIsCache(archive, c.cache));
    std::string out;
    EXPECT_FALSE(Read(archive, "notes.txt", &out)) << path;
    EXPECT_EQ(RepairLog(), before + Detection(At(path), "notes.txt", 3000)) << path;
    EXPECT_NE(SFileFindFile(archive, "notes.txt", 0, nullptr), 0u) << path;
    EXPECT_EQ(SFileIsArchiveCache(archive), c.cache);
    SFileCloseArchive(archive);
  }
  EXPECT_FALSE(SFileSetArchiveIsCache(0, true));
  EXPECT_FALSE(SFileIsArchiveCache(0));
}

}  // namespace
