// A library the program tests preload into the installer to fail its reads of one file: every read,
// pread, or copy out of it by copy_file_range, sendfile or splice, of the file named by KESTRUNE_READ_FAULT_FILE (its absolute path) that reaches a byte from the
// offset KESTRUNE_READ_FAULT_FROM (0 when not set) up to, not including, KESTRUNE_READ_FAULT_TO (the
// end of the file when not set) fails with EIO, as a medium with a bad spot does. Other files, and
// the other bytes, read as they are.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadCall)(int, void*, size_t, off_t);
typedef ssize_t (*ReadCall)(int, void*, size_t);
typedef ssize_t (*CopyRangeCall)(int, off_t*, int, off_t*, size_t, unsigned int);
typedef ssize_t (*SendFileCall)(int, int, off_t*, size_t);

// The settings, read once as the library loads: a root run of the installer drops them from its
// environment as the first thing its main function does.
static char gWanted[4096];
static long long gStart = 0;
static long long gEnd = -1;

__attribute__((constructor)) static void ReadSettings(void) {
  const char* wanted = getenv("KESTRUNE_READ_FAULT_FILE");
  const char* from = getenv("KESTRUNE_READ_FAULT_FROM");
  const char* to = getenv("KESTRUNE_READ_FAULT_TO");
  if (wanted != NULL) snprintf(gWanted, sizeof gWanted, "%s", wanted);
  gStart = from != NULL ? atoll(from) : 0;
  gEnd = to != NULL && *to != '\0' ? atoll(to) : -1;
}

// Whether the descriptor's file is the one to fail.
static int IsFaultFile(int fd) {
  const char* wanted = gWanted;
  if (*wanted == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  return strcmp(path, wanted) == 0;
}

static int Fails(int fd, off_t offset, size_t count) {
  if (count == 0 || !IsFaultFile(fd)) return 0;
  return (long long)offset + (long long)count > gStart && (gEnd < 0 || (long long)offset < gEnd);
}

// A positioned read through the next library's call of the name, failed when it reaches the range.
static ssize_t Pread(const char* name, PreadCall* real, int fd, void* buffer, size_t count, off_t offset) {
  if (*real == NULL) *real = (PreadCall)dlsym(RTLD_NEXT, name);
  if (Fails(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  return (*real)(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static PreadCall real = NULL;
  return Pread("pread", &real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static PreadCall real = NULL;
  return Pread("pread64", &real, fd, buffer, count, offset);
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ReadCall real = NULL;
  if (real == NULL) real = (ReadCall)dlsym(RTLD_NEXT, "read");
  if (count != 0 && IsFaultFile(fd) && Fails(fd, lseek(fd, 0, SEEK_CUR), count)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count);
}

// Where a copy out of a descriptor starts: the offset given, else the descriptor's position.
static off_t CopyStart(int fd, const off_t* offset) { return offset != NULL ? *offset : lseek(fd, 0, SEEK_CUR); }

// A copy out of one descriptor into another (copy_file_range, splice: the same arguments) through the
// next library's call of the name, failed when it reaches the range.
static ssize_t CopyOut(const char* name, CopyRangeCall* real, int from, off_t* fromOffset, int to, off_t* toOffset,
                       size_t count, unsigned int flags) {
  if (*real == NULL) *real = (CopyRangeCall)dlsym(RTLD_NEXT, name);
  if (Fails(from, CopyStart(from, fromOffset), count)) {
    errno = EIO;
    return -1;
  }
  return (*real)(from, fromOffset, to, toOffset, count, flags);
}

ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t count, unsigned int flags) {
  static CopyRangeCall real = NULL;
  return CopyOut("copy_file_range", &real, from, fromOffset, to, toOffset, count, flags);
}

static ssize_t SendFile(const char* name, SendFileCall* real, int to, int from, off_t* offset, size_t count) {
  if (*real == NULL) *real = (SendFileCall)dlsym(RTLD_NEXT, name);
  if (Fails(from, CopyStart(from, offset), count)) {
    errno = EIO;
    return -1;
  }
  return (*real)(to, from, offset, count);
}

ssize_t sendfile(int to, int from, off_t* offset, size_t count) {
  static SendFileCall real = NULL;
  return SendFile("sendfile", &real, to, from, offset, count);
}

ssize_t sendfile64(int to, int from, off_t* offset, size_t count) {
  static SendFileCall real = NULL;
  return SendFile("sendfile64", &real, to, from, offset, count);
}

ssize_t splice(int from, off_t* fromOffset, int to, off_t* toOffset, size_t count, unsigned int flags) {
  static CopyRangeCall real = NULL;
  return CopyOut("splice", &real, from, fromOffset, to, toOffset, count, flags);
}
