#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Foundation/Permissions.h"
#include "Installer/Foundation/OtherDevice.h"

namespace {

namespace fs = std::filesystem;

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    chmod(At(name).c_str(), mode);
  }
  void Folder(const std::string& name, mode_t mode) const {
    fs::create_directories(At(name));
    chmod(At(name).c_str(), mode);
  }
  mode_t Mode(const std::string& path) const {
    struct stat info {};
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
  EXPECT_TRUE(HasPosixPermissions(At("missing").c_str(), kAccessWrite, kPermissionOthers));
  EXPECT_TRUE(HasPosixPermissions(nullptr, kAccessWrite, kPermissionOthers));
}

TEST_F(PermissionsTest, WideningNeverFollowsLinks) {
  Folder("outside", 0700);
  File("outside/secret", 0600);
  Folder("tree", 0755);
  File("tree/file", 0644);
  Folder("tree/sub", 0700);
  File("tree/sub/deep", 0600);
  fs::create_symlink(At("outside/secret"), At("tree/link-to-secret"));
  fs::create_symlink(At("outside"), At("tree/sub/link-to-outside"));
  fs::create_symlink(At("tree"), At("tree/sub/loop"));  // a link back into the tree
  ASSERT_TRUE(AddOthersReadWrite(At("tree").c_str()));
  EXPECT_EQ(Mode(At("tree")), 0757u);
  EXPECT_EQ(Mode(At("tree/file")), 0646u);
  EXPECT_EQ(Mode(At("tree/sub")), 0706u);
  EXPECT_EQ(Mode(At("tree/sub/deep")), 0606u);
  EXPECT_EQ(Mode(At("outside")), 0700u);
  EXPECT_EQ(Mode(At("outside/secret")), 0600u);
  // Already shared: true at once, nothing changes.
  chmod(At("tree/file").c_str(), 0600);
  EXPECT_TRUE(AddOthersReadWrite(At("tree").c_str()));
  EXPECT_EQ(Mode(At("tree/file")), 0600u);
  EXPECT_FALSE(AddOthersReadWrite(At("missing").c_str()));
  EXPECT_FALSE(AddOthersReadWrite(nullptr));
}

TEST_F(PermissionsTest, WideningStaysOnItsDevice) {
  Folder("tree", 0755);
  File("tree/file", 0644);
  OtherDevice other(At("tree/mounted"));
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  chmod(At("tree/mounted").c_str(), 0700);
  File("tree/mounted/inner", 0600);
  ASSERT_TRUE(AddOthersReadWrite(At("tree").c_str()));
  EXPECT_EQ(Mode(At("tree/file")), 0646u);
  EXPECT_EQ(Mode(At("tree/mounted/inner")), 0600u);
}

TEST_F(PermissionsTest, ASingleFile) {
  File("alone", 0640);
  EXPECT_TRUE(AddOthersReadWrite(At("alone").c_str()));
  EXPECT_EQ(Mode(At("alone")), 0646u);
}

TEST(FileCreationMask, NewItemsAreNotWritableByOthers) {
  const mode_t before = umask(0);
  ClearFileCreationMask();
  const mode_t now = umask(before);
  EXPECT_EQ(now, 022u);
}

}  // namespace
