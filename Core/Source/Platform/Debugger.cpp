#include "Platform/Debugger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace Kestrune::Platform {

bool IsDebuggerAttached() {
  // /proc/self/status carries "TracerPid:\t<pid>"; a pid other than 0 is an attached tracer.
  // Only async-signal-safe calls, since the fatal stop may run inside a signal handler.
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = strstr(buf, "TracerPid:");
  if (!p) return false;
  p += 10;
  while (*p == ' ' || *p == '\t') ++p;
  return *p >= '1' && *p <= '9';
}

void BreakIntoDebugger() {
  if (IsDebuggerAttached()) raise(SIGTRAP);
}

}  // namespace Kestrune::Platform
