// The streaming file layer: start-up from a manifest on disk and on nginx, shared handles, info and
// path types, enumeration, refused operations, reads from a complete store, and concurrent opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/CanonicalPath.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/URL.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;
using StreamingTest::ManifestFile;

// Three whole blocks of 16384 bytes and a tail of 77, 49229 bytes in all, so the reads also meet a
// short last block.
constexpr int64_t kGameSize = 3 * 16384 + 77;

// Walks the whole error chain from the newest record back, since further records may stand on top
// of the one looked for. The text must match exactly. Tests that look for a message clear the
// chain first, so a record of an earlier step cannot satisfy them.
bool HasError(const std::string& text) {
  for (F::ErrorRecord* r = F::GetErrorChain(); r; r = r->previous)
    if (text == r->text) return true;
  return false;
}

// Each file of the folder plays one case: game.bin is complete on disk, remote.bin is only listed,
// empty.dat is listed with size 0, other.txt and zz.txt are only on disk, and locked.bin holds 5
// bytes where 100000 are listed, so its content and size show whether the disk or the streaming
// layer answered.
class StreamingLayerTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    // The folder plays the medium's, where its "file://" server lies.
    Kestrune::Storage::SetLocalSourceFolder(root_);
    std::filesystem::create_directories(At("data/sub"));
    game_ = StreamingTest::RandomBytes(kGameSize, 9);
    Put("data/game.bin", game_);  // exactly the listed size: a complete store
    Put("data/zz.txt", "plain");
    Put("data/other.txt", "other");
    Put("data/locked.bin", "short");
    manifest_ = StreamingTest::VersionTwoManifest(
        "file://" + root_ + "/", "",
        {{"game.bin", "game.bin", kGameSize, ""},
         {"remote.bin", "remote.bin", 5000, ""},
         {"empty.dat", "empty.dat", 0, ""},
         {"sub/inner.bin", "inner.bin", 10, ""},
         {"locked.bin", "locked.bin", 100000, ""}});
    Put("data/game.mfil", manifest_);
  }
  // Streaming stops before the folder is removed, because its stores keep files there. The source
  // folder is a setting of the whole process and would otherwise leak into the next test. Some
  // tests have already shut streaming down, so a second shutdown must do no harm.
  void TearDown() override {
    St::ShutdownStreaming();
    Kestrune::Storage::SetLocalSourceFolder("");
    FileTest::TempFolder::TearDown();
  }
  // Kept out of SetUp because several tests must change the folder first, start in a child
  // process, or start from another manifest.
  void Start() {
    ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    ASSERT_TRUE(St::IsStreamingInitialized());
  }

  std::string game_;
  std::string manifest_;
  // Must stay declared before scopedClock_, which takes its address: members are built in this
  // order and destroyed in reverse, so the clock outlives its user.
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

// Opens of one path share a handle and are counted: the first close leaves the other opener's
// handle working, and only the last one ends the streamed file.
TEST_F(StreamingLayerTest, OneHandleForEveryOpenOfAPath) {
  Start();
  F::PosixFile* a = nullptr;
  F::PosixFile* b = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead | F::kOpenExisting, &a));
  // The other spelling has no file of its own on a case-sensitive disk, so getting the same handle
  // shows that streamed paths are matched ignoring case.
  ASSERT_TRUE(F::Open(At("data/GAME.Bin").c_str(), F::kOpenRead | F::kOpenExisting, &b));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(St::IsStreamHandle(a));
  EXPECT_TRUE(St::IsStreamedPath(At("data/game.bin").c_str()));
  ASSERT_TRUE(F::Close(a));
  EXPECT_TRUE(St::IsStreamedPath(At("data/game.bin").c_str()));  // the second open still holds it
  std::string out(100, '\0');
  uint32_t n = 100;
  ASSERT_TRUE(F::ReadAt(b, out.data(), 1000, &n, 0));
  EXPECT_EQ(out, game_.substr(1000, 100));
  ASSERT_TRUE(F::Close(b));
  // The manifest still lists the file, so the answer depends on the file being open and not on its
  // being listed.
  EXPECT_FALSE(St::IsStreamedPath(At("data/game.bin").c_str()));
}

