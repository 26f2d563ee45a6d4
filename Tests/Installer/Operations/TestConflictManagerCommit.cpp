// The conflict manager's disk changes over real folder trees: temporary objects, the commit's renames
// and deletions, the rollback after a failing step, retries with an injected clock, the commit flag,
// and a crash at every disk step of a commit followed by the next run's recovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "ConflictTestSupport.h"
#include "Foundation/Random.h"
#include "Foundation/StringUtils.h"
#include "Operations/CommitRecovery.h"
#include "Operations/ConflictManager.h"
#include "Kestrune/Sys/File.h"

namespace {

using CM = ConflictManager;
using ConflictTest::CountingDisk;
using ConflictTest::TempTree;
using Snapshot = std::map<std::string, std::string>;

// A host that records the install log's lines.
class RecordingHost : public CM::Host {
 public:
  std::vector<std::string> lines;
  InstallerStatus closeStatus;
  uint64_t consumed = 0;
  std::string backup;
  InstallerStatus CloseReadArchives() override { return closeStatus; }
  uint64_t GetConsumedDiskSpace() override { return consumed; }
  std::string GetWriteCacheBackupPath() override { return backup; }
  void AddLogEntry(const std::string& text) override { lines.push_back(text); }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// One install over a tree: what is there before, what the file list registers, what the install
// writes into the working paths, and the tree it should leave.
struct Scenario {
  TempTree tree;
  ConflictResolution replace{ConflictResolution::replace, ""};
  ConflictResolution overlay{ConflictResolution::overlay_folders, ""};

  // Before: a replaced file, a kept file, a deleted file, a deleted folder with contents and a
  // replaced folder's files.
  void MakeOldTree() {
    tree.MakeFolder("Game");
    tree.WriteFile("Game/a.txt", "old a");
    tree.WriteFile("Game/keep.txt", "keep");
    tree.WriteFile("Game/gone.txt", "gone");
    tree.MakeFolder("Game/Old");
    tree.WriteFile("Game/Old/x", "x");
    tree.MakeFolder("Game/Old/Deep");
    tree.WriteFile("Game/Old/Deep/y", "y");
  }

