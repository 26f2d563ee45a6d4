// Debian's nginx on a free loopback port as a report endpoint: "/announce" answers 200, and the access
// log holds each request line exactly as it arrived, one per line. Its configuration, logs and
// temporary folders live in a temporary folder of its own; it is stopped with SIGTERM when the fixture
// goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Packages/Streaming/Support/NginxServer.h"

namespace ReportingTest {

// Each object owns one nginx child process and the folder it works in. Start creates the folder,
// then for each port it tries writes a configuration and launches nginx, until a connection to
// that port succeeds. Tests send requests to Host() and read them back through Lines or
// WaitForLines, which reread the access log from disk on each call. Stop, which the destructor
// also calls, ends the process and deletes the folder, so the log has to be read before it.
class AnnounceServer {
 public:
  AnnounceServer() = default;
  ~AnnounceServer() { Stop(); }
  // A copy would hold the same pid and folder, and both destructors would signal the one and
  // delete the other.
  AnnounceServer(const AnnounceServer&) = delete;
  AnnounceServer& operator=(const AnnounceServer&) = delete;

  bool Start(std::string* error) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      *error = "nginx is not installed (/usr/sbin/nginx); scripts/setup.sh installs it";
      return false;
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/kestrune-announce-XXXXXX";
    if (!mkdtemp(pattern)) {
      *error = "no temporary folder";
      return false;
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/tmp");
    std::filesystem::create_directories(dir_ + "/www");
    // Another process can take the port between the pick and nginx's bind, so each attempt picks
    // again and rewrites the configuration. A pick of 0 uses up an attempt too.
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = StreamingTest::PickFreePort();
      if (port_ == 0) continue;
      WriteConfig();
      if (Launch()) return true;
    }
    *error = "nginx did not start: " + ReadFile(dir_ + "/error.log");
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      // The configuration turns off both daemon and master mode, so this pid is the server itself.
      // Waiting for it reaps the child and makes sure it no longer writes into the folder when
      // that is deleted.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      // The error_code overload reports file system errors instead of throwing them, which matters
      // because the destructor runs this.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The request lines logged so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The lines once at least count are there (nginx writes a line after its answer); at most 10 s.
  std::vector<std::string> WaitForLines(size_t count) const {
    for (int i = 0; i < 2000; ++i) {
      std::vector<std::string> lines = Lines();
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the time-out the result may hold fewer than count lines, so callers check the size.
    return Lines();
  }

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void WriteConfig() const {
    // The stream is closed when this method returns, so the file is complete before Launch starts
    // nginx on it.
    std::ofstream c(dir_ + "/nginx.conf");
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format requestline '$request';\n"
      << "  access_log " << dir_ << "/access.log requestline;\n"
      << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
      << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << ";\n"
      << "    root " << dir_ << "/www;\n"
      << "    location = /announce { default_type text/plain; return 200 \"d8:intervali1800ee\"; }\n"
      << "  }\n}\n";
  }

  bool Launch() {
    const std::string errorLog = dir_ + "/error.log", prefix = dir_ + "/", config = dir_ + "/nginx.conf";
    const char* argv[] = {"nginx", "-e", errorLog.c_str(), "-p", prefix.c_str(), "-c", config.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    for (int i = 0; i < 2000; ++i) {
      // nginx exited early, for example because the port was taken. This call has already reaped
      // it, and pid_ stays -1, so Stop won't signal a pid that is gone.
      if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
      if (StreamingTest::CanConnect(port_)) {
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ReportingTest
