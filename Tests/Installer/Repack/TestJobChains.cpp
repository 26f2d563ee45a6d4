// Repacks through the real pools: from source archives into an archive target and into a target that
// records what it gets, with the failures of reads and writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "Engine/FrontEndBridge.h"
#include "Foundation/SymbolTable.h"
#include "RepackTestSupport.h"
#include "Repack/InstallJobs.h"
#include "Repack/JobGraphs.h"
#include "Repack/Repack.h"
#include "Repack/VKATarget.h"

namespace {

using RepackTest::Bytes;
using RepackTest::RecordingTarget;
using RepackTest::SourceFile;
using System_Vekka::kFileCompress;

std::vector<SourceFile> MixedFiles() {
  return {
      {"Data\\text.txt", RepackTest::Compressible(50000, 1), kFileCompress},
      {"Data\\noise.bin", RepackTest::Random(20000, 2), kFileCompress},
      {"Data\\stored.dat", RepackTest::Compressible(9000, 3), 0},
      {"Data\\picture.png", RepackTest::Random(7000, 4), kFileCompress},
      {"Data\\empty.txt", Bytes(), kFileCompress},
      {"Data\\one.txt", Bytes(1, 'x'), kFileCompress},
  };
}

class JobChains : public RepackTest::RepackFixture {
 protected:
  void SetUp() override {
    RepackTest::RepackFixture::SetUp();
    ReadJob::SetClock(nullptr);
  }
  void TearDown() override {
    GetInstallerEngine().WaitForJobs(false);
    if (GetInstallerState().GetRepackTarget() != nullptr) GetInstallerState().PopRepackTarget();
    ReadJob::SetClock(nullptr);
    RepackTest::RepackFixture::TearDown();
  }

  // Opens the source archive on channel 0.
  void OpenSource(const std::vector<SourceFile>& files) {
    const std::string path = At("source.vka");
    ASSERT_TRUE(RepackTest::WriteArchive(path, files));
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 6001, 0, &archive));
    ASSERT_TRUE(GetInstallerState().PushArchive(0, archive));
  }

  // One repack element through its factory, validation and execution.
  InstallerStatus RunRepack(const char* type, const std::string& input, const std::string& output,
                            uint32_t size = 1) {
    const std::string sizeText = std::to_string(size);
    const char* attributes[] = {"type", type, "input0", input.c_str(), "to", output.c_str(), "size", sizeText.c_str(),
                                nullptr};
    return RepackTest::RunRepackElement(attributes);
  }
};

TEST_F(JobChains, RawAndBlockCopiesIntoAnArchiveReadBackByteForByte) {
  const std::vector<SourceFile> files = MixedFiles();
  OpenSource(files);
  for (const char* type : {"raw", "vkacopy"}) {
    const std::string targetPath = At(std::string("target-") + type + ".vka");
    GetInstallerState().SetRepackTarget(
        VKATarget::Create(targetPath.c_str(), 0, ConflictResolution(), &UninstallInfo::Normal, ""));
    for (const SourceFile& file : files) {
      ASSERT_EQ(RunRepack(type, file.name, file.name, uint32_t(file.data.size())).code, StatusOk) << type << file.name;
    }
    const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
    EXPECT_EQ(waited.code, StatusOk) << type << " " << waited.message;
    ASSERT_EQ(GetInstallerState().PopRepackTarget().code, StatusOk) << type;
    EXPECT_EQ(GetJobBufferBytesInFlight(), 0) << type;

    ArchiveHandle target = 0;
    ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target)) << type;
    for (const SourceFile& file : files) {
      Bytes back;
      ASSERT_TRUE(RepackTest::ReadEntry(target, file.name, &back)) << type << file.name;
      EXPECT_EQ(back, file.data) << type << file.name;
    }
    SFileCloseArchive(target);
  }
}

TEST_F(JobChains, PlainTargetsGetPlainBytesWhateverTheConverter) {
  const std::vector<SourceFile> files = MixedFiles();
  OpenSource(files);
  auto* target = new RecordingTarget();
  GetInstallerState().SetRepackTarget(target);
  // A block copy needs an archive target; into any other it is a pass-through.
  for (const char* type : {"raw", "vkacopy"}) {
    for (const SourceFile& file : files) {
      ASSERT_EQ(RunRepack(type, file.name, std::string(type) + "/" + file.name).code, StatusOk);
    }
  }
  ASSERT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  for (const char* type : {"raw", "vkacopy"}) {
    for (const SourceFile& file : files) {
      const RecordingTarget::File& got = target->files[std::string(type) + "/" + file.name];
      EXPECT_EQ(got.data, file.data) << type << file.name;
      EXPECT_TRUE(got.closed);
      EXPECT_EQ(got.openFlags, 0x400u);
      EXPECT_EQ(got.sourceName, file.name);
    }
  }
  GetInstallerState().SetRepackTarget(nullptr);
  delete target;
}

