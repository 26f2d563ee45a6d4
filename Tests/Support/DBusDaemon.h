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

#include "ReportingChild.h"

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
    const std::string configArgument = "--config-file=" + config;
    const std::string addressArgument = "--print-address=" + std::to_string(kReportDescriptor);
    const char* argv[] = {kProgram, configArgument.c_str(), "--nofork", "--nopidfile", addressArgument.c_str(), nullptr};
    // The bus ends with the test process, also when that dies without its destructors.
    std::string address;
    pid_ = StartReportingChild(kProgram, argv, address);
    if (pid_ < 0) return;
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
