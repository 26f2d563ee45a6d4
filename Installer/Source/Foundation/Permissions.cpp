#include "Foundation/Permissions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Unfollowed.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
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
    const bool last = relative.find_first_not_of('/', at) == std::string::npos;
    const int next = Kestrune::Platform::OpenUnfollowed(current.fd, name.c_str(), O_RDONLY | (last ? 0 : O_DIRECTORY),
                                                        &info);
    // Gone, a link or not a folder on the way: nothing of ours to change.
    if (next < 0) return true;
    current = next;
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;
  if (info.st_uid != geteuid()) return true;
  if ((info.st_mode & S_IWGRP) != 0) return true;
  return fchmod(current.fd, (info.st_mode & 07777) | S_IWGRP) == 0;
}

}  // namespace

void ClearFileCreationMask() { umask(022); }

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
  if ((info.st_mode & S_ISGID) == 0 || info.st_gid == 0) return false;
  const passwd* owner = getpwuid(info.st_uid);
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
    ok = AddGroupWriteBelow(base.fd, relative) && ok;
  }
  return ok;
}
