// The streamed read path and the download threads: reads that fetch what the store lacks (one request per
// missing run), prefetching without a server, budgets, completions, retries, cancelled queues, the queue
// order, the meters, shutdown while a server stalls, and readers racing the download threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FailingWriteLayer.h"
#include "Core/Packages/Streaming/Support/FaultServer.h"
#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/RangeServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Sys/BitField.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Support/SanitizerBuild.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;
using StreamingTest::RangeServer;

constexpr uint32_t C = St::kChunkSize;

// --- The queue order as a pure function.

std::vector<int32_t> Pops(std::array<size_t, St::kWorkQueueCount> lengths, bool group, int n) {
  St::QueueRotation rotation;
  std::vector<int32_t> order;
  for (int i = 0; i < n; ++i) {
    const int32_t q = St::SelectWorkQueue(lengths, group, &rotation);
    order.push_back(q);
    if (q >= 0 && lengths[q] < 1000) --lengths[q];
  }
  return order;
}

TEST(SelectWorkQueue, OrderOfPrecedence) {
  struct Case {
    const char* what;
    std::array<size_t, St::kWorkQueueCount> lengths;
    bool group;
    std::vector<int32_t> expected;
  };
  const size_t full = 1000;  // never runs out
  const Case cases[] = {
      {"queues 0 and 1 full, 2 empty", {full, full, 0, 0, 0, 0, 0, 0}, true, {0, 1, 0, 0, 1, 0, 1, 0, 0, 1}},
      {"all of group 0", {full, full, full, 0, 0, 0, 0, 0}, true, {0, 1, 0, 2, 0, 1, 0, 1}},
      {"group 0 before queue 3", {1, 0, 0, 2, 0, 0, 0, 0}, true, {0, 3, 3, -1}},
      {"group 1 after queue 3", {0, 0, 0, 1, 1, 1, 1, 1}, true, {3, 4, 5, 6, 7, -1}},
      {"group 1 off: 7 follows 3", {0, 0, 0, 1, 1, 1, 1, 1}, false, {3, 7, -1, -1}},
      {"nothing queued", {0, 0, 0, 0, 0, 0, 0, 0}, true, {-1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pops(c.lengths, c.group, int(c.expected.size())), c.expected) << c.what;
}

// --- Meters on an injected clock.

struct Heard {
  static inline int calls = 0;
  static inline uint32_t rate = 0;
  static void Listen(uint64_t, uint64_t, uint64_t, uint32_t r) {
    ++calls;
    rate = r;
  }
};

TEST(TransferMeter, RateAndReports) {
  StreamingTest::ManualClock clock;
  St::TransferMeter meter;
  meter.SetClock(&clock);
  meter.Init();
  meter.SetListener(&Heard::Listen);
  Heard::calls = 0;
  meter.Start();  // the start sample at 1000
  clock.now += 2000;
  meter.AddDownloaded(7000);
  EXPECT_EQ(meter.ComputeRate(), 3000u);  // 7000 bytes in 2000 ms: 3 bytes a millisecond
  EXPECT_EQ(Heard::calls, 0);              // nothing within the first 5 s
  meter.AddQueued(10);
  meter.AddLocal(20);
  EXPECT_EQ(meter.Queued(), 10u);
  EXPECT_EQ(meter.Local(), 20u);
  clock.now += 4000;
  meter.AddDownloaded(1000);
  EXPECT_EQ(Heard::calls, 1);
  EXPECT_EQ(Heard::rate, meter.ComputeRate());
  EXPECT_EQ(meter.Downloaded(), 8000u);

  meter.Stop(true);
  EXPECT_EQ(meter.Downloaded(), 0u);
  EXPECT_EQ(meter.ComputeRate(), 0u);
  meter.Start();
  clock.now += 1000;
  meter.AddDownloaded(500);  // 500 bytes per second: the division comes first
  EXPECT_EQ(meter.ComputeRate(), 0u);
  meter.Stop(false);
  clock.now += 10000;
  meter.AddDownloaded(1);
  EXPECT_EQ(Heard::calls, 1);  // disabled: no report
}

// --- Against a server.

bool WaitFor(const std::function<bool()>& done) {
  // Polls a condition that the download threads bring about; the bound only keeps a broken build from
  // hanging the suite.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class DownloadsTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    std::filesystem::create_directories(At("data"));
    source_ = StreamingTest::RandomBytes(10 * C, 4);
  }
  void TearDown() override {
    St::ShutdownStreaming();
    if (server_) server_->Stop();
    Kestrune::Storage::GetTransportSettings().timeoutMs = 10000;
    FileTest::TempFolder::TearDown();
  }
  // Starts streaming game.bin (the source's bytes) from the range server.
  void Start(const std::string& maxretry = "2") {
    server_ = std::make_unique<RangeServer>(source_);
    ASSERT_TRUE(server_->Start());
    std::string manifest = StreamingTest::VersionTwoManifest(
        server_->Location(), "", {{"game.bin", "game.bin", int64_t(source_.size()), ""}});
    const size_t at = manifest.find("maxretry=2");
    manifest.replace(at, 10, "maxretry=" + maxretry);
    StartWith(manifest);
  }
  void StartWith(const std::string& manifest) {
    Put("data/game.mfil", manifest);
    ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle_));
    ASSERT_TRUE(St::IsStreamHandle(handle_));
  }
  void Close() {
    if (handle_) F::Close(handle_);
    handle_ = nullptr;
  }
  // Fills the store with chunks [first, last] through the download threads.
  void Fill(uint32_t first, uint32_t last) {
    St::DownloadStatus status{uint64_t(1) << 40, 0};
    ASSERT_TRUE(St::DownloadRangeAndWait(handle_, uint64_t(first) * C, (last - first + 1) * C, 0, &status));
    ASSERT_EQ(status.status, 0u);
  }
  std::string ReadAt(uint64_t offset, uint32_t count, bool* ok) {
    std::string out(count, '\0');
    uint32_t n = count;
    *ok = F::ReadAt(handle_, out.data(), offset, &n, 0);
    out.resize(*ok ? n : 0);
    return out;
  }

  // An archive by the project's writer becomes the source; files_ holds what it contains.
  void MakeArchive(int count, size_t maxSize) {
    std::filesystem::create_directories(At("src"));
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = 4096;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive(At("src/game.bin").c_str(), 0, 0, &archive, &params));
    for (int i = 0; i < count; ++i) {
      const size_t size = (i * 7919u) % maxSize;
      std::string data = i % 3 == 0 ? std::string(size, char('a' + i % 26)) : StreamingTest::RandomBytes(size, 100 + i);
      const std::string name = "dir\\file" + std::to_string(i) + ".dat";
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), uint32_t(data.size()), i % 2 ? System_Vekka::kFileCompress : 0, &unit));
      if (!data.empty()) {
        ASSERT_TRUE(SFileWriteFile(unit, data.data(), uint32_t(data.size())));
      }
      IOUnit::Release(unit);
      files_.emplace_back(name, std::move(data));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    source_ = Get("src/game.bin");
    ASSERT_GT(source_.size(), 4u * C);
  }
  // Opens the streamed archive and loads every file through the archive library; *wrong (when given) is
  // set when a file loaded with other bytes than its own.
  bool ArchiveReadsBack(bool* wrong = nullptr) {
    ArchiveHandle streamed = 0;
    if (!SFileOpenArchive(At("data/game.bin").c_str(), 0, 0, &streamed)) return false;
    bool ok = true;
    for (const auto& [name, data] : files_) {
      void* buffer = nullptr;
      uint32_t size = 0;
      const bool loaded = SFileLoadFile(streamed, name.c_str(), &buffer, &size, 0, 0);
      EXPECT_TRUE(loaded) << name;
      if (!loaded) {
        ok = false;
        continue;
      }
      EXPECT_EQ(std::string(static_cast<char*>(buffer), size), data) << name;
      const bool equal = std::string(static_cast<char*>(buffer), size) == data;
      if (!equal && wrong) *wrong = true;
      ok = ok && equal;
      Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    }
    SFileCloseArchive(streamed);
    return ok;
  }

  std::string source_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::unique_ptr<RangeServer> server_;
  F::PosixFile* handle_ = nullptr;
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

