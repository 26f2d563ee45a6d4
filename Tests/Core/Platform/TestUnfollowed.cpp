// Opening objects that another user may have planted: links are never followed, a FIFO never blocks
// the open, and type, owner and modes are judged on the descriptor. The planting is done by a child
// that runs as nobody.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Unfollowed.h"
#include "Support/OtherUser.h"

namespace P = Kestrune::Platform;
using TestSupport::ShellQuoted;

namespace {

class Unfollowed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Ready());
    root_ = scratch_.Root();
    shared_ = scratch_.Shared();
    folder_ = open(shared_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    if (folder_ >= 0) close(folder_);
  }
  void Write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TestSupport::SharedScratch scratch_;
  std::string root_, shared_;
  int folder_ = -1;
};

TEST_F(Unfollowed, OwnObjectsPassTheChecksAskedFor) {
  Write(shared_ + "/mine", "mine", 0644);
  Write(shared_ + "/group", "group", 0664);
  Write(shared_ + "/everyone", "everyone", 0646);
  const unsigned strict = P::kTrustRegularFile | P::kTrustOwnedByUserOrRoot | P::kTrustNotGroupWritable |
                          P::kTrustNotOthersWritable;
  const struct {
    const char* name;
    unsigned checks;
    const char* reason;
  } cases[] = {
      {"mine", strict, ""},
      {"group", strict, "writable by its group"},
      {"group", strict & ~P::kTrustNotGroupWritable, ""},
      {"everyone", strict & ~P::kTrustNotGroupWritable, "writable by others"},
      {"mine", P::kTrustFolder, "a regular file, not a folder"},
  };
  for (const auto& c : cases) {
    struct stat info {};
    const int fd = P::OpenUnfollowed(folder_, c.name, O_RDONLY, &info);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(P::UntrustedReason(info, c.checks), c.reason) << c.name;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a regular file is read blocking again";
    close(fd);
  }
}

// nobody plants a link to a file only root may read, a FIFO and a file of its own; each is refused
// on what it is, the open of the FIFO returns at once, and nothing behind the link is touched.
TEST_F(Unfollowed, PlantedObjectsAreRefusedWithoutHangingOrFollowing) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string secret = root_ + "/secret";
  Write(secret, "root only", 0600);
  ASSERT_EQ(mkdir((root_ + "/private").c_str(), 0700), 0);
  const std::string s = ShellQuoted(shared_);
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + ShellQuoted(secret) + " " + s + "/link && mkfifo " + s +
                                     "/fifo && echo x > " + s + "/theirs && ln -s " + ShellQuoted(root_ + "/private") +
                                     " " + s + "/folder"),
            0);

  struct stat info {};
  errno = 0;
  EXPECT_EQ(P::OpenUnfollowed(folder_, "link", O_RDWR | O_TRUNC, &info), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(P::OpenFailureReason(ELOOP), "a symbolic link");
  EXPECT_EQ(Read(secret), "root only");

  const int fifo = P::OpenUnfollowed(folder_, "fifo", O_RDONLY, &info);
  ASSERT_GE(fifo, 0);
  EXPECT_EQ(P::UntrustedReason(info, P::kTrustRegularFile), "a FIFO, not a regular file");
  close(fifo);

  const int theirs = P::OpenUnfollowed(folder_, "theirs", O_RDONLY, &info);
  ASSERT_GE(theirs, 0);
  EXPECT_EQ(P::UntrustedReason(info, P::kTrustRegularFile | P::kTrustOwnedByUserOrRoot),
            "owned by user " + std::to_string(TestSupport::NobodyUid()));
  close(theirs);

  // A folder that is a link is neither entered nor made anew; a missing one is made, an existing one
  // opened.
  bool made = true;
  EXPECT_EQ(P::OpenOrMakeFolder(folder_, "folder", 0755, &info, &made), -1);
  EXPECT_FALSE(made);
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/private"));
  for (bool first : {true, false}) {
    const int fd = P::OpenOrMakeFolder(folder_, "new", 0755, &info, &made);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(made, first);
    EXPECT_EQ(P::UntrustedReason(info, P::kTrustFolder | P::kTrustOwnedByUserOrRoot), "");
    close(fd);
  }
}

