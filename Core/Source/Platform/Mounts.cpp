/*
 * Finds the mount point of a path by comparing text alone: each table entry is trimmed of trailing
 * slashes, tested against the path, and the longest match wins.
 */
#include "Platform/Mounts.h"

#include <string_view>
#include <vector>

#include "Platform/MountTable.h"

namespace Kestrune::Platform {

namespace {

// True when mount is path or a leading run of whole components of it.
bool Holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return true;
  if (path.size() < mount.size() || path.compare(0, mount.size(), mount) != 0) return false;
  // The next character must be a component border: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

bool FindMountPoint(const char* path, std::string* mountPoint) {
  if (!path || path[0] != '/') return false;
  std::string_view wanted(path);
  while (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
  bool found = false;
  std::string best;
  for (const MountEntry& entry : ReadMountTable()) {
    std::string_view mount(entry.mountPoint);
    if (mount.empty() || mount.front() != '/') continue;
    while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
    // On equal length the later entry wins, with the same text, as both are prefixes of one path.
    if (Holds(mount, wanted) && (!found || mount.size() >= best.size())) {
      best.assign(mount);
      found = true;
    }
  }
  if (found) *mountPoint = std::move(best);
  return found;
}

}  // namespace Kestrune::Platform
