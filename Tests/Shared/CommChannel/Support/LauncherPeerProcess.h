// The tests' launcher program run as a child process: started with its arguments, its port read from
// the file it writes, its exit awaited, and its message log read back.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process.h"

namespace LauncherTest {

// Waits, bounded, for a condition that another thread or process makes true.
inline bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

struct LoggedMessage {
  unsigned type = 0, flags = 0, serial = 0, socket = 0, size = 0, slot = 0;
  unsigned params[7] = {};
  std::string payload;  // hex
};

inline std::string Hex(const std::string& text, bool withNul = false) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  if (withNul) out += "00";
  return out;
}

// The launcher program. KESTRUNE_LAUNCHER_PEER names its executable; runAs, when given, are the command
// words it runs behind (another user's launcher).
class LauncherPeer {
 public:
  explicit LauncherPeer(const std::vector<std::string>& arguments, const std::vector<std::string>& runAs = {}) {
    char folder[] = "/tmp/kestrune-launcher-XXXXXX";
    dir_ = mkdtemp(folder);
    chmod(dir_.c_str(), 0777);  // a launcher under another user writes its port here too
    std::vector<std::string> argv = runAs;
    argv.insert(argv.end(), {KESTRUNE_LAUNCHER_PEER, "--port-file", dir_ + "/port", "--log", dir_ + "/log"});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int error = 0;
    started_ = Kestrune::Platform::SpawnProcess(argv[0], argv, &pid_, &error);
    if (!started_) return;
    WaitFor([&] {
      std::ifstream in(dir_ + "/port");
      unsigned value = 0;
      if (!(in >> value)) return false;
      port_ = static_cast<uint16_t>(value);
      return true;
    });
  }
  ~LauncherPeer() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      Kestrune::Platform::WaitForChild(pid_, &status);
    }
    RemoveFolder();
  }
  // Removes the peer's port file, log and folder (the destructor does too). For a process that is
  // about to die without running destructors; the peer itself is not ended.
  void RemoveFolder() {
    if (dir_.empty()) return;
    std::remove((dir_ + "/port").c_str());
    std::remove((dir_ + "/log").c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
  uint16_t port() const { return port_; }
  // The peer's exit code (-1 when it did not end normally).
  int Wait() {
    int status = 0;
    reaped_ = Kestrune::Platform::WaitForChild(pid_, &status);
    return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<LoggedMessage> Messages() const {
    std::vector<LoggedMessage> messages;
    for (const std::string& line : Lines()) {
      LoggedMessage m;
      char payload[65536] = {};
      const int fields =
          std::sscanf(line.c_str(), "type=%x flags=%u params=%u,%u,%u,%u,%u,%u,%u serial=%u socket=%u size=%u slot=%u payload=%65535s",
                      &m.type, &m.flags, &m.params[0], &m.params[1], &m.params[2], &m.params[3], &m.params[4],
                      &m.params[5], &m.params[6], &m.serial, &m.socket, &m.size, &m.slot, payload);
      if (fields < 13) continue;
      m.payload = payload;
      messages.push_back(m);
    }
    return messages;
  }

 private:
  std::string dir_;
  int32_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  uint16_t port_ = 0;
};

}  // namespace LauncherTest
