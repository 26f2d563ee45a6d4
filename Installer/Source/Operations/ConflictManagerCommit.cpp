// The conflict manager's disk changes: temporary objects before the install, the renames and deletions
// after it, the rollback, the retry loops and the commit journal.
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "Foundation/Random.h"
#include "Engine/FileOperation.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/Thread.h"
#include "Kestrune/Vekka/SFile/SFileWrite.h"
#include "Operations/ConflictManager.h"
#include "Operations/ConflictManagerInternal.h"

using namespace ConflictManagerDetail;

namespace ConflictManagerDetail {

namespace {

struct ConcurrentWork {
  size_t count;
  const std::function<bool(size_t)>* work;
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};

  static uint32_t Run(uintptr_t argument) {
    ConcurrentWork* self = reinterpret_cast<ConcurrentWork*>(argument);
    for (size_t i; !self->stopped.load(std::memory_order_relaxed) &&
                   (i = self->next.fetch_add(1, std::memory_order_relaxed)) < self->count;) {
      if (!(*self->work)(i)) self->stopped.store(true, std::memory_order_relaxed);
    }
    return 0;
  }
};

}  // namespace

void RunConcurrently(size_t count, size_t threadCount, const std::function<bool(size_t)>& work) {
  ConcurrentWork shared{count, &work};
  const size_t helpers = std::clamp<size_t>(threadCount, 1, kConcurrentThreads) - 1;
  std::vector<Kestrune::Thread::ThreadRecord*> threads;
  for (size_t i = 0; i < helpers; ++i) {
    Kestrune::Thread::ThreadRecord* record = nullptr;
    // A helper that cannot be started leaves its share to the others.
    if (!Kestrune::Thread::CreateThread(&ConcurrentWork::Run, reinterpret_cast<uintptr_t>(&shared), &record,
                                        "Kestrune Commit", 0, 0))
      break;
    threads.push_back(record);
  }
  ConcurrentWork::Run(reinterpret_cast<uintptr_t>(&shared));
  for (Kestrune::Thread::ThreadRecord* record : threads) {
    Kestrune::Thread::JoinThread(record);
    Kestrune::Thread::ReleaseThread(record);
  }
}

}  // namespace ConflictManagerDetail

