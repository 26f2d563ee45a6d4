#include "Platform/AppleDouble.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Unfollowed.h"

namespace Kestrune::Platform::AppleDouble {

namespace {

// A sidecar lies beside its file, in a folder other users may be able to write (a shared install's): it
// is opened without following a link on the way or at its name (a FIFO never blocks the open), and
// taken only when it is a regular file of the running user or root with no other name, that others may
// not write.
int OpenSidecar(const std::string& path, int flags) {
  struct stat info {};
  const int fd = OpenPathUnfollowed(path, flags, &info, nullptr, 0666);
  if (fd < 0) return -1;
  if (!UntrustedReason(info, kTrustRegularFile | kTrustOwnedByUserOrRoot | kTrustNotOthersWritable).empty() ||
      info.st_nlink != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kHeaderSize = 26;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kMaxEntries = 64;
// The layout written here: header, two entries, Finder information, resource fork.
constexpr uint32_t kOwnFinderOffset = kHeaderSize + 2 * kEntrySize;  // 50
constexpr uint32_t kOwnForkOffset = kOwnFinderOffset + kFinderInfoSize;  // 82
constexpr uint32_t kOwnForkLengthField = kHeaderSize + kEntrySize + 8;  // length of the second entry

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool ReadFull(int fd, void* buffer, size_t count, off_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count) {
    ssize_t got = pread(fd, p, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    count -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t count, off_t offset) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (count) {
    ssize_t put = pwrite(fd, p, count, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    count -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

struct Entry {
  uint32_t id;
  uint64_t offset;
  uint64_t length;
};

struct Layout {
  uint64_t fileSize = 0;
  bool hasFork = false;
  Entry fork{};
  bool hasFinder = false;
  Entry finder{};
  bool forkIsLast = false;  // the fork runs to the end of the file, nothing stored behind its start
};

// Parses a sidecar header. Every offset and length is checked against the file's size.
bool ParseLayout(int fd, Layout* out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t header[kHeaderSize];
  if (out->fileSize < kHeaderSize || !ReadFull(fd, header, kHeaderSize, 0)) return false;
  if (Get32(header) != kMagic || Get32(header + 4) != kVersion) return false;
  uint32_t count = (uint32_t{header[24]} << 8) | header[25];
  if (count > kMaxEntries || kHeaderSize + uint64_t{count} * kEntrySize > out->fileSize) return false;
  std::vector<Entry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t raw[kEntrySize];
    if (!ReadFull(fd, raw, kEntrySize, kHeaderSize + i * kEntrySize)) return false;
    Entry e{Get32(raw), Get32(raw + 4), Get32(raw + 8)};
    // 32-bit values: no 64-bit overflow. The fork is checked below, once it is known whether it is last.
    if (e.offset > out->fileSize || (e.id != kEntryResourceFork && e.offset + e.length > out->fileSize))
      return false;
    entries[i] = e;
    if (e.id == kEntryResourceFork && !out->hasFork) {
      out->hasFork = true;
      out->fork = e;
    } else if (e.id == kEntryFinderInfo && !out->hasFinder) {
      out->hasFinder = true;
      out->finder = e;
    }
  }
  if (out->hasFork) {
    const uint64_t tableEnd = kHeaderSize + uint64_t{count} * kEntrySize;
    out->forkIsLast = out->fork.offset >= tableEnd;
    for (const Entry& e : entries)
      if (e.id != kEntryResourceFork && e.length && e.offset + e.length > out->fork.offset) out->forkIsLast = false;
    if (out->forkIsLast)
      out->fork.length = out->fileSize - out->fork.offset;  // the last fork runs to the end of the file
    else if (out->fork.offset + out->fork.length > out->fileSize)
      return false;
  }
  return true;
}

// Rewrites the sidecar into the layout of this file, keeping its Finder information (or the given one)
// and its resource fork.
bool WriteOwnLayout(int fd, const Layout* old, const uint8_t* finderInfo) {
  uint8_t finder[kFinderInfoSize] = {};
  std::vector<uint8_t> fork;
  if (finderInfo) {
    memcpy(finder, finderInfo, kFinderInfoSize);
  } else if (old && old->hasFinder) {
    size_t n = old->finder.length < kFinderInfoSize ? old->finder.length : kFinderInfoSize;
    if (!ReadFull(fd, finder, n, static_cast<off_t>(old->finder.offset))) return false;
  }
  if (old && old->hasFork && old->fork.length) {
    fork.resize(old->fork.length);
    if (!ReadFull(fd, fork.data(), fork.size(), static_cast<off_t>(old->fork.offset))) return false;
  }
  uint8_t head[kOwnForkOffset] = {};
  Put32(head, kMagic);
  Put32(head + 4, kVersion);
  head[25] = 2;
  Put32(head + kHeaderSize, kEntryFinderInfo);
  Put32(head + kHeaderSize + 4, kOwnFinderOffset);
  Put32(head + kHeaderSize + 8, kFinderInfoSize);
  Put32(head + kHeaderSize + kEntrySize, kEntryResourceFork);
  Put32(head + kHeaderSize + kEntrySize + 4, kOwnForkOffset);
  Put32(head + kOwnForkLengthField, static_cast<uint32_t>(fork.size()));
  memcpy(head + kOwnFinderOffset, finder, kFinderInfoSize);
  if (!WriteFull(fd, head, sizeof head, 0)) return false;
  if (!fork.empty() && !WriteFull(fd, fork.data(), fork.size(), kOwnForkOffset)) return false;
  return ftruncate(fd, static_cast<off_t>(kOwnForkOffset + fork.size())) == 0;
}

}  // namespace

bool IsForkPath(std::string_view path) {
  return path.size() > kForkSuffixLength &&
         path.compare(path.size() - kForkSuffixLength, kForkSuffixLength, kForkSuffix) == 0;
}

std::string SidecarPath(std::string_view dataPath) {
  while (dataPath.size() > 1 && dataPath.back() == '/') dataPath.remove_suffix(1);
  size_t slash = dataPath.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : dataPath.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? dataPath : dataPath.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string();
  std::string out;
  out.reserve(dataPath.size() + 2);
  out.append(dir).append("._").append(name);
  return out;
}

bool IsSidecarName(const char* name) { return name && name[0] == '.' && name[1] == '_' && name[2]; }

int OpenFork(const char* sidecarPath, uint32_t how, int64_t* forkOffset, int* error) {
  const bool write = how & kForkWrite;
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (write && (how & kForkCreate)) flags |= O_CREAT;
  // The sidecar lies beside the file, in a folder that other users may be able to write (a shared
  // install's): it is reached without following a link that they could have put on the way or at its
  // name, so what is written to it never lands elsewhere.
  int fd = OpenPathUnfollowed(sidecarPath, flags, nullptr, nullptr, 0666);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  auto fail = [&](int code) {
    close(fd);
    *error = code;
    return -1;
  };
  Layout layout;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  if (write && st.st_size == 0 && (how & kForkCreate)) {
    if (!WriteOwnLayout(fd, nullptr, nullptr)) return fail(EIO);
  } else {
    if (!ParseLayout(fd, &layout)) return fail(EINVAL);
    if (layout.hasFork && (how & kForkExclusive)) return fail(EEXIST);
    if (!layout.hasFork && !(write && (how & kForkCreate))) return fail(ENOENT);
    if (!layout.hasFork || !layout.forkIsLast) {
      if (!write) return fail(EINVAL);
      if (!WriteOwnLayout(fd, &layout, nullptr)) return fail(EIO);
    }
  }
  layout = Layout();
  if (!ParseLayout(fd, &layout) || !layout.hasFork) return fail(EINVAL);
  if (write && (how & kForkTruncate)) {
    if (ftruncate(fd, static_cast<off_t>(layout.fork.offset)) != 0) return fail(errno);
    if (!UpdateForkLength(fd, static_cast<int64_t>(layout.fork.offset))) return fail(EIO);
  }
  if (lseek(fd, static_cast<off_t>(layout.fork.offset), SEEK_SET) < 0) return fail(errno);
  *forkOffset = static_cast<int64_t>(layout.fork.offset);
  return fd;
}

bool UpdateForkLength(int fd, int64_t forkOffset) {
  Layout layout;
  if (!ParseLayout(fd, &layout) || !layout.hasFork || static_cast<int64_t>(layout.fork.offset) != forkOffset)
    return false;
  uint64_t length = layout.fileSize - layout.fork.offset;
  if (length > UINT32_MAX) return false;  // the header holds 32-bit lengths
  // Find the fork's entry again to write its length field.
  uint8_t head[kHeaderSize];
  if (!ReadFull(fd, head, kHeaderSize, 0)) return false;
  uint32_t count = (uint32_t{head[24]} << 8) | head[25];
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t raw[kEntrySize];
    off_t at = kHeaderSize + i * kEntrySize;
    if (!ReadFull(fd, raw, kEntrySize, at)) return false;
    if (Get32(raw) == kEntryResourceFork) {
      Put32(raw + 8, static_cast<uint32_t>(length));
      return WriteFull(fd, raw + 8, 4, at + 8);
    }
  }
  return false;
}

bool GetForkLength(const char* sidecarPath, uint64_t* length) {
  int fd = OpenSidecar(sidecarPath, O_RDONLY);
  if (fd < 0) return false;
  Layout layout;
  bool ok = ParseLayout(fd, &layout) && layout.hasFork;
  if (ok) *length = layout.fork.length;
  close(fd);
  return ok;
}

bool ReadFinderInfo(const char* dataPath, uint8_t out[kFinderInfoSize]) {
  memset(out, 0, kFinderInfoSize);
  std::string sidecar = SidecarPath(dataPath ? dataPath : "");
  if (sidecar.empty()) return false;
  int fd = OpenSidecar(sidecar, O_RDONLY);
  if (fd < 0) return false;
  Layout layout;
  bool ok = ParseLayout(fd, &layout) && layout.hasFinder;
  if (ok) {
    size_t n = layout.finder.length < kFinderInfoSize ? layout.finder.length : kFinderInfoSize;
    ok = ReadFull(fd, out, n, static_cast<off_t>(layout.finder.offset));
  }
  close(fd);
  return ok;
}

bool WriteFinderInfo(const char* dataPath, const uint8_t info[kFinderInfoSize]) {
  std::string sidecar = SidecarPath(dataPath ? dataPath : "");
  if (sidecar.empty()) return false;
  int fd = OpenSidecar(sidecar, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  Layout layout;
  bool ok;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size == 0)
    ok = WriteOwnLayout(fd, nullptr, info);
  else if (!ParseLayout(fd, &layout))
    ok = false;  // not a sidecar: leave it alone
  else if (layout.hasFinder && layout.finder.length >= kFinderInfoSize)
    ok = WriteFull(fd, info, kFinderInfoSize, static_cast<off_t>(layout.finder.offset));
  else
    ok = WriteOwnLayout(fd, &layout, info);
  close(fd);
  return ok;
}

}  // namespace Kestrune::Platform::AppleDouble
