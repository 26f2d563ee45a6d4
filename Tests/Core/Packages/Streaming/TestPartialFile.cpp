// Partial files on real files: opening and rebuilding, block writes, byte ranges written in pieces,
// a second process holding the lock, and the trailer test used before patching.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/Packages/Streaming/Support/PageCache.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Sys/FileError.h"
#include "Support/OtherUser.h"

namespace {

namespace S = Kestrune::Storage;
namespace F = Kestrune::File;
using StreamingTest::ManualClock;
using StreamingTest::RandomBytes;

constexpr uint32_t BS = S::kDefaultBlockSize;

std::string Trailer(uint32_t format, uint32_t version, uint64_t size, uint32_t blockSize) {
  uint8_t raw[24];
  S::EncodePartialFileTrailer({format, version, size, blockSize}, raw);
  std::memcpy(raw, "ptv3", 4);
  return std::string(reinterpret_cast<char*>(raw), 24);
}

class PartialFileTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    clock_ = std::make_unique<StreamingTest::ScopedStorageClock>(&manual_);
  }
  void TearDown() override {
    clock_.reset();
    TempFolder::TearDown();
  }
  std::unique_ptr<S::PartialFile> OpenStore(const std::string& name, uint64_t size, uint32_t version) {
    return std::unique_ptr<S::PartialFile>(S::OpenStorageFile(nullptr, At(name).c_str(), size, version));
  }
  [[noreturn]] void DisposableOrKept();
  [[noreturn]] void DisposableWrites();
  ManualClock manual_;
  std::unique_ptr<StreamingTest::ScopedStorageClock> clock_;
};

// What a file on disk looks like as a partial file: trailer fields and bitmap bytes.
struct OnDisk {
  bool valid = false;
  S::PartialFileTrailer trailer;
  std::string bitmap;
};
OnDisk Inspect(const std::string& bytes) {
  OnDisk d;
  uint64_t bitmapBytes = 0;
  if (bytes.size() < 24) return d;
  d.valid = S::DecodePartialFileTrailer(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 24,
                                        bytes.size(), &d.trailer, &bitmapBytes);
  if (d.valid) d.bitmap = bytes.substr(d.trailer.size, bitmapBytes);
  return d;
}

TEST_F(PartialFileTest, OpeningExistingFilesAdoptsOrRebuilds) {
  const uint64_t size = 2 * BS + 100;  // three blocks, one bitmap byte
  const std::string data = RandomBytes(size, 1);
  const std::string adoptedBitmap("\x05", 1);  // blocks 0 and 2
  struct Case {
    const char* what;
    std::string content;
    bool complete;
    std::string bitmap;  // expected bitmap byte after the open
    bool dataKept;       // the first S bytes are the ones that were there
  };
  const Case cases[] = {
      {"0 bytes", "", false, std::string(1, '\0'), false},
      {"exactly S", data, true, "\x07", true},
      {"valid trailer", data + adoptedBitmap + Trailer(3, 7, size, BS), false, adoptedBitmap, true},
      {"other version", data + adoptedBitmap + Trailer(3, 6, size, BS), false, std::string(1, '\0'), true},
      {"format 2", data + adoptedBitmap + Trailer(2, 7, size, BS), false, std::string(1, '\0'), true},
      {"block size 0", data + adoptedBitmap + Trailer(3, 7, size, 0), false, std::string(1, '\0'), true},
      {"block size 12345", data + adoptedBitmap + Trailer(3, 7, size, 12345), false, std::string(1, '\0'), true},
      {"S + B mismatch", data + adoptedBitmap + "x" + Trailer(3, 7, size, BS), false, std::string(1, '\0'), true},
      {"other size", data + adoptedBitmap + Trailer(3, 7, size - 1, BS), false, std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("f", c.content);
    auto store = OpenStore("f", size, 7);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->IsReadOnly());
    EXPECT_EQ(store->IsComplete(), c.complete);
    store.reset();
    const std::string after = Get("f");
    ASSERT_EQ(after.size(), size + 1 + 24);
    OnDisk d = Inspect(after);
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.trailer.version, 7u);
    EXPECT_EQ(d.trailer.size, size);
    EXPECT_EQ(d.trailer.blockSize, BS);
    EXPECT_EQ(d.bitmap, c.bitmap);
    if (c.dataKept) {
      EXPECT_EQ(after.substr(0, size), data);
    }
    EXPECT_FALSE(Exists("f.lock"));  // deleted by a normal close
  }
}

