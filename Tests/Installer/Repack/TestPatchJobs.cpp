// Patch and copy-patch repacks through the pools: chains of patches applied in input order, a first
// patch that carries the whole file (the file to patch is never read), bytes that are no patch, a
// missing patch input, the copy-patch job's copy and its refusal of patch data, and copy-patch jobs
// beside write jobs into one plain-file target. Patches are made by the project's patch writer over
// the outside bsdiff tool's output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Core/Packages/Util/Support/PatchWriter.h"
#include "Foundation/StringUtils.h"
#include "Operations/OperationStatus.h"
#include "Repack/FileTarget.h"
#include "Repack/PatchJobs.h"
#include "Repack/Repack.h"
#include "Repack/VKAWrappers.h"
#include "RepackTestSupport.h"

namespace {

using RepackTest::Bytes;
using RepackTest::RecordingTarget;
using RepackTest::SourceFile;
using namespace Kestrune::Patch;

class PatchJobs : public RepackTest::RepackFixture {
 protected:
  void SetUp() override {
    RepackTest::RepackFixture::SetUp();
    v1_ = PatchWriter::MakeOldFile(30000, 11);
    v2_ = PatchWriter::MakeNewFile(v1_, 12);
    v3_ = PatchWriter::MakeNewFile(v2_, 13);
    p12_ = Diff(v1_, v2_);
    p23_ = Diff(v2_, v3_);
  }
  void TearDown() override {
    GetInstallerEngine().WaitForJobs(false);
    GetInstallerState().SetRepackTarget(nullptr);
    RepackTest::RepackFixture::TearDown();
  }
  Bytes Diff(const Bytes& from, const Bytes& to) {
    Bytes patch;
    EXPECT_TRUE(PatchWriter::MakeBsdiffPatch(root_, from, to, &patch));
    return patch;
  }
  void OpenSource(const std::vector<SourceFile>& files) {
    ASSERT_TRUE(RepackTest::WriteArchive(At("source.vka"), files));
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive(At("source.vka").c_str(), 6001, 0, &archive));
    ASSERT_TRUE(GetInstallerState().PushArchive(0, archive));
  }
  // One repack element (attributes after the type) validated and executed.
  static InstallerStatus RunRepack(const char* type, std::vector<const char*> attributes) {
    attributes.insert(attributes.begin(), {"type", type});
    attributes.push_back("size");
    attributes.push_back("1000");
    attributes.push_back(nullptr);
    return RepackTest::RunRepackElement(attributes.data());
  }

  Bytes v1_, v2_, v3_, p12_, p23_;
};

TEST_F(PatchJobs, PatchRepacksThroughThePools) {
  const Bytes copyToV3 = PatchWriter::MakePtch(kTagCOPY, v3_, Bytes(), v3_);
  const Bytes plain = {'n', 'o', ' ', 'p', 'a', 't', 'c', 'h'};
  OpenSource({{"Data\\file.dat", v1_, System_Vekka::kFileCompress},
              {"Patch\\1to2", p12_, System_Vekka::kFileCompress},
              {"Patch\\2to3", p23_, 0},
              {"Patch\\copy3", copyToV3, System_Vekka::kFileCompress},
              {"Patch\\plain", plain, 0}});
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  struct Case {
    const char* name;
    std::vector<const char*> attributes;
    const Bytes* expected;
  };
  const std::vector<Case> cases = {
      {"one patch", {"input0", "Data\\file.dat", "input1", "Patch\\1to2", "to", "one"}, &v2_},
      {"a chain", {"input0", "Data\\file.dat", "input1", "Patch\\1to2", "input2_channel0", "Patch\\2to3", "to", "chain"},
       &v3_},
      // The file to patch does not exist: a patch that carries the whole file never reads it.
      {"whole-file patch", {"input0", "Data\\absent.dat", "input1", "Patch\\copy3", "to", "copy"}, &v3_},
      {"no patch at all", {"input0", "Data\\absent.dat", "input1", "Patch\\plain", "to", "plain"}, &plain},
      {"copypatch of a whole-file patch", {"input0", "Patch\\copy3", "to", "cp-copy"}, &v3_},
      {"copypatch of plain bytes", {"input0", "Patch\\plain", "to", "cp-plain"}, &plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool copypatch = std::string(c.name).rfind("copypatch", 0) == 0;
    const InstallerStatus status = RunRepack(copypatch ? "copypatch" : "patch", c.attributes);
    ASSERT_EQ(status.code, StatusOk) << status.message;
  }
  const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
  EXPECT_EQ(waited.code, StatusOk) << waited.message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* name = c.attributes[c.attributes.size() - 1];
    EXPECT_EQ(target.files[name].data, *c.expected);
    EXPECT_TRUE(target.files[name].closed);
  }
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
}

