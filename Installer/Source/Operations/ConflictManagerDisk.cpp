#include "Operations/ConflictManagerDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "Foundation/Permissions.h"
#include "Operations/ConflictManagerInternal.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/Sync.h"
#include "System/FilePosix.h"
#include "Kestrune/Sys/Time.h"
#include "Platform/Unfollowed.h"

namespace {

std::string Native(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (out.empty()) out = "/";
  return out;
}

namespace Names = Kestrune::File::Posix;

// An object looked for: its path and, when it is there, its lstat.
struct Found {
  std::string native;
  bool exists = false;
  struct stat info;
};

// The path of an existing object: as given when it is there, else with every missing component looked
// up again ignoring ASCII case through the file layer's folder index (as given when nothing matches).
// The look that finds it gives its lstat too, so callers that ask what is there look only once.
bool LookAt(const std::string& native, struct stat* info);
Found Find(const std::string& path) {
  Found found;
  found.native = Native(path);
  if (LookAt(found.native, &found.info)) {
    found.exists = true;
    return found;
  }
  std::string resolved;
  if (!Names::MayDifferInCase(errno) || !Names::ResolveCase(found.native.c_str(), &resolved, false)) return found;
  found.native = resolved;
  found.exists = LookAt(found.native, &found.info);
  return found;
}

std::string Resolve(const std::string& path) { return Find(path).native; }

// 0 nothing, 1 file, 2 folder.
uint32_t TypeOf(const Found& found) {
  if (!found.exists) return 0;
  return S_ISDIR(found.info.st_mode) ? 2 : 1;
}

// A regular file that cannot be opened for writing: read-only to us, on a read-only disk, a running
// program, or held under a lease by another program.
bool IsLockedFile(const Found& found) {
  if (!found.exists || !S_ISREG(found.info.st_mode)) return false;
  const int fd = open(found.native.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  close(fd);
  return false;
}

// The path of an object about to be made: its folder looked up like Resolve, its own name as given.
std::string ResolveForCreate(const std::string& path) {
  const std::string native = Native(path);
  const size_t cut = native.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return native;
  struct stat st;
  if (lstat(native.substr(0, cut).c_str(), &st) == 0) return native;
  std::string resolved;
  Names::ResolveCase(native.c_str(), &resolved, true);
  return resolved.empty() ? native : resolved;
}

// The folder of a native path and the name in it.
std::string FolderOf(const std::string& native) {
  const size_t cut = native.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return native.substr(0, cut);
}
std::string NameOf(const std::string& native) {
  const size_t cut = native.find_last_of('/');
  return cut == std::string::npos ? native : native.substr(cut + 1);
}
std::string WithoutTrailingSlashes(std::string native) {
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

bool OwnedByUserOrRoot(const struct stat& info) { return info.st_uid == 0 || info.st_uid == geteuid(); }

// What an object is known by: its device and inode, and, since a freed inode is given to the next new
// object at once, its kind and its owner too.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  uid_t owner = 0;
  static Identity Of(const struct stat& info) { return {info.st_dev, info.st_ino, info.st_mode & S_IFMT, info.st_uid}; }
  bool Is(const struct stat& info) const {
    return info.st_dev == dev && info.st_ino == ino && (info.st_mode & S_IFMT) == type && info.st_uid == owner;
  }
};

// The folders the disk works in, each reached once and then held by its descriptor, and the objects it
// made, by their identity. A folder is held from the moment it was made (by this disk) or checked
// (reached from "/" one component at a time without following a link, a trusted folder link excepted,
// every folder on the way judged by FolderRefusal); everything in it is then made, opened, renamed and
// removed from that descriptor, so a folder renamed or replaced by another user since changes nothing:
// the install goes on in its own folder, or stops where the name no longer holds what it made.
class HeldObjects {
 public:
  // The held descriptor of a folder (native, absolute), reached and held first when it is not yet;
  // -1 with errno when it cannot be (ENOENT: missing; EACCES, with *refused set: a folder that is not
  // to be trusted, ELOOP: a link that is not). The descriptor stays the table's.
  int Folder(const std::string& native, std::string* refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = WithoutTrailingSlashes(native);
    if (path.empty() || path[0] != '/') {
      errno = EINVAL;
      return -1;
    }
    std::string prefix = path;
    int fd = -1;
    for (;;) {
      const auto found = folders_.find(prefix);
      struct stat held;
      if (found != folders_.end() && fstat(found->second.fd, &held) == 0 && held.st_nlink > 0) {
        fd = found->second.fd;
        break;
      }
      // A held folder that has been removed since (by whoever) holds nothing more: it is reached again.
      if (found != folders_.end()) DropLocked(prefix);
      if (prefix == "/") break;
      prefix = FolderOf(prefix);
    }
    if (fd < 0) {
      struct stat info;
      fd = Kestrune::Platform::OpenUnfollowed(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, &info);
      if (fd < 0) return -1;
      if (!Refuse(fd, info, "/", refused)) return -1;
      folders_["/"] = {fd, Identity::Of(info)};
      prefix = "/";
    }
    size_t at = prefix.size() == 1 ? 1 : prefix.size() + 1;
    while (at <= path.size() && at > 0) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(at, end - at);
      at = end + 1;
      if (name.empty()) continue;
      const std::string current = path.substr(0, end);
      if (name == "." || name == "..") {
        errno = EINVAL;
        return -1;
      }
      struct stat info;
      int next = Kestrune::Platform::OpenUnfollowed(fd, name.c_str(), O_RDONLY | O_DIRECTORY, &info);
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        const int error = errno;
        struct stat link;
        const bool isLink = fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
        if (isLink && !Kestrune::Platform::IsTrustedLinkAt(fd, name.c_str())) {
          if (refused != nullptr) *refused = "\"" + current + "\" is a symbolic link that another user may have made or may change";
          errno = ELOOP;
          return -1;
        }
        next = isLink ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (next >= 0 && fstat(next, &info) != 0) {
          close(next);
          next = -1;
        }
        if (next < 0 && !isLink) errno = error;
      }
      if (next < 0) return -1;
      if (!Refuse(next, info, current, refused)) return -1;
      folders_[current] = {next, Identity::Of(info)};
      fd = next;
    }
    return fd;
  }

