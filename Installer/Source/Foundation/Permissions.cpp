#include "Foundation/Permissions.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The state of one widening walk (nftw passes none of its own).
thread_local bool t_lastChange = false;

// Adds o+rw to the item that the walk found at path without following a link: the item is opened as
// a path only, checked to be the one the walk saw, and changed through its descriptor's /proc entry,
// so a link put in its place in the meantime is never followed.
bool AddOthersReadWriteTo(const char* path, const struct stat* seen) {
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = false;
  if (fstat(fd, &info) == 0 && !S_ISLNK(info.st_mode) && info.st_dev == seen->st_dev && info.st_ino == seen->st_ino) {
    char procPath[64];
    std::snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
    const mode_t mode = (info.st_mode & 07777) | 06;
    ok = chmod(procPath, mode) == 0;
  }
  close(fd);
  return ok;
}

int VisitForWidening(const char* path, const struct stat* info, int type, struct FTW* /*ftw*/) {
  // FTW_SL: a symbolic link (never followed); FTW_NS: no attributes, skipped.
  if (type == FTW_SL || type == FTW_SLN || type == FTW_NS) return 0;
  t_lastChange = AddOthersReadWriteTo(path, info);
  return 0;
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

bool AddOthersReadWrite(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  if (stat(path, &info) != 0) return false;
  if ((info.st_mode & 06) == 06) return true;
  // The starting point is the installer's own folder; a link there is resolved once, and the walk
  // below it follows none and stays on the starting device.
  char start[PATH_MAX];
  if (realpath(path, start) == nullptr) return false;
  t_lastChange = false;
  if (nftw(start, VisitForWidening, 32, FTW_PHYS | FTW_MOUNT) != 0) return false;
  return t_lastChange;
}
