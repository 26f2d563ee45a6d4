// Canonical paths: the one form under which streaming knows a file, whatever path a caller used.
#pragma once

#include "Kestrune/Sys/Allocator_STL.h"

namespace Kestrune::Streaming {

// The path resolved through the top file layer (absolute, symbolic links resolved), in '/' form and
// ASCII lower case; empty when it cannot be resolved. Results for absolute paths are cached; relative
// paths are resolved on every call, since their meaning follows the working folder. Files that differ
// only in letter case share one canonical path.
CoreString GetCanonicalPath(const char* path);

}  // namespace Kestrune::Streaming
