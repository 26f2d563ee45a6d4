/*
 * Wraps Linux calls on an open descriptor; the sizing functions return the error number itself.
 */
#include "Platform/FileControl.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace Kestrune::Platform {

bool SetFileNoCache(int fd, bool noCache) {
  if (noCache) {
    // Length 0 reaches to the end of the file; pages not yet written back may stay cached.
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return false;
    return posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE) == 0;
  }
  return posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL) == 0;
}

bool FullSyncFile(int fd) { return fsync(fd) == 0; }

int ReserveFileSpace(int fd, uint64_t size, bool contiguous) {
  if (size == 0) return 0;
  // off_t is signed: a larger size would turn negative below.
  if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  if (contiguous) return fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
  // posix_fallocate returns its error number and does not set errno.
  return posix_fallocate(fd, 0, static_cast<off_t>(size));
}

int SetFileSizeNoZero(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  // Growth leaves a hole that reads as zeros.
  return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

}  // namespace Kestrune::Platform
