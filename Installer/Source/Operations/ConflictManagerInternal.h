// Small helpers shared by the conflict manager's source files: statuses, and the folder and name of a path.
#pragma once

#include <strings.h>

#include <cstddef>
#include <functional>
#include <string>

#include "Foundation/StringUtils.h"
#include "Status/InstallerStatus.h"

namespace ConflictManagerDetail {

inline InstallerStatus Error(const std::string& message, int action = kActionNone) {
  return InstallerStatus(StatusError, message, InstallerStatus::Action(action, ""));
}
inline InstallerStatus Warning(const std::string& message) {
  return InstallerStatus(StatusWarning, message, InstallerStatus::Action());
}
// An optional object's error becomes a warning with no Action.
inline InstallerStatus SoftenForOptional(InstallerStatus status) {
  if (status.code > StatusWarning) {
    status.code = StatusWarning;
    status.action = InstallerStatus::Action();
  }
  return status;
}

// Everything up to and including the last separator (empty when there is none), in installer form.
inline std::string FolderPart(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : ToInstallerPath(path.substr(0, cut + 1));
}
// The text after the last separator (the whole text when there is none).
inline std::string NamePart(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}
inline bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A name the install makes beside a user's: the name, a dot and the extension ("name.temp"), or with a
// random tag before the extension when tagged ("name.<8 hex digits>.temp"). It always fits a folder
// entry (255 bytes) with room for the write-cache backup's suffix that the archive library adds to an
// archive's working name: a longer one takes the tag and the name is cut before it, at a character
// boundary of UTF-8, so that names cut alike still differ.
std::string NameWithExtension(const std::string& name, const char* extension, bool tagged);

// The first tries of a commit's deletions and moves, and the syncs of what a run wrote, on several
// threads when the disk allows it: each deletion of a large file waits on the disk while its blocks are
// freed (and discarded), so the waits of different files overlap, and moves in different folders do
// not wait for each other. Threads at most, and items per thread below which fewer run.
constexpr size_t kConcurrentThreads = 16;
constexpr size_t kItemsPerThread = 16;

// work(i) for the items 0 to count - 1, on this thread and others, threadCount in all (at most
// kConcurrentThreads), each item once. Once a work returns false no further item is handed out (the
// items not reached are left).
void RunConcurrently(size_t count, size_t threadCount, const std::function<bool(size_t)>& work);

}  // namespace ConflictManagerDetail
