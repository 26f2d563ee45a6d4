// File aliases: a small record that leads back to a file or folder, stored by the registry emulation
// for install paths. The record holds the item's device and inode numbers and its absolute path:
//   "KAL1", u64 device, u64 inode, u32 path length, the path's bytes (little-endian, no terminator).
// Resolving gives the stored path when the same item (device and inode) is still there. An item that
// was renamed (same folder) or moved (same name) is looked for by its device and inode near its old
// place: below the nearest ancestor of the old path that still exists and the two folders above it, a
// few levels deep, on the same device, links not followed, a bounded number of entries. When it is not found the stored path
// is given while something exists there; otherwise resolving fails and callers fall back to what else
// they stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Platform {

// Alias data for an existing item at the (native) path, made absolute; false when it does not exist or
// its absolute path cannot be had.
bool MakeFileAlias(const char* path, std::vector<uint8_t>& alias);
// The path the alias data leads to; false for malformed data or when nothing exists there.
bool ResolveFileAlias(const uint8_t* data, size_t size, std::string& path);

}  // namespace Kestrune::Platform