// Large copy-patch inputs under a small byte budget: one that is no patch flows in ranges (the chains
// never hold half of it), a whole-file patch is still applied whole; both come out as the new file.
TEST_F(PatchJobs, ALargeCopyPatchInputThatIsNoPatchGoesInRanges) {
  const RepackTest::ScopedByteBudget budget(1 << 20);
  const Bytes large = RepackTest::Compressible(900000, 5);
  OpenSource({{"Patch\\plain", large, System_Vekka::kFileCompress},
              {"Patch\\copy", PatchWriter::MakePtch(kTagCOPY, large, Bytes(), large), System_Vekka::kFileCompress}});
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  for (const char* input : {"Patch\\plain", "Patch\\copy"}) {
    SCOPED_TRACE(input);
    ResetJobBufferBytesPeak();
    const InstallerStatus status = RunRepack("copypatch", {"input0", input, "to", input});
    ASSERT_EQ(status.code, StatusOk) << status.message;
    const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
    ASSERT_EQ(waited.code, StatusOk) << waited.message;
    EXPECT_EQ(target.files[input].data, large);
    EXPECT_TRUE(target.files[input].closed);
    const bool ranged = GetJobBufferBytesPeak() < int64_t(large.size() / 2);
    EXPECT_EQ(ranged, std::string(input) == "Patch\\plain");
  }
  EXPECT_EQ(GetJobBufferBytesInFlight(), 0);
}

TEST_F(PatchJobs, FailuresWriteNothing) {
  Bytes wrong = v1_;
  wrong[10] ^= 0xFF;
  OpenSource({{"Data\\file.dat", v1_, System_Vekka::kFileCompress},
              {"Data\\wrong.dat", wrong, 0},
              {"Patch\\1to2", p12_, 0},
              {"Patch\\2to3", p23_, 0}});
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  struct Case {
    const char* name;
    std::vector<const char*> attributes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a missing later patch input",
       {"input0", "Data\\file.dat", "input1", "Patch\\1to2", "input2_channel0", "Patch\\absent", "to", "missing"},
       "VKAFile::OpenFromArchive"},
      {"a source the patch does not fit", {"input0", "Data\\wrong.dat", "input1", "Patch\\1to2", "to", "wrong"},
       "(PTCApply_BSDiff failed.)"},
      {"patches in the wrong order",
       {"input0", "Data\\file.dat", "input1", "Patch\\2to3", "input2_channel0", "Patch\\1to2", "to", "order"},
       "(MD5 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunRepack("patch", c.attributes).code, StatusOk);
    const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
    EXPECT_EQ(waited.code, StatusError);
    EXPECT_NE(waited.message.find(c.text), std::string::npos) << waited.message;
    EXPECT_EQ(target.files.count(c.attributes[c.attributes.size() - 1]), 0u);
    GetInstallerState().statusQueue.Clear();
  }
  // A missing patch input is the repack's own error.
  EXPECT_EQ(RunRepack("patch", {"input0", "Data\\file.dat", "input1", "Patch\\absent", "to", "x"}).code, StatusError);
}