TEST_F(PartialFileTest, SmallerBlockSizeThatDividesTheEngineBlockIsAdopted) {
  const uint64_t size = 3 * 4096;
  Put("f", RandomBytes(size, 2) + std::string("\x02", 1) + Trailer(3, 1, size, 4096));
  auto store = OpenStore("f", size, 1);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetBlockSize(), 4096u);
  EXPECT_TRUE(store->IsRangePresent(4096, 4096));
  EXPECT_FALSE(store->IsRangePresent(0, 1));
  EXPECT_EQ(store->GetBytesPresent(), 4096u);
}

TEST_F(PartialFileTest, BlockWritesSurviveReopenAndBadRangesAreRefused) {
  const uint64_t size = 6 * BS + 100;
  const std::string data = RandomBytes(size, 3);
  {
    auto store = OpenStore("f", size, 1);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->WriteBlocks(data.data(), 0, BS));
    EXPECT_TRUE(store->WriteBlocks(data.data() + 5 * BS, 5 * BS, BS));
    // Misaligned offset, misaligned length not ending at S, past S, overflowing.
    EXPECT_FALSE(store->WriteBlocks(data.data(), 1, BS));
    EXPECT_FALSE(store->WriteBlocks(data.data(), BS, BS - 1));
    EXPECT_FALSE(store->WriteBlocks(data.data(), 6 * BS, 101));
    EXPECT_FALSE(store->WriteBlocks(data.data(), UINT64_MAX - BS + 1, BS));
    std::string buf(BS, '\0');
    EXPECT_FALSE(store->Read(buf.data(), BS, BS));  // not present
    EXPECT_FALSE(store->Read(buf.data(), size - 10, 11));
  }
  auto store = OpenStore("f", size, 1);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->IsRangePresent(0, BS));
  EXPECT_TRUE(store->IsRangePresent(5 * BS, BS));
  EXPECT_FALSE(store->IsRangePresent(0, BS + 1));
  EXPECT_EQ(store->GetBytesPresent(), 2u * BS);
  std::string buf(BS, '\0');
  ASSERT_TRUE(store->Read(buf.data(), 5 * BS, BS));
  EXPECT_EQ(buf, data.substr(5 * BS, BS));
  // The short tail block ends at S.
  EXPECT_TRUE(store->WriteBlocks(data.data() + 6 * BS, 6 * BS, 100));
  EXPECT_TRUE(store->IsRangePresent(6 * BS, 100));
  EXPECT_TRUE(store->MarkRangeMissing(0, 1));
  EXPECT_FALSE(store->IsRangePresent(0, 1));
}

TEST_F(PartialFileTest, AllBlocksMakeTheStoreComplete) {
  const uint64_t size = 2 * BS;
  const std::string data = RandomBytes(size, 4);
  auto store = OpenStore("f", size, 1);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->WriteBlocks(data.data(), 0, 2 * BS));
  EXPECT_TRUE(store->IsComplete());
  EXPECT_EQ(store->GetBytesPresent(), size);
  EXPECT_TRUE(store->MarkRangeMissing(BS, 1));
  EXPECT_FALSE(store->IsComplete());
}

