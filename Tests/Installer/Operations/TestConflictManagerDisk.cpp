// The POSIX disk of the conflict manager on a real folder tree: what one look at a path says, where new
// objects land when their folders are spelt in other letter case, and what it does with folders others
// can write and with objects swapped in after it made them.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "ConflictTestSupport.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"

using ConflictTest::TempTree;

namespace {

// The base class's answer: its two calls, one after the other.
class TwoCallDisk : public ConflictManagerDisk {};

std::string CopyProgram(const TempTree& tree, const char* from, const std::string& relative) {
  const std::string to = tree.Path(relative);
  const std::string command = std::string("cp ") + from + " '" + to + "'";
  return system(command.c_str()) == 0 ? to : std::string();
}

}  // namespace

// One look answers what the two questions answer, for every kind of object, in either spelling; a name
// is taken wherever something is there.
TEST(ConflictManagerDisk, OneLookSaysWhatIsThereAndWhetherItIsLocked) {
  TempTree tree;
  tree.MakeFolder("Data");
  tree.WriteFile("Data/File.txt", "x");
  ASSERT_EQ(symlink("File.txt", tree.Path("Data/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", tree.Path("Data/dangling").c_str()), 0);
  const std::string program = CopyProgram(tree, "/bin/sleep", "Data/Running");
  ASSERT_FALSE(program.empty());
  pid_t running = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  // posix_spawn returns once the program runs: its file cannot be opened for writing from then on.
  ASSERT_EQ(posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);

  struct Case {
    const char* path;
    uint32_t type;
    bool locked;
  };
  const Case cases[] = {
      {"Data/File.txt", 1, false}, {"DATA/file.TXT", 1, false}, {"Data/missing", 0, false},
      {"Missing/File.txt", 0, false}, {"Data/File.txt/below", 0, false}, {"Data", 2, false},
      {"data", 2, false}, {"Data/link", 1, false}, {"Data/dangling", 1, false},
      {"Data/Running", 1, true}, {"data/running", 1, true},
  };
  TwoCallDisk twoCalls;
  for (const Case& c : cases) {
    const std::string path = ToInstallerPath(tree.Path(c.path));
    bool locked = !c.locked;
    EXPECT_EQ(ConflictManagerDisk::Posix().GetPathTypeAndLock(path, locked), c.type) << c.path;
    EXPECT_EQ(locked, c.locked) << c.path;
    EXPECT_EQ(ConflictManagerDisk::Posix().IsNameTaken(path), c.type != 0) << c.path;
    bool twoCallsLocked = !c.locked;
    EXPECT_EQ(twoCalls.GetPathTypeAndLock(path, twoCallsLocked), twoCalls.GetPathType(path)) << c.path;
    EXPECT_EQ(twoCallsLocked, twoCalls.GetPathType(path) == 1 && twoCalls.IsLocked(path)) << c.path;
    EXPECT_EQ(twoCallsLocked, c.locked) << c.path;
  }
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
}

// A new object goes into its folder as spelt, or into the folder that matches it ignoring case; a name
// already taken (a dangling link included) is never opened or replaced; a case lookup right after the
// creation finds the new object.
TEST(ConflictManagerDisk, NewObjectsLandInTheFolderThatMatchesTheirSpelling) {
  TempTree tree;
  tree.MakeFolder("Data");
  tree.WriteFile("Data/taken", "keep");
  ASSERT_EQ(symlink("nowhere", tree.Path("Data/planted").c_str()), 0);
  ConflictManagerDisk& disk = ConflictManagerDisk::Posix();
  struct Case {
    const char* path;
    bool folder;
    ConflictManagerDisk::Result result;
    const char* lands;  // where it is on the disk afterwards (nullptr: nothing new)
  };
  const Case cases[] = {
      {"Data/a.temp", false, ConflictManagerDisk::kDone, "Data/a.temp"},
      {"DATA/b.temp", false, ConflictManagerDisk::kDone, "Data/b.temp"},
      {"data/Sub.temp", true, ConflictManagerDisk::kDone, "Data/Sub.temp"},
      {"DATA/SUB.TEMP/c.temp", false, ConflictManagerDisk::kDone, "Data/Sub.temp/c.temp"},
      {"Data/taken", false, ConflictManagerDisk::kExists, nullptr},
      {"data/planted", false, ConflictManagerDisk::kExists, nullptr},
      {"data/planted", true, ConflictManagerDisk::kExists, nullptr},
      {"Missing/d.temp", false, ConflictManagerDisk::kFailed, nullptr},
      {"Data/taken/e.temp", true, ConflictManagerDisk::kFailed, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = ToInstallerPath(tree.Path(c.path));
    EXPECT_EQ(c.folder ? disk.CreateFolder(path, false) : disk.CreateEmptyFile(path), c.result) << c.path;
    if (c.lands == nullptr) continue;
    EXPECT_TRUE(tree.Exists(c.lands)) << c.path;
    // The file layer's folder index took the new name in: the other spelling finds it at once.
    std::string upper = tree.Path(c.lands);
    for (size_t i = tree.root().size(); i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    EXPECT_EQ(Kestrune::File::GetPathType(upper.c_str()), c.folder ? 2u : 1u) << c.path;
  }
  EXPECT_EQ(tree.Read("Data/taken"), "keep");
  EXPECT_FALSE(tree.Exists("nowhere"));
  EXPECT_FALSE(tree.Exists("Data/nowhere"));
  EXPECT_EQ(tree.Snapshot(), (std::map<std::string, std::string>{{"Data", "D"},
                                                                 {"Data/a.temp", ""},
                                                                 {"Data/b.temp", ""},
                                                                 {"Data/Sub.temp", "D"},
                                                                 {"Data/Sub.temp/c.temp", ""},
                                                                 {"Data/taken", "keep"},
                                                                 {"Data/planted", "L:nowhere"}}));
}

// A folder the disk made is renamed aside and another put in its place holding a link at the name of
// a file made in it, and a file it made is replaced by a link: what is written goes into the disk's own
// objects, a move or removal of a name that no longer holds what the disk made there is refused, and
// the file the links point to is never touched.
TEST(ConflictManagerDisk, WhatIsSwappedInAfterwardsIsNeverWrittenMovedOrRemoved) {
  TempTree tree;
  tree.MakeFolder("Game");
  tree.WriteFile("secret", "secret");
  ConflictManagerDisk& disk = ConflictManagerDisk::Posix();
  const auto at = [&](const char* relative) { return ToInstallerPath(tree.Path(relative)); };
  ASSERT_EQ(disk.CreateFolder(at("Game/Docs.temp"), true), ConflictManagerDisk::kDone);
  ASSERT_EQ(disk.CreateEmptyFile(at("Game/Docs.temp/a.temp")), ConflictManagerDisk::kDone);
  ASSERT_EQ(disk.CreateEmptyFile(at("Game/b.temp")), ConflictManagerDisk::kDone);
  ASSERT_EQ(rename(tree.Path("Game/Docs.temp").c_str(), tree.Path("Game/Docs.aside").c_str()), 0);
  tree.MakeFolder("Game/Docs.temp");
  ASSERT_EQ(symlink(tree.Path("secret").c_str(), tree.Path("Game/Docs.temp/a.temp").c_str()), 0);
  ASSERT_EQ(unlink(tree.Path("Game/b.temp").c_str()), 0);
  ASSERT_EQ(symlink(tree.Path("secret").c_str(), tree.Path("Game/b.temp").c_str()), 0);

  const int fd = disk.OpenForWriting(at("Game/Docs.temp/a.temp"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(disk.OpenForWriting(at("Game/b.temp")), -1);
  EXPECT_EQ(disk.Move(at("Game/Docs.temp/a.temp"), at("Game/Docs.temp/a")), ConflictManagerDisk::kDone);
  EXPECT_EQ(disk.Move(at("Game/Docs.temp"), at("Game/Docs")), ConflictManagerDisk::kReplaced);
  EXPECT_EQ(disk.Move(at("Game/b.temp"), at("Game/b")), ConflictManagerDisk::kReplaced);
  EXPECT_FALSE(disk.RemoveFolder(at("Game/Docs.temp")));
  EXPECT_FALSE(disk.DeleteFile(at("Game/b.temp")));
  EXPECT_EQ(tree.Read("secret"), "secret");
  EXPECT_EQ(tree.Snapshot(), (std::map<std::string, std::string>{{"Game", "D"},
                                                                 {"Game/Docs.aside", "D"},
                                                                 {"Game/Docs.aside/a", "new"},
                                                                 {"Game/Docs.temp", "D"},
                                                                 {"Game/Docs.temp/a.temp", "L:" + tree.Path("secret")},
                                                                 {"Game/b.temp", "L:" + tree.Path("secret")},
                                                                 {"secret", "secret"}}));
  // The disk's own objects still go by their names in its held folder.
  EXPECT_TRUE(disk.DeleteFile(at("Game/Docs.temp/a")));
  EXPECT_FALSE(tree.Exists("Game/Docs.aside/a"));
  disk.ForgetObjects();
}

// Whether the install may write in a folder: the user's or root's, written by others only when sticky,
// by its group only when sticky, set-group-id or the owner's own; a link on the way only when nobody
// else can have made it. A refused folder gets nothing made in it, and a folder below it is refused in
// its name.
TEST(ConflictManagerDisk, FoldersOfAnotherUserOrOpenToOthersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the test runs as root only";
  const passwd* nobody = getpwnam("nobody");
  const group* games = getgrnam("games");
  if (nobody == nullptr || games == nullptr) GTEST_SKIP() << "no user nobody or group games";
  TempTree tree;
  chmod(tree.root().c_str(), 0755);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"own", 0755, 0, 0, nullptr},
      {"others", 0755, nobody->pw_uid, 0, "belongs to another user"},
      {"open", 0777, 0, 0, "can be written by every user"},
      {"sticky", 01777, 0, 0, nullptr},
      {"group", 0775, 0, games->gr_gid, "can be written by its group"},
      {"shared", 02775, 0, games->gr_gid, nullptr},
      {"owners-group", 0775, 0, 0, nullptr},
  };
  ConflictManagerDisk& disk = ConflictManagerDisk::Posix();
  for (const Case& c : cases) {
    tree.MakeFolder(c.name);
    ASSERT_EQ(chown(tree.Path(c.name).c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(tree.Path(c.name).c_str(), c.mode), 0);
    const std::string below = std::string(c.name) + "/below";
    tree.MakeFolder(below);
    std::string refused;
    EXPECT_EQ(disk.CheckFolder(ToInstallerPath(tree.Path(below)), &refused), c.refusal == nullptr) << c.name;
    const ConflictManagerDisk::Result made = disk.CreateEmptyFile(ToInstallerPath(tree.Path(below + "/a.temp")));
    if (c.refusal == nullptr) {
      EXPECT_EQ(made, ConflictManagerDisk::kDone) << c.name;
      continue;
    }
    EXPECT_EQ(made, ConflictManagerDisk::kFailed) << c.name;
    EXPECT_FALSE(tree.Exists(below + "/a.temp")) << c.name;
    // The folder named is the refused one, not the one asked about below it.
    EXPECT_EQ(refused.rfind("\"" + tree.Path(c.name) + "\" " + c.refusal, 0), 0u) << refused;
  }
  // Links on the way: root's own in a folder of root's is followed, another user's is not.
  tree.MakeFolder("target");
  ASSERT_EQ(symlink(tree.Path("target").c_str(), tree.Path("own/link").c_str()), 0);
  ASSERT_EQ(symlink(tree.Path("target").c_str(), tree.Path("own/planted").c_str()), 0);
  ASSERT_EQ(lchown(tree.Path("own/planted").c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
  std::string refused;
  EXPECT_TRUE(disk.CheckFolder(ToInstallerPath(tree.Path("own/link")), &refused)) << refused;
  EXPECT_FALSE(disk.CheckFolder(ToInstallerPath(tree.Path("own/planted")), &refused));
  EXPECT_EQ(refused, "\"" + tree.Path("own/planted") +
                         "\" is a symbolic link that another user may have made or may change");
  disk.ForgetObjects();
}
