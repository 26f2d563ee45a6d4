// Per-descriptor file controls of the desktop platform: caching, full sync and space reservation.
#pragma once

#include <cstdint>

namespace Kestrune::Platform {

// Switches system caching of the descriptor off (drops what is cached and asks for no read-ahead) or
// back on. True on success.
bool SetFileNoCache(int fd, bool noCache);
// Forces the file's data through to the disk. True on success.
bool FullSyncFile(int fd);
// Reserves size bytes from offset 0 of a file without writing them. With contiguous set, asks the file
// system itself for all of it at once; without, any way that gets it (the C library may write blocks).
// Returns 0 or an errno value. A size of 0 reserves nothing and succeeds.
int ReserveFileSpace(int fd, uint64_t size, bool contiguous);
// Sets the file's size without writing zeros into the new space. Returns 0 or an errno value.
int SetFileSizeNoZero(int fd, uint64_t size);

}  // namespace Kestrune::Platform
