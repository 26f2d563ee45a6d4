/*
 * Works out which mounts lie on ejectable media by reading the mount table, mapping each mount to
 * its block device and that device to its whole disk. One device test serves both the questions
 * about a single device or path and the list of volumes, and the list in turn feeds enumeration,
 * ejection and the search for an install file. No state is kept between calls: the table is read
 * again each time, so a volume reference has meaning only against the table it was taken from.
 * File references stand apart and rest on a path plus device and inode numbers.
 */
#include "Foundation/Volumes.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <vector>

#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Log.h"
#include "Kestrune/Sys/Path.h"
#include "Platform/MountTable.h"

namespace {

namespace Platform = Kestrune::Platform;

// One ejectable mount. A device mounted twice gives two of these, with different ref but the same
// device and disk.
struct EjectableVolume {
  VolumeRef ref;
  std::string name;
  std::string device;
  std::string disk;
};

// Disc images count as ejectable media only with a disc file system: other images attached as loop
// devices (packaged software, containers) are part of the system, never install media.
bool IsDiscFileSystem(const std::string& fsType) { return fsType == "iso9660" || fsType == "udf"; }

// The file-system type the device is mounted with (its first mount); empty when it is not mounted.
std::string MountedFileSystem(const std::string& device) {
  for (const Platform::MountEntry& mount : Platform::ReadMountTable()) {
    if (Platform::BlockDeviceName(mount.major, mount.minor) == device) return mount.fsType;
  }
  return std::string();
}

// Accepts a removable disk whatever its file system, but an image disk only with a disc file
// system. So an image device that is not mounted, whose type is empty, is turned down. disk is
// written only on success and may be null.
bool IsEjectableDevice(const std::string& device, const std::string& fsType, std::string* disk) {
  const std::string whole = Platform::WholeDiskName(device);
  if (whole.empty()) return false;
  if (!Platform::IsRemovableDisk(whole) && !(Platform::IsImageDisk(whole) && IsDiscFileSystem(fsType))) return false;
  if (disk != nullptr) *disk = whole;
  return true;
}

// Without a label, "/media/DISC1" gives "DISC1". For "/" nothing follows the slash, so the whole
// mount point is the name; with no slash at all, npos + 1 wraps to 0 and the whole string is
// taken.
std::string VolumeName(const Platform::MountEntry& mount, const std::string& device) {
  std::string label = Platform::VolumeLabel(device);
  if (!label.empty()) return label;
  const size_t slash = mount.mountPoint.find_last_of('/');
  const std::string last = mount.mountPoint.substr(slash + 1);
  return last.empty() ? mount.mountPoint : last;
}

// The volumes on ejectable media of one snapshot of the mount table, with their references (indices
// in that snapshot).
std::vector<EjectableVolume> EjectableVolumes(std::vector<Platform::MountEntry>* snapshot = nullptr) {
  std::vector<Platform::MountEntry> mounts = Platform::ReadMountTable();
  std::vector<EjectableVolume> volumes;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const std::string device = Platform::BlockDeviceName(mounts[i].major, mounts[i].minor);
    std::string disk;
    if (device.empty() || !IsEjectableDevice(device, mounts[i].fsType, &disk)) continue;
    volumes.push_back({static_cast<VolumeRef>(i), VolumeName(mounts[i], device), device, disk});
  }
  // Handed over last because the loop still reads mounts; the caller can then index this very
  // table with the references.
  if (snapshot != nullptr) *snapshot = std::move(mounts);
  return volumes;
}

