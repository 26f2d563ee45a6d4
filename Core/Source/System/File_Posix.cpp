// The POSIX layer of the file stack: the open-file handle and the operations on it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FilePosix.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Platform/AppleDouble.h"
#include "Platform/FileControl.h"

namespace Kestrune::File {

thread_local uint8_t LockOnOpen = 0;
thread_local DescriptorForPath DescriptorOnOpen = {-1, nullptr};

OpenWithDescriptor::OpenWithDescriptor(int32_t fd, const char* path) : saved_(DescriptorOnOpen), path_(path ? path : "") {
  std::replace(path_.begin(), path_.end(), '\\', '/');
  DescriptorOnOpen = {fd, path_.c_str()};
}

OpenWithDescriptor::~OpenWithDescriptor() { DescriptorOnOpen = saved_; }

namespace Posix {

namespace {

// Longer paths are refused (an empty path, which every system call refuses) rather than cut.
constexpr size_t kMaxPathLength = 65535;
constexpr int64_t kEpochOffsetSeconds = 946684800;  // 1970-01-01 to 2000-01-01
constexpr int64_t kNanosPerSecond = 1000000000;
// New files are readable and writable for everyone the umask allows, never executable: the execute
// bits come only with a program's header (see WriteLoop) or MakeExecutable.
constexpr mode_t kNewFileMode = 0666;

bool BadHandle(const FileParams* p) {
  if (p->file) return false;
  SetLastError(kErrorFailed);
  return true;
}

void FillInfo(PosixFile* file, const struct stat& st) {
  bool keepSize = false;
  if (file->streamRecord) {
    uint32_t first;
    memcpy(&first, file->streamRecord, sizeof first);
    keepSize = first != 0;
  }
  if (!keepSize) {
    int64_t size = st.st_size - file->forkOffset;
    file->info.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  file->info.times[0] = file->info.times[1] = ToFileTime(st.st_mtime);
  file->info.type = S_ISDIR(st.st_mode) ? kPathDirectory : kPathFile;
  file->infoValid = 1;
}

// Opens a data file, looking up components that differ in letter case. On success *opened names the
// path that was opened. A file this creates is noted in its folder's name index.
int OpenData(const char* path, int flags, std::string* opened) {
  FolderChange change;
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    // An exclusive create also fails when the name exists under other letter case.
    std::string resolved;
    if (ResolveCase(path, &resolved, false, &change)) {
      errno = EEXIST;
      return -1;
    }
    int fd = open(resolved.c_str(), flags, kNewFileMode);
    if (fd >= 0) {
      change.Added(resolved.c_str());
      *opened = std::move(resolved);
    }
    return fd;
  }
  int fd = open(path, flags & ~O_CREAT, kNewFileMode);
  if (fd >= 0 || !MayDifferInCase(errno)) return fd;
  int error = errno;
  std::string resolved;
  const bool creates = flags & O_CREAT;
  bool found = ResolveCase(path, &resolved, false, creates ? &change : nullptr);
  if (!found && !creates) {
    errno = error;
    return -1;
  }
  fd = open(resolved.c_str(), flags, kNewFileMode);
  if (fd >= 0) {
    if (!found) change.Added(resolved.c_str());
    *opened = std::move(resolved);
  }
  return fd;
}

// Opens the resource fork of a file from its sidecar.
int OpenForkData(const char* path, uint32_t mode, bool write, int64_t* forkOffset) {
  std::string data;
  if (!SplitForkPath(path, &data)) return -1;
  struct stat st;
  if (stat(data.c_str(), &st) != 0) {
    std::string resolved;
    if (!MayDifferInCase(errno) || !ResolveCase(data.c_str(), &resolved, false)) return -1;
    data = std::move(resolved);
    if (stat(data.c_str(), &st) != 0) return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  uint32_t how = 0;
  if (write) {
    how |= Platform::AppleDouble::kForkWrite;
    if (!(mode & kOpenExisting) || (mode & kOpenCreateAlways)) how |= Platform::AppleDouble::kForkCreate;
    if (mode & (kOpenTruncate | kOpenCreateAlways)) how |= Platform::AppleDouble::kForkTruncate;
    if ((mode & kOpenExclusive) && !(mode & kOpenExisting)) how |= Platform::AppleDouble::kForkExclusive;
  }
  int error = 0;
  int fd = Platform::AppleDouble::OpenFork(Platform::AppleDouble::SidecarPath(data).c_str(), how, forkOffset,
                                           &error);
  if (fd < 0) errno = error;
  return fd;
}

bool ReadLoop(FileParams* p, int64_t offset) {
  PosixFile* file = p->file;
  if (p->count == 0) return true;
  if (offset >= 0 && file->forkOffset && __builtin_add_overflow(offset, file->forkOffset, &offset)) {
    p->count = 0;
    SetLastError(kErrorSystemBase + EOVERFLOW);
    return false;
  }
  auto* at = static_cast<uint8_t*>(p->buffer);
  uint32_t remaining = p->count;
  while (remaining) {
    ssize_t got = offset >= 0 ? pread(file->fd, at, remaining, offset) : read(file->fd, at, remaining);
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = kErrorSystemBase + errno;
      Fail(code, "Posix Read - %s", file->path);
      p->count -= remaining;
      return false;
    }
    if (got == 0) {
      Fail(kErrorEndOfFile, "Posix Read - End of File - %s", file->path);
      break;
    }
    at += got;
    remaining -= static_cast<uint32_t>(got);
    if (offset >= 0) offset += got;
  }
  p->count -= remaining;
  return true;
}

// A program's header: an ELF image or a script with an interpreter line.
bool BeginsProgram(const void* data, uint32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return (count >= 4 && memcmp(bytes, "\x7f" "ELF", 4) == 0) || (count >= 2 && bytes[0] == '#' && bytes[1] == '!');
}

// Gives the file the execute bits wherever it has read bits (0644 becomes 0755).
void AddExecuteBits(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t bits = st.st_mode & 07777;
  const mode_t wanted = bits | ((bits & 0444) >> 2);
  if (wanted != bits) fchmod(fd, wanted);
}

// Written data is handed to the disk as it comes (write-behind): once this much is waiting in memory,
// and at the close. The disk then writes while the install goes on computing, where it would otherwise
// write everything at the final sync; the memory the data takes is freed sooner too. Only a start: an
// error shows at the sync that makes the data durable.
constexpr uint32_t kWriteBehindBytes = 8u << 20;

// Counts added bytes and asks the disk to start writing the file's waiting data once at least
// threshold bytes wait. Positioned writes through one handle may come from several threads: the count
// is atomic, and the thread that takes it back to zero makes the call.
void StartWriteBack(PosixFile* file, uint32_t added, uint32_t threshold) {
  if (file->openMode & kOpenScratch) return;
  const uint32_t waiting = __atomic_add_fetch(&file->unsynced, std::min(added, kWriteBehindBytes), __ATOMIC_RELAXED);
  if (waiting == 0 || waiting < threshold) return;
  if (__atomic_exchange_n(&file->unsynced, 0u, __ATOMIC_RELAXED) == 0) return;
  sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool WriteLoop(FileParams* p, int64_t offset) {
  PosixFile* file = p->file;
  if (p->count == 0) return true;
  // A file whose first bytes are a program's header becomes executable once they are written.
  const bool program = !file->isFork && BeginsProgram(p->buffer, p->count) &&
                       (offset == 0 || (offset < 0 && lseek(file->fd, 0, SEEK_CUR) == 0));
  // Positioned writes through one handle may come from several threads (a streamed file's store).
  __atomic_store_n(&file->infoValid, uint8_t{0}, __ATOMIC_RELAXED);
  if (file->isFork) file->forkDirty = 1;
  uint32_t remaining = p->count;
  if (offset >= 0 && file->forkOffset && __builtin_add_overflow(offset, file->forkOffset, &offset)) {
    Fail(kErrorSystemBase + EOVERFLOW, "Posix Write - %s", file->path);
    remaining = p->count;
  } else {
    auto* at = static_cast<const uint8_t*>(p->buffer);
    while (remaining) {
      ssize_t put = offset >= 0 ? pwrite(file->fd, at, remaining, offset) : write(file->fd, at, remaining);
      if (put < 0) {
        if (errno == EINTR) continue;
        Fail(kErrorSystemBase + errno, "Posix Write - %s", file->path);
        break;
      }
      if (put == 0) {
        Fail(kErrorWroteNothing, "Posix Write - %s", file->path);
        break;
      }
      at += put;
      remaining -= static_cast<uint32_t>(put);
      if (offset >= 0) offset += put;
    }
  }
  if (program && p->count - remaining >= 4) AddExecuteBits(file->fd);
  if (remaining != p->count) StartWriteBack(file, p->count - remaining, kWriteBehindBytes);
  p->count -= remaining;
  return remaining == 0;
}

void SyncForkLength(PosixFile* file) {
  if (file->isFork && file->forkDirty && Platform::AppleDouble::UpdateForkLength(file->fd, file->forkOffset))
    file->forkDirty = 0;
}

}  // namespace

PathText::PathText(const char* path)
    : length_(path ? static_cast<uint32_t>(strnlen(path, kMaxPathLength + 1)) : 0),
      text_(length_ <= kMaxPathLength ? length_ + 1 : 1) {
  if (length_ > kMaxPathLength) length_ = 0;
  ToPosixPath(length_ ? path : "", text_.data, length_ + 1);
}

void Fail(int32_t code, const char* format, ...) {
  SetLastError(code);
  char text[1024];
  va_list args;
  va_start(args, format);
  String::VFormat(text, sizeof text, format, args);
  va_end(args);
  PushError(code, text, kCategoryFile);
}

uint64_t ToFileTime(int64_t secondsSince1970) {
  int64_t seconds, nanos;
  if (__builtin_sub_overflow(secondsSince1970, kEpochOffsetSeconds, &seconds) ||
      __builtin_mul_overflow(seconds, kNanosPerSecond, &nanos))
    nanos = secondsSince1970 < 0 ? INT64_MIN : INT64_MAX;
  return static_cast<uint64_t>(nanos);
}

bool OpOpen(FileLayer*, FileParams* p) {
  PathText path(p->path);
  const uint32_t mode = p->mode;
  const bool read = mode & (kOpenRead | kOpenReadNoLock);
  const bool write = mode & (kOpenWrite | kOpenWriteNoLock);
  const bool fork = Platform::AppleDouble::IsForkPath(path.Get());
  if ((!read && !write) || (fork && (mode & kOpenUnlinkAtOnce))) {
    Fail(kErrorFailed, "Posix Open - Bad file mode - %s", path.Get());
    return false;
  }
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  if (mode & kOpenTruncate) flags |= O_TRUNC;
  if (!(mode & kOpenExisting)) flags |= O_CREAT;
  if (mode & kOpenExclusive) flags |= O_EXCL;
  if (mode & kOpenCreateAlways) flags |= O_CREAT | O_TRUNC;
  if (!(flags & O_CREAT)) flags &= ~O_EXCL;

  std::string opened;
  int64_t forkOffset = 0;
  int fd = -1;
  if (!fork && DescriptorOnOpen.path != nullptr && DescriptorOnOpen.fd >= 0 && strcmp(DescriptorOnOpen.path, path.Get()) == 0) {
    fd = fcntl(DescriptorOnOpen.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && (flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0) {
      close(fd);
      fd = -1;
    }
  } else {
    fd = fork ? OpenForkData(path.Get(), mode, write, &forkOffset) : OpenData(path.Get(), flags, &opened);
  }
  if (fd < 0) {
    Fail(kErrorOpenRefused, "Posix Open - %s", path.Get());
    return false;
  }
  if (LockOnOpen && (mode & kOpenWrite) && !(mode & kOpenReadNoLock) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Fail(kErrorOpenRefused, "Posix Open");
    close(fd);
    return false;
  }
  if (mode & kOpenAtEnd) lseek(fd, 0, SEEK_END);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    Fail(kErrorNotFound, "Posix Read - File not found - %s", path.Get());
    close(fd);
    return false;
  }
  if ((mode & kOpenExecutable) && !fork) AddExecuteBits(fd);
  if (mode & kOpenNoCache) Platform::SetFileNoCache(fd, true);
  if (mode & kOpenUnlinkAtOnce) {
    const char* name = opened.empty() ? path.Get() : opened.c_str();
    FolderChange change;
    change.Begin(name);
    if (unlink(name) == 0) change.Removed(name);
  }

  auto* file = static_cast<PosixFile*>(
      KESTRUNE_ALLOC(static_cast<uint32_t>(sizeof(PosixFile) + path.Length() + 1), Memory::kZeroFill));
  memcpy(file->pathText, path.Get(), path.Length() + 1);
  file->fd = fd;
  file->openMode = mode;
  file->path = file->pathText;
  file->info.name = file->path;
  file->isFork = fork;
  file->forkOffset = forkOffset;
  FillInfo(file, st);
  p->file = file;
  return true;
}

bool OpClose(FileLayer*, FileParams* p) {
  if (BadHandle(p)) return false;
  SyncForkLength(p->file);
  StartWriteBack(p->file, 0, 1);
  close(p->file->fd);
  free(p->file);
  return true;
}

bool OpRead(FileLayer*, FileParams* p) { return !BadHandle(p) && ReadLoop(p, -1); }
bool OpReadAt(FileLayer*, FileParams* p) { return !BadHandle(p) && ReadLoop(p, p->offset); }
bool OpWrite(FileLayer*, FileParams* p) { return !BadHandle(p) && WriteLoop(p, -1); }
bool OpWriteAt(FileLayer*, FileParams* p) { return !BadHandle(p) && WriteLoop(p, p->offset); }

bool OpGetPos(FileLayer*, FileParams* p) {
  if (BadHandle(p)) return false;
  off_t at = lseek(p->file->fd, 0, SEEK_CUR);
  if (at < 0) {
    SetLastError(kErrorFailed);
    return false;
  }
  p->offset = at - p->file->forkOffset;
  return true;
}

bool OpSetPos(FileLayer*, FileParams* p) {
  if (BadHandle(p)) return false;
  PosixFile* file = p->file;
  off_t result;
  if (!file->isFork) {
    int whence = p->whence == 0 ? SEEK_SET : p->whence == 1 ? SEEK_CUR : SEEK_END;
    result = lseek(file->fd, p->offset, whence);
  } else {
    // A fork's positions count from its start inside the sidecar; the fork runs to the sidecar's end.
    int64_t base;
    struct stat st;
    if (p->whence == 0)
      base = file->forkOffset;
    else if (p->whence == 1)
      base = lseek(file->fd, 0, SEEK_CUR);
    else
      base = fstat(file->fd, &st) == 0 ? st.st_size : -1;
    int64_t target;
    if (base < 0 || __builtin_add_overflow(base, p->offset, &target) || target < file->forkOffset)
      result = -1;
    else
      result = lseek(file->fd, target, SEEK_SET);
  }
  if (result < 0) {
    SetLastError(kErrorFailed);
    return false;
  }
  return true;
}

bool OpSetSize(FileLayer*, FileParams* p) {
  if (BadHandle(p)) return false;
  FileParams seek{};
  seek.op = kOpSetPos;
  seek.file = p->file;
  seek.offset = p->offset;
  seek.whence = p->whence;
  uint64_t at = 0;
  if (!CallTop(&seek) || !GetPos(p->file, &at) || at > static_cast<uint64_t>(INT64_MAX - p->file->forkOffset) ||
      ftruncate(p->file->fd, static_cast<off_t>(at) + p->file->forkOffset) != 0) {
    SetLastError(kErrorFailed);
    return false;
  }
  p->offset = static_cast<int64_t>(at);
  p->file->infoValid = 0;
  if (p->file->isFork) {
    p->file->forkDirty = 1;
    SyncForkLength(p->file);
  }
  return true;
}

bool OpFlush(FileLayer*, FileParams* p) {
  if (!p->file) return false;
  SyncForkLength(p->file);
  return Platform::FullSyncFile(p->file->fd);
}

bool OpSetCacheMode(FileLayer*, FileParams* p) {
  if (!p->file) return false;
  FileParams flush{};
  flush.op = kOpFlush;
  flush.file = p->file;
  CallTop(&flush);
  return Platform::SetFileNoCache(p->file->fd, p->mode & kOpenNoCache);
}

bool OpGetInfo(FileLayer* self, FileParams* p) {
  if (p->path) return OpGetPathInfo(self, p);
  if (BadHandle(p)) return false;
  PosixFile* file = p->file;
  if (!file->infoValid || (file->openMode & kOpenWriteNoLock)) {
    file->infoValid = 0;
    struct stat st;
    if (fstat(file->fd, &st) != 0)
      file->info.type = kPathMissing;
    else
      FillInfo(file, st);
  }
  p->info = &file->info;
  if (!file->info.name) file->info.name = file->path;
  return file->infoValid;
}

bool OpSetAttributes(FileLayer*, FileParams* p) {
  if (p->attributeMask & kChangeModificationTime) {
    if (!p->file || !p->info) {
      SetLastError(kErrorFailed);
      return false;
    }
    // Seconds since 1970, clamped to the 32-bit signed range.
    const int64_t t = static_cast<int64_t>(p->info->times[1]);
    int64_t seconds;
    if (t <= -3094168448000000000LL)
      seconds = INT32_MIN;
    else if (t >= 1200798847000000000LL)
      seconds = INT32_MAX;
    else
      seconds = (t + kEpochOffsetSeconds * kNanosPerSecond) / kNanosPerSecond;
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (futimens(p->file->fd, times) != 0) {
      SetLastError(kErrorFailed);
      return false;
    }
    p->file->info.times[1] = p->info->times[1];
    p->attributeMask &= ~uint32_t{kChangeModificationTime};
  }
  if ((p->attributeMask & kChangeReadOnly) && p->info && (p->file || p->path)) {
    // The change goes through a descriptor: the open handle's, else the path (as the caller wrote it)
    // opened without following a link, so a link planted at the name changes nothing behind it.
    // Only files and folders change. Clearing the read-only attribute gives write to the owner only:
    // nothing becomes writable by others.
    int fd = p->file ? p->file->fd : -1;
    int opened = -1;
    if (fd < 0) {
      constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      opened = open(p->path, kFlags);
      std::string resolved;
      if (opened < 0 && MayDifferInCase(errno) && ResolveCase(p->path, &resolved, false))
        opened = open(resolved.c_str(), kFlags);
      fd = opened;
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      mode_t bits = st.st_mode & 07777;
      bits = (p->info->attributes & kAttributeReadOnly) ? (bits & ~mode_t{0222}) : (bits | S_IWUSR);
      const bool changed = fchmod(fd, bits) == 0;
      if (opened >= 0) close(opened);
      if (!changed) {
        SetLastError(kErrorFailed);
        return false;
      }
      p->attributeMask &= ~uint32_t{kChangeReadOnly};
    } else if (opened >= 0) {
      close(opened);
    }
  }
  return p->attributeMask == 0;
}

namespace {

constexpr FileLayer MakePosixTemplate(const FileLayer* self) {
  FileLayer layer{self, nullptr, {}};
  layer.ops[kOpSetWorkingDirectory] = &OpSetWorkingDirectory;
  layer.ops[kOpClose] = &OpClose;
  layer.ops[kOpReserved] = &OpReserved;
  layer.ops[kOpGetWorkingDirectory] = &OpGetWorkingDirectory;
  layer.ops[kOpEnumerateDirectory] = &OpEnumerateDirectory;
  layer.ops[kOpGetPathType] = &OpGetPathType;
  layer.ops[kOpFlush] = &OpFlush;
  layer.ops[kOpGetInfo] = &OpGetInfo;
  layer.ops[kOpGetFreeSpace] = &OpGetFreeSpace;
  layer.ops[kOpGetPos] = &OpGetPos;
  layer.ops[kOpGetRootLength] = &OpGetRootLength;
  layer.ops[kOpIsAbsolutePath] = &OpIsAbsolutePath;
  layer.ops[kOpIsFileLocked] = &OpIsFileLocked;
  layer.ops[kOpMakeAbsolutePath] = &OpMakeAbsolutePath;
  layer.ops[kOpCreateDirectory] = &OpCreateDirectory;
  layer.ops[kOpMove] = &OpMove;
  layer.ops[kOpCopy] = &OpCopy;
  layer.ops[kOpOpen] = &OpOpen;
  layer.ops[kOpRead] = &OpRead;
  layer.ops[kOpReadAt] = &OpReadAt;
  layer.ops[kOpRemoveDirectory] = &OpRemoveDirectory;
  layer.ops[kOpSetCacheMode] = &OpSetCacheMode;
  layer.ops[kOpSetSize] = &OpSetSize;
  layer.ops[kOpSetAttributes] = &OpSetAttributes;
  layer.ops[kOpSetPos] = &OpSetPos;
  layer.ops[kOpDelete] = &OpDelete;
  layer.ops[kOpWrite] = &OpWrite;
  layer.ops[kOpWriteAt] = &OpWriteAt;
  layer.ops[kOpShutdown] = &OpShutdown;
  return layer;
}

constinit const FileLayer gPosixTemplate = MakePosixTemplate(&gPosixTemplate);

}  // namespace

}  // namespace Posix

const FileLayer* PosixLayerTemplate() { return &Posix::gPosixTemplate; }

}  // namespace Kestrune::File
