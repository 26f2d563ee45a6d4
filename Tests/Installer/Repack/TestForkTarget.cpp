// The fork repack target: the fork chosen by the source's prefix, the type-and-creator trailer of data
// forks, the space it counts, both forks of one file through a whole install, a stopped install, and a
// file-size limit below the writes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Installer/Operations/OperationRunSupport.h"
#include "Platform/AppleDouble.h"
#include "Repack/ForkTarget.h"

namespace {

namespace fs = std::filesystem;

// A path that can't be opened reads as an empty string, the same as an empty file, so a comparison
// with "" doesn't show that the file exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores the low byte first whatever the host's byte order: 0x00010003 becomes 03 00 01 00. The
// string must already hold at + 4 bytes, because indexing doesn't grow it.
void PutLittleEndian32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// count bytes of data whose last 32 are a trailer with the flags, type "TEXT" and creator "KEST".
std::string WithTrailer(size_t count, uint32_t flags) {
  std::string bytes(count, 'd');
  // The count must be at least 32, or this unsigned subtraction wraps. With 100 the trailer starts
  // at 68, which puts the magic at 68, the flags at 76, the type at 80 and the creator at 84; its
  // other bytes stay zero.
  const size_t at = count - 32;
  std::memset(&bytes[at], 0, 32);
  PutLittleEndian32(bytes, at, ForkTarget::kTrailerMagic);
  PutLittleEndian32(bytes, at + 8, flags);
  PutLittleEndian32(bytes, at + 12, 0x54455854u);  // TEXT
  PutLittleEndian32(bytes, at + 16, 0x4B455354u);  // KEST
  return bytes;
}

std::string TypeAndCreator(const std::string& path) {
  uint8_t info[Kestrune::Platform::AppleDouble::kFinderInfoSize] = {};
  Kestrune::Platform::AppleDouble::ReadFinderInfo(path.c_str(), info);
  // The explicit length keeps NUL bytes, so a file without a type compares as eight NULs and not
  // as "".
  return std::string(reinterpret_cast<const char*>(info), 8);
}

uint16_t FinderFlags(const std::string& path) {
  uint8_t info[Kestrune::Platform::AppleDouble::kFinderInfoSize] = {};
  Kestrune::Platform::AppleDouble::ReadFinderInfo(path.c_str(), info);
  // The flags are stored high byte first: 04 00 gives 0x0400.
  return static_cast<uint16_t>(info[8] << 8 | info[9]);
}

// Failures come back as marker texts, so neither a failed open nor a failed read can pass for an
// empty fork, which gives "".
std::string ResourceFork(const std::string& path) {
  InstallerFile file;
  if (file.OpenRF(path.c_str()).code > StatusWarning) return "<none>";
  uint32_t size = 0;
  file.GetFileSize(size);
  std::string bytes(size, '\0');
  if (size != 0 && file.Read(size, bytes.data()).code > StatusWarning) return "<unreadable>";
  file.Close();
  return bytes;
}

class ForkTargetTest : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    GetInstallerState().targetPath = Folder("Install");
    GetInstallerState().passNumber = 1;
    fs::create_directories(Path("Install"));
    target_ = ForkTarget::Create(conflict_, &UninstallInfo::Normal);
  }
  void TearDown() override {
    if (target_ != nullptr) target_->ReleaseTarget();
    RunFixture::TearDown();
  }
  // Must run before WriteOutput: the names are checked first, then CreateAllObjects makes the
  // working files for all of them in one go. A failed assertion here leaves only this helper, not
  // the calling test.
  void Register(std::initializer_list<const char*> names) {
    for (const char* name : names) ASSERT_LE(target_->ConflictCheck(name).code, StatusWarning) << name;
    std::vector<InstallerStatus> errors;
    ConflictManager::Get().CreateAllObjects(errors);
    ASSERT_TRUE(errors.empty());
  }
  std::string Working(const char* name) {
    return ToNativePath(ConflictManager::Get().GetWorkingPath(1, Folder("Install") + name));
  }
  // Runs one output through open, write and close and returns the first failure. The declared size
  // is separate from the data's length, so a test can declare 4097 bytes and write one. After a
  // failed write the handle is aborted and the write's status is returned, not the abort's.
  InstallerStatus WriteOutput(const char* name, const char* source, const std::string& data, uint32_t size) {
    RepackTarget::OpenResult opened = target_->Open(name, source, size, "", 0);
    if (opened.status.code > StatusWarning) return opened.status;
    InstallerStatus status = target_->Write(opened.handle, data.data(), uint32_t(data.size()), -1);
    if (status.code > StatusWarning) {
      target_->Abort(opened.handle);
      return status;
    }
    return target_->Close(opened.handle);
  }

  ConflictResolution conflict_;
  ForkTarget* target_ = nullptr;
};

