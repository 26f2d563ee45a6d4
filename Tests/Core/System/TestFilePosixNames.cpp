// The POSIX layer's names and folders: types, info, enumeration, folders, delete, move, copy, locks,
// free space, roots and absolute paths.
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestUtil.h"
#include "Platform/AppleDouble.h"
#include "Platform/MountTable.h"
#include "System/FilePosix.h"

namespace F = Kestrune::File;
using FileTest::TempFolder;

namespace {

using Listing = std::map<std::string, int>;

// The context pointer is the caller's Listing, filled with name and folder flag. Being a map, it
// compares without regard to the order in which entries arrive, which a folder does not promise.
bool Collect(F::EnumerateEntry* entry) {
  (*static_cast<Listing*>(entry->context))[entry->name] = entry->isDirectory;
  return true;
}

// Returning false ends the enumeration, and EnumerateDirectory then returns false itself, so a
// stopped run and a failed one share a result. The counter behind context tells how many entries
// were handed over before the stop.
bool StopAtFirst(F::EnumerateEntry* entry) {
  ++*static_cast<int*>(entry->context);
  return false;
}

// There is no plain call for a copy in these tests, so the request goes through CallTop as a
// parameter record. The record holds bare pointers into from and to, which outlive the call.
bool Copy(const std::string& from, const std::string& to, bool overwrite) {
  F::FileParams p{};
  p.op = F::kOpCopy;
  p.path = from.c_str();
  p.newPath = to.c_str();
  p.overwrite = overwrite;
  return F::CallTop(&p);
}

// A refused call gives "<false>", so it cannot be mistaken for a path. The size is a parameter so
// that a test can pass a buffer too short for the result; it must be at least 1, since out.data()
// is read as a string.
std::string MakeAbsolute(const char* path, int32_t size = 1024) {
  std::vector<char> out(static_cast<size_t>(size));
  F::FileParams p{};
  p.op = F::kOpMakeAbsolutePath;
  p.path = path;
  p.outBuffer = out.data();
  p.outSize = size;
  if (!F::CallTop(&p)) return "<false>";
  return out.data();
}

}  // namespace

using FileNames = TempFolder;

TEST_F(FileNames, PathTypeAndInfo) {
  Put("f", "12345");
  std::filesystem::create_directory(At("d"));
  EXPECT_EQ(F::GetPathType(At("f").c_str()), 1u);
  EXPECT_EQ(F::GetPathType(At("d").c_str()), 2u);
  EXPECT_EQ(F::GetPathType(At("none").c_str()), 0u);
  EXPECT_EQ(F::GetPathType(nullptr), 0u);
  EXPECT_EQ(F::GetPathType(At("F").c_str()), 1u);  // other letter case
  EXPECT_TRUE(F::IsFile(At("f").c_str()));
  EXPECT_TRUE(F::IsDirectory(At("D").c_str()));

  F::FileInfo info{};
  ASSERT_TRUE(F::GetPathInfo(At("f").c_str(), &info));
  // Info asked for by path carries no name; only the fields taken from the file's status are
  // filled.
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.attributes, 0x20u);
  EXPECT_EQ(info.type, 1u);
  EXPECT_EQ(info.regular, 1);
  struct stat st;
  ASSERT_EQ(stat(At("f").c_str(), &st), 0);
  // Times count nanoseconds from the start of 2000 (UTC), which is Unix second 946684800. The
  // expected value uses whole seconds only, so a fraction kept from the file system would fail
  // here.
  EXPECT_EQ(static_cast<int64_t>(info.times[0]), (st.st_mtime - 946684800LL) * 1000000000LL);
  EXPECT_EQ(info.times[0], info.times[1]);
  ASSERT_TRUE(F::GetPathInfo(At("d").c_str(), &info));
  EXPECT_EQ(info.attributes, 0x40u);
  EXPECT_EQ(info.type, 2u);
  F::SetLastError(0);
  EXPECT_FALSE(F::GetPathInfo(At("none").c_str(), &info));
  EXPECT_EQ(F::GetLastError(), 8);
}

