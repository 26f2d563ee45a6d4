/*
 * Opens, makes, judges and deletes file-system objects by stepping from one folder descriptor to
 * the next, so a name is looked up in a folder already held open. OpenShown does the opening for
 * both the link-refusing and the link-following variant. The two path walks, OpenPathUnfollowed
 * and OpenOrMakeFolderPath, keep one current descriptor, replace it by its child's and ask
 * IsTrustedLinkAt before they go through a link. RemoveTreeAt and EmptyFolder call each other to
 * take a tree down. UntrustedReason and FolderRefusal judge a status the caller already took.
 * Failures travel in errno, so it is saved around calls such as close.
 */
#include "Platform/Unfollowed.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Kestrune::Platform {

DIR* OpenListing(int folder) {
  // Opening "." gives the listing a read position of its own; a dup of the descriptor would share
  // the caller's. Once fdopendir succeeds, the stream owns the descriptor and closedir closes it.
  const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return nullptr;
  DIR* entries = fdopendir(listed);
  if (entries == nullptr) close(listed);
  return entries;
}

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an object of unknown type";
}

bool OwnedByUserOrRoot(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

// Only A to Z are folded; other bytes, such as those of accented UTF-8 letters, must be equal. The
// loop ends at the shorter string's end, so the last comparison rejects a mere prefix: "Data"
// against "dataX" compares '\0' with 'X'.
bool SameIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// The name in the folder that matches name ignoring ASCII case; false when there is none.
bool FindIgnoringCase(int folder, const std::string& name, std::string& match) {
  DIR* entries = OpenListing(folder);
  if (entries == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(entries)) {
    // When several entries differ only in case, the first one that readdir happens to deliver
    // wins.
    if (SameIgnoringAsciiCase(entry->d_name, name.c_str())) {
      match = entry->d_name;
      found = true;
      break;
    }
  }
  closedir(entries);
  return found;
}

// openat with the flags given, non-blocking until the descriptor shows a regular file or folder (a FIFO
// or device never blocks the open), its status into info.
int OpenShown(int folder, const char* name, int flags, mode_t mode, struct stat* info) {
  int fd = -1;
  do {
    fd = openat(folder, name, flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    // close may overwrite errno, and the caller needs the reason fstat failed.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // Objects of other kinds, such as FIFOs and devices, keep O_NONBLOCK on the returned descriptor.
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  }
  if (info != nullptr) *info = status;
  return fd;
}

// openat through a link at name.
int OpenFollowed(int folder, const char* name, int flags, struct stat* info) {
  // Leaves out O_NOFOLLOW, so callers ask IsTrustedLinkAt first. The creation mode is 0 because no
  // caller passes O_CREAT here.
  return OpenShown(folder, name, flags, 0, info);
}

}  // namespace

// The link is examined itself, not its target, and the folder through its descriptor. The sticky
// bit does not help here: a link in a folder of mode 1777 or 0775 fails, one in a folder of mode
// 0755 can pass.
bool IsTrustedLinkAt(int folder, const char* name) {
  struct stat link {}, holder {};
  return fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) && OwnedByUserOrRoot(link) &&
         fstat(folder, &holder) == 0 && S_ISDIR(holder.st_mode) && OwnedByUserOrRoot(holder) &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int OpenPathUnfollowed(const std::string& path, int flags, struct stat* info, std::string* refusedLink, mode_t mode) {
  if (refusedLink != nullptr) refusedLink->clear();
  std::vector<std::string> components;
  // Splits the whole path before anything is opened, so a ".." anywhere fails with no folder
  // visited. Empty and "." parts drop out: "/a//./b" gives "a" and "b".
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(at, end - at);
    if (component == "..") {
      errno = EINVAL;
      return -1;
    }
    if (!component.empty() && component != ".") components.push_back(component);
    at = end + 1;
  }
  if (components.empty()) {
    errno = ENOENT;
    return -1;
  }
  const bool rooted = path[0] == '/';
  int current = OpenUnfollowed(AT_FDCWD, rooted ? "/" : ".", O_RDONLY | O_DIRECTORY, nullptr);
  if (current < 0) return -1;
  // Spells the path walked so far for refusedLink: "/a" for a rooted path, "./a" for a relative
  // one.
  std::string reached = rooted ? "" : ".";
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const int how = last ? flags : O_RDONLY | O_DIRECTORY;
    struct stat* status = last ? info : nullptr;
    std::string name = components[i];
    // A creation of the last name looks for it in other letter case first, as the file layer does.
    const int firstTry = last ? how & ~O_CREAT : how;
    int fd = OpenUnfollowed(current, name.c_str(), firstTry, status);
    std::string match;
    if (fd < 0 && errno == ENOENT) {
      // With "data" on disk and "Data" asked for, the walk goes on with "data", and reached shows
      // that spelling. Only when no other spelling exists is the name created, and only if the
      // flags ask for it.
      if (FindIgnoringCase(current, name, match) && match != name) {
        name = match;
        fd = OpenUnfollowed(current, name.c_str(), firstTry, status);
      } else if (firstTry != how) {
        fd = OpenUnfollowed(current, name.c_str(), how, status, mode);
      } else {
        // The folder search may have changed errno, so the result of the first open is put back.
        errno = ENOENT;
      }
    }
    reached += "/" + name;
    // A link refused by O_NOFOLLOW can show as ELOOP or, together with O_DIRECTORY, as ENOTDIR. A
    // plain file in a folder's place gives ENOTDIR too, so the object is looked at to tell them
    // apart: a refused link is reported as ELOOP, while anything else keeps the open's own error.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      const int openError = errno;
      struct stat object {};
      // What is created is never created through a link.
      if ((how & O_CREAT) == 0 && IsTrustedLinkAt(current, name.c_str())) {
        fd = OpenFollowed(current, name.c_str(), how, status);
      } else if (fstatat(current, name.c_str(), &object, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(object.st_mode)) {
        if (refusedLink != nullptr) *refusedLink = reached;
        errno = ELOOP;
      } else {
        errno = openError;
      }
    }
    // The parent is closed on success and failure alike, after its child was opened through it, so
    // the walk holds no more than the current descriptor between steps.
    const int error = errno;
    close(current);
    if (fd < 0) {
      errno = error;
      return -1;
    }
    current = fd;
  }
  return current;
}