  // The registrations of a two-pass file list.
  void Register(CM& manager) {
    ASSERT_EQ(manager.AddFile(1, tree.Path("Game/a.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
    ASSERT_EQ(manager.AddFile(1, tree.Path("Game/New/n1.bin"), &UninstallInfo::Normal, &replace, false).code, 0);
    ASSERT_EQ(manager.AddFile(1, tree.Path("Game/New/Sub/n2.bin"), &UninstallInfo::Normal, &replace, false).code, 0);
    ASSERT_EQ(manager.DeleteFile(1, tree.Path("Game/gone.txt")).code, 0);
    ASSERT_EQ(manager.DeleteFolder(2, tree.Path("Game/Old")).code, 0);
    ASSERT_EQ(manager.AddFile(2, tree.Path("Game/b.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
    ASSERT_EQ(manager.AddFile(2, tree.Path("Game/a.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
  }

  // What the executing phase writes.
  void Write(CM& manager) {
    WriteAt(manager, 1, "Game/a.txt", "a pass 1");
    WriteAt(manager, 1, "Game/New/n1.bin", "n1");
    WriteAt(manager, 1, "Game/New/Sub/n2.bin", "n2");
    WriteAt(manager, 2, "Game/b.txt", "b");
    WriteAt(manager, 2, "Game/a.txt", "a pass 2");
  }

  void WriteAt(CM& manager, uint32_t pass, const std::string& relative, const std::string& contents) {
    const std::string working = ToNativePath(manager.GetWorkingPath(pass, tree.Path(relative)));
    ASSERT_EQ(working.compare(0, tree.root().size(), tree.root()), 0);
    tree.WriteFile(working.substr(tree.root().size() + 1), contents);
  }

  static Snapshot NewTree() {
    return {{"Game", "D"},          {"Game/a.txt", "a pass 2"},   {"Game/b.txt", "b"},
            {"Game/keep.txt", "keep"}, {"Game/New", "D"},          {"Game/New/n1.bin", "n1"},
            {"Game/New/Sub", "D"},  {"Game/New/Sub/n2.bin", "n2"}};
  }
};

// A commit in this process over the old tree: a counting disk below the manager, the journal in a
// folder of its own, the scenario's objects registered.
struct JournaledCommit {
  JournaledCommit() {
    s.MakeOldTree();
    manager.SetDisk(&disk);
    manager.SetJournalPath(journalFolder.Path("commit.journal"));
    s.Register(manager);
  }
  Scenario s;
  CountingDisk disk;
  CM manager;
  TempTree journalFolder;
};

// Runs a commit in a child process over its own counting disk with the journal at journal; run sets
// the crash up and drives the manager. The child ends by SIGKILL (at its crash, or after run), as a
// killed installer does.
void RunUntilKilled(const std::string& journal, const std::function<void(CountingDisk&, CM&)>& run) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CountingDisk disk;
    CM manager;
    manager.SetDisk(&disk);
    manager.SetJournalPath(journal);
    disk.onCrash = [] { raise(SIGKILL); };
    run(disk, manager);
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

// A commit in a child whose step failAt fails (the failure then passes) and which is killed at the step
// crashAt, in the commit or in the rollback after it: the next run's recovery brings the old tree back.
void ExpectOldTreeAfterFailureAndCrash(int failAt, int crashAt) {
  Scenario s;
  s.MakeOldTree();
  const Snapshot before = s.tree.Snapshot();
  TempTree journalFolder;
  const std::string journal = journalFolder.Path("commit.journal");
  RunUntilKilled(journal, [&](CountingDisk& disk, CM& manager) {
    s.Register(manager);
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    s.Write(manager);
    disk.steps = 0;
    disk.failAt = failAt;
    disk.crashAt = crashAt;
    manager.ResolveConflicts(errors);
    disk.failAt = -1;
    manager.UncreateAllObjects(errors);
  });
  CM next;
  std::vector<InstallerStatus> errors;
  EXPECT_TRUE(next.RecoverFromJournal(journal, errors));
  EXPECT_EQ(s.tree.Snapshot(), before);
}

TEST(ConflictManagerCommit, PlaceholdersLieBesideTheOldObjects) {
  Scenario s;
  s.MakeOldTree();
  const Snapshot before = s.tree.Snapshot();
  CM manager;
  s.Register(manager);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  EXPECT_TRUE(errors.empty());
  const Snapshot during = s.tree.Snapshot();
  for (const auto& [path, contents] : before) EXPECT_EQ(during.at(path), contents) << path;
  EXPECT_EQ(during.at("Game/a.txt.temp"), "");
  EXPECT_EQ(during.at("Game/New.temp"), "D");
  EXPECT_EQ(during.at("Game/New.temp/Sub.temp/n2.bin.temp"), "");
  EXPECT_TRUE(manager.IsCreatedFile(1, s.tree.Path("Game/a.txt")));
}

TEST(ConflictManagerCommit, CommitLeavesTheNewTreeAndLogsTheChanges) {
  Scenario s;
  s.MakeOldTree();
  CM manager;
  RecordingHost host;
  manager.SetHost(&host);
  s.Register(manager);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  s.Write(manager);
  ASSERT_TRUE(manager.ResolveConflicts(errors));
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  EXPECT_EQ(s.tree.Snapshot(), Scenario::NewTree());
  EXPECT_TRUE(manager.IsCommitted());
  // The working paths now name the final objects.
  EXPECT_EQ(manager.GetWorkingPath(2, s.tree.Path("Game/a.txt")), ToInstallerPath(s.tree.Path("Game/a.txt")));

  manager.LogChanges();
  EXPECT_TRUE(HasLine(host.lines, FormatLocalizedString("{InstalledFolder%s}", s.tree.Path("Game/New").c_str())));
  EXPECT_TRUE(HasLine(host.lines, FormatLocalizedString("{InstalledFile%s}", s.tree.Path("Game/New/Sub/n2.bin").c_str())));
  EXPECT_TRUE(HasLine(host.lines, FormatLocalizedString("{DeletedFile%s}", s.tree.Path("Game/gone.txt").c_str())));
  EXPECT_TRUE(HasLine(host.lines, FormatLocalizedString("{DeletedFolder%s}", s.tree.Path("Game/Old").c_str())));

  // After the commit a rollback changes nothing, however often it runs.
  manager.UncreateAllObjects(errors);
  manager.UncreateAllObjects(errors);
  EXPECT_EQ(s.tree.Snapshot(), Scenario::NewTree());
}

// A file list that spells existing names in other letter case replaces those files, not beside them.
TEST(ConflictManagerCommit, NamesInOtherLetterCaseReachTheExistingObjects) {
  TempTree tree;
  tree.MakeFolder("Data");
  tree.WriteFile("Data/A.TXT", "old");
  CM manager;
  const ConflictResolution replace{ConflictResolution::replace, ""};
  ASSERT_EQ(manager.AddFile(1, tree.Path("data/a.txt"), &UninstallInfo::Normal, &replace, false).code, 0);
  EXPECT_EQ(manager.GetObject(1, ToInstallerPath(tree.Path("data/a.txt")))->states[1].state,
            CM::fileWillBeReplacedByFile);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  ASSERT_TRUE(tree.Exists("Data/a.txt.temp"));
  tree.WriteFile("Data/a.txt.temp", "new");
  ASSERT_TRUE(manager.ResolveConflicts(errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"Data", "D"}, {"Data/a.txt", "new"}}));
}

TEST(ConflictManagerCommit, AsideNamesAvoidWhatIsThere) {
  TempTree tree;
  tree.WriteFile("a.txt", "old");
  tree.WriteFile("a.txt.Trash", "the user's own");
  CM manager;
  const ConflictResolution replace{ConflictResolution::replace, ""};
  manager.AddFile(1, tree.Path("a.txt"), &UninstallInfo::Normal, &replace, false);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  tree.WriteFile("a.txt.temp", "new");
  EXPECT_EQ(manager.MakeAsideName(ToInstallerPath(tree.Path("a.txt")), "Trash").size(),
            ToInstallerPath(tree.Path("a.txt.12345678.Trash")).size());
  ASSERT_TRUE(manager.ResolveConflicts(errors));
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"a.txt", "new"}, {"a.txt.Trash", "the user's own"}}));
}

TEST(ConflictManagerCommit, StopDuringExecuteRemovesOnlyTemporaryObjects) {
  Scenario s;
  s.MakeOldTree();
  const Snapshot before = s.tree.Snapshot();
  CM manager;
  RecordingHost host;
  host.backup = s.tree.Path("Game/a.txt.temp.writeCacheBackup");
  manager.SetHost(&host);
  s.Register(manager);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  s.Write(manager);
  s.tree.WriteFile("Game/a.txt.temp.writeCacheBackup", "backup");
  manager.UncreateAllObjects(errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(s.tree.Snapshot(), before);
  // A second rollback of the same run finds nothing left to do.
  manager.UncreateAllObjects(errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(s.tree.Snapshot(), before);
}

TEST(ConflictManagerCommit, ClosingReadArchivesFailsBeforeAnythingMoves) {
  Scenario s;
  s.MakeOldTree();
  CM manager;
  RecordingHost host;
  host.closeStatus = InstallerStatus("{Error%dClosing%s}");
  manager.SetHost(&host);
  s.Register(manager);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  const Snapshot placed = s.tree.Snapshot();
  EXPECT_FALSE(manager.ResolveConflicts(errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "{Error%dClosing%s}");
  EXPECT_EQ(s.tree.Snapshot(), placed);
}

// Every disk step of the commit fails in turn: the commit reports it, undoes its renames, and the
// rollback leaves exactly the old tree. Steps past the renames are deletions: the commit then succeeds
// and reports the one old object it could not delete.
TEST(ConflictManagerCommit, AFailingStepLeavesTheOldTreeOrACompleteNewOne) {
  int lastStep = 0;
  {
    Scenario s;
    s.MakeOldTree();
    CountingDisk disk;
    CM manager;
    manager.SetDisk(&disk);
    s.Register(manager);
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    s.Write(manager);
    disk.steps = 0;
    ASSERT_TRUE(manager.ResolveConflicts(errors));
    lastStep = disk.steps;
  }
  ASSERT_GT(lastStep, 5);
  int rolledBack = 0;
  int undeleted = 0;
  for (int failAt = 0; failAt < lastStep; ++failAt) {
    SCOPED_TRACE(failAt);
    Scenario s;
    s.MakeOldTree();
    const Snapshot before = s.tree.Snapshot();
    CountingDisk disk;
    RecordingHost host;
    CM manager;
    manager.SetDisk(&disk);
    manager.SetHost(&host);
    s.Register(manager);
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    s.Write(manager);
    disk.steps = 0;
    disk.failAt = failAt;
    if (manager.ResolveConflicts(errors)) {
      // A deletion failed: the install stands, the failure is reported, nothing new is missing.
      ASSERT_FALSE(errors.empty()) << "no failure at this step";
      EXPECT_NE(errors.back().message.find("(ConflictManager::RemoveObjects)"), std::string::npos);
      const Snapshot after = s.tree.Snapshot();
      for (const auto& [path, contents] : Scenario::NewTree()) EXPECT_EQ(after.at(path), contents) << path;
      ++undeleted;
      continue;
    }
    ++rolledBack;
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().message.find("(ConflictManager::ResolveConflicts/"), std::string::npos)
        << errors.front().message;
    disk.Heal();
    manager.UncreateAllObjects(errors);
    EXPECT_EQ(s.tree.Snapshot(), before);
  }
  EXPECT_GT(rolledBack, 0);
  EXPECT_GT(undeleted, 0);
}

// A machine that goes down after the commit must come back with the new files whole: what the install
// wrote is synced before the first move, and the renames are synced before the journal says the commit is
// done (the deletions come after that). A sync that fails, as a write-back error does, fails the commit
// while the old tree still stands. The second sync names the new folders by their final names, where
// their renamed contents now are; the rollback's sync names them by their temporary names again.
TEST(ConflictManagerCommit, TheNewDataAndTheRenamesAreSyncedBeforeTheCommitIsRecorded) {
  // The install's objects made and written, then the commit, its disk failing at the given step (counted
  // from the commit's first) or at none; the log holds the commit's steps.
  auto commitFailingAt = [](JournaledCommit& commit, int step, std::vector<InstallerStatus>& errors) {
    commit.manager.CreateAllObjects(errors);
    commit.s.Write(commit.manager);
    commit.disk.steps = 0;
    commit.disk.log.clear();
    commit.disk.failAt = step;
    return commit.manager.ResolveConflicts(errors);
  };
  std::vector<std::string> log;
  {
    JournaledCommit c;
    std::vector<InstallerStatus> errors;
    ASSERT_TRUE(commitFailingAt(c, -1, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(c.s.tree.Snapshot(), Scenario::NewTree());
    log = c.disk.log;
  }
  auto first = [&](const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].compare(0, prefix.size(), prefix) == 0) return i;
    }
    return log.size();
  };
  const size_t dataSync = first("sync ");
  const size_t firstMove = first("move ");
  const size_t renameSync = first("sync ", dataSync + 1);
  const size_t firstDelete = first("delete ");
  ASSERT_LT(dataSync, firstMove);
  ASSERT_LT(renameSync, firstDelete);
  EXPECT_EQ(first("move ", renameSync), log.size()) << "a rename after the second sync";
  EXPECT_LT(first("write ", renameSync), firstDelete) << "no committed journal between the sync and the deletions";
  EXPECT_EQ(first("sync ", renameSync + 1), log.size());
  EXPECT_NE(log[dataSync].find("New.temp"), std::string::npos) << log[dataSync];
  EXPECT_NE(log[renameSync].find("\\Game\\New\\Sub\\"), std::string::npos) << log[renameSync];
  EXPECT_EQ(log[renameSync].find(".temp"), std::string::npos) << log[renameSync];

  // The first sync fails: nothing moved, the error names the folder, and the rollback leaves the old tree.
  JournaledCommit c;
  const Snapshot before = c.s.tree.Snapshot();
  std::vector<InstallerStatus> errors;
  EXPECT_FALSE(commitFailingAt(c, static_cast<int>(dataSync), errors));
  for (const std::string& step : c.disk.log) EXPECT_NE(step.compare(0, 5, "move "), 0) << step;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("(ConflictManager::ResolveConflicts/sync)"), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[0].message.find(c.s.tree.root()), std::string::npos) << errors[0].message;
  c.disk.Heal();
  c.manager.UncreateAllObjects(errors);
  EXPECT_EQ(c.s.tree.Snapshot(), before);

  // The second sync fails once: the renames are undone, and the undos are synced before the journal that
  // no longer lists them.
  JournaledCommit r;
  errors.clear();
  r.disk.failOnce = true;
  EXPECT_FALSE(commitFailingAt(r, static_cast<int>(renameSync), errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().message.find("(ConflictManager::ResolveConflicts/sync)"), std::string::npos);
  const std::vector<std::string>& steps = r.disk.log;
  size_t lastMove = 0, lastSync = 0, lastWrite = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].compare(0, 5, "move ") == 0) lastMove = i;
    if (steps[i].compare(0, 5, "sync ") == 0) lastSync = i;
    if (steps[i].compare(0, 6, "write ") == 0) lastWrite = i;
  }
  EXPECT_GT(lastMove, renameSync) << "no rename was undone";
  EXPECT_GT(lastSync, lastMove);
  EXPECT_GT(lastWrite, lastSync);
  r.manager.UncreateAllObjects(errors);
  EXPECT_FALSE(r.manager.IsJournalKept());
  EXPECT_EQ(r.s.tree.Snapshot(), before);

  // It keeps failing, so the undos cannot be made durable: the journal that lists every rename stays
  // for the next start, and nothing temporary goes before that start has sorted done renames from
  // undone ones; then the old tree is back.
  JournaledCommit k;
  errors.clear();
  k.disk.syncsKeepFailing = true;
  EXPECT_FALSE(commitFailingAt(k, static_cast<int>(renameSync), errors));
  EXPECT_TRUE(k.manager.IsJournalKept());
  k.disk.Heal();
  k.manager.UncreateAllObjects(errors);
  EXPECT_TRUE(k.journalFolder.Exists("commit.journal"));
  CM next;
  std::vector<InstallerStatus> recovered;
  EXPECT_TRUE(next.RecoverFromJournal(k.journalFolder.Path("commit.journal"), recovered));
  EXPECT_TRUE(recovered.empty());
  EXPECT_EQ(k.s.tree.Snapshot(), before);
}

// The scenario's objects made and written, and its kept file changed in place ("KEEP") through the
// manager, as an install that patches a file where it is. What the disk knew of earlier tests' objects
// is forgotten first, as between runs.
void WriteWithAFileChangedInPlace(JournaledCommit& c, std::vector<InstallerStatus>& errors) {
  ConflictManagerDisk::Posix().ForgetObjects();
  c.manager.CreateAllObjects(errors);
  c.s.Write(c.manager);
  const int fd = c.manager.OpenForWriting(c.s.tree.Path("Game/keep.txt"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "KEEP", 4, 0), 4);
  close(fd);
}

// The commit's syncs reach each object the install wrote by itself: the new files, a file it changed in
// place, and the folders whose entries the commit changes, by their final names once renamed; no file
// system is synced as a whole (that would also wait for every other program's unwritten data on it).
// A written file that another program has replaced since is not the one the install wrote: the file
// systems are synced instead.
TEST(ConflictManagerCommit, TheSyncsReachEachWrittenFileAndFolderByItself) {
  for (const bool replacedMeanwhile : {false, true}) {
    SCOPED_TRACE(replacedMeanwhile ? "a written file replaced by another program" : "every file as written");
    JournaledCommit c;
    std::vector<InstallerStatus> errors;
    WriteWithAFileChangedInPlace(c, errors);
    if (replacedMeanwhile) {
      c.s.tree.WriteFile("Game/keep.other", "other");
      ASSERT_EQ(rename(c.s.tree.Path("Game/keep.other").c_str(), c.s.tree.Path("Game/keep.txt").c_str()), 0);
    }
    ASSERT_TRUE(c.manager.ResolveConflicts(errors));
    EXPECT_TRUE(errors.empty());
    for (const char* object : {"Game/a.txt", "Game/b.txt", "Game/New/n1.bin", "Game/New/Sub/n2.bin", "Game", "Game/New",
                               "Game/New/Sub"})
      EXPECT_TRUE(c.disk.WasSynced(c.s.tree.Path(object))) << object;
    EXPECT_EQ(c.disk.WasSynced(c.s.tree.Path("Game/keep.txt")), !replacedMeanwhile);
    EXPECT_EQ(c.disk.FileSystemSyncs() > 0, replacedMeanwhile);
    Snapshot expected = Scenario::NewTree();
    expected["Game/keep.txt"] = replacedMeanwhile ? "other" : "KEEP";
    EXPECT_EQ(c.s.tree.Snapshot(), expected);
  }
}

// A write-back error of one object the install wrote (its own sync fails) fails the commit: at the
// first sync before anything moves, at the second with the renames undone and synced; either way the
// error names the object, and the old tree stands (with the file changed in place as it was written).
TEST(ConflictManagerCommit, AFailingSyncOfOneWrittenObjectFailsTheCommit) {
  struct Case {
    const char* object;  // whose syncs fail
    bool working;        // named by the install's working path (a new file)
    int from;            // from its from-th sync on, once
    const char* named;   // in the error
    bool renamesUndone;
  };
  const Case cases[] = {
      {"Game/New/Sub/n2.bin", true, 0, "n2.bin", false},
      {"Game/keep.txt", false, 0, "keep.txt", false},
      {"Game/New/Sub", true, 0, "Sub", false},
      {"Game", false, 1, "Game", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.object) + " from sync " + std::to_string(test.from));
    JournaledCommit c;
    Snapshot before = c.s.tree.Snapshot();
    before["Game/keep.txt"] = "KEEP";
    std::vector<InstallerStatus> errors;
    WriteWithAFileChangedInPlace(c, errors);
    const std::string object = test.working ? ToNativePath(c.manager.GetWorkingPath(1, c.s.tree.Path(test.object)))
                                            : c.s.tree.Path(test.object);
    c.disk.FailSyncsOf(object, test.from, 1);
    c.disk.log.clear();
    EXPECT_FALSE(c.manager.ResolveConflicts(errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().message.find("(ConflictManager::ResolveConflicts/sync)"), std::string::npos)
        << errors.front().message;
    EXPECT_NE(errors.front().message.find(test.named), std::string::npos) << errors.front().message;
    bool moved = false;
    for (const std::string& step : c.disk.log) moved = moved || step.compare(0, 5, "move ") == 0;
    EXPECT_EQ(moved, test.renamesUndone);
    c.manager.UncreateAllObjects(errors);
    EXPECT_FALSE(c.manager.IsJournalKept());
    EXPECT_EQ(c.s.tree.Snapshot(), before);
  }
}

// The committed journal cannot be written (a full disk below the state folder): nothing old is deleted
// without it. The renames are undone and the old tree comes back, also when the journal cannot be
// rewritten at all (it is removed instead, before any temporary object goes), and the error names the
// journal and the system's reason. A run killed right after the failure leaves a journal from which
// the next start brings the old tree back.
TEST(ConflictManagerCommit, NoOldFileGoesWithoutTheCommittedJournal) {
  // The step of the committed journal's write: the last write before the first deletion.
  int committedWrite = -1;
  {
    JournaledCommit c;
    std::vector<InstallerStatus> errors;
    c.manager.CreateAllObjects(errors);
    c.s.Write(c.manager);
    c.disk.steps = 0;
    c.disk.log.clear();
    ASSERT_TRUE(c.manager.ResolveConflicts(errors));
    for (size_t i = 0; i < c.disk.log.size() && c.disk.log[i].compare(0, 7, "delete ") != 0; ++i) {
      if (c.disk.log[i].compare(0, 6, "write ") == 0) committedWrite = static_cast<int>(i);
    }
  }
  ASSERT_GT(committedWrite, 0);
  for (const bool once : {true, false}) {
    SCOPED_TRACE(once ? "the write fails once" : "every write fails");
    JournaledCommit c;
    const Snapshot before = c.s.tree.Snapshot();
    std::vector<InstallerStatus> errors;
    c.manager.CreateAllObjects(errors);
    c.s.Write(c.manager);
    c.disk.steps = 0;
    c.disk.log.clear();
    c.disk.failAt = committedWrite;
    c.disk.failOnce = once;
    EXPECT_FALSE(c.manager.ResolveConflicts(errors));
    EXPECT_FALSE(c.manager.IsCommitted());
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().message.find("(ConflictManager::ResolveConflicts/journal)"), std::string::npos)
        << errors.front().message;
    EXPECT_NE(errors.front().message.find("commit.journal"), std::string::npos) << errors.front().message;
    for (const std::string& step : c.disk.log) {
      EXPECT_TRUE(step.compare(0, 7, "delete ") != 0 || step.find("commit.journal") != std::string::npos) << step;
    }
    c.manager.UncreateAllObjects(errors);
    EXPECT_FALSE(c.manager.IsJournalKept());
    EXPECT_EQ(c.s.tree.Snapshot(), before);
    EXPECT_FALSE(c.journalFolder.Exists("commit.journal"));
  }
  // Killed at the step after the failing write, and at the one after that.
  for (const int after : {1, 2}) {
    SCOPED_TRACE(after);
    ExpectOldTreeAfterFailureAndCrash(committedWrite, committedWrite + after);
  }
}

// An old file that cannot be deleted after the commit (another program holds it) keeps the committed
// journal for the next start, which deletes it; so does the next run of the same process before it makes
// anything of its own (a chain of patches).
TEST(ConflictManagerCommit, AnOldFileThatStaysKeepsTheJournalForTheNextStart) {
  JournaledCommit c;
  bool busy = true;
  c.disk.refuse = [&](const std::string& path) { return busy && path.find("gone.txt") != std::string::npos; };
  std::vector<InstallerStatus> errors;
  c.manager.CreateAllObjects(errors);
  c.s.Write(c.manager);
  ASSERT_TRUE(c.manager.ResolveConflicts(errors));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].message.find("gone.txt"), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[1].message.find("the next time it starts"), std::string::npos) << errors[1].message;
  EXPECT_TRUE(c.manager.IsJournalKept());
  EXPECT_TRUE(c.journalFolder.Exists("commit.journal"));
  EXPECT_TRUE(c.s.tree.Exists("Game/gone.txt"));
  // The next run of the process: the file is free now.
  busy = false;
  c.manager.Reset();
  errors.clear();
  c.manager.CreateAllObjects(errors);
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  EXPECT_FALSE(c.manager.IsJournalKept());
  EXPECT_EQ(c.s.tree.Snapshot(), Scenario::NewTree());
}

