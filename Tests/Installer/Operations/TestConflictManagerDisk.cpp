// The POSIX disk of the conflict manager on a real folder tree: what one look at a path says, and where
// new objects land when their folders are spelt in other letter case.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
