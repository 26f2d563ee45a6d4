// What the page cache holds of a file, for the tests of writes made past it.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace StreamingTest {

// The pages of a file's first length bytes that the page cache holds, or -1.
inline long ResidentPages(const std::string& path, uint64_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident((length + page - 1) / page);
  long count = mincore(map, length, resident.data()) == 0 ? 0 : -1;
  for (unsigned char r : resident) count += count >= 0 && (r & 1) ? 1 : 0;
  munmap(map, length);
  return count;
}

// Whether the folder lies on a file system whose files live in the page cache (tmpfs), where nothing
// is written past it.
inline bool InMemoryFileSystem(const std::string& folder) {
  struct statfs info {};
  return statfs(folder.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

}  // namespace StreamingTest
