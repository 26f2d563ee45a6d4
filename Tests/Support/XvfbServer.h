// An X server for window tests: Xvfb started on a free display (it picks the number itself and writes
// it to a pipe given with -displayfd), ended and reaped when the object goes. The server is also ended
// by the system when the thread that started it ends (a test process that crashes, aborts or is killed
// leaves no server behind), so start it from the test's main thread. Tests skip when Xvfb is not
// installed or does not start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ReportingChild.h"

namespace KestruneTest {

class XvfbServer {
 public:
  // The path of Xvfb on PATH; empty when it is not installed.
  static std::string Find() {
    const char* path = getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string candidate = folders.substr(start, end - start) + "/Xvfb";
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return std::string();
  }

  // Starts the server with one screen of the given size (24-bit colour) and waits up to 20 seconds for
  // it to name its display.
  explicit XvfbServer(int width = 1280, int height = 1024) {
    const std::string program = Find();
    if (program.empty()) return;
    const std::string fdText = std::to_string(kReportDescriptor);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {program.c_str(), "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    std::string number;
    pid_ = StartReportingChild(program.c_str(), argv, number);
    if (pid_ < 0) return;
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      Stop();
      return;
    }
    display_ = ":" + number;
  }

  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool IsRunning() const { return !display_.empty(); }
  // The display name for DISPLAY, ":<n>"; empty when the server is not running.
  const std::string& Display() const { return display_; }

  // Ends the server (it removes its lock file and socket on SIGTERM) and reaps it.
  void Stop() {
    display_.clear();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {  // up to 5 seconds, then it is killed
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace KestruneTest