namespace {

bool CreatesFile(int32_t s) {
  return s == ConflictManager::fileWillBeCreated || s == ConflictManager::fileWillBeReplacedByFile ||
         s == ConflictManager::folderWillBeReplacedByFile;
}
bool CreatesFolder(int32_t s) {
  return s == ConflictManager::fileWillBeReplacedByFolder || s == ConflictManager::folderWillBeCreated;
}
bool RemovesFile(int32_t s) {
  return s == ConflictManager::fileWillBeRemoved || s == ConflictManager::fileWillBeReplacedByFile ||
         s == ConflictManager::fileWillBeReplacedByFolder;
}
bool RemovesFolder(int32_t s) {
  return s == ConflictManager::folderWillBeRemoved || s == ConflictManager::folderWillBeReplacedByFile;
}

// The descriptors a run needs beside those of the folders it holds: archives, logs, the threads' pipes.
constexpr size_t kOtherOpenFiles = 64;

// How many fresh temporary or aside names are tried when the chosen one turns out to be taken.
constexpr int kFreshNameAttempts = 16;

// One try at deleting each file; deleted[i] tells whether paths[i] went.
void DeleteFilesOnce(ConflictManagerDisk* disk, const std::vector<std::string>& paths, std::vector<uint8_t>& deleted) {
  deleted.assign(paths.size(), 0);
  RunConcurrently(paths.size(), 1 + paths.size() / kItemsPerThread, [&](size_t i) {
    deleted[i] = disk->DeleteFile(paths[i]) ? 1 : 0;
    return true;
  });
}

// work(item) for the items (indexes, in order) on several threads when there are enough of them: a
// thread takes the consecutive items of one folder at a time (folderOf(item)), because creations and
// renames in one folder wait for each other while those in different folders do not. A work that
// returns false ends its folder's run and hands out no further run.
void RunByFolder(const std::vector<size_t>& items, const std::function<std::string(size_t)>& folderOf,
                 const std::function<bool(size_t)>& work) {
  std::vector<size_t> runs;  // where each folder's run begins in items, then the end
  std::string folder;
  for (size_t at = 0; at < items.size(); ++at) {
    std::string next = folderOf(items[at]);
    if (at == 0 || next != folder) runs.push_back(at);
    folder = std::move(next);
  }
  runs.push_back(items.size());
  const size_t threads = std::min(runs.size() - 1, 1 + items.size() / kItemsPerThread);
  if (threads <= 1) return;
  RunConcurrently(runs.size() - 1, threads, [&](size_t run) {
    for (size_t at = runs[run]; at < runs[run + 1]; ++at) {
      if (!work(items[at])) return false;
    }
    return true;
  });
}

// A concurrent first try's result, kept in a byte; kNotTried when there was none.
enum : int8_t { kNotTried = -1 };
std::optional<ConflictManagerDisk::Result> FirstTry(int8_t tried) {
  if (tried == kNotTried) return std::nullopt;
  return static_cast<ConflictManagerDisk::Result>(tried);
}

// What the concurrent first tries of one step of the commit's plan gave: the move of the old object to
// its aside name (when there is one), then the new object's move to its final name.
struct FirstTries {
  int8_t aside = kNotTried;
  int8_t final = kNotTried;
};

// The folders that hold the paths, each once.
std::vector<std::string> DistinctFolders(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  for (const std::string& path : paths) folders.push_back(FolderPart(path));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// The folders by their names once the new folders have taken their final names (moved, working name to
// final name, inner folders first): a folder that was moved, or one inside it, goes by its new name.
// Each folder's path is looked at from its deepest folder up, so a name changed below leaves the
// folders above it to be found as they were named.
std::vector<std::string> FoldersAfterRenames(std::vector<std::string> folders,
                                             const std::vector<std::pair<std::string, std::string>>& moved) {
  if (moved.empty()) return folders;
  std::map<std::string, std::string, ConflictManager::CaseInsensitiveLess> finals;
  for (const auto& [working, final] : moved) finals[working] = final;
  for (std::string& folder : folders) {
    for (size_t end = folder.find_last_of('\\'); end != std::string::npos && end > 0;
         end = folder.find_last_of('\\', end - 1)) {
      const auto found = finals.find(folder.substr(0, end));
      if (found == finals.end()) continue;
      folder = found->second + folder.substr(end);
      end = found->second.size();
    }
  }
  return folders;
}

// Why an object could not be made. With the system's reason the message names the object by its
// final name and the folder it was to go in (the person's choice, or what the product adds below it),
// as the person knows them, not by the temporary name it was being made under.
InstallerStatus CreationFailed(bool file, const std::string& key, const std::string& working, int reason) {
  if (reason != 0) {
    const std::string name = ToNativePath(NamePart(key));
    std::string folder = ToNativePath(FolderPart(key));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const char* why = strerror(reason);
    return file ? Error(FormatLocalizedString("{CouldntCreateFile%sIn%sBecause%s}", name.c_str(), folder.c_str(), why),
                        kActionFileOperation)
                : Error(FormatLocalizedString("{CouldntCreateFolder%sIn%sBecause%s}", name.c_str(), folder.c_str(), why));
  }
  return file ? Error(FormatLocalizedString("{CouldntCreateFile%s}", ToNativePath(working).c_str()), kActionFileOperation)
              : Error(FormatLocalizedString("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                            ToNativePath(working).c_str()));
}

InstallerStatus SyncFailed(const std::string& folder) {
  return Error(FormatLocalizedString("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/sync)",
                                     ToNativePath(folder).c_str()));
}

// What became of a run whose journal could not be written.
constexpr char kNothingChanged[] = "Nothing was changed.";
constexpr char kUndone[] = "The install is undone: the files that were there before stay.";
constexpr char kUndoneAtNextStart[] =
    "The files that were there before are back; the installer removes the new ones the next time it starts.";
constexpr char kFinishedAtNextStart[] =
    "The new files are in place; the installer removes the old ones the next time it starts.";

// The journal (the record that lets the next start finish or undo the changes) could not be written
// or synced: why (the system's error), and what became of the run.
InstallerStatus JournalFailed(const std::string& journal, int reason, const char* outcome, const char* where) {
  return Error(FormatLocalizedString("The installer could not write the record of its changes \"%s\": %s. %s "
                                     "{ContactTechSupport} (ConflictManager::%s/journal)",
                                     ToNativePath(journal).c_str(), reason != 0 ? strerror(reason) : "it was not written",
                                     outcome, where),
               kActionFileOperation);
}

}  // namespace

// --- Temporary objects.

bool ConflictManager::CreateObject(uint32_t pass, const std::string& key, Object& object,
                                   std::optional<ConflictManagerDisk::Result> firstTry,
                                   std::vector<InstallerStatus>& errors) {
  PassState& entry = object.states[pass];
  const bool file = CreatesFile(entry.state);
  // Created exclusively: a name that something else took since the conflict check gets a fresh one.
  ConflictManagerDisk::Result made = ConflictManagerDisk::kFailed;
  std::string working;
  int reason = 0;  // the system's error of the last creation made here (0: none known)
  for (int attempt = 0; attempt < kFreshNameAttempts; ++attempt) {
    working = BuildWorkingPath(pass, key, &object);
    if (attempt == 0 && firstTry) {
      made = *firstTry;
      reason = 0;
    } else {
      errno = 0;
      made = file ? disk_->CreateEmptyFile(working) : disk_->CreateFolder(working, object.grantEveryone);
      reason = errno;
    }
    if (made != ConflictManagerDisk::kExists) break;
    AssignTemporaryName(pass, &object, key);
    // The taken name is not ours: the journal gives it up for the fresh one before that is made.
    if (!journalPath_.empty()) {
      Journal planned;
      CollectCreated(planned, false);
      if (WriteJournal(planned) != JournalWrite::kDurable) {
        made = ConflictManagerDisk::kFailed;
        break;
      }
    }
  }
  if (made == ConflictManagerDisk::kDone) {
    entry.created = true;
    return true;
  }
  InstallerStatus status = CreationFailed(file, key, working, made == ConflictManagerDisk::kFailed ? reason : 0);
  if (object.optional) status = SoftenForOptional(status);
  errors.push_back(status);
  return !status.IsError();
}

bool ConflictManager::CreateObjects(uint32_t pass, std::vector<InstallerStatus>& errors) {
  if (pass == 0) return true;
  Lock lock(mutex_);
  // Where the disk takes calls from several threads, the files get their first tries together, after
  // the pass's folders (each made in its turn, before what it holds): a creation waits on the file
  // system's journal, and creations in different folders do not wait for each other. The files then
  // take their turns in map order as before, each concurrent try counted as its first attempt.
  const bool together = disk_->AllowsConcurrentCalls();
  struct Placeholder {
    const std::string* key;
    Object* object;
  };
  std::vector<Placeholder> files;
  for (auto& [key, object] : objects_) {
    if (object.states.size() <= pass) continue;
    PassState& entry = object.states[pass];
    if (entry.created || entry.state > folderIsHere) continue;
    const bool file = CreatesFile(entry.state);
    if (!file && !CreatesFolder(entry.state)) continue;
    if (together && file) {
      files.push_back({&key, &object});
      continue;
    }
    if (!CreateObject(pass, key, object, std::nullopt, errors)) return false;
  }
  if (files.empty()) return true;

  // Only a file whose folder is there gets a first try: one whose new folder could not be made (an
  // optional one) fails in its turn as before, and none is ever made in a folder whose name turned out
  // to be someone else's.
  std::vector<std::string> working(files.size());
  std::vector<size_t> tried;  // the files with a first try, in map order
  for (size_t i = 0; i < files.size(); ++i) {
    const Object* parent = files[i].object->parent;
    if (parent != nullptr) {
      const PassState& folder = parent->states.size() > pass ? parent->states[pass] : parent->states.back();
      if (CreatesFolder(folder.state) && !folder.created) continue;
    }
    working[i] = BuildWorkingPath(pass, *files[i].key, files[i].object);
    tried.push_back(i);
  }
  std::vector<int8_t> tries(files.size(), kNotTried);
  RunByFolder(
      tried, [&](size_t i) { return FolderPart(working[i]); },
      [&](size_t i) {
        tries[i] = static_cast<int8_t>(disk_->CreateEmptyFile(working[i]));
        return true;
      });
  for (size_t i = 0; i < files.size(); ++i) {
    if (CreateObject(pass, *files[i].key, *files[i].object, FirstTry(tries[i]), errors)) continue;
    // Files after the failing one that their concurrent tries made are there: the rollback removes them.
    for (size_t later = i + 1; later < files.size(); ++later) {
      if (tries[later] == ConflictManagerDisk::kDone) files[later].object->states[pass].created = true;
    }
    return false;
  }
  return true;
}

bool ConflictManager::CheckFolders(std::vector<InstallerStatus>& errors) {
  Lock lock(mutex_);
  // The folders that were there before the install and hold something that it changes.
  std::set<const Object*> folders;
  for (const auto& [key, object] : objects_) {
    if (object.parent == nullptr || object.parent->states.empty() || object.parent->states[0].state != folderIsHere)
      continue;
    for (size_t pass = 1; pass < object.states.size(); ++pass) {
      const int32_t state = object.states[pass].state;
      if (CreatesFile(state) || CreatesFolder(state) || RemovesFile(state) || RemovesFolder(state)) {
        folders.insert(object.parent);
        break;
      }
    }
  }
  // Every folder made or checked, and each one on the way to it, stays open (its descriptor held) until
  // the run ends: more of them than the limit of open files allows would stop the install half way,
  // so it stops here, before anything is made.
  std::set<std::string, CaseInsensitiveLess> held;
  for (const auto& [key, object] : objects_) {
    bool isFolder = folders.count(&object) != 0;
    for (const PassState& state : object.states) isFolder = isFolder || CreatesFolder(state.state);
    for (std::string path = key; isFolder && held.insert(path).second;) {
      const size_t cut = path.find_last_of("\\/");
      if (cut == std::string::npos || cut == 0) break;
      path.resize(cut);
    }
  }
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      held.size() + kOtherOpenFiles > limit.rlim_cur) {
    errors.push_back(Error(FormatLocalizedString("The install keeps a folder open for each of the %u folders it makes or "
                                                 "works in, more than the limit of open files (%u) allows beside the "
                                                 "files it reads and writes. Raise the limit of open files (ulimit -n) "
                                                 "and try again. (ConflictManager::CreateAllObjects)",
                                                 static_cast<unsigned>(held.size()),
                                                 static_cast<unsigned>(limit.rlim_cur)),
                           kActionFileOperation));
    return false;
  }
  for (const Object* folder : folders) {
    std::string refused;
    if (disk_->CheckFolder(*folder->key, &refused)) continue;
    errors.push_back(Error(FormatLocalizedString("The folder %s, so the install does not write in it. "
                                                 "{ContactTechSupport} (ConflictManager::CreateAllObjects)",
                                                 refused.c_str()),
                           kActionFileOperation));
    return false;
  }
  return true;
}

int ConflictManager::OpenForWriting(const std::string& working, bool create) {
  return disk_->OpenForWriting(working, create);
}

InstallerStatus ConflictManager::OpenWorkingFile(const std::string& path, bool create, const char* caller,
                                                 const std::function<InstallerStatus()>& open) {
  const std::string native = ToNativePath(path);
  const int fd = OpenForWriting(path, create);
  if (fd < 0) {
    return Error(FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport} (%s)", native.c_str(), caller),
                 kActionFileOperation);
  }
  InstallerStatus status;
  {
    Kestrune::File::OpenWithDescriptor reopen(fd, native.c_str());
    status = open();
  }
  close(fd);
  return status;
}

void ConflictManager::CreateAllObjects(std::vector<InstallerStatus>& errors) {
  Lock lock(mutex_);
  // What an earlier run of this process left for the next start (in a chain of runs) is brought to an
  // end first: this run's journal takes its place.
  if (journalKept_) {
    if (!RecoverFromJournal(journalPath_, errors)) return;
    journalKept_ = false;
  }
  if (!CheckFolders(errors)) return;
  // Before the first temporary object is made the journal names every one that will be, so a run that
  // ends on the way leaves nothing the next run does not know of.
  Journal planned;
  CollectCreated(planned, false);
  int reason = 0;
  if (WriteJournal(planned, &reason) != JournalWrite::kDurable) {
    errors.push_back(JournalFailed(journalPath_, reason, kNothingChanged, "CreateAllObjects"));
    return;
  }
  const uint32_t last = GetLastPass();
  for (uint32_t pass = 0; pass <= last; ++pass) {
    if (!CreateObjects(pass, errors)) return;
  }
  // From here on the journal names exactly the temporary objects that exist. When it cannot be
  // replaced, the one before it names them all the same (and some that were not made): the run fails,
  // and its rollback removes them.
  Journal journal;
  CollectCreated(journal);
  if (WriteJournal(journal, &reason) != JournalWrite::kDurable) {
    errors.push_back(JournalFailed(journalPath_, reason, kUndone, "CreateAllObjects"));
  }
}

void ConflictManager::CollectCreated(Journal& journal, bool onlyCreated) {
  const uint32_t last = GetLastPass();
  for (uint32_t pass = last; pass >= 1; --pass) {
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
      const Object& object = it->second;
      if (object.states.size() <= pass) continue;
      const PassState& entry = object.states[pass];
      if ((onlyCreated && !entry.created) || entry.state > folderIsHere) continue;
      if (!CreatesFile(entry.state) && !CreatesFolder(entry.state)) continue;
      journal.created.push_back({CreatesFolder(entry.state), BuildWorkingPath(pass, it->first, &object)});
    }
  }
}

