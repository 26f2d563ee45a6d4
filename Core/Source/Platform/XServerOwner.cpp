#include "Platform/XServerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Platform/SocketOwner.h"

namespace Kestrune::Platform {

namespace {

constexpr int kFirstTcpPort = 6000;
constexpr long kLastDisplay = 65535 - kFirstTcpPort;

// The user at the other end of a connected local socket.
bool PeerUser(int fd, uint32_t* uid) {
  ucred peer {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  *uid = peer.uid;
  return true;
}

// Connects a new local socket to the name (abstract: its first byte is '\0'): the descriptor, or -1
// with errno set.
int ConnectLocal(const std::string& name) {
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, name.data(), name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '\0' ? 0 : 1));
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The owner of the local server of display n, found on the socket the X library would reach: the
// abstract name, unless nothing listens there, then the socket file.
bool LocalServerOwner(long n, uint32_t* uid) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  int fd = ConnectLocal(std::string(1, '\0') + path);
  if (fd < 0 && errno != ENOENT && errno != ECONNREFUSED) return false;
  if (fd < 0) fd = ConnectLocal(path);
  if (fd < 0) return false;
  const bool told = PeerUser(fd, uid);
  close(fd);
  return told;
}

bool TcpServerOwner(const std::string& host, long n, uint32_t* uid) {
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(kFirstTcpPort + n));
  // Only a loopback address written as such: a name may resolve elsewhere once the X library looks.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  const bool told = result == 0 && GetPeerSocketOwner(fd, uid);
  close(fd);
  return told;
}

}  // namespace

bool FindXServerOwner(const std::string& display, uint32_t* uid) {
  // "[protocol/][host]:<n>[.<screen>]"; DECnet's "host::<n>" and socket paths are not judged.
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos || display.empty() || display[0] == '/') return false;
  std::string host = display.substr(0, colon);
  std::string protocol;
  const size_t slash = host.find('/');
  if (slash != std::string::npos) {
    protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
  }
  if (!host.empty() && host.back() == ':') return false;
  const std::string rest = display.substr(colon + 1);
  const size_t dot = rest.find('.');
  const std::string number = rest.substr(0, dot);
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return false;
  if (dot != std::string::npos && rest.find_first_not_of("0123456789", dot + 1) != std::string::npos) return false;
  const long n = std::stol(number);
  if (n > kLastDisplay) return false;
  const bool local = (protocol.empty() || protocol == "unix") && (host.empty() || host == "unix");
  if (local) return LocalServerOwner(n, uid);
  if (!protocol.empty() && protocol != "tcp" && protocol != "inet") return false;
  return TcpServerOwner(host, n, uid);
}

}  // namespace Kestrune::Platform