int OpenUnfollowed(int folder, const char* name, int flags, struct stat* info, mode_t mode) {
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  // O_NOFOLLOW covers only the last component of name; links in earlier components would be
  // followed. That is why the path walks pass a single component at a time.
  return OpenShown(folder, name, flags | O_NOFOLLOW, mode, info);
}

int OpenOrMakeFolder(int folder, const char* name, mode_t mode, struct stat* info, bool* made) {
  if (made != nullptr) *made = false;
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  // EEXIST is no failure: the folder may have been there before or been made by another process
  // meanwhile, and the open decides whether it is a folder. *made stays true even when that open
  // then fails.
  if (mkdirat(folder, name, mode) == 0) {
    if (made != nullptr) *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  // mkdirat never follows a link at name, and the open below refuses one: a link planted there is
  // never entered.
  return OpenUnfollowed(folder, name, O_RDONLY | O_DIRECTORY, info);
}

int OpenOrMakeFolderPath(const std::string& path, mode_t mode, struct stat* info) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  struct stat reached {};
  int current = OpenUnfollowed(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, &reached);
  const bool root = geteuid() == 0;
  // The check for root stands before the end test, so "/" and the last folder are judged as well
  // as those between. For "/opt/app" it runs on "/", "/opt" and "/opt/app". A root-owned folder of
  // mode 1777 passes, one of mode 0775 does not.
  for (size_t at = 1; current >= 0;) {
    // Root's own: a folder of root's that nobody else may write, or may only add names to (sticky).
    if (root && (reached.st_uid != 0 || ((reached.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (reached.st_mode & S_ISVTX) == 0))) {
      close(current);
      errno = EACCES;
      return -1;
    }
    if (at >= path.size()) break;
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    int next = -1;
    if (name == "..") {
      // Leaves next at -1, so the code below closes the current folder and the loop ends. Folders
      // made for earlier components stay.
      errno = EINVAL;
    } else {
      next = OpenOrMakeFolder(current, name.c_str(), mode, &reached);
      // Following the link refills reached from its target, so the next round judges the folder
      // the link leads to, not the link.
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR) && IsTrustedLinkAt(current, name.c_str()))
        next = OpenFollowed(current, name.c_str(), O_RDONLY | O_DIRECTORY, &reached);
    }
    const int error = errno;
    close(current);
    errno = error;
    current = next;
  }
  if (current >= 0 && info != nullptr) *info = reached;
  return current;
}

