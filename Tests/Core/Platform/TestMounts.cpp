// The mount table: the mount point that holds a path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Platform/Mounts.h"

namespace P = Kestrune::Platform;

namespace {

class MountTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-mounts-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    table_ = pattern;
  }
  void TearDown() override {
    P::SetMountTablePath(nullptr);
    unlink(table_.c_str());
  }
  void Use(const std::string& text) {
    std::ofstream(table_) << text;
    P::SetMountTablePath(table_.c_str());
  }
  std::string MountOf(const char* path) {
    std::string mount = "<none>";
    return P::FindMountPoint(path, &mount) ? mount : "<none>";
  }
  std::string table_;
};

TEST_F(MountTable, LongestMountPointOfWholeComponents) {
  Use("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 8:17 / /media/user/DISC\\0401 ro - iso9660 /dev/sr0 ro\n"
      "31 22 8:33 /sub /mnt/a\\134b rw - ext4 /dev/sdb1 rw\n"
      "32 22 8:34 / /srv/ rw - ext4 /dev/sdb2 rw\n"
      "malformed line\n"
      "33 22 8:35\n");
  const struct {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/media/user/DISC 1/setup", "/media/user/DISC 1"},  // "\040" is a space
      {"/media/user/DISC 1", "/media/user/DISC 1"},
      {"/media/user/DISC 1/", "/media/user/DISC 1"},
      {"/media/user/DISC 10/x", "/"},                        // a longer name is another folder
      {"/mnt/a\\b/file", "/mnt/a\\b"},                       // "\134" is a backslash
      {"/srv/data", "/srv"},
      {"/", "/"},
      {"relative/path", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(MountOf(c.path), c.mount) << c.path;
}

TEST_F(MountTable, UnreadableTable) {
  P::SetMountTablePath("/no/such/mountinfo");
  EXPECT_EQ(MountOf("/media/x"), "<none>");
  P::SetMountTablePath(nullptr);
  EXPECT_EQ(MountOf("/proc/self"), "/proc") << "the process's own table";
}

}  // namespace
