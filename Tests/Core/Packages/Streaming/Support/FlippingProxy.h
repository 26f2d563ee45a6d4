// The tests' fault server in front of nginx: every request is forwarded to nginx as it came (its
// target and Range header) and nginx's answer goes back, except that a script may change the bytes of
// the body on the way (bytes flipped in transit). Requests are answered one at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "Core/Packages/Streaming/Support/FaultServer.h"

namespace StreamingTest {

// One GET to 127.0.0.1:port, with the range when one is given; the raw answer, empty on failure.
inline std::string RawGet(uint16_t port, const std::string& target, const std::string& range) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!range.empty()) request += "Range: " + range + "\r\n";
    request += "\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[65536];
      for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// The first byte offset a ranged answer covers: the start of its Content-Range, 0 without one.
inline uint64_t AnswerOffset(const std::string& answer) {
  const size_t at = answer.find("Content-Range: bytes ");
  return at == std::string::npos ? 0 : std::strtoull(answer.c_str() + at + 21, nullptr, 10);
}

class FlippingProxy {
 public:
  // Changes a body in place: the request's target, the file offset of the body's first byte, the body.
  using Changer = std::function<void(const std::string& target, uint64_t offset, std::string& body)>;

  FlippingProxy(uint16_t nginxPort, Changer changer) : nginxPort_(nginxPort), changer_(std::move(changer)) {}

  bool Start() {
    return server_.Start([this](const RecordedRequest& r) {
      std::string answer = RawGet(nginxPort_, r.target, r.Header("Range"));
      const size_t head = answer.find("\r\n\r\n");
      if (head == std::string::npos) return FaultReply{HttpResponse(502, "no answer"), FaultReply::After::kClose};
      std::string body = answer.substr(head + 4);
      const size_t size = body.size();
      changer_(r.target, AnswerOffset(answer), body);
      body.resize(size);  // a change never alters the length the head announces
      return FaultReply{answer.substr(0, head + 4) + body, FaultReply::After::kClose};
    });
  }
  std::string Location() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/"; }
  size_t Count() const { return server_.Requests().size(); }
  void Stop() { server_.Stop(); }

 private:
  uint16_t nginxPort_;
  Changer changer_;
  FaultServer server_;
};

// Flips the byte at each file offset the first time an answer carries it.
class FlipOnce {
 public:
  explicit FlipOnce(std::vector<uint64_t> offsets) : pending_(std::move(offsets)) {}
  void operator()(const std::string&, uint64_t offset, std::string& body) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (*it >= offset && *it - offset < body.size()) {
        body[*it - offset] = static_cast<char>(body[*it - offset] ^ 0x5A);
        it = pending_.erase(it);
        ++flipped_;
      } else {
        ++it;
      }
    }
  }
  bool AllFlipped() const { return pending_.empty(); }
  size_t Flipped() const { return flipped_; }

 private:
  std::vector<uint64_t> pending_;
  size_t flipped_ = 0;
};

}  // namespace StreamingTest