// Every creation of a temporary object fails in turn: the creation stops with the error, and the
// rollback removes what was made, leaving the old tree.
TEST(ConflictManagerCommit, AFailingCreationIsRolledBack) {
  for (int failAt = 0; failAt < 6; ++failAt) {
    SCOPED_TRACE(failAt);
    Scenario s;
    s.MakeOldTree();
    const Snapshot before = s.tree.Snapshot();
    CountingDisk disk;
    CM manager;
    manager.SetDisk(&disk);
    s.Register(manager);
    disk.failAt = failAt;
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 3);
    EXPECT_TRUE(errors[0].message.find("CouldntCreate") != std::string::npos) << errors[0].message;
    disk.Heal();
    manager.UncreateAllObjects(errors);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(s.tree.Snapshot(), before);
  }
  // An optional object's failure is a warning and the creation goes on.
  TempTree tree;
  CountingDisk disk;
  CM manager;
  manager.SetDisk(&disk);
  const ConflictResolution replace{ConflictResolution::replace, ""};
  manager.RegisterFile(1, tree.Path("opt"), &UninstallInfo::Normal, &replace, true);
  manager.RegisterFile(1, tree.Path("req"), &UninstallInfo::Normal, &replace, false);
  disk.failAt = 0;
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 2);
  EXPECT_EQ(errors[0].action.code, kActionNone);
  EXPECT_TRUE(tree.Exists("req.temp"));
}

