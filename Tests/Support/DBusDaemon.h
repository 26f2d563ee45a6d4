// A private D-Bus message bus for tests: Debian's dbus-daemon started on a socket in a temporary
// folder with a configuration of its own (no services to activate, anything may own any name), ended
// and reaped when the object goes (and by the kernel when the test process dies), its folder removed. Tests skip when dbus-daemon is not installed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace KestruneTest {

class DBusDaemon {
 public:
  static constexpr const char* kProgram = "/usr/bin/dbus-daemon";

  // Starts the bus and waits up to 20 seconds for it to print its address.
  DBusDaemon() {
    if (access(kProgram, X_OK) != 0) return;
    char pattern[] = "/tmp/kestrune-dbus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << folder_
                          << "/bus</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string configArgument = "--config-file=" + config;
    const char* argv[] = {kProgram, configArgument.c_str(), "--nofork", "--nopidfile", "--print-address=3", nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The bus ends with the test process, also when that dies without its destructors.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
      // Descriptor 3 stays open across exec (dup2 onto itself would keep its close-on-exec flag).
      if (fds[1] == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(fds[1], 3) < 0) _exit(127);
      execv(kProgram, const_cast<char**>(argv));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string address;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      const int ready = poll(&p, 1, 20000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      address.push_back(c);
    }
    close(fds[0]);
    if (address.rfind("unix:", 0) != 0) {
      Stop();
      return;
    }
    address_ = address;
  }

  ~DBusDaemon() { Stop(); }
  DBusDaemon(const DBusDaemon&) = delete;
  DBusDaemon& operator=(const DBusDaemon&) = delete;

  bool IsRunning() const { return !address_.empty(); }
  // The bus's address for DBUS_SESSION_BUS_ADDRESS; empty when it is not running.
  const std::string& Address() const { return address_; }

  void Stop() {
    address_.clear();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
      folder_.clear();
    }
  }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string address_;
};

}  // namespace KestruneTest