TEST_F(ForkTargetTest, TheSourcePrefixChoosesTheFork) {
  struct Case {
    const char* source;
    int code;
    bool resource;
  };
  // The prefix is matched without regard to case and only on the last path component, after either
  // separator: "Data\\df.Game" is accepted, while "DF.Data\\Game" is refused.
  const std::vector<Case> cases = {
      {"DF.Game", 0, false},        {"Data\\df.Game", 0, false}, {"RF.Game", 0, true},
      {"Data/rF.Game", 0, true},    {"DF.Data\\Game", 3, false}, {"Game", 3, false},
      {"", 3, false},               {nullptr, 3, false},
  };
  Register({"Out"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source != nullptr ? c.source : "(null)");
    // The name is registered once for all cases, so both the file and its "._" sidecar are cleared
    // here; otherwise a fork written by an earlier case could satisfy or spoil the checks below.
    fs::resize_file(Working("Out"), 0);
    std::error_code ignored;
    fs::remove(fs::path(Working("Out")).parent_path() / ("._" + fs::path(Working("Out")).filename().string()), ignored);
    const InstallerStatus status = WriteOutput("Out", c.source, "payload", 7);
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.code != 0) {
      const std::string name = c.source != nullptr ? ToNativePath(c.source) : "";
      EXPECT_EQ(status.message,
                FormatLocalizedString("Couldn't identify destination fork of \"%s\"; the destination filename "
                                      "wasn't prefixed with either \"DF.\" or \"RF.\" {ContactTechSupport} "
                                      "(ForkTarget::Open)",
                                      name.c_str()));
      EXPECT_EQ(status.action.code, kActionGenericError);
      continue;
    }
    // Both forks are checked each time, so a payload that lands in the wrong fork, or in both,
    // fails.
    EXPECT_EQ(ReadText(Working("Out")), c.resource ? "" : "payload");
    EXPECT_EQ(ResourceFork(Working("Out")), c.resource ? "payload" : "");
  }
}

TEST_F(ForkTargetTest, TheDataForkTrailer) {
  struct Case {
    const char* what;
    const char* source;
    std::string data;
    size_t written;
    bool typed;
  };
  // The first two cases differ only in bit 0 of the flags: set, the trailer is dropped and 100 -
  // 32 = 68 bytes remain; clear, all 100 stay. The last case is one byte short of a trailer, so
  // its data is kept whole and no type is set.
  const std::vector<Case> cases = {
      {"trailer left out", "DF.A", WithTrailer(100, 0x00010003), 68, true},
      {"trailer kept", "DF.A", WithTrailer(100, 0x00010002), 100, true},
      {"resource fork", "RF.A", WithTrailer(100, 0x00010003), 0, false},
      {"31 bytes", "DF.A", WithTrailer(100, 0x00010003).substr(100 - 31), 31, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case deletes its file at the end, so the name is registered afresh for the next one.
    ConflictManager::Get().Reset();
    Register({"A"});
    ASSERT_EQ(WriteOutput("A", c.source, c.data, uint32_t(c.data.size())).code, 0);
    const std::string data = ReadText(Working("A"));
    EXPECT_EQ(data.size(), c.written);
    EXPECT_EQ(data, c.data.substr(0, c.written));
    if (std::string(c.source) == "RF.A") {
      EXPECT_EQ(ResourceFork(Working("A")), c.data);
    }
    EXPECT_EQ(TypeAndCreator(Working("A")), c.typed ? "TEXTKEST" : std::string(8, '\0'));
    // Bit 3 is clear: the Finder flags are not touched.
    EXPECT_EQ(FinderFlags(Working("A")), 0);
    std::error_code ignored;
    fs::remove(Working("A"), ignored);
    fs::remove(fs::path(Working("A")).parent_path() / ("._" + fs::path(Working("A")).filename().string()), ignored);
  }
  // With bit 3 the flags come from the trailer's top half.
  ConflictManager::Get().Reset();
  Register({"B"});
  // The low half, 0x0009, sets bits 3 and 0, so the trailer is also left out and 40 - 32 = 8 bytes
  // remain.
  ASSERT_EQ(WriteOutput("B", "DF.B", WithTrailer(40, 0x04000009), 40).code, 0);
  EXPECT_EQ(FinderFlags(Working("B")), 0x0400);
  EXPECT_EQ(ReadText(Working("B")).size(), 8u);
}

TEST_F(ForkTargetTest, TheDeclaredSizeIsCountedInPages) {
  struct Case {
    uint32_t declared;
    uint64_t counted;
  };
  // Sizes round up to whole 4096-byte pages. The largest rounds to 0x100000000, which no longer
  // fits in 32 bits, so the sum must be done in 64. Each case writes a single byte, which shows
  // that the declared size is what counts.
  const std::vector<Case> cases = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}, {0xFFFFFFFFu, 0x100000000ull}};
  Register({"S"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    GetInstallerState().consumedDiskSpace = 0;
    ASSERT_EQ(WriteOutput("S", "DF.S", "x", c.declared).code, 0);
    EXPECT_EQ(GetInstallerState().consumedDiskSpace, c.counted);
  }
  // An aborted output counts nothing.
  GetInstallerState().consumedDiskSpace = 0;
  RepackTarget::OpenResult opened = target_->Open("S", "DF.S", 5000, "", 0);
  ASSERT_EQ(opened.status.code, 0);
  EXPECT_EQ(target_->Abort(opened.handle).code, 0);
  EXPECT_EQ(GetInstallerState().consumedDiskSpace, 0u);
  // The abort leaves the registered file in place but empty; file_size would throw if it were
  // gone.
  EXPECT_EQ(fs::file_size(Working("S")), 0u);
}