// Completion is found whatever the order of the block writes, with whole bitmap bytes or a last byte
// in part (and a short last block), also after a block that was full is marked missing again.
TEST_F(PartialFileTest, TheStoreIsCompleteOnlyOnceItsLastMissingBlockIsWritten) {
  struct Case {
    const char* name;
    uint32_t blocks;
    uint64_t tail;  // bytes of the last block when short, 0 when whole
    std::vector<int> steps;  // a block written, or -(block + 1) marked missing
  };
  const std::vector<Case> cases = {
      {"forward", 24, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"backward, short last block", 21, 100, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"even then odd", 21, 0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19}},
      {"a full block marked missing", 17, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -4, 13, 14, 15, 16, 3}},
      {"missing again after completion", 9, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -9, 8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t size = uint64_t(c.blocks - (c.tail ? 1 : 0)) * BS + c.tail;
    const std::string data = RandomBytes(size, 5);
    const std::string name = "f" + std::to_string(&c - cases.data());
    auto store = OpenStore(name, size, 1);
    ASSERT_TRUE(store);
    std::vector<bool> present(c.blocks, false);
    for (int step : c.steps) {
      const uint32_t block = static_cast<uint32_t>(step < 0 ? -step - 1 : step);
      const uint64_t at = uint64_t(block) * BS;
      if (step < 0) {
        ASSERT_TRUE(store->MarkRangeMissing(at, 1));
      } else {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(BS, size - at));
        ASSERT_TRUE(store->WriteBlocks(data.data() + at, at, n));
      }
      present[block] = step >= 0;
      const bool all = std::find(present.begin(), present.end(), false) == present.end();
      EXPECT_EQ(store->IsComplete(), all) << "after step " << step;
    }
    EXPECT_TRUE(store->IsComplete());
    std::string back(size, '\0');
    EXPECT_TRUE(store->Read(back.data(), 0, static_cast<uint32_t>(size)));
    EXPECT_EQ(back, data);
  }
}

TEST_F(PartialFileTest, PiecesOfABlockCountByCoverageNotByBytes) {
  const uint64_t size = 2 * BS + 100;  // the last block holds 100 bytes
  const std::string data = RandomBytes(size, 5);
  auto store = OpenStore("f", size, 1);
  ASSERT_TRUE(store);
  // Two halves: the bit only after the second.
  ASSERT_TRUE(store->Write(data.data(), 0, BS / 2));
  EXPECT_FALSE(store->IsRangePresent(0, 1));
  ASSERT_TRUE(store->Write(data.data() + BS / 2, BS / 2, BS / 2));
  EXPECT_TRUE(store->IsRangePresent(0, BS));
  // One half written twice never makes a block present.
  ASSERT_TRUE(store->Write(data.data() + BS, BS, BS / 2));
  ASSERT_TRUE(store->Write(data.data() + BS, BS, BS / 2));
  EXPECT_FALSE(store->IsRangePresent(BS, 1));
  // Overlapping pieces that together cover it do.
  ASSERT_TRUE(store->Write(data.data() + BS + 100, BS + 100, BS - 100));
  EXPECT_TRUE(store->IsRangePresent(BS, BS));
  // The tail block is complete after its 100 bytes, in two pieces.
  ASSERT_TRUE(store->Write(data.data() + 2 * BS, 2 * BS, 60));
  EXPECT_FALSE(store->IsComplete());
  ASSERT_TRUE(store->Write(data.data() + 2 * BS + 60, 2 * BS + 60, 40));
  EXPECT_TRUE(store->IsComplete());
  // A range past S is refused.
  EXPECT_FALSE(store->Write(data.data(), size, 1));
}

TEST_F(PartialFileTest, PiecesOfABlockAreRememberedAcrossStoresOfOnePath) {
  const uint64_t size = 2 * BS;
  const std::string data = RandomBytes(size, 6);
  {
    auto store = OpenStore("f", size, 1);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Write(data.data(), 0, 1000));
  }
  auto store = OpenStore("f", size, 1);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->IsRangePresent(0, 1));
  ASSERT_TRUE(store->Write(data.data() + 1000, 1000, BS - 1000));
  EXPECT_TRUE(store->IsRangePresent(0, BS));
}