  // A folder this disk made, opened since it was made: held from now on.
  void AddFolder(const std::string& native, int fd, const struct stat& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = folders_[WithoutTrailingSlashes(native)];
    if (slot.fd >= 0) close(slot.fd);
    slot = {fd, Identity::Of(info)};
  }
  // A file this disk made, by the identity its exclusive creation gave it.
  void AddFile(const std::string& native, const struct stat& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[native] = Identity::Of(info);
  }
  // A file this disk did not make, opened for writing (an install that changes a file in place): it is
  // made durable with the files the disk made.
  void AddWritten(const std::string& native, const struct stat& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_[native] = Identity::Of(info);
  }
  // Every file this disk made or opened for writing, with the identity it is known by.
  std::vector<std::pair<std::string, Identity>> WrittenFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, Identity>> files(files_.begin(), files_.end());
    files.insert(files.end(), written_.begin(), written_.end());
    return files;
  }
  // What this disk knows the object at native to be: true with *identity when it made it or holds it.
  bool Known(const std::string& native, Identity* identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = WithoutTrailingSlashes(native);
    const auto file = files_.find(path);
    if (file != files_.end()) {
      *identity = file->second;
      return true;
    }
    const auto folder = folders_.find(path);
    if (folder == folders_.end()) return false;
    *identity = folder->second.identity;
    return true;
  }
  // After a rename: what was known at from (and below it, for a folder) is known at to.
  void Moved(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Rekey(files_, from, to, [](Identity&) {});
    Rekey(written_, from, to, [](Identity&) {});
    Rekey(folders_, from, to, [](HeldFolder& held) {
      if (held.fd >= 0) close(held.fd);
    });
  }
  // After a removal: nothing is known at native or below it.
  void Removed(const std::string& native) {
    std::lock_guard<std::mutex> lock(mutex_);
    DropLocked(native);
  }
  // Closes every held folder and forgets every object (between runs).
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [path, held] : folders_) close(held.fd);
    folders_.clear();
    files_.clear();
    written_.clear();
  }

 private:
  struct HeldFolder {
    int fd = -1;
    Identity identity;
  };

  void DropLocked(const std::string& native) {
    for (auto it = folders_.lower_bound(native); it != folders_.end() && HasPrefix(it->first, native);) {
      if (!Below(it->first, native)) {
        ++it;
        continue;
      }
      close(it->second.fd);
      it = folders_.erase(it);
    }
    for (auto* files : {&files_, &written_}) {
      for (auto it = files->lower_bound(native); it != files->end() && HasPrefix(it->first, native);) {
        it = Below(it->first, native) ? files->erase(it) : std::next(it);
      }
    }
  }

  static bool HasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
  }
  // The folder itself or anything below it ("/a/b.aside" is not below "/a/b", though the map orders it
  // among what is).
  static bool Below(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
  }
  // Moves the entries at from and below it to the same places below to; an entry already at a new
  // place is dropped (drop runs on it) first.
  template <typename Value, typename Drop>
  static void Rekey(std::map<std::string, Value>& map, const std::string& from, const std::string& to, Drop drop) {
    std::vector<std::pair<std::string, Value>> moving;
    for (auto it = map.lower_bound(from); it != map.end() && HasPrefix(it->first, from);) {
      if (!Below(it->first, from)) {
        ++it;
        continue;
      }
      moving.emplace_back(to + it->first.substr(from.size()), it->second);
      it = map.erase(it);
    }
    for (auto& [path, value] : moving) {
      const auto old = map.find(path);
      if (old != map.end()) {
        drop(old->second);
        map.erase(old);
      }
      map.emplace(path, value);
    }
  }
  // true when the folder may be held; else closes it and says why.
  static bool Refuse(int fd, const struct stat& info, const std::string& path, std::string* refused) {
    const std::string reason = FolderRefusal(info);
    if (reason.empty()) return true;
    close(fd);
    if (refused != nullptr) *refused = "\"" + path + "\" " + reason;
    errno = EACCES;
    return false;
  }

  std::mutex mutex_;
  std::map<std::string, HeldFolder> folders_;
  std::map<std::string, Identity> files_;
  std::map<std::string, Identity> written_;  // opened for writing, not made here
};

