// A partial file whose writer dies, or whose disk fails, at any write, resize or flush. A forked child
// pushes a file layer that counts those operations and, at the n-th, ends the process or fails the
// operation; it runs a download of every block (in a scattered order, some blocks in pieces) with the
// bitmap flushed now and then. For every n the parent then reopens the file: each block marked present
// must hold the source's bytes; the parent fetches what is missing, and the result must equal the source.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/PartialFile.h"
#include "Kestrune/Sys/FileError.h"

namespace {

namespace S = Kestrune::Storage;
namespace F = Kestrune::File;
using StreamingTest::ManualClock;

constexpr uint32_t BS = S::kDefaultBlockSize;
constexpr uint64_t kSize = 6 * BS + 321;
constexpr int kStopped = 42;

enum class Mode { kCount, kStop, kFailFromN };

struct Shared {
  std::atomic<uint32_t> ops;
  std::atomic<uint32_t> reported;  // the operations up to the download's last reported step
};
Shared* gShared = nullptr;
Mode gMode = Mode::kCount;
uint32_t gAt = 0;

bool Injecting(F::FileLayer* self, F::FileParams* p) {
  const uint32_t n = gShared->ops.fetch_add(1) + 1;
  if (gMode == Mode::kStop && n == gAt) _exit(kStopped);
  if (gMode == Mode::kFailFromN && n >= gAt) {
    F::SetLastError(28);
    return false;
  }
  return F::PassDown(self, p);
}

const F::FileLayer* InjectingTemplate() {
  static F::FileLayer layer = [] {
    F::FileLayer l{};
    l.layerTemplate = &layer;
    l.ops[F::kOpWriteAt] = &Injecting;
    l.ops[F::kOpWrite] = &Injecting;
    l.ops[F::kOpSetSize] = &Injecting;
    l.ops[F::kOpFlush] = &Injecting;
    return l;
  }();
  return &layer;
}

// A block written as the download threads commit: the bytes alone (outside the owner's lock), then
// their bits, then, when due, the bitmap flush begun and finished apart.
bool WriteApart(S::PartialFile* store, const char* bytes, uint64_t at, uint32_t length) {
  if (!store->WriteData(bytes, at, length)) return false;
  if (!store->MarkBlocksWritten(at, length)) return true;
  S::BitmapFlush flush;
  if (!store->BeginBitmapFlush(&flush)) return true;
  if (store->FinishBitmapFlush(flush)) return true;
  store->AbandonBitmapFlush(flush);
  return false;
}

// The child's download: every block, scattered, some in two pieces, some written apart, with the clock
// moved so that the bitmap is flushed after some of the writes. Exits 0 when every step reported
// success, 3 otherwise.
[[noreturn]] void Download(const std::string& path, const std::string& source) {
  ManualClock clock;
  S::SetStorageClock(&clock);
  F::PushLayer(InjectingTemplate());
  bool ok = true;
  S::PartialFile* store = S::OpenStorageFile(nullptr, path.c_str(), kSize, 9);
  if (!store) _exit(3);
  const uint32_t order[] = {3, 0, 6, 1, 5, 2, 4};
  int step = 0;
  for (uint32_t block : order) {
    const uint64_t at = uint64_t{block} * BS;
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(BS, kSize - at));
    if (block == 1 || block == 6) {  // in two pieces, through the plain write
      const uint32_t half = length / 2;
      ok &= store->Write(source.data() + at, at, half);
      ok &= store->Write(source.data() + at + half, at + half, length - half);
    } else if (block == 0 || block == 5 || block == 4) {
      ok &= WriteApart(store, source.data() + at, at, length);
    } else {
      ok &= store->WriteBlocks(source.data() + at, at, length);
    }
    if (++step % 2 == 0) clock.now += 40000;
  }
  ok &= store->IsComplete();
  ok &= store->FlushBitmap();
  gShared->reported = gShared->ops.load();
  delete store;
  _exit(ok ? 0 : 3);
}

class PartialFileCrashTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    gShared = new (map) Shared{};
    source_ = StreamingTest::RandomBytes(kSize, 77);
    Put("source", source_);
    sourceMd5_ = StreamingTest::Md5sumOf(At("source"));
  }
  void TearDown() override {
    munmap(gShared, sizeof(Shared));
    gShared = nullptr;
    TempFolder::TearDown();
  }

  int RunChild(Mode mode, uint32_t at) {
    gShared->ops = 0;
    pid_t pid = fork();
    if (pid == 0) {
      gMode = mode;
      gAt = at;
      Download(At("data"), source_);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reopens after the child: present blocks hold the source's bytes; fetching the rest gives the source.
  void CheckAndFinish(const std::string& context) {
    SCOPED_TRACE(context);
    ManualClock clock;
    StreamingTest::ScopedStorageClock scoped(&clock);
    std::unique_ptr<S::PartialFile> store(S::OpenStorageFile(nullptr, At("data").c_str(), kSize, 9));
    ASSERT_TRUE(store);
    for (uint32_t block = 0; block < store->BlockCount(); ++block) {
      const uint64_t at = uint64_t{block} * BS;
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(BS, kSize - at));
      if (store->IsRangePresent(at, length)) {
        std::string got(length, '\0');
        ASSERT_TRUE(store->Read(got.data(), at, length));
        ASSERT_EQ(got, source_.substr(at, length)) << "block " << block << " is marked present";
      } else {
        ASSERT_TRUE(store->WriteBlocks(source_.data() + at, at, length));
      }
    }
    EXPECT_TRUE(store->IsComplete());
    store.reset();
    EXPECT_EQ(StreamingTest::Md5sumOf(At("data"), kSize), sourceMd5_);
    std::error_code ignored;
    std::filesystem::remove(At("data"), ignored);
    std::filesystem::remove(At("data.lock"), ignored);
  }

  std::string source_;
  std::string sourceMd5_;
};

