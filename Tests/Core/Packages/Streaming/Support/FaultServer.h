// A scriptable HTTP server on a free loopback port for the error paths: a script decides, request by
// request, which raw bytes go back and what happens then (keep the connection, close it, reset it, or
// stall until the server stops). Every request is recorded as it arrived: method, target, headers, body.
// Stop (or the destructor) ends every connection, stalled ones included, and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace StreamingTest {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (name compared ignoring case); empty when absent.
  std::string Header(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool Has(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// kStall sends the bytes and then nothing until the server stops; kDrip sends the bytes one at a time,
// dripMs apart, and then stalls.
struct FaultReply {
  enum class After { kKeepAlive, kClose, kReset, kStall, kDrip };
  std::string bytes;
  After after = After::kClose;
  int dripMs = 0;
  int holdMs = 0;  // how long the answer's first byte is held back
};

// "HTTP/1.1 <status> X" with a Content-Length for the body (unless the extra headers give one).
inline std::string HttpResponse(int status, const std::string& body, const std::string& extraHeaders = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders;
  if (extraHeaders.find("Content-Length") == std::string::npos) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

class FaultServer {
 public:
  using Script = std::function<FaultReply(const RecordedRequest&)>;

  FaultServer() = default;
  ~FaultServer() { Stop(); }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Listens on a free port of the loopback address given (127.0.0.1 unless another of 127.0.0.0/8 is
  // named, for a second host).
  bool Start(Script script, const char* address = "127.0.0.1") {
    script_ = std::move(script);
    address_ = address;
    if (pipe(stop_) != 0) return false;
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127) return false;
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }

  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }

  void Stop() {
    if (stop_[1] >= 0) {
      char c = 's';
      (void)!write(stop_[1], &c, 1);  // never read: every poll sees it from now on
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
    for (int* fd : {&listen_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://" + address_ + ":" + std::to_string(port_) + "/" + path; }
  // Connections accepted so far.
  size_t Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionCount_;
  }
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for fd to be readable; false once the server stops.
  bool WaitReadable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void Accept() {
    for (;;) {
      if (!WaitReadable(listen_)) return;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      ++connectionCount_;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buffer;
    for (;;) {
      RecordedRequest request;
      if (!ReadRequest(fd, &buffer, &request)) break;
      FaultReply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        reply = script_(request);
      }
      size_t sent = 0;
      bool stopped = false;
      if (reply.holdMs > 0) {
        pollfd p{stop_[0], POLLIN, 0};
        stopped = poll(&p, 1, reply.holdMs) > 0;
      }
      while (sent < reply.bytes.size() && !stopped) {
        const size_t piece = reply.after == FaultReply::After::kDrip ? 1 : reply.bytes.size() - sent;
        ssize_t n = send(fd, reply.bytes.data() + sent, piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
        if (reply.after == FaultReply::After::kDrip) {
          pollfd p{stop_[0], POLLIN, 0};
          stopped = poll(&p, 1, reply.dripMs) > 0;
        }
      }
      if (reply.after == FaultReply::After::kKeepAlive) continue;
      if (reply.after == FaultReply::After::kReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (reply.after == FaultReply::After::kStall || reply.after == FaultReply::After::kDrip) {
        pollfd p{stop_[0], POLLIN, 0};
        while (poll(&p, 1, -1) <= 0) {
        }
      }
      break;
    }
    close(fd);
  }

  bool ReadMore(int fd, std::string* buffer) const {
    if (!WaitReadable(fd)) return false;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool ReadRequest(int fd, std::string* buffer, RecordedRequest* out) const {
    size_t end;
    while ((end = buffer->find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore(fd, buffer)) return false;
    const std::string head = buffer->substr(0, end);
    buffer->erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    out->method = first.substr(0, sp1);
    out->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(at, next - at);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        out->headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      at = next + 2;
    }
    const size_t length = out->Has("Content-Length") ? std::stoul(out->Header("Content-Length")) : 0;
    while (buffer->size() < length)
      if (!ReadMore(fd, buffer)) return false;
    out->body = buffer->substr(0, length);
    buffer->erase(0, length);
    return true;
  }

  Script script_;
  std::string address_ = "127.0.0.1";
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  size_t connectionCount_ = 0;
  std::thread acceptor_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
};

}  // namespace StreamingTest
