#include "Engine/PatchArchiveCopies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "Engine/InstallerData.h"
#include "Foundation/FileFailures.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Path.h"

namespace {

struct Copies {
  std::mutex mutex;
  std::string temporaryFolder;                 // the folder the copies below were made in
  std::map<std::string, std::string> folders;  // original folder to its folder of copies
  std::map<std::string, std::string> copies;   // original to copy
  std::map<std::string, std::string> originals;  // copy to original
};

Copies& GetCopies() {
  static Copies* copies = new Copies();
  return *copies;
}

// Where a copy failed: in a read of the original, or in a write of the copy.
enum class CopyFailure { kNone, kRead, kWrite };

// Copies everything from one descriptor to the other; the side that failed, with errno.
CopyFailure CopyBytes(int from, int to) {
  // The kernel copies (or shares the blocks) where it can; plain reads and writes otherwise. A failed
  // copy_file_range does not say which side failed: it is told by the plain copy that follows, which
  // goes on from where the kernel's copy stopped.
  for (;;) {
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (copied == 0) return CopyFailure::kNone;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return CopyFailure::kNone;
    if (got < 0) {
      if (errno == EINTR) continue;
      return CopyFailure::kRead;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = write(to, buffer + done, static_cast<size_t>(got - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return CopyFailure::kWrite;
      }
      done += written;
    }
  }
}

// Makes the copy of the original at copy; empty on success, else the message that names what failed
// (the original that could not be read, or the copy that could not be written) and the reason.
std::string MakeCopy(const std::string& original, const std::string& copy) {
  // The original is read as the user named it, but never waited on (a FIFO), and only as a regular file.
  const int from = open(original.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (from < 0) return UnreadableFileMessage(original, strerror(errno));
  struct stat info {};
  if (fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(from);
    return FormatString("The patch archive \"%s\" is not a regular file.", original.c_str());
  }
  fcntl(from, F_SETFL, fcntl(from, F_GETFL) & ~O_NONBLOCK);
  // The folder of copies is the run's own: a file left there by an earlier copy of the run goes.
  int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0 && errno == EEXIST && unlink(copy.c_str()) == 0) {
    to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (to < 0) {
    const int error = errno;
    close(from);
    return UncreatableFileMessage(copy, strerror(error));
  }
  CopyFailure failed = CopyBytes(from, to);
  int error = errno;
  if (close(to) != 0 && failed == CopyFailure::kNone) {
    failed = CopyFailure::kWrite;
    error = errno;
  }
  close(from);
  if (failed == CopyFailure::kNone) return std::string();
  unlink(copy.c_str());
  return failed == CopyFailure::kRead ? UnreadableFileMessage(original, strerror(error))
                                      : UnwritableFileMessage(copy, strerror(error));
}

}  // namespace

std::string GetPatchArchiveCopy(const std::string& path, std::string* why) {
  Copies& state = GetCopies();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::string temporary = GetTemporaryDataFolder();
  if (temporary != state.temporaryFolder) {
    state.temporaryFolder = temporary;
    state.folders.clear();
    state.copies.clear();
    state.originals.clear();
  }
  const std::string original = ToNativePath(path);
  const auto known = state.copies.find(original);
  if (known != state.copies.end()) return known->second;
  if (temporary.empty()) {
    if (why != nullptr) {
      *why = FormatString("The patch archive \"%s\" cannot be copied: there is no temporary data folder.",
                          original.c_str());
    }
    return std::string();
  }

  const std::string name = Kestrune::File::FindFileName(original.c_str());
  const std::string originalFolder = original.substr(0, original.size() - name.size());
  std::string& folder = state.folders[originalFolder];
  if (folder.empty()) {
    folder = ToNativePath(temporary) + "Patch Archives " + std::to_string(state.folders.size());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      const std::string reason = UncreatableFolderMessage(folder, strerror(errno));
      state.folders.erase(originalFolder);
      if (why != nullptr) *why = reason;
      return std::string();
    }
    folder += "/";
  }
  const std::string copy = folder + name;
  const std::string failed =
      name.empty() ? FormatString("The patch archive \"%s\" is no file.", original.c_str()) : MakeCopy(original, copy);
  if (!failed.empty()) {
    if (why != nullptr) *why = failed;
    return std::string();
  }
  state.copies[original] = copy;
  state.originals[copy] = original;
  return copy;
}

std::string GetPatchArchiveOriginal(const std::string& path) {
  Copies& state = GetCopies();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = state.originals.find(ToNativePath(path));
  return found != state.originals.end() ? found->second : path;
}

std::string FindPatchArchiveCopy(const std::string& path) {
  Copies& state = GetCopies();
  std::lock_guard<std::mutex> lock(state.mutex);
  const auto found = state.copies.find(ToNativePath(path));
  return found != state.copies.end() ? found->second : path;
}

void ForgetPatchArchiveCopies() {
  Copies& state = GetCopies();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const auto& [copy, original] : state.originals) unlink(copy.c_str());
  state.copies.clear();
  state.originals.clear();
}
