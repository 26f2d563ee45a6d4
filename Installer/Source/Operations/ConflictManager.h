// ConflictManager: the one record of every path that an install creates, replaces or removes, pass by
// pass, and the code that carries those changes out on disk without destroying anything before the
// install has succeeded.
//
// Registration (conflict-check phase): operations and repack targets register every file and folder
// they write or delete. Each path becomes a record (keyed case-insensitively, installer form with '\\')
// with one state entry per pass; entry 0 is what the disk held before the install. Every object that
// will be written gets a temporary working name ("name.temp", or "name.<8 hex digits>.temp").
//
// Disk changes: CreateAllObjects makes the new folders and empty placeholders under their temporary
// names before the install thread starts; the operations write into those working paths; after the
// executing phase ResolveConflicts moves the old objects aside ("name.Trash"), gives the new ones their
// final names and deletes what was moved aside or registered for removal, undoing every rename when one
// fails; UncreateAllObjects removes every temporary object after a failed or stopped install.
//
// Crash safety: when a journal path is set, ResolveConflicts first writes its plan of renames (and the
// temporary objects) to the journal; once every rename is done the journal is marked committed (one
// atomic replacement) before anything is deleted. RecoverFromJournal, run at the start of the next
// run, undoes an uncommitted commit (the old tree comes back and the temporary objects go) or finishes
// a committed one (the new tree stays, the old objects still waiting for deletion go).
//
// Once ResolveConflicts has succeeded the changes are committed: UncreateAllObjects then does nothing,
// so a later failure can never delete the new files while the old ones are gone. Undoing is
// idempotent. One recursive mutex guards the manager, so any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kestrune/Sys/Module.h"
#include "Operations/ConflictManagerDisk.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

// true when key (with one '\\' appended) has a root prefix; otherwise the "path is not absolute" error.
InstallerStatus IsAbsolutePath(const std::string& key);

class ConflictManager : public Kestrune::Using::ScopedUse {
 public:
  enum ObjectState : int32_t {
    nothingIsHere = 0,
    fileWillBeRemoved = 1,
    fileWillBeCreated = 2,
    fileWillBeReplacedByFile = 3,
    fileWillBeReplacedByFolder = 4,
    fileIsHere = 5,
    folderWillBeRemoved = 6,
    folderWillBeCreated = 7,
    folderWillBeReplacedByFile = 8,
    folderIsHere = 9,
  };

  enum ObjectType : uint32_t { typeNothing = 0, typeFile = 1, typeFolder = 2 };

  struct PassState {
    ObjectState state = nothingIsHere;
    const UninstallInfo* uninstall = &UninstallInfo::Normal;
    bool created = false;  // the object of this entry lies on disk under its working path
    bool removed = false;  // the object this entry removes has been deleted
    std::string workingName;
  };

  struct Object {
    Object* parent = nullptr;
    const std::string* key = nullptr;  // the record's key in the map (stable while it is there)
    bool readOnly = false;
    bool optional = true;
    bool grantEveryone = true;
    std::vector<PassState> states;
  };

  // What the manager needs of the running install. The default asks the installer state and writes
  // into the install log.
  class Host {
   public:
    virtual ~Host();
    // Closes every archive the install kept open for reading (reuse, then patch archives).
    virtual InstallerStatus CloseReadArchives();
    // The install's consumed-disk-space total in bytes.
    virtual uint64_t GetConsumedDiskSpace();
    // The write-cache backup beside an archive being written; empty when there is none.
    virtual std::string GetWriteCacheBackupPath();
    // A line for the install log.
    virtual void AddLogEntry(const std::string& text);
    // The journal stays for the next start, which finishes what this run could not: the default keeps
    // the process's temporary data folder (where the program keeps the journal) when the process ends.
    virtual void KeepJournal();
  };

  struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using ObjectMap = std::map<std::string, Object, CaseInsensitiveLess>;
  using UninstallMap = std::map<std::string, const UninstallInfo*, CaseInsensitiveLess>;
  using KeySet = std::set<std::string, CaseInsensitiveLess>;

  ConflictManager();
  ~ConflictManager();
  ConflictManager(const ConflictManager&) = delete;
  ConflictManager& operator=(const ConflictManager&) = delete;

  // The process's manager.
  static ConflictManager& Get();

  // Replaces the disk and the host (tests); null restores the defaults. Not owned.
  void SetDisk(ConflictManagerDisk* disk);
  void SetHost(Host* host);
  // Where ResolveConflicts keeps its journal; empty (the default) keeps none.
  void SetJournalPath(const std::string& path);

