// The mount point that holds a path, from the mount table (Platform/MountTable.h, whose roots tests
// replace).
#pragma once

#include <string>

namespace Kestrune::Platform {

// The mount point of the file system that holds path: the longest mount point that is path itself or
// a leading run of its components (compared as written; links are not followed). False when the table
// cannot be read or path is not absolute.
bool FindMountPoint(const char* path, std::string* mountPoint);

}  // namespace Kestrune::Platform
