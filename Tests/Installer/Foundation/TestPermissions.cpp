/*
 * Checks permission queries and changes against files whose modes the tests set themselves in a
 * fresh folder under /tmp. The tests of changes read the mode bits back, for items that must
 * change and for those that must not. Tests that need root or a mount skip themselves where those
 * are not available. The last test works on the process-wide creation mask instead and puts it
 * back.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/Permissions.h"
#include "Installer/Foundation/OtherDevice.h"

namespace {

namespace fs = std::filesystem;

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/kestrune-permissions-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  void File(const std::string& name, mode_t mode) const {
    std::ofstream(At(name)) << "x";
    // The creation mask may strip bits from a new file, so the exact mode is set afterwards.
    chmod(At(name).c_str(), mode);
  }
  void Folder(const std::string& name, mode_t mode) const {
    fs::create_directories(At(name));
    chmod(At(name).c_str(), mode);
  }
  mode_t Mode(const std::string& path) const {
    struct stat info {};
    // lstat reports a link itself rather than its target. The mask keeps the set-id and sticky
    // bits along with the nine permission bits.
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  std::string root_;
};

TEST_F(PermissionsTest, HasPosixPermissionsTable) {
  File("f", 0754);
  struct Case {
    uint32_t access;
    uint32_t cls;
    bool has;
  };
  // Mode 0754 gives the owner rwx, the group r-x and others r--. Every requested bit must be
  // present: read plus execute fails for others although read alone passes. Asking for nothing
  // succeeds.
  const Case cases[] = {
      {kAccessRead, kPermissionOwner, true},     {kAccessWrite, kPermissionOwner, true},
      {kAccessExecute, kPermissionOwner, true},  {kAccessRead | kAccessWrite | kAccessExecute, kPermissionOwner, true},
      {kAccessRead, kPermissionGroup, true},     {kAccessWrite, kPermissionGroup, false},
      {kAccessWriteAlt, kPermissionGroup, false}, {kAccessExecute, kPermissionGroup, true},
      {kAccessRead, kPermissionOthers, true},    {kAccessRead | kAccessExecute, kPermissionOthers, false},
      {0, kPermissionOthers, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasPosixPermissions(At("f").c_str(), c.access, c.cls), c.has) << c.access << "/" << c.cls;
  }
  // A path that does not exist, or a null one, counts as having the permission.
  EXPECT_TRUE(HasPosixPermissions(At("missing").c_str(), kAccessWrite, kPermissionOthers));
  EXPECT_TRUE(HasPosixPermissions(nullptr, kAccessWrite, kPermissionOthers));
}

// A folder is shared only when it is a real folder of the user or root, closed to others, set-group-id
// and of a group that is neither root's nor its owner's own.
TEST_F(PermissionsTest, SharedInstallFolderTable) {
  const group* users = getgrnam("users");
  if (geteuid() != 0 || users == nullptr) GTEST_SKIP() << "needs root and the group users";
  // Mode 02755 shows that the group write bit is not needed for a shared folder, and 02777 that
  // write access for others rules it out.
  const struct {
    const char* name;
    mode_t mode;
    gid_t group;
    bool shared;
  } cases[] = {
      {"plain", 0755, 0, false},
      {"setgid-root-group", 02775, 0, false},
      {"setgid-users", 02775, users->gr_gid, true},
      {"setgid-users-closed", 02755, users->gr_gid, true},
      {"users-without-setgid", 0775, users->gr_gid, false},
      {"setgid-users-open-to-all", 02777, users->gr_gid, false},
  };
  for (const auto& c : cases) {
    Folder(c.name, 0755);
    ASSERT_EQ(chown(At(c.name).c_str(), 0, c.group), 0);
    // Set after the chown, since changing the owner or group may clear the set-group-id bit on
    // some systems.
    chmod(At(c.name).c_str(), c.mode);
    EXPECT_EQ(IsSharedInstallFolder(At(c.name).c_str()), c.shared) << c.name;
    EXPECT_EQ(IsSharedInstallFolder((At(c.name) + "/").c_str()), c.shared) << c.name;
  }
  // The target itself passed in the loop, so the refusal is due to the link.
  fs::create_symlink(At("setgid-users"), At("link"));
  EXPECT_FALSE(IsSharedInstallFolder(At("link").c_str()));
  EXPECT_FALSE(IsSharedInstallFolder(At("missing").c_str()));
  EXPECT_FALSE(IsSharedInstallFolder(nullptr));
  // A folder owned by someone else is not the user's to share.
  ASSERT_EQ(chown(At("setgid-users").c_str(), 65534, users->gr_gid), 0);
  chmod(At("setgid-users").c_str(), 02775);
  EXPECT_FALSE(IsSharedInstallFolder(At("setgid-users").c_str()));
}

// Only the paths given, below the folder, get group write: what was there before keeps its mode, and a
// link in a created item's place or on the way to it is never followed.
TEST_F(PermissionsTest, GroupWriteOnlyForWhatWasCreated) {
  Folder("outside", 0700);
  File("outside/secret", 0600);
  Folder("tree", 0755);
  File("tree/old", 0644);
  File("tree/private", 0600);
  Folder("tree/sub", 0755);
  File("tree/sub/new", 0644);
  File("tree/new", 0640);
  Folder("tree/made", 0755);
  fs::create_symlink(At("outside/secret"), At("tree/link-to-secret"));
  fs::create_symlink(At("outside"), At("tree/link-to-outside"));
  // The first three entries qualify, including the one with a trailing slash. The others are a
  // link, a path through a link, a path with "..", one outside the tree and one that does not
  // exist; they are skipped without making the call fail.
  const std::vector<std::string> created = {
      At("tree/new"),          At("tree/sub/new"),          At("tree/made/"),   At("tree/link-to-secret"),
      At("tree/link-to-outside/secret"), At("tree/sub/../private"), At("outside/secret"), At("tree/missing"),
  };
  EXPECT_TRUE(AddGroupWriteToCreated(At("tree").c_str(), created));
  EXPECT_EQ(Mode(At("tree/new")), 0660u);
  EXPECT_EQ(Mode(At("tree/sub/new")), 0664u);
  EXPECT_EQ(Mode(At("tree/made")), 0775u);
  // These two folders hold created items but were not listed themselves, so they keep their modes.
  EXPECT_EQ(Mode(At("tree")), 0755u);
  EXPECT_EQ(Mode(At("tree/sub")), 0755u);
  EXPECT_EQ(Mode(At("tree/old")), 0644u);
  EXPECT_EQ(Mode(At("tree/private")), 0600u);
  EXPECT_EQ(Mode(At("outside")), 0700u);
  EXPECT_EQ(Mode(At("outside/secret")), 0600u);
  // The install folder itself, when the install made it.
  EXPECT_TRUE(AddGroupWriteToCreated(At("tree/").c_str(), {At("tree")}));
  EXPECT_EQ(Mode(At("tree")), 0775u);
  EXPECT_FALSE(AddGroupWriteToCreated(At("missing").c_str(), {At("missing/x")}));
}

// A volume that refuses the change (mounted read-only after the install): the widening says so and
// changes nothing.
TEST_F(PermissionsTest, GroupWriteOnAVolumeThatRefusesIt) {
  OtherDevice volume(At("volume"));
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  File("volume/new", 0644);
  // Remounted after the file is written, as a read-only volume would refuse that too.
  ASSERT_EQ(mount(nullptr, At("volume").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_FALSE(AddGroupWriteToCreated(At("volume").c_str(), {At("volume/new")}));
  EXPECT_EQ(Mode(At("volume/new")), 0644u);
}

TEST(FileCreationMask, NewItemsAreNotWritableByOthers) {
  // umask can be read only by replacing it, so the second call both fetches the new value and
  // restores the old. Starting from 0 proves that the function set 022, which turns a requested
  // 0666 into 0644.
  const mode_t before = umask(0);
  ClearFileCreationMask();
  const mode_t now = umask(before);
  EXPECT_EQ(now, 022u);
}

}  // namespace
