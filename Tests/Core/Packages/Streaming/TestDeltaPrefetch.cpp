// The prefetch of a streamed patch chain: a base archive with a plain file and two patch archives with
// delta files over it, all three streamed from nginx. Prefetching the newest version, waiting or not,
// makes the stored ranges of every level local and asks for nothing else; the chain then reads whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/NginxServer.h"
#include "Core/Packages/Streaming/Support/StorageTestSupport.h"
#include "Core/Packages/Streaming/Support/TransportLayout.h"
#include "Core/Packages/Vekka/Support/DeltaArchiveSupport.h"
#include "Core/System/FileTestUtil.h"
#include "Kestrune/Streaming/DeltaPrefetch.h"
#include "Kestrune/Streaming/Downloads.h"
#include "Kestrune/Streaming/Manifest.h"
#include "Kestrune/Streaming/Streaming.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Vekka/Patches/PatchChain.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"

namespace {

namespace St = Kestrune::Streaming;
using DeltaTest::Bytes;

constexpr const char* kName = "data\\chain.bin";
constexpr uint32_t C = St::kChunkSize;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool WaitFor(const std::function<bool()>& done) {
  // Polls what the download threads bring about; the bound only keeps a broken build from hanging.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

struct Level {
  std::string file;  // the archive file's name
  Bytes image;
  uint64_t offset = 0;  // of the version's stored bytes
  uint64_t stored = 0;
  ArchiveHandle handle = 0;
};

class DeltaPrefetchTest : public FileTest::TempFolder {
 protected:
  void SetUp() override {
    FileTest::TempFolder::SetUp();
    std::string error;
    if (!nginx_.Start(false, &error)) GTEST_SKIP() << error;
    std::filesystem::create_directories(At("data"));
    versions_.push_back(VekkaTest::ToBytes(StreamingTest::RandomBytes(7 * C + 321, 5)));
    for (uint32_t i = 1; i <= 2; ++i) versions_.push_back(DeltaTest::NextVersion(versions_.back(), i, 700 * i));
    VekkaTest::ArchiveImageBuilder base;
    base.AddFile(kName, versions_[0]);
    levels_.push_back({"base.vka", base.Build()});
    for (uint32_t k = 1; k <= 2; ++k) {
      VekkaTest::ArchiveImageBuilder b;
      b.AddStoredFile(kName, DeltaTest::DeltaStored(DeltaTest::MakePatch(versions_[k - 1], versions_[k])),
                      versions_[k].size(), DeltaTest::kDeltaFlags);
      levels_.push_back({"p" + std::to_string(k) + ".vka", b.Build()});
    }
    std::vector<StreamingTest::ManifestFile> listed;
    for (const Level& level : levels_) {
      nginx_.Put(level.file, Text(level.image));
      listed.push_back({level.file, level.file, int64_t(level.image.size()), ""});
    }
    Put("data/game.mfil", StreamingTest::VersionTwoManifest(nginx_.Url(""), "", listed));
    ASSERT_TRUE(St::InitializeStreaming(At("data/game.mfil").c_str(), nullptr));
    St::Manifests::GetManifestSet()->SetParameter("bgpreloadsleep", "0");
    for (size_t k = 0; k < levels_.size(); ++k) {
      Level& level = levels_[k];
      ASSERT_TRUE(SFileOpenArchive(At("data/" + level.file).c_str(), int32_t(k), 0, &level.handle));
      uint8_t md5[16];
      DeltaTest::Digest(versions_[k], md5);
      DeltaTest::SetEntryMD5(level.handle, 0, md5);
      System_Vekka::VKAFileEntry entry;
      ASSERT_TRUE(System_Vekka::FindFileEntry(level.handle, kName, nullptr, 0, nullptr, &entry));
      level.offset = entry.offset;
      level.stored = entry.storedSize;
    }
  }
  void TearDown() override {
    for (const Level& level : levels_)
      if (level.handle) SFileCloseArchive(level.handle);
    St::ShutdownStreaming();
    // The HTTP thread goes too: later tests fork children that must start their own.
    Kestrune::URL::ShutdownRequests();
    FileTest::TempFolder::TearDown();
  }

  bool AllLocal() const {
    for (const Level& level : levels_)
      if (St::GetRangeLocalityByName(At("data/" + level.file).c_str(), int64_t(level.offset), uint32_t(level.stored)) != 1)
        return false;
    return true;
  }
  // Every ranged request logged after the first `from` lines lies within the stored range of its level,
  // rounded out to chunks.
  void ExpectOnlyStoredRanges(size_t from) const {
    std::istringstream log(nginx_.RangeLog());
    std::string line;
    for (size_t n = 0; std::getline(log, line); ++n) {
      if (n < from) continue;
      bool inside = false;
      for (const Level& level : levels_) {
        unsigned long long a = 0, b = 0;
        const std::string prefix = "/" + level.file + " bytes=";
        if (line.compare(0, prefix.size(), prefix) != 0 || sscanf(line.c_str() + prefix.size(), "%llu-%llu", &a, &b) != 2)
          continue;
        inside = a >= level.offset / C * C && b < (level.offset + level.stored + C - 1) / C * C;
      }
      EXPECT_TRUE(inside) << line;
    }
  }
  size_t LoggedRequests() const {
    const std::string log = nginx_.RangeLog();
    return size_t(std::count(log.begin(), log.end(), '\n'));
  }
  IOUnit* OpenNewest() {
    IOUnit* unit = nullptr;
    EXPECT_EQ(SFileOpenFileEx(0, kName, nullptr, 0, &unit), kOpenedFromArchive);
    return unit;
  }
  void ExpectReadsNewest(IOUnit* unit) {
    std::string out(versions_.back().size(), '\0');
    uint32_t got = 0;
    EXPECT_TRUE(SFileReadFile(unit, out.data(), uint32_t(out.size()), &got));
    EXPECT_EQ(out, Text(versions_.back()));
  }

  StreamingTest::NginxServer nginx_;
  std::vector<Bytes> versions_;
  std::vector<Level> levels_;
  StreamingTest::ManualClock clock_;
  StreamingTest::ScopedStorageClock scopedClock_{&clock_};
};

TEST_F(DeltaPrefetchTest, AChainPrefetchesEveryLevelWhileWaiting) {
  IOUnit* unit = OpenNewest();
  ASSERT_NE(unit, nullptr);
  EXPECT_FALSE(AllLocal());  // the open read the delta headers, not the base file
  const size_t before = LoggedRequests();
  St::DownloadStatus status{uint64_t(1) << 40, 0};
  EXPECT_TRUE(SFilePrefetchFile(unit, 0, true, &status));
  EXPECT_EQ(status.status, 0u);
  EXPECT_TRUE(AllLocal());
  EXPECT_GT(LoggedRequests(), before);
  ExpectOnlyStoredRanges(before);
  ExpectReadsNewest(unit);
  IOUnit::Release(unit);
}

TEST_F(DeltaPrefetchTest, AChainPrefetchesEveryLevelWithoutWaiting) {
  IOUnit* unit = OpenNewest();
  ASSERT_NE(unit, nullptr);
  const size_t before = LoggedRequests();
  EXPECT_TRUE(SFilePrefetchFile(unit, 0, false, nullptr));
  EXPECT_TRUE(WaitFor([&] { return AllLocal(); }));
  ExpectOnlyStoredRanges(before);
  ExpectReadsNewest(unit);
  IOUnit::Release(unit);
}

TEST_F(DeltaPrefetchTest, ABudgetStopsTheWaitEarly) {
  IOUnit* unit = OpenNewest();
  ASSERT_NE(unit, nullptr);
  St::DownloadStatus status{1, 0};  // one chunk at most
  EXPECT_TRUE(SFilePrefetchFile(unit, 0, true, &status));
  EXPECT_EQ(status.status, 1u);
  EXPECT_FALSE(AllLocal());
  IOUnit::Release(unit);
}

TEST_F(DeltaPrefetchTest, CheckDeltaSourceOfEachLevel) {
  // The newest level names its source in the archive below it; the base file ends the chain.
  St::DeltaFetchRequest request;
  request.archive = levels_[2].handle;
  ASSERT_TRUE(System_Vekka::FindFileEntry(levels_[2].handle, kName, nullptr, 0, nullptr, &request.entry));
  EXPECT_EQ(St::CheckDeltaSource(&request, kName), 1);
  EXPECT_EQ(request.archive, levels_[1].handle);
  EXPECT_EQ(request.entry.offset, levels_[1].offset);
  EXPECT_EQ(St::CheckDeltaSource(&request, kName), 1);
  EXPECT_EQ(request.archive, levels_[0].handle);
  EXPECT_NE(request.streamHandle, nullptr);
  EXPECT_EQ(St::CheckDeltaSource(&request, kName), 0);
  EXPECT_EQ(St::CheckDeltaSource(nullptr, kName), 0);
}

// A patch whose source and target digests are equal would name itself: the chain fails there.
class DeltaPrefetchLocal : public FileTest::TempFolder {};

TEST_F(DeltaPrefetchLocal, APatchNamingItselfFailsAndLocalFilesNeedNothing) {
  const Bytes v0 = VekkaTest::ToBytes(std::string(5000, 'a')), v1 = VekkaTest::ToBytes(std::string(6000, 'b'));
  VekkaTest::ArchiveImageBuilder base, patch;
  base.AddFile(kName, v0);
  patch.AddStoredFile(kName, DeltaTest::DeltaStored(DeltaTest::MakePatch(v0, v1, &v1, &v1)), v1.size(),
                      DeltaTest::kDeltaFlags);
  const Bytes baseImage = base.Build(), patchImage = patch.Build();
  Put("base.vka", Text(baseImage));
  Put("patch.vka", Text(patchImage));
  ArchiveHandle b = 0, p = 0;
  ASSERT_TRUE(SFileOpenArchive(At("base.vka").c_str(), 0, 0, &b));
  ASSERT_TRUE(SFileOpenArchive(At("patch.vka").c_str(), 1, kArchiveOpenRawDeltas, &p));
  uint8_t md5[16];
  DeltaTest::Digest(v0, md5);
  DeltaTest::SetEntryMD5(b, 0, md5);
  DeltaTest::Digest(v1, md5);
  DeltaTest::SetEntryMD5(p, 0, md5);
  St::DeltaFetchRequest request;
  request.archive = p;
  ASSERT_TRUE(System_Vekka::FindFileEntry(p, kName, nullptr, 0, nullptr, &request.entry));
  EXPECT_EQ(St::CheckDeltaSource(&request, kName), 2);

  // Not streamed: nothing to fetch, true at once either way.
  IOUnit* unit = nullptr;
  ASSERT_TRUE(SFileOpenFileEx(b, kName, nullptr, 0, &unit));
  EXPECT_TRUE(SFilePrefetchFile(unit, 0, true, nullptr));
  EXPECT_TRUE(SFilePrefetchFile(unit, 6, false, nullptr));
  IOUnit::Release(unit);
  SFileCloseArchive(p);
  SFileCloseArchive(b);
}

}  // namespace