HeldObjects& Held() {
  static HeldObjects* held = new HeldObjects();
  return *held;
}

// The held folder of a native path's folder, and the path's name in it.
struct Place {
  int folder = -1;
  std::string name;
};
Place PlaceOf(const std::string& native, std::string* refused = nullptr) {
  Place place;
  place.name = NameOf(native);
  place.folder = Held().Folder(FolderOf(native), refused);
  return place;
}

// The lstat of the object at a native path, looked at in its held folder: what is there for the changes
// that follow, whatever has been renamed on the way since. A path whose folder may not be held (not to
// be trusted: the changes refuse it) is looked at by the path.
bool LookAt(const std::string& native, struct stat* info) {
  if (native.size() > 1 && native[0] == '/') {
    const Place place = PlaceOf(WithoutTrailingSlashes(native));
    if (place.folder >= 0) return fstatat(place.folder, place.name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0;
    if (errno == ENOENT || errno == ENOTDIR) return false;
  }
  return lstat(native.c_str(), info) == 0;
}

// true when the object at the place is the one this disk knows at native, or is one it does not know.
bool IsWhatWasMade(const Place& place, const std::string& native) {
  Identity identity;
  if (!Held().Known(native, &identity)) return true;
  struct stat info;
  if (fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (identity.Is(info)) return true;
  errno = ESTALE;
  return false;
}

// Keeps the file layer's folder index current across one of our changes in a folder: made before the
// change, told what was added or removed once it succeeded.
class IndexedChange {
 public:
  explicit IndexedChange(const std::string& entry) : entry_(entry) { change_.Begin(entry_.c_str()); }
  void Added() { change_.Added(entry_.c_str()); }
  // Another entry of the same folder.
  void Added(const std::string& sibling) { change_.Added(sibling.c_str()); }
  void Removed() { change_.Removed(entry_.c_str()); }

 private:
  std::string entry_;
  Names::FolderChange change_;
};

// Makes a new entry with make(folder, name) in the held folder of the path (true when it made it, else
// errno tells why) at the path as spelt or, when a folder on the way is missing as spelt, at the path
// with its folders looked up ignoring case (its own name as given). The folder is looked at only when
// the first try finds it missing.
template <typename Make>
ConflictManagerDisk::Result CreateEntry(const std::string& path, Make make) {
  std::string native = Native(path);
  for (bool first = true;; first = false) {
    int error = 0;
    {
      IndexedChange change(native);
      const Place place = PlaceOf(native);
      if (place.folder >= 0 && make(place.folder, place.name, native)) {
        change.Added();
        return ConflictManagerDisk::kDone;
      }
      error = errno;
    }
    if (error == EEXIST) return ConflictManagerDisk::kExists;
    if (!first || !Names::MayDifferInCase(error)) return ConflictManagerDisk::kFailed;
    const std::string resolved = ResolveForCreate(path);
    if (resolved == native) return ConflictManagerDisk::kFailed;
    native = resolved;
  }
}

// The AppleDouble sidecar that holds a file's resource fork and Finder information: "._<name>" beside it.
std::string SidecarOf(const std::string& native) {
  const size_t cut = native.find_last_of('/');
  if (cut == std::string::npos) return "._" + native;
  return native.substr(0, cut + 1) + "._" + native.substr(cut + 1);
}

bool Exists(const std::string& native) {
  struct stat st;
  return lstat(native.c_str(), &st) == 0;
}

// One rename that never replaces its target, from the held folder of the source to that of the target,
// of the object this disk knows at the source (or of one it does not know), with both folders' indexes
// kept current (one change when both names are in the same folder, as an aside or a final name is
// beside its object).
bool MoveEntry(const std::string& source, const std::string& target) {
  const Place from = PlaceOf(source);
  const Place to = PlaceOf(target);
  if (from.folder < 0 || to.folder < 0 || !IsWhatWasMade(from, source)) return false;
  const auto rename = [&] {
    if (renameat2(from.folder, from.name.c_str(), to.folder, to.name.c_str(), RENAME_NOREPLACE) != 0) return false;
    Held().Moved(source, target);
    return true;
  };
  if (FolderOf(source) == FolderOf(target)) {
    IndexedChange change(source);
    if (!rename()) return false;
    change.Removed();
    change.Added(target);
    return true;
  }
  IndexedChange leaving(source);
  IndexedChange arriving(target);
  if (!rename()) return false;
  leaving.Removed();
  arriving.Added();
  return true;
}

bool SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int reason = errno;
  close(fd);
  errno = reason;
  return ok;
}

}  // namespace

