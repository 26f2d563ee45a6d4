// The conflict manager's records: the transition table of every registration over every state, passes
// and working paths, queries, the change summary and the failure statuses, over a real folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "ConflictTestSupport.h"
#include "Foundation/Random.h"
#include "Foundation/StringUtils.h"
#include "Operations/ConflictManager.h"

namespace {

using CM = ConflictManager;
using ConflictTest::TempTree;

// Turns a native path into the backslash spelling that GetObject and the dump use. Registrations
// accept either spelling, so the tests pass native paths to them and use Key for lookups and for
// the text they expect back.
std::string Key(const std::string& native) { return ToInstallerPath(native); }

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail. An empty tail matches any text, so table rows with "" rest on their status code
// alone.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The empty message selects the built-in wording; a message of its own would replace it, as
// FolderConflictResolutions checks with "Mine".
ConflictResolution Resolution(ConflictResolution::Type type) { return ConflictResolution{type, std::string()}; }

// Each test gets a new fixture, so no records or files carry over from one test to another. The
// two resolutions are members because registrations take them by pointer, and the addresses stay
// valid for the whole test body.
class ConflictManagerRecords : public ::testing::Test {
 protected:
  // A fixed seed gives each test the same sequence of random numbers, whichever tests ran before
  // it.
  void SetUp() override { SetRandomNumberState(12345); }

  // The pass goes in twice: GetObject needs it for the lookup, and the record's states are indexed
  // by pass number, so pass 1 is states[1]. Asking may itself create the record, which is then
  // made from the disk as it is at that moment. Create files before the first query of their path.
  CM::ObjectState StateOf(uint32_t pass, const std::string& native) {
    CM::Object* object = manager.GetObject(pass, Key(native));
    return object->states[pass].state;
  }

