// The installer's archive wrappers: opening twice, closing, enumerating to the end, finding and opening
// files in one archive or in all of them, loading whole files (also empty ones) and the errors' texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "../Operations/ScopeTestSupport.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Vekka/SFile/SFileEnumerate.h"
#include "Kestrune/Vekka/SFile/SFileCreate.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Repack/VKAWrappers.h"

namespace {

// Runs the wrappers against a small real archive that SetUp builds anew for each test. An open
// VKAArchive supplies the handle that files and enumerators work on, so it is opened first.
// Results come back as an InstallerStatus: code 0 is success, 3 is a failure, and the action code
// and message tell one failure from another. Direct SFile calls look beneath the wrappers to
// confirm what they did in the library. The last test works in a forked child, because a file-size
// limit applies to a whole process.
class VKAWrappers : public ScopeTest::ScopeFixture {
 protected:
  void SetUp() override {
    ScopeFixture::SetUp();
    // The contents serve later checks: a top-level name, a name below a folder that only a
    // recursive listing reaches, and lengths of 5, 5000 and 0 bytes.
    path_ = MakeArchive("Data/Base.vka", {{"a.txt", "alpha"}, {"Sub\\b.bin", std::string(5000, 'b')}, {"empty", ""}});
  }
  std::string path_;
};

TEST_F(VKAWrappers, ArchiveOpensOnceAndCloses) {
  VKAArchive archive;
  EXPECT_FALSE(archive.IsOpen());
  EXPECT_EQ(archive.Close().code, 0);
  ASSERT_EQ(archive.Open(path_.c_str(), 0, 0).code, 0);
  const ArchiveHandle first = archive.GetHandle();
  // This test never creates Other.vka, so the "already open" error shows that the state is checked
  // before the path is tried.
  const InstallerStatus again = archive.Open(Path("Other.vka").c_str(), 0, 0);
  EXPECT_EQ(again.code, 3);
  // The refused path comes first in the message, then the path already open.
  EXPECT_EQ(again.message, FormatLocalizedString("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (VKAArchive::Open)",
                                                 Path("Other.vka").c_str(), path_.c_str()));
  EXPECT_EQ(again.action.code, kActionGenericError);
  EXPECT_EQ(archive.GetHandle(), first);
  EXPECT_EQ(archive.Close().code, 0);
  EXPECT_FALSE(archive.IsOpen());
  EXPECT_EQ(archive.Close().code, 0);
  // Starting from 0 and getting 0 back means no archive is open in the library, so Close did more
  // than clear the wrapper's field.
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);

  // The closed object is used again. A missing file also gives code 3, so the action code is what
  // separates it from the refusal above.
  const InstallerStatus missing = archive.Open(Path("None.vka").c_str(), 0, 0);
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.action.code, kActionFileOperation);
  EXPECT_NE(missing.message.find("(VKAArchive::Open)"), std::string::npos);
  // Through the media stack without a key.
  ASSERT_EQ(archive.OpenWithKey(path_.c_str(), nullptr, 0, 5, 0).code, 0);
  int32_t priority = 0;
  EXPECT_TRUE(SFileGetArchivePriority(archive.GetHandle(), &priority));
  EXPECT_EQ(priority, 5);
  EXPECT_EQ(archive.OpenWithKey(path_.c_str(), nullptr, 0, 5, 0).code, 3);
}

// The scope ends with both objects open. Locals are destroyed in reverse order, so the file goes
// before the archive it was opened from.
TEST_F(VKAWrappers, DestructorsClose) {
  {
    VKAArchive archive;
    ASSERT_EQ(archive.Open(path_.c_str(), 0, 0).code, 0);
    VKAFile file;
    ASSERT_EQ(file.Open("a.txt", archive.GetHandle()).code, 0);
  }
  EXPECT_EQ(SFileGetNextOpenArchive(0), 0u);
}

TEST_F(VKAWrappers, EnumerationListsEveryFileOnce) {
  VKAArchive archive;
  ASSERT_EQ(archive.Open(path_.c_str(), 0, 0).code, 0);
  VKAEnumerator enumerator;
  ASSERT_EQ(enumerator.Open(archive.GetHandle(), "", kEnumerateFiles | kEnumerateRecursive).code, 0);
  // The refused second open must not disturb the first enumeration: the loop below still finds the
  // file in Sub, which needs the recursive flag.
  EXPECT_EQ(enumerator.Open(archive.GetHandle(), "", kEnumerateFiles).code, 3);
  std::set<std::string> names;
  // Set to true before each call, so finding it false proves that the call wrote it for that
  // entry.
  bool marker = true;
  for (;;) {
    std::string name;
    ASSERT_EQ(enumerator.Enumerate(name, marker).code, 0);
    // Success with an empty name is the end of the list. The break precedes the marker check
    // because the final call does not write the flag.
    if (name.empty()) break;
    EXPECT_FALSE(marker);
    // A repeated name has to be caught here, since the set comparison after the loop cannot show
    // duplicates.
    EXPECT_TRUE(names.insert(name).second) << name;
    // The flag stays as the last entry left it at the end.
    marker = true;
  }
  EXPECT_TRUE(marker);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "Sub\\b.bin", "empty"}));
  std::string after;
  EXPECT_EQ(enumerator.GetNext(after).code, 0);
  EXPECT_EQ(after, "");
  EXPECT_EQ(enumerator.Close().code, 0);
  EXPECT_EQ(enumerator.Close().code, 0);

  const InstallerStatus bad = enumerator.Open(0x1234, "", kEnumerateFiles);
  EXPECT_EQ(bad.code, 3);
  EXPECT_NE(bad.message.find("(VKAEnumerator::Open)"), std::string::npos);
}