TEST_F(PartialFileTest, PiecesOfAnotherVersionDoNotCountAfterAReset) {
  const uint64_t size = 2 * BS;
  const std::string oldData = RandomBytes(size, 9), newData = RandomBytes(size, 10);
  {
    auto store = OpenStore("f", size, 1);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Write(oldData.data(), 0, BS / 2));
  }
  auto store = OpenStore("f", size, 2);  // another version: the file is reset
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Write(newData.data() + BS / 2, BS / 2, BS / 2));
  EXPECT_FALSE(store->IsRangePresent(0, 1));
  ASSERT_TRUE(store->Write(newData.data(), 0, BS / 2));
  EXPECT_TRUE(store->IsRangePresent(0, BS));
}

TEST(PartialBlockCounts, IntervalTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    bool complete;
  };
  const Case cases[] = {
      {"whole at once", {{0, 100}}, true},
      {"two halves", {{0, 50}, {50, 100}}, true},
      {"same half twice", {{0, 50}, {0, 50}}, false},
      {"gap", {{0, 49}, {50, 100}}, false},
      {"overlap", {{0, 60}, {40, 100}}, true},
      {"reverse order", {{70, 100}, {0, 30}, {30, 70}}, true},
      {"past the block is clipped", {{0, 50}, {50, 1000}}, true},
      {"empty piece", {{10, 10}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S::PartialBlockCounts counts(100, 4, 0, std::string("table-") + c.what);
    bool done = false;
    for (auto [s, e] : c.pieces) done = counts.Add(1, s, e);
    EXPECT_EQ(done, c.complete);
  }
  S::PartialBlockCounts tail(100, 4, 30, "table-tail");
  EXPECT_TRUE(tail.Add(3, 0, 30));
  EXPECT_FALSE(tail.Add(4, 0, 100));  // no such block
}

TEST_F(PartialFileTest, AStoreMatchesItsPathIgnoringCaseSizeAndVersion) {
  auto store = OpenStore("Data.bin", 100, 3);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Matches(At("data.BIN").c_str(), 100, 3));
  EXPECT_FALSE(store->Matches(At("data.bin").c_str(), 101, 3));
  EXPECT_FALSE(store->Matches(At("data.bin").c_str(), 100, 4));
  EXPECT_FALSE(store->Matches(At("other").c_str(), 100, 3));
}

TEST_F(PartialFileTest, FolderIsCreatedButAFileInItsPlaceFails) {
  auto store = OpenStore("a/b/c.bin", 10, 1);
  ASSERT_TRUE(store);
  store.reset();
  Put("plain", "x");
  EXPECT_FALSE(OpenStore("plain/c.bin", 10, 1));
}

TEST_F(PartialFileTest, TheBitmapIsFlushedAfterTheIntervalAndOnlyThen) {
  const uint64_t size = 4 * BS;
  const std::string data = RandomBytes(size, 7);
  auto store = OpenStore("f", size, 1);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->WriteBlocks(data.data(), 0, BS));
  EXPECT_EQ(Inspect(Get("f")).bitmap, std::string(1, '\0'));  // not yet on disk
  manual_.now += 999;
  ASSERT_TRUE(store->WriteBlocks(data.data() + BS, BS, BS));
  EXPECT_EQ(Inspect(Get("f")).bitmap, std::string(1, '\0'));
  // About a second after the last flush (another process reading the file sees the blocks soon).
  manual_.now += 1;
  ASSERT_TRUE(store->WriteBlocks(data.data() + 2 * BS, 2 * BS, BS));
  EXPECT_EQ(Inspect(Get("f")).bitmap, "\x07");
}