TEST_F(StreamingLayerTest, InfoAndPathTypes) {
  Start();
  struct Case {
    const char* name;
    uint32_t pathType;
    uint64_t size;
    uint32_t infoType;
  };
  // A listed file of size 0 is reported as a directory by both calls, although its attributes
  // below are still those of a file.
  const Case cases[] = {
      {"data/game.bin", F::kPathFile, uint64_t(kGameSize), F::kPathFile},
      {"data/remote.bin", F::kPathFile, 5000, F::kPathFile},  // listed, not on disk
      {"data/empty.dat", F::kPathDirectory, 0, F::kPathDirectory},
      {"data/other.txt", F::kPathFile, 5, F::kPathFile},  // not listed: the disk answers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(F::GetPathType(At(c.name).c_str()), c.pathType) << c.name;
    F::FileInfo info{};
    ASSERT_TRUE(F::GetPathInfo(At(c.name).c_str(), &info)) << c.name;
    EXPECT_EQ(info.size, c.size) << c.name;
    EXPECT_EQ(info.type, c.infoType) << c.name;
    // For listed files the attributes, times and regular flag are made up by the layer, with time
    // 0, so they can be compared exactly. The values of other.txt come from the disk and vary.
    if (std::string(c.name) != "data/other.txt") {
      EXPECT_EQ(info.attributes, F::kAttributeFile) << c.name;
      EXPECT_EQ(info.times[0], 0u) << c.name;
      EXPECT_EQ(info.regular, 1) << c.name;
    }
  }
  EXPECT_EQ(F::GetPathType(At("data/missing.txt").c_str()), F::kPathMissing);

  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  F::FileInfo info{};
  // The store adds its bitmap and trailer to the file on disk when it opens, so the size must be
  // the listed 49229 and not the length of the disk file.
  ASSERT_TRUE(F::GetFileInfo(handle, &info));
  EXPECT_EQ(info.size, uint64_t(kGameSize));
  F::Close(handle);
}

// The context carries the vector to fill; returning true asks for the next entry.
bool Collect(F::EnumerateEntry* entry) {
  auto* seen = static_cast<std::vector<std::pair<std::string, int>>*>(entry->context);
  seen->emplace_back(entry->name, entry->isDirectory);
  return true;
}

TEST_F(StreamingLayerTest, EnumerationListsDiskAndManifestOnceInByteOrder) {
  Start();
  std::vector<std::pair<std::string, int>> seen;
  ASSERT_TRUE(F::EnumerateDirectory(At("data").c_str(), &seen, &Collect, false));
  // game.bin is on disk and in the manifest but appears once. remote.bin comes from the manifest
  // alone, sub stands for sub/inner.bin without showing it, and empty.dat with its size 0 is left
  // out. No lock files appear because nothing has been opened yet.
  const std::vector<std::pair<std::string, int>> expected = {
      {"game.bin", 0}, {"game.mfil", 0}, {"locked.bin", 0}, {"other.txt", 0},
      {"remote.bin", 0}, {"sub", 1},     {"zz.txt", 0}};
  EXPECT_EQ(seen, expected);
  // A callback that stops ends the listing with false.
  EXPECT_FALSE(F::EnumerateDirectory(At("data").c_str(), nullptr, [](F::EnumerateEntry*) { return false; }, false));
}

