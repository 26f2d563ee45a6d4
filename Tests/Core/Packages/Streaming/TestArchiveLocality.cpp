// The archive library's file locality over a streamed archive: a file's stored range is missing until
// fetched, being fetched while its chunks wait in a queue, local once downloaded; a patch file counts as
// missing unless forced; files of archives on local disk are local.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Core/Packages/Streaming/Support/RangeServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"

namespace {

namespace St = Kestrune::Streaming;
constexpr uint32_t C = St::kChunkSize;

class ArchiveLocalityTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    std::filesystem::create_directories(At("data"));
    CreateArchiveParams params;
    InitCreateArchiveParams(&params);
    params.sectorSize = 4096;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileCreateArchive(At("local.vka").c_str(), 0, 0, &archive, &params));
    for (const auto& [name, size] : {std::pair<const char*, size_t>{"a.bin", 5 * C}, {"b.bin", 3 * C}}) {
      const std::string data = StreamingTest::RandomBytes(size, uint32_t(size));
      IOUnit* unit = nullptr;
      ASSERT_TRUE(SFileCreateFile(archive, name, uint32_t(data.size()), 0, &unit));
      ASSERT_TRUE(SFileWriteFile(unit, data.data(), uint32_t(data.size())));
      IOUnit::Release(unit);
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    const std::string bytes = Get("local.vka");
    size_ = bytes.size();
    server_ = std::make_unique<StreamingTest::RangeServer>(bytes);
    ASSERT_TRUE(server_->Start());
    Put("data/game.mfil", StreamingTest::VersionTwoManifest(server_->Location(), "",
                                                            {{"game.vka", "game.vka", int64_t(bytes.size()), ""}}));
    ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    ASSERT_TRUE(SFileOpenArchive(At("data/game.vka").c_str(), 0, 0, &streamed_));
    opened_ = server_->Count();  // the header and tables
  }
  void TearDown() override {
    if (streamed_) SFileCloseArchive(streamed_);
    St::ShutdownStreaming();
    // The HTTP thread goes too: later tests fork children that must start their own.
    Kestrune::URL::ShutdownRequests();
    if (server_) server_->Stop();
    FileTest::TempFolder::TearDown();
  }
  IOUnit* Open(ArchiveHandle archive, const char* name) {
    IOUnit* unit = nullptr;
    EXPECT_EQ(SFileOpenFileEx(archive, name, nullptr, 0, &unit), kOpenedFromArchive) << name;
    return unit;
  }
  Kestrune::File::PosixFile* ArchiveStream() {
    IOUnit* file = nullptr;
    EXPECT_TRUE(SFileGetArchiveFileHandle(streamed_, &file));
    Kestrune::File::PosixFile* handle = IOUnit::GetStreamHandle(file);
    IOUnit::Release(file);
    return handle;
  }

  uint64_t size_ = 0;
  size_t opened_ = 0;
  ArchiveHandle streamed_ = 0;
  std::unique_ptr<StreamingTest::RangeServer> server_;
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

TEST_F(ArchiveLocalityTest, AStreamedFileIsMissingThenBeingFetchedThenLocal) {
  IOUnit* a = Open(streamed_, "a.bin");
  IOUnit* b = Open(streamed_, "b.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(SFileGetFileLocality(a, 5, false), 0);
  const uint64_t offset = IOUnit::GetFileOffset(b), stored = IOUnit::GetFileCompressedSize(b);
  Kestrune::File::PosixFile* stream = ArchiveStream();
  ASSERT_NE(stream, nullptr);

  // Queued straight onto the last queue, nothing wakes the download threads: b's chunks wait there.
  const uint64_t first = offset / C * C, end = std::min<uint64_t>(size_, (offset + stored + C - 1) / C * C);
  ASSERT_TRUE(St::QueueChunkDownload(stream, 7, {first, uint32_t(end - first), first, uint32_t(end - first),
                                                 St::kLocalityMissing}, nullptr, 0));
  EXPECT_EQ(SFileGetFileLocality(b, 5, false), 2);

  St::DownloadStatus status{uint64_t(1) << 40, 0};
  ASSERT_TRUE(St::DownloadRangeAndWait(stream, IOUnit::GetFileOffset(a), uint32_t(IOUnit::GetFileCompressedSize(a)), 0,
                                       &status));
  EXPECT_EQ(SFileGetFileLocality(a, 5, false), 1);
  // A patch file counts as missing unless the caller forces the range query.
  a->Object()->entry.patchBit = 1;
  EXPECT_EQ(SFileGetFileLocality(a, 5, false), 0);
  EXPECT_EQ(SFileGetFileLocality(a, 5, true), 1);
  IOUnit::Release(a);
  IOUnit::Release(b);
  EXPECT_EQ(SFileGetFileLocality(nullptr, 5, false), 1);
}

// A chunk of the range that another download has on its way when the wait for the range begins is
// waited for too: the call returns once that download has ended, and the range is local then.
TEST_F(ArchiveLocalityTest, AWaitForARangeOutlastsAnotherDownloadOfOneOfItsChunks) {
  IOUnit* a = Open(streamed_, "a.bin");
  ASSERT_NE(a, nullptr);
  const uint64_t offset = IOUnit::GetFileOffset(a), stored = IOUnit::GetFileCompressedSize(a);
  Kestrune::File::PosixFile* stream = ArchiveStream();
  ASSERT_NE(stream, nullptr);
  St::StreamedFile* file = St::RetainStreamedFileOf(stream);
  ASSERT_NE(file, nullptr);
  // The range's first chunk is another download's, in transit.
  const uint64_t held = offset / C * C;
  St::SetChunkStateRange(file, held, int32_t(C), St::kChunkDownloading);

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    St::DownloadStatus status{uint64_t(1) << 40, 0};
    EXPECT_TRUE(St::DownloadRangeAndWait(stream, offset, uint32_t(stored), 0, &status));
    returned = true;
  });
  // The rest of the range comes in; the call still waits for the held chunk.
  const int64_t rest = int64_t(held + C);
  const uint32_t restLength = uint32_t(offset + stored - uint64_t(rest));
  for (int i = 0; i < 10000 && St::GetRangeLocality(stream, rest, restLength) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(St::GetRangeLocality(stream, rest, restLength), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // The other download ends.
  St::SetChunkStateRange(file, held, int32_t(C), St::kChunkLocal);
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(SFileGetFileLocality(a, 5, false), 1);
  St::ReleaseStreamedFile(file);
  IOUnit::Release(a);
}

TEST_F(ArchiveLocalityTest, FilesOfALocalArchiveAreLocal) {
  ArchiveHandle local = 0;
  ASSERT_TRUE(SFileOpenArchive(At("local.vka").c_str(), 0, 0, &local));
  IOUnit* a = Open(local, "a.bin");
  EXPECT_EQ(SFileGetFileLocality(a, 5, false), 1);
  IOUnit::Release(a);
  SFileCloseArchive(local);
  EXPECT_EQ(server_->Count(), opened_);
}

}  // namespace
