// The POSIX layer of the file stack: names and folders.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "FilePosix.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Platform/AppleDouble.h"
#include "Platform/Mounts.h"

namespace Kestrune::File::Posix {

namespace {

namespace AD = Platform::AppleDouble;

// Implements the path operations of the file stack on POSIX calls: querying, listing, creating,
// removing, moving and copying entries, plus free space, root length and working directory. The Op
// functions read arguments from a FileParams, put results back into it and return success as a
// bool. Names are tried as written first; OnResolved, StatPath and OpMove turn to ResolveCase only
// when the error allows for a letter-case difference. Successful mkdir, rmdir, unlink and rename
// calls are noted in a FolderChange so that the folder's name index keeps up. Sidecars are moved
// and deleted with their data file.
constexpr uint64_t kCopyChunk = 10485760;  // 10 MiB

// When set, OpEnumerateDirectory disregards the d_type from readdir and queries each entry, as it
// does for DT_UNKNOWN. The flag guards no other data, so a relaxed load is enough.
std::atomic<bool> gEntryKindsUnreported{false};

// Adds a slash only when out is non-empty and lacks one, so an empty out stays relative and the
// root does not become //: / plus a gives /a, /a plus b gives /a/b.
void AppendComponent(std::string* out, std::string_view component) {
  if (!out->empty() && out->back() != '/') out->push_back('/');
  out->append(component);
}

// The entry of folder that matches name ignoring ASCII case; the first in byte order when several do.
bool FindCaseMatch(const char* folder, std::string_view name, std::string* match, FolderChange* change) {
  struct stat st;
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return FolderIndex::Find(folder, st, name, match, change);
}

// stat with the case-insensitive lookup; fork paths report the data file with the fork's length.
int StatPath(const char* path, struct stat* st) {
  std::string data;
  const bool fork = SplitForkPath(path, &data);
  const char* target = fork ? data.c_str() : path;
  int status = stat(target, st);
  // Declared outside the if because target may point into it, and the sidecar name below is built
  // from that spelling.
  std::string resolved;
  if (status != 0 && MayDifferInCase(errno) && ResolveCase(target, &resolved, false)) {
    target = resolved.c_str();
    status = stat(target, st);
  }
  if (status != 0 || !fork) return status;
  // Only a regular file can have a fork here; a fork path on a folder reports ENOENT, as if
  // nothing were there.
  if (!S_ISREG(st->st_mode)) {
    errno = ENOENT;
    return -1;
  }
  uint64_t length = 0;
  // An unreadable or absent fork counts as empty, not as missing: the call still succeeds, with
  // size 0.
  if (!AD::GetForkLength(AD::SidecarPath(target).c_str(), &length)) length = 0;
  st->st_size = static_cast<off_t>(length);
  return 0;
}

// How a call changes the folder that holds its path (kept in that folder's name index).
enum class Effect { kNone, kAdds, kRemoves };

// Runs a system call on the path; when it fails because a component is missing, runs it again on the
// path looked up ignoring case. parentOnly: the last component is a name to be created. With a change
// record, the call's effect on its folder is noted there (the caller's record ends with its scope).
template <typename Call>
bool OnResolved(const char* path, bool parentOnly, Call call, std::string* used = nullptr,
                FolderChange* change = nullptr, Effect effect = Effect::kNone) {
  auto note = [&](const char* at) {
    if (!change) return;
    if (effect == Effect::kAdds) change->Added(at);
    if (effect == Effect::kRemoves) change->Removed(at);
  };
  // The record is begun before the call and gets the name only after the call has succeeded, so a
  // failed attempt notes nothing.
  if (change) change->Begin(path);
  if (call(path) == 0) {
    note(path);
    if (used) *used = path;
    return true;
  }
  // Later calls may overwrite errno, so the error of the first attempt is kept for the test and
  // for the caller.
  const int error = errno;
  if (change) change->End();  // the path may lie in another folder once looked up
  if (!MayDifferInCase(error)) {
    errno = error;
    return false;
  }
  std::string resolved;
  bool found = ResolveCase(path, &resolved, parentOnly, change);
  // The same spelling would only fail the same way again. A failed lookup ends here too, except
  // with parentOnly, where the call itself decides.
  if ((!found && !parentOnly) || resolved == path) return false;
  if (call(resolved.c_str()) != 0) return false;
  note(resolved.c_str());
  if (used) *used = std::move(resolved);
  return true;
}

uint32_t TopPathType(const char* path) { return GetPathType(path); }

// True when path names the very file (device and inode) that the open handle reads: the same name, the
// name under other letter case, another link, or the sidecar behind a fork path.
bool IsSameFile(PosixFile* open, const char* path) {
  struct stat held, named;
  // A handle or path that cannot be queried counts as a different file, so false can also mean
  // that the question could not be answered.
  if (!open || open->fd < 0 || !path || fstat(open->fd, &held) != 0) return false;
  PathText text(path);
  std::string data;
  const bool fork = SplitForkPath(text.Get(), &data);
  std::string target = fork ? data : std::string(text.Get());
  if (stat(target.c_str(), &named) != 0) {
    std::string resolved;
    if (!MayDifferInCase(errno) || !ResolveCase(target.c_str(), &resolved, false)) return false;
    target = std::move(resolved);
  }
  // The case lookup ran on the data file's name; the sidecar's name is built from the spelling
  // found on disk.
  if (fork) target = AD::SidecarPath(target);
  return stat(target.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

FileInfo* InfoOut(FileParams* p) {
  // Without a caller's structure the result goes into the FileParams itself, so it lives only as
  // long as p does.
  if (!p->info) p->info = &p->infoStorage;
  return p->info;
}

bool Normalise(std::string* text) {
  std::string& b = *text;
  size_t lastSep = !b.empty() && b[0] == '/' ? 0 : std::string::npos;
  size_t i = 1;
  while (i < b.size()) {
    if (b[i] != '/') {
      ++i;
      continue;
    }
    if (i + 1 < b.size() && b[i + 1] == '/') {
      b.erase(i + 1, 1);
      continue;
    }
    if (b.compare(i + 1, 2, "./") == 0) {
      b.erase(i + 1, 2);
      continue;
    }
    if (b.compare(i, 4, "/../") == 0) {
      // The component in front of /../ begins right behind lastSep. In /a/b/../c the scan stands
      // at i = 4 with lastSep = 2, so five characters go from index 3 and /a/c is left.
      size_t start = lastSep == std::string::npos ? 0 : lastSep + 1;
      b.erase(start, i + 4 - start);
      i = start;
      continue;
    }
    lastSep = i;
    ++i;
  }
  // A final /. has no slash behind the dot for the ./ case above to match. Only the dot goes: /a/.
  // becomes /a/.
  if (b.size() > 2 && b.compare(b.size() - 2, 2, "/.") == 0) b.pop_back();
  return true;
}

// Runs realpath on one growing prefix after another, so links in the existing part are resolved
// even when the tail does not exist; realpath on the whole path would fail then. A component that
// cannot be resolved is appended as written.
void ResolveLinks(std::string* text) {
  std::string built;
  size_t pos = 0;
  const std::string& b = *text;
  while (pos < b.size()) {
    size_t slash = b.find('/', pos);
    size_t end = slash == std::string::npos ? b.size() : slash + 1;
    std::string piece = b.substr(pos, end - pos);
    bool endsWithSlash = !piece.empty() && piece.back() == '/';
    std::string candidate = built + piece;
    if (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
    if (char* real = realpath(candidate.c_str(), nullptr)) {
      built = real;
      free(real);
      // realpath returns no trailing slash except for the root, so it is put back before the next
      // component is appended.
      if (endsWithSlash && built.back() != '/') built.push_back('/');
    } else {
      built += piece;
    }
    pos = end;
  }
  *text = std::move(built);
}

}  // namespace

// Builds the spelling found on disk in out. Where a component is not found, it and the rest are
// kept as written, so out still holds a full path after a false result; it is empty only for a
// null or empty path. With parentOnly the last name is copied without a lookup.
bool ResolveCase(const char* path, std::string* out, bool parentOnly, FolderChange* change) {
  out->clear();
  if (!path || !*path) return false;
  std::string_view rest(path);
  const bool trailingSlash = rest.size() > 1 && rest.back() == '/';

  // The usual case: the folder exists as written and only the last name differs (or is new). One
  // status query of the folder and one index lookup.
  std::string_view named = rest;
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  const size_t slash = named.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? named : named.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") {
    const bool bare = slash == std::string_view::npos;
    const std::string_view folderPart = bare ? std::string_view() : named.substr(0, slash + 1);
    // folder is what stat gets, folderPart what goes back into out. They are . and nothing for
    // name, / and / for /name, a/b and a/b/ for a/b/name, so a relative path stays relative.
    const std::string folder(bare ? std::string_view(".") : slash == 0 ? folderPart : named.substr(0, slash));
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string match;
      bool found = parentOnly;
      if (parentOnly)
        match.assign(last);
      else if (!(found = FolderIndex::Find(folder.c_str(), st, last, &match, change)))
        match.assign(last);
      out->assign(folderPart).append(match);
      if (trailingSlash) out->push_back('/');
      return found;
    }
  }

  if (rest[0] == '/') out->push_back('/');
  std::vector<std::string_view> components;
  for (size_t pos = 0; pos < rest.size();) {
    size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    if (next > pos) components.push_back(rest.substr(pos, next - pos));
    pos = next + 1;
  }
  bool found = true;
  for (size_t i = 0; i < components.size(); ++i) {
    std::string_view component = components[i];
    // After the first miss there is no folder left to search, so the remaining components are only
    // copied.
    if (!found || component == "." || component == ".." || (parentOnly && i + 1 == components.size())) {
      AppendComponent(out, component);
      continue;
    }
    const size_t mark = out->size();
    AppendComponent(out, component);
    struct stat st;
    // The exact spelling wins; the folder is searched only on ENOENT. lstat lets a dangling link
    // count as present.
    if (lstat(out->c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      found = false;
      continue;
    }
    out->resize(mark);
    std::string match;
    const bool lastComponent = i + 1 == components.size();
    // out was cut back to mark and names the folder again; when empty, the search runs in the
    // working directory. change goes along only for the last component, whose folder is the one
    // the record is about.
    if (FindCaseMatch(out->empty() ? "." : out->c_str(), component, &match, lastComponent ? change : nullptr)) {
      AppendComponent(out, match);
    } else {
      AppendComponent(out, component);
      found = false;
    }
  }
  if (trailingSlash && !out->empty() && out->back() != '/') out->push_back('/');
  return found;
}

void SetEntryKindsUnreported(bool unreported) { gEntryKindsUnreported.store(unreported); }

// For a null or ordinary path this returns false and leaves dataPath untouched.
bool SplitForkPath(const char* path, std::string* dataPath) {
  if (!path || !AD::IsForkPath(path)) return false;
  dataPath->assign(path, strlen(path) - AD::kForkSuffixLength);
  return true;
}

// A missing or null path is an answer here, not a failure: the type becomes kPathMissing and the
// result is true. OpGetPathInfo treats a missing path as an error instead.
bool OpGetPathType(FileLayer*, FileParams* p) {
  FileInfo* info = InfoOut(p);
  PathText path(p->path);
  struct stat st;
  if (!p->path || StatPath(path.Get(), &st) != 0)
    info->type = kPathMissing;
  else
    info->type = S_ISDIR(st.st_mode) ? kPathDirectory : kPathFile;
  return true;
}

bool OpGetPathInfo(FileLayer*, FileParams* p) {
  FileInfo* info = InfoOut(p);
  PathText path(p->path);
  struct stat st;
  if (StatPath(path.Get(), &st) != 0) {
    info->type = kPathMissing;
    SetLastError(kErrorFailed);
    return false;
  }
  info->name = nullptr;
  info->size = static_cast<uint64_t>(st.st_size);
  info->times[0] = info->times[1] = ToFileTime(st.st_mtime);
  info->regular = (st.st_mode & 0x8000) ? 1 : 0;
  const bool folder = st.st_mode & 0x4000;
  info->attributes = folder ? kAttributeDirectory : kAttributeFile;
  info->type = folder ? kPathDirectory : kPathFile;
  return true;
}

bool OpEnumerateDirectory(FileLayer*, FileParams* p) {
  PathText path(p->path);
  // Receives the spelling that opendir accepted. Link targets are resolved against it, while the
  // callback is given the spelling that was asked for.
  std::string opened;
  DIR* dir = nullptr;
  if (p->path && p->callback)
    OnResolved(path.Get(), false, [&](const char* at) { return (dir = opendir(at)) ? 0 : -1; }, &opened);
  if (!dir) {
    SetLastError(kErrorFailed);
    return false;
  }
  const int folder = dirfd(dir);
  const bool noFollow = (p->mode & 0xFF) != 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned type = entry->d_type;
    if (gEntryKindsUnreported.load(std::memory_order_relaxed)) type = DT_UNKNOWN;
    struct stat st;
    // The query does not follow links, so a link still reaches the noFollow choice below. An entry
    // that has vanished since readdir is skipped.
    if (type == DT_UNKNOWN) {
      if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(st.st_mode);
    }
    // A sidecar belongs to its file and is not an entry of its own.
    if (AD::IsSidecarName(name) && fstatat(folder, name + 2, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    uint8_t isDirectory;
    if (type == DT_REG) {
      isDirectory = 0;
    } else if (type == DT_DIR) {
      isDirectory = 1;
    } else if (type == DT_LNK && noFollow) {
      isDirectory = 0;
    } else if (type == DT_LNK) {
      std::string linkPath = opened;
      AppendComponent(&linkPath, name);
      // A followed link is classed by its target. realpath fails for a dangling or looping link,
      // which is then left out of the listing.
      char* real = realpath(linkPath.c_str(), nullptr);
      if (!real) continue;
      uint32_t target = TopPathType(real);
      free(real);
      if (target == kPathMissing) continue;
      isDirectory = target == kPathDirectory;
    } else {
      continue;
    }
    EnumerateEntry item{path.Get(), name, p->context, isDirectory};
    // A false from the callback ends the listing and becomes the result of the operation, with no
    // error code set here.
    if (!p->callback(&item)) {
      closedir(dir);
      return false;
    }
  }
  closedir(dir);
  return true;
}

bool OpCreateDirectory(FileLayer*, FileParams* p) {
  if (!p->path) {
    SetLastError(kErrorFailed);
    return false;
  }
  PathText path(p->path);
  auto makeFolder = [](const char* at) {
    // Each new folder has its own parent, so each gets its own record, which ends before the next
    // prefix is handled.
    FolderChange change;
    return OnResolved(at, true, [](const char* resolved) { return mkdir(resolved, 0777); }, nullptr, &change,
                      Effect::kAdds);
  };
  if (!p->recursive) return TopPathType(path.Get()) == kPathDirectory || makeFolder(path.Get());
  const char* text = path.Get();
  const uint32_t length = path.Length();
  // Runs up to i == length so that the last component is made too: a/b/c gives a/, a/b/ and a/b/c.
  // A path ending in a slash was finished at that slash, and an empty one succeeds without making
  // anything.
  for (uint32_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != '/') continue;
    if (i == length && (length == 0 || text[length - 1] == '/')) break;
    std::string prefix(text, i < length ? i + 1 : length);
    if (TopPathType(prefix.c_str()) == kPathDirectory) continue;
    if (!makeFolder(prefix.c_str())) {
      SetLastError(kErrorFailed);
      return false;
    }
  }
  return true;
}

bool OpRemoveDirectory(FileLayer*, FileParams* p) {
  if (!p->path) {
    SetLastError(kErrorFailed);
    return false;
  }
  PathText path(p->path);
  FolderChange change;
  // rmdir takes only an empty folder; nothing inside is deleted on the caller's behalf.
  return OnResolved(path.Get(), false, [](const char* at) { return rmdir(at); }, nullptr, &change,
                    Effect::kRemoves);
}

bool OpDelete(FileLayer*, FileParams* p) {
  PathText path(p->path);
  std::string used;
  FolderChange change;
  if (!OnResolved(path.Get(), false, [](const char* at) { return unlink(at); }, &used, &change, Effect::kRemoves))
    return false;
  // Built from the spelling that unlink accepted, not the caller's. Most files need no sidecar, so
  // a failed second unlink does not change the result.
  std::string sidecar = AD::SidecarPath(used);
  if (!sidecar.empty() && unlink(sidecar.c_str()) == 0) change.Removed(sidecar.c_str());
  return true;
}

bool OpMove(FileLayer*, FileParams* p) {
  PathText from(p->path);
  PathText to(p->newPath);
  struct stat st;
  // The existence test ignores letter case, so a target that differs from an existing name only in
  // case is refused too.
  if (!p->path || !p->newPath || StatPath(to.Get(), &st) == 0) {
    SetLastError(kErrorFailed);
    return false;
  }
  std::string source = from.Get();
  std::string target = to.Get();
  auto rename2 = [&]() {
    // With RENAME_NOREPLACE the kernel checks for a target within the rename itself, so a file
    // created since the StatPath test is not replaced. EINVAL and ENOSYS mean that the flag or the
    // call is unsupported; other errors are final.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    return rename(source.c_str(), target.c_str()) == 0;  // file systems without no-replace renames
  };
  // Both folders' name indexes follow the move.
  FolderChange leaving, arriving;
  leaving.Begin(source.c_str());
  arriving.Begin(target.c_str());
  bool moved = rename2();
  if (!moved && MayDifferInCase(errno)) {
    // The looked-up paths may lie in other folders, so both records are closed and begun again.
    // The target's last name is the new one and keeps the caller's spelling.
    leaving.End();
    arriving.End();
    std::string resolved;
    if (ResolveCase(from.Get(), &resolved, false)) source = resolved;
    ResolveCase(to.Get(), &target, true);
    leaving.Begin(source.c_str());
    arriving.Begin(target.c_str());
    moved = rename2();
  }
  // The lstat of the sidecar may change errno, and the EXDEV test below needs the error of the
  // rename.
  const int moveError = errno;
  const std::string sourceSidecar = AD::SidecarPath(source);
  const std::string targetSidecar = AD::SidecarPath(target);
  const bool hasFork =
      !sourceSidecar.empty() && !targetSidecar.empty() && lstat(sourceSidecar.c_str(), &st) == 0;
  if (moved) {
    leaving.Removed(source.c_str());
    arriving.Added(target.c_str());
    // The resource fork and Finder information travel with the file. When they cannot, the move is
    // undone: a move never leaves the fork behind.
    if (!hasFork || rename(sourceSidecar.c_str(), targetSidecar.c_str()) == 0) {
      if (hasFork) {
        leaving.Removed(sourceSidecar.c_str());
        arriving.Added(targetSidecar.c_str());
      }
      return true;
    }
    // rename2 captures both strings by reference, so after the swap it renames back. target is now
    // the old source name, which returns to the folder of leaving.
    std::swap(source, target);
    if (rename2()) {
      leaving.Added(target.c_str());
      arriving.Removed(source.c_str());
    }
    SetLastError(kErrorFailed);
    return false;
  }
  errno = moveError;
  // EXDEV means two different file systems, where rename cannot work. The move becomes a copy and
  // a delete, and the source is deleted only once data and fork have both been copied.
  if (errno == EXDEV) {
    FileParams copy{};
    copy.op = kOpCopy;
    copy.path = source.c_str();
    copy.newPath = target.c_str();
    if (CallTop(&copy)) {
      bool forkCopied = true;
      if (hasFork) {
        FileParams forks{};
        forks.op = kOpCopy;
        forks.path = sourceSidecar.c_str();
        forks.newPath = targetSidecar.c_str();
        forks.overwrite = 1;
        forkCopied = CallTop(&forks);
      }
      if (forkCopied) {
        Delete(source.c_str());
        return true;
      }
      // The source stays whole; the copied data goes again.
      Delete(target.c_str());
    }
  }
  SetLastError(kErrorFailed);
  return false;
}

bool OpCopy(FileLayer*, FileParams* p) {
  PosixFile* source = nullptr;
  if (!Open(p->path, kOpenExisting | kOpenReadNoLock | kOpenRead, &source)) {
    SetLastError(kErrorNotFound);
    return false;
  }
  if (p->overwrite && IsSameFile(source, p->newPath)) {
    // Truncating the destination would empty the source: a file is never copied onto itself.
    Close(source);
    SetLastError(kErrorOpenRefused);
    return false;
  }
  PosixFile* target = nullptr;
  const uint32_t targetMode = p->overwrite ? (kOpenCreateAlways | kOpenWrite)
                                           : (kOpenExclusive | kOpenCreateAlways | kOpenWrite);
  if (!Open(p->newPath, targetMode, &target)) {
    Close(source);
    SetLastError(kErrorOpenRefused);
    return false;
  }
  const uint64_t size = GetFileInfoPtr(source)->size;
  // The size read once above fixes the length of the copy, so bytes appended later are not
  // included. A source of 20971525 bytes is requested as 10485760, 10485760 and 5.
  Util::Buffer<0, uint8_t> buffer(static_cast<uint32_t>(size < kCopyChunk ? size : kCopyChunk));
  bool ok = true;
  for (uint64_t offset = 0; offset < size;) {
    const uint32_t want = static_cast<uint32_t>(size - offset < kCopyChunk ? size - offset : kCopyChunk);
    uint32_t got = want;
    if (!ReadAt(source, buffer.data, static_cast<int64_t>(offset), &got, 0) || got == 0) {
      ok = false;
      break;
    }
    uint32_t put = got;
    if (!WriteAt(target, buffer.data, static_cast<int64_t>(offset), &put, 0)) {
      ok = false;
      break;
    }
    // Advances by what was written, not by what was read, so the rest of a short write is read
    // again in the next round.
    offset += put;
    if (got < want) {  // the source shrank while being copied
      ok = false;
      break;
    }
  }
  Close(source);
  Close(target);
  // Takes the incomplete target away again. With overwrite set, this also removes a file that was
  // there before the copy.
  if (!ok) Delete(p->newPath);
  return ok;
}

bool OpIsFileLocked(FileLayer*, FileParams* p) {
  if (!p->path || TopPathType(p->path) != kPathFile) {
    SetLastError(kErrorFailed);
    return false;
  }
  PosixFile* file = nullptr;
  // A failed open for writing counts as locked, whatever the reason for the failure. Not locked is
  // reported as false with kErrorFailed set, just like a path that is not a file.
  if (!Open(p->path, kOpenExisting | kOpenWriteNoLock | kOpenWrite, &file)) return true;
  Close(file);
  SetLastError(kErrorFailed);
  return false;
}

bool OpGetFreeSpace(FileLayer*, FileParams* p) {
  if (!p->path || !*p->path) {
    SetLastError(kErrorFailed);
    return false;
  }
  PathText converted(p->path);
  std::string path = converted.Get();
  struct statvfs fs;
  // A path that does not exist yet is answered by its nearest ancestor that statvfs accepts. The
  // climb fails at / or when a relative path has no separator left.
  while (statvfs(path.c_str(), &fs) != 0) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || path.size() == 1) {
      SetLastError(kErrorFailed);
      return false;
    }
    path.resize(cut == 0 ? 1 : cut);  // /a/b becomes /a, then /
  }
  uint64_t bytes;
  // f_bavail counts blocks of f_frsize bytes. The product saturates instead of wrapping and is
  // then capped at INT64_MAX, because offset is signed and a larger value would turn negative.
  if (__builtin_mul_overflow(uint64_t{fs.f_bavail}, uint64_t{fs.f_frsize}, &bytes)) bytes = UINT64_MAX;
  p->offset = static_cast<int64_t>(bytes > INT64_MAX ? INT64_MAX : bytes);
  return true;
}

bool OpGetRootLength(FileLayer*, FileParams* p) {
  const char* path = p->path;
  p->offset = 0;
  if (!path || !IsSeparator(path[0])) return true;
  p->offset = 1;
  // path[8] is read only after seven letters have matched, so the string reaches that far.
  // /Volumes/Disk/x gives 14, with the slash behind the disk name; /Volumes/Disk gives 13.
  if (String::EqualNI(path + 1, "Volumes", 7) && IsSeparator(path[8])) {
    uint32_t i = 9;
    while (path[i] && !IsSeparator(path[i])) ++i;
    p->offset = path[i] ? i + 1 : i;
    return true;
  }
  // Removable media and other disks are mounted below these folders here: the root of such a path is
  // its mount point, so messages about the medium name the disk.
  static constexpr std::string_view kMediaFolders[] = {"/media/", "/run/media/", "/mnt/"};
  PathText text(path);
  const std::string_view slashed(text.Get(), text.Length());
  for (std::string_view folder : kMediaFolders) {
    if (slashed.compare(0, folder.size(), folder) != 0) continue;
    std::string mount;
    // A mount point shorter than the prefix, such as / for a plain folder in /mnt/, means that no
    // medium is mounted there, and the root stays 1. /media/usb/x on a disk mounted at /media/usb
    // gives 11.
    if (!Platform::FindMountPoint(text.Get(), &mount) || mount.size() < folder.size()) break;
    p->offset = mount.size() < slashed.size() ? mount.size() + 1 : mount.size();
    break;
  }
  return true;
}

bool OpIsAbsolutePath(FileLayer*, FileParams* p) { return p->path && IsSeparator(p->path[0]); }

bool OpMakeAbsolutePath(FileLayer*, FileParams* p) {
  if (!p->outBuffer || p->outSize < 1) return false;
  p->outBuffer[0] = 0;
  std::string text;
  FileParams query{};
  query.op = kOpIsAbsolutePath;
  query.path = p->path;
  if (!CallTop(&query)) {
    std::vector<char> cwd(PATH_MAX);
    FileParams where{};
    where.op = kOpGetWorkingDirectory;
    where.outBuffer = cwd.data();
    where.outSize = PATH_MAX;
    if (!CallTop(&where)) return false;
    text = cwd.data();
    if (text.empty() || !IsSeparator(text.back())) text.push_back('/');
  }
  if (p->path) text += p->path;
  for (char& c : text)
    if (c == '\\') c = '/';
  // Dots are removed as text before links are resolved, so /a/link/../x becomes /a/x even when
  // link points elsewhere.
  Normalise(&text);
  if (p->resolveLinks) ResolveLinks(&text);
  // The terminator needs room too, hence >=. On this failure the buffer keeps the empty string
  // stored at the start.
  if (text.size() >= static_cast<size_t>(p->outSize)) return false;  // never a cut path
  memcpy(p->outBuffer, text.c_str(), text.size() + 1);
  return !text.empty();
}

bool OpGetWorkingDirectory(FileLayer*, FileParams* p) {
  if (!p->outBuffer || p->outSize <= 0) {
    SetLastError(kErrorFailed);
    return false;
  }
  p->outBuffer[0] = 0;
  // getcwd fails when the path and its terminator do not fit; the result is then false with no
  // error code set here.
  return getcwd(p->outBuffer, static_cast<size_t>(p->outSize)) != nullptr;
}

bool OpSetWorkingDirectory(FileLayer*, FileParams* p) {
  if (!p->path) {
    SetLastError(kErrorFailed);
    return false;
  }
  PathText path(p->path);
  // No change record is needed, as chdir neither adds nor removes a name.
  return OnResolved(path.Get(), false, [](const char* at) { return chdir(at); });
}

bool OpReserved(FileLayer*, FileParams*) {
  SetLastError(kErrorPreallocate);
  return false;
}

bool OpShutdown(FileLayer*, FileParams*) { return true; }

}  // namespace Kestrune::File::Posix
