/*
 * Checks the installer's file object and LoadFileIntoBuffer on real files, by the data they leave
 * and the statuses they return. A failure is judged by its code, its action code and its message,
 * which names the method that failed. No test here defines a localisation entry, so the expected
 * messages show text keys in angle brackets. Tests that lower the file-size limit or give up root
 * do so in a child process, since both would otherwise affect the tests that follow.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "FoundationTestSupport.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Platform/AppleDouble.h"

namespace {

using FoundationTest::TempFolder;

// Counts the entries of /proc/self/fd. These include ".", ".." and the descriptor opendir itself
// uses, so a single result is too high and only the difference between two calls means something.
// If the folder cannot be opened, the result is 0.
int CountOpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

class InstallerFileTest : public TempFolder {};

TEST_F(InstallerFileTest, InstallerPathsAreOpenedAndReportedInNativeForm) {
  const std::string installerPath = ToInstallerPath(At("data.bin"));
  InstallerFile file;
  // An object that has not opened a file yet still has a name to show in messages.
  EXPECT_EQ(file.GetDisplayName(), "<unknown>");
  ASSERT_FALSE(file.Create(installerPath.c_str()).IsError());
  // The path went in with backslashes and is kept with slashes, the form the system uses.
  EXPECT_EQ(file.GetPath(), At("data.bin"));
  EXPECT_EQ(file.GetDisplayName(), At("data.bin"));
  ASSERT_FALSE(file.Overwrite(5, "hello").IsError());
  uint32_t size = 0;
  ASSERT_FALSE(file.GetFileSize(size).IsError());
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(file.Close().IsError());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.Close().IsError());  // closing a closed object does nothing

  // A closed object can be opened again; no new one is needed.
  ASSERT_FALSE(file.Open(installerPath.c_str()).IsError());
  char data[5];
  ASSERT_FALSE(file.Read(5, data).IsError());
  EXPECT_EQ(std::string(data, 5), "hello");
}

TEST_F(InstallerFileTest, CreateTruncatesAndClosesAFileAlreadyOpen) {
  Put("old.bin", "previous contents");
  InstallerFile file;
  ASSERT_FALSE(file.Create(At("first.bin").c_str()).IsError());
  // Taken while first.bin is open. If the second Create kept that handle as well, the count would
  // rise by one.
  const int before = CountOpenDescriptors();
  ASSERT_FALSE(file.Create(At("old.bin").c_str()).IsError());
  EXPECT_EQ(CountOpenDescriptors(), before);  // the first handle was released, not leaked
  EXPECT_EQ(file.GetPath(), At("old.bin"));
  // Closed before Get reads the file back; its old contents are gone although nothing was written.
  file.Close();
  EXPECT_EQ(Get("old.bin"), "");
}

TEST_F(InstallerFileTest, OpenFailuresLeaveTheObjectUsable) {
  InstallerFile file;
  // The folder does not exist, so the open fails. The message gives the path with slashes although
  // it was passed with a backslash.
  InstallerStatus missing = file.Open(At("missing\\x.bin").c_str());
  EXPECT_EQ(missing.code, StatusError);
  EXPECT_EQ(missing.action.code, kActionFileOperation);
  EXPECT_NE(missing.message.find("<CouldntOpenFile" + At("missing/x.bin") + ">"), std::string::npos) << missing.message;
  EXPECT_NE(missing.message.find("(InstallerFile::Open)"), std::string::npos);
  EXPECT_FALSE(file.IsOpen());

  Put("a.txt", "A");
  Put("b.txt", "B");
  ASSERT_FALSE(file.Open(At("a.txt").c_str()).IsError());
  // An object that already holds a file refuses another instead of switching to it, unlike Create.
  // The action code differs from that of a failed open, and the message names both files.
  InstallerStatus twice = file.Open(At("b.txt").c_str());
  EXPECT_EQ(twice.code, StatusError);
  EXPECT_EQ(twice.action.code, kActionGenericError);
  EXPECT_NE(twice.message.find("<File" + At("b.txt") + "AlreadyOpenedAs" + At("a.txt") + ">"), std::string::npos)
      << twice.message;
  char c = 0;
  ASSERT_FALSE(file.Read(1, &c).IsError());  // the first file stays open and usable
  EXPECT_EQ(c, 'A');
  // The object still holds a.txt, so this is refused too, and the message names OpenRF, not Open.
  EXPECT_NE(file.OpenRF(At("b.txt").c_str()).message.find("(InstallerFile::OpenRF)"), std::string::npos);
}

// A file the user may only read opens read-only. Root may write every file, so as root the check runs
// in a child that has given up its privileges.
TEST_F(InstallerFileTest, ReadOnlyFileOpensForReading) {
  Put("ro.txt", "read me");
  chmod(At("ro.txt").c_str(), 0444);
  // The child may run as another user, who has to get through the temporary folder to reach the
  // file.
  chmod(root_.c_str(), 0755);
  const std::string path = At("ro.txt");
  // The child gives up its group before its user, since it could not change the group afterwards.
  // The open succeeds without write permission, and the lack of it shows only when Overwrite
  // fails.
  EXPECT_EXIT(
      {
        if (geteuid() == 0) CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0);
        InstallerFile file;
        CHILD_CHECK(!file.Open(path.c_str()).IsError());
        char data[7];
        CHILD_CHECK(!file.Read(7, data).IsError());
        CHILD_CHECK(std::string(data, 7) == "read me");
        CHILD_CHECK(file.Overwrite(1, "x").IsError());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InstallerFileTest, ShortReadIsAMediaError) {
  Put("short.bin", "abc");
  InstallerFile file;
  ASSERT_FALSE(file.Open(At("short.bin").c_str()).IsError());
  char data[8];
  // Eight bytes are asked for and the file has three. The read fails as a whole instead of
  // returning a shorter count, and the action's detail names the file.
  InstallerStatus status = file.Read(8, data);
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.action.code, kActionFileUnreadable);
  EXPECT_EQ(std::string(status.action.detail.c_str()), At("short.bin"));
  EXPECT_NE(status.message.find("onDisk/>"), std::string::npos) << status.message;
}

TEST_F(InstallerFileTest, OperationsWithoutAnOpenFile) {
  InstallerFile file;
  uint32_t size = 0;
  char byte = 0;
  // The calls run while this table is being filled, all on the same object that has no file open;
  // the loop only compares their results.
  const struct {
    const char* where;
    InstallerStatus status;
    int action;
  } cases[] = {
      {"(InstallerFile::Read)", file.Read(1, &byte), kActionFileOperation},
      {"(InstallerFile::Overwrite)", file.Overwrite(1, "x"), kActionFileOperation},
      {"(InstallerFile::GetFileSize)", file.GetFileSize(size), kActionFileOperation},
      {"(InstallerFile::Resize)", file.Resize(1), kActionFileOperation},
      {"(InstallerFile::SetFinderFlags)", file.SetFinderFlags(1), kActionFileOperation},
      {"(InstallerFile::SetTypeAndCreator)", file.SetTypeAndCreator(1, 2), kActionWriteFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.code, StatusError) << c.where;
    // SetTypeAndCreator is the one that answers with kActionWriteFailed, so the expected action is
    // kept per case.
    EXPECT_EQ(c.status.action.code, c.action) << c.where;
    // The whole message is compared. No path follows the key, because the object has none to
    // report.
    EXPECT_EQ(c.status.message, std::string("<CouldntOpenFile> <ContactTechSupport> ") + c.where);
  }
  EXPECT_FALSE(file.CloseSilently().IsError());
}

TEST_F(InstallerFileTest, ResourceForkOpensThroughTheNamedForkPath) {
  Put("app", "data fork");
  InstallerFile file;
  // The message shows the path really tried, with the fork's suffix added to the name passed in.
  InstallerStatus none = file.OpenRF(At("missing").c_str());
  EXPECT_EQ(none.code, StatusError);
  EXPECT_NE(none.message.find("<CouldntOpenFile" + At("missing") + "/..namedfork/rsrc>"), std::string::npos)
      << none.message;
  // Every existing file has a resource fork, empty until written.
  ASSERT_FALSE(file.OpenRF(At("app").c_str()).IsError());
  // Starts at 1 so that the 0 below is known to come from GetFileSize.
  uint32_t size = 1;
  EXPECT_FALSE(file.GetFileSize(size).IsError());
  EXPECT_EQ(size, 0u);
  file.Close();

  InstallerFile fork;
  // Create has no variant for forks; giving it the full fork path does the same. The new contents
  // must then be visible through OpenRF.
  ASSERT_FALSE(fork.Create((At("app") + "/..namedfork/rsrc").c_str()).IsError());
  ASSERT_FALSE(fork.Overwrite(4, "rsrc").IsError());
  fork.Close();
  ASSERT_FALSE(file.OpenRF(At("app").c_str()).IsError());
  char data[4];
  ASSERT_FALSE(file.Read(4, data).IsError());
  EXPECT_EQ(std::string(data, 4), "rsrc");
  // Writing the fork left the file's own contents alone.
  EXPECT_EQ(Get("app"), "data fork");
}

TEST_F(InstallerFileTest, FinderInformationIsReplacedInTheSidecar) {
  Put("doc", "x");
  InstallerFile file;
  ASSERT_FALSE(file.Open(At("doc").c_str()).IsError());
  // Each value is stored with its high byte first, so 0x54455854 becomes the bytes T, E, X, T at
  // the start of the Finder information, followed by the four of the creator.
  ASSERT_FALSE(file.SetTypeAndCreator(0x54455854u /* TEXT */, 0x4B455354u /* KEST */).IsError());
  ASSERT_FALSE(file.SetFinderFlags(0x0400).IsError());
  ASSERT_FALSE(file.SetFinderFlags(0x4000).IsError());  // replaces, does not combine
  uint8_t info[Kestrune::Platform::AppleDouble::kFinderInfoSize];
  ASSERT_TRUE(Kestrune::Platform::AppleDouble::ReadFinderInfo(At("doc").c_str(), info));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info), 8), "TEXTKEST");
  // The flags follow type and creator as two bytes, high byte first: 0x4000 gives 0x40 and 0x00.
  // Had the two calls been combined, the value would be 0x4400 and this byte 0x44.
  EXPECT_EQ(info[8], 0x40);
  EXPECT_EQ(info[9], 0x00);
  EXPECT_EQ(Get("doc"), "x");

  // The file vanished under the open handle: type and creator only warn, Finder flags fail.
  std::filesystem::remove(At("doc"));
  // The sidecar lies next to the file under its name with "._" in front. Removing both leaves the
  // handle open, so the calls below get past the open check and fail when they look for the file
  // by its path.
  std::filesystem::remove(At("._doc"));
  InstallerStatus warning = file.SetTypeAndCreator(1, 2);
  EXPECT_EQ(warning.code, StatusWarning);
  EXPECT_NE(warning.message.find("(InstallerFile::SetTypeAndCreator/FSPathMakeRef)"), std::string::npos);
  InstallerStatus error = file.SetFinderFlags(1);
  EXPECT_EQ(error.code, StatusError);
  EXPECT_EQ(error.action.code, kActionFileOperation);
}