TEST_F(DownloadsTest, AMissingMiddleChunkIsFetchedWithOneRequestAndKept) {
  Start();
  Fill(0, 3);
  Fill(5, 9);
  const size_t before = server_->Count();
  EXPECT_EQ(St::GetRangeLocality(handle_, 4 * C, C), 0);
  bool ok = false;
  EXPECT_EQ(ReadAt(2 * C, 5 * C, &ok), source_.substr(2 * C, 5 * C));
  ASSERT_TRUE(ok);
  const std::vector<std::string> ranges = server_->Ranges();
  ASSERT_EQ(ranges.size(), before + 1);
  EXPECT_EQ(ranges.back(), "bytes=65536-81919");
  EXPECT_EQ(St::GetRangeLocality(handle_, 0, 10 * C), 1);
  EXPECT_FALSE(St::IsPartialFileOpen(nullptr));
  // A read past the end moves the bytes up to it.
  EXPECT_EQ(ReadAt(10 * C - 100, 1000, &ok), source_.substr(10 * C - 100));
  Close();
  St::ShutdownStreaming();

  // The partial file on disk has block 4.
  F::PosixFile* raw = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead | F::kOpenExisting, &raw));
  Kestrune::BitField bitmap{};
  uint32_t blockSize = 0, version = 0;
  uint64_t size = 0;
  const bool trailer = Kestrune::Storage::IsPartialFile(raw) && Kestrune::Storage::ReadPartialFileTrailer(raw, &bitmap, &blockSize, &size, &version);
  F::Close(raw);
  if (trailer) {
    EXPECT_EQ(blockSize, C);
    EXPECT_TRUE(bitmap.TestBit(4));
    Kestrune::Memory::FreeIndirect(&bitmap.bytes);
  } else {
    // A complete store is a plain file of the listed size.
    EXPECT_EQ(std::filesystem::file_size(At("data/game.bin")), source_.size());
  }
}

