// Mounted volumes and block devices, read from the kernel's tables: the mount table of
// <proc>/self/mountinfo, block devices under <sys> (dev/block/<major>:<minor>, block/<disk>/removable)
// and file-system labels under <dev>/disk/by-label. The three roots can be replaced, so tests run on a
// fake tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Platform {

struct SystemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// Replaces the roots (tests); the defaults are the real ones.
void SetSystemRoots(const SystemRoots& roots);
SystemRoots GetSystemRoots();

struct MountEntry {
  std::string mountPoint;  // decoded (the table writes " " as "\040")
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string fsType;
  std::string source;
};

// The mount table in its order; empty when it cannot be read. Malformed lines are skipped.
std::vector<MountEntry> ReadMountTable();
// Parses the text of a mountinfo file (exposed for tests).
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The kernel's name of the block device major:minor ("sdb1"); empty when there is none.
std::string BlockDeviceName(uint32_t major, uint32_t minor);
// The whole disk a block device belongs to: the device itself, or the disk of a partition; empty when
// the device is unknown.
std::string WholeDiskName(const std::string& device);
// true when the whole disk is removable media (its "removable" flag is 1).
bool IsRemovableDisk(const std::string& disk);
// true when the disk is a loop device with a backing file (an image attached as a disk).
bool IsImageDisk(const std::string& disk);
// The file-system label of a block device; empty when it has none.
std::string VolumeLabel(const std::string& device);

// Ejects a removable disk through udisks when it is installed: "udisksctl" unmounts its mounted
// devices, then powers the disk off (an image disk is detached instead). udisks is started directly,
// never through a shell.
enum class EjectResult { kEjected, kFailed, kNoUdisks };
EjectResult EjectDisk(const std::string& disk, const std::vector<std::string>& mountedDevices);

}  // namespace Kestrune::Platform