std::string ToInstallerForm(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace

bool IsEjectableWholeMedia(const char* deviceName) {
  if (deviceName == nullptr || *deviceName == '\0') return false;
  return IsEjectableDevice(deviceName, MountedFileSystem(deviceName), nullptr);
}

// stat follows symbolic links, so the answer concerns the volume that holds the link's target. A
// path that cannot be examined counts as not on ejectable media.
bool IsPathOnEjectableMedia(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  if (stat(path, &info) != 0) return false;
  const std::string device = Platform::BlockDeviceName(major(info.st_dev), minor(info.st_dev));
  return !device.empty() && IsEjectableWholeMedia(device.c_str());
}

void EnumerateEjectableVolumes(EjectableVolumeCallback callback, void* context) {
  if (callback == nullptr) return;
  for (const EjectableVolume& volume : EjectableVolumes()) {
    if (callback(volume.ref, volume.name.c_str(), context)) return;
  }
}

// Groups the mounted devices by whole disk first, then ejects each disk once with its full device
// list. disks and devices run in parallel: devices[i] belongs to disks[i].
void EjectAllEjectableVolumes() {
  std::vector<std::string> disks;
  std::vector<std::vector<std::string>> devices;
  for (const EjectableVolume& volume : EjectableVolumes()) {
    auto found = std::find(disks.begin(), disks.end(), volume.disk);
    if (found == disks.end()) {
      disks.push_back(volume.disk);
      devices.emplace_back();
      // push_back may have moved the storage, so the iterator is taken anew before it is turned
      // into an index.
      found = disks.end() - 1;
    }
    std::vector<std::string>& mounted = devices[static_cast<size_t>(found - disks.begin())];
    if (std::find(mounted.begin(), mounted.end(), volume.device) == mounted.end()) mounted.push_back(volume.device);
  }
  for (size_t i = 0; i < disks.size(); ++i) {
    if (Platform::EjectDisk(disks[i], devices[i]) == Platform::EjectResult::kNoUdisks) {
      Kestrune::Log::Printf(0, "Installer.log", "Medium %s not ejected: udisks is not installed\n", disks[i].c_str());
    }
  }
}

std::string GetVolumeRootPath(VolumeRef volume) {
  const std::vector<Platform::MountEntry> mounts = Platform::ReadMountTable();
  // The reference indexes the table as it stands at this call; with 12 mounts, 0 to 11 are
  // accepted.
  if (volume < 0 || static_cast<size_t>(volume) >= mounts.size()) return std::string();
  std::string root = mounts[static_cast<size_t>(volume)].mountPoint;
  if (root.empty() || root.back() != '/') root.push_back('/');
  return root;
}

std::string FindEjectableVolume(const char* name, const char* filePath) {
  std::vector<Platform::MountEntry> mounts;
  // The references and the mount points used below must come from one snapshot, or an index could
  // pick another mount.
  const std::vector<EjectableVolume> volumes = EjectableVolumes(&mounts);
  const bool anyName = name == nullptr || *name == '\0';
  std::string relative = filePath != nullptr ? filePath : "";
  // Drops leading separators so the path joins below the root. A path of nothing but separators
  // becomes empty, and then the file test is skipped.
  relative.erase(0, relative.find_first_not_of("/\\"));
  for (const EjectableVolume& volume : volumes) {
    if (!anyName && strcasecmp(volume.name.c_str(), name) != 0) continue;
    std::string root = mounts[static_cast<size_t>(volume.ref)].mountPoint;
    if (root.back() != '/') root.push_back('/');
    if (!relative.empty()) {
      std::string file;
      if (!Kestrune::File::JoinPathContained(file, root, relative) || !Kestrune::File::IsFile(file.c_str())) continue;
    }
    return ToInstallerForm(root);
  }
  return std::string();
}

// Stores the canonical path with the device and inode found there. ref stays untouched on failure.
bool MakeFSRefFromPath(const char* path, FSRef* ref) {
  if (path == nullptr || *path == '\0' || ref == nullptr) return false;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return false;
  struct stat info {};
  if (stat(resolved, &info) != 0) return false;
  ref->path = resolved;
  ref->device = info.st_dev;
  ref->inode = info.st_ino;
  return true;
}

std::string GetPathFromFSRef(const FSRef& ref) {
  // At most 1023 bytes pass, which leaves room for a terminator within 1024.
  if (ref.path.empty() || ref.path.size() >= 1024) return std::string();
  struct stat info {};
  // A different file now at the same path has another device or inode number and is not accepted
  // as the referenced item.
  if (stat(ref.path.c_str(), &info) != 0 || info.st_dev != ref.device || info.st_ino != ref.inode) return std::string();
  return ref.path;
}
