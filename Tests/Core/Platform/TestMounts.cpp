// The mount point that holds a path, from a fake mount table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Platform/MountTable.h"
#include "Platform/Mounts.h"

namespace P = Kestrune::Platform;

namespace {

class MountPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-mounts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    proc_ = pattern;
    std::filesystem::create_directory(proc_ + "/self");
  }
  void TearDown() override {
    P::SetSystemRoots(P::SystemRoots{});
    std::filesystem::remove_all(proc_);
  }
  void Use(const std::string& text) {
    std::ofstream(proc_ + "/self/mountinfo") << text;
    P::SystemRoots roots;
    roots.proc = proc_;
    P::SetSystemRoots(roots);
  }
  std::string MountOf(const char* path) {
    std::string mount = "<none>";
    return P::FindMountPoint(path, &mount) ? mount : "<none>";
  }
  std::string proc_;
};

TEST_F(MountPoints, LongestMountPointOfWholeComponents) {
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

TEST_F(MountPoints, UnreadableTable) {
  P::SystemRoots roots;
  roots.proc = proc_ + "/missing";
  P::SetSystemRoots(roots);
  EXPECT_EQ(MountOf("/media/x"), "<none>");
  P::SetSystemRoots(P::SystemRoots{});
  EXPECT_EQ(MountOf("/proc/self"), "/proc") << "the process's own table";
}

}  // namespace
