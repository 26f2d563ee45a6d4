#include "Platform/VolumeCase.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace Kestrune::Platform {
namespace {

// Magic numbers of file systems whose names ignore letter case.
constexpr uint64_t kCaseFoldingTypes[] = {
    0x4d44,      // FAT (msdos, vfat)
    0x2011bab0,  // exFAT
    0x5346544e,  // NTFS (ntfs3)
    0x4244,      // HFS
    0x482b,      // HFS+
};

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

}  // namespace

int GetVolumeType(const char* folder, uint64_t* type) {
  if (folder == nullptr || type == nullptr) return EINVAL;
  struct statfs volume {};
  if (statfs(folder, &volume) != 0) return errno;
  *type = static_cast<uint64_t>(volume.f_type) & 0xffffffffu;
  return 0;
}

int IsFolderCaseSensitive(const char* folder, uint64_t type, bool* caseSensitive) {
  if (folder == nullptr || caseSensitive == nullptr) return EINVAL;
  const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  bool sensitive = true;
  for (uint64_t folding : kCaseFoldingTypes) {
    if (type == folding) sensitive = false;
  }
  if (sensitive) {
    // A file system without attribute flags answers ENOTTY or the like: it does not fold case.
    int flags = 0;
    if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) sensitive = false;
  }
  close(descriptor);
  *caseSensitive = sensitive;
  return 0;
}

}  // namespace Kestrune::Platform