// An archive made by the project's writer, listed in the manifest and read through the archive library
// while its chunks arrive.
TEST_F(DownloadsTest, AnArchiveReadsEveryFileWhileItStreams) {
  MakeArchive(24, 70000);
  Start();
  Close();
  EXPECT_TRUE(ArchiveReadsBack());
  EXPECT_GT(server_->Count(), 0u);
  for (const std::string& range : server_->Ranges()) EXPECT_FALSE(range.empty());
}

// A file layer of a child that counts the writes into the streamed archive's partial file and ends the
// process at the n-th (0: never).
std::atomic<uint32_t>* gWrites = nullptr;
uint32_t gEndAt = 0;
bool gFailInstead = false;  // fail the n-th write and every later one instead of ending
constexpr int kEnded = 42;

bool CountWrite(F::FileLayer* self, F::FileParams* p) {
  const char* path = p->file ? p->file->path : nullptr;
  const size_t n = path ? strlen(path) : 0;
  if (n >= 9 && strcmp(path + n - 9, "/game.bin") == 0) {
    const uint32_t count = gWrites->fetch_add(1) + 1;
    if (gFailInstead && gEndAt != 0 && count >= gEndAt) {
      F::SetLastError(28);  // no space left
      return false;
    }
    if (count == gEndAt) _exit(kEnded);
  }
  return F::PassDown(self, p);
}

const F::FileLayer* CountingTemplate() {
  static F::FileLayer layer = [] {
    F::FileLayer l{};
    l.layerTemplate = &layer;
    l.ops[F::kOpWriteAt] = &CountWrite;
    l.ops[F::kOpWrite] = &CountWrite;
    return l;
  }();
  return &layer;
}

TEST_F(DownloadsTest, AChildEndedOrFailedAtAnyWriteOfThePartialFileLeavesWhatTheNextRunFinishes) {
  // A child ended on purpose while its threads run is a thread leak to the thread sanitizer.
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "a child ends with its threads running";
  // The children fork from a process without threads of its own: the server runs in its own process,
  // so no thread of it holds a lock (the address sanitizer's allocator's among them) at a fork.
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  MakeArchive(10, 30000);
  nginx.Put("game.bin", source_);
  Put("data/game.mfil", StreamingTest::VersionTwoManifest(nginx.Url(""), "",
                                                          {{"game.bin", "game.bin", int64_t(source_.size()), ""}}));
  void* map = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  gWrites = new (map) std::atomic<uint32_t>(0);
  // The child starts its own HTTP thread: none may be left here for it to inherit.
  Kestrune::URL::ShutdownRequests();
  auto run = [&](uint32_t endAt, bool fail = false) {
    gWrites->store(0);
    const pid_t pid = fork();
    if (pid == 0) {
      gEndAt = endAt;
      gFailInstead = fail;
      F::PushLayer(CountingTemplate());
      bool wrong = false;
      bool ok = St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr);
      ok = ok && ArchiveReadsBack(&wrong);
      St::ShutdownStreaming();
      _exit(wrong ? 4 : ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run(0), 0);
  const uint32_t total = gWrites->load();
  ASSERT_GT(total, 5u);
  for (uint32_t n = 1; n <= total; ++n) {
    std::filesystem::remove(At("data/game.bin"));
    std::filesystem::remove(At("data/game.bin.lock"));
    ASSERT_EQ(run(n), kEnded) << n;
    // The next run takes what the ended one left and reads every file back equal.
    ASSERT_EQ(run(0), 0) << "after the end at write " << n;
  }
  // A disk that fails from the n-th write on: once the store is open, chunks whose write failed are
  // read from the server instead, so every file still reads back equal (a store that cannot be made
  // fails the reads); no file ever loads with wrong bytes, and the next run finishes the file.
  uint32_t servedAnyway = 0;
  for (uint32_t n = 1; n <= total; ++n) {
    std::filesystem::remove(At("data/game.bin"));
    std::filesystem::remove(At("data/game.bin.lock"));
    const int status = run(n, true);
    EXPECT_TRUE(status == 0 || status == 3) << "failing from write " << n << ": " << status;
    if (status == 0) ++servedAnyway;
    ASSERT_EQ(run(0), 0) << "after failing from write " << n;
  }
  EXPECT_GE(servedAnyway, total - 3);
  munmap(map, sizeof(std::atomic<uint32_t>));
  gWrites = nullptr;
}

// A storage clock that holds the thread named as the holder at its first reading (a store that goes
// reads it as it writes its last bits), so that a reopen of the file has the chance to come in while
// the store still holds the file. Otherwise a clock that only moves when slept on.
class HoldingClock final : public Kestrune::Storage::StorageClock {
 public:
  uint32_t NowMilliseconds() override {
    if (holder.load() == std::this_thread::get_id()) {
      holder = std::thread::id();
      holding = true;
      // A reopen that waits for this store to go never comes: the hold ends after a while.
      for (int i = 0; i < 300 && !reopened.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return now.load();
  }
  void SleepMilliseconds(uint32_t milliseconds) override { now += milliseconds; }
  std::atomic<uint32_t> now{1000};
  std::atomic<std::thread::id> holder{};
  std::atomic<bool> holding{false};
  std::atomic<bool> reopened{false};
};

// A file opened again while its last holder lets go of it gets a store of its own that writes and
// knows what the last one had: it never opens beside the old one, read-only (the old one still holds
// the file's lock), with the bits the old one had not written yet.
TEST_F(DownloadsTest, AFileOpenedAgainAsItsLastHolderLetsGoGetsAWritableStoreWithWhatWasThere) {
  HoldingClock clock;
  StreamingTest::ScopedStorageClock scopedClock(&clock);
  Start();
  Fill(0, 1);
  // The last holder is not the handle (whose close keeps opens out) but, as a download thread can be,
  // one that holds the record itself; its store has bits still to write.
  St::StreamedFile* held = St::RetainStreamedFileOf(handle_);
  ASSERT_NE(held, nullptr);
  {
    std::lock_guard<std::recursive_mutex> guard(St::StreamingMutex());
    ASSERT_TRUE(held->store->MarkRangeMissing(9 * C, C));
  }
  Close();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    clock.holder = std::this_thread::get_id();
    St::ReleaseStreamedFile(held);
    released = true;
  });
  ASSERT_TRUE(WaitFor([&] { return clock.holding.load() || released.load(); }));
  if (!clock.holding.load()) {
    // A download thread held the record a moment longer and let it go itself, unheld.
    releaser.join();
    GTEST_SKIP() << "the last reference was a download thread's";
  }
  F::PosixFile* again = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &again));
  clock.reopened = true;
  releaser.join();
  St::StreamedFile* file = St::RetainStreamedFileOf(again);
  ASSERT_NE(file, nullptr);
  {
    std::lock_guard<std::recursive_mutex> guard(St::StreamingMutex());
    ASSERT_NE(file->store, nullptr);
    EXPECT_FALSE(file->store->IsReadOnly());
  }
  St::ReleaseStreamedFile(file);
  EXPECT_EQ(St::GetRangeLocality(again, 0, 2 * C), 1);
  F::Close(again);
}

