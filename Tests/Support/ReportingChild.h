// Starting a helper program for a test that reports on a descriptor of its own once it is ready (an X
// server its display number, a message bus its address), and reading that first line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace KestruneTest {

// The descriptor the child reports on.
inline constexpr int kReportDescriptor = 3;

// Starts program with argv (null-ended) in a child whose standard streams are /dev/null and whose
// descriptor 3 is the write end of a pipe, and which the system ends (SIGTERM) when the thread that
// started it ends. Reads what the child writes there up to its first newline or the pipe's end, waiting
// up to 20 seconds for each byte, into line. Returns the child's pid (to end and reap), or -1 when it
// could not be started.
inline pid_t StartReportingChild(const char* program, const char* const argv[], std::string& line) {
  line.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a threaded process.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the test ended before the request took hold
    // The descriptor stays open across exec (dup2 onto itself would keep its close-on-exec flag).
    if (fds[1] == kReportDescriptor ? fcntl(kReportDescriptor, F_SETFD, 0) < 0
                                    : dup2(fds[1], kReportDescriptor) < 0) {
      _exit(127);
    }
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execv(program, const_cast<char**>(argv));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 20000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  close(fds[0]);
  return pid;
}

}  // namespace KestruneTest
