// A shared object that leaves a mark when it is loaded: "<its own path>.loaded", written from its
// constructor, whatever library loads it (an OpenSSL provider, a GTK or GIO module). The root
// environment tests plant it as another user's module and look for the mark.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MarkLoaded), &info) == 0 || info.dli_fname == nullptr) return;
  const std::string mark = std::string(info.dli_fname) + ".loaded";
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace
