// A real HTTP server for the tests: Debian's nginx on a free loopback port, with its configuration,
// logs, temporary folders and documents in a temporary folder of its own, in the foreground
// (daemon off, no master process), stopped with SIGTERM when the fixture goes, or when the thread that
// started it ends without stopping it (a test process that dies leaves no server running).
//
// Documents live under Root(). Locations: "/norange/..." ignores Range (max_ranges 0), "/slow/..."
// trickles (limit_rate). With https, a second port serves the same documents over TLS with a
// self-signed certificate made by openssl.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace StreamingTest {

// A port on 127.0.0.1 that was free a moment ago (bound with port 0, then released).
inline uint16_t PickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class NginxServer {
 public:
  NginxServer() = default;
  ~NginxServer() { Stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts nginx; false (with the reason in *error) when it cannot be started, nginx missing among them.
  // With a user id other than the test's, nginx runs as that user (and its primary group), another local
  // user's server: its folder is that user's, and documents put there are readable by it.
  bool Start(bool https, std::string* error, uid_t asUser = static_cast<uid_t>(-1)) {
    char pattern[] = "/tmp/kestrune-nginx-XXXXXX";
    if (!mkdtemp(pattern)) {
      *error = "no temporary folder";
      return false;
    }
    dir_ = pattern;
    asUser_ = asUser;
    std::filesystem::create_directories(dir_ + "/www/norange");
    std::filesystem::create_directories(dir_ + "/www/slow");
    std::filesystem::create_directories(dir_ + "/tmp");
    if (https) {
      const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                                  dir_ + "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        *error = "openssl could not make a certificate";
        return false;
      }
    }
    if (asUser_ != static_cast<uid_t>(-1)) {
      const passwd* entry = getpwuid(asUser_);
      if (entry == nullptr) {
        *error = "no such user";
        return false;
      }
      asGroup_ = entry->pw_gid;
      chmod(dir_.c_str(), 0755);
      for (const auto& item : std::filesystem::recursive_directory_iterator(dir_))
        if (lchown(item.path().c_str(), asUser_, asGroup_) != 0) return false;
      if (chown(dir_.c_str(), asUser_, asGroup_) != 0) return false;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = PickFreePort();
      httpsPort_ = https ? PickFreePort() : 0;
      if (!port_ || (https && (!httpsPort_ || httpsPort_ == port_))) continue;
      WriteConfig(https);
      if (Launch(error)) return true;
    }
    if (error->empty()) *error = "nginx did not start";
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  uint16_t Port() const { return port_; }
  uint16_t HttpsPort() const { return httpsPort_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  std::string HttpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + "/" + path;
  }
  std::string Root() const { return dir_ + "/www"; }
  void Put(const std::string& path, const std::string& data) const {
    const std::filesystem::path at = Root() + "/" + path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << data;
  }
  // One line per request: the URI, the Range header ("-" for none), the status and the body bytes.
  std::string RangeLog() const {
    std::ifstream in(dir_ + "/ranges.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string ErrorLog() const {
    std::ifstream in(dir_ + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void WriteConfig(bool https) const {
    std::ofstream c(dir_ + "/nginx.conf");
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  access_log " << dir_ << "/access.log;\n"
      << "  log_format ranges '$request_uri $http_range $status $body_bytes_sent';\n"
      << "  access_log " << dir_ << "/ranges.log ranges;\n"
      << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
      << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  keepalive_requests 1000000;\n"
      << "  sendfile on;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << ";\n";
    if (https)
      c << "    listen 127.0.0.1:" << httpsPort_ << " ssl;\n"
        << "    ssl_certificate " << dir_ << "/cert.pem;\n"
        << "    ssl_certificate_key " << dir_ << "/key.pem;\n";
    c << "    root " << dir_ << "/www;\n"
      << "    location /norange/ { max_ranges 0; }\n"
      << "    location /slow/ { limit_rate 2k; }\n"
      << "  }\n}\n";
  }

  bool Launch(std::string* error) {
    const std::string errorLog = dir_ + "/error.log", prefix = dir_ + "/", config = dir_ + "/nginx.conf";
    const char* argv[] = {"nginx", "-e", errorLog.c_str(), "-p", prefix.c_str(), "-c", config.c_str(), nullptr};
    std::string nginx = "/usr/sbin/nginx";
    if (access(nginx.c_str(), X_OK) != 0) {
      *error = "nginx is not installed (/usr/sbin/nginx); scripts/setup.sh installs it";
      return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);  // the test was gone before the signal was set
      if (asUser_ != static_cast<uid_t>(-1) &&
          (setgroups(0, nullptr) != 0 || setresgid(asGroup_, asGroup_, asGroup_) != 0 ||
           setresuid(asUser_, asUser_, asUser_) != 0))
        _exit(127);
      execv(nginx.c_str(), const_cast<char**>(argv));
      _exit(127);
    }
    if (pid < 0) {
      *error = "fork for nginx failed";
      return false;
    }
    // Waits for the port to answer, or for nginx to give up (a port taken in the meantime).
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return false;
      if (CanConnect(port_) && (!httpsPort_ || CanConnect(httpsPort_))) {
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    *error = "nginx did not answer on its port";
    return false;
  }

  std::string dir_;
  uid_t asUser_ = static_cast<uid_t>(-1);
  gid_t asGroup_ = 0;
  uint16_t port_ = 0;
  uint16_t httpsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace StreamingTest