ConflictManagerDisk::~ConflictManagerDisk() = default;

uint32_t ConflictManagerDisk::GetPathType(const std::string& path) { return TypeOf(Find(path)); }

bool ConflictManagerDisk::IsTrustedFolderLink(const std::string& path) {
  const std::string native = Resolve(path);
  struct stat target;
  return Kestrune::File::IsTrustedLink(native.c_str()) && stat(native.c_str(), &target) == 0 &&
         S_ISDIR(target.st_mode);
}

bool ConflictManagerDisk::IsLocked(const std::string& path) { return IsLockedFile(Find(path)); }

uint32_t ConflictManagerDisk::GetPathTypeAndLock(const std::string& path, bool& locked) {
  const uint32_t type = GetPathType(path);
  locked = type == 1 && IsLocked(path);
  return type;
}

bool ConflictManagerDisk::IsNameTaken(const std::string& path) { return GetPathType(path) != 0; }

bool ConflictManagerDisk::List(const std::string& folder, std::vector<std::string>& files,
                               std::vector<std::string>& folders) {
  const std::string native = Resolve(folder);
  const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A sidecar whose file exists belongs to that file: it moves and goes with it.
    if (name.size() > 2 && name.compare(0, 2, "._") == 0 &&
        fstatat(fd, name.c_str() + 2, &st, AT_SYMLINK_NOFOLLOW) == 0)
      continue;
    (S_ISDIR(st.st_mode) ? folders : files).push_back(name);
  }
  closedir(dir);
  return true;
}

