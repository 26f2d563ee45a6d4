/*
 * Exercises the installer's path, registry, tree-listing, disk-space and install-location
 * functions against real files in a temporary folder. The tests build a tree with Put, pass its
 * paths in backslash form through Win, and check the disk through At. Product data, localisation
 * entries and the free-space query are shared by the whole process, so TearDown resets them after
 * each test. Functions that keep their first answer for the life of the process run inside
 * EXPECT_EXIT, where each child starts without one and reports success as exit code 0.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/InstallPaths.h"
#include "Foundation/SymbolTable.h"
#include "Installer/Foundation/OtherDevice.h"
#include "Shared/SRegCompat/PreferenceHome.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;

// Only the separators change: "/tmp/a" becomes "\tmp\a", and backslashes already there stay. The
// path is taken by value, so the caller's string is not altered.
std::string InstallerForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

class InstallPathsTest : public PreferenceHomeTest {
 protected:
  void TearDown() override {
    // Takes out the query that CheckDiskSpace installs. Left in place, it would go on answering
    // with g_fakeFree in later tests.
    SetFreeSpaceQueryForTesting(nullptr);
    GetInstallerProductData().Clear();
    GetInstallerLocalization().Clear();
    PreferenceHomeTest::TearDown();
  }
  // The whole result of At is converted, so name may use either separator.
  std::string Win(const std::string& name) const { return InstallerForm(At(name)); }
  // The parent folders come first because an ofstream creates a file but not its folders. The
  // stream is a temporary, so the byte is flushed and the file closed before the next statement
  // runs.
  void Put(const std::string& name) const {
    fs::create_directories(fs::path(At(name)).parent_path());
    std::ofstream(At(name)) << "x";
  }
};

// The path is cut after its last separator and slashes become backslashes. A bare file name has no
// folder part and gives an empty string, as null does.
TEST_F(InstallPathsTest, MakeInstallerPath) {
  EXPECT_EQ(MakeInstallerPath("/games/farreach/Game.app"), "\\games\\farreach\\");
  EXPECT_EQ(MakeInstallerPath("C\\Data\\x.VKA"), "C\\Data\\");
  EXPECT_EQ(MakeInstallerPath("file.txt"), "");
  EXPECT_EQ(MakeInstallerPath(nullptr), "");
}

// The lookup climbs until it meets a folder that exists. From "a/b/c/d/e" it drops e, d and c and
// returns "a/b/", with the closing separator; "a/b" exists already and comes back unchanged,
// without one.
TEST_F(InstallPathsTest, FindExistingParentFolder) {
  fs::create_directories(At("a/b"));
  Put("a/b/file");
  struct Case {
    std::string path;
    std::string expected;
  };
  // The result keeps the separator style of the input, as the Win case shows. A relative path with
  // no existing part ends up empty, whereas an absolute one can fall back to "/".
  const Case cases[] = {
      {At("a/b/c/d/e"), At("a/b/")},
      {At("a/b"), At("a/b")},
      {At("a/b/"), At("a/b/")},
      {At("a/b/file/x"), At("a/b/")},  // a file is no folder
      {Win("a/b/missing"), Win("a/b/")},
      {"/no-such-volume/x/y", "/"},
      {"relative/missing/path", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindExistingParentFolder(c.path.c_str()), c.expected) << c.path;
}

// Letter case and a closing separator on the folder make no difference, but the match has to end
// at a separator: "\Games\FarreachOther" begins with "\Games\Farreach" and is still outside it. An
// empty folder contains nothing.
TEST_F(InstallPathsTest, IsPathInFolder) {
  struct Case {
    const char* path;
    const char* folder;
    // When set, the path must go on past the folder's separator, so "\Games\Farreach\" is refused
    // and "\Games\Farreach\x" accepted.
    bool longer;
    bool inside;
  };
  const Case cases[] = {
      {"\\Games\\Farreach\\Data", "\\Games\\Farreach", false, true},
      {"\\games\\FARREACH\\Data", "\\Games\\Farreach\\", false, true},
      {"\\Games\\Farreach", "\\Games\\Farreach", false, false},      // its own path without separator
      {"\\Games\\Farreach\\", "\\Games\\Farreach", false, true},
      {"\\Games\\Farreach\\", "\\Games\\Farreach", true, false},     // not longer than the folder
      {"\\Games\\Farreach\\x", "\\Games\\Farreach", true, true},
      {"\\Games\\FarreachOther\\x", "\\Games\\Farreach", false, false},
      {"\\Games", "", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPathInFolder(c.path, c.folder, c.longer), c.inside) << c.path << " in " << c.folder;
  // The same two rules hold here: "\system" matches whatever its letter case, while "\SystemX"
  // merely shares its first letters with the system folder.
  EXPECT_TRUE(IsPathInSystemFolder("\\system\\Library\\x"));
  EXPECT_FALSE(IsPathInSystemFolder("\\SystemX\\x"));
}

// The text is split at its last separator, whichever kind that is: "A\B/C" gives "A\B" and "C". If
// either side would be empty, as with "Trailing\" or "\Leading", the whole text becomes the key
// and the value stays empty.
TEST_F(InstallPathsTest, SplitRegistryValuePath) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"Lands of Farreach\\InstallPath", "Lands of Farreach", "InstallPath"},
      {"A/B\\C", "A/B", "C"},
      {"A\\B/C", "A\\B", "C"},
      {"NoSeparator", "NoSeparator", ""},
      {"Trailing\\", "Trailing\\", ""},
      {"\\Leading", "\\Leading", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto [key, value] = SplitRegistryValuePath(c.text);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(InstallPathsTest, InstallPathFromRegistry) {
  fs::create_directories(At("Games/Farreach.app"));
  fs::create_directories(At("Games/Plain"));
  ASSERT_TRUE(SRegSaveAlias("Lands", "InstallPath", 4, At("Games/Farreach.app").c_str()));
  ASSERT_TRUE(SRegSaveAlias("Lands", "GamePath", 4, At("Games/Farreach.app").c_str()));
  // An alias comes back as the real path of its target, so the expectation is built from the
  // canonical folder. A stored text comes back as it was written, which is why that check further
  // down uses Win instead.
  const std::string canonical = InstallerForm(fs::canonical(At("Games")).string());
  // An alias to a bundle stands for its folder only for "InstallPath".
  EXPECT_EQ(GetInstallPathFromRegistry("Lands", "InstallPath", 4), canonical + "\\");
  // Same target as above under another value name: the bundle itself is kept and gets a closing
  // separator like any folder.
  EXPECT_EQ(GetInstallPathFromRegistry("Lands", "GamePath", 4), canonical + "\\Farreach.app\\");
  EXPECT_EQ(GetInstallPathFromRegistryPath("Lands\\InstallPath", 4), canonical + "\\");
  // An alias that no longer resolves falls back to a stored text (here there is none).
  ASSERT_TRUE(SRegSaveData("Lands", "Broken", 4, "KAL1junk", 8));
  EXPECT_EQ(GetInstallPathFromRegistry("Lands", "Broken", 4), "");
  // A stored text that exists.
  ASSERT_TRUE(SRegSaveString("Text", "InstallPath", 4, At("Games/Plain").c_str()));
  // The text was stored without a closing separator; the lookup adds it.
  EXPECT_EQ(GetInstallPathFromRegistry("Text", "InstallPath", 4), Win("Games/Plain\\"));
  ASSERT_TRUE(SRegSaveString("Text", "Missing", 4, At("Games/Nothing").c_str()));
  // A text naming a folder that does not exist and a value that was never stored give the same
  // empty answer, so callers cannot tell them apart.
  EXPECT_EQ(GetInstallPathFromRegistry("Text", "Missing", 4), "");
  EXPECT_EQ(GetInstallPathFromRegistry("Text", "Absent", 4), "");
}

TEST_F(InstallPathsTest, ListAndDeleteByExtension) {
  // root: a.temp A.TEMP keep.txt | one/: b.temp | one/deep/: c.temp | two/: d.temp
  Put("tree/a.temp");
  Put("tree/A.TEMP");
  Put("tree/keep.txt");
  Put("tree/one/b.temp");
  Put("tree/one/deep/c.temp");
  Put("tree/two/d.temp");
  Put("outside/secret.temp");
  // Both links lead out of the tree, one to a folder and one to a file whose name has the
  // extension being deleted. Following either would reach secret.temp.
  fs::create_symlink(At("outside"), At("tree/link"));
  fs::create_symlink(At("outside/secret.temp"), At("tree/file-link.temp"));

  std::vector<std::string> files, folders;
  // The limit counts the starting folder as a level: tree, one and one\deep make three, so 3 is
  // just enough for a complete listing.
  EXPECT_TRUE(ListFolderTree(Win("tree"), files, folders, 3));
  EXPECT_EQ(folders.size(), 3u);  // one, two, one\deep; the link is listed as a file, never entered
  for (const std::string& f : files) EXPECT_EQ(f.find("secret"), std::string::npos) << f;
  files.clear();
  folders.clear();
  // False tells the caller that the listing is incomplete.
  EXPECT_FALSE(ListFolderTree(Win("tree"), files, folders, 0));
  EXPECT_FALSE(ListFolderTree(Win("tree"), files, folders, 2));  // one\deep lies at the limit

  EXPECT_EQ(DeleteFilesWithExtension(Win("tree"), "temp", 6).code, StatusOk);
  EXPECT_FALSE(fs::exists(At("tree/a.temp")));
  EXPECT_TRUE(fs::exists(At("tree/A.TEMP")));  // letter case matters
  EXPECT_TRUE(fs::exists(At("tree/keep.txt")));
  EXPECT_FALSE(fs::exists(At("tree/one/b.temp")));
  EXPECT_FALSE(fs::exists(At("tree/one/deep/c.temp")));
  EXPECT_FALSE(fs::exists(At("tree/two/d.temp")));
  EXPECT_TRUE(fs::exists(At("outside/secret.temp")));  // neither through the folder link nor the file link
  // is_symlink looks at the link itself, whereas exists would follow it. The link is deleted
  // because its own name ends in .temp; its target stays.
  EXPECT_FALSE(fs::is_symlink(At("tree/file-link.temp")));
}

TEST_F(InstallPathsTest, DeletionStaysOnItsDevice) {
  Put("tree/a.temp");
  // Declared inside the test, so it is unmounted before TearDown removes the temporary folder.
  OtherDevice other(At("tree/mounted"));
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Written after mounting so that it lands on the tmpfs. Put there earlier, it would be hidden
  // beneath the mount and on the tree's own device.
  Put("tree/mounted/b.temp");
  std::vector<std::string> files, folders;
  // Leaving out the mounted folder does not make the listing incomplete: the result is still true,
  // though the folder is missing from folders.
  EXPECT_TRUE(ListFolderTree(Win("tree"), files, folders, 6));
  EXPECT_TRUE(folders.empty());
  DeleteFilesWithExtension(Win("tree"), "temp", 6);
  EXPECT_FALSE(fs::exists(At("tree/a.temp")));
  EXPECT_TRUE(fs::exists(At("tree/mounted/b.temp")));
}

TEST_F(InstallPathsTest, DeletionStopsWhereTheListingStops) {
  Put("tree/one/deep/c.temp");
  Put("tree/two/d.temp");
  Put("tree/z.temp");
  // A limit of 2 covers tree and the folders directly in it. one\deep would be the third level, so
  // c.temp stays, while z.temp is still deleted although the listing is cut short.
  DeleteFilesWithExtension(Win("tree"), "temp", 2);
  EXPECT_FALSE(fs::exists(At("tree/z.temp")));
  EXPECT_TRUE(fs::exists(At("tree/one/deep/c.temp")));
}

// Free bytes that FakeFree reports for every path. It is read at each call, so a test can change
// it without installing the query again.
uint64_t g_fakeFree = 0;
uint64_t FakeFree(const char*) { return g_fakeFree; }

TEST_F(InstallPathsTest, CheckDiskSpace) {
  SetFreeSpaceQueryForTesting(FakeFree);
  // Exactly as much free space as needed is enough. With one byte less the check fails, and the
  // action's detail carries the shortfall: 41943040 - 41943039 = 1.
  g_fakeFree = 41943040;
  EXPECT_EQ(CheckDiskSpace(Win("x/y").c_str(), "Disk", "{DiskIsTooFullFor%s}", 41943040).code, StatusOk);
  g_fakeFree = 41943039;
  InstallerStatus status = CheckDiskSpace(Win("x/y").c_str(), "Disk", "{DiskIsTooFullFor%s}", 41943040);
  EXPECT_EQ(status.code, StatusError);
  EXPECT_EQ(status.action.code, kActionDiskSpace);
  EXPECT_EQ(std::string(status.action.detail.c_str()), "1");
  // The key is the text between the braces. With an entry defined, the message is built from it,
  // and its first %s becomes the disk's name.
  GetInstallerLocalization().Define("CertainDiskHas%sButNeeds%sToInstall%s", "%s: %s free, %s needed");
  status = CheckDiskSpace(Win("x").c_str(), "Disk", "{CertainDiskHas%sButNeeds%sToInstall%s}", 41943041);
  EXPECT_EQ(status.message.rfind("Disk: ", 0), 0u) << status.message;
  // Now 41943041 bytes are needed and 41943039 are free, so 2 are missing.
  EXPECT_EQ(std::string(status.action.detail.c_str()), "2");
}

TEST_F(InstallPathsTest, ReplaceFileExtensionAndNames) {
  std::string path = "\\Sounds\\Click.WAV";
  // The old extension matches whatever its letter case, so "WAV" is replaced. The second call
  // finds "ogg" instead of "wav" and leaves the path alone.
  ReplaceFileExtension(path, "wav", "ogg");
  EXPECT_EQ(path, "\\Sounds\\Click.ogg");
  ReplaceFileExtension(path, "wav", "mp3");
  EXPECT_EQ(path, "\\Sounds\\Click.ogg");
  EXPECT_STREQ(GetGameApplicationName(), "Lands of Farreach.app");
}

TEST_F(InstallPathsTest, ArchiveDisplayNames) {
  EXPECT_EQ(GetArchiveDisplayName(0), "<any>");
  EXPECT_EQ(GetArchiveDisplayName(0x1234), "<unknown>");  // not an open archive
}

TEST_F(InstallPathsTest, StoreGameInstallPath) {
  fs::create_directories(At("Games/Farreach"));
  fs::create_directories(At("Games/Farreach/Lands of Farreach Launcher.app"));
  // A folder that does not exist is refused.
  EXPECT_FALSE(StoreGameInstallPath(Win("Games/Missing/")));
  ASSERT_TRUE(StoreGameInstallPath(Win("Games/Farreach/")));
  EXPECT_TRUE(fs::exists(At("shared/Kestrune/com.kestrune.Lands of Farreach.prefs")));
  // The lookups below come after a reset, so they rest on what was saved and not on what the store
  // call left in memory.
  SRegResetForTesting();
  const std::string canonical = InstallerForm(fs::canonical(At("Games/Farreach")).string());
  // One store call writes two values: InstallPath leads to the game's folder and GamePath to the
  // launcher bundle in it.
  EXPECT_EQ(GetInstallPathFromRegistry("Lands of Farreach", "InstallPath", 4), canonical + "\\");
  EXPECT_EQ(GetInstallPathFromRegistry("Lands of Farreach", "GamePath", 4),
            canonical + "\\Lands of Farreach Launcher.app\\");
}

// The user renamed the game's folder, then moved it into another folder: the stored install path
// still finds it (by its alias), as the patch run's lookup of the install folder asks. A new folder at
// the old name is not taken for it.
TEST_F(InstallPathsTest, AMovedGameFolderIsFoundAgainFromItsAlias) {
  fs::create_directories(At("Games/Farreach/Lands of Farreach Launcher.app"));
  ASSERT_TRUE(StoreGameInstallPath(Win("Games/Farreach/")));
  const struct {
    const char* to;
    bool newFolderAtTheOldName;
  } moves[] = {{"Games/Farreach Renamed", false}, {"Other/Farreach", true}};
  // Where the folder is now. The second move starts from the first one's target, not from the
  // original place.
  std::string from = "Games/Farreach";
  for (const auto& move : moves) {
    SCOPED_TRACE(move.to);
    // rename does not create folders, and "Other" does not exist yet.
    fs::create_directories(fs::path(At(move.to)).parent_path());
    fs::rename(At(from), At(move.to));
    // A decoy at the path first stored. A lookup that went by path alone would return it instead
    // of Other/Farreach.
    if (move.newFolderAtTheOldName) fs::create_directories(At("Games/Farreach"));
    from = move.to;
    SRegResetForTesting();
    const std::string canonical = InstallerForm(fs::canonical(At(move.to)).string());
    EXPECT_EQ(GetInstallPathFromRegistry("Lands of Farreach", "InstallPath", 4), canonical + "\\");
  }
}

TEST_F(InstallPathsTest, OnceOnlyCachesInAChildProcess) {
  Put("one/Data/tessar.VKA");
  Put("one/Data/tessar-3.VKA");
  Put("two/Data/brumil.VKA");
  // The second call asks about another folder and still gets 2, the answer kept from the first.
  // This process has not called the function itself, so the later children start with nothing
  // kept.
  EXPECT_EXIT(
      {
        const int first = CountBaseDataArchives(Win("one/").c_str());
        const int second = CountBaseDataArchives(Win("two/").c_str());
        _exit(first == 2 && second == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The result is not a count of the files present: two/ holds the single archive brumil.VKA and
  // gives 4, while a folder that is missing gives 1.
  EXPECT_EXIT(_exit(CountBaseDataArchives(Win("two/").c_str()) == 4 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(CountBaseDataArchives(Win("none/").c_str()) == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // The product's base has to exist to be accepted, as the last check shows with "missing\".
  fs::create_directories(At("base"));
  EXPECT_EXIT(
      {
        GetInstallerProductData().Define("MacOS_BaseInstallLocation", Win("base\\").c_str());
        GetInstallerProductData().Define("AppendToInstallLocation", "Lands of Farreach");
        const bool base = GetBaseInstallLocation() == Win("base\\");
        const bool again = GetBaseInstallLocation() == Win("base\\");
        const bool full = GetDefaultInstallLocation() == Win("base\\Lands of Farreach\\");
        // The probe folder is gone again.
        int entries = 0;
        for (const auto& e : fs::directory_iterator(At("base"))) {
          (void)e;
          // Counts what the location functions left in the base folder; a single entry fails the
          // check.
          ++entries;
        }
        _exit(base && again && full && entries == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        // A candidate that cannot hold a folder is refused; some later candidate is taken.
        GetInstallerProductData().Define("MacOS_BaseInstallLocation", Win("missing\\").c_str());
        _exit(GetBaseInstallLocation() != Win("missing\\") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a usable base of the product's, root installs below /opt and a user below ~/Games, which is
// made when missing; nothing is made or probed at the top of the file system, and a base of the
// product's that is a place installs never go (the top, the home folder itself) is not taken.
TEST_F(InstallPathsTest, DefaultBaseLocationForRootAndForAUser) {
  const auto topEntries = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/")) names.push_back(e.path());
    return names;
  };
  // Taken before any location is computed and compared after the last one, so anything left at the
  // top by a probe shows up.
  const std::vector<std::string> top = topEntries();
  fs::create_directories(At("user-home"));
  chmod(fs::path(At("user-home")).parent_path().c_str(), 0755);  // the user reaches its home
  // The empty text defines no base at all, and "home" is a marker that the child replaces with the
  // path of user-home.
  for (const char* base : {"", "\\", "home"}) {
    EXPECT_EXIT(
        {
          setenv("HOME", At("user-home").c_str(), 1);
          if (*base != '\0') {
            const std::string given = std::string(base) == "home" ? Win("user-home\\") : std::string(base);
            GetInstallerProductData().Define("MacOS_BaseInstallLocation", given.c_str());
          }
          if (geteuid() == 0) {
            // A user's run first, in a child of its own: the location is computed once per process.
            const pid_t child = fork();
            if (child == 0) {
              // The home is handed to nobody while the process is still root. The group has to
              // change before the user, because after setuid the process may no longer set its
              // group.
              const passwd* nobody = getpwnam("nobody");
              if (nobody == nullptr || chown(At("user-home").c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
                  setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(3);
              _exit(GetBaseInstallLocation() == Win("user-home/Games\\") ? 0 : 4);
            }
            int status = 0;
            waitpid(child, &status, 0);
            // The inner child's code is passed on with 10 added: 13 means that giving up root
            // failed, 14 that the user got the wrong location.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(10 + WEXITSTATUS(status));
            // The forked child computed the location in its own memory, so this process still
            // computes it afresh, as root.
            if (GetBaseInstallLocation() != "\\opt\\" || !fs::is_directory("/opt")) _exit(1);
          } else if (GetBaseInstallLocation() != Win("user-home/Games\\")) {
            _exit(2);
          }
          struct stat info {};
          _exit(stat(At("user-home/Games").c_str(), &info) == 0 && (info.st_mode & 07777) == 0755 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "")
        << "product base \"" << base << "\"";
    // The next base has to start without Games, so that its creation and mode are tested again.
    fs::remove_all(At("user-home/Games"));
  }
  EXPECT_EQ(topEntries(), top);
}

}  // namespace