TEST_F(DownloadsTest, WithoutAServerAReadOfMissingBytesFailsInPrefetch) {
  StartWith("version=2\r\nserverpath=sp\r\n\tpath=\r\nfile=game.bin\r\n\tname=game.bin\r\n\tsize=" +
            std::to_string(source_.size()) + "\r\n\tpath=sp\r\n");
  F::SetErrorChain(nullptr);
  bool ok = true;
  ReadAt(100, 100, &ok);
  EXPECT_FALSE(ok);
  F::ErrorRecord* r = F::GetErrorChain();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 2);
  EXPECT_EQ(r->category, 20u);
  EXPECT_EQ(std::string(r->text), "stream_readp - fail in PrefetchData " + std::string(handle_->path) + " 100 100 ");
}

TEST_F(DownloadsTest, ABudgetBelowOneChunkStillFetchesOne) {
  Start();
  EXPECT_TRUE(St::IsPartialFileOpen(handle_));  // the store is being filled
  St::DownloadStatus status{1, 0};
  EXPECT_TRUE(St::DownloadRangeAndWait(handle_, 0, 2 * C, 0, &status));
  EXPECT_EQ(status.status, 1u);
  EXPECT_EQ(status.budget, 0u);
  EXPECT_EQ(server_->Count(), 1u);
  EXPECT_EQ(St::GetRangeLocality(handle_, 0, C), 1);
  EXPECT_EQ(St::GetRangeLocality(handle_, C, C), 0);
}

TEST_F(DownloadsTest, FetchRangeCompletesAtOnceWhenNothingIsMissingAndLaterOtherwise) {
  Start();
  Fill(0, 9);  // the store is complete now
  const size_t before = server_->Count();
  auto* done = new St::FileCompletionCallback();
  EXPECT_TRUE(St::FetchRange(handle_, 0, 10 * C, 0, done));  // takes the one reference
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &done->event), nullptr);
  EXPECT_EQ(done->success.load(), 1);
  EXPECT_EQ(server_->Count(), before);
  delete done;

  // Not a streamed handle: false, and the callback is still given back.
  auto* other = new St::FileCompletionCallback();
  EXPECT_FALSE(St::FetchRange(nullptr, 0, 10, 0, other));
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &other->event), nullptr);
  delete other;
}