TEST_F(StreamingLayerTest, StreamedHandlesRefuseWhatWouldReachADescriptor) {
  Start();
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  uint64_t pos = 0;
  // The handle is shared by all openers of the path, so calls that depend on a file position are
  // refused: SetPos, GetPos and the plain Read further down. ReadAt, which brings its own offset,
  // is the way to read.
  EXPECT_FALSE(F::SetPos(handle, 10, 0));
  EXPECT_FALSE(F::GetPos(handle, &pos));
  char byte = 'x';
  uint32_t n = 1;
  EXPECT_FALSE(F::WriteAt(handle, &byte, 0, &n, 0));
  // The count is both input and output, so it is set again before the next call and does not carry
  // over what the refused write left in it.
  n = 1;
  EXPECT_FALSE(F::Read(handle, &byte, &n));
  // These operations go straight to the top of the layer stack. One parameter block is filled with
  // the fields of all four, so none is refused merely because its buffer, count or mask was left
  // empty.
  for (const uint32_t op : {uint32_t(F::kOpSetSize), uint32_t(F::kOpSetCacheMode), uint32_t(F::kOpSetAttributes),
                            uint32_t(F::kOpWrite)}) {
    F::FileParams p{};
    p.op = op;
    p.file = handle;
    p.buffer = &byte;
    p.count = 1;
    p.mode = 0x40;
    p.attributeMask = F::kChangeReadOnly;
    EXPECT_FALSE(F::CallTop(&p)) << op;
  }
  // Flush is the exception among these operations: it reports success on a streamed handle.
  F::FileParams flush{};
  flush.op = F::kOpFlush;
  flush.file = handle;
  EXPECT_TRUE(F::CallTop(&flush));
  // Deleting a streamed path succeeds and deletes nothing.
  EXPECT_TRUE(F::Delete(At("data/game.bin").c_str()));
  EXPECT_TRUE(Exists("data/game.bin"));
  F::Close(handle);
  // The store keeps the data as it was (it adds only its bitmap and trailer behind it).
  EXPECT_TRUE(Get("data/game.bin").substr(0, game_.size()) == game_);
}

TEST_F(StreamingLayerTest, ReadsComeFromTheCompleteStore) {
  Start();
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  std::string out(kGameSize, '\0');
  uint32_t n = uint32_t(kGameSize);
  ASSERT_TRUE(F::ReadAt(handle, out.data(), 0, &n, 0));
  EXPECT_EQ(n, uint32_t(kGameSize));
  EXPECT_EQ(out, game_);
  // A read past the end moves the bytes up to the end; at the end nothing.
  n = 100;
  // Starts at 49219 and asks for 100 bytes: the call succeeds and lowers the count to the 10 that
  // are left. Starting at 49229 itself, the next read fails instead of returning zero bytes.
  ASSERT_TRUE(F::ReadAt(handle, out.data(), kGameSize - 10, &n, 0));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(out.substr(0, 10), game_.substr(kGameSize - 10));
  n = 100;
  EXPECT_FALSE(F::ReadAt(handle, out.data(), kGameSize, &n, 0));
  EXPECT_EQ(St::GetRangeLocality(handle, 0, 100), 1);
  F::Close(handle);
}

TEST_F(StreamingLayerTest, AMissingRangeFailsUntilDownloadsExist) {
  Start();
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/remote.bin").c_str(), F::kOpenRead, &handle));
  EXPECT_EQ(St::GetRangeLocality(handle, 0, 100), 0);
  EXPECT_EQ(St::GetRangeLocalityByName(At("data/remote.bin").c_str(), 0, 100), 0);
  char buffer[100];
  uint32_t n = 100;
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(F::ReadAt(handle, buffer, 0, &n, 0));
  F::ErrorRecord* r = F::GetErrorChain();
  ASSERT_NE(r, nullptr);
  // The pair of code 104 and category 20 is what a caller sees for this failure, so both numbers
  // are part of the behaviour to keep.
  EXPECT_EQ(r->code, 104);
  EXPECT_EQ(r->category, 20u);
  F::Close(handle);
}