// --- Rollback of the temporary objects.

bool ConflictManager::UncreateObjects(uint32_t pass, std::vector<InstallerStatus>& errors) {
  if (pass == 0) return true;
  Lock lock(mutex_);
  if (committed_) return true;
  bool removedAll = true;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    Object& object = it->second;
    if (object.states.size() <= pass) continue;
    PassState& entry = object.states[pass];
    if (!entry.created || entry.state > folderIsHere) continue;
    const std::string working = BuildWorkingPath(pass, it->first, &object);
    if (CreatesFile(entry.state)) {
      if (!disk_->DeleteFile(working)) {
        errors.push_back(Warning(FormatLocalizedString("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)",
                                                       ToNativePath(working).c_str())));
        removedAll = false;
      }
    } else if (CreatesFolder(entry.state)) {
      if (!disk_->RemoveFolder(working)) {
        errors.push_back(Warning(FormatLocalizedString("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)",
                                                       ToNativePath(working).c_str())));
        removedAll = false;
      }
    }
    entry.created = false;
  }
  return removedAll;
}

void ConflictManager::ForgetRenamesInJournal() {
  if (!journalListsRenames_) return;
  Journal created;
  CollectCreated(created);
  // A journal that cannot be rewritten (a full disk) stays as it is, listing the renames, all undone
  // and synced by now: the temporary objects go all the same and the journal last, so a run that ends
  // amid them leaves the journal, and the next start removes the rest. It tells an undone rename from
  // a done one by what exists (RenameWasDone) also once the temporary object is gone.
  WriteJournal(created);
}

