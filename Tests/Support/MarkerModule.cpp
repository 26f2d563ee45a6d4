// A loadable module that leaves a mark when a process loads it: "<its own path>.loaded" gets one line
// with the loading process's effective user id. The tests name it where a library would load modules
// from (GTK_MODULES, a display's settings) and read the mark. It needs nothing from the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  Dl_info info {};
  if (dladdr(reinterpret_cast<void*>(&MarkLoaded), &info) == 0 || info.dli_fname == nullptr) return;
  const std::string mark = std::string(info.dli_fname) + ".loaded";
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::to_string(geteuid()) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

// What GTK calls in a module it loads.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