// A creation the system refuses names the object as the person knows it (its final name and the
// folder it was to go in) with the system's reason, never the temporary name it was being made under;
// a layer that fails without a reason keeps the plain message (above).
TEST(ConflictManagerCommit, ARefusedCreationNamesItsFolderAndTheSystemsReason) {
  // The POSIX disk whose creations of new folders or files fail with the error.
  class RefusingDisk : public ConflictManagerDisk {
   public:
    RefusingDisk(bool folders, int error) : folders_(folders), error_(error) {}
    Result CreateFolder(const std::string& path, bool grantEveryone) override {
      if (!folders_) return Posix().CreateFolder(path, grantEveryone);
      errno = error_;
      return kFailed;
    }
    Result CreateEmptyFile(const std::string& path) override {
      if (folders_) return Posix().CreateEmptyFile(path);
      errno = error_;
      return kFailed;
    }

   private:
    bool folders_;
    int error_;
  };
  const struct {
    bool folders;
    int error;
    const char* name;
    const char* folder;
  } cases[] = {{true, EACCES, "Game", ""}, {false, EROFS, "a.txt", "Game"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    RefusingDisk disk(c.folders, c.error);
    CM manager;
    manager.SetDisk(&disk);
    const ConflictResolution replace{ConflictResolution::replace, ""};
    if (!c.folders) {
      ASSERT_EQ(mkdir(tree.Path("Game").c_str(), 0755), 0);
    }
    manager.RegisterFile(1, tree.Path("Game/a.txt"), &UninstallInfo::Normal, &replace, false);
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 3);
    const std::string& message = errors[0].message;
    const std::string folder = *c.folder != '\0' ? tree.Path(c.folder) : tree.Path("").substr(0, tree.Path("").size() - 1);
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
    EXPECT_NE(message.find(folder), std::string::npos) << message;
    EXPECT_EQ(message.find(folder + "/"), std::string::npos) << message;
    EXPECT_NE(message.find(strerror(c.error)), std::string::npos) << message;
    EXPECT_EQ(message.find(".temp"), std::string::npos) << message;
    manager.UncreateAllObjects(errors);
    EXPECT_FALSE(tree.Exists("Game/a.txt.temp"));
  }
}

TEST(ConflictManagerCommit, BusyFilesAreRetriedWithGrowingPauses) {
  TempTree tree;
  tree.WriteFile("busy", "b");
  CountingDisk disk;
  RecordingHost host;
  host.consumed = 200ull * 1000 * 1000;  // a budget of 12 seconds
  disk.refuse = [](const std::string& path) { return path.find("busy") != std::string::npos; };
  CM manager;
  manager.SetDisk(&disk);
  manager.SetHost(&host);
  EXPECT_EQ(manager.GetRetryBudget(), 12000u);
  EXPECT_FALSE(manager.DeleteWithRetry(ToInstallerPath(tree.Path("busy"))));
  ASSERT_GE(host.lines.size(), 3u);
  EXPECT_NE(host.lines[0].find("Will retry.  (1 attempt(s) in 0ms)"), std::string::npos) << host.lines[0];
  EXPECT_NE(host.lines[1].find("Will retry.  (2 attempt(s) in 100ms)"), std::string::npos) << host.lines[1];
  EXPECT_NE(host.lines[2].find("Will retry.  (3 attempt(s) in 300ms)"), std::string::npos) << host.lines[2];
  EXPECT_EQ(host.lines.back().find("Failed to delete "), 0u) << host.lines.back();
  EXPECT_LE(disk.slept, 12000u + 100u * 50u);
  EXPECT_TRUE(tree.Exists("busy"));

  // Budgets are clamped to 5 and 300 seconds; the retries stop after 50 attempts.
  const struct {
    uint64_t consumed;
    uint32_t budget;
  } budgets[] = {{0, 5000}, {1ull << 40, 300000}};
  for (const auto& b : budgets) {
    CM other;
    RecordingHost h;
    h.consumed = b.consumed;
    other.SetHost(&h);
    EXPECT_EQ(other.GetRetryBudget(), b.budget);
  }
  CM patient;
  RecordingHost h;
  h.consumed = 1ull << 40;
  CountingDisk d;
  d.refuse = disk.refuse;
  patient.SetDisk(&d);
  patient.SetHost(&h);
  EXPECT_FALSE(patient.MoveWithRetry(ToInstallerPath(tree.Path("busy")), ToInstallerPath(tree.Path("moved"))));
  EXPECT_NE(h.lines.back().find("(50 attempt(s) in"), std::string::npos) << h.lines.back();
  EXPECT_EQ(d.slept, 100u * (49u * 50u / 2u));
}

// The POSIX disk as one that allows calls from several threads, whose deletions of the "busy" files
// always fail (another program holds them), and whose moves away from refusedMove fail too (the first
// of them only once laterMove has been moved, so other threads are seen to go on meanwhile), with the
// retries' clock a counter. The first deletion waits until a second thread deletes too (and, when
// asked, the first move until a second thread moves), so a commit that made them one at a time would
// fail here.
class ConcurrentDisk : public ConflictManagerDisk {
 public:
  uint32_t now = 0;
  std::string refusedMove;
  std::string laterMove;
  // Which first calls wait for company: a test of the moves has its rollback delete one file at a time,
  // and a commit in one folder makes its moves one at a time.
  bool meetDeletions = true;
  bool meetMoves = false;
  bool AllowsConcurrentCalls() override { return true; }
  bool DeleteFile(const std::string& path) override {
    if (meetDeletions) Meet(deleters_);
    if (path.find("busy") != std::string::npos) return false;
    return Posix().DeleteFile(path);
  }
  Result Move(const std::string& from, const std::string& to) override {
    if (meetMoves) Meet(movers_);
    const std::string native = ToNativePath(from);
    if (!refusedMove.empty() && native == refusedMove) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return laterMoved_; });
      return kFailed;
    }
    const Result result = Posix().Move(from, to);
    if (native == laterMove) {
      std::lock_guard<std::mutex> lock(mutex_);
      laterMoved_ = true;
      changed_.notify_all();
    }
    return result;
  }
  uint32_t GetMilliseconds() override { return now; }
  void Sleep(uint32_t milliseconds) override { now += milliseconds; }
  size_t Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deleters_.size();
  }
  size_t MoveThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return movers_.size();
  }

 private:
  // The first call of its kind waits until another thread makes one too.
  void Meet(std::set<std::thread::id>& seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool first = seen.empty();
    seen.insert(std::this_thread::get_id());
    changed_.notify_all();
    if (first) changed_.wait_for(lock, std::chrono::seconds(30), [&seen] { return seen.size() > 1; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> deleters_;
  std::set<std::thread::id> movers_;
  bool laterMoved_ = false;
};

// A manager over a concurrent disk, with the install log's lines recorded.
struct ConcurrentCommit {
  ConcurrentCommit() {
    manager.SetDisk(&disk);
    manager.SetHost(&host);
  }
  ConcurrentDisk disk;
  RecordingHost host;
  CM manager;
  ConflictResolution replace{ConflictResolution::replace, ""};
};

// The old files of a commit are deleted many at a time; a file that stays busy is tried again with the
// usual pauses (its first try counted) and reported, and a removed folder goes after its contents.
TEST(ConflictManagerCommit, OldFilesAreDeletedTogetherAndBusyOnesRetriedAndReported) {
  TempTree tree;
  tree.MakeFolder("Game");
  tree.MakeFolder("Game/Old");
  for (int i = 0; i < 40; ++i) tree.WriteFile("Game/f" + std::to_string(i), "old");
  for (int i = 0; i < 20; ++i) tree.WriteFile("Game/Old/x" + std::to_string(i), "x");
  tree.WriteFile("Game/busy1", "old busy1");
  tree.WriteFile("Game/busy2", "old busy2");
  ConcurrentCommit commit;
  auto& [disk, host, manager, replace] = commit;
  Snapshot expected{{"Game", "D"}, {"Game/busy1", "new"}, {"Game/busy2", "new"},
                    {"Game/busy1.Trash", "old busy1"}, {"Game/busy2.Trash", "old busy2"}};
  std::vector<std::string> names{"busy1", "busy2"};
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(i));
  for (const std::string& name : names) {
    ASSERT_EQ(manager.AddFile(1, tree.Path("Game/" + name), &UninstallInfo::Normal, &replace, false).code, 0);
    expected["Game/" + name] = "new";
  }
  ASSERT_EQ(manager.DeleteFolder(1, tree.Path("Game/Old")).code, 0);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  ASSERT_TRUE(errors.empty()) << errors.front().message;
  for (const std::string& name : names) {
    tree.WriteFile(ToNativePath(manager.GetWorkingPath(1, tree.Path("Game/" + name))).substr(tree.root().size() + 1),
                   "new");
  }

  ASSERT_TRUE(manager.ResolveConflicts(errors));
  EXPECT_GT(disk.Threads(), 1u);
  EXPECT_EQ(tree.Snapshot(), expected);
  std::vector<std::string> messages;
  for (const InstallerStatus& status : errors) messages.push_back(status.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          FormatLocalizedString("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)",
                                                tree.Path("Game/busy2.Trash").c_str()),
                          FormatLocalizedString("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)",
                                                tree.Path("Game/busy1.Trash").c_str())}));
  // Each busy file: the try made with the others is the first attempt, then pauses of 100, 200, ...
  // until the budget of 5 seconds is spent.
  EXPECT_TRUE(HasLine(host.lines, "Error deleting " + ToInstallerPath(tree.Path("Game/busy1.Trash")) +
                                      ".  Will retry.  (1 attempt(s) in 0ms)"));
  EXPECT_TRUE(HasLine(host.lines, "Error deleting " + ToInstallerPath(tree.Path("Game/busy2.Trash")) +
                                      ".  Will retry.  (2 attempt(s) in 100ms)"));
  EXPECT_TRUE(HasLine(host.lines, "Failed to delete " + ToInstallerPath(tree.Path("Game/busy1.Trash")) + "."));
}