TEST_F(StreamingLayerTest, UnopenableStorageFallsThroughToTheDisk) {
  std::filesystem::create_directories(At("data/locked.bin.lock"));  // the store's lock file cannot be made
  Start();
  F::SetErrorChain(nullptr);
  F::PosixFile* handle = nullptr;
  // The open succeeds although the store failed, because the layer records its error and passes
  // the call down. The 5 bytes read below are the disk file's, not those of the listed 100000.
  ASSERT_TRUE(F::Open(At("data/locked.bin").c_str(), F::kOpenRead | F::kOpenExisting, &handle));
  EXPECT_FALSE(St::IsStreamHandle(handle));
  EXPECT_TRUE(HasError("FileStack_Streaming::StreamingOpen - Unable to open the storage file"));
  char buffer[5];
  uint32_t n = 5;
  ASSERT_TRUE(F::ReadAt(handle, buffer, 0, &n, 0));
  EXPECT_EQ(std::string(buffer, 5), "short");
  F::Close(handle);
  // The failed attempt must leave no record behind, or later opens would take the path for a
  // streamed one.
  EXPECT_FALSE(St::IsStreamedPath(At("data/locked.bin").c_str()));
}

// A disk that takes no more bytes (RLIMIT_FSIZE in a child): no store can be made or completed, so the
// opens go to the disk; the data already there stays as it was, and nothing streamed is left behind.
TEST_F(StreamingLayerTest, StoresThatCannotBeWrittenLeaveOpensToTheDisk) {
  // Runs in a child process because the lowered hard limit cannot be raised again by an ordinary
  // process and would spoil the tests that follow.
  auto child = [this] {
    // By default this signal kills a process that writes past the limit. Ignored, it lets the
    // write fail with an error, which is the case under test.
    signal(SIGXFSZ, SIG_IGN);
    // Both limits are 1000 bytes: the 5000 of remote.bin cannot be stored, and game.bin with its
    // 49229 bytes cannot grow, while reading stays possible.
    const rlimit limit{1000, 1000};
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    CHILD_CHECK(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    F::SetErrorChain(nullptr);
    F::PosixFile* handle = nullptr;
    CHILD_CHECK(!F::Open(At("data/remote.bin").c_str(), F::kOpenRead | F::kOpenExisting, &handle));
    CHILD_CHECK(HasError("FileStack_Streaming::StreamingOpen - Unable to open the storage file"));
    // The empty data file the failed store made is gone: it would have opened as the file itself.
    CHILD_CHECK(!Exists("data/remote.bin") && !Exists("data/remote.bin.lock"));
    // The complete file cannot get its bitmap and trailer: it opens as the plain file it is.
    CHILD_CHECK(F::Open(At("data/game.bin").c_str(), F::kOpenRead | F::kOpenExisting, &handle));
    CHILD_CHECK(!St::IsStreamHandle(handle));
    F::Close(handle);
    CHILD_CHECK(Get("data/game.bin") == game_);
    CHILD_CHECK(!St::IsStreamedPath(At("data/game.bin").c_str()));
    // Leaves at once, without exit handlers or the fixture's TearDown, so the folder remains for
    // the parent to remove.
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StreamingLayerTest, EightThreadsOpenReadAndClose) {
  Start();
  std::vector<std::thread> threads;
  // Counted by the threads and checked once after the joins, when nothing else is running.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        F::PosixFile* handle = nullptr;
        // Odd and even threads use different spellings of the path, so they race for the same
        // shared record.
        if (!F::Open(At(t % 2 ? "data/game.bin" : "data/Game.bin").c_str(), F::kOpenRead, &handle)) {
          ++failures;
          continue;
        }
        char buffer[64];
        uint32_t n = sizeof buffer;
        // The modulus keeps all 64 bytes inside the file. The largest offset, for t = 7 and i =
        // 299, is 6839 + 39169 = 46008, well before the end at 49229.
        const int64_t at = (t * 977 + i * 131) % (kGameSize - 64);
        if (!F::ReadAt(handle, buffer, at, &n, 0) || std::string(buffer, n) != game_.substr(at, 64)) ++failures;
        if (!F::Close(handle)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // After 2400 opens and as many closes the count must be back at zero; a lost or doubled step
  // would show here.
  EXPECT_FALSE(St::IsStreamedPath(At("data/game.bin").c_str()));
}

TEST_F(StreamingLayerTest, AStoreThatNoLongerFitsIsClosedBeforeItsSuccessorOpens) {
  Start();
  const std::string path = At("data/remote.bin");
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(path.c_str(), F::kOpenRead, &handle));
  St::StreamedFile* record = St::RetainStreamedFileOf(handle);  // keeps the record past the close
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(F::Close(handle));
  // The manifest now gives the file another version: the next open needs a new store.
  namespace M = St::Manifests;
  const M::Text canonical = St::GetCanonicalPath(path.c_str());
  auto item = M::GetManifestSet()->FindFileItem(canonical);
  ASSERT_TRUE(item);
  M::FileItem changed = *item;
  // The item is a copy, so the version is changed there and the copy is then added again under the
  // same canonical path to take the old one's place.
  changed.fileVersion.assign(1, '2');
  M::GetManifestSet()->AddFileItem(canonical, changed);
  ASSERT_TRUE(F::Open(path.c_str(), F::kOpenRead, &handle));
  EXPECT_TRUE(St::IsStreamHandle(handle));
  {
    // The record's store is shared state that opens may exchange, so it is looked at only under
    // the streaming mutex.
    std::lock_guard<std::recursive_mutex> lock(St::StreamingMutex());
    // The retained record now holds a store of version 2, so the second open reused the record and
    // replaced its store instead of making another record.
    ASSERT_TRUE(record->store);
    EXPECT_TRUE(record->store->Matches(path.c_str(), 5000, 2));
    // The old store let go of the lock file first, so the new one may write.
    EXPECT_FALSE(record->store->IsReadOnly());
  }
  F::Close(handle);
  St::ReleaseStreamedFile(record);
  EXPECT_FALSE(St::IsStreamedPath(path.c_str()));
}

TEST_F(StreamingLayerTest, StartAndStop) {
  char before[1024];
  ASSERT_TRUE(F::GetWorkingDirectory(before, sizeof before));
  F::SetErrorChain(nullptr);
  EXPECT_FALSE(St::InitializeStreaming(At("data/none.mfil").c_str(), nullptr));
  // Either text is accepted, because a missing manifest may be noticed while its path is made
  // absolute or while it is loaded.
  EXPECT_TRUE(HasError("InitializeStreaming - Failed to make absolute manifest path") ||
              HasError("InitializeStreaming - Could not load manifest"));
  EXPECT_FALSE(St::IsStreamingInitialized());

  F::SetErrorChain(nullptr);
  // A data path that does not exist is recorded as an error but does not stop the start.
  ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), At("nothere").c_str()));
  EXPECT_TRUE(HasError("InitializeStreaming - Invalid data path specified"));
  EXPECT_TRUE(St::InitializeStreaming(nullptr, nullptr));  // already on
  char after[1024];
  ASSERT_TRUE(F::GetWorkingDirectory(after, sizeof after));
  // Neither the failed start nor the successful ones may leave the process in another working
  // directory.
  EXPECT_STREQ(after, before);

  St::ShutdownStreaming();
  EXPECT_FALSE(St::IsStreamingInitialized());
  // The layer stays and passes everything through.
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  EXPECT_FALSE(St::IsStreamHandle(handle));
  F::Close(handle);
  // The manifest alone made this path a file; with streaming off the disk answers, and it has
  // none.
  EXPECT_EQ(F::GetPathType(At("data/remote.bin").c_str()), F::kPathMissing);
}

