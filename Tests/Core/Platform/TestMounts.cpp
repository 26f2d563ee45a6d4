// The mount point that holds a path, from a fake mount table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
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

// The real table is read once and kept until the kernel reports a change: a mount made after a reading,
// and its unmount, show at the next call. In a child with a mount namespace of its own (skipped where
// the process may not make one).
TEST(RealMountTable, AMountAndAnUnmountShowAtTheNextCall) {
  char pattern[] = "/tmp/kestrune-mount-point-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string point = pattern;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    std::string mount;
    // Read twice before the mount, so the second answer comes from what was kept.
    for (int i = 0; i < 2; ++i)
      if (!P::FindMountPoint(point.c_str(), &mount) || mount == point) _exit(1);
    if (::mount("kestrune-test", point.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    if (!P::FindMountPoint((point + "/file").c_str(), &mount) || mount != point) _exit(2);
    if (!P::FindMountPoint((point + "/file").c_str(), &mount) || mount != point) _exit(3);
    if (umount(point.c_str()) != 0) _exit(4);
    if (!P::FindMountPoint((point + "/file").c_str(), &mount) || mount == point) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  rmdir(point.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mounted before; 2, 3: the mount not seen; 4: unmount; 5: still seen";
}

}  // namespace
