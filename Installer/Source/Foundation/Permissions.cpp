/*
 * Reads and changes Unix mode bits and judges the folders an install passes through. Most of the
 * work is done on descriptors opened without following links, so the item that was examined is the
 * one that is changed, even if its name is replaced in between. AddGroupWriteToCreated opens the
 * install folder once, and AddGroupWriteBelow walks to each path from there. RefusedFolderOnTheWay
 * walks down from "/" and puts every folder it opens to FolderRefusal.
 */
#include "Foundation/Permissions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Unfollowed.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  // Takes ownership of the raw descriptor and closes the one held before; a negative value means
  // none.
  Descriptor& operator=(int other) {
    if (fd >= 0) close(fd);
    fd = other;
    return *this;
  }
};

// The folder without its trailing separators ("/" stays).
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Adds group write to the item at relative (below the folder's descriptor), reached one component at a
// time without following a link. false when the item was found but could not be changed.
bool AddGroupWriteBelow(int folder, const std::string& relative) {
  Descriptor current;
  // A duplicate, because the walk closes each folder as it moves on, while the caller's descriptor
  // must stay open for the next path.
  current = dup(folder);
  if (current.fd < 0) return false;
  struct stat info {};
  if (fstat(current.fd, &info) != 0) return false;
  size_t at = 0;
  while (at < relative.size()) {
    while (at < relative.size() && relative[at] == '/') ++at;
    if (at >= relative.size()) break;
    const size_t end = relative.find('/', at);
    const std::string name = relative.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? relative.size() : end;
    if (name == "." || name == "..") return true;  // never climbs: left alone
    // Trailing separators are ignored, so in "a/b/" the last component is b. Only the components
    // before it must be folders.
    const bool last = relative.find_first_not_of('/', at) == std::string::npos;
    const int next = Kestrune::Platform::OpenUnfollowed(current.fd, name.c_str(), O_RDONLY | (last ? 0 : O_DIRECTORY),
                                                        &info);
    // Gone, a link or not a folder on the way: nothing of ours to change.
    if (next < 0) return true;
    current = next;
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;
  // Another user's item is left alone and does not count as a failure.
  if (info.st_uid != geteuid()) return true;
  if ((info.st_mode & S_IWGRP) != 0) return true;
  // The mask drops the file type but keeps the set-id and sticky bits: 02755 becomes 02775.
  return fchmod(current.fd, (info.st_mode & 07777) | S_IWGRP) == 0;
}

}  // namespace

// Applies to the whole process: a file asked for with 0666 is made 0644, without the group write
// that AddGroupWriteToCreated adds.
void ClearFileCreationMask() { umask(022); }

// permissionClass is given as execute bits: with 0100, read and write together ask for 0600, and
// all of these must be set. A null path or a failed stat gives true.
bool HasPosixPermissions(const char* path, uint32_t access, uint32_t permissionClass) {
  struct stat info {};
  if (path == nullptr || stat(path, &info) != 0) return true;
  uint32_t wanted = 0;
  if ((access & kAccessRead) != 0) wanted |= permissionClass << 2;
  if ((access & (kAccessWrite | kAccessWriteAlt)) != 0) wanted |= permissionClass << 1;
  if ((access & kAccessExecute) != 0) wanted |= permissionClass;
  return (static_cast<uint32_t>(info.st_mode) & wanted) == wanted;
}

bool IsSharedInstallFolder(const char* folder) {
  if (folder == nullptr || *folder == '\0') return false;
  struct stat info {};
  const int fd = Kestrune::Platform::OpenUnfollowed(AT_FDCWD, WithoutTrailingSeparators(folder).c_str(),
                                                    O_RDONLY | O_DIRECTORY, &info);
  if (fd < 0) return false;
  close(fd);
  using namespace Kestrune::Platform;
  if (!UntrustedReason(info, kTrustFolder | kTrustOwnedByUserOrRoot | kTrustNotOthersWritable).empty()) return false;
  // The set-group-ID bit is what hands the folder's group on to new entries. Group 0 does not
  // count as sharing.
  if ((info.st_mode & S_ISGID) == 0 || info.st_gid == 0) return false;
  const passwd* owner = getpwuid(info.st_uid);
  // A folder in its owner's primary group is not shared; an owner without a user entry counts as
  // shared.
  return owner == nullptr || owner->pw_gid != info.st_gid;
}

bool AddGroupWriteToCreated(const char* folder, const std::vector<std::string>& paths) {
  if (folder == nullptr || *folder == '\0') return false;
  const std::string root = WithoutTrailingSeparators(folder);
  Descriptor base;
  base = Kestrune::Platform::OpenUnfollowed(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY, nullptr);
  if (base.fd < 0) return false;
  bool ok = true;
  for (const std::string& path : paths) {
    const std::string item = WithoutTrailingSeparators(path);
    std::string relative;
    if (item == root) {
      relative.clear();
    } else if (item.size() > root.size() && item.compare(0, root.size(), root) == 0 &&
               (root == "/" || item[root.size()] == '/')) {
      relative = item.substr(root.size());
    } else {
      continue;  // not below the install folder
    }
    // The call stands first so that it still runs for the remaining paths after one has failed.
    ok = AddGroupWriteBelow(base.fd, relative) && ok;
  }
  return ok;
}

std::string FolderRefusal(const struct stat& info) { return Kestrune::Platform::FolderRefusal(info); }

std::string RefusedFolderOnTheWay(const std::string& path) {
  using Kestrune::Platform::OpenUnfollowed;
  struct stat info {};
  Descriptor folder;
  folder = OpenUnfollowed(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, &info);
  if (folder.fd < 0) return std::string();
  std::string why = FolderRefusal(info);
  if (!why.empty()) return "\"/\" " + why;
  std::string reached;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    // Ends the walk without a refusal; the folders before it have been judged already.
    if (name == "..") return std::string();
    reached += "/" + name;
    Descriptor next;
    next = OpenUnfollowed(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY, &info);
    // next held no descriptor, so the assignment closed nothing and errno is still that of the
    // open.
    if (next.fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (fstatat(folder.fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        return std::string();
      }
      if (!Kestrune::Platform::IsTrustedLinkAt(folder.fd, name.c_str())) {
        return "\"" + reached + "\" is a symbolic link that another user may have made or may change";
      }
      // Follows the accepted link, and info then describes its target, so the check below judges
      // the target under the link's name.
      next = openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next.fd >= 0 && fstat(next.fd, &info) != 0) return std::string();
    }
    // A missing folder, or one that cannot be opened, is the rest of the checks' to judge.
    if (next.fd < 0) return std::string();
    why = FolderRefusal(info);
    if (!why.empty()) return "\"" + reached + "\" " + why;
    folder = next.fd;
    // folder owns the descriptor now; without this, next would close it at the end of the round.
    next.fd = -1;
  }
  return std::string();
}
