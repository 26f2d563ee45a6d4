// The random-access archive target under the install jobs: a file whose read fails is only a warning
// of the install log, and the install goes on without an error status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "RepackTestSupport.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Repack/InstallJobs.h"
#include "Repack/Repack.h"
#include "Repack/StreamVKATarget.h"

namespace {

using RepackTest::SourceFile;
using System_Vekka::kFileCompress;

std::atomic<uint32_t> gSeconds{0};
// Each reading is 61 seconds after the one before, so a failing read gives up without waiting.
uint32_t SteppingClock() { return gSeconds.fetch_add(61); }

class StreamVKAJobs : public RepackTest::RepackFixture {
 protected:
  void TearDown() override {
    GetInstallerEngine().WaitForJobs(false);
    if (GetInstallerState().GetRepackTarget() != nullptr) GetInstallerState().PopRepackTarget();
    ReadJob::SetClock(nullptr);
    RepackTest::RepackFixture::TearDown();
  }
};

TEST_F(StreamVKAJobs, AFailedReadLeavesOneWarningAndNoStatus) {
  const std::vector<SourceFile> files = {{"Data\\big.txt", RepackTest::Random(200000, 3), kFileCompress}};
  const std::string source = At("source.vka");
  ASSERT_TRUE(RepackTest::WriteArchive(source, files));
  ASSERT_TRUE(RepackTest::WriteArchive(At("Stream.vka"), {{"filler.bin", RepackTest::Random(300000, 4), 0}}));
  ArchiveHandle archive = 0;
  ASSERT_TRUE(SFileOpenArchive(source.c_str(), 6001, 0, &archive));
  ASSERT_TRUE(GetInstallerState().PushArchive(0, archive));
  const std::string before = [&] {
    std::ifstream in(At("Stream.vka"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  GetInstallerState().SetRepackTarget(
      RandomAccessVKATarget::Create(At("Stream.vka").c_str(), ConflictResolution(), &UninstallInfo::Normal));
  ReadJob::SetClock(&SteppingClock);

  const char* attributes[] = {"type", "raw", "input0", "Data\\big.txt", "to", "big.txt", "size", "200000", nullptr};
  FileOperation* op = nullptr;
  ASSERT_EQ(Repack::Create(op, attributes).code, StatusOk);
  std::unique_ptr<FileOperation> owned(op);
  ASSERT_EQ(op->Validate().code, StatusOk);
  op->weight = 0.001f;
  GetInstallerState().jobController.StopPools();  // the chain waits until the archive is cut
  ASSERT_EQ(op->Execute().code, StatusOk);
  ASSERT_EQ(truncate(source.c_str(), 4096), 0);  // the entry's data is gone behind the archive's back
  GetInstallerState().jobController.ResumePools();
  RunJobs();

  EXPECT_TRUE(DrainStatuses().empty());
  const std::string log = InstallLog::Get().GetEntries();
  const size_t first = log.find("WARNING: error ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING: error ", first + 1), std::string::npos) << log;
  EXPECT_EQ(GetInstallerState().PopRepackTarget().code, StatusOk);
  std::ifstream in(At("Stream.vka"), std::ios::binary);
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == before);
}

}  // namespace
