#include "FileAlias.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <utility>

namespace Kestrune::Platform {
namespace {

constexpr char kMagic[4] = {'K', 'A', 'L', '1'};
constexpr size_t kHeaderSize = 4 + 8 + 8 + 4;

void PutLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetLittleEndian(const uint8_t* data, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(data[i]) << (8 * i);
  return value;
}

// How far the search for a moved item goes: levels below each starting folder, folders above the old
// place it starts from, and entries it reads at most.
constexpr int kSearchDepth = 3;
constexpr int kSearchAncestors = 2;
constexpr size_t kSearchEntries = 50000;

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Breadth first below start, on device, without following links: the path of the item with the inode
// that kept either its name (moved) or its folder (renamed). An inode is reused once its item is gone,
// so an item that changed both is not taken for it.
bool FindByInode(const std::string& start, const std::string& old, uint64_t device, uint64_t inode, size_t& budget,
                 std::string& found) {
  std::deque<std::pair<std::string, int>> folders = {{start, 0}};
  while (!folders.empty() && budget > 0) {
    auto [folder, depth] = folders.front();
    folders.pop_front();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      if (budget == 0) break;
      --budget;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const std::string path = (folder == "/" ? std::string() : folder) + "/" + entry->d_name;
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_dev) != device) continue;
      if (static_cast<uint64_t>(info.st_ino) == inode &&
          (NameOf(path) == NameOf(old) || ParentOf(path) == ParentOf(old))) {
        found = path;
        closedir(dir);
        return true;
      }
      if (S_ISDIR(info.st_mode) && depth + 1 < kSearchDepth) folders.emplace_back(path, depth + 1);
    }
    closedir(dir);
  }
  return false;
}

// The item with the device and inode near the old path, when it was renamed or moved.
bool FindMoved(const std::string& old, uint64_t device, uint64_t inode, std::string& found) {
  std::string start = ParentOf(old);
  struct stat info {};
  while (start != "/" && stat(start.c_str(), &info) != 0) start = ParentOf(start);
  size_t budget = kSearchEntries;
  for (int up = 0; up <= kSearchAncestors; ++up) {
    if (FindByInode(start, old, device, inode, budget, found)) return true;
    if (start == "/") break;
    start = ParentOf(start);
  }
  return false;
}

}  // namespace

bool MakeFileAlias(const char* path, std::vector<uint8_t>& alias) {
  alias.clear();
  if (path == nullptr || *path == '\0') return false;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return false;
  struct stat info {};
  if (stat(resolved, &info) != 0) return false;
  const size_t length = std::strlen(resolved);
  alias.insert(alias.end(), kMagic, kMagic + 4);
  PutLittleEndian(alias, static_cast<uint64_t>(info.st_dev), 8);
  PutLittleEndian(alias, static_cast<uint64_t>(info.st_ino), 8);
  PutLittleEndian(alias, length, 4);
  alias.insert(alias.end(), resolved, resolved + length);
  return true;
}

bool ResolveFileAlias(const uint8_t* data, size_t size, std::string& path) {
  path.clear();
  if (data == nullptr || size < kHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
  const uint64_t length = GetLittleEndian(data + 20, 4);
  if (length == 0 || length != size - kHeaderSize) return false;
  std::string stored(reinterpret_cast<const char*>(data + kHeaderSize), static_cast<size_t>(length));
  if (stored.find('\0') != std::string::npos || stored[0] != '/') return false;
  const uint64_t device = GetLittleEndian(data + 4, 8);
  const uint64_t inode = GetLittleEndian(data + 12, 8);
  struct stat info {};
  const bool present = stat(stored.c_str(), &info) == 0;
  if (present && static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode) {
    path = std::move(stored);
    return true;
  }
  std::string moved;
  if (FindMoved(stored, device, inode, moved)) {
    path = std::move(moved);
    return true;
  }
  if (!present) return false;
  path = std::move(stored);
  return true;
}

}  // namespace Kestrune::Platform