// Ranges asked for ahead are fetched as the read path fetches them: runs of up to 8 contiguous missing
// chunks, one request each, broken where a chunk is local already.
TEST_F(DownloadsTest, RangesAskedForAheadAreFetchedInRunsOfUpToEightChunks) {
  Start();
  Fill(3, 3);
  const size_t before = server_->Count();
  auto* done = new St::FileCompletionCallback();
  EXPECT_TRUE(St::FetchRange(handle_, 0, 10 * C, 0, done));  // takes the one reference
  Kestrune::Thread::WaitEvent(&done->event);
  EXPECT_EQ(done->success.load(), 1);
  delete done;
  std::vector<std::string> ranges = server_->Ranges();
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(ranges.begin(), ranges.end());
  auto range = [](uint64_t first, uint64_t end) {
    return "bytes=" + std::to_string(first * C) + "-" + std::to_string(end * C - 1);
  };
  EXPECT_EQ(ranges, (std::vector<std::string>{range(0, 3), range(4, 10)}));
  bool ok = false;
  EXPECT_TRUE(ReadAt(0, 10 * C, &ok) == source_);

  // The same for a range downloaded and waited for: a file of 10 chunks is two requests (8 + 2).
  Close();
  St::ShutdownStreaming();
  std::filesystem::remove(At("data/game.bin"));
  std::filesystem::remove(At("data/game.bin.lock"));
  server_->Stop();
  Start();
  St::DownloadStatus status{uint64_t(1) << 40, 0};
  ASSERT_TRUE(St::DownloadRangeAndWait(handle_, 0, 10 * C, 0, &status));
  EXPECT_EQ(status.status, 0u);
  ranges = server_->Ranges();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{range(0, 8), range(8, 10)}));
}

TEST_F(DownloadsTest, AFailedDownloadWithACallbackCompletesItWithFailure) {
  Start();
  server_->SetMode(RangeServer::Mode::kError500);
  auto* done = new St::FileCompletionCallback();
  EXPECT_TRUE(St::FetchRange(handle_, 0, C, 0, done));
  Kestrune::Thread::WaitEvent(&done->event);
  EXPECT_EQ(done->success.load(), 0);
  delete done;
  EXPECT_EQ(St::GetRangeLocality(handle_, 0, C), 0);
  St::DownloadStatus status{};
  EXPECT_FALSE(St::DownloadRangeAndWait(handle_, 0, C, 0, &status));
  EXPECT_EQ(status.status, 2u);
}

TEST_F(DownloadsTest, ADownloadWithoutACallbackIsTriedSixTimesThenForgotten) {
  Start("1");
  server_->SetMode(RangeServer::Mode::kError500);
  const St::ChunkRecord record{3 * C, C, 3 * C, C, St::kLocalityMissing};
  ASSERT_TRUE(St::QueueChunkDownload(handle_, 0, record, nullptr, 7));
  EXPECT_EQ(St::GetRangeLocality(handle_, 3 * C, C), 2);  // queued
  St::SetBackgroundDownloads(true, false);  // wakes the threads
  ASSERT_TRUE(WaitFor([&] { return St::GetRangeLocality(handle_, 3 * C, C) == 0 && server_->Count() >= 6; }));
  St::ShutdownStreaming();  // nothing is left to try
  EXPECT_EQ(server_->Count(), 6u);
  Close();
}

// A record whose range holds a chunk that became local meanwhile: when the record fails for good, or its
// queue is cancelled, only its unfetched chunks go back; the local one keeps its bytes readable while the
// server fails.
TEST_F(DownloadsTest, AFailedOrCancelledRecordLeavesTheLocalChunksOfItsRangeLocal) {
  Start("1");
  Fill(4, 4);
  Fill(8, 8);
  server_->SetMode(RangeServer::Mode::kError500);
  ASSERT_TRUE(St::QueueChunkDownload(handle_, 0, {3 * C, 2 * C, 3 * C, 2 * C, St::kLocalityMissing}, nullptr, 7));
  St::SetBackgroundDownloads(true, false);  // wakes the threads
  ASSERT_TRUE(WaitFor([&] { return St::GetRangeLocality(handle_, 3 * C, C) == 0; }));
  EXPECT_EQ(St::GetRangeLocality(handle_, 4 * C, C), 1);

  auto* cb = new St::FileCompletionCallback();
  ASSERT_TRUE(St::QueueChunkDownload(handle_, 7, {7 * C, 2 * C, 7 * C, 2 * C, St::kLocalityMissing}, cb, 0));
  St::CancelQueue(7);
  cb->Release();
  Kestrune::Thread::WaitEvent(&cb->event);
  delete cb;
  EXPECT_EQ(St::GetRangeLocality(handle_, 7 * C, C), 0);
  EXPECT_EQ(St::GetRangeLocality(handle_, 8 * C, C), 1);

  const size_t requests = server_->Count();
  for (uint32_t chunk : {4u, 8u}) {
    bool ok = false;
    EXPECT_TRUE(ReadAt(uint64_t(chunk) * C, C, &ok) == source_.substr(size_t(chunk) * C, C)) << chunk;
    EXPECT_TRUE(ok) << chunk;
  }
  EXPECT_EQ(server_->Count(), requests);
}