// The folder holds one entry of each kind, so the two listings below differ only by how links are
// treated. The last argument chooses: false looks through a link, true reports the link itself.
TEST_F(FileNames, EnumerateFollowsOrReportsLinks) {
  Put("file", "x");
  std::filesystem::create_directory(At("dir"));
  ASSERT_EQ(symlink(At("dir").c_str(), At("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(At("file").c_str(), At("filelink").c_str()), 0);
  ASSERT_EQ(symlink(At("missing").c_str(), At("dangling").c_str()), 0);
  Put("._file", "sidecar of file");  // belongs to "file": not an entry of its own
  Put("._orphan", "no companion");

  Listing followed;
  ASSERT_TRUE(F::EnumerateDirectory(root_.c_str(), &followed, &Collect, false));
  // Following links, "dirlink" counts as a folder because its target is one, and "dangling" is
  // left out because nothing is behind it. "._orphan" stays, as no file named "orphan" claims it.
  EXPECT_EQ(followed, (Listing{{"file", 0}, {"dir", 1}, {"dirlink", 1}, {"filelink", 0}, {"._orphan", 0}}));
  Listing reported;
  ASSERT_TRUE(F::EnumerateDirectory(root_.c_str(), &reported, &Collect, true));
  // Reporting links, each one is listed with folder flag 0, even "dirlink", and "dangling" appears
  // because its target is not needed.
  EXPECT_EQ(reported, (Listing{{"file", 0}, {"dir", 1}, {"dirlink", 0}, {"filelink", 0}, {"dangling", 0},
                               {"._orphan", 0}}));

  int calls = 0;
  EXPECT_FALSE(F::EnumerateDirectory(root_.c_str(), &calls, &StopAtFirst, false));
  EXPECT_EQ(calls, 1);
  F::SetLastError(0);
  EXPECT_FALSE(F::EnumerateDirectory(At("none").c_str(), &calls, &Collect, false));
  EXPECT_EQ(F::GetLastError(), 8);
  Listing upper;
  EXPECT_TRUE(F::EnumerateDirectory(At("DIR").c_str(), &upper, &Collect, false));
}

TEST_F(FileNames, CreateAndRemoveFolders) {
  std::filesystem::create_directory(At("a"));
  // With true, missing parents are made on the way: "a" exists, "b" and "c" do not. The slash at
  // the end must not ask for one more, nameless folder.
  EXPECT_TRUE(F::CreateDirectory(At("a/b/c/").c_str(), true));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/c")));
  EXPECT_TRUE(F::CreateDirectory(At("a").c_str(), false));  // exists: nothing to do
  // 55 is only a marker: a missing parent returns false without touching the last error, while the
  // null path further down does set code 8.
  F::SetLastError(55);
  EXPECT_FALSE(F::CreateDirectory(At("x/y").c_str(), false));  // missing parent
  EXPECT_EQ(F::GetLastError(), 55);
  // "A/B" matches the existing "a/b", and only the missing last part is created, spelled as given.
  // Were the parents not matched ignoring case, a second tree "A" would appear beside "a".
  EXPECT_TRUE(F::CreateDirectory(At("A/B/New").c_str(), true));  // parents under other case
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/New")));
  EXPECT_FALSE(Exists("A"));
  F::SetLastError(0);
  EXPECT_FALSE(F::CreateDirectory(nullptr, true));
  EXPECT_EQ(F::GetLastError(), 8);

  EXPECT_FALSE(F::RemoveDirectory(At("a/b").c_str()));  // not empty
  EXPECT_TRUE(F::RemoveDirectory(At("a/B/new").c_str()));
  EXPECT_FALSE(Exists("a/b/New"));

  // Long paths are never cut: the folder made is the one named.
  std::string deep = At("");
  while (deep.size() < 1100) deep += "segment-0123456789/";
  // Each round adds 19 characters, so the path ends up at 1100 to 1118 characters while every
  // single name stays short enough for the file system. Asking for the type of the same path shows
  // that the whole of it was made.
  EXPECT_TRUE(F::CreateDirectory(deep.c_str(), true));
  EXPECT_EQ(F::GetPathType(deep.c_str()), 2u);
}

// The name "doc" is matched to "Doc" first, and the sidecar has to be looked for under the
// spelling found: "._Doc", not "._doc". Deleting a missing name returns false and leaves the last
// error, here the marker 55, alone.
TEST_F(FileNames, DeleteTakesTheSidecarAlong) {
  Put("Doc", "x");
  Put("._Doc", "fork");
  F::SetLastError(55);
  EXPECT_FALSE(F::Delete(At("none").c_str()));
  EXPECT_EQ(F::GetLastError(), 55);
  EXPECT_TRUE(F::Delete(At("doc").c_str()));
  EXPECT_FALSE(Exists("Doc"));
  EXPECT_FALSE(Exists("._Doc"));
}

// A taken destination fails the move with code 8, also when it is taken under other letter case,
// as "B" is by "b". Contents are read back after both refusals, because a plain rename would
// replace the target silently.
TEST_F(FileNames, MoveNeverReplaces) {
  Put("a", "A");
  Put("._a", "fork of a");
  Put("b", "B");
  F::SetLastError(0);
  EXPECT_FALSE(F::Move(At("a").c_str(), At("b").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_FALSE(F::Move(At("a").c_str(), At("B").c_str()));  // exists under other case
  EXPECT_EQ(Get("a"), "A");
  EXPECT_EQ(Get("b"), "B");
  EXPECT_TRUE(F::Move(At("A").c_str(), At("c").c_str()));
  EXPECT_EQ(Get("c"), "A");
  EXPECT_EQ(Get("._c"), "fork of a");
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("._a"));
  F::SetLastError(0);
  EXPECT_FALSE(F::Move(At("none").c_str(), At("d").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
}

// The fork cannot follow the file (its new sidecar's name is taken by a folder): the move fails with
// code 8 and leaves the file, its fork and the destination as they were.
TEST_F(FileNames, MoveThatCannotCarryTheForkChangesNothing) {
  Put("a", "payload");
  Put("._a", "fork");
  // A folder with something in it cannot be replaced by renaming a file over it, nor removed as an
  // empty one, so the name "._b" stays blocked.
  std::filesystem::create_directories(At("._b/blocker"));
  F::SetLastError(0);
  EXPECT_FALSE(F::Move(At("a").c_str(), At("b").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_EQ(Get("a"), "payload");
  EXPECT_EQ(Get("._a"), "fork");
  EXPECT_FALSE(Exists("b"));
}

// A rename cannot cross file systems, so a move from root_ to other_ has to copy and then remove
// the source. The tests on this fixture cover the steps where that can fail halfway. A skip in
// SetUp keeps the test body from running, but TearDown still runs.
class TwoFileSystems : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // /dev/shm is a separate file system (tmpfs) on most machines; skip where it is not.
    struct stat here, there;
    // Both stat calls must succeed before st_dev is compared; equal device numbers mean one file
    // system, where a rename would do and the copy path would not be reached.
    if (stat("/dev/shm", &there) != 0 || stat(root_.c_str(), &here) != 0 || here.st_dev == there.st_dev)
      GTEST_SKIP() << "no second file system";
    char pattern[] = "/dev/shm/kestrune-move-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so pattern must be a writable array
    // and holds the real path afterwards.
    if (!mkdtemp(pattern)) GTEST_SKIP() << "cannot write /dev/shm";
    other_ = pattern;
  }
  void TearDown() override {
    // other_ is still empty when SetUp skipped, and there is no folder to remove then.
    if (!other_.empty()) std::filesystem::remove_all(other_);
    TempFolder::TearDown();
  }
  std::string Other(const std::string& name) const { return other_ + "/" + name; }
  std::string other_;
};

TEST_F(TwoFileSystems, MoveCarriesTheFork) {
  Put("a", "payload");
  Put("._a", "fork");
  EXPECT_TRUE(F::Move(At("a").c_str(), Other("a").c_str()));
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("._a"));
  std::ifstream in(Other("._a"));
  std::string fork((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fork, "fork");
}

// A fork that cannot be copied fails the move: the source stays whole, the copied data is removed.
TEST_F(TwoFileSystems, MoveWhoseForkCannotBeCopiedChangesNothing) {
  Put("a", "payload");
  Put("._a", "fork");
  std::filesystem::create_directories(Other("._a/blocker"));
  F::SetLastError(0);
  EXPECT_FALSE(F::Move(At("a").c_str(), Other("a").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_EQ(Get("a"), "payload");
  EXPECT_EQ(Get("._a"), "fork");
  EXPECT_FALSE(std::filesystem::exists(Other("a")));
}

// The data cannot be copied (a failing write on the other file system, in a child with a file size
// limit): the move fails and the partial copy is removed.
TEST_F(TwoFileSystems, MoveWhoseDataCannotBeCopiedChangesNothing) {
  Put("big", std::string(64 * 1024, 'd'));
  const std::string from = At("big"), to = Other("big");
  // The size limit holds for the whole process and a lowered hard limit cannot be raised again
  // without privilege, so the move runs in a child. Ignoring SIGXFSZ turns the signal that would
  // kill it into a failing write. Of the 65536 bytes only 4096 fit. The files are shared with the
  // parent, which checks them afterwards.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        CHILD_CHECK(!F::Move(from.c_str(), to.c_str()));
        CHILD_CHECK(F::GetLastError() == 8);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Get("big").size(), 64u * 1024);
  EXPECT_FALSE(std::filesystem::exists(Other("big")));
}

TEST_F(FileNames, Copy) {
  Put("src", "source");
  Put("dst", "keep");
  Put("empty", "");
  F::SetLastError(0);
  EXPECT_FALSE(Copy(At("src"), At("dst"), false));
  EXPECT_EQ(F::GetLastError(), 4);
  EXPECT_EQ(Get("dst"), "keep");
  EXPECT_TRUE(Copy(At("src"), At("dst"), true));
  EXPECT_EQ(Get("dst"), "source");
  // An empty source has no bytes to write, yet the destination must still come into being.
  EXPECT_TRUE(Copy(At("empty"), At("empty2"), false));
  EXPECT_TRUE(Exists("empty2"));
  EXPECT_EQ(Get("empty2"), "");
  // A missing source gives code 2, where a destination in the way gave 4, and must not leave an
  // empty destination behind.
  EXPECT_FALSE(Copy(At("none"), At("x"), false));
  EXPECT_EQ(F::GetLastError(), 2);
  EXPECT_FALSE(Exists("x"));

  std::string big(10 * 1024 * 1024 + 3, '\0');  // more than one 10 MiB chunk
  // The i / 4096 term shifts the pattern from one 4096-byte block to the next: byte 0 is 0, byte
  // 4096 is 1. Without it all blocks would be alike, and one copied to a neighbour's place would
  // go unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  Put("big", big);
  EXPECT_TRUE(Copy(At("big"), At("big2"), false));
  // Compared as a bool, so a failure does not print two strings of 10 MiB.
  EXPECT_TRUE(Get("big2") == big);
}

// Copying a file onto itself with overwrite would truncate the source: refused (code 4), the file
// kept, under every name that reaches it.
TEST_F(FileNames, CopyOntoTheSameFileIsRefused) {
  Put("Same.txt", "precious");
  ASSERT_EQ(link(At("Same.txt").c_str(), At("hardlink").c_str()), 0);
  // Comparing names would catch the first three targets at best; "hardlink" shares no spelling
  // with the source, only the file itself.
  for (const char* target : {"Same.txt", "SAME.TXT", "same.txt", "hardlink"}) {
    SCOPED_TRACE(target);
    F::SetLastError(0);
    EXPECT_FALSE(Copy(At("Same.txt"), At(target), true));
    EXPECT_EQ(F::GetLastError(), 4);
    EXPECT_EQ(Get("Same.txt"), "precious");
    EXPECT_TRUE(Exists("Same.txt"));
  }
  // The fork lives in the sidecar, another file: a fork onto its own file's data is a real copy, a
  // fork onto itself is not.
  F::PosixFile* fork = nullptr;
  ASSERT_TRUE(F::Open(At("Same.txt/..namedfork/rsrc").c_str(), F::kOpenCreateAlways | F::kOpenWrite, &fork));
  EXPECT_TRUE(F::WriteBytesAt(fork, "fork bytes", 0, 10, 0));
  F::Close(fork);
  // Both paths lead to the same sidecar once letter case is ignored, so this is refused like a
  // file onto itself. The next copy reads the sidecar and writes the data file, two different
  // files.
  EXPECT_FALSE(Copy(At("Same.txt/..namedfork/rsrc"), At("SAME.txt/..namedfork/rsrc"), true));
  EXPECT_TRUE(Copy(At("Same.txt/..namedfork/rsrc"), At("Same.txt"), true));
  EXPECT_EQ(Get("Same.txt"), "fork bytes");
}

// File systems that do not report entry kinds: every entry is asked for its status instead.
TEST_F(FileNames, EnumerationWithoutReportedKinds) {
  Put("file", "x");
  std::filesystem::create_directory(At("folder"));
  std::filesystem::create_directory_symlink(At("folder"), At("to-folder"));
  std::filesystem::create_symlink(At("nowhere"), At("dangling"));
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
  Listing reported, unreported;
  ASSERT_TRUE(F::EnumerateDirectory(root_.c_str(), &reported, Collect, false));
  // The switch outlasts the call, so it is set back before anything is asserted: a failing ASSERT
  // leaves the test at once and would leave it on for later tests. That is why the result waits in
  // ok.
  F::Posix::SetEntryKindsUnreported(true);
  const bool ok = F::EnumerateDirectory(root_.c_str(), &unreported, Collect, false);
  Listing noFollow;
  F::EnumerateDirectory(root_.c_str(), &noFollow, Collect, true);
  F::Posix::SetEntryKindsUnreported(false);
  ASSERT_TRUE(ok);
  const Listing expected = {{"file", 0}, {"folder", 1}, {"to-folder", 1}};
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(unreported, expected);
  // The FIFO is missing from both listings, being neither file, folder nor link. "to-folder" turns
  // from 1 to 0 when links are not followed.
  const Listing links = {{"file", 0}, {"folder", 1}, {"to-folder", 0}, {"dangling", 0}};
  EXPECT_EQ(noFollow, links);
}

TEST_F(FileNames, IsFileLocked) {
  Put("f", "x");
  std::filesystem::create_directory(At("d"));
  F::SetLastError(0);
  EXPECT_FALSE(F::IsFileLocked(At("d").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_FALSE(F::IsFileLocked(At("none").c_str()));
  F::SetLastError(0);
  // Code 8 is set for an ordinary writable file too, so the last error does not tell "not locked"
  // from "no such file".
  EXPECT_FALSE(F::IsFileLocked(At("f").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  chmod(At("f").c_str(), 0444);
  // Root may open a file for writing whatever its mode bits say, so the check holds only for other
  // users.
  if (geteuid() != 0) {
    EXPECT_TRUE(F::IsFileLocked(At("f").c_str()));  // cannot be opened for writing
  }
}

TEST_F(FileNames, FreeSpaceStepsBackToAnExistingFolder) {
  const uint64_t root = F::GetFreeSpace("/");
  EXPECT_GT(root, 0u);
  const uint64_t stepped = F::GetFreeSpace("/no/such/folder/file");
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping. Other
  // programs may use the disk between the two calls, hence a tolerance of 256 MiB instead of
  // equality.
  EXPECT_LT(stepped > root ? stepped - root : root - stepped, 256ull << 20);
  F::SetLastError(0);
  EXPECT_EQ(F::GetFreeSpace(""), 0u);
  EXPECT_EQ(F::GetLastError(), 8);
  // With no separator there is no parent to step back to, and the result is 0.
  EXPECT_EQ(F::GetFreeSpace("relative-without-separator-that-does-not-exist"), 0u);
}

// The root of a volume path includes the separator behind the volume's name when there is one:
// "/Volumes/Data/x" gives 14, "/Volumes/Data" 13. "/Volumes" alone names no volume and gives 1.
// Backslashes and other letter case count the same.
TEST(FileRoots, RootLength) {
  const struct {
    const char* path;
    uint32_t length;
  } cases[] = {
      {"", 0},          {"relative/path", 0}, {"/", 1},
      {"/Users/x", 1},  {"\\Volumes\\Disk\\a", 14}, {"/VOLUMES/disk/", 14},
      {"/Volumes", 1},  {"/Volumes/Data", 13},      {"/Volumes/Data/x", 14},
  };
  for (const auto& c : cases) EXPECT_EQ(F::GetRootLength(c.path), c.length) << c.path;
}

// Media mounted below /media, /run/media and /mnt: the root is the mount point (from the mount
// table), so messages name the disk.
TEST_F(FileNames, RootLengthOfMountedMedia) {
  std::filesystem::create_directories(At("proc/self"));
  // In this table a space is written as octal \040, so the mount point must be decoded before it
  // is compared: "/media/user/GAME DISC" is 21 characters, 22 with the separator behind it.
  Put("proc/self/mountinfo",
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:17 / /media/user/GAME\\040DISC ro shared:5 - iso9660 /dev/sr0 ro\n"
      "31 22 8:33 / /run/media/user/USB rw shared:6 - vfat /dev/sdc1 rw\n"
      "32 22 8:49 / /mnt rw shared:7 - ext4 /dev/sdd1 rw\n"
      "33 22 8:50 / /mnt/iso ro shared:8 - iso9660 /dev/loop0 ro\n"
      "34 22 0:40 / /home rw shared:9 - ext4 /dev/sda2 rw\n");
  Kestrune::Platform::SystemRoots roots;
  roots.proc = At("proc");
  Kestrune::Platform::SetSystemRoots(roots);
  const struct {
    const char* path;
    uint32_t length;
  } cases[] = {
      {"/media/user/GAME DISC/Installer.app", 22},
      {"/media/user/GAME DISC", 21},
      {"\\media\\user\\GAME DISC\\x", 22},
      {"/media/user/GAME DISCS/x", 1},  // not the mount point: the root file system's
      {"/run/media/user/USB/data", 20},
      {"/mnt/iso/setup", 9},
      {"/mnt/other/file", 1},           // /mnt itself is no medium below /mnt
      {"/home/user/x", 1},              // other mounts keep the root
      {"/Volumes/Data/x", 14},
  };
  for (const auto& c : cases) EXPECT_EQ(F::GetRootLength(c.path), c.length) << c.path;
  roots.proc = At("missing");
  Kestrune::Platform::SetSystemRoots(roots);
  EXPECT_EQ(F::GetRootLength("/media/user/GAME DISC/x"), 1u) << "without a table";
  // The roots are shared by the whole process; the defaults go back in so later tests read the
  // machine's own table. The checks above are EXPECTs, so a failure does not skip this.
  Kestrune::Platform::SetSystemRoots(Kestrune::Platform::SystemRoots{});
}

// The working directory belongs to the process, so it is saved first and restored at the end.
TEST_F(FileNames, AbsolutePaths) {
  char saved[4096];
  ASSERT_TRUE(F::GetWorkingDirectory(saved, sizeof saved));
  ASSERT_TRUE(F::SetWorkingDirectory(root_.c_str()));
  char cwd[4096];
  ASSERT_TRUE(F::GetWorkingDirectory(cwd, sizeof cwd));
  // Read back instead of using root_, since the reported path can differ from root_ when a link
  // lies on the way.
  const std::string here = cwd;
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"a/./b", here + "/a/b"},
      {"/x/y/../z", "/x/z"},
      {"/x//y", "/x/y"},
      {"/x/.", "/x/"},
      {"\\x\\y", "/x/y"},
      {"/a/b/c/../../d", "/a/b/../d"},  // one pass: a '..' next to a kept component stays
      {"/a/b/..", "/a/b/.."},
      {"/../x", "/../x"},
  };
  // In "/a/b/c/../../d" the first '..' removes "c"; the second then follows "b", which was already
  // kept, and stays. A '..' at the very end, or with nothing before it, stays as well.
  for (const auto& c : cases) EXPECT_EQ(MakeAbsolute(c.path), c.expected) << c.path;
  // The result needs 8 bytes with its terminator, and only 4 are offered.
  EXPECT_EQ(MakeAbsolute("/abcdef", 4), "<false>");  // never a cut result

  F::FileParams p{};
  p.op = F::kOpIsAbsolutePath;
  p.path = "\\x";
  EXPECT_TRUE(F::CallTop(&p));
  p.path = "x";
  EXPECT_FALSE(F::CallTop(&p));

  F::SetLastError(0);
  EXPECT_FALSE(F::GetWorkingDirectory(nullptr, 10));
  EXPECT_EQ(F::GetLastError(), 8);
  char tiny[2] = {'x', 'x'};
  EXPECT_FALSE(F::GetWorkingDirectory(tiny, 2));
  // The buffer was filled with 'x', so the zero shows that a failed call leaves an empty string,
  // not old contents.
  EXPECT_EQ(tiny[0], 0);
  EXPECT_FALSE(F::SetWorkingDirectory(At("none").c_str()));
  F::SetLastError(0);
  EXPECT_FALSE(F::SetWorkingDirectory(nullptr));
  EXPECT_EQ(F::GetLastError(), 8);
  ASSERT_TRUE(F::SetWorkingDirectory(saved));
}

TEST(FileReserved, ReservedSlotRefuses) {
  F::FileParams p{};
  p.op = F::kOpReserved;
  F::SetLastError(0);
  EXPECT_FALSE(F::CallTop(&p));
  EXPECT_EQ(F::GetLastError(), 9);
}
