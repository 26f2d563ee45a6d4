#include "Platform/SocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kestrune::Platform {
namespace {

constexpr unsigned kStateEstablished = 0x01;
constexpr unsigned kStateListen = 0x0A;
// No table line comes near this; a bigger file is not the kernel's table.
constexpr size_t kMaxTableBytes = 64u * 1024u * 1024u;

struct Entry {
  uint32_t localAddress;
  uint16_t localPort;
  uint32_t remoteAddress;
  uint16_t remotePort;
  unsigned state;
  uint32_t uid;
};

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..." where an
// address is "AAAAAAAA:PPPP": the address word as the kernel stores it (network order read as a
// native word) and the port in host order, both in hex.
bool ParseLine(const char* line, Entry* entry) {
  unsigned slot = 0;
  unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
  unsigned long txQueue = 0, rxQueue = 0, timerActive = 0, timerWhen = 0, retransmits = 0, uid = 0;
  const int fields = std::sscanf(line, " %u: %8X:%4X %8X:%4X %2X %lX:%lX %lX:%lX %lX %lu", &slot, &localAddress,
                                 &localPort, &remoteAddress, &remotePort, &state, &txQueue, &rxQueue, &timerActive,
                                 &timerWhen, &retransmits, &uid);
  if (fields != 12 || uid > UINT32_MAX) return false;
  entry->localAddress = ntohl(static_cast<uint32_t>(localAddress));
  entry->localPort = static_cast<uint16_t>(localPort);
  entry->remoteAddress = ntohl(static_cast<uint32_t>(remoteAddress));
  entry->remotePort = static_cast<uint16_t>(remotePort);
  entry->state = state;
  entry->uid = static_cast<uint32_t>(uid);
  return true;
}

bool ReadTable(std::string* out) {
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (out->size() + static_cast<size_t>(got) > kMaxTableBytes) {
      ok = false;
      break;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool FindSocketOwner(const std::string& table, uint32_t peerAddress, uint16_t peerPort, uint32_t localAddress,
                     uint16_t localPort, uint32_t* uid) {
  bool haveListener = false;
  uint32_t listenerUid = 0;
  size_t start = table.find('\n');  // the first line is the column heading
  while (start != std::string::npos && start < table.size()) {
    ++start;
    const size_t end = table.find('\n', start);
    const std::string line = table.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end;
    Entry entry{};
    if (!ParseLine(line.c_str(), &entry)) continue;
    if (entry.state == kStateEstablished && entry.localAddress == peerAddress && entry.localPort == peerPort &&
        entry.remoteAddress == localAddress && entry.remotePort == localPort) {
      *uid = entry.uid;
      return true;
    }
    if (entry.state == kStateListen && entry.localPort == peerPort &&
        (entry.localAddress == peerAddress || entry.localAddress == INADDR_ANY) && !haveListener) {
      haveListener = true;
      listenerUid = entry.uid;
    }
  }
  if (!haveListener) return false;
  *uid = listenerUid;
  return true;
}

bool GetPeerSocketOwner(int socket, uint32_t* uid) {
  sockaddr_in local{}, peer{};
  socklen_t localSize = sizeof local, peerSize = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || peer.sin_family != AF_INET) {
    return false;
  }
  std::string table;
  if (!ReadTable(&table)) return false;
  return FindSocketOwner(table, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), ntohl(local.sin_addr.s_addr),
                         ntohs(local.sin_port), uid);
}

bool IsOwnUser(uint32_t uid) { return uid == static_cast<uint32_t>(::getuid()) || uid == static_cast<uint32_t>(::geteuid()); }

}  // namespace Kestrune::Platform