ConflictManagerDisk::Result ConflictManagerDisk::CreateEmptyFile(const std::string& path) {
  return CreateEntry(path, [](int folder, const std::string& name, const std::string& native) {
    const int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat info;
    const bool known = fstat(fd, &info) == 0;
    close(fd);
    if (known) Held().AddFile(native, info);
    return true;
  });
}

ConflictManagerDisk::Result ConflictManagerDisk::CreateFolder(const std::string& path, bool grantEveryone) {
  // The folder takes the process's umask whatever grantEveryone says: opening it to every user would let
  // anyone plant files in the install.
  (void)grantEveryone;
  return CreateEntry(path, [](int folder, const std::string& name, const std::string& native) {
    if (mkdirat(folder, name.c_str(), 0777) != 0) return false;
    // Held from here on. Between the creation and the open another user who may write the folder could
    // have put a folder of their own at the name: one that is not ours is never used.
    struct stat info;
    const int fd = Kestrune::Platform::OpenUnfollowed(folder, name.c_str(), O_RDONLY | O_DIRECTORY, &info);
    if (fd >= 0 && info.st_uid == geteuid()) {
      Held().AddFolder(native, fd, info);
      return true;
    }
    if (fd >= 0) close(fd);
    errno = EPERM;
    return false;
  });
}