// The POSIX disk as the program has it (calls from several threads at once) that ends the process by
// SIGKILL in the middle of a run of concurrent calls of one kind (the deletions, or the moves, of the
// paths that `counts` picks): once `done` of them have finished, each later one parks before it reaches
// the disk, and the one that makes `inFlight` parked kills the process while the other threads are
// still inside theirs.
class KillingConcurrentDisk : public ConflictManagerDisk {
 public:
  enum Kind { kDeletions, kMoves };
  KillingConcurrentDisk(Kind kind, int done, int inFlight, std::function<bool(const std::string&)> counts)
      : kind_(kind), done_(done), inFlight_(inFlight), counts_(std::move(counts)) {}
  bool AllowsConcurrentCalls() override { return true; }
  bool DeleteFile(const std::string& path) override {
    const bool counted = kind_ == kDeletions && counts_(path);
    if (counted) Arrive();
    const bool ok = Posix().DeleteFile(path);
    if (counted) Finish();
    return ok;
  }
  Result Move(const std::string& from, const std::string& to) override {
    const bool counted = kind_ == kMoves && counts_(from);
    if (counted) Arrive();
    const Result result = Posix().Move(from, to);
    if (counted) Finish();
    return result;
  }

 private:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_ < done_) return;
    if (++parked_ >= inFlight_) raise(SIGKILL);
    // Parked until the kill; should too few threads ever come, the call goes on and the test sees the
    // commit end.
    parkedCheck_.wait_for(lock, std::chrono::seconds(30), [] { return false; });
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
  }

  Kind kind_;
  int done_;
  int inFlight_;
  std::function<bool(const std::string&)> counts_;
  std::mutex mutex_;
  std::condition_variable parkedCheck_;
  int finished_ = 0;
  int parked_ = 0;
};

// An upgrade of many files (and a removed folder) committed in a child over a disk that kills it in the
// middle of the concurrent first tries of one kind; the child's journal is in a temporary data folder of
// the program's, which the next start recovers. Returns the tree as the kill left it.
struct KilledConcurrentCommit {
  // Enough for several threads, in folders of their own (renames in one folder are made by one).
  static constexpr int kFiles = 80;
  static constexpr int kFolders = 5;
  Scenario s;
  TempTree dataFolder;

  KilledConcurrentCommit() {
    s.tree.MakeFolder("Game");
    s.tree.MakeFolder("Game/Old");
    for (int i = 0; i < kFolders; ++i) s.tree.MakeFolder(Folder(i));
    for (int i = 0; i < kFiles; ++i) s.tree.WriteFile(Name(i), "old " + std::to_string(i));
    for (int i = 0; i < 20; ++i) s.tree.WriteFile("Game/Old/x" + std::to_string(i), "x");
  }
  static std::string Folder(int i) { return "Game/D" + std::to_string(i); }
  static std::string Name(int i) { return Folder(i % kFolders) + "/f" + std::to_string(100 + i); }
  static Snapshot NewTree() {
    Snapshot tree{{"Game", "D"}, {"Game/New", "D"}, {"Game/New/n", "n"}};
    for (int i = 0; i < kFolders; ++i) tree[Folder(i)] = "D";
    for (int i = 0; i < kFiles; ++i) tree[Name(i)] = "new " + std::to_string(i);
    return tree;
  }

  // The child's exit: -1 when SIGKILL ended it.
  int Run(KillingConcurrentDisk::Kind kind, int done, int inFlight, std::function<bool(const std::string&)> counts) {
    const pid_t child = fork();
    if (child == 0) {
      KillingConcurrentDisk disk(kind, done, inFlight, std::move(counts));
      CM manager;
      manager.SetDisk(&disk);
      manager.SetJournalPath(CommitJournalPath(dataFolder.root()));
      for (int i = 0; i < kFiles; ++i) {
        if (manager.AddFile(1, s.tree.Path(Name(i)), &UninstallInfo::Normal, &s.replace, false).code != 0) _exit(3);
      }
      if (manager.AddFile(1, s.tree.Path("Game/New/n"), &UninstallInfo::Normal, &s.replace, false).code != 0 ||
          manager.DeleteFolder(1, s.tree.Path("Game/Old")).code != 0)
        _exit(3);
      std::vector<InstallerStatus> errors;
      manager.CreateAllObjects(errors);
      for (int i = 0; i < kFiles; ++i) s.WriteAt(manager, 1, Name(i), "new " + std::to_string(i));
      s.WriteAt(manager, 1, "Game/New/n", "n");
      _exit(errors.empty() && manager.ResolveConflicts(errors) ? 0 : 4);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -2;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -3;
  }
};

// Killed while several threads delete the old files at once: the committed journal already lists every
// deletion, so the next start deletes the rest; the new tree stays whole, and nothing of the old tree
// or of the journal is left.
TEST(ConflictManagerCommit, KilledAmidTheConcurrentDeletionsTheNextStartFinishesTheCommit) {
  KilledConcurrentCommit run;
  // The aside names of the replaced files (the disk has them in either separator form).
  auto oldFile = [](const std::string& path) {
    const std::string native = ToNativePath(path);
    return native.find("/f1") != std::string::npos && native.find(".Trash") != std::string::npos;
  };
  ASSERT_EQ(run.Run(KillingConcurrentDisk::kDeletions, 10, 3, oldFile), -1);
  // Cut off part-way: some old files went, the parked ones and those after them are still there.
  const Snapshot killed = run.s.tree.Snapshot();
  int left = 0;
  for (const auto& entry : killed) left += oldFile(entry.first) ? 1 : 0;
  EXPECT_GE(left, 3);
  EXPECT_LE(left, KilledConcurrentCommit::kFiles - 10);
  for (int i = 0; i < KilledConcurrentCommit::kFiles; ++i)
    EXPECT_EQ(killed.at(KilledConcurrentCommit::Name(i)), "new " + std::to_string(i));
  ASSERT_TRUE(run.dataFolder.Exists("Commit.journal"));

  EXPECT_TRUE(RecoverKilledRun(run.dataFolder.root()));
  EXPECT_EQ(run.s.tree.Snapshot(), KilledConcurrentCommit::NewTree());
  EXPECT_FALSE(run.dataFolder.Exists("Commit.journal"));
}

// The renames of an upgrade, or of a first install into new folders (whose files move before the
// folders do), are made many at a time. A new file that cannot take its final name (its move refused
// every time) is retried with the usual pauses, the try made with the others counted as the first; a
// required one then fails the commit and everything goes back, also what the other threads had moved
// after it meanwhile, while an optional one keeps its old version and the rest is committed.
TEST(ConflictManagerCommit, RenamesAreMadeTogetherAndARefusedOneIsRetriedThenRolledBackOrKept) {
  const struct {
    bool upgrade;
    bool optional;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const auto& [upgrade, optional] : cases) {
    SCOPED_TRACE(testing::Message() << "upgrade " << upgrade << ", optional " << optional);
    TempTree tree;
    tree.MakeFolder("Game");
    std::vector<std::string> names;  // twelve files in each of four folders, the plan's order (from D to A) backwards
    for (const char* folder : {"A", "B", "C", "D"}) {
      if (upgrade) tree.MakeFolder(std::string("Game/") + folder);
      for (int i = 0; i < 12; ++i) {
        names.push_back(std::string("Game/") + folder + "/f" + std::to_string(100 + names.size()));
        if (upgrade) tree.WriteFile(names.back(), "old " + std::to_string(names.size() - 1));
      }
    }
    const Snapshot before = tree.Snapshot();
    ConcurrentCommit commit;
    auto& [disk, host, manager, replace] = commit;
    const std::string refused = names[30];  // in C
    for (const std::string& name : names) {
      ASSERT_EQ(manager.AddFile(1, tree.Path(name), &UninstallInfo::Normal, &replace, optional && name == refused).code, 0);
    }
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    ASSERT_TRUE(errors.empty()) << errors.front().message;
    const std::string working = ToNativePath(manager.GetWorkingPath(1, tree.Path(refused)));
    // Its final name, beside it: in a new folder, that folder's temporary name.
    const std::string final = working.substr(0, working.size() - std::string(".temp").size());
    for (size_t i = 0; i < names.size(); ++i) {
      tree.WriteFile(ToNativePath(manager.GetWorkingPath(1, tree.Path(names[i]))).substr(tree.root().size() + 1),
                     "new " + std::to_string(i));
    }
    // The plan goes from the last name to the first: the first file's new version (in A, which another
    // thread has) moves after the refused one.
    disk.meetDeletions = false;
    disk.meetMoves = true;
    disk.refusedMove = working;
    disk.laterMove = ToNativePath(manager.GetWorkingPath(1, tree.Path(names.front())));

    EXPECT_EQ(manager.ResolveConflicts(errors), optional);
    EXPECT_GT(disk.MoveThreads(), 1u);
    const std::string line = "Error moving " + ToInstallerPath(working) + " to " + ToInstallerPath(final);
    EXPECT_TRUE(HasLine(host.lines, line + ".  Will retry.  (1 attempt(s) in 0ms)"));
    EXPECT_TRUE(HasLine(host.lines, line + ".  Will retry.  (2 attempt(s) in 100ms)"));
    if (!optional) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message,
                FormatLocalizedString(upgrade ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)"
                                              : "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)",
                                      working.c_str(), final.c_str()));
      manager.UncreateAllObjects(errors);
      EXPECT_EQ(tree.Snapshot(), before);
      continue;
    }
    EXPECT_TRUE(errors.empty()) << errors.front().message;
    Snapshot expected;
    for (const char* folder : {"Game", "Game/A", "Game/B", "Game/C", "Game/D"}) expected[folder] = "D";
    for (size_t i = 0; i < names.size(); ++i) expected[names[i]] = "new " + std::to_string(i);
    expected[refused] = before.at(refused);
    expected[working.substr(tree.root().size() + 1)] = "new 30";
    EXPECT_EQ(tree.Snapshot(), expected);
  }
}

