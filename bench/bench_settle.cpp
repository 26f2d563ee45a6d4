// Puts the machine in the same state before each timed run of the whole-program benchmarks.
//
//   bench_settle memory <MiB>   touches and frees that much memory. A virtual machine may hand the
//                               memory its guest frees back to its host at once, and the guest's first
//                               touch of it afterwards costs a fault in the host: a run that needs more
//                               fresh memory (an upgrade holds the old files' pages and the new ones)
//                               would pay for the host, not for the program.
//   bench_settle uncache <folder>
//                               drops the cached pages of every file below the folder (they must be
//                               written back already), as for a product installed days ago.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Uncache(const char* path, const struct stat*, int type, struct FTW*) {
  if (type != FTW_F) return 0;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "memory") == 0) {
    const long mib = std::strtol(argv[2], nullptr, 10);
    if (mib <= 0) return 2;
    const size_t bytes = static_cast<size_t>(mib) << 20;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Less memory than asked for: every run meets the same, so this is no failure.
    if (memory == MAP_FAILED) return 0;
    std::memset(memory, 1, bytes);
    munmap(memory, bytes);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "uncache") == 0) {
    return nftw(argv[2], Uncache, 64, FTW_PHYS) == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: bench_settle memory <MiB> | uncache <folder>\n");
  return 2;
}