// An open handle keeps what it needs to read beyond the shutdown, and its owner still has to close
// it.
TEST_F(StreamingLayerTest, AHandleOutlivesShutdown) {
  Start();
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  St::ShutdownStreaming();
  char buffer[10];
  uint32_t n = 10;
  ASSERT_TRUE(F::ReadAt(handle, buffer, 0, &n, 0));
  EXPECT_EQ(std::string(buffer, 10), game_.substr(0, 10));
  EXPECT_TRUE(F::Close(handle));
}

TEST_F(StreamingLayerTest, StartFromAManifestOnNginx) {
  StreamingTest::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(false, &error)) << error;
  // A downloaded manifest names HTTP servers only.
  nginx.Put("game.mfil", StreamingTest::VersionTwoManifest(nginx.Url(""), "", {{"game.bin", "game.bin", kGameSize, ""}}));
  char before[1024];
  ASSERT_TRUE(F::GetWorkingDirectory(before, sizeof before));
  // The manifest is not on the disk here, so the second argument names the folder whose files it
  // describes.
  ASSERT_TRUE(St::InitializeStreaming(nginx.Url("game.mfil").c_str(), At("data").c_str()));
  char after[1024];
  ASSERT_TRUE(F::GetWorkingDirectory(after, sizeof after));
  EXPECT_STREQ(after, before);
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  EXPECT_TRUE(St::IsStreamHandle(handle));
  char buffer[10];
  uint32_t n = 10;
  // nginx was given only the manifest, so these bytes can come only from the complete file in the
  // data folder.
  ASSERT_TRUE(F::ReadAt(handle, buffer, 500, &n, 0));
  EXPECT_EQ(std::string(buffer, 10), game_.substr(500, 10));
  F::Close(handle);
  St::ShutdownStreaming();
  // Requests stop after the streaming layer that sends them and before nginx is destroyed at the
  // end of the scope.
  Kestrune::URL::ShutdownRequests();
}