TEST_F(DownloadsTest, BackgroundOffFailsTheWaitingRecordsOfQueuesThreeToSeven) {
  Start();
  std::vector<St::FileCompletionCallback*> callbacks;
  for (uint32_t q : {3u, 4u, 6u, 7u}) {
    auto* cb = new St::FileCompletionCallback();
    const uint64_t at = uint64_t(q) * C;
    // Queued straight onto the queue: nothing wakes the threads, so the records wait.
    EXPECT_TRUE(St::QueueChunkDownload(handle_, q, {at, C, at, C, St::kLocalityMissing}, cb, 0));
    callbacks.push_back(cb);
  }
  St::SetBackgroundDownloads(false, true);
  for (St::FileCompletionCallback* cb : callbacks) {
    cb->Release();  // ours
    Kestrune::Thread::WaitEvent(&cb->event);
    EXPECT_EQ(cb->success.load(), 0);
    delete cb;
  }
  EXPECT_EQ(St::GetRangeLocality(handle_, 3 * C, 5 * C), 0);
  EXPECT_EQ(St::GetStreamingQueueLength(3), 1u);  // cancelled records stay until popped

  // While off, a record for queues 4 to 6 fails at once instead of waiting for ever.
  auto* late = new St::FileCompletionCallback();
  EXPECT_FALSE(St::QueueChunkDownload(handle_, 5, {5 * C, C, 5 * C, C, St::kLocalityMissing}, late, 0));
  EXPECT_EQ(late->success.load(), 0);
  late->Release();
  delete late;
  St::SetBackgroundDownloads(true, false);
  EXPECT_EQ(server_->Count(), 0u);
}

TEST_F(DownloadsTest, ShutdownWhileTheServerStallsReturns) {
  Kestrune::Storage::GetTransportSettings().timeoutMs = 3600 * 1000;  // far past the run
  Start();
  server_->SetMode(RangeServer::Mode::kStall);
  auto* cb = new St::FileCompletionCallback();
  EXPECT_TRUE(St::FetchRange(handle_, 0, 3 * C, 0, cb));
  ASSERT_TRUE(WaitFor([&] { return server_->Count() >= 1; }));
  St::ShutdownStreaming();
  Kestrune::Thread::WaitEvent(&cb->event);
  EXPECT_EQ(cb->success.load(), 0);
  delete cb;
  Close();
}

class DownloadsNginxTest : public FileTest::TempFolder {
 protected:
  void TearDown() override {
    St::ShutdownStreaming();
    FileTest::TempFolder::TearDown();
  }
  // The source as "run/game.bin", streamed from nginx as an install streams it: its store below the
  // disposable folder "run", read-ahead on (the caller switches both off again).
  void ServeAsAnInstallDoes(StreamingTest::NginxServer& nginx, const std::string& source) {
    nginx.Put("game.bin", source);
    std::filesystem::create_directories(At("run"));
    Kestrune::Storage::SetDisposableStoreFolder(At("run").c_str());
    Put("run/game.mfil", StreamingTest::VersionTwoManifest(nginx.Url(""), "",
                                                           {{"game.bin", "game.bin", int64_t(source.size()), ""}}));
    St::SetReadAhead(true);
  }
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

// Readers on threads of their own (reader t seeded with seed + t), each making reads of random places
// and lengths (1 to maxCount bytes) of an open streamed file; with waitFirst, every eighth read of the
// first reader waits for its range's download first. Gives the count of reads that failed or gave
// other bytes than the source's.
int RandomReads(F::PosixFile* handle, const std::string& source, int threads, int reads, uint32_t maxCount,
                uint32_t seed, bool waitFirst) {
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 gen(seed + t);
      for (int i = 0; i < reads; ++i) {
        const uint64_t offset = gen() % source.size();
        const uint32_t count = 1 + gen() % maxCount;
        std::string out(count, '\0');
        uint32_t n = count;
        if (waitFirst && t == 0 && i % 8 == 0) {
          St::DownloadStatus status{};
          St::DownloadRangeAndWait(handle, offset, count, 0, &status);
        }
        if (!F::ReadAt(handle, out.data(), offset, &n, 0) ||
            out.substr(0, n) != source.substr(offset, std::min<uint64_t>(count, source.size() - offset)))
          ++bad;
      }
    });
  for (auto& r : readers) r.join();
  return bad.load();
}

TEST_F(DownloadsNginxTest, EightReadersAgainstTheDownloadThreads) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  std::filesystem::create_directories(At("data"));
  const std::string source = StreamingTest::RandomBytes(64 * C + 123, 11);
  nginx.Put("game.bin", source);
  Put("data/game.mfil", StreamingTest::VersionTwoManifest(nginx.Url(""), "",
                                                                  {{"game.bin", "game.bin", int64_t(source.size()), ""}}));
  ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
  St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  EXPECT_EQ(RandomReads(handle, source, 8, 40, 3 * C, 0, true), 0);
  F::Close(handle);
}

}  // namespace

