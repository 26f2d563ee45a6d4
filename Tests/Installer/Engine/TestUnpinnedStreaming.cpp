// Which servers a root run takes unpinned streamed bytes from: the medium's own folder, https, an IPv4
// loopback server whose listening socket is the running user's or root's, and what the administrator
// lists; nothing else, a loopback name or an IPv6 loopback address included.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Engine/UnpinnedStreaming.h"

namespace {

// A socket of this process listening on 127.0.0.1 at a free port; closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(UnpinnedStreaming, ServersARootRunTakesUnpinnedBytesFrom) {
  Listener ours;
  ASSERT_NE(ours.Port(), 0);
  const std::string port = std::to_string(ours.Port());
  struct Case {
    std::string location;
    std::vector<std::string> allowed;
    bool taken;
  };
  const Case cases[] = {
      {"", {}, true},
      {"FILE:///media/game/", {}, true},
      {"https://cdn.example/game/", {}, true},
      {"http://127.0.0.1:" + port + "/game/", {}, true},
      {"http://localhost:" + port + "/", {}, false},
      {"http://[::1]:" + port + "/", {}, false},
      {"http://cdn.example/game/", {}, false},
      {"http://cdn.example/game/", {"http://cdn.example:80"}, true},
      {"http://cdn.example:8080/game/", {"http://cdn.example:80"}, false},
      {"http://cdn.example:8080/game/", {"*"}, true},
      {"ftp://cdn.example/game/", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayStreamUnpinnedFrom(c.location, c.allowed), c.taken) << c.location;
  }
}

TEST(UnpinnedStreaming, OnlyARootRunIsRefused) {
  const std::vector<UnpinnedStreamedFile> files = {{"Data/Game.VKA", {"http://cdn.example/"}}};
  EXPECT_FALSE(CheckUnpinnedStreamedFiles(files, false, "").IsError());
  const InstallerStatus refused = CheckUnpinnedStreamedFiles(files, true, "");
  EXPECT_TRUE(refused.IsError());
  EXPECT_NE(refused.message.find("Data/Game.VKA"), std::string::npos) << refused.message;
  EXPECT_NE(refused.message.find("http://cdn.example:80"), std::string::npos) << refused.message;
  EXPECT_FALSE(CheckUnpinnedStreamedFiles({}, true, "").IsError());
  EXPECT_FALSE(CheckUnpinnedStreamedFiles({{"Data/Game.VKA", {"https://cdn.example/"}}}, true, "").IsError());
}

}  // namespace
