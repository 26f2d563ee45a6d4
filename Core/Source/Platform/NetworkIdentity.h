// The machine's lasting traits that identify it: the hardware address of its primary network interface
// and the size of the volume that holds a folder. The /proc and /sys trees are read below roots the
// caller gives, so tests point them at trees of their own.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Platform {

// The hardware address of the interface of the default route (the first route to 0.0.0.0/0 of the
// lowest metric in <procRoot>/net/route), read from <sysRoot>/class/net/<interface>/address; else the
// address of the first Ethernet interface by name (type 1 in <sysRoot>/class/net/<name>/type) that is
// not the loopback. False when neither gives six bytes.
bool ReadPrimaryHardwareAddress(const char* procRoot, const char* sysRoot, uint8_t out[6]);

// The total byte count of the volume that holds path, or, when path does not exist, its nearest
// existing parent (path cut at its last '/' until statvfs succeeds). 0 for a relative or empty path
// and when no part of it can be measured.
uint64_t GetVolumeCapacityOf(const std::string& path);

// The absolute path of the working folder: getcwd, or, for a folder that was removed, the target of
// <procRoot>/self/cwd without its " (deleted)" mark. Empty when neither is known.
std::string GetWorkingFolderPath(const char* procRoot);

}  // namespace Kestrune::Platform