TEST_F(StreamingLayerTest, AnMfilOnDiskLeadsToAServerManifestAndItsFilesComeFromNginx) {
  StreamingTest::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(false, &error)) << error;
  const std::string data = StreamingTest::RandomBytes(300000, 21);
  nginx.Put("files/plain.bin", data);
  // 300000 bytes in parts of 65536 make five files, t.bin.0 to t.bin.4, each block of 4096
  // followed by its digest.
  const auto parts = StreamingTest::TransportParts(data, 4096, 65536);
  for (size_t k = 0; k < parts.size(); ++k) nginx.Put("files/t.bin." + std::to_string(k), parts[k]);
  const std::string listing = StreamingTest::VersionTwoManifest(
      nginx.Url(""), "files/",
      {{"plain.bin", "plain.bin", int64_t(data.size()), ""}, {"t.bin", "t.bin", int64_t(data.size()), "tr"}},
      {{"tr", 4096, 65536}});
  // The name contains the MD5 of the finished text, so the listing must not change after this
  // line.
  const std::string listingName = "game-" + StreamingTest::HexMD5(listing) + ".mfil";
  nginx.Put(listingName, listing);
  // The manifest on disk lists no files: it gives a server and the name of the listing to fetch
  // from it.
  Put("data/Installer.mfil", "version=2\r\nserver=s1\r\n\tlocation=" + nginx.Url("") +
                                 "\r\nmanifest_partial=" + listingName);
  ASSERT_TRUE(St::InitializeStreaming(At("data/Installer.mfil").c_str(), nullptr));

  std::mt19937 gen(3);
  for (const char* name : {"data/plain.bin", "data/t.bin"}) {
    F::PosixFile* handle = nullptr;
    ASSERT_TRUE(F::Open(At(name).c_str(), F::kOpenRead, &handle)) << name;
    ASSERT_TRUE(St::IsStreamHandle(handle)) << name;
    EXPECT_EQ(St::GetRangeLocality(handle, 0, 100), 0) << name;  // nothing is local yet
    St::StreamedFile* record = St::RetainStreamedFileOf(handle);
    ASSERT_NE(record, nullptr);
    for (int i = 0; i < 20; ++i) {
      const uint32_t length = 1 + gen() % 40000;
      // Offset plus length stays below 300000. Lengths up to 40000 cross many blocks and sometimes
      // a part boundary.
      const uint64_t offset = gen() % (data.size() - length);
      std::string out(length, '\0');
      // Asks the record's remote source directly, past the store, so the bytes must come from
      // nginx.
      ASSERT_TRUE(record->remoteSource->Read(out.data(), offset, length)) << name << " " << offset;
      ASSERT_TRUE(out == data.substr(offset, length)) << name << " " << offset << "+" << length;
    }
    St::ReleaseStreamedFile(record);
    F::Close(handle);
  }
  St::ShutdownStreaming();
  Kestrune::URL::ShutdownRequests();
}

}  // namespace
