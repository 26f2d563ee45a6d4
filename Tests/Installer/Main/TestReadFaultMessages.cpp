// The messages of the installer program when a file of its medium cannot be read: each medium file
// (the data archive at its header, its tables and an entry's data; the bootstrap archive) failed with EIO
// (a library preloaded into the program fails the reads of a byte range of one file), cut short, made
// unreadable to the user who runs the install (a root-owned 0600 file, the run as nobody), or kept in
// sectors larger than the installer reads; and the temporary data folder on a full disk (a small tmpfs
// of its own). The run fails, and its message names the file with its folder and the system's reason,
// never a bare code, "<any>" or "not found".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Kestrune/Vekka/Format/ArchiveFormat.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Installer/Foundation/OtherDevice.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Fault { kReadError, kCutShort, kNotReadable, kLargeSectors, kTemporaryDiskFull };

struct Case {
  const char* name;
  const char* file;  // the medium's file
  Fault fault;
  // For a read error: what part of the file fails ("header", "tables", or an entry's name for its data).
  // For a full temporary disk: the file that could not be written there.
  const char* part;
  const char* reason;
};

class ReadFaultMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-readfaults-XXXXXX";
    root_ = mkdtemp(pattern);
    TestSupport::UsePrivateHome(root_ + "/home");
    ASSERT_EQ(TestSupport::RunToEnd(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The byte range of the part of the archive: [first, second).
  static std::pair<uint64_t, uint64_t> RangeOf(const std::string& archivePath, const std::string& part) {
    if (part == "header") return {0, 32};
    if (part == "tables") {
      const std::string bytes = Read(archivePath).substr(0, 512);
      System_Vekka::VKAHeader header;
      EXPECT_EQ(System_Vekka::ParseArchiveHeader(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 bytes.size(), fs::file_size(archivePath),
                                                 &header, false),
                System_Vekka::HeaderCheck::kValid);
      return {header.HashTablePosition(), header.HashTablePosition() + 1};
    }
    ArchiveHandle archive = 0;
    EXPECT_TRUE(SFileOpenArchive(archivePath.c_str(), 0, 0, &archive));
    IOUnit* unit = nullptr;
    EXPECT_TRUE(SFileOpenFile(archive, part.c_str(), 0, &unit));
    const uint64_t offset = unit != nullptr ? IOUnit::GetFileOffset(unit) : 0;
    IOUnit::Release(unit);
    SFileCloseArchive(archive);
    return {offset, offset + 1};
  }

  // Runs the installer on the medium (as root, with the variables given): its exit code.
  static int Install(const std::string& medium, const std::string& game, const std::vector<std::string>& variables) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const bool replaced = std::any_of(variables.begin(), variables.end(), [&entry](const std::string& v) {
        return entry.compare(0, entry.find('=') + 1, v, 0, v.find('=') + 1) == 0;
      });
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), variables.begin(), variables.end());
    const pid_t pid = TestSupport::StartWithOutput(
        KESTRUNE_INSTALLER_PROGRAM, {"--path", medium, "--errors", game + ".log", "--destination", game}, environment,
        game + ".out", game + ".err");
    return TestSupport::WaitForExit(pid, true);
  }

  // Rewrites the archive's header (at the start of the file) with the sector size shift given, as the
  // format's writer encodes it.
  static void SetSectorSizeShift(const std::string& archivePath, uint16_t shift) {
    std::string bytes = Read(archivePath);
    System_Vekka::VKAHeader header;
    ASSERT_EQ(System_Vekka::ParseArchiveHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                               bytes.size(), &header, true),
              System_Vekka::HeaderCheck::kValid);
    header.sectorSizeShift = shift;
    System_Vekka::EncodeHeader(header, reinterpret_cast<uint8_t*>(bytes.data()), header.headerSize);
    std::ofstream(archivePath, std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::string root_;
};

std::string ReadFaultMessages::root_;