// Killed while several threads make the renames: nothing is deleted before every rename is done, so
// the next start moves back what was moved and removes the temporary objects, and the old tree is there
// as it was, whole.
TEST(ConflictManagerCommit, KilledAmidTheConcurrentRenamesTheNextStartRestoresTheOldTree) {
  KilledConcurrentCommit run;
  const Snapshot before = run.s.tree.Snapshot();
  ASSERT_EQ(run.Run(KillingConcurrentDisk::kMoves, 20, 3, [](const std::string&) { return true; }), -1);
  const Snapshot killed = run.s.tree.Snapshot();
  int aside = 0;
  for (const auto& entry : killed) aside += entry.first.find(".Trash") != std::string::npos ? 1 : 0;
  // Cut off part-way: of the 20 moves done, one may be the new file's and the others make at least nine
  // aside names; the parked threads' files and those after them still have their old versions in place.
  EXPECT_GE(aside, 9);
  EXPECT_LE(aside, KilledConcurrentCommit::kFiles - 3);

  EXPECT_TRUE(RecoverKilledRun(run.dataFolder.root()));
  EXPECT_EQ(run.s.tree.Snapshot(), before);
  EXPECT_FALSE(run.dataFolder.Exists("Commit.journal"));
}

// An optional new file that cannot take its final name stays under its temporary name, and the old
// file keeps its name and its contents.
// The POSIX disk, taking calls from several threads, whose creation of refusedCreate fails, and whose
// first file creation waits until a second thread creates one too (so placeholders made one at a time
// would fail here).
class CreatingDisk : public ConflictManagerDisk {
 public:
  std::string refusedCreate;
  bool AllowsConcurrentCalls() override { return true; }
  Result CreateEmptyFile(const std::string& path) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const bool first = creators_.empty();
      creators_.insert(std::this_thread::get_id());
      changed_.notify_all();
      if (first) changed_.wait_for(lock, std::chrono::seconds(30), [this] { return creators_.size() > 1; });
    }
    if (ToNativePath(path) == refusedCreate) return kFailed;
    return Posix().CreateEmptyFile(path);
  }
  size_t Creators() {
    std::lock_guard<std::mutex> lock(mutex_);
    return creators_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> creators_;
};

// The placeholders of many files are made together, after their folders. Names that someone took
// between the check and the creation (a file, and a link at a new folder's name) get fresh ones, and
// nothing is made through the link. A refused placeholder of a required file fails the creation: what
// the other threads made meanwhile is journaled, so the rollback, or the next start's recovery, leaves
// the old tree; an optional one gives a warning and the rest is made.
TEST(ConflictManagerCommit, PlaceholdersAreMadeTogetherAndTakenOrRefusedOnesTakeTheirTurns) {
  enum class End { kMade, kRolledBack, kRecovered };
  const struct {
    bool refuse;
    bool optional;
    End end;
  } cases[] = {{false, false, End::kMade}, {true, true, End::kMade}, {true, false, End::kRolledBack},
               {true, false, End::kRecovered}};
  for (const auto& [refuse, optional, end] : cases) {
    SCOPED_TRACE(testing::Message() << "refuse " << refuse << ", optional " << optional << ", end "
                                    << static_cast<int>(end));
    TempTree tree;
    TempTree outside;
    TempTree journalFolder;
    tree.MakeFolder("Game");
    tree.MakeFolder("Game/A");
    tree.WriteFile("Game/A/f0", "old");
    std::vector<std::string> names;  // twelve files in each of four folders, two of them new
    for (const char* folder : {"A", "B", "C", "D"}) {
      if (std::string(folder) == "B") tree.MakeFolder("Game/B");
      for (int i = 0; i < 12; ++i) names.push_back(std::string("Game/") + folder + "/f" + std::to_string(i));
    }
    const Snapshot before = tree.Snapshot();
    CreatingDisk disk;
    CM manager;
    manager.SetDisk(&disk);
    manager.SetJournalPath(journalFolder.Path("commit.journal"));
    const ConflictResolution replace{ConflictResolution::replace, ""};
    const std::string refused = "Game/B/f7";
    for (const std::string& name : names) {
      ASSERT_EQ(manager.AddFile(1, tree.Path(name), &UninstallInfo::Normal, &replace, optional && name == refused).code, 0);
    }
    // Taken since the check: a placeholder's name, and a new folder's name (by a link to elsewhere).
    tree.WriteFile("Game/A/f3.temp", "someone's");
    ASSERT_EQ(symlink(outside.root().c_str(), tree.Path("Game/C.temp").c_str()), 0);
    if (refuse) disk.refusedCreate = ToNativePath(manager.GetWorkingPath(1, tree.Path(refused)));
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    EXPECT_GT(disk.Creators(), 1u);
    EXPECT_TRUE(outside.Snapshot().empty());
    EXPECT_EQ(tree.Read("Game/A/f3.temp"), "someone's");
    if (end == End::kMade) {
      ASSERT_EQ(errors.size(), refuse ? 1u : 0u);
      if (refuse) {
        EXPECT_EQ(errors[0].code, 2);
      }
      for (const std::string& name : names) {
        const std::string working = ToNativePath(manager.GetWorkingPath(1, tree.Path(name)));
        EXPECT_EQ(manager.IsCreatedFile(1, tree.Path(name)), !refuse || name != refused) << name;
        if (refuse && name == refused) continue;
        EXPECT_EQ(tree.Read(working.substr(tree.root().size() + 1)), "") << name;
      }
      EXPECT_NE(manager.GetWorkingPath(1, tree.Path("Game/A/f3")), ToInstallerPath(tree.Path("Game/A/f3.temp")));
      EXPECT_NE(manager.GetWorkingPath(1, tree.Path("Game/C/f0")), ToInstallerPath(tree.Path("Game/C.temp/f0.temp")));
      manager.UncreateAllObjects(errors);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, 3);
      if (end == End::kRolledBack) {
        manager.UncreateAllObjects(errors);
      } else {
        CM next;
        std::vector<InstallerStatus> recovery;
        EXPECT_TRUE(next.RecoverFromJournal(journalFolder.Path("commit.journal"), recovery));
      }
    }
    // Either way the old tree is back, with what others put there.
    Snapshot expected = before;
    expected["Game/A/f3.temp"] = "someone's";
    expected["Game/C.temp"] = "L:" + outside.root();
    EXPECT_EQ(tree.Snapshot(), expected);
  }
}

// Placeholders made on several threads while another thread looks the same folders up ignoring case,
// through the file layer's folder index that both keep current.
TEST(ConflictManagerCommit, PlaceholdersMadeTogetherBesideCaseLookups) {
  TempTree tree;
  tree.MakeFolder("Game");
  std::vector<std::string> names;
  for (const char* folder : {"A", "B", "C", "D"}) {
    tree.MakeFolder(std::string("Game/") + folder);
    for (int i = 0; i < 40; ++i) names.push_back(std::string("Game/") + folder + "/f" + std::to_string(i));
  }
  CM manager;
  const ConflictResolution replace{ConflictResolution::replace, ""};
  for (const std::string& name : names) {
    ASSERT_EQ(manager.AddFile(1, tree.Path(name), &UninstallInfo::Normal, &replace, false).code, 0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const char* folder : {"a", "b", "c", "d"}) {
        const std::string upper = tree.Path(std::string("GAME/") + folder + "/F0.TEMP");
        if (Kestrune::File::GetPathType(upper.c_str()) == 1) seen.fetch_add(1);
      }
    }
  });
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  done.store(true);
  reader.join();
  EXPECT_TRUE(errors.empty());
  for (const std::string& name : names) {
    EXPECT_TRUE(tree.Exists(name + ".temp")) << name;
    std::string upper = tree.Path(name + ".temp");
    for (size_t i = tree.root().size(); i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    EXPECT_EQ(Kestrune::File::GetPathType(upper.c_str()), 1u) << name;
  }
  manager.UncreateAllObjects(errors);
}

