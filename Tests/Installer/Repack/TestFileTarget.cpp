// The plain-file repack target: outputs registered and written at their working paths, the space they
// count, type and creator codes, aborts, the wait for a running application, the bundle touched after
// an "Info.plist", names that would leave the target folder, a file-size limit below the writes, and
// repacks through the pools into the target.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Foundation/StringUtils.h"
#include "Repack/FileTarget.h"
#include "Repack/Repack.h"
#include "RepackTestSupport.h"

namespace {

using RepackTest::Bytes;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets a fresh target over the fixture's temporary root. A test first registers its
// names, which lets the conflict manager create the placeholders, and then opens, writes and
// closes outputs through the target.
class FileTargetTest : public RepackTest::RepackFixture {
 protected:
  void SetUp() override {
    RepackTest::RepackFixture::SetUp();
    // The conflict manager is a single shared object, so it is cleared before and after each test
    // to keep one test's registrations out of the next.
    ConflictManager::Get().Reset();
    InstallerState& state = GetInstallerState();
    state.targetPath = ToInstallerPath(root_ + "/");
    // Working() asks for the paths of pass 1, so the two numbers have to agree.
    state.passNumber = 1;
    target_ = FileTarget::Create(conflict_, &UninstallInfo::Normal);
  }
  void TearDown() override {
    if (target_ != nullptr) target_->ReleaseTarget();
    // Drops the fake wait functions a test may have installed, so that later tests do not call
    // them.
    FileTarget::SetWaitCalls(nullptr);
    ConflictManager::Get().Reset();
    RepackTest::RepackFixture::TearDown();
  }
  // Registers the outputs and lets the conflict manager make their placeholders.
  void Register(std::initializer_list<const char*> names) {
    // Informational and warning results still count as registered; only codes above StatusWarning
    // stop the test.
    for (const char* name : names) ASSERT_LE(target_->ConflictCheck(name).code, StatusWarning) << name;
    std::vector<InstallerStatus> errors;
    ConflictManager::Get().CreateAllObjects(errors);
    ASSERT_TRUE(errors.empty());
  }
  // Turns an output name into the path where its bytes really lie: name to full installer path,
  // then to the working path of pass 1, then to native form. The tests read this path, not the
  // final one.
  std::string Working(const char* name) {
    std::string full;
    EXPECT_EQ(FileTarget::GetFullPath(name, full).code, 0);
    return ToNativePath(ConflictManager::Get().GetWorkingPath(1, full));
  }
  // Runs one output through open, a single write and close. A refused open returns at once, with
  // no handle to give back; a failed write aborts the handle before its status is returned, so the
  // target is free for the next open.
  InstallerStatus WriteOutput(const char* name, const std::string& data, const char* options = "") {
    RepackTarget::OpenResult opened = target_->Open(name, nullptr, uint32_t(data.size()), options, 0);
    if (opened.status.code > StatusInfo) return opened.status;
    InstallerStatus status = target_->Write(opened.handle, data.data(), uint32_t(data.size()), -1);
    if (status.code > StatusInfo) {
      target_->Abort(opened.handle);
      return status;
    }
    return target_->Close(opened.handle);
  }

  ConflictResolution conflict_;
  FileTarget* target_ = nullptr;
};

TEST_F(FileTargetTest, OutputsAreWrittenAtTheirWorkingPathsAndCountedInPages) {
  Register({"Data\\five.bin", "Data\\empty.bin", "one.txt"});
  struct Case {
    const char* name;
    size_t size;
    uint64_t counted;
  };
  // Space is counted in whole 4096-byte pages: 5000 bytes take two pages, 8192; an empty file
  // takes none; exactly 4096 bytes take one page and not a second.
  for (const Case& c : {Case{"Data\\five.bin", 5000, 8192}, Case{"Data\\empty.bin", 0, 0}, Case{"one.txt", 4096, 4096}}) {
    SCOPED_TRACE(c.name);
    // The counter keeps growing over the cases, so each case compares the difference.
    const uint64_t before = GetInstallerState().consumedDiskSpace;
    const std::string data(c.size, 'd');
    ASSERT_EQ(WriteOutput(c.name, data).code, 0);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace - before, c.counted);
    EXPECT_EQ(ReadText(Working(c.name)), data);
  }
  // A second open while one is still open is refused.
  RepackTarget::OpenResult first = target_->Open("one.txt", nullptr, 0, "", 0);
  ASSERT_EQ(first.status.code, 0);
  EXPECT_EQ(target_->Open("Data\\five.bin", nullptr, 0, "", 0).status.code, StatusError);
  // The refused open must leave the first handle usable, so it still closes normally.
  EXPECT_EQ(target_->Close(first.handle).code, 0);
}