TEST_F(ForkTargetTest, AFileSizeLimitFailsTheWrite) {
  Register({"big"});
  // The lowered limit would hold for the rest of the process, so it is set in a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process; ignored, it lets the write past 1000 bytes fail
    // with an error that the target can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const InstallerStatus status = WriteOutput("big", "DF.big", std::string(5000, 'b'), 5000);
    // The exit code carries the verdict to the parent: the write must fail and the file must end
    // up empty. _exit skips TearDown, so the child doesn't clean up the parent's folder.
    _exit(status.code >= StatusError && fs::file_size(Working("big")) == 0 ? 0 : 1);
  }
  int result = 0;
  ASSERT_EQ(waitpid(child, &result, 0), child);
  EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
}

class ForkInstall : public OperationRunTest::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    fs::create_directories(Path("Install"));
    GetInstallerState().installPath = Folder("Install");
    GetSymbols().Define("Root", root_);
    MakeArchive("src.vka", {{"DF.Game", WithTrailer(100, 0x00010003)}, {"RF.Game", "resource bytes"}});
  }
  // The extra markup follows the archive element, so a test can add a step that comes after both
  // repacks in the list.
  std::string List(const std::string& after) {
    return "<install>\n"
           "  <archive origin=\"root\" path=\"{Root}/src.vka\" channel=\"0\">\n"
           "    <target location=\"user\">\n"
           "      <repack_into type=\"fork\">\n"
           "        <repack type=\"raw\" input0=\"DF.Game\" to=\"Game\"/>\n"
           "        <repack type=\"raw\" input0=\"RF.Game\" to=\"Game\"/>\n"
           "      </repack_into>\n"
           "    </target>\n"
           "  </archive>\n" +
           after + "</install>\n";
  }
};

TEST_F(ForkInstall, BothForksOfOneFile) {
  const InstallerStatus loaded = Load(List(""));
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  ASSERT_TRUE(RunAll(errors)) << (errors.empty() ? "" : errors.back().message);
  EXPECT_EQ(ReadText(Path("Install/Game")), WithTrailer(100, 0x00010003).substr(0, 68));
  EXPECT_EQ(ResourceFork(Path("Install/Game")), "resource bytes");
  EXPECT_EQ(TypeAndCreator(Path("Install/Game")), "TEXTKEST");
}

TEST_F(ForkInstall, AStoppedInstallLeavesNeitherFileNorSidecar) {
  // The disc asked for isn't there, which stops the install after the repacks have been listed.
  const InstallerStatus loaded = Load(List("  <disc name=\"Disc 9\" with_title=\"NOT-THERE\"></disc>\n"));
  ASSERT_EQ(loaded.code, 0) << loaded.message;
  InstallerStatusList errors;
  EXPECT_FALSE(RunAll(errors));
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
  // The folder itself must survive, while Game and its "._" sidecar must both be gone.
  EXPECT_TRUE(fs::is_empty(Path("Install")));
}

}  // namespace
