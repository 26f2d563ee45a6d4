#include "Operations/ConflictManagerDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/Sync.h"
#include "System/FilePosix.h"
#include "Kestrune/Sys/Time.h"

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
Found Find(const std::string& path) {
  Found found;
  found.native = Native(path);
  if (lstat(found.native.c_str(), &found.info) == 0) {
    found.exists = true;
    return found;
  }
  std::string resolved;
  if (!Names::MayDifferInCase(errno) || !Names::ResolveCase(found.native.c_str(), &resolved, false)) return found;
  found.native = resolved;
  found.exists = lstat(found.native.c_str(), &found.info) == 0;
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

// Makes a new entry with make (true when it made it, else errno tells why) at the path as spelt or, when
// a folder on the way is missing as spelt, at the path with its folders looked up ignoring case (its own
// name as given). The folder is looked at only when the first try finds it missing.
template <typename Make>
ConflictManagerDisk::Result CreateEntry(const std::string& path, Make make) {
  std::string native = Native(path);
  for (bool first = true;; first = false) {
    int error = 0;
    {
      IndexedChange change(native);
      if (make(native.c_str())) {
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

// The folder of a native path and the name in it.
std::string FolderOf(const std::string& native) {
  const size_t cut = native.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return native.substr(0, cut);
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

// One rename that never replaces its target, with both folders' indexes kept current (one change
// when both names are in the same folder, as an aside or a final name is beside its object).
bool MoveEntry(const std::string& source, const std::string& target) {
  if (FolderOf(source) == FolderOf(target)) {
    IndexedChange change(source);
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return false;
    change.Removed();
    change.Added(target);
    return true;
  }
  IndexedChange leaving(source);
  IndexedChange arriving(target);
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return false;
  leaving.Removed();
  arriving.Added();
  return true;
}

bool SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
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
  return CreateEntry(path, [](const char* native) {
    const int fd = open(native, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
  });
}

ConflictManagerDisk::Result ConflictManagerDisk::CreateFolder(const std::string& path, bool grantEveryone) {
  // The folder takes the process's umask whatever grantEveryone says: opening it to every user would let
  // anyone plant files in the install.
  (void)grantEveryone;
  return CreateEntry(path, [](const char* native) { return mkdir(native, 0777) == 0; });
}

bool ConflictManagerDisk::DeleteFile(const std::string& path) {
  const Found found = Find(path);
  if (!found.exists || S_ISDIR(found.info.st_mode)) return false;
  const std::string& native = found.native;
  IndexedChange change(native);
  if (unlink(native.c_str()) != 0) return false;
  change.Removed();
  const std::string sidecar = SidecarOf(native);
  if (Exists(sidecar)) {
    IndexedChange sidecarChange(sidecar);
    if (unlink(sidecar.c_str()) == 0) sidecarChange.Removed();
  }
  return true;
}

bool ConflictManagerDisk::RemoveFolder(const std::string& path) {
  const std::string native = Resolve(path);
  IndexedChange change(native);
  if (rmdir(native.c_str()) != 0) return false;
  change.Removed();
  return true;
}

ConflictManagerDisk::Result ConflictManagerDisk::Move(const std::string& from, const std::string& to) {
  const std::string source = Resolve(from);
  // A new name beside the object needs no look at its folder: the object's own path has it as spelt.
  const std::string native = Native(to);
  const std::string target = FolderOf(native) == FolderOf(source) ? native : ResolveForCreate(to);
  if (!MoveEntry(source, target)) return errno == EEXIST ? kExists : kFailed;
  // The sidecar follows its file; should its new name be taken, it stays where it is (nothing is lost).
  const std::string sidecar = SidecarOf(source);
  if (Exists(sidecar)) MoveEntry(sidecar, SidecarOf(target));
  return kDone;
}

bool ConflictManagerDisk::WriteFileDurably(const std::string& path, const std::string& contents) {
  const std::string native = Native(path);
  const std::string temporary = native + ".new";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < contents.size()) {
    const ssize_t wrote = write(fd, contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // Our own file, replaced as a whole: the one place where a rename may replace its target.
  ok = ok && rename(temporary.c_str(), native.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  return SyncFolder(FolderOf(native));
}

bool ConflictManagerDisk::SyncFileSystems(const std::vector<std::string>& folders, std::string* failed) {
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
      ok = syncfs(fd) == 0;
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
