#include "Platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kestrune::Platform {

namespace {

// An environment value counts only when it is an absolute path.
std::string AbsoluteEnv(const char* name) {
  const char* value = getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

std::string StripTrailing(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Home() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return StripTrailing(home);
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return StripTrailing(found->pw_dir);
  return {};
}

std::string Base(const char* variable, const char* fallback) {
  std::string value = AbsoluteEnv(variable);
  if (!value.empty()) return StripTrailing(value);
  std::string home = Home();
  return home.empty() ? std::string() : home + fallback;
}

// XDG_DESKTOP_DIR="$HOME/Desktop" or XDG_DESKTOP_DIR="/abs/path" from user-dirs.dirs.
std::string DesktopFromUserDirs(const std::string& configHome, const std::string& home) {
  if (configHome.empty()) return {};
  FILE* f = fopen((configHome + "/user-dirs.dirs").c_str(), "re");
  if (!f) return {};
  std::string result;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    const char* p = line + strspn(line, " \t");
    static const char kKey[] = "XDG_DESKTOP_DIR=\"";
    if (strncmp(p, kKey, sizeof kKey - 1) != 0) continue;
    p += sizeof kKey - 1;
    const char* end = strchr(p, '"');
    if (!end) continue;
    std::string value(p, static_cast<size_t>(end - p));
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      value = home.empty() ? std::string() : home + value.substr(5);
    if (!value.empty() && value[0] == '/') result = StripTrailing(value);
  }
  fclose(f);
  return result;
}

bool MakeFolders(const std::string& path) {
  std::string partial;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    partial = path.substr(0, i);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string GetFolder(Folder folder) {
  switch (folder) {
    case Folder::kHome:
      return Home();
    case Folder::kConfig:
      return Base("XDG_CONFIG_HOME", "/.config");
    case Folder::kState:
      return Base("XDG_STATE_HOME", "/.local/state");
    case Folder::kData:
      return Base("XDG_DATA_HOME", "/.local/share");
    case Folder::kDesktop: {
      std::string desktop = AbsoluteEnv("XDG_DESKTOP_DIR");
      if (!desktop.empty()) return StripTrailing(desktop);
      std::string home = Home();
      desktop = DesktopFromUserDirs(GetFolder(Folder::kConfig), home);
      if (!desktop.empty()) return desktop;
      return home.empty() ? std::string() : home + "/Desktop";
    }
  }
  return {};
}

std::string GetOrCreateFolder(Folder folder) {
  std::string path = GetFolder(folder);
  if (path.empty() || !MakeFolders(path)) return {};
  return path;
}

}  // namespace Kestrune::Platform
