// Where file systems are mounted: the mount table of this process (/proc/self/mountinfo).
#pragma once

#include <string>

namespace Kestrune::Platform {

// Reads the mount table from path instead of /proc/self/mountinfo (tests); null restores the default.
void SetMountTablePath(const char* path);

// The mount point of the file system that holds path: the longest mount point that is path itself or
// a leading run of its components (compared as written; links are not followed). False when the table
// cannot be read or path is not absolute.
bool FindMountPoint(const char* path, std::string* mountPoint);

}  // namespace Kestrune::Platform
