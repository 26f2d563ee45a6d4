// A second process reading a streamed file that a first process is filling (the first holds the
// store's lock, so the second's store is read-only): the second uses the blocks the first has written
// since it opened the file and asks nginx only for the rest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/File.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;

constexpr uint32_t C = St::kChunkSize;
constexpr uint32_t kChunks = 64;
constexpr const char* kChild = "KESTRUNE_SECOND_READER_CHILD";

std::string Data() { return StreamingTest::RandomBytes(uint64_t(kChunks) * C, 21); }

bool Start(const std::string& folder) {
  if (!St::InitializeStreaming((folder + "/game.mfil").c_str(), nullptr)) return false;
  St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
  return true;
}

// The body bytes nginx sent for the range log's lines from the first-th on.
uint64_t BytesSent(const std::string& log, size_t first) {
  std::istringstream in(log);
  uint64_t total = 0;
  size_t line = 0;
  for (std::string text; std::getline(in, text); ++line) {
    if (line < first) continue;
    total += std::strtoull(text.substr(text.rfind(' ') + 1).c_str(), nullptr, 10);
  }
  return total;
}

size_t Lines(const std::string& log) {
  size_t n = 0;
  for (char c : log) n += c == '\n';
  return n;
}

// The second process: opens the file while the first holds the lock, says so, waits until the first
// has filled half of it, then reads it whole.
int SecondReader(const std::string& folder, int toFirst, int fromFirst) {
  if (!Start(folder)) return 3;
  F::PosixFile* handle = nullptr;
  if (!F::Open((folder + "/game.bin").c_str(), F::kOpenRead, &handle)) return 4;
  char c = 'o';
  if (write(toFirst, &c, 1) != 1 || read(fromFirst, &c, 1) != 1) return 5;
  const std::string data = Data();
  std::string out(data.size(), '\0');
  uint32_t n = uint32_t(out.size());
  const bool ok = F::ReadAt(handle, out.data(), 0, &n, 0) && n == data.size() && out == data;
  F::Close(handle);
  St::ShutdownStreaming();
  return ok ? 0 : 2;
}

class SecondReaderTest : public FileTest::TempFolder {
 protected:
  void TearDown() override {
    St::ShutdownStreaming();
    Kestrune::URL::ShutdownRequests();
    nginx_.Stop();
    FileTest::TempFolder::TearDown();
  }
  StreamingTest::NginxServer nginx_;
};

TEST_F(SecondReaderTest, UsesTheBlocksTheFirstProcessWroteAndFetchesOnlyTheRest) {
  if (const char* child = getenv(kChild)) {
    const std::string spec = child;  // "<folder> <to first> <from first>"
    std::istringstream in(spec);
    std::string folder;
    int toFirst = -1, fromFirst = -1;
    in >> folder >> toFirst >> fromFirst;
    _exit(SecondReader(folder, toFirst, fromFirst));
  }
  std::string error;
  if (!nginx_.Start(false, &error)) GTEST_SKIP() << error;
  const std::string data = Data();
  nginx_.Put("game.bin", data);
  Put("game.mfil", StreamingTest::VersionTwoManifest(nginx_.Url(""), "", {{"game.bin", "game.bin", int64_t(data.size()), ""}}));

  // The first process: its store holds the lock.
  ASSERT_TRUE(Start(root_));
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("game.bin").c_str(), F::kOpenRead, &handle));

  int toFirst[2], fromFirst[2];
  ASSERT_EQ(pipe(toFirst), 0);
  ASSERT_EQ(pipe(fromFirst), 0);
  const std::string filter = std::string("--gtest_filter=") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string spec = root_ + " " + std::to_string(toFirst[1]) + " " + std::to_string(fromFirst[0]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kChild, spec.c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), nullptr);
    _exit(9);
  }
  close(toFirst[1]);
  close(fromFirst[0]);
  char c = 0;
  ASSERT_EQ(read(toFirst[0], &c, 1), 1);  // the second process has its (read-only) store

  // The first process fills the first half, and its bitmap reaches the file (here: its store closes).
  St::DownloadStatus status{uint64_t(1) << 40, 0};
  ASSERT_TRUE(St::DownloadRangeAndWait(handle, 0, kChunks / 2 * C, 0, &status));
  ASSERT_EQ(status.status, 0u);
  F::Close(handle);
  St::ShutdownStreaming();
  const size_t before = Lines(nginx_.RangeLog());
  EXPECT_EQ(BytesSent(nginx_.RangeLog(), 0), uint64_t(kChunks / 2) * C);

  ASSERT_EQ(write(fromFirst[1], &c, 1), 1);
  int wait = 0;
  ASSERT_EQ(waitpid(child, &wait, 0), child);
  close(toFirst[0]);
  close(fromFirst[1]);
  ASSERT_TRUE(WIFEXITED(wait));
  EXPECT_EQ(WEXITSTATUS(wait), 0) << "the second process read wrong bytes or failed";
  // The second process asked only for the half the first had not written.
  EXPECT_EQ(BytesSent(nginx_.RangeLog(), before), uint64_t(kChunks / 2) * C) << nginx_.RangeLog();
}

}  // namespace