TEST_F(PartialFileTest, IsPartialFileNeedsMoreThanTheTrailer) {
  const std::string tail = "ptv3" + std::string(20, 'z');
  struct Case {
    std::string content;
    bool partial;
  } cases[] = {{tail, false}, {"x" + tail, true}, {"x" + std::string(24, 'p'), false}, {"", false}};
  for (const Case& c : cases) {
    Put("f", c.content);
    F::PosixFile* file = nullptr;
    ASSERT_TRUE(F::Open(At("f").c_str(), F::kOpenRead | F::kOpenExisting, &file));
    EXPECT_EQ(S::IsPartialFile(file), c.partial) << c.content.size();
    F::Close(file);
  }
}

// A second process holds the lock: the store is read-only, writes nothing, and a file that would need
// a new trailer cannot be opened.
TEST_F(PartialFileTest, AnotherProcessHoldingTheLockGivesAReadOnlyStore) {
  const uint64_t size = 3 * BS;
  const std::string data = RandomBytes(size, 8);
  {
    auto store = OpenStore("f", size, 1);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->WriteBlocks(data.data(), 0, BS));
  }
  const std::string before = Get("f");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    S::PartialFile* held = S::OpenStorageFile(nullptr, At("f").c_str(), size, 1);
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(held ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    auto store = OpenStore("f", size, 1);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->IsReadOnly());
    EXPECT_TRUE(store->IsRangePresent(0, BS));
    std::string buf(BS, '\0');
    EXPECT_TRUE(store->Read(buf.data(), 0, BS));
    EXPECT_EQ(buf, data.substr(0, BS));
    EXPECT_FALSE(store->WriteBlocks(data.data() + BS, BS, BS));
    EXPECT_FALSE(store->Write(data.data() + BS, BS, 10));
    EXPECT_TRUE(store->MarkRangeMissing(0, BS));
    EXPECT_TRUE(store->FlushBitmap());  // succeeds without writing
  }
  EXPECT_EQ(Get("f"), before);
  manual_.slept = 0;
  EXPECT_FALSE(OpenStore("f", size, 2));  // needs a new trailer
  EXPECT_GT(manual_.slept, 50000u);       // every attempt was made
  EXPECT_EQ(Get("f"), before);
  c = 'x';
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(PartialFileTest, RefusesSizesWhoseBlockCountDoesNotFit) {
  EXPECT_FALSE(OpenStore("f", UINT64_MAX, 1));
  EXPECT_FALSE(OpenStore("f", uint64_t{BS} << 33, 1));
}

}  // namespace

namespace {

// The store's lock and data lie in a folder that another user may be able to write (a shared install):
// a link that user planted at the lock's or the data's name, aimed at a file of root's, is neither
// followed nor truncated, and no store is opened through it.
TEST_F(PartialFileTest, LinksPlantedAtTheStoresNamesAreNotFollowed) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string victim = At("victim");
  Put("victim", "root's own");
  for (const char* planted : {"data.lock", "data"}) {
    SCOPED_TRACE(planted);
    std::remove(At("data").c_str());
    std::remove(At("data.lock").c_str());
    ASSERT_EQ(symlink(victim.c_str(), At(planted).c_str()), 0);
    ASSERT_EQ(lchown(At(planted).c_str(), TestSupport::NobodyUid(), static_cast<gid_t>(-1)), 0);
    const std::unique_ptr<S::PartialFile> store = OpenStore("data", 100, 9);
    if (std::string(planted) == "data") {
      EXPECT_EQ(store, nullptr);
    }
    EXPECT_EQ(Get("victim"), "root's own");
  }
}

}  // namespace

