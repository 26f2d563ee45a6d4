// Volumes and removable media: recognising volumes on ejectable media (install discs, USB media, disc
// images), finding the volume that holds an install file, ejecting media, and file references.
//
// A volume is a mount of a block device in the process's mount table; its reference is its index in a
// snapshot of that table taken by each call. It is on ejectable media when its whole disk is removable,
// or an image attached as a loop device and mounted with a disc file system (ISO 9660, UDF). Its name
// is the file system's label, else the last component of its mount point.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// A file-system item by its canonical path and identity.
struct FSRef {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

using VolumeRef = int32_t;

// true when the block device (a kernel name such as "sdb1") lies on a whole disk that can be ejected.
bool IsEjectableWholeMedia(const char* deviceName);
// true when the item at the native path exists on a volume on ejectable media.
bool IsPathOnEjectableMedia(const char* path);

// Called for each volume on ejectable media, in mount-table order; returning true ends the enumeration.
using EjectableVolumeCallback = bool (*)(VolumeRef volume, const char* name, void* context);
void EnumerateEjectableVolumes(EjectableVolumeCallback callback, void* context);
// Ejects every volume on ejectable media (through udisks when it is installed; otherwise it logs that
// nothing was ejected). Failures are not reported.
void EjectAllEjectableVolumes();

// The volume's mount point followed by "/"; empty when the reference is unknown.
std::string GetVolumeRootPath(VolumeRef volume);
// The root (installer form) of the first volume on ejectable media whose name equals name ignoring
// case (any name when empty) and, when filePath is given, that holds that file below its root. The
// file path may use either separator and never leads out of the volume. Empty when there is none.
std::string FindEjectableVolume(const char* name, const char* filePath);

// The reference of an existing item; false when it does not exist.
bool MakeFSRefFromPath(const char* path, FSRef* ref);
// The reference's path when the same item is still there and the path fits 1024 bytes; else empty.
std::string GetPathFromFSRef(const FSRef& ref);