// Reports the first failed check in the order below: with both write checks asked for, mode 0666
// gives "writable by its group". Asking for a regular file and a folder together can never pass.
std::string UntrustedReason(const struct stat& info, unsigned checks) {
  if ((checks & kTrustRegularFile) != 0 && !S_ISREG(info.st_mode)) return std::string(KindOf(info.st_mode)) + ", not a regular file";
  if ((checks & kTrustFolder) != 0 && !S_ISDIR(info.st_mode)) return std::string(KindOf(info.st_mode)) + ", not a folder";
  if ((checks & kTrustOwnedByUserOrRoot) != 0 && info.st_uid != geteuid() && info.st_uid != 0) {
    return "owned by user " + std::to_string(info.st_uid);
  }
  if ((checks & kTrustNotGroupWritable) != 0 && (info.st_mode & S_IWGRP) != 0) return "writable by its group";
  if ((checks & kTrustNotOthersWritable) != 0 && (info.st_mode & S_IWOTH) != 0) return "writable by others";
  return std::string();
}

namespace {

bool IsOwnersGroup(const struct stat& info) {
  char buffer[4096];
  passwd entry {};
  passwd* found = nullptr;
  // A user without an entry, or an entry too large for the buffer, counts as no match, so
  // FolderRefusal then treats the group as a shared one.
  return getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
         found->pw_gid == info.st_gid;
}

// Removes everything inside the folder descriptor (which stays the caller's); false when something stayed.
bool EmptyFolder(int folder) {
  DIR* entries = OpenListing(folder);
  if (entries == nullptr) return false;
  // Names are gathered before anything is removed, because deleting entries during readdir can
  // disturb the listing.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(entries)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(entries);
  bool ok = true;
  for (const std::string& name : names) {
    // Without AT_REMOVEDIR this removes files and links but fails on a folder, which RemoveTreeAt
    // then takes. An entry that has vanished meanwhile counts as removed.
    if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // The call stands before "&& ok" so that the remaining entries are still tried after one has
    // failed.
    ok = RemoveTreeAt(folder, name.c_str()) && ok;
  }
  return ok;
}

}  // namespace

std::string FolderRefusal(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return "belongs to another user (user " + std::to_string(info.st_uid) + ")";
  }
  // The sticky bit lifts both write refusals, set-group-id only the group one: 1777 and 2775 pass,
  // 0777 is refused here, and 0775 depends on the owner's primary group.
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) return "can be written by every user";
  // A group of the owner's own (the owner's primary group, as a user's private group) is the owner.
  if ((info.st_mode & S_IWGRP) != 0 && (info.st_mode & (S_ISVTX | S_ISGID)) == 0 && !IsOwnersGroup(info))
    return "can be written by its group and is not set up for a shared group (set-group-id)";
  return std::string();
}

bool DeleteUnfollowed(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // A trailing slash leaves an empty name, so "a/b/" is refused with EINVAL instead of being taken
  // as "b".
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  // "." is opened directly because OpenPathUnfollowed drops such components and would find nothing
  // to open.
  const int folder = parent == "." ? OpenUnfollowed(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY, nullptr)
                                    : OpenPathUnfollowed(parent, O_RDONLY | O_DIRECTORY, nullptr);
  if (folder < 0) return false;
  const bool deleted = unlinkat(folder, name.c_str(), 0) == 0;
  const int error = errno;
  close(folder);
  errno = error;
  return deleted;
}

bool RemoveTreeAt(int folder, const char* name, const struct stat* expected) {
  struct stat info {};
  const int fd = OpenUnfollowed(folder, name, O_RDONLY | O_DIRECTORY, &info);
  // A missing name counts as removed, with or without expected. A link or file at the name is
  // unlinked only when the caller expects no particular folder.
  if (fd < 0) {
    // A link or a file in a folder's place is removed itself.
    return errno == ENOENT || ((errno == ELOOP || errno == ENOTDIR) && expected == nullptr &&
                               (unlinkat(folder, name, 0) == 0 || errno == ENOENT));
  }
  // The identity is compared before anything inside is touched, so a different folder at the name
  // keeps its contents.
  if (expected != nullptr && (info.st_dev != expected->st_dev || info.st_ino != expected->st_ino)) {
    close(fd);
    return false;
  }
  bool ok = EmptyFolder(fd);
  close(fd);
  // What stands at the name now is removed only when it is still the folder that was emptied.
  struct stat now {};
  if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return ok && errno == ENOENT;
  if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) return false;
  // The removal is tried even after EmptyFolder failed, but a folder that still holds entries
  // stays, and the result is false then.
  return unlinkat(folder, name, AT_REMOVEDIR) == 0 && ok;
}

std::string OpenFailureReason(int error) {
  if (error == ELOOP) return "a symbolic link";
  char text[128];
  // This strerror_r returns the message, which may lie outside text, so the returned pointer is
  // used. The string copies it before the buffer goes away.
  return strerror_r(error, text, sizeof text);
}

}  // namespace Kestrune::Platform
