#include "Platform/Folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/StandardError.h"
#include "Platform/Unfollowed.h"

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

// The home of the password database's entry for the effective user.
std::string DatabaseHome() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return StripTrailing(found->pw_dir);
  return {};
}

// Why a folder on the way to path (itself included, where it exists) is not root's own: empty when each
// one from "/" down belongs to root and nobody else may write it (a sticky folder such as /tmp excepted,
// where nobody else may rename what root has there), and every link on the way is one nobody else can
// have made or change. A missing rest of the path is root's to make (a file in the way makes it fail).
std::string NotRootsOwn(const std::string& path) {
  struct stat info {};
  int current = OpenUnfollowed(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, &info);
  if (current < 0) return "\"/\" cannot be opened";
  std::string reached;
  std::string why;
  for (size_t at = 1; why.empty(); ) {
    const auto judge = [&](const std::string& where) {
      if (info.st_uid != 0) {
        why = "\"" + where + "\" belongs to user " + std::to_string(info.st_uid);
      } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        why = "\"" + where + "\" may be written by other users";
      }
    };
    judge(reached.empty() ? "/" : reached);
    if (!why.empty() || at >= path.size()) break;
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    reached += "/" + name;
    if (name == "..") {
      why = "\"" + reached + "\" climbs with \"..\"";
      break;
    }
    int next = OpenUnfollowed(current, name.c_str(), O_RDONLY | O_DIRECTORY, &info);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (fstatat(current, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        if (!IsTrustedLinkAt(current, name.c_str()) || link.st_uid != 0) {
          why = "\"" + reached + "\" is a symbolic link another user may have made or may change";
          break;
        }
        next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next >= 0 && fstat(next, &info) != 0) {
          close(next);
          next = -1;
        }
      }
    }
    // A missing rest, or a file in the way, is nothing that another user can have put there for root.
    if (next < 0) {
      if (errno != ENOENT && errno != ENOTDIR) why = "\"" + reached + "\" cannot be opened";
      break;
    }
    close(current);
    current = next;
  }
  close(current);
  return why;
}

// The variables that place a user's folders.
constexpr const char* kFolderVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                            "XDG_DESKTOP_DIR"};

}  // namespace

// Whether the folders come from the environment. A run whose effective user is root takes them from
// there only when $HOME, every XDG folder it names and the defaults below $HOME are root's own
// (NotRootsOwn): a root run that kept another user's environment (sudo -E, su without "-") would
// otherwise write its logs and temporary data where that user points. Else root's home from the
// password database holds them, and the standard error says so once.
bool FoldersFromEnvironment() {
  if (geteuid() != 0) return true;
  std::string refused;
  const std::string home = AbsoluteEnv("HOME");
  std::vector<std::pair<const char*, std::string>> places;
  for (const char* variable : kFolderVariables) places.emplace_back(variable, AbsoluteEnv(variable));
  if (!home.empty()) {
    places.emplace_back("HOME", home + "/.config");
    places.emplace_back("HOME", home + "/.local/state");
    places.emplace_back("HOME", home + "/.local/share");
  }
  for (const auto& [variable, path] : places) {
    if (path.empty()) continue;
    const std::string why = NotRootsOwn(path);
    if (why.empty()) continue;
    refused = std::string(variable) + " (" + why + ")";
    break;
  }
  if (refused.empty()) return true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    const std::string own = DatabaseHome();
    Kestrune::Platform::PrintStandardError(
        "installer: running as root, the per-user folders are taken from root's home \"%s\", not from %s\n",
        own.c_str(), refused.c_str());
  }
  return false;
}

// Root's home from the password database, when it is root's own; empty otherwise.
std::string TrustedDatabaseHome() {
  const std::string home = DatabaseHome();
  return !home.empty() && NotRootsOwn(home).empty() ? home : std::string();
}

std::string NotRootsOwnFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return "\"" + path + "\" is not an absolute path";
  return NotRootsOwn(path);
}

namespace {

std::string Home() {
  if (!FoldersFromEnvironment()) return TrustedDatabaseHome();
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return StripTrailing(home);
  home = DatabaseHome();
  return geteuid() != 0 || NotRootsOwn(home).empty() ? home : std::string();
}

std::string Base(const char* variable, const char* fallback) {
  std::string value = FoldersFromEnvironment() ? AbsoluteEnv(variable) : std::string();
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
      std::string desktop = FoldersFromEnvironment() ? AbsoluteEnv("XDG_DESKTOP_DIR") : std::string();
      if (!desktop.empty()) return StripTrailing(desktop);
      std::string home = Home();
      desktop = DesktopFromUserDirs(GetFolder(Folder::kConfig), home);
      if (!desktop.empty()) return desktop;
      return home.empty() ? std::string() : home + "/Desktop";
    }
  }
  return {};
}

std::string NotRootsOwnFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return "\"" + path + "\" is not an absolute path";
  const size_t cut = path.find_last_of('/');
  std::string why = NotRootsOwn(cut == 0 ? std::string("/") : path.substr(0, cut));
  if (!why.empty()) return why;
  struct stat info {};
  const int fd = OpenPathUnfollowed(path, O_RDONLY, &info);
  if (fd < 0) return errno == ENOENT ? std::string() : "\"" + path + "\" is " + OpenFailureReason(errno);
  close(fd);
  if (!S_ISREG(info.st_mode)) return "\"" + path + "\" is not a regular file";
  if (info.st_uid != 0) return "\"" + path + "\" belongs to user " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "\"" + path + "\" may be written by other users";
  return std::string();
}

std::string GetOrCreateFolder(Folder folder) {
  std::string path = GetFolder(folder);
  if (path.empty() || !MakeFolders(path)) return {};
  return path;
}

}  // namespace Kestrune::Platform