namespace {

// A clock that moves on two seconds at every reading: every commit finds the bitmap's flush due.
class RunningClock final : public Kestrune::Storage::StorageClock {
 public:
  uint32_t NowMilliseconds() override { return now.fetch_add(2000) + 2000; }
  void SleepMilliseconds(uint32_t milliseconds) override { now.fetch_add(milliseconds); }
  std::atomic<uint32_t> now{1000};
};

// Readers against the download threads, whose commits write the bytes and run the bitmap's flush
// outside the streaming mutex (each commit finds the flush due): every read gives the source's bytes.
// A store kept after the run has on the disk only bits whose blocks hold the source's bytes; a store
// of the run's temporary data folder is gone once its record is.
TEST_F(DownloadsNginxTest, ReadersAgainstCommitsThatWriteAndFlushOutsideTheLock) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  RunningClock running;
  StreamingTest::ScopedStorageClock scoped(&running);
  const std::string source = StreamingTest::RandomBytes(96 * C + 77, 12);
  nginx.Put("game.bin", source);
  for (const bool disposable : {false, true}) {
    SCOPED_TRACE(disposable ? "disposable" : "kept");
    const std::string folder = disposable ? "run" : "data";
    std::filesystem::create_directories(At(folder));
    Kestrune::Storage::SetDisposableStoreFolder(disposable ? At(folder).c_str() : nullptr);
    Put(folder + "/game.mfil", StreamingTest::VersionTwoManifest(nginx.Url(""), "",
                                                                 {{"game.bin", "game.bin", int64_t(source.size()), ""}}));
    ASSERT_TRUE(St::InitializeStreaming(At(folder + "/game.mfil").c_str(), nullptr));
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    F::PosixFile* handle = nullptr;
    ASSERT_TRUE(F::Open(At(folder + "/game.bin").c_str(), F::kOpenRead, &handle));
    EXPECT_EQ(RandomReads(handle, source, 4, 30, 8 * C, 100, false), 0);
    F::Close(handle);
    St::ShutdownStreaming();  // the download threads let go of the record, which takes its store along
    Kestrune::Storage::SetDisposableStoreFolder(nullptr);
    // A disposable data file stays for the rest of the run, until the run discards it.
    EXPECT_TRUE(Exists(folder + "/game.bin"));
    EXPECT_FALSE(Exists(folder + "/game.bin.lock"));
    if (disposable) {
      Kestrune::Storage::DiscardDisposableStores();
      EXPECT_FALSE(Exists(folder + "/game.bin"));
      continue;
    }
    std::unique_ptr<Kestrune::Storage::PartialFile> store(
        Kestrune::Storage::OpenStorageFile(nullptr, At("data/game.bin").c_str(), source.size(), 0));
    ASSERT_TRUE(store);
    uint32_t present = 0;
    for (uint64_t at = 0; at < source.size(); at += C) {
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(C, source.size() - at));
      if (!store->IsRangePresent(at, length)) continue;
      ++present;
      std::string got(length, '\0');
      ASSERT_TRUE(store->Read(got.data(), at, length));
      EXPECT_EQ(got, source.substr(at, length)) << "chunk at " << at;
    }
    EXPECT_GT(present, 0u);
  }
}

}  // namespace

namespace {

// Readers that take the downloads' bytes out of memory, against the download threads that fill and
// publish those buffers and against bytes refused meanwhile (marked missing, so fetched again into
// other buffers): four readers go through a file behind the read-ahead, from different places, while
// a fifth thread refuses ranges here and there. Every read gives the source's bytes, and the store's
// copy (written past the page cache) holds them too.
TEST_F(DownloadsNginxTest, ReadersTakeTheDownloadsBytesFromMemoryWhileRangesAreRefused) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  const std::string source = StreamingTest::RandomBytes(20u * 1024 * 1024 + 77, 14);
  ServeAsAnInstallDoes(nginx, source);
  struct Off {
    ~Off() {
      St::SetReadAhead(false);
      Kestrune::Storage::SetDisposableStoreFolder(nullptr);
    }
  } off;
  ASSERT_TRUE(St::InitializeStreaming(At("run/game.mfil").c_str(), nullptr));
  St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("run/game.bin").c_str(), F::kOpenRead, &handle));
  St::StreamedFile* file = St::RetainStreamedFileOf(handle);
  ASSERT_NE(file, nullptr);
  std::atomic<int> bad{0};
  std::atomic<bool> reading{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      const uint64_t step = 96 * 1024 + 13 * static_cast<uint64_t>(t);
      std::string out(step, '\0');
      for (uint64_t at = source.size() / 4 * static_cast<uint64_t>(t) % source.size(), done = 0; done < source.size();
           done += step, at = (at + step) % source.size()) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(step, source.size() - at));
        if (!F::ReadAt(handle, out.data(), at, &n, 0) || out.compare(0, n, source, at, n) != 0) ++bad;
      }
    });
  std::thread refuser([&] {
    std::mt19937 gen(15);
    while (reading.load()) {
      const uint64_t at = gen() % source.size() / C * C;
      St::RaiseChunkStateRange(file, at, 4 * C, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& r : readers) r.join();
  reading = false;
  refuser.join();
  EXPECT_EQ(bad.load(), 0);
  // The store's copy holds the source's bytes wherever its bits say so.
  std::string got(C, '\0');
  uint32_t present = 0;
  for (uint64_t at = 0; at < source.size(); at += C) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(C, source.size() - at));
    std::lock_guard<std::recursive_mutex> guard(St::StreamingMutex());
    if (!file->store || !file->store->IsRangePresent(at, length)) continue;
    ++present;
    ASSERT_TRUE(file->store->Read(got.data(), at, length));
    EXPECT_EQ(got.compare(0, length, source, at, length), 0) << "chunk at " << at;
  }
  EXPECT_GT(present, 0u);
  St::ReleaseStreamedFile(file);
  F::Close(handle);
}