  // --- Registration.
  InstallerStatus RegisterFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                               const ConflictResolution* conflict, bool optional);
  InstallerStatus AddFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                          const ConflictResolution* conflict, bool optional);
  InstallerStatus RegisterFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                 const ConflictResolution* conflict, bool optional, bool grantEveryone);
  InstallerStatus AddFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                            const ConflictResolution* conflict, bool optional, bool grantEveryone);
  InstallerStatus DeleteFile(uint32_t pass, const std::string& path);
  InstallerStatus DeleteFolder(uint32_t pass, const std::string& path);
  InstallerStatus CreateFoldersForPath(uint32_t pass, std::string& key, const UninstallInfo* uninstall,
                                       Object** folder);
  InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& key,
                                                        const ConflictResolution* conflict, bool creating);
  InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& key, int depth);
  InstallerStatus IsFolderEmptyAfterPass(uint32_t pass, const std::string& path, bool& empty);

  // --- Queries.
  Object* GetObject(uint32_t pass, const std::string& key);
  ObjectType GetObjectType(uint32_t pass, const std::string& path);
  ObjectType GetOriginalObjectType(uint32_t pass, const std::string& path);
  bool IsCreatedFile(uint32_t pass, const std::string& path);
  bool IsChangedAfterPass(uint32_t pass, const std::string& path);
  std::string GetWorkingPath(uint32_t pass, const std::string& path);
  std::string GetWorkingPathBeforePass(uint32_t pass, const std::string& path);
  uint32_t GetLastPass();
  void CollectChanges(UninstallMap& createdFiles, UninstallMap& replacedFiles, KeySet& deletedFiles,
                      UninstallMap& createdFolders, UninstallMap& replacedFolders, KeySet& deletedFolders);
  // The native paths of what a committed install made (empty before the commit): the files it created
  // or replaced and the folders it created where nothing was, leaving out the folders registered with
  // grantEveryone off.
  std::vector<std::string> GetCreatedPathsToShare();
  // Every record of every pass, to standard error.
  void Dump();
  // The same text, for tests and diagnostics.
  std::string DumpText();
  // Empties the map (between runs) and forgets a commit.
  void Reset();

  // --- Disk changes.
  // Checks every existing folder that the install changes something in (CheckFolders), then makes the
  // temporary objects; nothing is made when a folder is refused.
  void CreateAllObjects(std::vector<InstallerStatus>& errors);
  // false, with an error naming the folder, when an existing folder that an object of the install is
  // made, renamed or removed in is not one the install may write in (ConflictManagerDisk::CheckFolder).
  bool CheckFolders(std::vector<InstallerStatus>& errors);
  // A descriptor of the file at a working path to write into (the caller's to close), or -1: see
  // ConflictManagerDisk::OpenForWriting.
  int OpenForWriting(const std::string& working, bool create = false);
  // Runs open (an InstallerFile's Open or Create of the path) while the file layer's opens of the path
  // take the descriptor OpenForWriting gives (create: a missing file is made), so the file written is
  // the one the install made or checked, never whatever another look at the path would find. When no
  // descriptor can be had, open is not run: "{CouldntOpenFile%s}" naming the path (and the caller).
  InstallerStatus OpenWorkingFile(const std::string& path, bool create, const char* caller,
                                  const std::function<InstallerStatus()>& open);
  bool CreateObjects(uint32_t pass, std::vector<InstallerStatus>& errors);
  // Makes one temporary object of the pass (firstTry: the result of a try made already, with others at
  // once); false after an error.
  bool CreateObject(uint32_t pass, const std::string& key, Object& object,
                    std::optional<ConflictManagerDisk::Result> firstTry, std::vector<InstallerStatus>& errors);
  bool ResolveConflicts(std::vector<InstallerStatus>& errors);
  // false when something of the pass could not be deleted (an error names it).
  bool RemoveObjects(uint32_t pass, std::vector<InstallerStatus>& errors);
  void UncreateAllObjects(std::vector<InstallerStatus>& errors);
  // false when a temporary object of the pass could not be removed (a warning names it).
  bool UncreateObjects(uint32_t pass, std::vector<InstallerStatus>& errors);
  void LogChanges();
  std::string MakeAsideName(const std::string& path, const char* extension);
  // triedAsFile: a first try at deleting the path as a file was made already and failed.
  bool DeleteWithRetry(const std::string& path, bool triedAsFile = false);
  // firstTry: the result of a first try at the move made already (with others at once).
  bool MoveWithRetry(const std::string& from, const std::string& to,
                     std::optional<ConflictManagerDisk::Result> firstTry = std::nullopt);
  // Brings the disk back to a whole tree after a run that ended inside ResolveConflicts (see the top of
  // this file). true when there was nothing to do or the recovery completed; the journal is then gone.
  bool RecoverFromJournal(const std::string& journalPath, std::vector<InstallerStatus>& errors);
  // true once ResolveConflicts has succeeded since the last Reset.
  bool IsCommitted();
  // true when the journal was left for the next start (a commit, a rollback or a removal that could not
  // be brought to an end); the next CreateAllObjects first finishes it (RecoverFromJournal).
  bool IsJournalKept();

  // The working path of an object in a pass (installer form).
  std::string BuildWorkingPath(uint32_t pass, const std::string& key, const Object* object);
  // The retry budget in milliseconds (computed on first use, then kept for the process).
  uint32_t GetRetryBudget();
  // Forgets the retry budget (tests).
  void ResetRetryBudgetForTesting();
  // true when the text is a whole journal (the parser RecoverFromJournal trusts).
  static bool ParseJournalText(const std::string& text);

  // The commit journal: what ResolveConflicts is doing, for the run after a crash. A text file of our
  // own, replaced as a whole: a header line, the state, then one line per record with every path
  // length-prefixed ("<bytes>:<path>"), so that any name survives, and an end line.
  struct Journal {
    struct Rename {
      std::string from;
      std::string to;
    };
    struct Item {
      bool folder = false;
      std::string path;
    };
    bool committed = false;
    std::vector<Rename> renames;  // in the order they are (or were) carried out
    std::vector<Item> created;    // temporary objects, in the order they are removed (contents first)
    std::vector<Item> deletions;  // what a committed commit still deletes, in order

    std::string Serialise() const;
    // false for anything but a whole journal; every length is checked against the text.
    bool Parse(const std::string& text);
  };
  // A journal larger than this is not ours.
  static constexpr uint64_t kJournalLimit = uint64_t{1} << 30;

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;

  // The temporary objects, contents first: those made (onlyCreated) or all that are to be made.
  void CollectCreated(Journal& journal, bool onlyCreated = true);
  void CollectRemovals(uint32_t pass, Journal& journal);

  // Gives the entry of the pass a temporary name that is free on disk (in the folder of the final key)
  // and differs from the names of the object's other entries.
  void AssignTemporaryName(uint32_t pass, Object* object, const std::string& key);
  bool NameTaken(const Object* object, uint32_t pass, const std::string& folder, const std::string& candidate);
  // A folder that was not there when its record was made holds nothing before the install: what the
  // map saw of it then stands for its contents too, so nothing below it is looked for on the disk.
  static bool IsBelowMissingFolder(const Object* object);
  void ExtendToPass(Object& object, uint32_t pass);
  ObjectMap::iterator FindPrefix(const std::string& prefix);
  static bool HasPrefix(const std::string& key, const std::string& prefix);
  void ApplyNameUpdate(Object* object, const std::string& workingName, const std::string& finalName,
                       const std::string& asideName);
  // How a replacement of the journal went: written and synced; failed with the journal before it
  // still in place; or in place but not synced (its folder's sync failed).
  enum class JournalWrite { kDurable, kOld, kNotSynced };
  // Replaces the journal (nothing to do without a journal path: kDurable); *reason gets the system's
  // error of a failure.
  JournalWrite WriteJournal(const Journal& journal, int* reason = nullptr);
  void RemoveJournal();
  // The journal stays as it is on the disk for the next start: nothing more is undone or removed.
  void KeepJournal();
  // Whether the journal's rename at index was carried out (and not undone), by what exists now.
  bool RenameWasDone(const Journal& journal, size_t index);
  // Replaces the journal by one of the temporary objects alone before they go, when it can be written
  // (else it stays as it is: its undone renames are told from done ones by what exists).
  void ForgetRenamesInJournal();

  std::recursive_mutex mutex_;
  ObjectMap objects_;
  ConflictManagerDisk* disk_;
  Host* host_;
  Host defaultHost_;
  std::string journalPath_;
  // Objects whose new version could not take its final name (optional ones): their old version stays.
  std::set<const Object*> kept_;
  bool committed_ = false;
  // The journal in place may list renames (or removals) that a rollback or the next start acts on:
  // no temporary object may go before a journal without them is written and synced.
  bool journalListsRenames_ = false;
  // The journal stays for the next start (kept across Reset; see IsJournalKept).
  bool journalKept_ = false;
  bool budgetKnown_ = false;
  uint32_t budget_ = 0;
};
