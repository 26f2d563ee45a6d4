#include "Engine/StreamedDataFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <mutex>
#include <vector>

#include "Engine/InstallerData.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Hash.h"
#include "Platform/Unfollowed.h"

namespace {

constexpr const char* kPrefix = "Kestrune Installer Streamed Data - ";

std::mutex gMutex;
std::string* gFolder = nullptr;
int gRoot = -1;  // the user's folder of temporary data folders, which holds this one
int gLock = -1;  // held for the process's life: the folder is in use
std::string* gName = nullptr;
std::atomic<bool> gRemoveAtExit{false};
std::atomic<bool> gKept{false};  // a stopped run keeps the folder for the next start

// The bytes the regular files below the folder fd take on the disk (its data files are sparse until
// their blocks come). Links are not followed.
uint64_t BytesOnDisk(int fd, int depth) {
  DIR* listing = Kestrune::Platform::OpenListing(fd);
  if (listing == nullptr) return 0;
  uint64_t bytes = 0;
  while (const dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat info {};
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      bytes += static_cast<uint64_t>(info.st_blocks) * 512;
    } else if (S_ISDIR(info.st_mode) && depth < 16) {
      const int below = Kestrune::Platform::OpenUnfollowed(fd, entry->d_name, O_RDONLY | O_DIRECTORY, &info);
      if (below >= 0) {
        bytes += BytesOnDisk(below, depth + 1);
        close(below);
      }
    }
  }
  closedir(listing);
  return bytes;
}

// A folder of this user below root, not a link, that nobody else may enter and whose lock nobody
// holds: its descriptor, locked (*info its identity); -1 otherwise.
int LockOwnFolder(int root, const char* name, struct stat* info) {
  const int fd = Kestrune::Platform::OpenUnfollowed(root, name, O_RDONLY | O_DIRECTORY, info);
  if (fd < 0) return -1;
  if (info->st_uid != geteuid() || (info->st_mode & 077) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The streamed data folders of other media that no process holds: a killed run's copies that the
// next start of this medium will not take up. Everything goes through the root's descriptor; links
// inside are removed, never followed.
void RemoveOtherStaleFolders(int root, const std::string& own) {
  DIR* folder = Kestrune::Platform::OpenListing(root);
  if (folder == nullptr) return;
  std::vector<std::pair<std::string, struct stat>> stale;
  while (const dirent* entry = readdir(folder)) {
    if (strncmp(entry->d_name, kPrefix, strlen(kPrefix)) != 0 || own == entry->d_name) continue;
    struct stat info {};
    const int fd = LockOwnFolder(root, entry->d_name, &info);
    if (fd < 0) continue;
    stale.emplace_back(entry->d_name, info);
    close(fd);
  }
  closedir(folder);
  for (const auto& [name, info] : stale) Kestrune::Platform::RemoveTreeAt(root, name.c_str(), &info);
}

std::string MakeFolder(const std::string& sourcePath) {
  if (sourcePath.empty()) return std::string();
  std::string rootPath;
  const int root = OpenUserTemporaryRootFolder(&rootPath);
  if (root < 0) return std::string();
  uint8_t digest[16];
  Kestrune::Hash::MD5(digest, sourcePath.data(), static_cast<uint32_t>(sourcePath.size()));
  char hex[33];
  if (!Kestrune::Util::DigestToHex(digest, hex, sizeof hex)) {
    close(root);
    return std::string();
  }
  const std::string name = std::string(kPrefix) + hex;
  // One lock of the root around the look at the others and the making of this one, as the temporary
  // data folders are made.
  while (flock(root, LOCK_EX) != 0 && errno == EINTR) {
  }
  RemoveOtherStaleFolders(root, name);
  struct stat info {};
  if (mkdirat(root, name.c_str(), 0700) == 0 || errno == EEXIST) gLock = LockOwnFolder(root, name.c_str(), &info);
  if (gLock < 0) {
    close(root);
    return std::string();
  }
  flock(root, LOCK_UN);
  gRoot = root;
  gName = new std::string(name);
  return ToInstallerPath(rootPath + "/" + name) + "\\";
}

}  // namespace

void RemoveStreamedDataFolderAtExit() { gRemoveAtExit.store(true); }

void RemoveStreamedDataFolderIfAsked() {
  if (!gRemoveAtExit.exchange(false) || gKept.load()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  struct stat info {};
  if (gRoot < 0 || gName == nullptr || gLock < 0 || fstat(gLock, &info) != 0) return;
  Kestrune::Platform::RemoveTreeAt(gRoot, gName->c_str(), &info);
}

uint64_t KeepStreamedDataFolder() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRoot < 0 || gName == nullptr || gLock < 0) return 0;
  const uint64_t bytes = BytesOnDisk(gLock, 0);
  if (bytes > 0) gKept.store(true);
  return bytes;
}

std::string StreamedDataFolderForMessages() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gFolder == nullptr || gFolder->empty()) return std::string();
  std::string native = ToNativePath(*gFolder);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

const std::string& GetStreamedDataFolder(const std::string& sourcePath) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gFolder == nullptr) gFolder = new std::string(MakeFolder(sourcePath));
  return *gFolder;
}

void SetStreamedDataFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gFolder == nullptr) {
    gFolder = new std::string(folder);
  } else {
    *gFolder = folder;
  }
}
