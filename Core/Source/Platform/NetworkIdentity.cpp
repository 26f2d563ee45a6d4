/*
 * Reads lasting machine traits from what the kernel publishes. The address lookup asks the route
 * table for an interface first and falls back to a sorted scan of the interface folder; both ways
 * end in the same name check, small read and strict parse. The functions share no state, and a
 * caller's address buffer is written only after all six bytes have parsed.
 */
#include "Platform/NetworkIdentity.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Kestrune::Platform {

namespace {

constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ less its terminator

// A name from the route table or the interface folder that can stand as one path component.
bool IsInterfaceName(const std::string& name) {
  // The name becomes part of a path below sysRoot, so ".." or a '/' in it would lead out of the
  // interface folder.
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos;
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  // A single read of at most 255 bytes: longer content is cut, and an empty file still counts as
  // read.
  char buffer[256];
  const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  out->assign(buffer, n);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" with an optional line end.
bool ParseHardwareAddress(const std::string& text, uint8_t out[6]) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  // Six digit pairs and five colons make 17 characters, so byte i starts at i * 3; the last pair
  // sits at 15 and 16 with no separator after it.
  if (t.size() != 17) return false;
  uint8_t bytes[6];
  for (size_t i = 0; i < 6; ++i) {
    const int hi = HexValue(t[i * 3]), lo = HexValue(t[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && t[i * 3 + 2] != ':')) return false;
    // "a4" gives hi 10 and lo 4, so 10 << 4 | 4 = 164.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  memcpy(out, bytes, 6);
  return true;
}

bool ReadInterfaceAddress(const char* sysRoot, const std::string& name, uint8_t out[6]) {
  if (!IsInterfaceName(name)) return false;
  std::string text;
  return ReadSmallFile(std::string(sysRoot) + "/class/net/" + name + "/address", &text) &&
         ParseHardwareAddress(text, out);
}

// The interface of the default route with the lowest metric (the first such line on a tie).
bool DefaultRouteInterface(const char* procRoot, std::string* name) {
  FILE* f = fopen((std::string(procRoot) + "/net/route").c_str(), "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  unsigned long bestMetric = 0;
  bool header = true;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    char iface[64];
    unsigned long destination = 0, gateway = 0, flags = 0, refCount = 0, use = 0, metric = 0, mask = 0;
    // The width 63 leaves room for the terminator in iface. Destination, gateway, flags and mask
    // are hexadecimal, the counters and the metric decimal; a line that does not yield all eight
    // fields is skipped.
    if (sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx", iface, &destination, &gateway, &flags, &refCount, &use,
               &metric, &mask) != 8)
      continue;
    constexpr unsigned long kRouteUp = 0x1;
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) continue;
    // With metrics 600, 100, 100 the second line wins, since an equal metric does not replace it.
    if (!found || metric < bestMetric) {
      *name = iface;
      bestMetric = metric;
      found = true;
    }
  }
  fclose(f);
  return found;
}

}  // namespace

bool ReadPrimaryHardwareAddress(const char* procRoot, const char* sysRoot, uint8_t out[6]) {
  std::string name;
  // A default route over an interface without a six-byte address, as some tunnels have, falls
  // through to the scan.
  if (DefaultRouteInterface(procRoot, &name) && ReadInterfaceAddress(sysRoot, name, out)) return true;

  DIR* dir = opendir((std::string(sysRoot) + "/class/net").c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (IsInterfaceName(entryName) && entryName != "lo") names.push_back(entryName);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the choice repeatable. It is text order, so "eth10"
  // comes before "eth2".
  std::sort(names.begin(), names.end());
  for (const std::string& candidate : names) {
    std::string type;
    constexpr int kEthernet = 1;  // ARPHRD_ETHER
    if (!ReadSmallFile(std::string(sysRoot) + "/class/net/" + candidate + "/type", &type)) continue;
    if (atoi(type.c_str()) != kEthernet) continue;
    if (ReadInterfaceAddress(sysRoot, candidate, out)) return true;
  }
  return false;
}

uint64_t GetVolumeCapacityOf(const std::string& path) {
  if (path.empty() || path[0] != '/') return 0;
  std::string at = path;
  for (;;) {
    struct statvfs info {};
    if (statvfs(at.c_str(), &info) == 0) {
      // statvfs counts f_blocks in units of f_frsize; f_bsize stands in only when that is zero.
      const uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
      const uint64_t blocks = info.f_blocks;
      // Checked by division because the product itself would wrap round; a size beyond 64 bits is
      // reported as 0.
      if (unit != 0 && blocks > UINT64_MAX / unit) return 0;
      return blocks * unit;
    }
    // Only a missing component is a reason to climb. Other errors, such as a refused search
    // permission, end with 0.
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || at == "/") return 0;
    // "/data/new/x" becomes "/data/new", then "/data", then "/". Each cut shortens the path, so
    // the loop ends.
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
}

std::string GetWorkingFolderPath(const char* procRoot) {
  std::vector<char> buffer(PATH_MAX + 1);
  if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
  const std::string link = std::string(procRoot) + "/self/cwd";
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  std::string target(buffer.data(), static_cast<size_t>(n));
  static const char kDeleted[] = " (deleted)";
  const size_t markLength = sizeof kDeleted - 1;
  if (target.size() > markLength && target.compare(target.size() - markLength, markLength, kDeleted) == 0)
    target.resize(target.size() - markLength);
  if (target.empty() || target[0] != '/') return std::string();
  return target;
}

}  // namespace Kestrune::Platform