TEST_F(JobChains, AMissingInputIsTheRepacksErrorAndQueuesNothing) {
  OpenSource(MixedFiles());
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  const InstallerStatus status = RunRepack("raw", "Data\\absent.txt", "absent.txt");
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.action.code, kActionFileOperation);
  EXPECT_NE(status.message.find("VKAFile::OpenFromArchive"), std::string::npos) << status.message;
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  EXPECT_TRUE(target.calls.empty());
  GetInstallerState().SetRepackTarget(nullptr);
}

// Cuts the source archive's file behind the archive's back, so reads of its entries fail.
void CutArchiveFile(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

TEST_F(JobChains, AFailedReadReportsOnceAndTheRestOfTheChainNeverRuns) {
  std::vector<SourceFile> files = {{"Data\\big.txt", RepackTest::Random(200000, 9), kFileCompress}};
  OpenSource(files);
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  GetInstallerState().jobController.StopPools();  // the chain waits until the archive is cut
  ASSERT_EQ(RunRepack("raw", files[0].name, "big.txt").code, StatusOk);  // queued, not yet run
  CutArchiveFile(At("source.vka"), 4096);
  GetInstallerState().jobController.ResumePools();
  RunJobs();
  const std::vector<InstallerStatus> statuses = DrainStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].code, StatusError);
  EXPECT_EQ(statuses[0].action.code, kActionFileOperation);
  EXPECT_NE(statuses[0].message.find("(ReadJob::Execute)"), std::string::npos) << statuses[0].message;
  EXPECT_TRUE(target.calls.empty());
  // The second failed attempt leaves one line, the third asks for a medium the product data never named.
  const std::string log = InstallLog::Get().GetEntries();
  EXPECT_NE(log.find("Error encountered. Retrying: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Error encountered.", log.find("Error encountered.") + 1), std::string::npos) << log;
  GetInstallerState().SetRepackTarget(nullptr);
}

std::atomic<uint32_t> fakeSeconds{0};
uint32_t SteppingClock() { return fakeSeconds.fetch_add(61); }

TEST_F(JobChains, AReadThatTimesOutIntoATolerantTargetIsOnlyAWarning) {
  std::vector<SourceFile> files = {{"Data\\big.txt", RepackTest::Random(200000, 9), kFileCompress}};
  OpenSource(files);
  RecordingTarget target;
  target.tolerates = true;
  GetInstallerState().SetRepackTarget(&target);
  // Each reading of the clock is 61 seconds after the one before: the third attempt is past the limit.
  ReadJob::SetClock(&SteppingClock);
  GetInstallerState().jobController.StopPools();  // the chain waits until the archive is cut
  ASSERT_EQ(RunRepack("raw", files[0].name, "big.txt").code, StatusOk);
  CutArchiveFile(At("source.vka"), 4096);
  GetInstallerState().jobController.ResumePools();
  RunJobs();
  EXPECT_TRUE(DrainStatuses().empty());
  EXPECT_TRUE(target.calls.empty());
  const std::string log = InstallLog::Get().GetEntries();
  EXPECT_NE(log.find("WARNING: error "), std::string::npos) << log;
  EXPECT_NE(log.find(" reading Data/big.txt from disk"), std::string::npos) << log;
  GetInstallerState().SetRepackTarget(nullptr);
}

// A write into an archive on a file system that refuses to grow the file: the install is told.
class FullDisk : public JobChains {
 protected:
  void RepackIntoFullDisk() {
    signal(SIGXFSZ, SIG_IGN);
    const std::vector<SourceFile> files = {{"Data\\a.bin", RepackTest::Random(300000, 5), kFileCompress},
                                           {"Data\\b.bin", RepackTest::Random(300000, 6), kFileCompress}};
    OpenSource(files);
    const std::string targetPath = At("full.vka");
    const rlimit limit{200000, 200000};
    setrlimit(RLIMIT_FSIZE, &limit);
    GetInstallerState().SetRepackTarget(
        VKATarget::Create(targetPath.c_str(), 0, ConflictResolution(), &UninstallInfo::Normal, ""));
    InstallerStatus worst;
    for (const SourceFile& file : files) KeepWorstStatus(worst, RunRepack("raw", file.name, file.name, 300000));
    KeepWorstStatus(worst, GetInstallerEngine().WaitForJobs(false));
    KeepWorstStatus(worst, GetInstallerState().PopRepackTarget());
    fprintf(stderr, "result %d %s\n", worst.code, worst.message.c_str());
    // This runs in the child, which made a folder of its own in SetUp; _exit skips TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    _exit(worst.code > StatusWarning ? 0 : 1);
  }
};

