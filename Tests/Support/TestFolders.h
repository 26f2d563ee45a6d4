// Folders of a test's own below /tmp, removed with the folders of the test's child runs.
//
// A death test in the threadsafe style, and a test that runs itself again in a child process (to
// kill it, or to end it with _exit), start the test binary again for the one test: the child runs the
// fixture's set-up again, makes a folder of its own and ends without its tear-down. A folder made in a
// process whose parent runs the same program is therefore named after that parent, and the parent's
// removal takes it as well.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace TestSupport {

namespace Internal {

inline std::string ChildFolderStem(const std::string& prefix, pid_t parent) {
  return prefix + "of" + std::to_string(parent) + "-";
}

// Whether process parent runs the same program as this one (this is a test's child run of it).
inline bool RunsThisProgram(pid_t parent) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  const std::filesystem::path other = std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
  return !error && other == self;
}

inline void RemoveWritable(const std::filesystem::path& folder) {
  std::error_code ignored;
  // A test may have left its folder without write permission (for the owner, too).
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace Internal

// A new folder "/tmp/<prefix>XXXXXX" (empty when none could be made); in a child run of the test,
// "/tmp/<prefix>of<parent pid>-XXXXXX".
inline std::string MakeTestFolder(const std::string& prefix) {
  const pid_t parent = getppid();
  const bool child = Internal::RunsThisProgram(parent);
  std::string pattern = "/tmp/" + (child ? Internal::ChildFolderStem(prefix, parent) : prefix) + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

// Removes folder (made by MakeTestFolder with prefix) and the folders this process's child runs made
// with the same prefix.
inline void RemoveTestFolder(const std::string& folder, const std::string& prefix) {
  if (!folder.empty()) Internal::RemoveWritable(folder);
  const std::string stem = Internal::ChildFolderStem(prefix, getpid());
  std::vector<std::filesystem::path> children;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/tmp", error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(stem, 0) == 0) children.push_back(it->path());
  }
  for (const std::filesystem::path& child : children) Internal::RemoveWritable(child);
}

}  // namespace TestSupport