// The sidecar cannot be written: Finder flags fail with the write error, type and creator only warn.
TEST_F(InstallerFileTest, FinderInformationWriteFailsUnderAFileSizeLimit) {
  // Written here, before the child sets its limit. Opening the file needs no room; 16 bytes are
  // too few for the sidecar, as an AppleDouble header alone takes 26.
  Put("doc", "x");
  const std::string path = At("doc");
  EXPECT_EXIT(
      {
        FoundationTest::LimitFileSize(16);
        InstallerFile file;
        CHILD_CHECK(!file.Open(path.c_str()).IsError());
        InstallerStatus flags = file.SetFinderFlags(0x0100);
        CHILD_CHECK(flags.code == StatusError);
        CHILD_CHECK(flags.action.code == kActionWriteFailed);
        CHILD_CHECK(flags.message.find("(InstallerFile::SetFinderFlags)") != std::string::npos);
        InstallerStatus type = file.SetTypeAndCreator(1, 2);
        CHILD_CHECK(type.code == StatusWarning);
        CHILD_CHECK(type.message.find("<Error") == 0);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InstallerFileTest, FilesOver4GBWarnAndAreNotLoaded) {
  // 5000000000 does not fit in 32 bits, so the size is reported as UINT32_MAX with a warning. The
  // second size is one byte over the loading limit but fits, so it is reported exactly and without
  // a warning.
  const struct {
    const char* name;
    uint64_t size;
    uint32_t reported;
    int code;
  } cases[] = {
      {"huge.bin", 5000000000ull, UINT32_MAX, StatusWarning},
      {"large.bin", uint64_t{kMaxLoadFileIntoBufferSize} + 1, kMaxLoadFileIntoBufferSize + 1, StatusOk},
  };
  for (const auto& c : cases) {
    // The comma expression creates the empty file first, then passes its path to truncate.
    // Stretching a file this way writes no data, so 5 GB need not be free where the file system
    // supports sparse files.
    ASSERT_EQ(truncate((Put(c.name, ""), At(c.name)).c_str(), static_cast<off_t>(c.size)), 0);
    InstallerFile file;
    ASSERT_FALSE(file.Open(At(c.name).c_str()).IsError());
    uint32_t size = 0;
    InstallerStatus status = file.GetFileSize(size);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(size, c.reported) << c.name;
    file.Close();

    // Given a size of 3 so that a buffer that was cleared or resized can be told from one left
    // alone.
    Kestrune::Util::Buffer<0, unsigned char> buffer(3);
    // Both files are refused, even the one whose size was read without a warning: the limit
    // belongs to loading, not to GetFileSize.
    InstallerStatus load = LoadFileIntoBuffer(At(c.name).c_str(), buffer);
    EXPECT_EQ(load.code, StatusError) << c.name;
    EXPECT_NE(load.message.find("(LoadFileIntoBuffer)"), std::string::npos) << load.message;
    EXPECT_EQ(buffer.size, 3u) << c.name;  // untouched: nothing was read
  }
}

TEST_F(InstallerFileTest, LoadFileIntoBufferOfEmptyMissingAndSmallFiles) {
  Put("empty", "");
  Put("small", "contents");
  // Starts with four bytes, so the empty file has something to clear: loading it succeeds and
  // leaves size 0 and a null pointer.
  Kestrune::Util::Buffer<0, unsigned char> buffer(4);
  EXPECT_FALSE(LoadFileIntoBuffer(At("empty").c_str(), buffer).IsError());
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.data, nullptr);

  ASSERT_FALSE(LoadFileIntoBuffer(At("small").c_str(), buffer).IsError());
  // An ASSERT, because with a smaller buffer the memcmp below would read past its end.
  ASSERT_EQ(buffer.size, 8u);
  EXPECT_EQ(std::memcmp(buffer.data, "contents", 8), 0);

  // The failure comes from Open, before the buffer is touched, so it keeps the eight bytes loaded
  // above.
  InstallerStatus missing = LoadFileIntoBuffer(At("missing").c_str(), buffer);
  EXPECT_EQ(missing.code, StatusError);
  EXPECT_NE(missing.message.find("(InstallerFile::Open)"), std::string::npos);
  EXPECT_EQ(buffer.size, 8u);
}

// Writing and growing files under a file-size limit: the failures come back as statuses.
TEST_F(InstallerFileTest, WritesAndResizesFailUnderAFileSizeLimit) {
  const std::string path = At("limited.bin");
  // The first block fills the limit of 4096 exactly, and one more byte fails as a write error.
  // Growing to 1 << 20 (1048576) bytes fails as a disk-space error instead, with a shortfall
  // worked out from the volume's free space and not from the limit. Shrinking to 100 still works,
  // so the object stays usable after both failures. LimitFileSize ignores SIGXFSZ; otherwise the
  // signal would end the child at the first excess write.
  EXPECT_EXIT(
      {
        FoundationTest::LimitFileSize(4096);
        InstallerFile file;
        CHILD_CHECK(!file.Create(path.c_str()).IsError());
        std::string block(4096, 'a');
        CHILD_CHECK(!file.Overwrite(4096, block.data()).IsError());
        InstallerStatus write = file.Overwrite(1, "b");
        CHILD_CHECK(write.code == StatusError);
        CHILD_CHECK(write.action.code == kActionWriteFailed);
        CHILD_CHECK(write.message.find("<ErrorWriting" + path + ">") != std::string::npos);
        InstallerStatus grow = file.Resize(1 << 20);
        CHILD_CHECK(grow.code == StatusError);
        CHILD_CHECK(grow.action.code == kActionDiskSpace);
        // The volume has more room than asked for: no shortfall.
        CHILD_CHECK(std::string(grow.action.detail.c_str()) == "0");
        CHILD_CHECK(!file.Resize(100).IsError());
        uint32_t size = 0;
        CHILD_CHECK(!file.GetFileSize(size).IsError() && size == 100);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