  TempTree tree;
  CM manager;
  ConflictResolution replace = Resolution(ConflictResolution::replace);
  ConflictResolution overlay = Resolution(ConflictResolution::overlay_folders);
};

// Brings the object at relative path "x" to the given state in pass 1, by the disk and registrations.
void Prepare(CM& manager, const TempTree& tree, CM::ObjectState state, const ConflictResolution& replace,
             const ConflictResolution& overlay) {
  // In the cases below the disk is written before the registration, since a record takes its
  // starting point from the disk at the first mention of its path.
  const std::string p = tree.Path("x");
  switch (state) {
    // An empty tree already gives this state.
    case CM::nothingIsHere:
      break;
    case CM::fileWillBeRemoved:
      tree.WriteFile("x", "old");
      manager.DeleteFile(1, p);
      break;
    case CM::fileWillBeCreated:
      manager.AddFile(1, p, &UninstallInfo::Normal, &replace, false);
      break;
    case CM::fileWillBeReplacedByFile:
      tree.WriteFile("x", "old");
      manager.AddFile(1, p, &UninstallInfo::Normal, &replace, false);
      break;
    // Two registrations are needed. AddFolder over a file that is still there is refused with code
    // 3, so the file has to be deleted in the same pass first.
    case CM::fileWillBeReplacedByFolder:
      tree.WriteFile("x", "old");
      manager.DeleteFile(1, p);
      manager.AddFolder(1, p, &UninstallInfo::Normal, &overlay, false, true);
      break;
    case CM::fileIsHere:
      tree.WriteFile("x", "old");
      break;
    case CM::folderWillBeRemoved:
      tree.MakeFolder("x");
      manager.DeleteFolder(1, p);
      break;
    case CM::folderWillBeCreated:
      manager.AddFolder(1, p, &UninstallInfo::Normal, &overlay, false, true);
      break;
    // The mirror image of the file replaced by a folder: AddFile over an existing folder is
    // refused, so DeleteFolder must come first.
    case CM::folderWillBeReplacedByFile:
      tree.MakeFolder("x");
      manager.DeleteFolder(1, p);
      manager.AddFile(1, p, &UninstallInfo::Normal, &replace, false);
      break;
    case CM::folderIsHere:
      tree.MakeFolder("x");
      break;
  }
}

// The failure trace prints these as numbers, from 0 for AddFile to 3 for DeleteFolder.
enum class Op { AddFile, DeleteFile, AddFolder, DeleteFolder };

// One row: bring "x" to the state before, apply the operation once in pass 1, and compare the
// result with the rest. Rows with a code other than 0 have the same state before and after,
// because a refused registration must leave the record as it was.
struct Transition {
  CM::ObjectState before;
  Op op;
  CM::ObjectState after;
  // 0 is success, 2 a warning and 3 an error. Deleting what is not there, or is already going away
  // as the other kind, gives only the warning.
  int code;
  const char* tail;  // the end of the message; "" for success
};

// The whole transition table: every state against every registration.
const Transition kTransitions[] = {
    // AddFile
    {CM::nothingIsHere, Op::AddFile, CM::fileWillBeCreated, 0, ""},
    {CM::fileWillBeRemoved, Op::AddFile, CM::fileWillBeReplacedByFile, 0, ""},
    {CM::fileWillBeCreated, Op::AddFile, CM::fileWillBeCreated, 0, ""},
    {CM::fileWillBeReplacedByFile, Op::AddFile, CM::fileWillBeReplacedByFile, 0, ""},
    {CM::fileWillBeReplacedByFolder, Op::AddFile, CM::fileWillBeReplacedByFolder, 3, "(ConflictManager::AddFile)"},
    {CM::fileIsHere, Op::AddFile, CM::fileWillBeReplacedByFile, 0, ""},
    {CM::folderWillBeRemoved, Op::AddFile, CM::folderWillBeReplacedByFile, 0, ""},
    {CM::folderWillBeCreated, Op::AddFile, CM::folderWillBeCreated, 3, "(ConflictManager::AddFile)"},
    {CM::folderWillBeReplacedByFile, Op::AddFile, CM::folderWillBeReplacedByFile, 0, ""},
    {CM::folderIsHere, Op::AddFile, CM::folderIsHere, 3, "(ConflictManager::AddFile)"},
    // DeleteFile
    {CM::nothingIsHere, Op::DeleteFile, CM::nothingIsHere, 2, "(ConflictManager::DeleteFile/missing)"},
    {CM::fileWillBeRemoved, Op::DeleteFile, CM::fileWillBeRemoved, 0, ""},
    {CM::fileWillBeCreated, Op::DeleteFile, CM::fileWillBeCreated, 3, "in the same pass. <ContactTechSupport> (ConflictManager::DeleteFile)"},
    {CM::fileWillBeReplacedByFile, Op::DeleteFile, CM::fileWillBeReplacedByFile, 3, "in the same pass. <ContactTechSupport> (ConflictManager::DeleteFile)"},
    {CM::fileWillBeReplacedByFolder, Op::DeleteFile, CM::fileWillBeReplacedByFolder, 3, "(ConflictManager::DeleteFile/folder)"},
    {CM::fileIsHere, Op::DeleteFile, CM::fileWillBeRemoved, 0, ""},
    {CM::folderWillBeRemoved, Op::DeleteFile, CM::folderWillBeRemoved, 2, "(ConflictManager::DeleteFile/missing)"},
    {CM::folderWillBeCreated, Op::DeleteFile, CM::folderWillBeCreated, 3, "(ConflictManager::DeleteFile/folder)"},
    {CM::folderWillBeReplacedByFile, Op::DeleteFile, CM::folderWillBeReplacedByFile, 3, "in the same pass. <ContactTechSupport> (ConflictManager::DeleteFile)"},
    {CM::folderIsHere, Op::DeleteFile, CM::folderIsHere, 3, "(ConflictManager::DeleteFile/folder)"},
    // AddFolder (the folder column of CreateFoldersForPath; overlay keeps existing contents out of it)
    {CM::nothingIsHere, Op::AddFolder, CM::folderWillBeCreated, 0, ""},
    {CM::fileWillBeRemoved, Op::AddFolder, CM::fileWillBeReplacedByFolder, 0, ""},
    {CM::fileWillBeCreated, Op::AddFolder, CM::fileWillBeCreated, 3, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {CM::fileWillBeReplacedByFile, Op::AddFolder, CM::fileWillBeReplacedByFile, 3, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {CM::fileWillBeReplacedByFolder, Op::AddFolder, CM::fileWillBeReplacedByFolder, 0, ""},
    {CM::fileIsHere, Op::AddFolder, CM::fileIsHere, 3, "(ConflictManager::CreateFoldersForPath)"},
    {CM::folderWillBeRemoved, Op::AddFolder, CM::folderIsHere, 0, ""},
    {CM::folderWillBeCreated, Op::AddFolder, CM::folderWillBeCreated, 0, ""},
    {CM::folderWillBeReplacedByFile, Op::AddFolder, CM::folderWillBeReplacedByFile, 3, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {CM::folderIsHere, Op::AddFolder, CM::folderIsHere, 0, ""},
    // DeleteFolder
    {CM::nothingIsHere, Op::DeleteFolder, CM::nothingIsHere, 2, "(ConflictManager::DeleteFolder/missing)"},
    {CM::fileWillBeRemoved, Op::DeleteFolder, CM::fileWillBeRemoved, 2, "(ConflictManager::DeleteFolder/missing)"},
    {CM::fileWillBeCreated, Op::DeleteFolder, CM::fileWillBeCreated, 3, "(ConflictManager::DeleteFolder/file)"},
    {CM::fileWillBeReplacedByFile, Op::DeleteFolder, CM::fileWillBeReplacedByFile, 3, "(ConflictManager::DeleteFolder/file)"},
    {CM::fileWillBeReplacedByFolder, Op::DeleteFolder, CM::fileWillBeReplacedByFolder, 3, "in the same pass. <ContactTechSupport> (ConflictManager::DeleteFolder)"},
    {CM::fileIsHere, Op::DeleteFolder, CM::fileIsHere, 3, "(ConflictManager::DeleteFolder/file)"},
    {CM::folderWillBeRemoved, Op::DeleteFolder, CM::folderWillBeRemoved, 0, ""},
    {CM::folderWillBeCreated, Op::DeleteFolder, CM::folderWillBeCreated, 3, "in the same pass. <ContactTechSupport> (ConflictManager::DeleteFolder)"},
    {CM::folderWillBeReplacedByFile, Op::DeleteFolder, CM::folderWillBeReplacedByFile, 3, "(ConflictManager::DeleteFolder/file)"},
    {CM::folderIsHere, Op::DeleteFolder, CM::folderWillBeRemoved, 0, ""},
};

// Runs the 40 rows, ten states times four operations, each with a tree and manager of its own so
// that no row sees another's records. For example, folderWillBeRemoved with AddFolder: Prepare
// makes folder x and deletes it, and adding it again in pass 1 gives folderIsHere and not
// folderWillBeCreated, since the folder on disk is simply kept.
TEST_F(ConflictManagerRecords, TransitionTable) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(testing::Message() << "state " << t.before << " op " << static_cast<int>(t.op));
    TempTree local;
    CM cm;
    Prepare(cm, local, t.before, replace, overlay);
    const std::string p = local.Path("x");
    // Checks that Prepare reached the starting state, without which the rest of the row would
    // prove nothing. Being an ASSERT, a mismatch ends the whole test and not only this row.
    ASSERT_EQ(cm.GetObject(1, Key(p))->states[1].state, t.before);
    InstallerStatus status;
    switch (t.op) {
      case Op::AddFile:
        status = cm.AddFile(1, p, &UninstallInfo::Normal, &replace, false);
        break;
      case Op::DeleteFile:
        status = cm.DeleteFile(1, p);
        break;
      case Op::AddFolder:
        status = cm.AddFolder(1, p, &UninstallInfo::Normal, &overlay, false, true);
        break;
      case Op::DeleteFolder:
        status = cm.DeleteFolder(1, p);
        break;
    }
    EXPECT_EQ(status.code, t.code) << status.message;
    EXPECT_TRUE(EndsWith(status.message, t.tail)) << status.message;
    // Direct registrations carry no Action even when they fail. RegisterFile is the call that adds
    // one, as ReadOnlyFiles shows.
    EXPECT_EQ(status.action.code, kActionNone);
    // Compared for refused operations too, so a registration that reports an error but still
    // changes the record fails here.
    EXPECT_EQ(cm.GetObject(1, Key(p))->states[1].state, t.after);
  }
}

// Passes count from 1, and pass 0 stands for being outside any pass. All four registrations must
// refuse it with the same text, differing only in the method name at the end.
TEST_F(ConflictManagerRecords, RegistrationsOutsideAPassAreRefused) {
  const std::string p = tree.Path("a.txt");
  // The four calls run while this array is initialized, so all of them are done before the first
  // check below.
  struct Case {
    InstallerStatus status;
    const char* name;
  } cases[] = {
      {manager.AddFile(0, p, &UninstallInfo::Normal, &replace, false), "AddFile"},
      {manager.AddFolder(0, p, &UninstallInfo::Normal, &replace, false, true), "AddFolder"},
      {manager.DeleteFile(0, p), "DeleteFile"},
      {manager.DeleteFolder(0, p), "DeleteFolder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code, 3);
    EXPECT_EQ(c.status.message, std::string("File operations must be wrapped inside a <pass> block. (ConflictManager::") +
                                    c.name + ")");
  }
  // The refusal comes before anything is recorded: the last pass is still 0 and the path does not
  // show up in the dump.
  EXPECT_EQ(manager.GetLastPass(), 0u);
  EXPECT_EQ(manager.DumpText().find("a.txt"), std::string::npos);
}

// AddFile hands on the status of IsAbsolutePath, so the message ends with that function's name and
// not with AddFile's.
TEST_F(ConflictManagerRecords, RelativePathsAreRefused) {
  const InstallerStatus status = manager.AddFile(1, "Data/a.txt", &UninstallInfo::Normal, &replace, false);
  EXPECT_EQ(status.code, 3);
  EXPECT_TRUE(EndsWith(status.message, "(IsAbsolutePath/path is not absolute)")) << status.message;
  // The check works on the installer spelling: a leading backslash makes a path absolute, and one
  // further inside, as in "x\y", does not.
  EXPECT_EQ(IsAbsolutePath("\\x").code, 0);
  EXPECT_EQ(IsAbsolutePath("").code, 0);  // the root itself
  EXPECT_EQ(IsAbsolutePath("x\\y").code, 3);
}

// The second call names the same file in capitals and in installer spelling. Both must land on one
// record, or one file on disk would be planned twice.
TEST_F(ConflictManagerRecords, KeysIgnoreLetterCaseAndKeepTheFirstSpelling) {
  tree.MakeFolder("Data");
  manager.AddFile(1, tree.Path("Data/a.txt"), &UninstallInfo::Normal, &replace, false);
  manager.AddFile(1, Key(tree.Path("DATA/A.TXT")), &UninstallInfo::Normal, &replace, false);
  const std::string dump = manager.DumpText();
  EXPECT_NE(dump.find(Key(tree.Path("Data/a.txt"))), std::string::npos);
  // The dump shows the spelling of the first registration; the later one is used for the lookup
  // only.
  EXPECT_EQ(dump.find("A.TXT"), std::string::npos);
  // A third spelling, used by neither registration, still finds the record.
  EXPECT_EQ(StateOf(1, tree.Path("data/A.txt")), CM::fileWillBeCreated);
}

// Registering one file also records the missing folders above it as folderWillBeCreated. Each part
// that is new gets ".temp" while the pass is at work, so Game/Data/new.bin becomes
// Game.temp/Data.temp/new.bin.temp. The root exists already and keeps its name.
TEST_F(ConflictManagerRecords, NewNestedPathGetsTemporaryNamesAllTheWayDown) {
  const std::string file = tree.Path("Game/Data/new.bin");
  ASSERT_EQ(manager.AddFile(1, file, &UninstallInfo::Normal, &replace, false).code, 0);
  EXPECT_EQ(StateOf(1, tree.Path("Game")), CM::folderWillBeCreated);
  EXPECT_EQ(StateOf(1, tree.Path("Game/Data")), CM::folderWillBeCreated);
  EXPECT_EQ(StateOf(1, file), CM::fileWillBeCreated);
  EXPECT_EQ(StateOf(1, tree.root()), CM::folderIsHere);
  EXPECT_EQ(manager.GetWorkingPath(1, file), Key(tree.Path("Game.temp/Data.temp/new.bin.temp")));
  // Before pass 1 nothing has a temporary name yet, so the plain path comes back, in installer
  // spelling.
  EXPECT_EQ(manager.GetWorkingPathBeforePass(1, file), Key(tree.Path("Game/Data/new.bin")));
  // With pass 0 there is nothing to look up, and the path comes back just as it was given, here in
  // native spelling.
  EXPECT_EQ(manager.GetWorkingPathBeforePass(0, file), file);
}

// The plain name plus ".temp" is the first choice. When it is taken, by a file on disk or by an
// earlier pass, eight further characters go in before ".temp" to make the name unique.
TEST_F(ConflictManagerRecords, TemporaryNamesAvoidWhatIsOnDiskAndEarlierPasses) {
  tree.WriteFile("a.txt", "old");
  tree.WriteFile("a.txt.temp", "someone's");
  const std::string p = tree.Path("a.txt");
  manager.AddFile(1, p, &UninstallInfo::Normal, &replace, false);
  const std::string first = manager.GetWorkingPath(1, p);
  EXPECT_NE(first, Key(tree.Path("a.txt.temp")));
  // Keeps only what follows the last backslash, since the root folder differs between runs.
  const std::string name = first.substr(first.rfind('\\') + 1);
  // The digits only stand for eight characters of any value; the length is what counts: 5 + 1 + 8
  // + 5 = 19. The length is asserted before the pieces are cut out, because substr(14) throws on a
  // name shorter than 14.
  ASSERT_EQ(name.size(), std::string("a.txt.12345678.temp").size()) << name;
  EXPECT_EQ(name.substr(0, 6), "a.txt.");
  // Position 14 is the end of "a.txt." (6 characters) plus the eight inserted ones.
  EXPECT_EQ(name.substr(14), ".temp");

  // The same pass again: the same state and the same name.
  manager.AddFile(1, p, &UninstallInfo::Normal, &replace, false);
  EXPECT_EQ(StateOf(1, p), CM::fileWillBeReplacedByFile);

  // A later pass: replaced by file with a name of its own.
  const std::string b = tree.Path("b.txt");
  manager.AddFile(1, b, &UninstallInfo::Normal, &replace, false);
  // Nothing on disk or in the records holds b.txt.temp, so the plain form is used.
  EXPECT_EQ(manager.GetWorkingPath(1, b), Key(tree.Path("b.txt.temp")));
  manager.AddFile(2, b, &UninstallInfo::Normal, &replace, false);
  // The file is not on disk, yet pass 2 sees it as existing because pass 1 will have created it.
  // Each pass starts from what the one before leaves behind.
  EXPECT_EQ(StateOf(2, b), CM::fileWillBeReplacedByFile);
  const std::string second = manager.GetWorkingPath(2, b);
  // The name b.txt.temp belongs to pass 1, so pass 2 gets the longer form although the disk holds
  // neither.
  EXPECT_NE(second, Key(tree.Path("b.txt.temp")));
  EXPECT_EQ(second.size(), Key(tree.Path("b.txt.12345678.temp")).size());
}

TEST_F(ConflictManagerRecords, PassesCarryTheEndOfTheOneBefore) {
  tree.MakeFolder("F");
  tree.WriteFile("F/old.txt", "o");
  tree.WriteFile("gone.txt", "g");
  struct Step {
    uint32_t pass;
    const char* what;
  };
  // Folder deleted in pass 1, written into in pass 2: created anew.
  ASSERT_EQ(manager.DeleteFolder(1, tree.Path("F")).code, 0);
  // Deleting a folder also records the removal of what is in it.
  EXPECT_EQ(StateOf(1, tree.Path("F/old.txt")), CM::fileWillBeRemoved);
  ASSERT_EQ(manager.AddFile(2, tree.Path("F/new.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
  // By pass 2 the folder is gone, so writing into it has to create it again. Within a single pass
  // the folder would be kept instead; see FolderDeletedAndWrittenInTheSamePassIsKept.
  EXPECT_EQ(StateOf(2, tree.Path("F")), CM::folderWillBeCreated);
  // The old content does not come back with the new folder.
  EXPECT_EQ(StateOf(2, tree.Path("F/old.txt")), CM::nothingIsHere);
  // A file deleted in a later pass than it is kept.
  EXPECT_EQ(manager.DeleteFile(2, tree.Path("gone.txt")).code, 0);
  // A registration in pass 2 leaves the state of pass 1 alone.
  EXPECT_EQ(StateOf(1, tree.Path("gone.txt")), CM::fileIsHere);
  EXPECT_EQ(StateOf(2, tree.Path("gone.txt")), CM::fileWillBeRemoved);
  EXPECT_EQ(manager.GetLastPass(), 2u);
  // "After" leaves out the pass that is asked about: the file is deleted in pass 2, so it changes
  // after pass 1 but not after pass 2.
  EXPECT_FALSE(manager.IsChangedAfterPass(2, tree.Path("gone.txt")));
  EXPECT_TRUE(manager.IsChangedAfterPass(1, tree.Path("gone.txt")));
}

// Adding a file below a folder that the same pass deletes turns the folder back to folderIsHere,
// so the folder itself is never removed. Its contents keep their own records: old.txt, marked for
// removal and then added, becomes a replacement, while new.txt is a plain creation.
TEST_F(ConflictManagerRecords, FolderDeletedAndWrittenInTheSamePassIsKept) {
  tree.MakeFolder("F");
  tree.WriteFile("F/old.txt", "o");
  ASSERT_EQ(manager.DeleteFolder(1, tree.Path("F")).code, 0);
  ASSERT_EQ(manager.AddFile(1, tree.Path("F/old.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
  ASSERT_EQ(manager.AddFile(1, tree.Path("F/new.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
  EXPECT_EQ(StateOf(1, tree.Path("F")), CM::folderIsHere);
  EXPECT_EQ(StateOf(1, tree.Path("F/old.txt")), CM::fileWillBeReplacedByFile);
  EXPECT_EQ(StateOf(1, tree.Path("F/new.txt")), CM::fileWillBeCreated);
}

// What each resolution does to a folder that already exists. replace gives a warning and records
// the contents for removal; overlay_folders accepts silently and keeps them; warn keeps them with
// a warning; already_installed is an error and changes nothing.
TEST_F(ConflictManagerRecords, FolderConflictResolutions) {
  struct Case {
    ConflictResolution::Type type;
    int code;
    // Whether the existing contents must be recorded for removal afterwards.
    bool erased;
    const char* tail;
  } cases[] = {
      {ConflictResolution::replace, 2, true, "<FolderContentsWillBeErased>"},
      {ConflictResolution::overlay_folders, 0, false, ""},
      {ConflictResolution::warn, 2, false, "AlreadyExists>"},
      {ConflictResolution::already_installed, 3, false, "AlreadyInstalled>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TempTree local;
    local.MakeFolder("F");
    local.MakeFolder("F/sub");
    local.WriteFile("F/sub/a", "a");
    CM cm;
    const ConflictResolution conflict = Resolution(c.type);
    const InstallerStatus status = cm.AddFolder(1, local.Path("F"), &UninstallInfo::Normal, &conflict, false, true);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_TRUE(EndsWith(status.message, c.tail)) << status.message;
    // The file lies two levels below F, so the check passes for replace only if the erasing
    // reaches into subfolders.
    EXPECT_EQ(cm.GetObject(1, Key(local.Path("F/sub/a")))->states[1].state,
              c.erased ? CM::fileWillBeRemoved : CM::fileIsHere);
    EXPECT_EQ(cm.GetObject(1, Key(local.Path("F/sub")))->states[1].state,
              c.erased ? CM::folderWillBeRemoved : CM::folderIsHere);
  }
  // A message of the resolution's own replaces the built-in one.
  TempTree local;
  local.MakeFolder("F");
  CM cm;
  // The same resolution gives the built-in "AlreadyExists" text in the table above when its
  // message is empty.
  const ConflictResolution own{ConflictResolution::warn, "Mine"};
  EXPECT_EQ(cm.AddFolder(1, local.Path("F"), &UninstallInfo::Normal, &own, false, true).message, "Mine");
}

// Pins both sides of the depth limit: 14 folders nested below "top" are accepted, 15 are refused.
// The search is recursive, and this limit bounds how deep it goes.
TEST_F(ConflictManagerRecords, DeletingNestedFoldersStopsBelowFourteenLevels) {
  for (int levels : {14, 15}) {
    SCOPED_TRACE(levels);
    TempTree local;
    std::string relative = "top";
    local.MakeFolder(relative);
    for (int i = 0; i < levels; ++i) {
      relative += "/d";
      local.MakeFolder(relative);
    }
    // A file in the deepest folder shows that the search got all the way down, not just that it
    // returned without an error.
    local.WriteFile(relative + "/leaf", "x");
    CM cm;
    const InstallerStatus status = cm.DeleteFolder(1, local.Path("top"));
    if (levels == 14) {
      EXPECT_EQ(status.code, 0) << status.message;
      EXPECT_EQ(cm.GetObject(1, Key(local.Path(relative + "/leaf")))->states[1].state, CM::fileWillBeRemoved);
    } else {
      // Going too deep is an error of the whole deletion and not a silent stop at the limit, which
      // would leave the deeper entries unrecorded.
      EXPECT_EQ(status.code, 3);
      EXPECT_TRUE(EndsWith(status.message, "(ConflictManager::FindObjectsRecursive/too deep)")) << status.message;
    }
  }
}

// The link points to a folder, yet it is recorded like a file: removing it removes the link and
// not its target. The search must not follow it, or deleting F would also plan the removal of
// files outside F.
TEST_F(ConflictManagerRecords, LinksBelowADeletedFolderAreEntriesOfTheirOwn) {
  TempTree outside;
  outside.WriteFile("precious", "keep");
  tree.MakeFolder("F");
  ASSERT_EQ(symlink(outside.root().c_str(), tree.Path("F/link").c_str()), 0);
  ASSERT_EQ(manager.DeleteFolder(1, tree.Path("F")).code, 0);
  EXPECT_EQ(StateOf(1, tree.Path("F/link")), CM::fileWillBeRemoved);
  // The dump lists the known objects, so the name missing from it means that the target's contents
  // were never recorded.
  EXPECT_EQ(manager.DumpText().find("precious"), std::string::npos);
}

// A disk on which one file cannot be opened for writing (as when it belongs to someone else).
class LockedFileDisk : public ConflictManagerDisk {
 public:
  // Kept in native spelling. IsLocked converts the path it is given before comparing, so set this
  // from tree.Path and not from Key.
  std::string locked;
  bool IsLocked(const std::string& path) override { return ToNativePath(path) == locked; }
};

// A file that cannot be written is refused for deletion and for replacement, whatever the
// resolution. The lock comes from the substitute disk and not from file permissions, which would
// not stop a test run as root.
TEST_F(ConflictManagerRecords, ReadOnlyFiles) {
  LockedFileDisk disk;
  disk.locked = tree.Path("ro.txt");
  manager.SetDisk(&disk);
  tree.WriteFile("ro.txt", "r");
  tree.MakeFolder("rofolder");
  const InstallerStatus deleting = manager.DeleteFile(1, tree.Path("ro.txt"));
  EXPECT_EQ(deleting.code, 3);
  EXPECT_TRUE(EndsWith(deleting.message, "(ConflictManager::DeleteFile)"));
  // An optional registration turns the error into a warning with no Action, and the parent stays optional.
  const InstallerStatus optional = manager.RegisterFile(1, tree.Path("ro.txt"), &UninstallInfo::Normal, &replace, true);
  EXPECT_EQ(optional.code, 2);
  EXPECT_EQ(optional.action.code, kActionNone);
  // The parent's flag follows the registrations below it: it is set while only optional ones were
  // made there, and the required one further down clears it.
  EXPECT_TRUE(manager.GetObject(1, Key(tree.root()))->optional);
  EXPECT_EQ(StateOf(1, tree.Path("ro.txt")), CM::fileIsHere);  // refused: the old file stays as it is
  // The same registration as before, but required: the error stays an error and now carries an
  // Action.
  const InstallerStatus required = manager.RegisterFile(1, tree.Path("ro.txt"), &UninstallInfo::Normal, &replace, false);
  EXPECT_EQ(required.code, 3);
  EXPECT_EQ(required.action.code, kActionFileOperation);
  // One required registration is enough to clear the flag, even though it was refused.
  EXPECT_FALSE(manager.GetObject(1, Key(tree.root()))->optional);
  // Each resolution's verdict on the read-only file, in the order they are tested.
  const struct {
    ConflictResolution::Type type;
    const char* tail;
  } verdicts[] = {
      {ConflictResolution::already_installed, "AlreadyInstalled>"},
      {ConflictResolution::overlay_folders, "(ConflictResolution::ReplaceFile)"},
      {ConflictResolution::replace, "IsReadOnly>"},
      {ConflictResolution::warn, "IsReadOnly>"},
  };
  // The same record is tried four times. That works because a refusal leaves it unchanged, so no
  // verdict depends on the one before.
  for (const auto& v : verdicts) {
    const ConflictResolution conflict = Resolution(v.type);
    const InstallerStatus verdict = manager.AddFile(1, tree.Path("ro.txt"), &UninstallInfo::Normal, &conflict, false);
    // replace and warn would accept an ordinary file; the lock turns both into errors.
    EXPECT_EQ(verdict.code, 3);
    EXPECT_TRUE(EndsWith(verdict.message, v.tail)) << verdict.message;
    // Refused, the file keeps its own name: nothing is to be written under a temporary one.
    EXPECT_EQ(manager.GetWorkingPath(1, tree.Path("ro.txt")), Key(tree.Path("ro.txt")));
  }
}

// The name alone has 1100 characters, which is over the limit of 1023 however short the root is.
// Nothing is created on disk; the registration itself refuses the path.
TEST_F(ConflictManagerRecords, WorkingPathsOfTooLongNamesAreRefused) {
  const std::string longName(1100, 'n');
  const InstallerStatus status = manager.AddFile(1, tree.Path(longName), &UninstallInfo::Normal, &replace, false);
  EXPECT_EQ(status.code, 3);
  // The message names the path and the limit.
  EXPECT_EQ(status.message, FormatLocalizedString("{PathTooLong%s%u}", tree.Path(longName).c_str(), 1023u));
}

// The answer comes from the records and not from the disk: F/a is still there at the second query,
// but pass 1 is due to remove it.
TEST_F(ConflictManagerRecords, IsFolderEmptyAfterPass) {
  tree.MakeFolder("F");
  tree.WriteFile("F/a", "a");
  // Starts as the opposite of the first expected answer, and the first answer is the opposite of
  // the second, so each check proves that the call wrote the value.
  bool empty = true;
  ASSERT_EQ(manager.IsFolderEmptyAfterPass(1, tree.Path("F"), empty).code, 0);
  EXPECT_FALSE(empty);
  manager.DeleteFile(1, tree.Path("F/a"));
  ASSERT_EQ(manager.IsFolderEmptyAfterPass(1, tree.Path("F"), empty).code, 0);
  EXPECT_TRUE(empty);
}

// The summary joins the passes into one view: changes registered in passes 1, 2 and 3 all show up,
// each in the container for its kind. The maps pair a path with the uninstall settings given at
// registration; for deletions a plain set of keys is enough.
TEST_F(ConflictManagerRecords, CollectChangesOverThreePasses) {
  tree.WriteFile("replaced", "r");
  tree.WriteFile("deleted", "d");
  tree.MakeFolder("oldfolder");
  // A local object, so that its address can be recognized in the result. The manager hands back
  // the pointer it was given, so the settings must live as long as the records are in use.
  const UninstallInfo skip{UninstallInfo::skip, ""};
  manager.AddFile(1, tree.Path("new"), &skip, &replace, false);
  manager.AddFile(2, tree.Path("replaced"), &UninstallInfo::Normal, &replace, false);
  manager.DeleteFile(3, tree.Path("deleted"));
  manager.DeleteFolder(1, tree.Path("oldfolder"));
  manager.AddFolder(3, tree.Path("newfolder"), &UninstallInfo::Normal, &overlay, false, true);
  CM::UninstallMap createdFiles, replacedFiles, createdFolders, replacedFolders;
  CM::KeySet deletedFiles, deletedFolders;
  manager.CollectChanges(createdFiles, replacedFiles, deletedFiles, createdFolders, replacedFolders, deletedFolders);
  // Asserted, because the next line dereferences begin().
  ASSERT_EQ(createdFiles.size(), 1u);
  EXPECT_EQ(createdFiles.begin()->second, &skip);
  EXPECT_EQ(replacedFiles.count(Key(tree.Path("replaced"))), 1u);
  EXPECT_EQ(deletedFiles.count(Key(tree.Path("deleted"))), 1u);
  EXPECT_EQ(deletedFolders.count(Key(tree.Path("oldfolder"))), 1u);
  EXPECT_EQ(createdFolders.count(Key(tree.Path("newfolder"))), 1u);
  EXPECT_TRUE(replacedFolders.empty());
}

// Besides dropping the records, Reset must leave the manager usable: the last pass is 0 again and
// a new registration in pass 1 works as on a fresh manager.
TEST_F(ConflictManagerRecords, ResetForgetsEverything) {
  manager.AddFile(1, tree.Path("a"), &UninstallInfo::Normal, &replace, false);
  manager.Reset();
  EXPECT_EQ(manager.GetLastPass(), 0u);
  EXPECT_EQ(manager.AddFile(1, tree.Path("a"), &UninstallInfo::Normal, &replace, false).code, 0);
  EXPECT_EQ(StateOf(1, tree.Path("a")), CM::fileWillBeCreated);
}

// The dump gives states by name, and the recursive uninstall type appears as "recursiveUninstall".
// F does not exist yet, so its working path is F.temp.
TEST_F(ConflictManagerRecords, DumpNamesEveryStateAndFlag) {
  const UninstallInfo recursive{UninstallInfo::recursive, ""};
  manager.AddFolder(1, tree.Path("F"), &recursive, &overlay, false, true);
  const std::string dump = manager.DumpText();
  EXPECT_NE(dump.find("\n\nConflict Manager known objects:\n"), std::string::npos);
  EXPECT_NE(dump.find("==== PASS 1 ===="), std::string::npos);
  EXPECT_NE(dump.find("folderWillBeCreated"), std::string::npos);
  EXPECT_NE(dump.find("recursiveUninstall"), std::string::npos);
  EXPECT_NE(dump.find("(working path = " + Key(tree.Path("F.temp")) + ")"), std::string::npos);
}

// Registrations and queries from several threads at once (the engine thread and the install thread
// meet here): the manager's lock keeps the map whole.
TEST_F(ConflictManagerRecords, ConcurrentRegistrationsAndQueries) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread fills a folder of its own, t0 to t3, with 200 files, so the threads share
        // the manager and the root but no file.
        const std::string p = tree.Path("t" + std::to_string(t) + "/f" + std::to_string(i));
        manager.RegisterFile(1, p, &UninstallInfo::Normal, &replace, false);
        manager.GetWorkingPath(1, p);
        // Asks about the next thread's folder, with thread 3 wrapping round to t0, so queries run
        // while another thread is registering below that same folder.
        manager.GetObjectType(1, tree.Path("t" + std::to_string((t + 1) % 4)));
      }
    });
  }
  // All threads must be done before StateOf, which reads a record through a pointer after
  // GetObject has returned.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(StateOf(1, tree.Path("t3/f199")), CM::fileWillBeCreated);
}

}  // namespace

// A record is made from the disk as it is at the first mention of its path: what appears in a folder
// that was there is seen, in either spelling, also after the folder was first looked into. A folder that
// was not there holds nothing for the records, whatever appears in it later.
TEST_F(ConflictManagerRecords, WhatAppearsDuringTheCheckIsSeenWhereItsFolderWasThere) {
  tree.MakeFolder("F");
  const std::string early = tree.Path("F/early");
  // The first look into F happens here, while it is still empty; the files that follow appear only
  // afterwards.
  ASSERT_EQ(manager.AddFile(1, early, &UninstallInfo::Normal, &replace, false).code, 0);
  EXPECT_EQ(StateOf(1, early), CM::fileWillBeCreated);
  ASSERT_EQ(manager.AddFile(1, tree.Path("N/first"), &UninstallInfo::Normal, &replace, false).code, 0);
  EXPECT_EQ(StateOf(1, tree.Path("N")), CM::folderWillBeCreated);

  tree.WriteFile("F/late", "l");
  tree.WriteFile("F/Late.Case", "c");
  tree.MakeFolder("F/LateFolder");
  // The folder's times are set apart from those its first look saw, as a later clock tick would.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("F").c_str(), times, 0), 0);
  // The folder now exists on disk, but its record was made when it did not and still says that
  // pass 1 creates it.
  tree.MakeFolder("N");
  tree.WriteFile("N/late", "n");

  struct Case {
    const char* path;
    CM::ObjectState state;
  };
  // The three entries below F are found although they came late, two of them through a different
  // letter case. N/late counts as new although a file of that name is now on disk, because its
  // folder was missing at the first look.
  const Case cases[] = {
      {"F/late", CM::fileWillBeReplacedByFile},
      {"F/late.case", CM::fileWillBeReplacedByFile},
      {"F/LATEFOLDER/new", CM::fileWillBeCreated},
      {"N/late", CM::fileWillBeCreated},
  };
  for (const Case& c : cases) {
    const std::string p = tree.Path(c.path);
    // Up to 2 lets a warning through as well as success; only an error fails here.
    EXPECT_LE(manager.AddFile(1, p, &UninstallInfo::Normal, &replace, false).code, 2) << c.path;
    EXPECT_EQ(StateOf(1, p), c.state) << c.path;
  }
  EXPECT_EQ(StateOf(1, tree.Path("F/latefolder")), CM::folderIsHere);
  // The temporary name is built from the registered spelling and not from "Late.Case" as it stands
  // on disk.
  EXPECT_EQ(manager.GetWorkingPath(1, tree.Path("F/late.case")), Key(tree.Path("F/late.case.temp")));
  // N is still to be created, so both parts carry ".temp".
  EXPECT_EQ(manager.GetWorkingPath(1, tree.Path("N/late")), Key(tree.Path("N.temp/late.temp")));
}
