#include "Kestrune/Streaming/LocalSources.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "Kestrune/Streaming/Transport.h"
#include "Kestrune/Streaming/URL.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/Time.h"
#include "Platform/Unfollowed.h"

namespace Kestrune::Storage {

namespace {

constexpr char kFileScheme[] = "file://";
constexpr size_t kFileSchemeLength = sizeof kFileScheme - 1;
// The largest piece of a local read between two looks at the stop and the time budget.
constexpr uint32_t kLocalPiece = 1u << 20;

std::mutex gFolderMutex;
std::string& Folder() {
  static std::string* folder = new std::string();  // read by download threads until the process ends
  return *folder;
}

std::string WithoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Stores the folder with '/' separators and no trailing ones, the form LocalSourcePath compares
// against: "/media/game/" becomes "/media/game", while "/" stays. An empty folder turns every
// local source off.
void SetLocalSourceFolder(const std::string& folder) {
  std::string native = folder;
  std::replace(native.begin(), native.end(), '\\', '/');
  std::lock_guard<std::mutex> lock(gFolderMutex);
  Folder() = native.empty() ? std::string() : WithoutTrailingSlashes(native);
}

std::string GetLocalSourceFolder() {
  std::lock_guard<std::mutex> lock(gFolderMutex);
  return Folder();
}

bool LocalSourcePath(const std::string& url, std::string* path, bool allowFolder) {
  path->clear();
  const std::string folder = GetLocalSourceFolder();
  if (folder.empty() || folder[0] != '/' || url.size() < kFileSchemeLength ||
      strncasecmp(url.c_str(), kFileScheme, kFileSchemeLength) != 0)
    return false;
  const std::string named = url.substr(kFileSchemeLength);
  if (named.empty() || named[0] != '/') return false;  // a host, or a path relative to nothing
  // The folder's components, then a separator or the end: "/media/gamex" is not in "/media/game".
  const std::string prefix = folder == "/" ? std::string() : folder;
  // The scheme was compared without regard to case, but the folder must match byte for byte.
  if (named.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string below = named.substr(prefix.size());
  if (!below.empty() && below[0] != '/' && below[0] != '\\') return false;
  if (below.find_first_not_of("/\\") == std::string::npos) {
    if (!allowFolder) return false;
    *path = folder;
    return true;
  }
  // The leading separators go first, so that the join gets a name relative to the folder.
  return File::JoinPathContained(*path, folder, below.substr(below.find_first_not_of("/\\")));
}

// Returns an open descriptor that the caller must close, or -1 with the reason filled in.
int OpenLocalSource(const std::string& path, std::string* reason) {
  namespace P = Platform;
  struct stat info {};
  std::string link;
  const int fd = P::OpenPathUnfollowed(path, O_RDONLY, &info, &link);
  if (fd < 0) {
    *reason = !link.empty() ? "the symbolic link \"" + link + "\" leads there, which another user may have made"
                            : P::OpenFailureReason(errno);
    return -1;
  }
  const std::string why = P::UntrustedReason(info, P::kTrustRegularFile);
  if (!why.empty()) {
    close(fd);
    *reason = why;
    return -1;
  }
  return fd;
}

// A negative budgetMs means no time limit. On failure the buffer may already hold the pieces read
// so far.
bool ReadLocalSource(const std::string& url, void* buffer, uint64_t offset, uint32_t length, int64_t budgetMs,
                     std::string* reason) {
  std::string path;
  if (!LocalSourcePath(url, &path)) {
    *reason = "the local file lies outside the medium's folder";
    return false;
  }
  const int fd = OpenLocalSource(path, reason);
  if (fd < 0) return false;
  const uint32_t started = Time::GetMilliseconds();
  auto* into = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  bool ok = true;
  while (ok && done < length) {
    if (TransfersCancelled()) {
      *reason = "the transfer was stopped";
      ok = false;
      break;
    }
    // The unsigned difference survives a wrap of the millisecond counter: from 4294967290 to 10 it
    // is 16.
    if (budgetMs >= 0 && int64_t{Time::GetMilliseconds() - started} > budgetMs) {
      *reason = "the local file was not read in time";
      ok = false;
      break;
    }
    // For 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB, unless pread returns less.
    const uint32_t piece = std::min(length - done, kLocalPiece);
    const ssize_t got = pread(fd, into + done, piece, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *reason = got == 0 ? "the local file is shorter than the manifest says" : Platform::OpenFailureReason(errno);
      ok = false;
      break;
    }
    done += static_cast<uint32_t>(got);
  }
  close(fd);
  return ok;
}

bool LoadLocalFile(const std::string& path, std::string* out, std::string* reason) {
  out->clear();
  const int fd = OpenLocalSource(path, reason);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<uint64_t>(info.st_size) <= URL::kMaxBodyInMemory;
  if (!ok) *reason = "the file is empty or larger than 64 MiB";
  if (ok) {
    out->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // Bytes appended after the fstat are not read; a file that shrank ends in a short count and
    // fails.
    while (done < out->size()) {
      const ssize_t got = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ok = done == out->size();
    if (!ok) {
      *reason = "the file could not be read whole";
      out->clear();
    }
  }
  close(fd);
  return ok;
}

}  // namespace Kestrune::Storage
