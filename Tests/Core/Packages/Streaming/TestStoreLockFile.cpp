// A store's lock file is a file of the disk, even when a manifest also lists its name: the store really
// holds it (another holder is refused), and opening the streamed file never opens a streamed file of
// the lock's name on the way.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/LocalSources.h"
#include "Kestrune/Streaming/Streaming.h"

namespace {

namespace St = Kestrune::Streaming;
namespace F = Kestrune::File;

class StoreLockFileTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    // The folder plays the medium's, where its "file://" server lies.
    Kestrune::Storage::SetLocalSourceFolder(root_);
  }
  void TearDown() override {
    St::ShutdownStreaming();
    Kestrune::Storage::SetLocalSourceFolder("");
    FileTest::TempFolder::TearDown();
  }
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

TEST_F(StoreLockFileTest, TheLockIsADiskFileEvenWhenAManifestListsItsName) {
  std::filesystem::create_directories(At("data"));
  const std::string game = StreamingTest::RandomBytes(3 * 16384, 2);
  Put("data/game.bin", game);  // a complete store
  Put("data/game.mfil", StreamingTest::VersionTwoManifest("file://" + root_ + "/", "",
                                                          {{"game.bin", "game.bin", int64_t(game.size()), ""},
                                                           {"game.bin.lock", "other.bin", 5000, ""}}));
  ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
  F::PosixFile* handle = nullptr;
  ASSERT_TRUE(F::Open(At("data/game.bin").c_str(), F::kOpenRead, &handle));
  ASSERT_TRUE(St::IsStreamHandle(handle));
  // The store holds the lock: another holder is refused.
  const int other = open(At("data/game.bin.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  // No store was made for the lock's name.
  EXPECT_FALSE(Exists("data/game.bin.lock.lock"));
  std::string out(100, '\0');
  uint32_t n = 100;
  EXPECT_TRUE(F::ReadAt(handle, out.data(), 16384, &n, 0));
  EXPECT_TRUE(out == game.substr(16384, 100));
  F::Close(handle);
}

}  // namespace
