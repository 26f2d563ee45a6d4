// The POSIX layer's index of folded names: a case-insensitive lookup on a case-sensitive file system
// without reading the whole folder for every name that is missing under its exact spelling.
//
// Each indexed folder (keyed by device and inode) maps the ASCII-folded form of every entry name to the
// entries that fold to it, in byte order. An index is built on the first miss in its folder, kept
// current by this process's own creates, renames and deletes, and read again when the folder's
// modification or change time differs from what the index last saw (someone else changed it).
//
// Our own changes move the folder's times too. While one is under way a difference is expected, so
// lookups trust the index; the last change to end takes the folder's new times. An index found stale
// stays stale until it has been read again. A new reading replaces the index's contents only when no
// change of ours was noted while the folder was being read (that change might be missing from it).
//
// The times come from the system's coarse clock: a change by another program within the same clock
// tick as the change seen last leaves them as they were, and is seen with the next change after it.
#include <sys/stat.h>

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FilePosix.h"

namespace Kestrune::File::Posix {

namespace {

char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = FoldChar(c);
  return folded;
}

// Hash and equality of names ignoring ASCII case, so a name is looked up without folding a copy.
struct FoldedHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the folded bytes
    for (char c : name) h = (h ^ static_cast<uint8_t>(FoldChar(c))) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
  }
};

struct FolderTimes {
  timespec modified{};
  timespec changed{};
  bool operator==(const FolderTimes& o) const {
    return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FolderTimes TimesOf(const struct stat& st) { return {st.st_mtim, st.st_ctim}; }

}  // namespace

struct FolderNames {
  FolderTimes seen;
  bool stale = false;             // missed a change of someone else: to be read again
  uint32_t changesUnderWay = 0;   // our own changes of the folder that have begun and not ended
  bool changed = false;           // one of them was noted since the folder's times were last taken
  uint64_t notes = 0;             // counts noted changes, so a reading knows whether one came meanwhile
  uint64_t lastUse = 0;
  // folded name -> the entries that fold to it, in byte order
  std::unordered_map<std::string, std::vector<std::string>, FoldedHash, FoldedEqual> names;

  void Add(std::string_view name) {
    auto found = names.find(name);
    if (found == names.end()) found = names.emplace(Fold(name), std::vector<std::string>()).first;
    std::vector<std::string>& entries = found->second;
    auto at = std::lower_bound(entries.begin(), entries.end(), name);
    if (at == entries.end() || *at != name) entries.emplace(at, name);
  }
  void Remove(std::string_view name) {
    auto found = names.find(name);
    if (found == names.end()) return;
    std::vector<std::string>& entries = found->second;
    auto at = std::lower_bound(entries.begin(), entries.end(), name);
    if (at != entries.end() && *at == name) entries.erase(at);
    if (entries.empty()) names.erase(found);
  }
};

namespace {

// Folders indexed at once; the least recently used one goes first.
constexpr size_t kMaxIndexedFolders = 64;

struct FolderKey {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderKey& o) const { return device == o.device && inode == o.inode; }
};

struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.inode) * 0x9E3779B97F4A7C15ull ^ k.device);
  }
};

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
// Allocated on first use and never destroyed, so lookups from static destructors still work.
std::unordered_map<FolderKey, std::shared_ptr<FolderNames>, FolderKeyHash>* gIndexes = nullptr;
uint64_t gUseClock = 0;