bool ConflictManagerDisk::DeleteFile(const std::string& path) {
  const Found found = Find(path);
  if (!found.exists || S_ISDIR(found.info.st_mode)) return false;
  const std::string& native = found.native;
  const Place place = PlaceOf(native);
  if (place.folder < 0 || !IsWhatWasMade(place, native)) return false;
  IndexedChange change(native);
  if (unlinkat(place.folder, place.name.c_str(), 0) != 0) return false;
  change.Removed();
  Held().Removed(native);
  const std::string sidecar = "._" + place.name;
  struct stat info;
  if (fstatat(place.folder, sidecar.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    IndexedChange sidecarChange(SidecarOf(native));
    if (unlinkat(place.folder, sidecar.c_str(), 0) == 0) sidecarChange.Removed();
  }
  return true;
}

bool ConflictManagerDisk::RemoveFolder(const std::string& path) {
  const std::string native = WithoutTrailingSlashes(Resolve(path));
  const Place place = PlaceOf(native);
  if (place.folder < 0 || !IsWhatWasMade(place, native)) return false;
  IndexedChange change(native);
  if (unlinkat(place.folder, place.name.c_str(), AT_REMOVEDIR) != 0) return false;
  change.Removed();
  Held().Removed(native);
  return true;
}

ConflictManagerDisk::Result ConflictManagerDisk::Move(const std::string& from, const std::string& to) {
  const std::string source = Resolve(from);
  // A new name beside the object needs no look at its folder: the object's own path has it as spelt.
  const std::string native = Native(to);
  const std::string target = FolderOf(native) == FolderOf(source) ? native : ResolveForCreate(to);
  if (!MoveEntry(source, target)) return errno == EEXIST ? kExists : errno == ESTALE ? kReplaced : kFailed;
  // The sidecar follows its file; should its new name be taken, it stays where it is (nothing is lost).
  const std::string sidecar = SidecarOf(source);
  if (Exists(sidecar)) MoveEntry(sidecar, SidecarOf(target));
  return kDone;
}

bool ConflictManagerDisk::CheckFolder(const std::string& path, std::string* refused) {
  std::string why;
  std::string native = WithoutTrailingSlashes(Native(path));
  if (Held().Folder(native, &why) >= 0) return true;
  if (Names::MayDifferInCase(errno)) {
    native = WithoutTrailingSlashes(Resolve(path));
    why.clear();
    if (Held().Folder(native, &why) >= 0) return true;
  }
  // A folder that is missing is not refused: there is nothing in it to trust.
  if (why.empty() && errno == ENOENT) return true;
  if (refused != nullptr) *refused = why.empty() ? "\"" + native + "\" " + Kestrune::Platform::OpenFailureReason(errno) : why;
  return false;
}

int ConflictManagerDisk::OpenForWriting(const std::string& path, bool create) {
  const std::string native = Resolve(path);
  const Place place = PlaceOf(native);
  if (place.folder < 0) return -1;
  struct stat info;
  int fd = Kestrune::Platform::OpenUnfollowed(place.folder, place.name.c_str(), O_RDWR, &info);
  if (fd < 0 && errno == ENOENT && create) {
    IndexedChange change(native);
    fd = Kestrune::Platform::OpenUnfollowed(place.folder, place.name.c_str(), O_RDWR | O_CREAT | O_EXCL, &info, 0666);
    if (fd >= 0) change.Added();
  }
  if (fd < 0) return -1;
  Identity identity;
  // What this disk made must still be the object it made; anything else must be a regular file of the
  // user or root that others may not write.
  const bool made = Held().Known(native, &identity);
  const bool ours = made ? identity.Is(info)
                         : S_ISREG(info.st_mode) && OwnedByUserOrRoot(info) && (info.st_mode & S_IWOTH) == 0;
  if (ours && S_ISREG(info.st_mode)) {
    if (!made) Held().AddWritten(native, info);
    return fd;
  }
  close(fd);
  errno = ESTALE;
  return -1;
}

void ConflictManagerDisk::ForgetObjects() { Held().Forget(); }

bool ConflictManagerDisk::WriteFileDurably(const std::string& path, const std::string& contents, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  const std::string native = Native(path);
  const std::string temporary = native + ".new";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  int reason = 0;
  while (ok && done < contents.size()) {
    const ssize_t wrote = write(fd, contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
    else reason = wrote < 0 ? errno : ENOSPC;
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    reason = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  // Our own file, replaced as a whole: the one place where a rename may replace its target.
  if (ok && rename(temporary.c_str(), native.c_str()) != 0) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = reason;
    return false;
  }
  if (replaced != nullptr) *replaced = true;
  return SyncFolder(FolderOf(native));
}

namespace {

// Above this many files and folders a sync is one syncfs per file system: the files' own syncs, many
// at a time, take longer than one sync of the file system once there are thousands of them.
constexpr size_t kSyncedOneByOne = 256;

// The result of a sync of one object: made durable, failed (errno tells why: a write-back error), or
// not reached as the disk knows it (gone, another object at its name, a folder that may not be held).
enum class Synced { kDone, kFailed, kNotReached };

using SyncCall = std::function<bool(int fd, bool fileSystem)>;

// Syncs the file this disk made or opened for writing at native, reached from its held folder.
Synced SyncWrittenFile(const std::string& native, const Identity& identity, const SyncCall& sync) {
  const Place place = PlaceOf(native);
  if (place.folder < 0) return Synced::kNotReached;
  const int fd = openat(place.folder, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Synced::kNotReached;
  struct stat info;
  Synced result = Synced::kNotReached;
  if (fstat(fd, &info) == 0 && identity.Is(info)) result = sync(fd, false) ? Synced::kDone : Synced::kFailed;
  const int reason = errno;
  close(fd);
  errno = reason;
  return result;
}

// Syncs a folder's entries, through its held descriptor.
Synced SyncHeldFolder(const std::string& native, const SyncCall& sync) {
  const int fd = Held().Folder(native, nullptr);
  if (fd < 0) return Synced::kNotReached;
  return sync(fd, false) ? Synced::kDone : Synced::kFailed;
}

// syncfs once for every file system that holds one of the folders (a folder that is gone stands for
// its nearest existing parent); false, with *failed set to the folder, when a sync fails or no folder
// can be reached.
bool SyncFileSystemsOf(const std::vector<std::string>& folders, std::string* failed, const SyncCall& sync) {
  std::vector<dev_t> synced;
  for (const std::string& folder : folders) {
    std::string native = Resolve(folder);
    int fd = -1;
    while ((fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && (errno == ENOENT || errno == ENOTDIR) &&
           native != "/" && native != ".") {
      native = FolderOf(native);
    }
    struct stat info;
    bool ok = fd >= 0 && fstat(fd, &info) == 0;
    if (ok && std::find(synced.begin(), synced.end(), info.st_dev) == synced.end()) {
      ok = sync(fd, true);
      if (ok) synced.push_back(info.st_dev);
    }
    if (fd >= 0) close(fd);
    if (!ok) {
      if (failed != nullptr) *failed = folder;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ConflictManagerDisk::SyncDescriptor(int fd, bool fileSystem) {
  return (fileSystem ? syncfs(fd) : fsync(fd)) == 0;
}

bool ConflictManagerDisk::SyncFileSystems(const std::vector<std::string>& folders, std::string* failed) {
  const SyncCall sync = [this](int fd, bool fileSystem) { return SyncDescriptor(fd, fileSystem); };
  const std::vector<std::pair<std::string, Identity>> files = Held().WrittenFiles();
  // Where the syncfs goes when the objects are not synced one by one: the given folders' file systems
  // and those of the files (one changed in place may lie elsewhere).
  std::vector<std::string> systems = folders;
  for (const auto& file : files) systems.push_back(FolderOf(file.first));
  if (files.size() + folders.size() > kSyncedOneByOne) return SyncFileSystemsOf(systems, failed, sync);

  // Each file and folder on its own: a sync of the whole file system would also wait until every other
  // program's unwritten data on it has been written (a build or a copy beside the install: seconds).
  // The files' syncs go many at a time, so the disk takes their waits together.
  std::vector<Synced> results(files.size() + folders.size(), Synced::kNotReached);
  std::vector<int> reasons(results.size(), 0);
  ConflictManagerDetail::RunConcurrently(files.size(), 1 + files.size() / 4, [&](size_t i) {
    results[i] = SyncWrittenFile(files[i].first, files[i].second, sync);
    reasons[i] = errno;
    return results[i] != Synced::kFailed;
  });
  // The folders after their files (an entry is durable only once the data it names is), unless a file's
  // sync failed.
  bool failing = std::find(results.begin(), results.end(), Synced::kFailed) != results.end();
  for (size_t i = 0; i < folders.size() && !failing; ++i) {
    Synced& result = results[files.size() + i];
    result = SyncHeldFolder(WithoutTrailingSlashes(Resolve(folders[i])), sync);
    reasons[files.size() + i] = errno;
    failing = result == Synced::kFailed;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] != Synced::kFailed) continue;
    // A write-back error: what was written did not reach the disk.
    if (failed != nullptr) *failed = i < files.size() ? files[i].first : folders[i - files.size()];
    errno = reasons[i];
    return false;
  }
  // Something not reached as this disk knows it (renamed or replaced by another program, a folder not
  // to be held): the file systems' syncs make sure of it, as before.
  if (std::find(results.begin(), results.end(), Synced::kNotReached) != results.end())
    return SyncFileSystemsOf(systems, failed, sync);
  return true;
}

bool ConflictManagerDisk::ReadOwnFile(const std::string& path, std::string& contents, uint64_t maxBytes) {
  contents.clear();
  const int fd = open(Native(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 &&
            static_cast<uint64_t>(st.st_size) <= maxBytes;
  char buffer[4096];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    contents.append(buffer, static_cast<size_t>(got));
    ok = contents.size() <= maxBytes;
  }
  close(fd);
  return ok;
}

bool ConflictManagerDisk::AllowsConcurrentCalls() { return false; }

uint32_t ConflictManagerDisk::GetMilliseconds() { return Kestrune::Time::GetMilliseconds(); }

void ConflictManagerDisk::Sleep(uint32_t milliseconds) { Kestrune::Thread::Sleep(milliseconds); }

namespace {

// Every call above keeps to its own paths and to the file layer's locked folder index.
class ConcurrentPosixDisk final : public ConflictManagerDisk {
 public:
  bool AllowsConcurrentCalls() override { return true; }
  // One lookup answers both (the base class asks its two calls, which a test disk may replace).
  uint32_t GetPathTypeAndLock(const std::string& path, bool& locked) override {
    const Found found = Find(path);
    locked = IsLockedFile(found);
    return TypeOf(found);
  }
  // The folder's index answers for every name in it, the exact one too: one look at the folder (and one
  // at a name it offers) where the name and then the folder were looked at.
  bool IsNameTaken(const std::string& path) override {
    std::string resolved;
    return Names::ResolveCase(Native(path).c_str(), &resolved, false);
  }
};

}  // namespace

ConflictManagerDisk& ConflictManagerDisk::Posix() {
  static ConflictManagerDisk* disk = new ConcurrentPosixDisk();
  return *disk;
}