TEST_F(FullDisk, AFullDiskUnderTheArchiveTargetFailsTheInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RepackIntoFullDisk(), ::testing::ExitedWithCode(0), "result 3");
}

TEST_F(JobChains, ThrottledChainsWithReadersOfTheQueuesBesideThem) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back({"Data\\f" + std::to_string(i) + ".txt", RepackTest::Compressible(3000 + 97 * i, i), kFileCompress});
  }
  OpenSource(files);
  auto* target = new RecordingTarget();
  GetInstallerState().SetRepackTarget(target);
  ASSERT_TRUE(GetInstallerState().jobController.SetQueueMarks(1, 3));
  const int64_t budget = GetJobBufferByteBudget();
  SetJobBufferByteBudget(20000);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int64_t seen = 0;
    while (!done.load()) {
      seen += GetInstallerState().jobController.GetLargestQueue() + GetJobBufferBytesInFlight();
      seen += GetInstallerState().statusQueue.Size();
    }
    EXPECT_GE(seen, 0);
  });
  for (int round = 0; round < 5; ++round) {
    for (const SourceFile& file : files) {
      ASSERT_EQ(RunRepack("raw", file.name, std::to_string(round) + file.name).code, StatusOk);
    }
  }
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  done.store(true);
  reader.join();
  SetJobBufferByteBudget(budget);
  EXPECT_EQ(target->files.size(), files.size() * 5);
  for (const SourceFile& file : files) EXPECT_EQ(target->files["4" + file.name].data, file.data);
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
  GetInstallerState().SetRepackTarget(nullptr);
  delete target;
}

// The byte budget bounds what the queued chains will hold, not only what they hold when a graph is
// submitted: chains that decompress and compress again stay within the budget and a file's buffers or two.
TEST_F(JobChains, TheByteBudgetBoundsWhatQueuedChainsWillHold) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back({"Data\\t" + std::to_string(i) + ".txt", RepackTest::Compressible(100000, i), kFileCompress});
  }
  OpenSource(files);
  const std::string targetPath = At("budget.vka");
  GetInstallerState().SetRepackTarget(
      VKATarget::Create(targetPath.c_str(), 0, ConflictResolution(), &UninstallInfo::Normal, ""));
  const int64_t budget = GetJobBufferByteBudget();
  constexpr int64_t kBudget = 300000;
  SetJobBufferByteBudget(kBudget);
  ResetJobBufferBytesPeak();
  for (const SourceFile& file : files) ASSERT_EQ(RunRepack("raw", file.name, file.name, 100000).code, StatusOk);
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  SetJobBufferByteBudget(budget);
  // The budget and a file or two beyond it (each its stored bytes, its plain bytes and the room for its
  // stored form), where counting only what the chains held let them take seven times the budget.
  EXPECT_LE(GetJobBufferBytesPeak(), kBudget + 2 * 3 * 110000);
  ASSERT_EQ(GetInstallerState().PopRepackTarget().code, StatusOk);
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
}

}  // namespace

