#include "Engine/StreamedDataFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Engine/InstallerData.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Hash.h"

namespace {

constexpr const char* kPrefix = "Kestrune Installer Streamed Data - ";

std::mutex gMutex;
std::string* gFolder = nullptr;
int gLock = -1;  // held for the process's life: the folder is in use

// A folder of this user, not a link, whose lock nobody holds: its descriptor, locked; -1 otherwise.
int LockOwnFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
      flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The streamed data folders of other media that no process holds: a killed run's copies that the
// next start of this medium will not take up. Links inside are removed, never followed.
void RemoveOtherStaleFolders(const std::string& root, const std::string& own) {
  DIR* folder = opendir(root.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(folder)) {
    if (strncmp(entry->d_name, kPrefix, strlen(kPrefix)) != 0) continue;
    const std::string path = root + "/" + entry->d_name;
    if (path == own) continue;
    const int fd = LockOwnFolder(path);
    if (fd < 0) continue;
    stale.push_back(path);
    close(fd);
  }
  closedir(folder);
  for (const std::string& path : stale) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

std::string MakeFolder(const std::string& sourcePath) {
  const std::string root = GetUserTemporaryRoot();
  if (root.empty() || sourcePath.empty()) return std::string();
  uint8_t digest[16];
  Kestrune::Hash::MD5(digest, sourcePath.data(), static_cast<uint32_t>(sourcePath.size()));
  char hex[33];
  if (!Kestrune::Util::DigestToHex(digest, hex, sizeof hex)) return std::string();
  const std::string folder = root + "/" + kPrefix + hex;
  // One lock of the root around the look at the others and the making of this one, as the temporary
  // data folders are made.
  const int rootLock = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootLock >= 0) {
    while (flock(rootLock, LOCK_EX) != 0 && errno == EINTR) {
    }
    RemoveOtherStaleFolders(root, folder);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (rootLock >= 0) close(rootLock);
    return std::string();
  }
  gLock = LockOwnFolder(folder);
  if (rootLock >= 0) close(rootLock);
  if (gLock < 0) return std::string();
  return ToInstallerPath(folder) + "\\";
}

}  // namespace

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