void ConflictManager::UncreateAllObjects(std::vector<InstallerStatus>& errors) {
  Lock lock(mutex_);
  // After a successful commit the new objects are the install: removing them would leave neither the
  // old nor the new version. A journal kept for the next start is acted on by that start alone.
  if (committed_ || journalKept_) return;
  // The journal goes last, after every temporary object it lists.
  ForgetRenamesInJournal();
  // What cannot be removed now is removed by the next start, which the journal tells what to look for.
  bool removedAll = true;
  const std::string backup = host_->GetWriteCacheBackupPath();
  if (!backup.empty() && disk_->GetPathType(backup) != typeNothing && !disk_->DeleteFile(backup)) {
    errors.push_back(Warning(FormatLocalizedString("{ErrorDeletingFile%s} (ConflictManager::UncreateAllObjects)",
                                                   ToNativePath(backup).c_str())));
    removedAll = false;
  }
  for (uint32_t pass = GetLastPass(); pass >= 1; --pass) removedAll = UncreateObjects(pass, errors) && removedAll;
  if (removedAll) {
    RemoveJournal();
  } else {
    KeepJournal();
  }
}

// --- Names and retries.

std::string ConflictManager::MakeAsideName(const std::string& path, const char* extension) {
  Lock lock(mutex_);
  const size_t cut = path.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string name = NamePart(path);
  std::string candidate = folder + NameWithExtension(name, extension, false);
  while (disk_->GetPathType(candidate) != typeNothing) candidate = folder + NameWithExtension(name, extension, true);
  return candidate;
}

uint32_t ConflictManager::GetRetryBudget() {
  Lock lock(mutex_);
  if (!budgetKnown_) {
    const double limit = static_cast<double>(host_->GetConsumedDiskSpace()) * 0.00006;
    budget_ = static_cast<uint32_t>(std::clamp(limit, 5000.0, 300000.0));
    budgetKnown_ = true;
  }
  return budget_;
}

void ConflictManager::ResetRetryBudgetForTesting() {
  Lock lock(mutex_);
  budgetKnown_ = false;
}

bool ConflictManager::DeleteWithRetry(const std::string& path, bool triedAsFile) {
  Lock lock(mutex_);
  if (path.empty()) return false;
  const uint32_t type = disk_->GetPathType(path);
  if (type == typeNothing) return false;
  const uint32_t budget = GetRetryBudget();
  const uint32_t start = disk_->GetMilliseconds();
  auto attempt = [&] { return type == typeFolder ? disk_->RemoveFolder(path) : disk_->DeleteFile(path); };
  // A file's first try may have been made already (with others at once); it counts as the first attempt.
  if (!(triedAsFile && type != typeFolder) && attempt()) return true;
  int attempts = 1;
  for (;;) {
    const uint32_t elapsed = disk_->GetMilliseconds() - start;
    if (attempts >= 50 || elapsed > budget) break;
    host_->AddLogEntry(FormatString("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", path.c_str(), attempts,
                                    static_cast<int>(elapsed)));
    disk_->Sleep(100u * static_cast<uint32_t>(attempts));
    if (attempt()) return true;
    ++attempts;
  }
  host_->AddLogEntry(FormatString("Failed to delete %s.  (%d attempt(s) in %dms)", path.c_str(), attempts,
                                  static_cast<int>(disk_->GetMilliseconds() - start)));
  return false;
}