TEST_F(FileTargetTest, AbortLeavesAnEmptyFile) {
  Register({"a.bin"});
  RepackTarget::OpenResult opened = target_->Open("a.bin", nullptr, 10, "", 0);
  ASSERT_EQ(opened.status.code, 0);
  ASSERT_EQ(target_->Write(opened.handle, "0123456789", 10, -1).code, 0);
  // All ten announced bytes are already written here, yet the abort must cut the file to zero
  // length and not remove it.
  EXPECT_EQ(target_->Abort(opened.handle).code, 0);
  EXPECT_TRUE(std::filesystem::exists(Working("a.bin")));
  EXPECT_EQ(std::filesystem::file_size(Working("a.bin")), 0u);
}

TEST_F(FileTargetTest, TypeAndCreatorOnlyFromEightCharacters) {
  Register({"eight.txt", "seven.txt", "nine.txt"});
  struct Case {
    const char* name;
    const char* options;
    bool sidecar;
  };
  // The value must have exactly eight characters: seven and nine both give no sidecar. The
  // nine-character case also puts another option pair in front.
  for (const Case& c : {Case{"eight.txt", "type_and_creator/TEXTttxt", true},
                        Case{"seven.txt", "type_and_creator/TEXTttx", false},
                        Case{"nine.txt", "other/x/type_and_creator/TEXTttxtx", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WriteOutput(c.name, "text", c.options).code, 0);
    const std::filesystem::path working(Working(c.name));
    // The codes go into a companion file beside the output, with the output's file name prefixed
    // by "._".
    const std::string sidecar = (working.parent_path() / ("._" + working.filename().string())).string();
    EXPECT_EQ(std::filesystem::exists(sidecar), c.sidecar);
    if (c.sidecar) {
      // The sidecar is searched as raw bytes for type and creator standing directly together.
      EXPECT_NE(ReadText(sidecar).find("TEXTttxt"), std::string::npos);
    }
  }
}

TEST_F(FileTargetTest, NamesThatLeaveTheTargetFolderAreRefused) {
  // The second name goes down one folder and up two, so it ends one level above the target even
  // though it starts inside it; the third is absolute.
  for (const char* name : {"..\\outside.txt", "Data\\..\\..\\outside.txt", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(target_->ConflictCheck(name).code, StatusError);
    EXPECT_EQ(target_->Open(name, nullptr, 0, "", 0).status.code, StatusError);
  }
}

// Stands in for the process check and the sleep, so the waiting loop runs without real
// applications or delays. The state is static because the target takes plain function pointers.
struct FakeApplications {
  static int running;  // how many more checks report a running application
  static int checks;
  static int sleeps;
  static bool IsRunning(const char*) {
    ++checks;
    if (running <= 0) return false;
    --running;
    return true;
  }
  static void Sleep(uint32_t) { ++sleeps; }
};
int FakeApplications::running = 0;
int FakeApplications::checks = 0;
int FakeApplications::sleeps = 0;

TEST_F(FileTargetTest, PreflightWaitsForARunningApplicationOnlyOverExistingFiles) {
  // Static, so the address handed to the target stays valid until TearDown replaces it with null.
  static const FileTarget::WaitCalls calls = {&FakeApplications::IsRunning, &FakeApplications::Sleep};
  FileTarget::SetWaitCalls(&calls);
  // Written before registration, so only Game.app counts as an existing file; New.app does not.
  std::ofstream(root_ + "/Game.app") << "old";
  Register({"Game.app", "New.app"});
  struct Case {
    const char* name;
    int running;
    bool stop;
    int code;
    int checks;
    int sleeps;
  };
  // New.app is never checked, although five running reports are waiting. With two reports for
  // Game.app, two checks say running and the third says free, with two sleeps after each positive
  // check: 3 checks, 4 sleeps. With a stop requested, the wait is canceled after one check and its
  // two sleeps.
  for (const Case& c : {Case{"New.app", 5, false, 0, 0, 0}, Case{"Game.app", 0, false, 0, 1, 0},
                        Case{"Game.app", 2, false, 0, 3, 4}, Case{"Game.app", 100, true, StatusCanceled, 1, 2}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.running));
    FakeApplications::running = c.running;
    FakeApplications::checks = 0;
    FakeApplications::sleeps = 0;
    GetInstallerEngine().SetStopRequested(c.stop);
    const InstallerStatus status = target_->Preflight(c.name);
    GetInstallerEngine().SetStopRequested(false);
    EXPECT_EQ(status.code, c.code);
    if (c.code == StatusCanceled) {
      EXPECT_EQ(status.message, FormatLocalizedString("{FilesMustBeClosed}"));
      EXPECT_EQ(status.action.code, kActionNone);
    }
    EXPECT_EQ(FakeApplications::checks, c.checks);
    EXPECT_EQ(FakeApplications::sleeps, c.sleeps);
  }
}

TEST_F(FileTargetTest, PostflightTouchesTheBundleOfAPropertyList) {
  std::filesystem::create_directories(root_ + "/Game.app/Contents");
  std::filesystem::create_directories(root_ + "/Other.app/Contents");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* bundle : {"/Game.app", "/Other.app"}) std::filesystem::last_write_time(root_ + bundle, old);
  // The file name matches regardless of case, while the ".bak" name below must leave its bundle's
  // time alone.
  EXPECT_EQ(target_->Postflight("Game.app\\Contents\\INFO.plist").code, 0);
  EXPECT_EQ(target_->Postflight("Other.app\\Contents\\Info.plist.bak").code, 0);
  // The bundle was set back 48 hours, so a 24-hour margin tells a touch from the old time without
  // depending on clock precision.
  EXPECT_GT(std::filesystem::last_write_time(root_ + "/Game.app"), old + std::chrono::hours(24));
  EXPECT_EQ(std::filesystem::last_write_time(root_ + "/Other.app"), old);
}

