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

// An IPv6 table's address "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW": four address words as the kernel stores
// them, each read as a native word. An IPv4 address mapped into IPv6 (::ffff:a.b.c.d, a dual-stack
// socket's view of an IPv4 peer) gives that IPv4 address, "::" gives INADDR_ANY; any other address
// is not an IPv4 one and gives false.
bool MappedAddress(const char* text, uint32_t* address) {
  unsigned words[4] = {};
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::memcpy(part, text + 8 * i, 8);
    part[8] = '\0';
    char* end = nullptr;
    words[i] = static_cast<unsigned>(std::strtoul(part, &end, 16));
    if (end != part + 8) return false;
  }
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) {
    *address = INADDR_ANY;
    return true;
  }
  if (words[2] != htonl(0x0000FFFFu)) return false;
  *address = ntohl(static_cast<uint32_t>(words[3]));
  return true;
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..." where an
// address is "AAAAAAAA:PPPP" (IPv4 table: the address word as the kernel stores it, read as a native
// word) or 32 hex digits and ":PPPP" (IPv6 table), the port in host order, all in hex.
bool ParseLine(const char* line, Entry* entry) {
  unsigned slot = 0;
  char local[33] = "", remote[33] = "";
  unsigned localPort = 0, remotePort = 0, state = 0;
  unsigned long txQueue = 0, rxQueue = 0, timerActive = 0, timerWhen = 0, retransmits = 0, uid = 0;
  const int fields = std::sscanf(line, " %u: %32[0-9A-Fa-f]:%4X %32[0-9A-Fa-f]:%4X %2X %lX:%lX %lX:%lX %lX %lu", &slot,
                                 local, &localPort, remote, &remotePort, &state, &txQueue, &rxQueue, &timerActive,
                                 &timerWhen, &retransmits, &uid);
  if (fields != 12 || uid > UINT32_MAX) return false;
  const size_t width = std::strlen(local);
  if (width != std::strlen(remote)) return false;
  if (width == 8) {
    entry->localAddress = ntohl(static_cast<uint32_t>(std::strtoul(local, nullptr, 16)));
    entry->remoteAddress = ntohl(static_cast<uint32_t>(std::strtoul(remote, nullptr, 16)));
  } else if (width != 32 || !MappedAddress(local, &entry->localAddress) ||
             !MappedAddress(remote, &entry->remoteAddress)) {
    return false;
  }
  entry->localPort = static_cast<uint16_t>(localPort);
  entry->remotePort = static_cast<uint16_t>(remotePort);
  entry->state = state;
  entry->uid = static_cast<uint32_t>(uid);
  return true;
}

bool ReadTable(const char* path, std::string* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
  // Heading lines (one per table) parse as no entry.
  size_t start = 0;
  while (start < table.size()) {
    const size_t end = table.find('\n', start);
    const std::string line = table.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? table.size() : end + 1;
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
  // A dual-stack listener's connections are listed in the IPv6 table (a system without IPv6 has none).
  std::string table;
  if (!ReadTable("/proc/net/tcp", &table)) return false;
  ReadTable("/proc/net/tcp6", &table);
  return FindSocketOwner(table, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), ntohl(local.sin_addr.s_addr),
                         ntohs(local.sin_port), uid);
}

bool IsOwnUser(uint32_t uid) { return uid == static_cast<uint32_t>(::getuid()) || uid == static_cast<uint32_t>(::geteuid()); }

}  // namespace Kestrune::Platform