TEST_F(PatchJobs, CopyPatchJobCopiesAndRefusesPatchData) {
  const Bytes big = RepackTest::Random(kCopyPatchPieceSize + 12345, 5);
  OpenSource({{"Data\\big.bin", big, System_Vekka::kFileCompress}, {"Patch\\1to2", p12_, 0}});
  ArchiveHandle archive = GetInstallerState().GetArchiveSearchList(0).back()->handle;
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  struct Case {
    const char* input;
    const char* output;
    bool ok;
  };
  for (const Case& c : {Case{"Data\\big.bin", "big", true}, Case{"Patch\\1to2", "patch", false}}) {
    SCOPED_TRACE(c.input);
    Kestrune::Jobs::RefPtr<HSFileJobData> file(new HSFileJobData());
    // Opened for plain reading, as the graph builder opens it for this job.
    ASSERT_EQ(VKAFile::OpenFromArchive(c.input, RepackMD5{}.data(), &archive, 0, &file->file).code, 0);
    CopyPatchJob job(9, &target, c.output);
    job.SetInput(0, file.Get());
    EXPECT_EQ(job.Execute(), c.ok);
    const RecordingTarget::File& got = target.files[c.output];
    if (c.ok) {
      EXPECT_EQ(got.data, big);
      EXPECT_TRUE(got.closed);
    } else {
      // Refused, and the output is given up so that the target takes the next file.
      EXPECT_TRUE(got.aborted);
      const std::vector<InstallerStatus> statuses = DrainStatuses();
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_NE(statuses[0].message.find("(Unknown patch type: 1346655042.)"), std::string::npos) << statuses[0].message;
      EXPECT_NE(statuses[0].message.find("(CopyPatchJob::Execute)"), std::string::npos);
    }
  }
}

TEST_F(PatchJobs, CopyPatchJobStopsAtAFailedWrite) {
  const Bytes big = RepackTest::Random(kCopyPatchPieceSize + 100, 6);
  OpenSource({{"Data\\big.bin", big, 0}});
  ArchiveHandle archive = GetInstallerState().GetArchiveSearchList(0).back()->handle;
  RecordingTarget target;
  target.writeStatus = FileOperationError("disk full");
  GetInstallerState().SetRepackTarget(&target);
  Kestrune::Jobs::RefPtr<HSFileJobData> file(new HSFileJobData());
  ASSERT_EQ(VKAFile::OpenFromArchive("Data\\big.bin", RepackMD5{}.data(), &archive, 0, &file->file).code, 0);
  CopyPatchJob job(3, &target, "big");
  job.SetInput(0, file.Get());
  EXPECT_FALSE(job.Execute());
  // One write, then the output is closed and the target's status reported.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"open big", "write big", "close big"}));
  const std::vector<InstallerStatus> statuses = DrainStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].message, "disk full");
}

// A file the target could not finish (its close fails) is no written file: the write job of a repack
// and the copy-patch job fail with the target's status, or leave a warning for a target that tolerates
// errors.
TEST_F(PatchJobs, AFailedCloseOfTheTargetFileFailsTheJob) {
  const Bytes big = RepackTest::Random(kCopyPatchPieceSize + 100, 7);
  OpenSource({{"Data\\big.bin", big, 0}, {"Data\\small.bin", v1_, System_Vekka::kFileCompress}});
  ArchiveHandle archive = GetInstallerState().GetArchiveSearchList(0).back()->handle;
  for (const bool tolerates : {false, true}) {
    SCOPED_TRACE(tolerates ? "tolerant" : "strict");
    RecordingTarget target;
    target.tolerates = tolerates;
    target.closeStatus = FileOperationError("could not finish the entry");
    GetInstallerState().SetRepackTarget(&target);
    InstallLog::Get().Clear();

    // The chain runs once the repack has returned, so that its failure is what the wait reports.
    GetInstallerState().jobController.StopPools();
    ASSERT_EQ(RunRepack("raw", {"input0", "Data\\small.bin", "to", "small"}).code, StatusOk);
    GetInstallerState().jobController.ResumePools();
    const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
    EXPECT_TRUE(target.files["small"].closed);
    EXPECT_EQ(waited.code, tolerates ? StatusOk : StatusError) << waited.message;
    if (!tolerates) {
      EXPECT_EQ(waited.message, "could not finish the entry");
    }
    GetInstallerState().statusQueue.Clear();

    Kestrune::Jobs::RefPtr<HSFileJobData> file(new HSFileJobData());
    ASSERT_EQ(VKAFile::OpenFromArchive("Data\\big.bin", RepackMD5{}.data(), &archive, 0, &file->file).code, 0);
    CopyPatchJob job(3, &target, "big");
    job.SetInput(0, file.Get());
    EXPECT_FALSE(job.Execute());
    EXPECT_TRUE(target.files["big"].closed);
    const std::vector<InstallerStatus> statuses = DrainStatuses();
    if (tolerates) {
      EXPECT_TRUE(statuses.empty());
      EXPECT_NE(InstallLog::Get().GetEntries().find("could not finish the entry"), std::string::npos);
    } else {
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0].message, "could not finish the entry");
    }
    GetInstallerState().SetRepackTarget(nullptr);
  }
}