bool ConflictManager::MoveWithRetry(const std::string& from, const std::string& to,
                                    std::optional<ConflictManagerDisk::Result> firstTry) {
  Lock lock(mutex_);
  if (firstTry == ConflictManagerDisk::kDone) return true;
  if (from.empty() || to.empty() || disk_->GetPathType(from) == typeNothing) return false;
  const uint32_t budget = GetRetryBudget();
  const uint32_t start = disk_->GetMilliseconds();
  // A first try made already (with others at once) counts as the first attempt.
  ConflictManagerDisk::Result result = firstTry ? *firstTry : disk_->Move(from, to);
  int attempts = 1;
  // A move never replaces its target, and waiting does not free a taken name: only other failures
  // (a file held open elsewhere) are retried.
  while (result == ConflictManagerDisk::kFailed) {
    const uint32_t elapsed = disk_->GetMilliseconds() - start;
    if (attempts >= 50 || elapsed > budget) break;
    host_->AddLogEntry(FormatString("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)", from.c_str(),
                                    to.c_str(), attempts, static_cast<int>(elapsed)));
    disk_->Sleep(100u * static_cast<uint32_t>(attempts));
    result = disk_->Move(from, to);
    if (result != ConflictManagerDisk::kDone) ++attempts;
  }
  if (result == ConflictManagerDisk::kDone) return true;
  host_->AddLogEntry(FormatString("Failed to move %s to %s.  (%d attempt(s) in %dms)", from.c_str(), to.c_str(),
                                  attempts, static_cast<int>(disk_->GetMilliseconds() - start)));
  return false;
}

// --- Commit.

void ConflictManager::ApplyNameUpdate(Object* object, const std::string& workingName, const std::string& finalName,
                                      const std::string& asideName) {
  for (PassState& entry : object->states) {
    if (!asideName.empty() && EqualIgnoringCase(entry.workingName, finalName)) {
      entry.workingName = asideName;
    } else if (EqualIgnoringCase(entry.workingName, workingName)) {
      entry.workingName = finalName;
    }
  }
}

