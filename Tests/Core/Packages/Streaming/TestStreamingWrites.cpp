// The streaming layer's write switch: positioned writes to a streamed file are refused while it is off
// and land in the file's store, with their blocks present, while it is on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/FailingWriteLayer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Sys/FileError.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;

constexpr int64_t kRemoteSize = 3 * 16384 + 500;  // not on the server: nothing can be fetched

class StreamingWritesTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    // The folder plays the medium's, where its "file://" server lies.
    Kestrune::Storage::SetLocalSourceFolder(root_);
    std::filesystem::create_directories(At("data"));
    Put("data/game.mfil", StreamingTest::VersionTwoManifest("file://" + root_ + "/server/", "",
                                                           {{"remote.bin", "remote.bin", kRemoteSize, ""}}));
  }
  void TearDown() override {
    St::SetStreamingWritesEnabled(false);
    St::ShutdownStreaming();
    Kestrune::Storage::SetLocalSourceFolder("");
    FileTest::TempFolder::TearDown();
  }
  bool Start() { return St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr); }

  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

TEST_F(StreamingWritesTest, WritesAreRefusedWhileOffAndLandInTheStoreWhileOn) {
  ASSERT_TRUE(Start());
  EXPECT_FALSE(St::AreStreamingWritesEnabled());
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/remote.bin").c_str(), F::kOpenRead | F::kOpenWrite, &handle));
  ASSERT_TRUE(St::IsStreamHandle(handle));
  const std::string bytes = StreamingTest::RandomBytes(16384 + 10, 4);
  uint32_t n = static_cast<uint32_t>(bytes.size());
  EXPECT_FALSE(F::WriteAt(handle, bytes.data(), 16384, &n, 0));
  EXPECT_EQ(St::GetRangeLocality(handle, 16384, 16384), 0);

  St::SetStreamingWritesEnabled(true);
  n = static_cast<uint32_t>(bytes.size());
  ASSERT_TRUE(F::WriteAt(handle, bytes.data(), 16384, &n, 0));
  EXPECT_EQ(n, bytes.size());
  // The whole block 1 is present; block 2 has only 10 bytes of it.
  EXPECT_EQ(St::GetRangeLocality(handle, 16384, 16384), 1);
  std::string back(16384, '\0');
  n = 16384;
  ASSERT_TRUE(F::ReadAt(handle, back.data(), 16384, &n, 0));
  EXPECT_EQ(back, bytes.substr(0, 16384));
  EXPECT_EQ(St::GetRangeLocality(handle, 0, 16384), 0);  // nothing written there
  ASSERT_TRUE(F::Close(handle));
}

TEST_F(StreamingWritesTest, WritesOutsideTheFileAreRefusedAndMarkNothing) {
  ASSERT_TRUE(Start());
  St::SetStreamingWritesEnabled(true);
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/remote.bin").c_str(), F::kOpenRead | F::kOpenWrite, &handle));
  const std::string bytes(100, 'x');
  struct Case {
    int64_t offset;
    uint32_t count;
  };
  const Case cases[] = {{-1, 10}, {kRemoteSize - 50, 100}, {kRemoteSize, 1}, {INT64_MAX, 100}};
  for (const Case& c : cases) {
    uint32_t n = c.count;
    EXPECT_FALSE(F::WriteAt(handle, bytes.data(), c.offset, &n, 0)) << c.offset;
  }
  EXPECT_EQ(St::GetRangeLocality(handle, kRemoteSize - 50, 50), 0);
  // The last bytes exactly up to the end fit.
  uint32_t n = 50;
  EXPECT_TRUE(F::WriteAt(handle, bytes.data(), kRemoteSize - 50, &n, 0));
  ASSERT_TRUE(F::Close(handle));
}

// Readers of the same streamed file while a writer fills it block by block: every block a reader sees
// present reads back as written.
TEST_F(StreamingWritesTest, ReadersSeeOnlyWholeWrittenBlocks) {
  ASSERT_TRUE(Start());
  St::SetStreamingWritesEnabled(true);
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/remote.bin").c_str(), F::kOpenRead | F::kOpenWrite, &handle));
  constexpr uint32_t kBlocks = 3;  // the whole blocks of the file
  const std::string data = StreamingTest::RandomBytes(kBlocks * 16384, 11);
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  auto reader = [&] {
    std::string back(16384, '\0');
    while (!done.load()) {
      for (uint32_t k = 0; k < kBlocks; ++k) {
        if (St::GetRangeLocality(handle, int64_t(k) * 16384, 16384) != 1) continue;
        uint32_t n = 16384;
        if (!F::ReadAt(handle, back.data(), int64_t(k) * 16384, &n, 0) || back != data.substr(k * 16384, 16384))
          ++mismatches;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
  bool written = true;
  for (uint32_t k = 0; k < kBlocks; ++k) {
    uint32_t n = 16384;
    written = F::WriteAt(handle, data.data() + k * 16384, int64_t(k) * 16384, &n, 0) && written;
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(St::GetRangeLocality(handle, 0, kBlocks * 16384), 1);
  ASSERT_TRUE(F::Close(handle));
}

TEST_F(StreamingWritesTest, AFailingDiskWriteIsReportedAndLeavesTheBlocksMissing) {
  // Layers stay on the stack for the process, and the failing one must sit below the streaming layer:
  // the test runs itself again in a fresh process that pushes it first.
  static const char* const kChild = "KESTRUNE_FAILING_WRITE_CHILD";
  if (getenv(kChild) != nullptr) {
    F::PushLayer(StreamingTest::FailingTemplate());
    if (!Start()) _exit(2);
    St::SetStreamingWritesEnabled(true);
    F::PosixFile* handle = nullptr;
    if (!F::Open(At("data/remote.bin").c_str(), F::kOpenRead | F::kOpenWrite, &handle)) _exit(3);
    StreamingTest::gFailWrites = true;
    const std::string bytes(16384, 'y');
    uint32_t n = 16384;
    if (F::WriteAt(handle, bytes.data(), 0, &n, 0)) _exit(4);
    if (St::GetRangeLocality(handle, 0, 16384) != 0) _exit(5);
    StreamingTest::gFailWrites = false;
    n = 16384;
    if (!F::WriteAt(handle, bytes.data(), 0, &n, 0)) _exit(6);
    if (St::GetRangeLocality(handle, 0, 16384) != 1) _exit(7);
    F::Close(handle);
    St::ShutdownStreaming();
    std::filesystem::remove_all(root_);
    _exit(0);
  }
  EXPECT_EQ(StreamingTest::RunCurrentTestInChild(kChild), 0);
}

}  // namespace
