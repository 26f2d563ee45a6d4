// Creating a file with its disk space reserved up front.
#include <cstring>

#include "FilePosix.h"
#include "Kestrune/Sys/FileError.h"
#include "Kestrune/Sys/Memory.h"
#include "Platform/FileControl.h"

namespace Kestrune::File {

namespace {
constexpr int32_t kMinBlock = 1000000;
constexpr int32_t kMaxBlock = 100000000;
// Replaces the caller's mode in both reserving methods; an existing file is emptied.
constexpr uint32_t kReserveMode = kOpenCreateAlways | kOpenWrite;
}  // namespace

// Tries each method whose flag is set, fast first. If none succeeds, the file is just opened with
// the caller's mode, so true doesn't prove that space was reserved.
bool Preallocate(const char* path, uint32_t mode, const PreallocateParams* params) {
  if ((mode & kPreallocateFast) && PreallocateFast(path, mode, params)) return true;
  if ((mode & kPreallocateSlow) && PreallocateSlow(path, mode, params)) return true;
  PosixFile* file = nullptr;
  if (!Open(path, mode, &file)) return false;
  Close(file);
  return true;
}

bool PreallocateFast(const char* path, uint32_t, const PreallocateParams* params) {
  if (!path || !*path || !params) return false;
  PosixFile* file = nullptr;
  if (!Open(path, kReserveMode, &file)) {
    Posix::Fail(kErrorOpenRefused, "PreallocateFast/Posix - preallocate - %s", path);
    return false;
  }
  int error = Platform::ReserveFileSpace(file->fd, params->size, true);
  // A refusal counts as an error only after this second form has failed too.
  if (error) error = Platform::ReserveFileSpace(file->fd, params->size, false);
  // Tracks the current stage so that the single failure message below can name it.
  const char* step = "preallocate";
  if (!error) {
    step = "setsize";
    error = Platform::SetFileSizeNoZero(file->fd, params->size);
  }
  if (!error) {
    step = "truncate";
    error = Platform::SetFileSizeNoZero(file->fd, params->size);
  }
  if (error) Posix::Fail(kErrorSystemBase + error, "PreallocateFast/Posix - %s - %s", step, path);
  // The size was changed directly on the descriptor, so the handle's cached info no longer holds.
  file->infoValid = 0;
  Close(file);
  return !error;
}

bool PreallocateSlow(const char* path, uint32_t, const PreallocateParams* params) {
  if (!path || !*path || !params) return false;
  // A blockSize of 0 or 65536 becomes 1000000, and 200000000 becomes 100000000, so the loop below
  // always advances.
  const int32_t block = params->blockSize < kMinBlock   ? kMinBlock
                        : params->blockSize > kMaxBlock ? kMaxBlock
                                                        : params->blockSize;
  void* zeros = Memory::RawAllocate(static_cast<size_t>(block));
  if (!zeros) {
    Posix::Fail(kErrorPreallocate, "PreallocateSlow - memory - %s", path);
    return false;
  }
  memset(zeros, 0, static_cast<size_t>(block));
  PosixFile* file = nullptr;
  if (!Open(path, kReserveMode, &file)) {
    Posix::Fail(kErrorOpenRefused, "PreallocateSlow - open - %s", path);
    Memory::FreePlain(zeros);
    return false;
  }
  bool ok = true;
  // With size 2500000 and a block of 1000000 it writes 1000000, 1000000 and 500000 bytes. Size 0
  // writes nothing and succeeds.
  for (uint64_t offset = 0; offset < params->size;) {
    const uint64_t left = params->size - offset;
    const uint32_t count = static_cast<uint32_t>(left < uint64_t(block) ? left : uint64_t(block));
    if (offset > static_cast<uint64_t>(INT64_MAX) || !WriteBytesAt(file, zeros, static_cast<int64_t>(offset), count, 0)) {
      Posix::Fail(kErrorPreallocate, "PreallocateSlow - filewrite - %s", path);
      ok = false;
      break;
    }
    offset += count;
    // The callback gets the total written so far. Returning false cancels, even after the last
    // block.
    if (params->progress && !params->progress(offset, params->progressContext)) {
      Posix::Fail(kErrorPreallocate, "PreallocateSlow - canceled - %s", path);
      ok = false;
      break;
    }
  }
  // Reached on success, error and cancel alike; a partly written file stays on disk.
  Close(file);
  Memory::FreePlain(zeros);
  return ok;
}

}  // namespace Kestrune::File
