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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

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
    StartWindowManager();
  }

  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool IsRunning() const { return !display_.empty(); }
  // The display name for DISPLAY, ":<n>"; empty when the server is not running.
  const std::string& Display() const { return display_; }

  // Whether a window manager manages the server's windows.
  bool HasWindowManager() const { return windowManager_ > 0; }

  // Ends the server (it removes its lock file and socket on SIGTERM) and reaps it.
  void Stop() {
    display_.clear();
    if (windowManager_ > 0) {
      kill(windowManager_, SIGTERM);
      while (waitpid(windowManager_, nullptr, 0) < 0 && errno == EINTR) {
      }
      windowManager_ = -1;
    }
    if (!managerHome_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(managerHome_, ignored);
      managerHome_.clear();
    }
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
  // With KESTRUNE_TEST_WINDOW_MANAGER naming a window manager that takes openbox's options (openbox
  // itself), it is started on the server and the server is handed out once it manages the screen:
  // its start-up command writes to a pipe the test waits on. The manager gets a home of its own in
  // that folder (its settings, cache and log), kept until the server ends: managers of tests running
  // side by side never read or write each other's files, nor those of the tests' shared home.
  void StartWindowManager() {
    const char* program = getenv("KESTRUNE_TEST_WINDOW_MANAGER");
    if (program == nullptr || *program == '\0') return;
    char folder[] = "/tmp/kestrune-wm-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    managerHome_ = folder;
    const std::string fifo = managerHome_ + "/ready";
    if (mkfifo(fifo.c_str(), 0600) == 0) {
      const int ready = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const std::string display = "DISPLAY=" + display_;
      std::string home[] = {"HOME=" + managerHome_, "XDG_CONFIG_HOME=" + managerHome_ + "/config",
                            "XDG_CACHE_HOME=" + managerHome_ + "/cache", "XDG_DATA_HOME=" + managerHome_ + "/data",
                            "XDG_STATE_HOME=" + managerHome_ + "/state"};
      const std::string startup = "/bin/sh -c 'echo ready > " + fifo + "'";
      const pid_t parent = getpid();
      const pid_t pid = ready >= 0 ? fork() : -1;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
        putenv(const_cast<char*>(display.c_str()));
        for (std::string& variable : home) putenv(variable.data());
        execlp(program, program, "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      windowManager_ = pid;
      bool managing = false;
      for (int waited = 0; pid > 0 && !managing && waited < 200; ++waited) {  // up to 20 seconds
        pollfd p{ready, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
          char c = 0;
          managing = read(ready, &c, 1) == 1;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          windowManager_ = -1;
          break;
        }
      }
      if (ready >= 0) close(ready);
      if (!managing) Stop();  // a server without the manager asked for is no server for these tests
    }
    unlink(fifo.c_str());
  }

  pid_t pid_ = -1;
  pid_t windowManager_ = -1;
  std::string managerHome_;  // the manager's own home, removed when the server ends
  std::string display_;
};

}  // namespace KestruneTest
