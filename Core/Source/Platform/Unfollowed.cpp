#include "Platform/Unfollowed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kestrune::Platform {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an object of unknown type";
}

}  // namespace

int OpenUnfollowed(int folder, const char* name, int flags, struct stat* info, mode_t mode) {
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  int fd = -1;
  do {
    fd = openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  }
  if (info != nullptr) *info = status;
  return fd;
}

int OpenOrMakeFolder(int folder, const char* name, mode_t mode, struct stat* info, bool* made) {
  if (made != nullptr) *made = false;
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (mkdirat(folder, name, mode) == 0) {
    if (made != nullptr) *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  // mkdirat never follows a link at name, and the open below refuses one: a link planted there is
  // never entered.
  return OpenUnfollowed(folder, name, O_RDONLY | O_DIRECTORY, info);
}

std::string UntrustedReason(const struct stat& info, unsigned checks) {
  if ((checks & kTrustRegularFile) != 0 && !S_ISREG(info.st_mode)) return std::string(KindOf(info.st_mode)) + ", not a regular file";
  if ((checks & kTrustFolder) != 0 && !S_ISDIR(info.st_mode)) return std::string(KindOf(info.st_mode)) + ", not a folder";
  if ((checks & kTrustOwnedByUserOrRoot) != 0 && info.st_uid != geteuid() && info.st_uid != 0) {
    return "owned by user " + std::to_string(info.st_uid);
  }
  if ((checks & kTrustNotGroupWritable) != 0 && (info.st_mode & S_IWGRP) != 0) return "writable by its group";
  if ((checks & kTrustNotOthersWritable) != 0 && (info.st_mode & S_IWOTH) != 0) return "writable by others";
  return std::string();
}

std::string OpenFailureReason(int error) {
  if (error == ELOOP) return "a symbolic link";
  char text[128];
  return strerror_r(error, text, sizeof text);
}

}  // namespace Kestrune::Platform