TEST(ConflictManagerCommit, OptionalObjectThatCannotMoveKeepsTheOldOne) {
  TempTree tree;
  tree.WriteFile("opt.txt", "old");
  CountingDisk disk;
  CM manager;
  manager.SetDisk(&disk);
  const ConflictResolution replace{ConflictResolution::replace, ""};
  manager.RegisterFile(1, tree.Path("opt.txt"), &UninstallInfo::Normal, &replace, true);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  tree.WriteFile("opt.txt.temp", "new");
  disk.refuse = [](const std::string& path) { return path.find("opt.txt.temp") != std::string::npos; };
  ASSERT_TRUE(manager.ResolveConflicts(errors));
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"opt.txt", "old"}, {"opt.txt.temp", "new"}}));
}

// When the old version cannot go back to its name either, the install would stand without the object:
// the commit fails, and as its undo cannot move the old version back now, the journal stays for the next
// start, which brings it back and removes the new one.
TEST(ConflictManagerCommit, OptionalObjectWhoseOldVersionCannotGoBackUndoesTheCommit) {
  TempTree tree;
  TempTree journalFolder;
  tree.WriteFile("opt.txt", "old");
  CountingDisk disk;
  CM manager;
  manager.SetDisk(&disk);
  manager.SetJournalPath(journalFolder.Path("commit.journal"));
  const ConflictResolution replace{ConflictResolution::replace, ""};
  manager.RegisterFile(1, tree.Path("opt.txt"), &UninstallInfo::Normal, &replace, true);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  tree.WriteFile("opt.txt.temp", "new");
  disk.refuse = [](const std::string& path) {
    return path.find("opt.txt.temp") != std::string::npos || path.find("opt.txt.Trash") != std::string::npos;
  };
  EXPECT_FALSE(manager.ResolveConflicts(errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().message.find("(ConflictManager::ResolveConflicts/2)"), std::string::npos) << errors.front().message;
  EXPECT_TRUE(manager.IsJournalKept());
  manager.UncreateAllObjects(errors);
  disk.refuse = nullptr;
  CM next;
  std::vector<InstallerStatus> recovered;
  EXPECT_TRUE(next.RecoverFromJournal(journalFolder.Path("commit.journal"), recovered));
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"opt.txt", "old"}}));
}

// Files that appear in a deleted folder after the check keep the folder; the install still succeeds.
TEST(ConflictManagerCommit, LateFileInADeletedFolder) {
  TempTree tree;
  tree.MakeFolder("F");
  tree.WriteFile("F/a", "a");
  CountingDisk disk;
  CM manager;
  manager.SetDisk(&disk);
  manager.DeleteFolder(1, tree.Path("F"));
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  tree.WriteFile("F/late", "late");
  ASSERT_TRUE(manager.ResolveConflicts(errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            FormatLocalizedString("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)", tree.Path("F").c_str()));
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"F", "D"}, {"F/late", "late"}}));
}

// Deleting or replacing an object that is a link removes the link, never what it points to.
TEST(ConflictManagerCommit, LinksAreRemovedNotFollowed) {
  TempTree tree;
  TempTree outside;
  outside.MakeFolder("saves");
  outside.WriteFile("saves/slot1", "precious");
  outside.WriteFile("config", "mine");
  tree.MakeFolder("F");
  ASSERT_EQ(symlink(outside.Path("saves").c_str(), tree.Path("F/saves").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path("config").c_str(), tree.Path("config").c_str()), 0);
  CM manager;
  const ConflictResolution replace{ConflictResolution::replace, ""};
  ASSERT_EQ(manager.DeleteFolder(1, tree.Path("F")).code, 0);
  ASSERT_EQ(manager.AddFile(1, tree.Path("config"), &UninstallInfo::Normal, &replace, false).code, 0);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  tree.WriteFile("config.temp", "new");
  ASSERT_TRUE(manager.ResolveConflicts(errors));
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"config", "new"}}));
  EXPECT_EQ(outside.Snapshot(), (Snapshot{{"config", "mine"}, {"saves", "D"}, {"saves/slot1", "precious"}}));
}

// Exclusive creation: a name taken after the check (a planted link) is never written through.
TEST(ConflictManagerCommit, PlantedLinkAtATemporaryNameIsNotFollowed) {
  TempTree tree;
  TempTree outside;
  outside.WriteFile("target", "precious");
  tree.WriteFile("a.txt", "old");
  CM manager;
  const ConflictResolution replace{ConflictResolution::replace, ""};
  manager.AddFile(1, tree.Path("a.txt"), &UninstallInfo::Normal, &replace, false);
  ASSERT_EQ(symlink(outside.Path("target").c_str(), tree.Path("a.txt.temp").c_str()), 0);
  std::vector<InstallerStatus> errors;
  manager.CreateAllObjects(errors);
  EXPECT_TRUE(errors.empty());
  const std::string working = manager.GetWorkingPath(1, tree.Path("a.txt"));
  EXPECT_NE(working, ToInstallerPath(tree.Path("a.txt.temp")));
  EXPECT_EQ(outside.Read("target"), "precious");
  manager.UncreateAllObjects(errors);
  EXPECT_EQ(tree.Snapshot(), (Snapshot{{"a.txt", "old"}, {"a.txt.temp", "L:" + outside.Path("target")}}));
}

TEST(ConflictManagerCommit, JournalParserAcceptsOnlyWholeJournals) {
  const std::string whole =
      "KestruneCommitJournal 1\nstate pending\nrename 3:a\nb 1:c\ncreated folder 2:/x\ndelete file 1:y\nend\n";
  EXPECT_TRUE(CM::ParseJournalText(whole));
  const char* const broken[] = {
      "",
      "KestruneCommitJournal 1\nstate pending\n",                         // no end line
      "KestruneCommitJournal 2\nstate pending\nend\n",                    // another version
      "KestruneCommitJournal 1\nstate pending\nrename 99:a 1:b\nend\n",   // a length past the end
      "KestruneCommitJournal 1\nstate pending\nrename 0: 1:b\nend\n",     // an empty path
      "KestruneCommitJournal 1\nstate pending\nend\ntrailing",            // text after the end
      "KestruneCommitJournal 1\nstate pending\nrename 99999999999:a 1:b\nend\n",
  };
  for (const char* text : broken) EXPECT_FALSE(CM::ParseJournalText(text)) << text;
}

// A journal that is not whole, or that others may have written, is acted on in no way.
TEST(ConflictManagerCommit, RecoveryRefusesJournalsItCannotTrust) {
  TempTree tree;
  tree.WriteFile("victim", "keep");
  const std::string rename = "rename " + std::to_string(tree.Path("victim").size()) + ":" + tree.Path("victim") + " " +
                             std::to_string(tree.Path("moved").size()) + ":" + tree.Path("moved") + "\n";
  const std::string deletion = "delete file " + std::to_string(tree.Path("victim").size()) + ":" + tree.Path("victim") + "\n";
  const struct {
    const char* what;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"cut short", "KestruneCommitJournal 1\nstate committed\n" + deletion, 0600},
      {"writable by others", "KestruneCommitJournal 1\nstate committed\n" + deletion + "end\n", 0666},
      {"pending, writable by the group", "KestruneCommitJournal 1\nstate pending\n" + rename + "end\n", 0620},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree.WriteFile("journal", c.text);
    chmod(tree.Path("journal").c_str(), c.mode);
    CM manager;
    std::vector<InstallerStatus> errors;
    EXPECT_FALSE(manager.RecoverFromJournal(tree.Path("journal"), errors));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(tree.Read("victim"), "keep");
    EXPECT_TRUE(tree.Exists("journal"));
  }
  // No journal: nothing to do.
  CM manager;
  std::vector<InstallerStatus> errors;
  EXPECT_TRUE(manager.RecoverFromJournal(tree.Path("none"), errors));
  EXPECT_TRUE(errors.empty());
}

