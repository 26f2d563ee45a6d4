// Helpers of the conflict manager tests: a temporary folder tree, snapshots of a tree, and a disk that
// counts its changing steps and can fail one of them or end the process at it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <string>

#include "Operations/ConflictManagerDisk.h"

namespace ConflictTest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/kestrune-conflict-XXXXXX";
    const char* made = mkdtemp(pattern);
    root_ = made ? made : "";
  }
  ~TempTree() { RemoveAll(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void WriteFile(const std::string& relative, const std::string& contents) const {
    const std::string path = Path(relative);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const ssize_t written = write(fd, contents.data(), contents.size());
    (void)written;
    close(fd);
  }
  void MakeFolder(const std::string& relative) const { mkdir(Path(relative).c_str(), 0755); }
  bool Exists(const std::string& relative) const {
    struct stat st;
    return lstat(Path(relative).c_str(), &st) == 0;
  }
  std::string Read(const std::string& relative) const {
    std::string out;
    const int fd = open(Path(relative).c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    close(fd);
    return out;
  }

  // Every object below the root: relative path -> "D" for a folder, "L:<target>" for a link, or the
  // file's contents.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    Walk(root_, "", out);
    return out;
  }

  static void RemoveAll(const std::string& path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      chmod(path.c_str(), 0755);
      if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
          const std::string name = entry->d_name;
          if (name == "." || name == "..") continue;
          RemoveAll(path + "/" + name);
        }
        closedir(dir);
      }
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

 private:
  static void Walk(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = folder + "/" + name;
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      struct stat st;
      if (lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        out[relative] = "D";
        Walk(full, relative, out);
      } else if (S_ISLNK(st.st_mode)) {
        char target[1024];
        const ssize_t n = readlink(full.c_str(), target, sizeof target - 1);
        out[relative] = "L:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
      } else {
        const int fd = open(full.c_str(), O_RDONLY);
        std::string contents;
        char buffer[4096];
        ssize_t got;
        while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) contents.append(buffer, static_cast<size_t>(got));
        if (fd >= 0) close(fd);
        out[relative] = contents;
      }
    }
    closedir(dir);
  }

  std::string root_;
};

// The POSIX disk with a counter on every step that changes the disk. When the counter reaches
// failAt the step fails without touching the disk, and so does every later try of the same step (the
// same operation on the same paths), as with a file that stays busy; when it reaches crashAt, onCrash
// runs first (a child process ends itself there). The clock is a counter too, advanced by Sleep.
class CountingDisk : public ConflictManagerDisk {
 public:
  int steps = 0;
  // Every step, in order.
  std::vector<std::string> log;
  int failAt = -1;
  // Only the step failAt fails, not the later tries of the same step (a passing fault).
  bool failOnce = false;
  // Once a sync has failed, every later sync fails too, whatever folders it names (a disk whose
  // write-back keeps failing).
  bool syncsKeepFailing = false;
  int crashAt = -1;
  std::function<void()> onCrash;
  uint32_t now = 0;
  uint32_t slept = 0;
  // Paths whose deletion (or move away) fails every time, as when another program holds them.
  std::function<bool(const std::string&)> refuse;
  // The object whose own syncs fail with EIO, as a disk reports a write-back error: the object at path
  // now (whatever its names later), its syncs from the from-th (counted from 0), count of them.
  void FailSyncsOf(const std::string& path, int from = 0, int count = 1 << 30) {
    struct stat info;
    std::lock_guard<std::mutex> lock(syncMutex_);
    failingSync_ = lstat(path.c_str(), &info) == 0 ? std::make_pair(info.st_dev, info.st_ino) : Inode{};
    failSyncsFrom_ = from;
    failSyncsTo_ = from + count;
  }
  // Whether the object at path (by its identity now) was synced by itself, and how many syncs of a
  // whole file system there were.
  bool WasSynced(const std::string& path) {
    struct stat info;
    std::lock_guard<std::mutex> lock(syncMutex_);
    return lstat(path.c_str(), &info) == 0 && syncs_.count({info.st_dev, info.st_ino}) != 0;
  }
  int FileSystemSyncs() {
    std::lock_guard<std::mutex> lock(syncMutex_);
    return fileSystemSyncs_;
  }

  Result CreateEmptyFile(const std::string& path) override {
    if (!Step("create " + path)) return kFailed;
    return Posix().CreateEmptyFile(path);
  }
  Result CreateFolder(const std::string& path, bool grantEveryone) override {
    if (!Step("mkdir " + path)) return kFailed;
    return Posix().CreateFolder(path, grantEveryone);
  }
  bool DeleteFile(const std::string& path) override {
    if (refuse && refuse(path)) return false;
    return Step("delete " + path) && Posix().DeleteFile(path);
  }
  bool RemoveFolder(const std::string& path) override {
    if (refuse && refuse(path)) return false;
    return Step("rmdir " + path) && Posix().RemoveFolder(path);
  }
  Result Move(const std::string& from, const std::string& to) override {
    if (refuse && refuse(from)) return kFailed;
    if (!Step("move " + from + " " + to)) return kFailed;
    return Posix().Move(from, to);
  }
  bool WriteFileDurably(const std::string& path, const std::string& contents, bool* replaced) override {
    if (replaced != nullptr) *replaced = false;
    return Step("write " + path) && Posix().WriteFileDurably(path, contents, replaced);
  }
  bool SyncFileSystems(const std::vector<std::string>& folders, std::string* failed) override {
    std::string what = "sync";
    for (const std::string& folder : folders) what += " " + folder;
    if (!Step(what) || (syncsKeepFailing && syncFailed_)) {
      syncFailed_ = true;
      if (failed != nullptr) *failed = folders.empty() ? std::string() : folders.front();
      return false;
    }
    return ConflictManagerDisk::SyncFileSystems(folders, failed);
  }
  // Stops failing.
  void Heal() {
    failAt = -1;
    failing.clear();
  }
  uint32_t GetMilliseconds() override { return now; }
  void Sleep(uint32_t milliseconds) override {
    now += milliseconds;
    slept += milliseconds;
  }

 private:
  bool Step(const std::string& what) {
    const int step = steps++;
    log.push_back(what);
    if (step == crashAt && onCrash) onCrash();
    if (step == failAt && failOnce) return false;
    if (step == failAt) failing = what;
    return failing.empty() || what != failing;
  }

  bool SyncDescriptor(int fd, bool fileSystem) override {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    {
      std::lock_guard<std::mutex> lock(syncMutex_);
      const Inode inode{info.st_dev, info.st_ino};
      if (fileSystem) {
        ++fileSystemSyncs_;
      } else if (const int tried = syncs_[inode]++;
                 inode == failingSync_ && tried >= failSyncsFrom_ && tried < failSyncsTo_) {
        errno = EIO;
        return false;
      }
    }
    return ConflictManagerDisk::SyncDescriptor(fd, fileSystem);
  }

  std::string failing;
  bool syncFailed_ = false;
  using Inode = std::pair<dev_t, ino_t>;
  std::mutex syncMutex_;
  Inode failingSync_{};
  int failSyncsFrom_ = 0;
  int failSyncsTo_ = 0;
  std::map<Inode, int> syncs_;  // tries of each object's own sync
  int fileSystemSyncs_ = 0;
};

}  // namespace ConflictTest