TEST_F(VKAWrappers, FindingAndOpeningFiles) {
  VKAArchive archive;
  ASSERT_EQ(archive.Open(path_.c_str(), 0, 0).code, 0);
  ArchiveHandle where = 0;
  EXPECT_EQ(VKAFile::FindInArchive(&where, "Sub\\b.bin", nullptr, archive.GetHandle()).code, 0);
  EXPECT_EQ(where, archive.GetHandle());
  const InstallerStatus absent = VKAFile::FindInArchive(&where, "nothing", nullptr, archive.GetHandle());
  EXPECT_EQ(absent.code, 3);
  // A failed find has a code and an action but no text, while a failed Open of the same name,
  // below, carries a message.
  EXPECT_EQ(absent.message, "");
  EXPECT_EQ(absent.action.code, kActionFileOperation);

  // Open with an all-zero key in every archive is Open with archive 0.
  VKAFile any;
  ASSERT_EQ(any.OpenWithMD5("Sub\\b.bin", VKAFile::MD5{}).code, 0);
  uint32_t size = 0;
  EXPECT_EQ(any.GetFileSize(&size).code, 0);
  EXPECT_EQ(size, 5000u);
  // A file opened without naming an archive cannot say where it came from; one opened through a
  // handle reports the archive's path.
  EXPECT_EQ(any.GetArchiveName(), "<unknown>");
  EXPECT_EQ(any.GetName(), "Sub\\b.bin");
  VKAFile inArchive;
  ASSERT_EQ(inArchive.Open("a.txt", archive.GetHandle()).code, 0);
  EXPECT_EQ(inArchive.GetArchiveName(), path_);
  // Five bytes go into six zeroed ones, so the last zero ends the string for EXPECT_STREQ.
  char text[6] = {0};
  EXPECT_EQ(inArchive.Read(5, text).code, 0);
  EXPECT_STREQ(text, "alpha");
  EXPECT_EQ(inArchive.Close().code, 0);
  EXPECT_FALSE(inArchive.IsOpen());

  VKAFile missing;
  const InstallerStatus failed = missing.Open("nothing", archive.GetHandle());
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.action.code, kActionFileOperation);
  EXPECT_NE(failed.message.find("(VKAFile::OpenFromArchive)"), std::string::npos);
  EXPECT_FALSE(missing.IsOpen());
}

TEST_F(VKAWrappers, LoadingWholeFiles) {
  VKAArchive archive;
  ASSERT_EQ(archive.Open(path_.c_str(), 0, 0).code, 0);
  Kestrune::Util::Buffer<0, uint8_t> buffer;
  ASSERT_EQ(VKAFile::LoadFileFromArchive("Sub\\b.bin", archive.GetHandle(), buffer).code, 0);
  ASSERT_EQ(buffer.size, 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), std::string(5000, 'b'));
  // A smaller file reuses the buffer; an empty one empties it.
  ASSERT_EQ(VKAFile::LoadFile("a.txt", buffer).code, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), "alpha");
  ASSERT_EQ(VKAFile::LoadFile("empty", buffer).code, 0);
  EXPECT_EQ(buffer.size, 0u);
  // After an empty file the pointer is null as well, so users of the buffer must go by its size.
  EXPECT_EQ(buffer.data, nullptr);
  // A failed open leaves the buffer as it was.
  ASSERT_EQ(VKAFile::LoadFile("a.txt", buffer).code, 0);
  EXPECT_EQ(VKAFile::LoadFile("nothing", buffer).code, 3);
  EXPECT_EQ(buffer.size, 5u);
}

// In a child under a file-size limit, an archive changed through the wrapper cannot be written back:
// the close reports it, clears the handle, and a second close succeeds.
TEST_F(VKAWrappers, FailedCloseStillClearsTheHandle) {
  const uint64_t size = std::filesystem::file_size(path_);
  // The exit codes name the step that failed: 1 open, 2 create, 5 write, 3 the close's status, 4
  // the state after it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process. When it is ignored, a write past the limit fails
    // with an error that Close can report.
    signal(SIGXFSZ, SIG_IGN);
    VKAArchive archive;
    if (archive.Open(path_.c_str(), 0, kArchiveOpenForChange).IsError()) _exit(1);
    const std::string data(256 * 1024, 'w');
    IOUnit* unit = nullptr;
    if (!SFileCreateFile(archive.GetHandle(), "w.bik", static_cast<uint32_t>(data.size()), 0, &unit)) _exit(2);
    if (!SFileWriteFile(unit, data.data(), static_cast<uint32_t>(data.size()))) _exit(5);
    IOUnit::Release(unit);
    // The new entry's data is on the disk; the tables that follow it are not.
    struct rlimit limit = {size, size};
    // Set only after the entry is written, as an earlier limit would make that write fail instead
    // of the close.
    setrlimit(RLIMIT_FSIZE, &limit);
    const InstallerStatus closed = archive.Close();
    if (closed.code != 3 || closed.action.code != kActionFileOperation ||
        closed.message.find("(VKAArchive::Close/SFileCloseArchive)") == std::string::npos) {
      _exit(3);
    }
    if (archive.IsOpen() || archive.Close().code != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