bool ConflictManager::ResolveConflicts(std::vector<InstallerStatus>& errors) {
  Lock lock(mutex_);
  if (committed_) return true;
  InstallerStatus result = host_->CloseReadArchives();
  if (result.IsError()) {
    errors.push_back(result);
    return false;
  }

  // What the install wrote reaches the disk before anything moves, and the renames reach it before the
  // journal says the commit is done: a machine that goes down after that point comes back with the new
  // files whole (not with empty ones whose data was still in memory), and the next start deletes the
  // old ones. A write-back error found here fails the install while the old tree still stands.
  std::vector<std::string> written;
  {
    Journal made;
    CollectCreated(made);
    std::vector<std::string> paths;
    for (const Journal::Item& item : made.created) paths.push_back(item.path);
    written = DistinctFolders(paths);
  }
  std::string unsynced;
  if (!disk_->SyncFileSystems(written, &unsynced)) {
    errors.push_back(SyncFailed(unsynced));
    return false;
  }

  // The plan, in the order it is carried out: contents before their folder.
  struct Step {
    Object* object;
    std::string working;
    std::string final;
    std::string aside;  // empty when nothing is at the final name
    bool folder;
  };
  std::vector<Step> plan;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    Object& object = it->second;
    int found = -1;
    for (size_t pass = 0; pass < object.states.size(); ++pass) {
      if (object.states[pass].removed) found = -1;
      if (object.states[pass].created) found = static_cast<int>(pass);
    }
    if (found < 0) continue;
    Step step{&object, BuildWorkingPath(static_cast<uint32_t>(found), it->first, &object), std::string(), std::string(),
              CreatesFolder(object.states[static_cast<size_t>(found)].state)};
    step.final = FolderPart(step.working) + NamePart(it->first);
    if (EqualIgnoringCase(step.final, step.working)) continue;
    // An aside name only where something is in the way (looking for a free one finds nothing else).
    if (disk_->GetPathType(step.final) != typeNothing) step.aside = MakeAsideName(step.final, "Trash");
    plan.push_back(std::move(step));
  }

  Journal journal;
  CollectCreated(journal);
  for (const Step& step : plan) {
    if (!step.aside.empty()) journal.renames.push_back({step.final, step.aside});
    journal.renames.push_back({step.working, step.final});
  }
  int reason = 0;
  if (WriteJournal(journal, &reason) != JournalWrite::kDurable) {
    errors.push_back(JournalFailed(journalPath_, reason, kUndone, "ResolveConflicts"));
    return false;
  }

  struct NameUpdate {
    Object* object;
    std::string workingName;
    std::string finalName;
    std::string asideName;
  };
  std::vector<Journal::Rename> renames;
  std::vector<NameUpdate> updates;
  std::vector<std::pair<std::string, std::string>> movedFolders;  // new folders, working name to final
  // Where the disk allows it, the file steps get their first tries on several threads at once before
  // the steps take their turns: a file's moves depend on no other step's, since the folders that hold it
  // move only in folder steps, which come after everything inside them and run in their turns. The
  // steps then take their turns in the plan's order as before, each concurrent try counted as its
  // step's first attempt. The first try that fails ends the concurrent ones: the steps not reached are
  // made in their turns alone.
  std::vector<FirstTries> tries(plan.size());
  if (disk_->AllowsConcurrentCalls()) {
    // The file steps, in the plan's order.
    std::vector<size_t> files;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (!plan[i].folder) files.push_back(i);
    }
    RunByFolder(
        files, [&](size_t i) { return FolderPart(plan[i].final); },
        [&](size_t i) {
          const Step& step = plan[i];
          FirstTries& tried = tries[i];
          if (!step.aside.empty()) {
            tried.aside = static_cast<int8_t>(disk_->Move(step.final, step.aside));
            if (tried.aside != ConflictManagerDisk::kDone) return false;
          }
          tried.final = static_cast<int8_t>(disk_->Move(step.working, step.final));
          return tried.final == ConflictManagerDisk::kDone;
        });
  }
  size_t next = 0;
  for (; next < plan.size() && !result.IsError(); ++next) {
    const Step& step = plan[next];
    const FirstTries& tried = tries[next];
    const bool optional = step.object->optional;
    if (step.aside.empty()) {
      if (MoveWithRetry(step.working, step.final, FirstTry(tried.final))) {
        renames.push_back({step.working, step.final});
        if (step.folder) movedFolders.emplace_back(step.working, step.final);
        updates.push_back({step.object, NamePart(step.working), NamePart(step.final), std::string()});
      } else if (!optional) {
        StatusMerge(result, Error(FormatLocalizedString(
                                "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)",
                                ToNativePath(step.working).c_str(), ToNativePath(step.final).c_str())));
      } else {
        kept_.insert(step.object);
      }
      continue;
    }
    if (!MoveWithRetry(step.final, step.aside, FirstTry(tried.aside))) {
      if (!optional) {
        StatusMerge(result, Error(FormatLocalizedString(
                                "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)",
                                ToNativePath(step.final).c_str(), ToNativePath(step.aside).c_str())));
      } else {
        kept_.insert(step.object);
      }
      continue;
    }
    renames.push_back({step.final, step.aside});
    if (MoveWithRetry(step.working, step.final, FirstTry(tried.final))) {
      renames.push_back({step.working, step.final});
      if (step.folder) movedFolders.emplace_back(step.working, step.final);
      updates.push_back({step.object, NamePart(step.working), NamePart(step.final), NamePart(step.aside)});
    } else if (!optional) {
      StatusMerge(result, Error(FormatLocalizedString(
                              "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                              ToNativePath(step.working).c_str(), ToNativePath(step.final).c_str())));
    } else if (MoveWithRetry(step.aside, step.final)) {
      // An optional new version that cannot take its place: the old one goes back to its name rather
      // than staying under its aside name, where the removal would delete it.
      renames.pop_back();
      kept_.insert(step.object);
    } else {
      // Nor can the old one go back: the install would stand without the object at its name.
      StatusMerge(result, Error(FormatLocalizedString(
                              "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                              ToNativePath(step.working).c_str(), ToNativePath(step.final).c_str())));
    }
  }

  if (!result.IsError() && !disk_->SyncFileSystems(FoldersAfterRenames(written, movedFolders), &unsynced))
    StatusMerge(result, SyncFailed(unsynced));

  // Every rename done: the journal becomes the committed one, listing what remains to delete, before
  // anything is deleted. The removals are found with the new names in the records; when the journal
  // cannot be written and synced the names go back and the renames are undone, as after any failure.
  std::vector<std::pair<Object*, std::vector<std::string>>> namesBefore;
  if (!result.IsError()) {
    for (const NameUpdate& update : updates) {
      std::vector<std::string> names;
      for (const PassState& entry : update.object->states) names.push_back(entry.workingName);
      namesBefore.emplace_back(update.object, std::move(names));
      ApplyNameUpdate(update.object, update.workingName, update.finalName, update.asideName);
    }
    Journal done;
    done.committed = true;
    for (uint32_t pass = 1, last = GetLastPass(); pass <= last; ++pass) CollectRemovals(pass, done);
    const JournalWrite wrote = WriteJournal(done, &reason);
    if (wrote != JournalWrite::kDurable) {
      const int why = reason;
      // A committed journal in place that may not last: the plan has to take its place again before
      // anything is undone, or a run that ends during the undos would leave a journal that deletes the
      // old objects. When it cannot, the commit stands as the journal says: nothing is deleted now, the
      // next start deletes the old objects.
      if (wrote == JournalWrite::kNotSynced && WriteJournal(journal) == JournalWrite::kOld) {
        errors.push_back(JournalFailed(journalPath_, why, kFinishedAtNextStart, "ResolveConflicts"));
        committed_ = true;
        KeepJournal();
        return false;
      }
      StatusMerge(result, JournalFailed(journalPath_, why, kUndone, "ResolveConflicts"));
      for (auto& [object, names] : namesBefore) {
        for (size_t i = 0; i < names.size(); ++i) object->states[i].workingName = std::move(names[i]);
      }
    }
  }

  if (result.IsError()) {
    errors.push_back(result);
    // Steps after the failing one that their concurrent tries had made already are undone with the rest.
    for (; next < plan.size(); ++next) {
      const Step& step = plan[next];
      if (tries[next].aside == ConflictManagerDisk::kDone) renames.push_back({step.final, step.aside});
      if (tries[next].final == ConflictManagerDisk::kDone) renames.push_back({step.working, step.final});
    }
    std::vector<Journal::Rename> stuck;
    for (auto it = renames.rbegin(); it != renames.rend(); ++it) {
      if (!MoveWithRetry(it->to, it->from)) {
        errors.push_back(Warning(FormatLocalizedString("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                       ToNativePath(it->to).c_str(), ToNativePath(it->from).c_str())));
        stuck.insert(stuck.begin(), *it);
      }
    }
    // The journal now says that the renames are undone (all but the stuck ones), before anything
    // temporary is deleted: once a temporary object is gone, a rename can no longer be told from its
    // undo by what exists, and the old object would be taken for the new one. The undos reach the disk
    // first, so a machine that goes down here does not come back with renames that the journal no longer
    // lists. When either fails, the journal that lists every rename stays, and the next start, which
    // tells done renames from undone ones, finishes the rollback; so does it for the stuck ones.
    std::string undoneUnsynced;
    if (!disk_->SyncFileSystems(written, &undoneUnsynced)) {
      errors.push_back(SyncFailed(undoneUnsynced));
      KeepJournal();
      return false;
    }
    Journal undone;
    CollectCreated(undone);
    undone.renames = std::move(stuck);
    if (WriteJournal(undone, &reason) != JournalWrite::kDurable) {
      // Without stuck renames the journal stays as it is, and goes after the temporary objects (see
      // ForgetRenamesInJournal).
      if (!undone.renames.empty()) {
        errors.push_back(JournalFailed(journalPath_, reason, kUndoneAtNextStart, "ResolveConflicts"));
        KeepJournal();
      }
    } else if (!undone.renames.empty()) {
      KeepJournal();
    }
    // Otherwise the journal stays until UncreateAllObjects has removed the temporary objects.
    return false;
  }

  // Committed: the next run finishes the deletions instead of undoing the renames. What cannot be
  // deleted now stays in the journal for the next start.
  committed_ = true;
  bool removedAll = true;
  for (uint32_t pass = 0, last = GetLastPass(); pass <= last; ++pass) removedAll = RemoveObjects(pass, errors) && removedAll;
  if (removedAll) {
    RemoveJournal();
  } else if (!journalPath_.empty()) {
    KeepJournal();
    errors.push_back(Warning("The installer deletes the old files that are left the next time it starts."));
  }
  return true;
}

void ConflictManager::CollectRemovals(uint32_t pass, Journal& journal) {
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    const Object& object = it->second;
    if (object.states.size() <= pass || kept_.count(&object) != 0) continue;
    const PassState& entry = object.states[pass];
    if (entry.removed || !(RemovesFile(entry.state) || RemovesFolder(entry.state))) continue;
    journal.deletions.push_back({RemovesFolder(entry.state), BuildWorkingPath(pass - 1, it->first, &object)});
  }
}

bool ConflictManager::RemoveObjects(uint32_t pass, std::vector<InstallerStatus>& errors) {
  if (pass == 0) return true;
  Lock lock(mutex_);
  bool removedAll = true;
  struct Removal {
    PassState* entry;
    bool file;
    std::string path;
  };
  std::vector<Removal> removals;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    Object& object = it->second;
    if (object.states.size() <= pass || kept_.count(&object) != 0) continue;
    PassState& entry = object.states[pass];
    if (entry.removed) continue;
    const bool file = RemovesFile(entry.state);
    if (!file && !RemovesFolder(entry.state)) continue;
    removals.push_back({&entry, file, BuildWorkingPath(pass - 1, it->first, &object)});
  }
  // In the visiting order, contents before their folder. Where the disk allows it, the files up to the
  // next folder get their first try all at once; the retries of those that stayed, and every folder,
  // come one by one after that, so a folder goes only once everything before it has been tried.
  const bool together = disk_->AllowsConcurrentCalls();
  std::vector<std::string> batch;
  std::vector<uint8_t> deleted;
  for (size_t at = 0; at < removals.size();) {
    size_t end = at + 1;
    batch.clear();
    if (together && removals[at].file) {
      while (end < removals.size() && removals[end].file) ++end;
      for (size_t i = at; i < end; ++i) batch.push_back(removals[i].path);
      DeleteFilesOnce(disk_, batch, deleted);
    }
    for (size_t i = at; i < end; ++i) {
      Removal& removal = removals[i];
      const bool tried = !batch.empty();
      if ((tried && deleted[i - at] != 0) || DeleteWithRetry(removal.path, tried)) {
        removal.entry->removed = true;
      } else {
        errors.push_back(Error(FormatLocalizedString(removal.file ? "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)"
                                                                  : "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                                     ToNativePath(removal.path).c_str())));
        removedAll = false;
      }
    }
    at = end;
  }
  return removedAll;
}

void ConflictManager::LogChanges() {
  Lock lock(mutex_);
  UninstallMap createdFiles, replacedFiles, createdFolders, replacedFolders;
  KeySet deletedFiles, deletedFolders;
  CollectChanges(createdFiles, replacedFiles, deletedFiles, createdFolders, replacedFolders, deletedFolders);
  std::vector<std::string> lines;
  for (const auto& entry : createdFolders) lines.push_back(FormatLocalizedString("{InstalledFolder%s}", ToNativePath(entry.first).c_str()));
  for (const auto& entry : replacedFolders) lines.push_back(FormatLocalizedString("{InstalledFolder%s}", ToNativePath(entry.first).c_str()));
  for (const auto& entry : createdFiles) lines.push_back(FormatLocalizedString("{InstalledFile%s}", ToNativePath(entry.first).c_str()));
  for (const auto& entry : replacedFiles) lines.push_back(FormatLocalizedString("{InstalledFile%s}", ToNativePath(entry.first).c_str()));
  for (const std::string& key : deletedFiles) lines.push_back(FormatLocalizedString("{DeletedFile%s}", ToNativePath(key).c_str()));
  for (const std::string& key : deletedFolders) lines.push_back(FormatLocalizedString("{DeletedFolder%s}", ToNativePath(key).c_str()));
  for (const std::string& line : lines) host_->AddLogEntry(line);
}

// --- Journal.

ConflictManager::JournalWrite ConflictManager::WriteJournal(const Journal& journal, int* reason) {
  if (journalPath_.empty()) return JournalWrite::kDurable;
  bool replaced = false;
  errno = 0;
  const bool durable = disk_->WriteFileDurably(journalPath_, journal.Serialise(), &replaced);
  if (reason != nullptr) *reason = errno;
  const bool listsRenames = journal.committed || !journal.renames.empty() || !journal.deletions.empty();
  if (durable) {
    journalListsRenames_ = listsRenames;
    return JournalWrite::kDurable;
  }
  if (!replaced) return JournalWrite::kOld;
  // In place but maybe not for good: what the one before it said may come back after a power cut.
  journalListsRenames_ = journalListsRenames_ || listsRenames;
  return JournalWrite::kNotSynced;
}

void ConflictManager::RemoveJournal() {
  if (journalPath_.empty()) return;
  // A journal that stays (its removal failed) lists nothing that acts on what is there now: the
  // temporary objects it names are gone, or the commit's removals are done. The temporary data folder
  // goes with it when the process ends.
  if (disk_->GetPathType(journalPath_) == typeFile && !disk_->DeleteFile(journalPath_)) return;
  journalListsRenames_ = false;
}

void ConflictManager::KeepJournal() {
  if (journalPath_.empty()) return;
  journalKept_ = true;
  host_->KeepJournal();
}

bool ConflictManager::ParseJournalText(const std::string& text) {
  Journal journal;
  return journal.Parse(text);
}

bool ConflictManager::RenameWasDone(const Journal& journal, size_t index) {
  const Journal::Rename& rename = journal.renames[index];
  if (disk_->GetPathType(rename.to) == typeNothing || disk_->GetPathType(rename.from) != typeNothing) return false;
  // A new object's move to a final name that an old one was moved away from first: done only when the
  // old one is at its aside name. Otherwise the old object stands at its name again (the pair was
  // undone) and the new one, a temporary object, was removed after the undo.
  for (size_t earlier = index; earlier-- > 0;) {
    const Journal::Rename& aside = journal.renames[earlier];
    if (aside.from == rename.to) return disk_->GetPathType(aside.to) != typeNothing;
  }
  return true;
}

bool ConflictManager::RecoverFromJournal(const std::string& journalPath, std::vector<InstallerStatus>& errors) {
  Lock lock(mutex_);
  if (journalPath.empty() || disk_->GetPathType(journalPath) == typeNothing) return true;
  std::string text;
  Journal journal;
  if (!disk_->ReadOwnFile(journalPath, text, kJournalLimit) || !journal.Parse(text)) {
    // Not a whole journal of ours: act on nothing it says.
    errors.push_back(Error(FormatLocalizedString("{CouldntOpenFile%s}", ToNativePath(journalPath).c_str())));
    return false;
  }
  bool whole = true;
  if (journal.committed) {
    for (const Journal::Item& item : journal.deletions) {
      const uint32_t type = disk_->GetPathType(item.path);
      if (type == typeNothing) continue;
      const bool ok = item.folder ? type == typeFolder && disk_->RemoveFolder(item.path)
                                  : type == typeFile && disk_->DeleteFile(item.path);
      if (!ok) {
        whole = false;
        errors.push_back(Error(FormatLocalizedString(item.folder ? "{ErrorDeletingFolder%s}" : "{ErrorDeletingFile%s}",
                                                     ToNativePath(item.path).c_str())));
      }
    }
    if (!whole) return false;  // the journal stays for another attempt
  } else {
    // Undo what was done of the renames, newest first: a rename happened when its target exists and
    // its source does not.
    for (auto it = journal.renames.rbegin(); it != journal.renames.rend(); ++it) {
      if (!RenameWasDone(journal, static_cast<size_t>(journal.renames.rend() - it) - 1)) continue;
      if (disk_->Move(it->to, it->from) != ConflictManagerDisk::kDone) {
        whole = false;
        errors.push_back(Error(FormatLocalizedString("{CouldntRename%sTo%s}", ToNativePath(it->to).c_str(),
                                                     ToNativePath(it->from).c_str())));
      }
    }
    if (!whole) return false;  // the journal stays for another attempt
    // Recorded before the first deletion, for the same reason as after a failed commit, once the undos
    // are on the disk.
    if (!journal.renames.empty()) {
      std::vector<std::string> moved;
      for (const Journal::Rename& rename : journal.renames) moved.push_back(rename.from);
      std::string unsynced;
      if (!disk_->SyncFileSystems(DistinctFolders(moved), &unsynced)) {
        errors.push_back(Error(FormatLocalizedString("{ErrorWriting%s}", ToNativePath(unsynced).c_str())));
        return false;
      }
    }
    // A journal that cannot be rewritten (a full disk) stays as it is: the undone renames are told by
    // what exists (RenameWasDone) once the temporary objects are gone too.
    Journal undone;
    undone.created = journal.created;
    if (!journal.renames.empty()) disk_->WriteFileDurably(journalPath, undone.Serialise(), nullptr);
    for (const Journal::Item& item : journal.created) {
      // A placeholder that an archive was being written into may have the archive's write-cache
      // backup beside it.
      if (!item.folder) {
        const std::string backup = item.path + System_Vekka::kWriteCacheBackupSuffix;
        if (disk_->GetPathType(backup) == typeFile && !disk_->DeleteFile(backup)) {
          whole = false;
          errors.push_back(Warning(FormatLocalizedString("{ErrorDeletingFile%s}", ToNativePath(backup).c_str())));
        }
      }
      const uint32_t type = disk_->GetPathType(item.path);
      if (type == typeNothing) continue;
      const bool ok = item.folder ? type == typeFolder && disk_->RemoveFolder(item.path)
                                  : type == typeFile && disk_->DeleteFile(item.path);
      if (!ok) {
        whole = false;
        errors.push_back(Warning(FormatLocalizedString(item.folder ? "{ErrorDeletingFolder%s}" : "{ErrorDeletingFile%s}",
                                                       ToNativePath(item.path).c_str())));
      }
    }
    if (!whole) return false;  // the journal (without the undone renames) stays for another attempt
  }
  disk_->DeleteFile(journalPath);
  return true;
}