// A disk that refuses every write of a disposable store's copy (its uncached handle's and its data
// file's), or only those of the companion that records each block's digest (the file is not pinned):
// the downloads' bytes are neither marked present nor handed out of memory, and every read still gives
// the server's bytes (read straight from it); once the disk takes writes again, the next downloads are
// kept and read as before.
TEST_F(DownloadsNginxTest, DownloadsTheDiskRefusesAreNeitherMarkedNorHandedOutOfMemory) {
  // The failing layer must sit below the streaming layer, and layers stay for the process: the test
  // runs itself again in a fresh process that pushes it first, once for each case.
  static const char* const kEveryWrite = "KESTRUNE_FAILING_COPY_CHILD";
  static const char* const kDigestWrites = "KESTRUNE_FAILING_DIGESTS_CHILD";
  if (getenv(kEveryWrite) == nullptr && getenv(kDigestWrites) == nullptr) {
    EXPECT_EQ(StreamingTest::RunCurrentTestInChild(kEveryWrite), 0) << "every write of the copy refused";
    EXPECT_EQ(StreamingTest::RunCurrentTestInChild(kDigestWrites), 0) << "the block digests' writes refused";
    return;
  }
  if (getenv(kDigestWrites) != nullptr) StreamingTest::gFailWritesEnding = ".md5";
  F::PushLayer(StreamingTest::FailingTemplate());
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) _exit(0);  // no server: nothing to try
  const std::string source = StreamingTest::RandomBytes(12u * 1024 * 1024 + 5, 16);
  ServeAsAnInstallDoes(nginx, source);
  int code = 0;
  auto check = [&](bool ok, int failure) {
    if (!ok && code == 0) code = failure;
  };
  check(St::InitializeStreaming(At("run/game.mfil").c_str(), nullptr), 2);
  St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  F::PosixFile* handle = nullptr;
  check(code == 0 && F::Open(At("run/game.bin").c_str(), F::kOpenRead, &handle), 3);
  const uint64_t half = source.size() / 2;
  auto readRange = [&](uint64_t from, uint64_t to) {
    std::string out(1024 * 1024, '\0');
    for (uint64_t at = from; at < to && code == 0; at += out.size()) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(out.size(), to - at));
      check(F::ReadAt(handle, out.data(), at, &n, 0) && out.compare(0, n, source, at, n) == 0, 4);
    }
  };
  if (code == 0) {
    StreamingTest::gFailWrites = true;
    readRange(0, half);
    // No chunk of the first half became present, though its downloads came.
    for (uint64_t at = 0; at < half; at += C) check(St::GetRangeLocality(handle, static_cast<int64_t>(at), C) != 1, 5);
    StreamingTest::gFailWrites = false;
    readRange(half, source.size());
    readRange(0, source.size());
    check(St::GetRangeLocality(handle, static_cast<int64_t>(source.size() - 1), 1) == 1, 6);
  }
  if (handle) F::Close(handle);
  St::ShutdownStreaming();
  St::SetReadAhead(false);
  Kestrune::Storage::SetDisposableStoreFolder(nullptr);
  nginx.Stop();
  _exit(code);
}

// An install's reads with read-ahead on: one reader goes through a file in 64 KiB reads, each reaching
// chunks the window queued ahead of it. Every byte comes from the server once: a read that reaches
// queued chunks has their queued request fetched first, never a second request of its own for them.
TEST_F(DownloadsNginxTest, ReadsThatReachTheQueuedWindowFetchEachByteOnce) {
  StreamingTest::NginxServer nginx;
  std::string error;
  if (!nginx.Start(false, &error)) GTEST_SKIP() << error;
  std::filesystem::create_directories(At("data"));
  const std::string source = StreamingTest::RandomBytes(24u * 1024 * 1024 + 5, 13);
  nginx.Put("game.bin", source);
  Put("data/game.mfil", StreamingTest::VersionTwoManifest(nginx.Url(""), "",
                                                          {{"game.bin", "game.bin", int64_t(source.size()), ""}}));
  St::SetReadAhead(true);
  struct Off {
    ~Off() { St::SetReadAhead(false); }
  } off;
  ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
  St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  const uint64_t before = St::GetTransferMeter().Downloaded();
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  std::string out(1024 * 1024, '\0');
  for (uint64_t at = 0; at < source.size(); at += out.size()) {
    uint32_t n = static_cast<uint32_t>(out.size());
    ASSERT_TRUE(F::ReadAt(handle, out.data(), at, &n, 0)) << "at " << at;
    ASSERT_EQ(out.substr(0, n), source.substr(at, n)) << "at " << at;
  }
  F::Close(handle);
  EXPECT_EQ(St::GetTransferMeter().Downloaded() - before, source.size());
}

}  // namespace