TEST_F(PatchJobs, APatchInputAboveTheLimitIsCopiedInItsPlainForm) {
  // Above 100 MiB a patch input is streamed by a copy-patch job; stored compressed, its plain bytes
  // (not its stored form) reach the target.
  const Bytes large = RepackTest::Compressible(size_t(kPatchSizeLimitForCopyPatch) + 4096, 21);
  OpenSource({{"Data\\file.dat", v1_, 0}, {"Patch\\large", large, System_Vekka::kFileCompress}});
  RecordingTarget target;
  GetInstallerState().SetRepackTarget(&target);
  ASSERT_EQ(RunRepack("patch", {"input0", "Data\\file.dat", "input1", "Patch\\large", "to", "large"}).code, StatusOk);
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, StatusOk);
  EXPECT_TRUE(target.files["large"].closed);
  EXPECT_EQ(target.files["large"].openFlags, 0u);  // opened by the copy-patch job, not a write job
  EXPECT_TRUE(target.files["large"].data == large);
}

TEST_F(PatchJobs, CopyPatchJobsAndWriteJobsShareOnePlainFileTarget) {
  // Copy-patch jobs run on the writing thread, so the target's one open file is never used by two
  // threads: every output comes out whole.
  std::vector<SourceFile> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back({"Data\\raw" + std::to_string(i), RepackTest::Compressible(40000 + i, uint32_t(i)), System_Vekka::kFileCompress});
    files.push_back({"Data\\big" + std::to_string(i), RepackTest::Random(300000 + i, uint32_t(100 + i)), 0});
  }
  OpenSource(files);
  ArchiveHandle archive = GetInstallerState().GetArchiveSearchList(0).back()->handle;
  ConflictManager::Get().Reset();
  GetInstallerState().targetPath = ToInstallerPath(root_ + "/out/");
  GetInstallerState().passNumber = 1;
  FileTarget* target = FileTarget::Create(ConflictResolution(), &UninstallInfo::Normal);
  for (const SourceFile& file : files) ASSERT_EQ(target->ConflictCheck(file.name.c_str()).code, 0);
  std::vector<InstallerStatus> errors;
  ConflictManager::Get().CreateAllObjects(errors);
  ASSERT_TRUE(errors.empty());
  GetInstallerState().SetRepackTarget(target);
  for (const SourceFile& file : files) {
    if (file.name.find("raw") != std::string::npos) {
      ASSERT_EQ(RunRepack("raw", {"input0", file.name.c_str()}).code, StatusOk);
      continue;
    }
    Kestrune::Jobs::RefPtr<HSFileJobData> input(new HSFileJobData());
    ASSERT_EQ(VKAFile::OpenFromArchive(file.name.c_str(), RepackMD5{}.data(), &archive, 0, &input->file).code, 0);
    Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job> job(new CopyPatchJob(1, target, file.name));
    job->SetInput(0, input.Get());
    ASSERT_TRUE(GetInstallerState().jobController.Submit(job));
  }
  const InstallerStatus waited = GetInstallerEngine().WaitForJobs(false);
  EXPECT_EQ(waited.code, StatusOk) << waited.message;
  GetInstallerState().SetRepackTarget(nullptr);
  for (const SourceFile& file : files) {
    std::string full;
    ASSERT_EQ(FileTarget::GetFullPath(file.name.c_str(), full).code, 0);
    Bytes back;
    ASSERT_TRUE(PatchWriter::ReadFile(ToNativePath(ConflictManager::Get().GetWorkingPath(1, full)), &back));
    EXPECT_EQ(back, file.data) << file.name;
  }
  target->ReleaseTarget();
  ConflictManager::Get().Reset();
}

}  // namespace