TEST_F(FileTargetTest, AFileSizeLimitFailsTheWrite) {
  Register({"big.bin"});
  // The limit applies to a whole process and a lowered hard limit cannot normally be raised again,
  // so it is set in a child, which inherits the registered target. The verdict comes back as the
  // exit code.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process; ignored, the oversized write returns an error that
    // the target can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const InstallerStatus status = WriteOutput("big.bin", std::string(5000, 'b'));
    // The failed write is an error and the file is left empty by the abort.
    _exit(status.code >= StatusError && std::filesystem::file_size(Working("big.bin")) == 0 ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
}

TEST_F(FileTargetTest, RepacksThroughThePoolsIntoPlainFiles) {
  const std::vector<RepackTest::SourceFile> files = {
      {"Data\\text.txt", RepackTest::Compressible(50000, 1), System_Vekka::kFileCompress},
      {"Data\\noise.bin", RepackTest::Random(20000, 2), 0},
      {"Data\\empty.txt", Bytes(), System_Vekka::kFileCompress},
  };
  ASSERT_TRUE(RepackTest::WriteArchive(At("source.vka"), files));
  ArchiveHandle source = 0;
  ASSERT_TRUE(SFileOpenArchive(At("source.vka").c_str(), 6001, 0, &source));
  ASSERT_TRUE(GetInstallerState().PushArchive(0, source));
  // Registered without Register() because here even a warning is a failure.
  for (const auto& file : files) ASSERT_EQ(target_->ConflictCheck(file.name.c_str()).code, 0);
  std::vector<InstallerStatus> errors;
  ConflictManager::Get().CreateAllObjects(errors);
  ASSERT_TRUE(errors.empty());
  // The jobs write into this target, so it is set before the first repack and removed only after
  // WaitForJobs.
  GetInstallerState().SetRepackTarget(target_);
  for (const auto& file : files) {
    const std::string size = std::to_string(file.data.size());
    // Name and value pairs ended by a null. No output name is given, so each file is expected
    // under its input's name.
    const char* attributes[] = {"type", "raw", "input0", file.name.c_str(), "size", size.c_str(), nullptr};
    FileOperation* op = nullptr;
    ASSERT_EQ(Repack::Create(op, attributes).code, 0);
    // The operation is deleted at the end of each turn, before the wait for the jobs below.
    std::unique_ptr<FileOperation> owned(op);
    ASSERT_EQ(op->Validate().code, 0);
    op->weight = 0.001f;
    ASSERT_EQ(op->Execute().code, 0) << file.name;
  }
  // Outputs may be read only after this wait, since the pools can still be writing when Execute
  // returns.
  EXPECT_EQ(GetInstallerEngine().WaitForJobs(false).code, 0);
  GetInstallerState().SetRepackTarget(nullptr);
  for (const auto& file : files) {
    const std::string text = ReadText(Working(file.name.c_str()));
    EXPECT_EQ(Bytes(text.begin(), text.end()), file.data) << file.name;
  }
}

}  // namespace
