/*
 * Turns kernel tables and device links into facts about volumes, and ejects disks by running
 * udisksctl. The functions chain by plain names: a mount entry's major and minor numbers give a
 * device name, that gives its whole disk, and the disk name serves the removable, image and eject
 * calls. All paths start from the shared roots, which are copied out under a mutex. The mount
 * table is the only result kept between calls, under a lock of its own.
 */
#include "MountTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

extern char** environ;

namespace Kestrune::Platform {
namespace {

// Allocated once and never destroyed, so a call made while the program exits still finds it;
// Roots() works the same way.
std::mutex& RootsMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Touch the result only with RootsMutex held; GetSystemRoots hands out a copy so that callers need
// no lock.
SystemRoots& Roots() {
  static SystemRoots* roots = new SystemRoots();
  return *roots;
}

// The decoding of the mount table's octal escapes ("\040" for a space, "\134" for a backslash).
std::string DecodeOctal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // The first digit stops at 3 so the value fits in a byte: "\040" gives 4 * 8 = 32, a space.
      // Any other backslash is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// A missing file and an empty one both give empty text, which the callers read as "not set".
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text;
  char buffer[4096];
  // Kernel tables are small; a bound keeps a fake or broken tree from costing much.
  while (in && text.size() < (16u << 20)) {
    in.read(buffer, sizeof(buffer));
    // The last read usually comes up short and fails the stream, but gcount still tells how many
    // bytes arrived.
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names that pass are joined to folders below the roots; a slash or ".." would lead the path
// elsewhere.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

void SetSystemRoots(const SystemRoots& roots) {
  std::lock_guard<std::mutex> lock(RootsMutex());
  Roots() = roots;
}

SystemRoots GetSystemRoots() {
  std::lock_guard<std::mutex> lock(RootsMutex());
  return Roots();
}

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options;
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
    std::string field;
    bool separator = false;
    // The number of optional fields varies, so only the lone "-" tells where the file-system type
    // starts. From "36 25 8:17 / /media/usb rw shared:1 - vfat /dev/sdb1 rw" come the mount point
    // /media/usb, the numbers 8 and 17, the type vfat and the source /dev/sdb1.
    while (fields >> field) {
      if (field == "-") {
        separator = true;
        break;
      }
    }
    MountEntry entry;
    if (!separator || !(fields >> entry.fsType)) continue;
    fields >> entry.source;
    unsigned major = 0, minor = 0;
    char extra = 0;
    // The extra character catches trailing text: "8:17" fills two values and passes, "8:17x" fills
    // three and the line is skipped.
    if (std::sscanf(device.c_str(), "%u:%u%c", &major, &minor, &extra) != 2) continue;
    entry.major = major;
    entry.minor = minor;
    entry.mountPoint = DecodeOctal(mountPoint);
    entry.source = DecodeOctal(entry.source);
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The kernel's mount table changes rarely, and an install asks for it for every path below the media
// folders (to find their root). One reading serves until the kernel reports a mount or unmount: the
// table's open file then polls with a priority event (cleared by that poll). Only the real table
// (a file on procfs) is kept; a fake tree's file is read at every call. The open file shows the mount
// namespace of the process that opened it, so a forked child opens its own.
struct MountTableCache {
  // Guards all the fields below, and is held through the poll and the reading.
  std::mutex mutex;
  std::string path;
  pid_t pid = 0;
  // Stays -1 when the file could not be opened or is not on procfs; each call then reads the path
  // afresh.
  int fd = -1;
  // True while entries match the table as far as the last poll could tell.
  bool valid = false;
  std::vector<MountEntry> entries;
};

// The descriptor stays open between readings, so each one must go back to the start. At the size
// bound the text read so far is returned as a success.
bool ReadFromStart(int fd, std::string* text) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  text->clear();
  char buffer[16384];
  while (text->size() < (16u << 20)) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

std::vector<MountEntry> ReadMountTable() {
  const std::string path = GetSystemRoots().proc + "/self/mountinfo";
  static MountTableCache* const cache = new MountTableCache();
  std::lock_guard<std::mutex> lock(cache->mutex);
  if (cache->path != path || cache->pid != getpid()) {
    // In a forked child this closes only the child's copy of the descriptor; the parent's stays
    // open.
    if (cache->fd >= 0) close(cache->fd);
    cache->fd = -1;
    cache->valid = false;
    cache->entries.clear();
    cache->path = path;
    cache->pid = getpid();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct statfs info {};
    if (fd >= 0 && fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC) {
      cache->fd = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  if (cache->fd < 0) return ParseMountInfo(ReadSmallFile(path));
  pollfd changed{cache->fd, POLLPRI, 0};
  const int polled = poll(&changed, 1, 0);
  // The poll comes before the reading: a change that arrives between the two is reported by the
  // next poll, so it cannot be lost. Polling after the reading could clear the event of a change
  // the text does not hold.
  if (polled < 0 || (polled > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0)) cache->valid = false;
  if (!cache->valid) {
    std::string text;
    // On this path valid stays false, so the next call tries the open file again.
    if (!ReadFromStart(cache->fd, &text)) return ParseMountInfo(ReadSmallFile(path));
    cache->entries = ParseMountInfo(text);
    // A failed poll cannot tell of the next change: the table is read again then.
    cache->valid = polled >= 0;
  }
  // Returns a copy made under the lock, so a later refresh does not disturb the caller's list.
  return cache->entries;
}

std::string BlockDeviceName(uint32_t major, uint32_t minor) {
  const std::string link = GetSystemRoots().sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char resolved[PATH_MAX];
  // The link for 8:17 resolves to a device folder such as .../block/sdb/sdb1, whose last part is
  // the name.
  if (realpath(link.c_str(), resolved) == nullptr) return std::string();
  const std::string name = BaseName(resolved);
  return IsPlainName(name) ? name : std::string();
}

std::string WholeDiskName(const std::string& device) {
  if (!IsPlainName(device)) return std::string();
  const SystemRoots roots = GetSystemRoots();
  // Whole disks have an entry directly under block; partitions are found only through class/block
  // below.
  if (Exists(roots.sys + "/block/" + device)) return device;
  char resolved[PATH_MAX];
  const std::string link = roots.sys + "/class/block/" + device;
  if (realpath(link.c_str(), resolved) == nullptr) return std::string();
  const std::string path = resolved;
  if (!Exists(path + "/partition")) return device;
  // A partition's folder lies inside its disk's folder, so .../block/sdb/sdb1 gives "sdb".
  const std::string parent = BaseName(path.substr(0, path.find_last_of('/')));
  return IsPlainName(parent) ? parent : std::string();
}

bool IsRemovableDisk(const std::string& disk) {
  if (!IsPlainName(disk)) return false;
  const std::string folder = GetSystemRoots().sys + "/block/" + disk;
  const std::string removable = ReadSmallFile(folder + "/removable");
  return !removable.empty() && removable[0] == '1';
}

bool IsImageDisk(const std::string& disk) {
  if (!IsPlainName(disk)) return false;
  const std::string backing = ReadSmallFile(GetSystemRoots().sys + "/block/" + disk + "/loop/backing_file");
  // A disk without a loop folder gives empty text, and a bare newline also counts as no backing
  // file.
  return !backing.empty() && backing[0] != '\n';
}

std::string VolumeLabel(const std::string& device) {
  if (!IsPlainName(device)) return std::string();
  const std::string folder = GetSystemRoots().dev + "/disk/by-label";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  std::string label;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const std::string link = folder + "/" + entry->d_name;
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    // The links are usually relative, such as "../../sdb1", so only the last part is compared.
    if (BaseName(target) == device) {
      // udev writes unsafe characters of a label as "\xHH".
      const std::string name = entry->d_name;
      for (size_t i = 0; i < name.size(); ++i) {
        unsigned value = 0;
        // "My\x20Disk" becomes "My Disk": the step of 3 and the loop's own increment pass the four
        // characters of the escape. A backslash without a hex value stays as it is.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::sscanf(name.c_str() + i + 2, "%2x", &value) == 1) {
          label.push_back(static_cast<char>(value));
          i += 3;
        } else {
          label.push_back(name[i]);
        }
      }
      break;
    }
  }
  closedir(dir);
  return label;
}

namespace {

constexpr const char* kUdisks = "/usr/bin/udisksctl";

// The first argument is the program's own name. Blocks until the tool ends; true only when it
// exits by itself with status 0.
bool RunUdisks(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // argv points into these strings, so they must outlive the spawn and not be changed after the
  // pointers are taken.
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // The tool starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawn(&child, kUdisks, nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; trying again collects the child's status instead of leaving
  // it a zombie.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

EjectResult EjectDisk(const std::string& disk, const std::vector<std::string>& mountedDevices) {
  if (!IsPlainName(disk)) return EjectResult::kFailed;
  if (access(kUdisks, X_OK) != 0) return EjectResult::kNoUdisks;
  const std::string dev = GetSystemRoots().dev;
  for (const std::string& device : mountedDevices) {
    if (!IsPlainName(device)) continue;
    // The result of an unmount is not looked at; the last command alone decides what EjectDisk
    // returns.
    RunUdisks({"udisksctl", "unmount", "--no-user-interaction", "-b", dev + "/" + device});
  }
  const char* action = IsImageDisk(disk) ? "loop-delete" : "power-off";
  return RunUdisks({"udisksctl", action, "--no-user-interaction", "-b", dev + "/" + disk}) ? EjectResult::kEjected
                                                                                          : EjectResult::kFailed;
}

}  // namespace Kestrune::Platform
