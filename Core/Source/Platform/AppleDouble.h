// Resource forks and Finder information, kept the way the desktop platform's file system kept them on
// volumes without named forks: in an AppleDouble sidecar "._<name>" beside the file (big-endian header
// with magic 0x00051607 and version 0x00020000, then entries {id, offset, length}; entry 9 holds the
// 32 bytes of Finder information, entry 2 the resource fork). Sidecars this code writes have the
// Finder information at offset 50 and the resource fork behind it at offset 82, running to the end of
// the file, so the fork can grow in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrune::Platform::AppleDouble {

// The path suffix that names a file's resource fork.
constexpr char kForkSuffix[] = "/..namedfork/rsrc";
constexpr size_t kForkSuffixLength = sizeof(kForkSuffix) - 1;
constexpr size_t kFinderInfoSize = 32;

// True when the path ends with kForkSuffix behind a non-empty file path.
bool IsForkPath(std::string_view path);
// The sidecar of a file: the same folder, "._" before the name. Empty for a path without a name.
std::string SidecarPath(std::string_view dataPath);
// True for a name that has the form of a sidecar ("._" and at least one more character).
bool IsSidecarName(const char* name);

// How OpenFork treats a missing or existing fork.
enum ForkOpen : uint32_t {
  kForkWrite = 1,      // open for writing (and reading)
  kForkCreate = 2,     // create the sidecar or the fork entry when missing
  kForkTruncate = 4,   // empty the fork
  kForkExclusive = 8,  // fail (EEXIST) when the fork exists
};
// Opens the sidecar at sidecarPath for access to its resource fork. On success returns the descriptor
// (positioned at the start of the fork) and the fork's offset in the file. On failure returns -1 with
// an errno value in *error: ENOENT for a missing sidecar or fork that is not to be created, EINVAL for
// a file that is not a usable sidecar. When writing, a sidecar whose fork is not its last entry is
// rewritten into the layout above first.
int OpenFork(const char* sidecarPath, uint32_t how, int64_t* forkOffset, int* error);
// Writes the fork's current length (the file's size less the fork's offset) into the sidecar header.
bool UpdateForkLength(int fd, int64_t forkOffset);
// The length of the resource fork in the sidecar; false when there is no sidecar or no fork entry.
bool GetForkLength(const char* sidecarPath, uint64_t* length);

// The file's 32 bytes of Finder information; false (and zeros) when it has none.
bool ReadFinderInfo(const char* dataPath, uint8_t out[kFinderInfoSize]);
// Stores the file's Finder information, creating the sidecar when needed.
bool WriteFinderInfo(const char* dataPath, const uint8_t info[kFinderInfoSize]);

}  // namespace Kestrune::Platform::AppleDouble
