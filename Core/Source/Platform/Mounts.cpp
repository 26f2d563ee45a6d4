#include "Platform/Mounts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace Kestrune::Platform {

namespace {

std::mutex gPathMutex;
std::string gTablePath;  // empty: the process's own table

// Mount points in the table escape space, tab, newline and backslash as three octal digits.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// True when mount is path or a leading run of whole components of it.
bool Holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return true;
  if (path.size() < mount.size() || path.compare(0, mount.size(), mount) != 0) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

void SetMountTablePath(const char* path) {
  std::lock_guard<std::mutex> lock(gPathMutex);
  gTablePath = path ? path : "";
}

bool FindMountPoint(const char* path, std::string* mountPoint) {
  if (!path || path[0] != '/') return false;
  std::string table;
  {
    std::lock_guard<std::mutex> lock(gPathMutex);
    table = gTablePath.empty() ? "/proc/self/mountinfo" : gTablePath;
  }
  FILE* in = fopen(table.c_str(), "re");
  if (!in) return false;
  std::string_view wanted(path);
  while (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
  bool found = false;
  std::string best;
  char* line = nullptr;
  size_t capacity = 0;
  // Each line: mount id, parent id, major:minor, root, mount point, options, ... The fifth field is
  // the mount point.
  while (getline(&line, &capacity, in) > 0) {
    std::string_view rest(line);
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const size_t end = rest.find_first_of(" \n");
      field = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (field.empty() || field.front() != '/') continue;
    std::string mount = Unescape(field);
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    if (Holds(mount, wanted) && (!found || mount.size() >= best.size())) {
      best = std::move(mount);
      found = true;
    }
  }
  free(line);
  fclose(in);
  if (found) *mountPoint = std::move(best);
  return found;
}

}  // namespace Kestrune::Platform
