// Who owns a TCP socket on this machine: the user id of the socket that serves a loopback connection,
// read from the kernel's tables of TCP sockets (/proc/net/tcp, and /proc/net/tcp6 for dual-stack
// sockets, whose IPv4 peers are listed as mapped addresses).
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Platform {

// The owner of the peer of a connected IPv4 socket: the user id of the socket that holds the other end
// of the connection (its local address is our remote one and its remote address our local one), else
// of the socket listening on our remote port (on that address or on any address). false when the
// descriptor is not a connected IPv4 TCP socket or no such entry is listed.
bool GetPeerSocketOwner(int socket, uint32_t* uid);

// The same look-up on tables in the kernel's text format (IPv4 and IPv6 lines, one after the other),
// for tests. Addresses and ports in host order.
bool FindSocketOwner(const std::string& table, uint32_t peerAddress, uint16_t peerPort, uint32_t localAddress,
                     uint16_t localPort, uint32_t* uid);

// true when the user id is this process's real or effective user.
bool IsOwnUser(uint32_t uid);

}  // namespace Kestrune::Platform
