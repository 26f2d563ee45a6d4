// The POSIX layer's names and folders: types, info, enumeration, folders, delete, move, copy, locks,
// free space, roots and absolute paths.
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "FileTestUtil.h"
#include "Platform/AppleDouble.h"

namespace F = Kestrune::File;
using FileTest::TempFolder;

namespace {

using Listing = std::map<std::string, int>;

bool Collect(F::EnumerateEntry* entry) {
  (*static_cast<Listing*>(entry->context))[entry->name] = entry->isDirectory;
  return true;
}

bool StopAtFirst(F::EnumerateEntry* entry) {
  ++*static_cast<int*>(entry->context);
  return false;
}

bool Copy(const std::string& from, const std::string& to, bool overwrite) {
  F::FileParams p{};
  p.op = F::kOpCopy;
  p.path = from.c_str();
  p.newPath = to.c_str();
  p.overwrite = overwrite;
  return F::CallTop(&p);
}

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
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.attributes, 0x20u);
  EXPECT_EQ(info.type, 1u);
  EXPECT_EQ(info.regular, 1);
  struct stat st;
  ASSERT_EQ(stat(At("f").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(info.times[0]), (st.st_mtime - 946684800LL) * 1000000000LL);
  EXPECT_EQ(info.times[0], info.times[1]);
  ASSERT_TRUE(F::GetPathInfo(At("d").c_str(), &info));
  EXPECT_EQ(info.attributes, 0x40u);
  EXPECT_EQ(info.type, 2u);
  F::SetLastError(0);
  EXPECT_FALSE(F::GetPathInfo(At("none").c_str(), &info));
  EXPECT_EQ(F::GetLastError(), 8);
}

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
  EXPECT_EQ(followed, (Listing{{"file", 0}, {"dir", 1}, {"dirlink", 1}, {"filelink", 0}, {"._orphan", 0}}));
  Listing reported;
  ASSERT_TRUE(F::EnumerateDirectory(root_.c_str(), &reported, &Collect, true));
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
  EXPECT_TRUE(F::CreateDirectory(At("a/b/c/").c_str(), true));
  EXPECT_TRUE(std::filesystem::is_directory(At("a/b/c")));
  EXPECT_TRUE(F::CreateDirectory(At("a").c_str(), false));  // exists: nothing to do
  F::SetLastError(55);
  EXPECT_FALSE(F::CreateDirectory(At("x/y").c_str(), false));  // missing parent
  EXPECT_EQ(F::GetLastError(), 55);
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
  EXPECT_TRUE(F::CreateDirectory(deep.c_str(), true));
  EXPECT_EQ(F::GetPathType(deep.c_str()), 2u);
}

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

TEST_F(FileNames, MoveAcrossFileSystems) {
  // /dev/shm is a separate file system on most machines; skip where it is not.
  struct stat here, there;
  if (stat("/dev/shm", &there) != 0 || stat(root_.c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system";
  char pattern[] = "/dev/shm/kestrune-move-XXXXXX";
  if (!mkdtemp(pattern)) GTEST_SKIP() << "cannot write /dev/shm";
  const std::string other = pattern;
  Put("a", "payload");
  Put("._a", "fork");
  EXPECT_TRUE(F::Move(At("a").c_str(), (other + "/a").c_str()));
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("._a"));
  std::ifstream in(other + "/._a");
  std::string fork((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fork, "fork");
  std::filesystem::remove_all(other);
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
  EXPECT_TRUE(Copy(At("empty"), At("empty2"), false));
  EXPECT_TRUE(Exists("empty2"));
  EXPECT_EQ(Get("empty2"), "");
  EXPECT_FALSE(Copy(At("none"), At("x"), false));
  EXPECT_EQ(F::GetLastError(), 2);
  EXPECT_FALSE(Exists("x"));

  std::string big(10 * 1024 * 1024 + 3, '\0');  // more than one 10 MiB chunk
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  Put("big", big);
  EXPECT_TRUE(Copy(At("big"), At("big2"), false));
  EXPECT_TRUE(Get("big2") == big);
}

TEST_F(FileNames, IsFileLocked) {
  Put("f", "x");
  std::filesystem::create_directory(At("d"));
  F::SetLastError(0);
  EXPECT_FALSE(F::IsFileLocked(At("d").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_FALSE(F::IsFileLocked(At("none").c_str()));
  F::SetLastError(0);
  EXPECT_FALSE(F::IsFileLocked(At("f").c_str()));
  EXPECT_EQ(F::GetLastError(), 8);
  chmod(At("f").c_str(), 0444);
  if (geteuid() != 0) {
    EXPECT_TRUE(F::IsFileLocked(At("f").c_str()));  // cannot be opened for writing
  }
}

TEST_F(FileNames, FreeSpaceStepsBackToAnExistingFolder) {
  const uint64_t root = F::GetFreeSpace("/");
  EXPECT_GT(root, 0u);
  const uint64_t stepped = F::GetFreeSpace("/no/such/folder/file");
  EXPECT_LT(stepped > root ? stepped - root : root - stepped, 256ull << 20);
  F::SetLastError(0);
  EXPECT_EQ(F::GetFreeSpace(""), 0u);
  EXPECT_EQ(F::GetLastError(), 8);
  EXPECT_EQ(F::GetFreeSpace("relative-without-separator-that-does-not-exist"), 0u);
}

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

TEST_F(FileNames, AbsolutePaths) {
  char saved[4096];
  ASSERT_TRUE(F::GetWorkingDirectory(saved, sizeof saved));
  ASSERT_TRUE(F::SetWorkingDirectory(root_.c_str()));
  char cwd[4096];
  ASSERT_TRUE(F::GetWorkingDirectory(cwd, sizeof cwd));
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
  for (const auto& c : cases) EXPECT_EQ(MakeAbsolute(c.path), c.expected) << c.path;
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
