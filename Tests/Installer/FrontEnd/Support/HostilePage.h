// A medium's page that tries to reach a server on this machine, and the server it tries: a listener on
// a free loopback port that answers nothing and records the connections made to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace KestruneTest {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every connection made since the last call, each as the first line it sent within a moment.
  std::vector<std::string> Connections() {
    std::vector<std::string> seen;
    for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      pollfd p{client, POLLIN, 0};
      char text[256] = {};
      const ssize_t got = poll(&p, 1, 200) > 0 ? read(client, text, sizeof text - 1) : 0;
      const std::string line(text, got > 0 ? static_cast<size_t>(got) : 0);
      seen.push_back(line.substr(0, line.find('\r')));
      close(client);
    }
    return seen;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The markup of the page, for a server at "http://127.0.0.1:<port>": a refresh to it, a style sheet, a
// preconnection, a script that retitles the page and sends a POST, a picture request and the form
// below, a picture, a frame of the server's and one of a file elsewhere, and the form. The web link it
// holds ("https://example.test/terms") covers 0,0 to 200,60 of the page.
inline std::string HostileMarkup(const std::string& at) {
  return "<meta http-equiv='refresh' content='0;url=" + at + "/navigate'>"
         "<link rel='stylesheet' href='" + at + "/style'><link rel='preconnect' href='" + at + "'>"
         "<a id='web' href='https://example.test/terms' "
         "style='position:absolute;left:0;top:0;width:200px;height:60px;display:block'>web</a>"
         "<img src='" + at + "/image'><iframe src='" + at + "/frame'></iframe>"
         "<iframe src='file:///etc/hostname'></iframe><img src='javascript:alert(1)'>"
         "<form method='post' action='" + at + "/post'><input name='a' value='b'></form>"
         "<script>document.title='script ran'; fetch('" + at + "/fetch', {method: 'POST', body: 'x'});"
         "new Image().src='" + at + "/script-image'; document.forms[0].submit();</script>";
}

}  // namespace KestruneTest