namespace {

// Which store paths lie below the disposable folder: its own files and those of its subfolders, in
// either separator form and any letter case, never a folder that only begins with its name.
TEST(DisposableStoreFolder, WhichPathsLieBelowIt) {
  struct Case {
    const char* folder;
    const char* path;
    bool disposable;
  };
  const Case cases[] = {
      {"/run/tmp", "/run/tmp/Data.VKA", true},
      {"/run/tmp/", "/run/tmp/sub/Data.VKA", true},
      {"/run/tmp", "/RUN/Tmp/Data.VKA", true},
      {"\\run\\tmp", "\\run\\tmp\\Data.VKA", true},
      {"/run/tmp", "/run/tmpx/Data.VKA", false},
      {"/run/tmp", "/run/Data.VKA", false},
      {"/run/tmp", "relative/Data.VKA", false},
      {"", "/run/tmp/Data.VKA", false},
      {nullptr, "/run/tmp/Data.VKA", false},
  };
  for (const Case& c : cases) {
    S::SetDisposableStoreFolder(c.folder);
    EXPECT_EQ(S::IsDisposableStorePath(c.path), c.disposable) << (c.folder ? c.folder : "(none)") << " " << c.path;
  }
  S::SetDisposableStoreFolder(nullptr);
  EXPECT_FALSE(S::IsDisposableStorePath(nullptr));
}

int gFlushes = 0;
bool CountFlush(F::FileLayer* self, F::FileParams* p) {
  ++gFlushes;
  return F::PassDown(self, p);
}

void PartialFileTest::DisposableOrKept() {
  static F::FileLayer layer = [] {
    F::FileLayer l{};
    l.layerTemplate = &layer;
    l.ops[F::kOpFlush] = &CountFlush;
    return l;
  }();
  std::filesystem::create_directories(At("run"));
  S::SetDisposableStoreFolder(At("run").c_str());
  F::PushLayer(&layer);
  const uint64_t size = 3 * BS;
  const std::string data = RandomBytes(size, 3);
  for (const bool disposable : {true, false}) {
    const std::string name = disposable ? "run/f" : "f";
    auto store = OpenStore(name, size, 1);
    CHILD_CHECK(store);
    gFlushes = 0;
    CHILD_CHECK(store->WriteData(data.data(), 0, BS));
    CHILD_CHECK(!store->IsRangePresent(0, BS));  // the bits come with MarkBlocksWritten
    manual_.now += 5000;
    CHILD_CHECK(store->MarkBlocksWritten(0, BS));
    CHILD_CHECK(store->IsRangePresent(0, BS));
    S::BitmapFlush flush;
    S::BitmapFlush second;
    CHILD_CHECK(store->BeginBitmapFlush(&flush));
    CHILD_CHECK(!store->BeginBitmapFlush(&second));  // one flush apart at a time
    CHILD_CHECK(store->FinishBitmapFlush(flush));
    CHILD_CHECK(Inspect(Get(name)).bitmap == "\x01");
    CHILD_CHECK(gFlushes == (disposable ? 0 : 1));
    CHILD_CHECK(store->WriteBlocks(data.data() + BS, BS, BS));
    store.reset();
    // Kept: the data flushed again for the bitmap's flush at the close.
    CHILD_CHECK(gFlushes == (disposable ? 0 : 2));
    // Either way the data file stays: a disposable one for the rest of the run, until it is discarded.
    CHILD_CHECK(Exists(name));
    CHILD_CHECK(!Exists(name + ".lock"));
    if (disposable) {
      S::DiscardDisposableStores();
      CHILD_CHECK(!Exists(name));
    }
  }
  _exit(0);
}

// A store of the disposable folder goes with the run: its bitmap still reaches the file (a reader in
// another process sees it), but its bytes are never flushed for it, not even when the store closes;
// the lock goes with the store, the data file once the run discards its stores. A store elsewhere
// keeps its durability and its file.
TEST_F(PartialFileTest, AStoreBelowTheDisposableFolderIsNeitherFlushedNorKept) {
  // The counting layer stays on the stack: the child's. The child starts afresh, since an earlier test
  // of this process may have left the streaming layer on the stack, whose close flushes what it closes.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DisposableOrKept(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// Whether the writes below a disposable store pass or fail as a full disk would (ENOSPC).
bool gFullDisk = false;
bool FailingWrite(F::FileLayer* self, F::FileParams* p) {
  if (gFullDisk) {
    F::SetLastError(F::kErrorSystemBase + ENOSPC);
    return false;
  }
  return F::PassDown(self, p);
}

void PartialFileTest::DisposableWrites() {
  static F::FileLayer layer = [] {
    F::FileLayer l{};
    l.layerTemplate = &layer;
    l.ops[F::kOpWriteAt] = &FailingWrite;
    l.ops[F::kOpWrite] = &FailingWrite;
    return l;
  }();
  F::PushLayer(&layer);
  std::filesystem::create_directories(At("run"));
  const std::string folder = At("run");
  S::SetDisposableStoreFolder(folder.c_str());
  const bool inMemory = StreamingTest::InMemoryFileSystem(folder);
  const long page = sysconf(_SC_PAGESIZE);
  // Three whole blocks and a short last one, so that the tail is no whole page.
  const uint64_t size = 3 * BS + 1000;
  const std::string data = RandomBytes(size, 5);
  // A page-aligned copy of the bytes, as the downloads give them, and one 8 bytes past a page's start.
  std::unique_ptr<uint8_t, decltype(&std::free)> aligned(static_cast<uint8_t*>(std::aligned_alloc(4096, 4 * BS)),
                                                         &std::free);
  std::unique_ptr<uint8_t, decltype(&std::free)> unaligned(
      static_cast<uint8_t*>(std::aligned_alloc(4096, 5 * BS)), &std::free);
  CHILD_CHECK(aligned && unaligned);
  std::memcpy(aligned.get(), data.data(), size);
  std::memcpy(unaligned.get() + 8, data.data(), size);
  struct Case {
    const char* name;
    bool fullDisk;
    bool alignedBuffer;
  };
  const Case cases[] = {
      {"aligned", false, true},
      {"an unaligned buffer", false, false},
      {"a full disk", true, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("run/") + c.name;
    const std::string path = At(name);
    auto store = OpenStore(name, size, 1);
    CHILD_CHECK(store);
    gFullDisk = c.fullDisk;
    const uint8_t* from = c.alignedBuffer ? aligned.get() : unaligned.get() + 8;
    // Two runs of blocks, the second with the file's short tail.
    CHILD_CHECK(store->WriteData(from, 0, 2 * BS) == !c.fullDisk);
    CHILD_CHECK(store->WriteData(from + 2 * BS, 2 * BS, static_cast<uint32_t>(size - 2 * BS)) == !c.fullDisk);
    gFullDisk = false;
    if (c.fullDisk) {
      // Nothing was marked: the bits come only after the bytes went down.
      CHILD_CHECK(!store->IsRangePresent(0, size));
      continue;
    }
    // The blocks are in the page cache (until the file goes, unwritten), not sent to the device as
    // they came.
    if (!inMemory) CHILD_CHECK(StreamingTest::ResidentPages(path, 3 * BS) == static_cast<long>(3 * BS / page));
    store->MarkBlocksWritten(0, static_cast<uint32_t>(size));
    std::string got(size, '\0');
    CHILD_CHECK(store->Read(got.data(), 0, static_cast<uint32_t>(size)));
    CHILD_CHECK(got == data);
    store.reset();
    CHILD_CHECK(Get(name).substr(0, size) == data);
  }
  S::SetDisposableStoreFolder(nullptr);
  _exit(0);
}

// A disposable store writes its blocks through its data file into the page cache, whatever the
// buffer's alignment: a finished run deletes the file before its pages are written back, so the copy
// costs the device nothing. A full disk fails the write, and no block is marked. The bytes read back
// are the ones written.
TEST_F(PartialFileTest, ADisposableStoreKeepsItsBlocksInThePageCache) {
  // The layer stays on the stack: the child's.
  EXPECT_EXIT(DisposableWrites(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