TEST_F(PartialFileCrashTest, EveryWriteResizeOrFlushMayBeTheLast) {
  ASSERT_EQ(RunChild(Mode::kCount, 0), 0);
  const uint32_t total = gShared->ops.load();
  ASSERT_GT(total, 10u);
  CheckAndFinish("undisturbed");
  for (uint32_t n = 1; n <= total; ++n) {
    ASSERT_EQ(RunChild(Mode::kStop, n), kStopped) << n;
    CheckAndFinish("stopped at operation " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

TEST_F(PartialFileCrashTest, AFailingDiskIsReportedAndLeavesNoFalseBlocks) {
  ASSERT_EQ(RunChild(Mode::kCount, 0), 0);
  // Flushes made by the closes after the last flush of the bitmap (a file layer above may flush each
  // file it closes) are not the download's to report.
  const uint32_t total = gShared->reported.load();
  CheckAndFinish("undisturbed");
  for (uint32_t n = 1; n <= total; ++n) {
    EXPECT_EQ(RunChild(Mode::kFailFromN, n), 3) << "operation " << n << " failed yet the download succeeded";
    CheckAndFinish("failing from operation " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// A disk that refuses every write: the new partial file cannot get its trailer, the open fails after
// its attempts, the failure is on the error chain, and no lock file is left behind.
TEST_F(PartialFileCrashTest, ATrailerThatCannotBeWrittenFailsTheOpen) {
  EXPECT_EXIT(
      {
        ManualClock clock;
        S::SetStorageClock(&clock);
        gMode = Mode::kFailFromN;
        gAt = 1;
        F::PushLayer(InjectingTemplate());
        F::SetErrorChain(nullptr);
        S::PartialFile* store = S::OpenStorageFile(nullptr, At("data").c_str(), kSize, 9);
        CHILD_CHECK(store == nullptr);
        CHILD_CHECK(clock.slept > 50000);
        F::ErrorRecord* chain = F::GetErrorChain();
        CHILD_CHECK(chain && std::string(chain->text) == "Storage::PartialFile::RebuildHeader - Failed to write to disk");
        CHILD_CHECK(chain->category == F::kCategoryStreaming && chain->code == 0);
        CHILD_CHECK(!std::filesystem::exists(At("data.lock")));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

std::vector<std::pair<uint32_t, int64_t>>* gOps = nullptr;  // the operations seen, while recording

bool Recording(F::FileLayer* self, F::FileParams* p) {
  if (gOps) gOps->emplace_back(p->op, p->offset);
  return F::PassDown(self, p);
}

using OpList = std::vector<std::pair<uint32_t, int64_t>>;

// Writes every block through a recording layer and checks the order of what reached the layer.
[[noreturn]] void RecordOrder(const std::string& path, const std::string& source) {
  static F::FileLayer layer = [] {
    F::FileLayer l{};
    l.layerTemplate = &layer;
    l.ops[F::kOpWriteAt] = &Recording;
    l.ops[F::kOpFlush] = &Recording;
    return l;
  }();
  ManualClock clock;
  S::SetStorageClock(&clock);
  F::PushLayer(&layer);
  OpList ops;
  S::PartialFile* store = S::OpenStorageFile(nullptr, path.c_str(), kSize, 9);
  CHILD_CHECK(store);
  gOps = &ops;
  for (uint32_t block = 0; block < store->BlockCount(); ++block) {
    const uint64_t at = uint64_t{block} * BS;
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(BS, kSize - at));
    CHILD_CHECK(block % 2 ? WriteApart(store, source.data() + at, at, length)
                          : store->WriteBlocks(source.data() + at, at, length));
    clock.now += 30000;
  }
  CHILD_CHECK(store->Write(source.data(), 0, 10));
  delete store;
  gOps = nullptr;
  bool unflushedData = false;
  int bitmapWrites = 0;
  for (auto [op, offset] : ops) {
    if (op == F::kOpWriteAt && offset < static_cast<int64_t>(kSize)) unflushedData = true;
    if (op == F::kOpFlush) unflushedData = false;
    if (op == F::kOpWriteAt && offset >= static_cast<int64_t>(kSize)) {
      CHILD_CHECK(!unflushedData);
      ++bitmapWrites;
    }
  }
  CHILD_CHECK(bitmapWrites >= 3);
  _exit(0);
}

// The order of the disk operations: bitmap bytes are written only after a flush that follows every
// data write they could cover, so after a power loss no present bit stands for unwritten data.
TEST_F(PartialFileCrashTest, DataReachesTheDiskBeforeTheBitsThatCoverIt) {
  EXPECT_EXIT(RecordOrder(At("data"), source_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