// A path opened a component at a time: nobody's links on the way (to a folder or at the last name) are
// refused, naming the link, and a creation never goes through one; root's own link in root's folder is
// followed, and a name given in other letter case is found.
TEST_F(Unfollowed, PathsAreWalkedWithoutFollowingAnotherUsersLinks) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((root_ + "/private").c_str(), 0700), 0);
  Write(root_ + "/private/secret", "root only", 0600);
  ASSERT_EQ(mkdir((root_ + "/own").c_str(), 0755), 0);
  Write(root_ + "/own/Data.txt", "data", 0644);
  ASSERT_EQ(symlink((root_ + "/own").c_str(), (root_ + "/moved").c_str()), 0);
  const std::string s = ShellQuoted(shared_);
  const std::string p = ShellQuoted(root_ + "/private");
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + p + " " + s + "/folder && ln -s " + p + "/secret " + s + "/file"), 0);

  struct Case {
    std::string path;
    int flags;
    std::string refused;  // the link named; empty: opened
  };
  const Case cases[] = {
      {shared_ + "/folder/secret", O_RDONLY, shared_ + "/folder"},
      {shared_ + "/file", O_RDONLY, shared_ + "/file"},
      {shared_ + "/file", O_RDWR | O_CREAT, shared_ + "/file"},
      {root_ + "/moved/Data.txt", O_RDONLY, ""},
      {root_ + "/MOVED/data.TXT", O_RDONLY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string link = "unset";
    struct stat info {};
    errno = 0;
    const int fd = P::OpenPathUnfollowed(c.path, c.flags, &info, &link, 0600);
    if (c.refused.empty()) {
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(link, "");
      char bytes[8] = {};
      EXPECT_EQ(read(fd, bytes, sizeof bytes), 4);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(link, c.refused);
    }
  }
  EXPECT_EQ(Read(root_ + "/private/secret"), "root only");
  // A missing name is made where it was asked for, a ".." refused.
  const int made = P::OpenPathUnfollowed(root_ + "/own/new", O_RDWR | O_CREAT, nullptr, nullptr, 0600);
  ASSERT_GE(made, 0);
  close(made);
  struct stat info {};
  ASSERT_EQ(lstat((root_ + "/own/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  errno = 0;
  EXPECT_EQ(P::OpenPathUnfollowed(root_ + "/own/../own/Data.txt", O_RDONLY, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

namespace {

// Deletes go through the descriptor of a folder reached without another user's links: a folder that is
// another user's link is never deleted in; a link at the name is removed itself. A tree is removed
// without entering links.
TEST_F(Unfollowed, DeletesNeverGoThroughAnotherUsersLink) {
  const std::string why = TestSupport::WhyNoOtherUser();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((root_ + "/private").c_str(), 0700), 0);
  Write(root_ + "/private/a.writeCacheBackup", "root only", 0600);
  ASSERT_EQ(mkdir((root_ + "/own").c_str(), 0755), 0);
  Write(root_ + "/own/b.temp", "x", 0644);
  const std::string s = ShellQuoted(shared_);
  ASSERT_EQ(TestSupport::RunAsNobody("ln -s " + ShellQuoted(root_ + "/private") + " " + s + "/folder && ln -s " +
                                     ShellQuoted(root_ + "/private/a.writeCacheBackup") + " " + s + "/d.temp"),
            0);
  EXPECT_FALSE(P::DeleteUnfollowed(shared_ + "/folder/a.writeCacheBackup"));
  EXPECT_EQ(Read(root_ + "/private/a.writeCacheBackup"), "root only");
  EXPECT_TRUE(P::DeleteUnfollowed(shared_ + "/d.temp"));
  EXPECT_EQ(Read(root_ + "/private/a.writeCacheBackup"), "root only");
  EXPECT_TRUE(P::DeleteUnfollowed(root_ + "/own/b.temp"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/own/b.temp"));

  // A tree with a link to the private folder inside: the link goes, the folder it names stays.
  ASSERT_EQ(mkdir((root_ + "/own/tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/own/tree/sub").c_str(), 0755), 0);
  Write(root_ + "/own/tree/sub/e", "x", 0644);
  ASSERT_EQ(symlink((root_ + "/private").c_str(), (root_ + "/own/tree/sub/link").c_str()), 0);
  const int own = open((root_ + "/own").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  struct stat other {};
  ASSERT_EQ(stat(root_.c_str(), &other), 0);
  EXPECT_FALSE(P::RemoveTreeAt(own, "tree", &other));  // not the folder expected: left alone
  EXPECT_TRUE(std::filesystem::exists(root_ + "/own/tree/sub/e"));
  EXPECT_TRUE(P::RemoveTreeAt(own, "tree"));
  close(own);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/own/tree"));
  EXPECT_EQ(Read(root_ + "/private/a.writeCacheBackup"), "root only");
}

}  // namespace
