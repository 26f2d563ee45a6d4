#include "Foundation/InstallPaths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <optional>

#include "Foundation/Permissions.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/Volumes.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Platform/FileAlias.h"
#include "Platform/Folders.h"
#include "Platform/RootEnvironment.h"
#include "Platform/Unfollowed.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "System/FilePosix.h"

namespace {

constexpr const char* kSystemFolder = "\\System\\";
constexpr const char* kGameKey = "Lands of Farreach";
constexpr const char* kGameApplication = "Lands of Farreach.app";
constexpr const char* kGameLauncher = "Lands of Farreach Launcher.app";
constexpr uint32_t kPathBufferSize = 1024;

std::atomic<FreeSpaceQuery> g_freeSpaceQuery{nullptr};

std::string ToInstaller(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string ToNative(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

void AppendBackslashIfMissing(std::string& text) {
  if (text.empty() || text.back() != '\\') text.push_back('\\');
}

// Applies the "InstallPath" rule: an application bundle stands for the folder that holds it.
std::string FolderOfBundle(std::string path) {
  StripTrailingSeparators(path);
  char folder[kPathBufferSize];
  char name[kPathBufferSize];
  if (!Kestrune::File::SplitPathChecked(path.c_str(), folder, sizeof(folder), name, sizeof(name))) return path;
  if (strcasecmp(Kestrune::File::GetExtension(name), "app") == 0) path = folder;
  return path;
}

struct TreeWalk {
  dev_t device;
  std::vector<std::string>* files;
  std::vector<std::string>* folders;
  std::string base;
};

bool ListEntry(Kestrune::File::EnumerateEntry* entry) {
  TreeWalk* walk = static_cast<TreeWalk*>(entry->context);
  std::string path = walk->base + entry->name;
  if (entry->isDirectory != 0) {
    // Folders mounted from another device (another file system below the tree) are left out.
    struct stat info {};
    if (lstat(ToNative(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != walk->device) return true;
    walk->folders->push_back(std::move(path));
  } else {
    walk->files->push_back(std::move(path));
  }
  return true;
}

bool ListFolderTreeOn(const std::string& folder, dev_t device, std::vector<std::string>& files,
                      std::vector<std::string>& folders, int depth) {
  if (depth < 1) return false;
  std::vector<std::string> localFiles;
  std::vector<std::string> localFolders;
  TreeWalk walk{device, &localFiles, &localFolders, folder};
  AppendBackslashIfMissing(walk.base);
  if (!Kestrune::File::EnumerateDirectory(ToNative(folder).c_str(), &walk, ListEntry, true)) return false;
  files.insert(files.end(), localFiles.begin(), localFiles.end());
  folders.insert(folders.end(), localFolders.begin(), localFolders.end());
  for (const std::string& sub : localFolders) {
    if (!ListFolderTreeOn(sub, device, files, folders, depth - 1)) return false;
  }
  return true;
}

}  // namespace

std::string MakeInstallerPath(const char* path) {
  if (path == nullptr) return std::string();
  const char* name = Kestrune::File::FindFileName(path);
  if (name == path) return std::string();
  return ToInstaller(std::string(path, static_cast<size_t>(name - path)));
}

std::string FindExistingParentFolder(const char* path) {
  if (path == nullptr) return std::string();
  const std::string text(path);
  const uint32_t root = Kestrune::File::GetRootLength(path);
  size_t n = text.size();
  while (root < n) {
    const std::string prefix = text.substr(0, n);
    if (Kestrune::File::IsDirectory(prefix.c_str())) return prefix;
    const char* separator = Kestrune::File::FindLastSeparator(path, static_cast<uint32_t>(n - 1));
    if (separator == nullptr) break;
    n = static_cast<size_t>(separator - path) + 1;
  }
  return text.substr(0, std::min<size_t>(root, text.size()));
}

bool IsPathInFolder(const char* path, const char* folder, bool mustBeLonger) {
  if (path == nullptr || folder == nullptr || *folder == '\0') return false;
  std::string prefix(folder);
  AppendCharIfMissing(prefix, '\\');
  if (strncasecmp(path, prefix.c_str(), prefix.size()) != 0) return false;
  return !mustBeLonger || std::strlen(path) > prefix.size();
}

bool IsPathInSystemFolder(const char* path) { return IsPathInFolder(path, kSystemFolder, false); }

bool IsOnEjectableMediaOrMissing(const std::string& path) {
  const std::string native = ToNative(path);
  return !(Kestrune::File::IsFile(native.c_str()) && !IsPathOnEjectableMedia(native.c_str()));
}

std::string GetInstallPathFromRegistry(const char* key, const char* valueName, uint32_t flags) {
  std::string result;
  uint32_t size = 0;
  if (SRegLoadData(key, valueName, flags, nullptr, 0, &size) && size != 0) {
    std::vector<uint8_t> data(size);
    std::string resolved;
    if (SRegLoadData(key, valueName, flags, data.data(), size, &size) &&
        Kestrune::Platform::ResolveFileAlias(data.data(), size, resolved)) {
      result = ToInstaller(resolved);
    }
  }
  if (result.empty()) {
    char text[kPathBufferSize];
    if (SRegLoadString(key, valueName, flags, text, sizeof(text)) && Kestrune::File::GetPathType(text) != 0) {
      result = ToInstaller(text);
    }
  }
  if (!result.empty() && Kestrune::File::IsDirectory(result.c_str())) AppendBackslashIfMissing(result);
  if (!result.empty() && valueName != nullptr && std::strcmp(valueName, "InstallPath") == 0) {
    result = FolderOfBundle(result);
    AppendBackslashIfMissing(result);
  }
  return result;
}

std::pair<std::string, std::string> SplitRegistryValuePath(const char* text) {
  const std::string whole = text != nullptr ? text : "";
  const size_t cut = whole.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0 || cut + 1 == whole.size()) return {whole, std::string()};
  return {whole.substr(0, cut), whole.substr(cut + 1)};
}

std::string GetInstallPathFromRegistryPath(const char* keyAndValue, uint32_t flags) {
  const auto [key, value] = SplitRegistryValuePath(keyAndValue);
  return GetInstallPathFromRegistry(key.c_str(), value.c_str(), flags);
}

std::string GetArchiveDisplayName(ArchiveHandle archive) {
  if (archive == 0) return "<any>";
  char name[kPathBufferSize];
  if (!SFileGetArchiveName(archive, name, sizeof(name))) return "<unknown>";
  return name;
}

bool ListFolderTree(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders,
                    int depth) {
  if (depth < 1) return false;
  struct stat info {};
  if (stat(ToNative(folder).c_str(), &info) != 0) return false;
  return ListFolderTreeOn(folder, info.st_dev, files, folders, depth);
}

namespace {

// Deletes the files of the extension in the folder held by the descriptor, and in the folders below it
// down to depth levels: each folder is entered through the descriptor of the one above it, never
// through a link, and only when it lies on the same device and is one a root install may change
// (FolderRefusal), so a folder exchanged for a link or for another user's folder is never deleted in.
void DeleteWithExtensionBelow(int folder, dev_t device, const std::string& extension, int depth) {
  DIR* entries = Kestrune::Platform::OpenListing(folder);
  if (entries == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(entries)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(entries);
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      // A file, or a link (removed itself, never followed).
      if (std::strcmp(Kestrune::File::GetExtension(name.c_str()), extension.c_str()) == 0)
        unlinkat(folder, name.c_str(), 0);
      continue;
    }
    if (depth <= 1) continue;
    const int below = Kestrune::Platform::OpenUnfollowed(folder, name.c_str(), O_RDONLY | O_DIRECTORY, &info);
    if (below < 0) continue;
    if (info.st_dev == device && FolderRefusal(info).empty()) DeleteWithExtensionBelow(below, device, extension, depth - 1);
    close(below);
  }
}

}  // namespace

InstallerStatus DeleteFilesWithExtension(const std::string& folder, const std::string& extension, int depth) {
  if (depth < 1) return InstallerStatus();
  std::string root = ToNative(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The folder is reached without following another user's link, and it and every folder on the way
  // must pass the checks an install's folders pass.
  if (!RefusedFolderOnTheWay(root).empty()) return InstallerStatus();
  struct stat info {};
  const int fd = Kestrune::Platform::OpenPathUnfollowed(root, O_RDONLY | O_DIRECTORY, &info);
  if (fd < 0) return InstallerStatus();
  if (FolderRefusal(info).empty()) DeleteWithExtensionBelow(fd, info.st_dev, extension, depth);
  close(fd);
  return InstallerStatus();
}

namespace {

// true when the format's conversions are at most count plain "%s" (and "%%").
bool TakesOnlyStrings(const char* format, int count) {
  if (format == nullptr) return false;
  int seen = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
    } else if (p[1] == 's' && ++seen <= count) {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void SetFreeSpaceQueryForTesting(FreeSpaceQuery query) { g_freeSpaceQuery.store(query); }

InstallerStatus CheckDiskSpace(const char* path, const char* argument, const char* format, uint64_t required) {
  const std::string native = ToNative(path != nullptr ? path : "");
  const std::string folder = FindExistingParentFolder(native.c_str());
  const FreeSpaceQuery query = g_freeSpaceQuery.load();
  const uint64_t free = query != nullptr ? query(folder.c_str()) : Kestrune::File::GetFreeSpace(folder.c_str());
  if (free >= required) return InstallerStatus();
  std::string message;
  if (TakesOnlyStrings(format, 3)) {
    // The format is one of the callers' literals, checked here to take nothing but the three strings
    // passed; the localised text it expands to is checked against it by FormatLocalizedString.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    message = FormatLocalizedString(format, argument != nullptr ? argument : "", FormatByteSize(free, false).c_str(),
                                    FormatByteSize(required, false).c_str());
#pragma GCC diagnostic pop
  } else if (format != nullptr) {
    message = format;
  }
  char shortfall[kPathBufferSize];
  FormatIntoBuffer1024(shortfall, "%lld", static_cast<long long>(required - free));
  return InstallerStatus(StatusError, message, InstallerStatus::Action(kActionDiskSpace, shortfall));
}

namespace {

bool IsFileAt(const std::string& folder, const char* name) {
  return Kestrune::File::IsFile(ToNative(folder + name).c_str());
}

int CountArchives(const std::string& folder) {
  if (IsFileAt(folder, "Data\\tessar.VKA")) {
    if (!IsFileAt(folder, "Data\\tessar-2.VKA")) return 2;
    return IsFileAt(folder, "Data\\tessar-3.VKA") ? 4 : 3;
  }
  return IsFileAt(folder, "Data\\brumil.VKA") ? 4 : 1;
}

// The path with "." and empty components dropped and ".." taken back lexically, then the part of it that
// exists resolved through its links. Empty for a relative path.
std::string CanonicalPlace(const std::string& native) {
  if (native.empty() || native[0] != '/') return std::string();
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < native.size()) {
    const size_t end = native.find('/', at);
    const std::string part = native.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? native.size() : end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // Names in other letter case are the file layer's names of existing items.
  std::string lexical;
  for (const std::string& part : parts) lexical += "/" + part;
  std::string found;
  (void)Kestrune::File::Posix::ResolveCase(lexical.empty() ? "/" : lexical.c_str(), &found, false);
  if (found.size() == lexical.size()) {
    parts.clear();
    for (size_t from = 1; from <= found.size();) {
      const size_t end = std::min(found.find('/', from), found.size());
      if (end > from) parts.push_back(found.substr(from, end - from));
      from = end + 1;
    }
  }
  // The longest existing prefix, resolved; the rest appended as it is.
  size_t existing = parts.size();
  std::string resolved;
  for (;; --existing) {
    std::string prefix = "/";
    for (size_t i = 0; i < existing; ++i) prefix += (i > 0 ? "/" : "") + parts[i];
    char real[PATH_MAX];
    if (realpath(prefix.c_str(), real) != nullptr) {
      resolved = real;
      break;
    }
    if (existing == 0) return std::string();
  }
  for (size_t i = existing; i < parts.size(); ++i) resolved += (resolved == "/" ? "" : "/") + parts[i];
  return resolved;
}

// A candidate of the product data is taken when it is an existing folder the user can write into and
// a place for installs at all. Nothing is made or probed there.
bool IsUsableBase(const std::string& candidate) {
  const std::string native = ToNative(candidate);
  return Kestrune::File::IsDirectory(native.c_str()) && IsWritableFolder(native) &&
         GetInstallPlace(native) == InstallPlace::kOrdinary;
}

std::string FindBaseInstallLocation() {
  InstallerProductData& productData = GetInstallerProductData();
  if (productData.Contains("MacOS_BaseInstallLocation")) {
    const std::string candidate = productData.Expand("{MacOS_BaseInstallLocation}");
    if (IsUsableBase(candidate)) return candidate;
  }
  // An administrator installs for everyone into /opt, a user into a folder of the home's own; it is
  // made when missing (its parent is never made).
  std::string base = geteuid() == 0 ? std::string("/opt")
                                    : Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kHome) + "/Games";
  if (!Kestrune::File::IsDirectory(base.c_str())) (void)mkdir(base.c_str(), 0755);
  base = ToInstaller(base);
  AppendBackslashIfMissing(base);
  return base;
}

}  // namespace

bool IsInSystemTree(const std::string& native) {
  // The trees of the system's own programs, data and state, never a place for a game.
  static const char* const kTrees[] = {"/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
                                       "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
  for (const char* tree : kTrees) {
    const size_t length = strlen(tree);
    if (native.compare(0, length, tree) == 0 && (native.size() == length || native[length] == '/')) return true;
  }
  return false;
}

InstallPlace GetInstallPlace(const std::string& native) {
  const std::string place = CanonicalPlace(native);
  if (place.empty()) return InstallPlace::kOrdinary;
  if (place == "/") return InstallPlace::kFileSystemRoot;
  // The run's home, and the one its environment named (another user's, for a root run started with it).
  const std::string named = Kestrune::Platform::HomeNamedAtStart();
  for (const std::string& home : {Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kHome),
                                  named.empty() || named[0] != '/' ? std::string() : named}) {
    const std::string homeFolder = CanonicalPlace(home);
    if (!homeFolder.empty() && homeFolder != "/" && place == homeFolder) return InstallPlace::kHomeFolder;
  }
  if (IsInSystemTree(place)) return InstallPlace::kSystemFolder;
  return InstallPlace::kOrdinary;
}

bool IsWritableFolder(const std::string& native) {
  const char* folder = native.empty() ? "/" : native.c_str();
  if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) == 0) return true;
  if (!Kestrune::File::Posix::MayDifferInCase(errno)) return false;
  std::string found;
  return Kestrune::File::Posix::ResolveCase(folder, &found, false) &&
         faccessat(AT_FDCWD, found.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// 0 until the first call has probed. Only the engine thread calls it.
static int gBaseDataArchiveCount = 0;

int CountBaseDataArchives(const char* installFolder) {
  if (gBaseDataArchiveCount == 0) gBaseDataArchiveCount = CountArchives(installFolder != nullptr ? installFolder : "");
  return gBaseDataArchiveCount;
}

void ResetBaseDataArchiveCountForTesting() { gBaseDataArchiveCount = 0; }

// Found once per run (the product data is loaded by then); a test process starts many runs.
static std::mutex gBaseInstallLocationMutex;
static std::optional<std::string> gBaseInstallLocation;

std::string GetBaseInstallLocation() {
  std::lock_guard<std::mutex> lock(gBaseInstallLocationMutex);
  if (!gBaseInstallLocation) gBaseInstallLocation = FindBaseInstallLocation();
  return *gBaseInstallLocation;
}

void ResetBaseInstallLocationForTesting() {
  std::lock_guard<std::mutex> lock(gBaseInstallLocationMutex);
  gBaseInstallLocation.reset();
}

std::string GetDefaultInstallLocation() {
  std::string location = GetBaseInstallLocation();
  const std::string append = GetInstallerProductData().Expand("{AppendToInstallLocation}");
  if (!append.empty()) {
    location += ToInstaller(append);
    AppendBackslashIfMissing(location);
  }
  return location;
}

void ReplaceFileExtension(std::string& path, const char* oldExtension, const char* newExtension) {
  if (oldExtension == nullptr || newExtension == nullptr) return;
  const char* extension = Kestrune::File::GetExtension(path.c_str());
  if (strcasecmp(extension, oldExtension) != 0) return;
  path.replace(static_cast<size_t>(extension - path.c_str()), std::string::npos, newExtension);
}

const char* GetGameApplicationName() { return kGameApplication; }

bool StoreGameInstallPath(const std::string& installFolder) {
  if (!SRegSaveAlias(kGameKey, "InstallPath", kSRegFlagLocalMachine, installFolder.c_str())) return false;
  SRegSaveAlias(kGameKey, "GamePath", kSRegFlagLocalMachine, (installFolder + kGameLauncher).c_str());
  SRegFlush();
  return true;
}