TEST_F(ReadFaultMessages, EachUnreadableMediumFileIsNamedWithItsFolderAndTheReason) {
  const Case cases[] = {
      {"data-header", "SampleData.VKA", Fault::kReadError, "header", "Input/output error"},
      {"data-tables", "SampleData.VKA", Fault::kReadError, "tables", "Input/output error"},
      {"data-data", "SampleData.VKA", Fault::kReadError, "Data\\Group14\\file1784.bin", "Input/output error"},
      {"data-cut", "SampleData.VKA", Fault::kCutShort, "", "it is shorter than its header says"},
      {"data-private", "SampleData.VKA", Fault::kNotReadable, "", "Permission denied"},
      {"bootstrap-header", "lof-final.VKA", Fault::kReadError, "header", "Input/output error"},
      {"bootstrap-tables", "lof-final.VKA", Fault::kReadError, "tables", "Input/output error"},
      {"bootstrap-cut", "lof-final.VKA", Fault::kCutShort, "", "it is shorter than its header says"},
      {"bootstrap-private", "lof-final.VKA", Fault::kNotReadable, "", "Permission denied"},
      {"data-large-sectors", "SampleData.VKA", Fault::kLargeSectors, "",
       "its sectors of 32 MiB are larger than the 16 MiB that the installer reads"},
      {"bootstrap-large-sectors", "lof-final.VKA", Fault::kLargeSectors, "",
       "its sectors of 32 MiB are larger than the 16 MiB that the installer reads"},
      {"temporary-full", "", Fault::kTemporaryDiskFull, "InstallerFileList.xml", "No space left on device"},
  };
  const bool otherUser = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM).empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    std::string folder;
    std::string state;  // for a full temporary disk: the state folder on it
    int code = 0;
    if (c.fault == Fault::kNotReadable) {
      if (!otherUser) continue;
      TestSupport::OtherUserRun other(root_ + "/sample/medium");
      ASSERT_TRUE(other.Ready());
      folder = other.Medium().substr(0, other.Medium().size() - 1);
      ASSERT_EQ(chmod((folder + "/" + c.file).c_str(), 0600), 0);
      code = other.Run(KESTRUNE_INSTALLER_PROGRAM,
                       {"--path", other.Medium(), "--errors", other.User() + "/messages.log", "--destination",
                        other.User() + "/game"});
      log = Read(other.User() + "/messages.log") + Read(other.User() + "/run.out");
    } else {
      folder = root_ + "/" + c.name;
      fs::copy(root_ + "/sample/medium", folder, fs::copy_options::recursive);
      const std::string file = folder + "/" + c.file;
      std::vector<std::string> variables;
      std::optional<OtherDevice> disk;
      if (c.fault == Fault::kCutShort) {
        fs::resize_file(file, fs::file_size(file) - 100);
      } else if (c.fault == Fault::kLargeSectors) {
        SetSectorSizeShift(file, 16);
      } else if (c.fault == Fault::kTemporaryDiskFull) {
        // The state folder, where the temporary data folder is made, on a disk with room for little.
        state = root_ + "/" + c.name + "-state";
        disk.emplace(state, "16k");
        if (!disk->mounted()) continue;
        variables = {"XDG_STATE_HOME=" + state};
      } else {
        const auto [from, to] = RangeOf(file, c.part);
        variables = {"LD_PRELOAD=" KESTRUNE_READ_FAULT_SHIM, "KESTRUNE_READ_FAULT_FILE=" + file,
                     "KESTRUNE_READ_FAULT_FROM=" + std::to_string(from), "KESTRUNE_READ_FAULT_TO=" + std::to_string(to)};
      }
      const std::string game = root_ + "/" + c.name + "-game";
      code = Install(folder + "/", game, variables);
      log = Read(game + ".log") + Read(game + ".err");
    }
    // A medium whose bootstrap archive cannot be opened at all is refused with the command line, before
    // anything is done (exit code 2), naming the archive and the reason as the install's failures do.
    const bool refused = c.fault == Fault::kNotReadable && std::string(c.file) == "lof-final.VKA";
    EXPECT_EQ(code, refused ? 2 : 1) << log;
    EXPECT_EQ(log.find("<any>"), std::string::npos) << log;
    if (c.fault == Fault::kTemporaryDiskFull) {
      // The temporary data folder's name is the run's own.
      const std::string start = std::string("The file \"") + c.part + "\" in the folder \"" + state +
                                "/Kestrune Installer/Kestrune Installer Temporary Data - ";
      const size_t at = log.find(start);
      ASSERT_NE(at, std::string::npos) << "expected: " << start << "\n" << log;
      const std::string tail = std::string("\" could not be written: ") + c.reason + ".";
      EXPECT_EQ(log.find(tail, at), log.find('"', at + start.size())) << "expected: " << tail << "\n" << log;
      EXPECT_EQ(log.find("Error 2 "), std::string::npos) << log;
      continue;
    }
    // A read error in an entry's data names the entry in its archive; the others name the archive.
    std::string entry = c.part;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    const std::string expected =
        refused ? "\"" + folder + "/" + c.file + "\" cannot be read: " + c.reason
        : entry.find('/') != std::string::npos
            ? "The file \"" + entry + "\" in the archive \"" + folder + "/" + c.file + "\" could not be read: " + c.reason + "."
            : std::string("The file \"") + c.file + "\" in the folder \"" + folder + "\" could not be read: " + c.reason + ".";
    EXPECT_NE(log.find(expected), std::string::npos) << "expected: " << expected << "\n" << log;
  }
}

}  // namespace