namespace {

// A front end whose medium request puts the archive file back (the user inserted the disc) or cancels.
class MediumBridge : public FrontEndBridge {
 public:
  std::string RequestMedium(const char* volumeName, const char* filePath, const char* displayName) override {
    requests.push_back(std::string(displayName) + "|" + volumeName + "|" + filePath);
    if (restore.empty()) return "";
    // A new file under the old name: only a reopened archive sees it.
    std::filesystem::copy_file(restore, archive + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(archive + ".new", archive);
    return "/media/GAMEDISC/";
  }
  std::string restore, archive;
  std::vector<std::string> requests;
};

class MediumRequests : public JobChains {
 protected:
  void SetUp() override {
    JobChains::SetUp();
    previous_ = SetFrontEndBridge(&bridge_);
  }
  void TearDown() override {
    SetFrontEndBridge(previous_);
    GetInstallerProductData().Revert();
    JobChains::TearDown();
  }
  MediumBridge bridge_;
  FrontEndBridge* previous_ = nullptr;
};

TEST_F(MediumRequests, TheArchiveIsReopenedOnTheInsertedMediumBeforeTheNextRead) {
  GetInstallerProductData().Set("MacOS_InstallerData", "Disc 1:GAMEDISC:setup.dat");
  const std::vector<SourceFile> files = {{"Data\\big.txt", RepackTest::Random(200000, 9), kFileCompress}};
  for (bool inserted : {true, false}) {
    SCOPED_TRACE(inserted ? "inserted" : "cancelled");
    OpenSource(files);
    std::filesystem::copy_file(At("source.vka"), At("whole.vka"), std::filesystem::copy_options::overwrite_existing);
    bridge_.restore = inserted ? At("whole.vka") : "";
    bridge_.archive = At("source.vka");
    bridge_.requests.clear();
    auto* target = new RecordingTarget();
    GetInstallerState().SetRepackTarget(target);
    GetInstallerState().jobController.StopPools();  // the chain waits until the archive is cut
    ASSERT_EQ(RunRepack("raw", files[0].name, "big.txt").code, StatusOk);
    CutArchiveFile(At("source.vka"), 4096);
    GetInstallerState().jobController.ResumePools();
    RunJobs();
    EXPECT_EQ(bridge_.requests, (std::vector<std::string>{"Disc 1|GAMEDISC|setup.dat"}));
    const std::vector<InstallerStatus> statuses = DrainStatuses();
    if (inserted) {
      EXPECT_TRUE(statuses.empty());
      EXPECT_EQ(target->files["big.txt"].data, files[0].data);
    } else {
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_NE(statuses[0].message.find("(ReadJob::Execute)"), std::string::npos);
      EXPECT_TRUE(target->calls.empty());
    }
    GetInstallerState().SetRepackTarget(nullptr);
    delete target;
    GetInstallerState().EndPhase();
    std::filesystem::remove(At("source.vka"));
  }
}

}  // namespace

namespace {

std::atomic<uint32_t> racingSeconds{0};
uint32_t RacingClock() { return racingSeconds.fetch_add(61); }

// Chains that fail beside chains that succeed, on every pool at once: each failed chain reports once
// (or, into a tolerant target, leaves one warning) and its later jobs never reach the target.
TEST_F(JobChains, FailingAndSucceedingChainsSideBySide) {
  for (bool tolerant : {false, true}) {
    SCOPED_TRACE(tolerant ? "tolerant target" : "plain target");
    std::vector<SourceFile> good, bad;
    for (int i = 0; i < 24; ++i) {
      good.push_back({"Good\\f" + std::to_string(i), RepackTest::Compressible(2000 + 331 * i, i), kFileCompress});
      bad.push_back({"Bad\\f" + std::to_string(i), RepackTest::Random(40000 + 97 * i, i), kFileCompress});
    }
    const std::string goodPath = At("good.vka"), badPath = At("bad.vka");
    ASSERT_TRUE(RepackTest::WriteArchive(goodPath, good));
    ASSERT_TRUE(RepackTest::WriteArchive(badPath, bad));
    ArchiveHandle goodArchive = 0, badArchive = 0;
    ASSERT_TRUE(SFileOpenArchive(goodPath.c_str(), 6001, 0, &goodArchive));
    ASSERT_TRUE(SFileOpenArchive(badPath.c_str(), 6002, 0, &badArchive));
    GetInstallerState().PushArchive(0, goodArchive);
    GetInstallerState().PushArchive(0, badArchive);
    auto* target = new RecordingTarget();
    target->tolerates = tolerant;
    GetInstallerState().SetRepackTarget(target);
    ReadJob::SetClock(tolerant ? &RacingClock : nullptr);
    GetInstallerState().jobController.StopPools();  // the chains wait until the archive is cut
    for (int i = 0; i < 24; ++i) {
      ASSERT_EQ(RunRepack("raw", bad[i].name, bad[i].name).code, StatusOk);
      ASSERT_EQ(RunRepack("raw", good[i].name, good[i].name).code, StatusOk);
    }
    CutArchiveFile(badPath, 2048);
    GetInstallerState().jobController.ResumePools();
    RunJobs();
    const std::vector<InstallerStatus> statuses = DrainStatuses();
    EXPECT_EQ(statuses.size(), tolerant ? 0u : bad.size());
    size_t warnings = 0;
    const std::string log = InstallLog::Get().GetEntries();
    for (size_t at = log.find("WARNING: error "); at != std::string::npos; at = log.find("WARNING: error ", at + 1)) ++warnings;
    EXPECT_EQ(warnings, tolerant ? bad.size() : 0u);
    for (const SourceFile& file : good) EXPECT_EQ(target->files[file.name].data, file.data) << file.name;
    for (const SourceFile& file : bad) EXPECT_EQ(target->files.count(file.name), 0u) << file.name;
    EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
    GetInstallerState().SetRepackTarget(nullptr);
    delete target;
    GetInstallerState().EndPhase();
    InstallLog::Get().Clear();
    std::filesystem::remove(goodPath);
    std::filesystem::remove(badPath);
  }
}

}  // namespace