class Locked {
 public:
  Locked() { pthread_mutex_lock(&gMutex); }
  ~Locked() { pthread_mutex_unlock(&gMutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Reads the folder into a new index; null when it cannot be read. The times are taken before the
// entries, so a change while reading leaves the index looking older than the folder, never newer.
std::unique_ptr<FolderNames> Read(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return nullptr;
  struct stat st;
  if (fstat(dirfd(dir), &st) != 0) {
    closedir(dir);
    return nullptr;
  }
  auto index = std::make_unique<FolderNames>();
  index->seen = TimesOf(st);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    index->Add(name);
  }
  closedir(dir);
  return index;
}

// Looks name up in an index (under the lock when it is a shared one).
bool Lookup(const FolderNames& index, std::string_view name, std::string* match) {
  auto found = index.names.find(name);
  if (found == index.names.end()) return false;
  const std::vector<std::string>& entries = found->second;
  auto exact = std::lower_bound(entries.begin(), entries.end(), name);
  *match = exact != entries.end() && *exact == name ? *exact : entries.front();
  return true;
}

// A match is checked on the disk before it is handed out: a change of someone else within the same
// tick of the folder's clock leaves its times alone, and a name it took away must not be reported.
bool StillThere(const char* folder, const std::string& match) {
  std::string path(folder);
  if (path.back() != '/') path.push_back('/');
  path += match;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Under the lock: an index that differs from the folder's times while none of our changes is under
// way missed someone else's change.
void CheckTimesLocked(FolderNames* index, const FolderTimes& now) {
  if (!index->stale && index->changesUnderWay == 0 && !(index->seen == now)) index->stale = true;
}

// Under the lock: the index of the folder, or null.
std::shared_ptr<FolderNames> FindLocked(const FolderKey& key) {
  if (!gIndexes) return nullptr;
  auto found = gIndexes->find(key);
  if (found == gIndexes->end()) return nullptr;
  found->second->lastUse = ++gUseClock;
  return found->second;
}

std::shared_ptr<FolderNames> InstallLocked(const FolderKey& key, std::unique_ptr<FolderNames> read) {
  if (!gIndexes) gIndexes = new std::unordered_map<FolderKey, std::shared_ptr<FolderNames>, FolderKeyHash>();
  if (gIndexes->size() >= kMaxIndexedFolders && !gIndexes->count(key)) {
    // An index with one of our changes under way stays: that change notes itself only there.
    auto oldest = gIndexes->end();
    for (auto it = gIndexes->begin(); it != gIndexes->end(); ++it) {
      if (it->second->changesUnderWay != 0) continue;
      if (oldest == gIndexes->end() || it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    if (oldest != gIndexes->end()) gIndexes->erase(oldest);
  }
  std::shared_ptr<FolderNames> index(std::move(read));
  index->lastUse = ++gUseClock;
  (*gIndexes)[key] = index;
  return index;
}

// Splits an entry path into its folder and its name ("." for a name without a folder). False for
// paths without a name of their own ("/", ".", "..").
bool SplitEntry(const char* path, std::string* folder, std::string* name) {
  std::string_view text(path ? path : "");
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return false;
  if (slash == std::string_view::npos)
    folder->assign(".");
  else
    folder->assign(text.substr(0, slash == 0 ? 1 : slash));
  name->assign(last);
  return true;
}

}  // namespace

bool FolderIndex::Find(const char* folder, const struct stat& folderStatus, std::string_view name,
                       std::string* match, FolderChange* change) {
  const FolderKey key{folderStatus.st_dev, folderStatus.st_ino};
  const FolderTimes now = TimesOf(folderStatus);
  std::unique_ptr<FolderNames> read;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t notesBefore = 0;
    std::shared_ptr<FolderNames> candidate;
    std::string found;
    {
      Locked lock;
      std::shared_ptr<FolderNames> index = FindLocked(key);
      if (index) {
        CheckTimesLocked(index.get(), now);
        if (!index->stale) {
          if (!Lookup(*index, name, &found)) {
            if (change) change->Hold(key.device, key.inode, index, folder);
            return false;
          }
          candidate = std::move(index);
        } else {
          notesBefore = index->notes;
        }
      }
    }
    if (candidate) {
      const bool there = StillThere(folder, found);
      Locked lock;
      if (there) {
        if (change) change->Hold(key.device, key.inode, candidate, folder);
        *match = std::move(found);
        return true;
      }
      candidate->stale = true;  // someone took the name away unseen: read the folder again
      notesBefore = candidate->notes;
    }
    read = Read(folder);
    if (!read) return false;
    Locked lock;
    std::shared_ptr<FolderNames> index = FindLocked(key);
    if (!index) {
      index = InstallLocked(key, std::move(read));
    } else if (index->notes == notesBefore) {
      // Nothing of ours was noted while reading: what was read is the folder now. Changes still under
      // way note themselves in it when they are done.
      index->names.swap(read->names);
      index->seen = read->seen;
      index->stale = false;
    } else {
      continue;  // one of our changes came while reading and may be missing: read again
    }
    if (change) change->Hold(key.device, key.inode, index, folder);
    return Lookup(*index, name, match);
  }
  // Changes keep coming: answer from the last reading without keeping it.
  if (change) {
    Locked lock;
    if (std::shared_ptr<FolderNames> index = FindLocked(key)) change->Hold(key.device, key.inode, index, folder);
  }
  return read && Lookup(*read, name, match);
}

FolderChange::~FolderChange() { End(); }

void FolderChange::Hold(uint64_t device, uint64_t inode, std::shared_ptr<FolderNames> index,
                        const std::string& folder) {
  // Called under the lock.
  if (index_) return;
  device_ = device;
  inode_ = inode;
  folder_ = folder;
  index_ = std::move(index);
  ++index_->changesUnderWay;
}

void FolderChange::Begin(const char* entryPath) {
  if (index_) return;
  {
    Locked lock;
    if (!gIndexes || gIndexes->empty()) return;  // nothing indexed: nothing to keep current
  }
  std::string folder, name;
  if (!SplitEntry(entryPath, &folder, &name)) return;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return;
  const FolderKey key{st.st_dev, st.st_ino};
  Locked lock;
  std::shared_ptr<FolderNames> index = FindLocked(key);
  if (!index) return;
  CheckTimesLocked(index.get(), TimesOf(st));  // before our change moves the times
  Hold(key.device, key.inode, std::move(index), folder);
}

void FolderChange::Added(const char* entryPath) { Note(entryPath, true); }
void FolderChange::Removed(const char* entryPath) { Note(entryPath, false); }

void FolderChange::Note(const char* entryPath, bool added) {
  if (!index_) return;
  std::string folder, name;
  if (!SplitEntry(entryPath, &folder, &name)) return;
  Locked lock;
  index_->changed = true;
  ++index_->notes;
  if (added)
    index_->Add(name);
  else
    index_->Remove(name);
}

void FolderChange::End() {
  if (!index_) return;
  bool changed;
  {
    Locked lock;
    changed = index_->changed;
  }
  struct stat st;
  const bool known = changed && stat(folder_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  Locked lock;
  if (--index_->changesUnderWay == 0 && index_->changed) {
    // Our own changes are in the index: the folder's times after them are the index's times now (a
    // stale index stays stale). When the folder cannot be found again, the index is read anew.
    if (known)
      index_->seen = TimesOf(st);
    else
      index_->stale = true;
    index_->changed = false;
  }
  index_.reset();
}

}  // namespace Kestrune::File::Posix
