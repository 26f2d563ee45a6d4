// The owner of the X server a display name names, found without the X library: a listener of the test's
// own on a display's abstract socket, and names the look-up must not judge.
#include "Platform/XServerOwner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace Kestrune::Platform {
namespace {

// Listens on the abstract socket of a display nobody serves (neither its abstract name nor its socket
// file is taken): the display's number, -1 when none could be had. The socket goes with the process.
class AbstractDisplay {
 public:
  AbstractDisplay() {
    for (int n = 4000; n < 4200 && fd_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      struct stat info {};
      if (lstat(path.c_str(), &info) == 0) continue;
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      memcpy(address.sun_path + 1, path.data(), path.size());
      const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 4) == 0) {
        fd_ = fd;
        number_ = n;
      } else {
        close(fd);
      }
    }
  }
  ~AbstractDisplay() {
    if (fd_ >= 0) close(fd_);
  }
  int Number() const { return number_; }

 private:
  int fd_ = -1;
  int number_ = -1;
};

TEST(XServerOwnerTest, ReadsTheUserAtTheOtherEndOfTheDisplaysSocket) {
  AbstractDisplay display;
  ASSERT_GE(display.Number(), 0);
  const std::string n = std::to_string(display.Number());
  for (const std::string& name : {":" + n, ":" + n + ".0", "unix:" + n, "unix/unix:" + n + ".1"}) {
    uint32_t uid = 12345;
    EXPECT_TRUE(FindXServerOwner(name, &uid)) << name;
    EXPECT_EQ(uid, static_cast<uint32_t>(geteuid())) << name;
  }
}

TEST(XServerOwnerTest, NamesItCannotJudgeHaveNoOwner) {
  AbstractDisplay display;
  ASSERT_GE(display.Number(), 0);
  const std::string n = std::to_string(display.Number());
  // Another host, a name for this one (it may resolve elsewhere), DECnet, a socket path, a display
  // nobody serves, numbers past the last TCP port, no number at all.
  for (const std::string& name : std::vector<std::string>{"example.org:" + n, "localhost:" + n, "host::" + n, "/tmp/.X11-unix/X" + n,
                                  ":" + std::to_string(display.Number() + 300), ":70000", ":", "", ":x", ":" + n + ".x",
                                  "tcp/unix:" + n}) {
    uint32_t uid = 12345;
    EXPECT_FALSE(FindXServerOwner(name, &uid)) << name;
    EXPECT_EQ(uid, 12345u) << name;
  }
}

}  // namespace
}  // namespace Kestrune::Platform