// A pending journal whose renames were all undone, and whose temporary objects are gone (a run whose
// journal could not be rewritten, killed amid the removals): the recovery moves nothing back, so the
// old files stay at their names, and removes what is left of the temporary objects and the journal.
// Where the renames were done, the same journal moves the old file back from its aside name.
TEST(ConflictManagerCommit, RecoveryTellsUndoneRenamesOnceTheTemporaryObjectsAreGone) {
  TempTree tree;
  const auto field = [&](const std::string& name) { return std::to_string(tree.Path(name).size()) + ":" + tree.Path(name); };
  const std::string journal = "KestruneCommitJournal 1\nstate pending\nrename " + field("old.txt") + " " +
                              field("old.txt.Trash") + "\nrename " + field("old.txt.temp") + " " + field("old.txt") +
                              "\nrename " + field("new.txt.temp") + " " + field("new.txt") + "\ncreated file " +
                              field("new.txt.temp") + "\ncreated file " + field("old.txt.temp") + "\nend\n";
  for (const bool done : {false, true}) {
    SCOPED_TRACE(done ? "renames done" : "renames undone, temporary objects removed");
    if (done) {
      tree.WriteFile("old.txt.Trash", "old");
      tree.WriteFile("old.txt", "new");
      tree.WriteFile("new.txt", "new");
    } else {
      tree.WriteFile("old.txt", "old");
    }
    tree.WriteFile("journal", journal);
    chmod(tree.Path("journal").c_str(), 0600);
    CM manager;
    std::vector<InstallerStatus> errors;
    EXPECT_TRUE(manager.RecoverFromJournal(tree.Path("journal"), errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(tree.Read("old.txt"), "old");
    for (const char* gone : {"old.txt.Trash", "old.txt.temp", "new.txt", "new.txt.temp", "journal"}) {
      EXPECT_FALSE(tree.Exists(gone)) << gone;
    }
  }
}

// A crash at each disk step of a commit in turn (the child process ends itself at that step, as a
// kill would), then the next run's recovery: the tree is the old one or the new one, never a mixture.
TEST(ConflictManagerCommit, CrashAtEveryStepThenRecoveryLeavesOldOrNewTree) {
  int lastStep = 0;
  {
    JournaledCommit run;
    Scenario& s = run.s;
    CountingDisk& disk = run.disk;
    CM& manager = run.manager;
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    s.Write(manager);
    disk.steps = 0;
    ASSERT_TRUE(manager.ResolveConflicts(errors));
    lastStep = disk.steps;
    EXPECT_FALSE(run.journalFolder.Exists("commit.journal"));
  }
  int oldTrees = 0;
  int newTrees = 0;
  for (int crashAt = 0; crashAt <= lastStep; ++crashAt) {
    SCOPED_TRACE(crashAt);
    Scenario s;
    s.MakeOldTree();
    const Snapshot before = s.tree.Snapshot();
    TempTree journalFolder;
    const std::string journal = journalFolder.Path("commit.journal");
    RunUntilKilled(journal, [&](CountingDisk& disk, CM& manager) {
      SetRandomNumberState(static_cast<uint32_t>(crashAt) * 7919u);
      s.Register(manager);
      std::vector<InstallerStatus> errors;
      manager.CreateAllObjects(errors);
      s.Write(manager);
      disk.steps = 0;
      disk.crashAt = crashAt;
      manager.ResolveConflicts(errors);
    });
    // The next run.
    CM next;
    std::vector<InstallerStatus> errors;
    EXPECT_TRUE(next.RecoverFromJournal(ToInstallerPath(journal), errors));
    EXPECT_FALSE(journalFolder.Exists("commit.journal"));
    const Snapshot after = s.tree.Snapshot();
    if (after == before) {
      ++oldTrees;
    } else {
      EXPECT_EQ(after, Scenario::NewTree());
      ++newTrees;
    }
  }
  EXPECT_GT(oldTrees, 0);
  EXPECT_GT(newTrees, 0);
}

// A crash at any step of making the temporary objects, or with the executing phase's data written into
// them: the journal already names every one, so the next run's recovery leaves the old tree, and a
// placeholder's write-cache backup goes with it.
TEST(ConflictManagerCommit, CrashWhileMakingTheTemporaryObjectsThenRecoveryLeavesTheOldTree) {
  int creationSteps = 0;
  {
    JournaledCommit run;
    std::vector<InstallerStatus> errors;
    run.manager.CreateAllObjects(errors);
    creationSteps = run.disk.steps;
    ASSERT_GT(creationSteps, 3);
  }
  // One more: the crash after the last step, once the data is written.
  for (int crashAt = 0; crashAt <= creationSteps; ++crashAt) {
    SCOPED_TRACE(crashAt);
    Scenario s;
    s.MakeOldTree();
    const Snapshot before = s.tree.Snapshot();
    TempTree journalFolder;
    const std::string journal = journalFolder.Path("commit.journal");
    RunUntilKilled(journal, [&](CountingDisk& disk, CM& manager) {
      s.Register(manager);
      disk.crashAt = crashAt;
      std::vector<InstallerStatus> errors;
      manager.CreateAllObjects(errors);
      s.Write(manager);
      const std::string working = ToNativePath(manager.GetWorkingPath(1, s.tree.Path("Game/New/n1.bin")));
      s.tree.WriteFile(working.substr(s.tree.root().size() + 1) + ".writeCacheBackup", "backup");
    });
    CM next;
    std::vector<InstallerStatus> errors;
    EXPECT_TRUE(next.RecoverFromJournal(ToInstallerPath(journal), errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(journalFolder.Exists("commit.journal"));
    EXPECT_EQ(s.tree.Snapshot(), before);
  }
}

// The journal cannot be written (a full disk below the state folder): nothing is made, and the error
// names the journal. A temporary name taken since the conflict check is given up in the journal for
// the fresh one before that is made, so a recovery never removes the object that took it.
TEST(ConflictManagerCommit, TemporaryObjectsAreMadeOnlyAfterTheJournalNamesThem) {
  {
    JournaledCommit run;
    Scenario& s = run.s;
    CM& manager = run.manager;
    const Snapshot before = s.tree.Snapshot();
    run.disk.failAt = 0;  // the first step is the journal's first write
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().code, StatusError);
    EXPECT_NE(errors.back().message.find("commit.journal"), std::string::npos);
    EXPECT_EQ(s.tree.Snapshot(), before);
  }
  {
    Scenario s;
    s.MakeOldTree();
    CM manager;
    TempTree journalFolder;
    const std::string journal = journalFolder.Path("commit.journal");
    manager.SetJournalPath(journal);
    s.Register(manager);
    // Someone takes the temporary name of a.txt after the conflict check.
    const std::string taken = ToNativePath(manager.GetWorkingPath(1, s.tree.Path("Game/a.txt")));
    s.tree.WriteFile(taken.substr(s.tree.root().size() + 1), "not ours");
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    EXPECT_FALSE(ContainsErrorStatus(errors));
    EXPECT_NE(ToNativePath(manager.GetWorkingPath(1, s.tree.Path("Game/a.txt"))), taken);
    // The run dies here; the next one recovers.
    CM next;
    std::vector<InstallerStatus> recovered;
    EXPECT_TRUE(next.RecoverFromJournal(ToInstallerPath(journal), recovered));
    EXPECT_TRUE(s.tree.Exists(taken.substr(s.tree.root().size() + 1)));
    Snapshot after = s.tree.Snapshot();
    after.erase(taken.substr(s.tree.root().size() + 1));
    Scenario fresh;
    fresh.MakeOldTree();
    EXPECT_EQ(after, fresh.tree.Snapshot());
  }
}

// The process dies part-way through the renames, and the next run dies at each step of its recovery in
// turn: the run after that still recovers the old tree.
TEST(ConflictManagerCommit, CrashDuringRecoveryThenRecoveryAgain) {
  const int crashInCommit = 7;
  int killedRecoveries = 0;
  for (int crashInRecovery = 0;; ++crashInRecovery) {
    SCOPED_TRACE(crashInRecovery);
    Scenario s;
    s.MakeOldTree();
    const Snapshot before = s.tree.Snapshot();
    TempTree journalFolder;
    const std::string journal = journalFolder.Path("commit.journal");
    auto runChild = [&](int stage) {
      const pid_t child = fork();
      if (child == 0) {
        CountingDisk disk;
        disk.onCrash = [] { raise(SIGKILL); };
        CM manager;
        manager.SetDisk(&disk);
        std::vector<InstallerStatus> errors;
        if (stage == 0) {
          manager.SetJournalPath(journal);
          s.Register(manager);
          manager.CreateAllObjects(errors);
          s.Write(manager);
          disk.steps = 0;
          disk.crashAt = crashInCommit;
          manager.ResolveConflicts(errors);
        } else {
          disk.crashAt = crashInRecovery;
          manager.RecoverFromJournal(journal, errors);
        }
        _exit(0);  // finished before the crash step
      }
      int status = 0;
      waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(runChild(0), -1);  // killed inside the commit
    const int recovery = runChild(1);
    CM next;
    std::vector<InstallerStatus> errors;
    EXPECT_TRUE(next.RecoverFromJournal(journal, errors));
    EXPECT_EQ(s.tree.Snapshot(), before);
    if (recovery == 0) break;  // the recovery completed before reaching the crash step
    ++killedRecoveries;
    ASSERT_LT(crashInRecovery, 100);
  }
  EXPECT_GT(killedRecoveries, 3);
}

// A rename fails part-way through the commit, and the process dies at each step of the rollback that
// follows (the undo of the renames, then the removal of the temporary objects): the next run's recovery
// still brings the old tree back.
TEST(ConflictManagerCommit, CrashDuringTheRollbackThenRecoveryLeavesTheOldTree) {
  const int failAt = 6;  // a rename in the middle of the plan (the journal write is step 0)
  int lastStep = 0;
  {
    JournaledCommit run;
    Scenario& s = run.s;
    CountingDisk& disk = run.disk;
    CM& manager = run.manager;
    std::vector<InstallerStatus> errors;
    manager.CreateAllObjects(errors);
    s.Write(manager);
    disk.steps = 0;
    disk.failAt = failAt;
    ASSERT_FALSE(manager.ResolveConflicts(errors));
    disk.Heal();
    manager.UncreateAllObjects(errors);
    lastStep = disk.steps;
  }
  ASSERT_GT(lastStep, failAt + 2);
  for (int crashAt = failAt + 1; crashAt <= lastStep; ++crashAt) {
    SCOPED_TRACE(crashAt);
    ExpectOldTreeAfterFailureAndCrash(failAt, crashAt);
  }
}

}  // namespace
