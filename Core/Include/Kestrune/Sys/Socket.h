// Sockets: a thin set of IPv4 TCP operations over the BSD socket interface, for the channel that
// connects to a local launcher process. It builds its connect loop with a time-out and its send and
// receive loops on these operations.
//
// A write to a closed peer must give an error instead of ending the process: the process ignores
// SIGPIPE at start-up, and sends pass kSendFlags (this platform has no per-socket no-SIGPIPE option).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace Kestrune::Net {

// A socket descriptor; kNoSocket means none.
using SocketHandle = int32_t;
constexpr SocketHandle kNoSocket = -1;

// The platform's IPv4 socket address record (family, port and address in network order, zero bytes).
using Address = sockaddr_in;

// Codes of LastError.
enum : uint32_t {
  kErrorCreateSocket = 8000,    // CreateSocket: the socket cannot be created
  kErrorSetNonBlocking = 8001,  // SetNonBlocking: the flag cannot be set
  kErrorSetBlocking = 8002,     // SetBlocking: the flag cannot be cleared
  kErrorConnect = 8009,         // Connect: the connection failed outright
};

// Operation codes of TranslateError and its special results.
enum : int32_t {
  kOperationConnect = 7000,
  kOperationSend = 7001,
  kOperationReceive = 7002,
  kConnectInProgress = 9000,  // a non-blocking connect is under way
  kWouldBlock = 9001,         // a non-blocking send or receive would block
};

// Flags for every send on these sockets: a closed peer gives EPIPE, never the signal.
constexpr int kSendFlags = MSG_NOSIGNAL;

// The code of the last failure of the operations below that set one. One word for the process: with
// sockets used from several threads it holds whichever failure happened last.
extern std::atomic<uint32_t> LastError;

// Creates an IPv4 TCP stream socket (closed on exec). For the receive and then the send buffer: -1
// keeps the platform's size, 0 asks for 16384, another value for that size; the size is set only when
// the current one differs. false (handle -1, kErrorCreateSocket) when the socket cannot be created.
bool CreateSocket(SocketHandle* out, int32_t receiveBufferSize, int32_t sendBufferSize);
// Clear / set the non-blocking flag, keeping the other status flags. false and 8002 / 8001 on failure.
bool SetBlocking(SocketHandle handle);
bool SetNonBlocking(SocketHandle handle);
// Connects. true when connected at once. false either when a non-blocking connect is in progress (the
// socket stays open and no code is set: wait for writability, then read SO_ERROR), or when it failed:
// then the socket is closed, *handle is -1 and LastError is kErrorConnect.
bool Connect(SocketHandle* handle, const Address& address);
// Sets the address family to IPv4, creates the socket, sets the blocking mode and connects: Connect's
// result, or false when a step before it failed (the socket is then closed and *handle is -1).
bool OpenConnection(Address* address, SocketHandle* handle, int32_t receiveBufferSize, int32_t sendBufferSize,
                    bool blocking);
// Switches the socket back to blocking and closes it; *handle becomes -1. errno is kept as it was
// before the call. A handle of -1 is left alone. Always true.
bool CloseSocket(SocketHandle* handle);
// Waits until a socket of either list (each terminated by -1; null takes no part) is ready, or the
// time-out in microseconds passes. Each given list is rewritten in place to its ready sockets, in their
// order, terminated by -1. A socket counts as ready for reading also at end of stream or on an error,
// and for writing also when a connect failed. true when at least one socket is ready.
bool WaitSockets(SocketHandle* readList, SocketHandle* writeList, uint64_t timeoutMicroseconds);
// The code for errno after a failed operation: 0 for no error, kWouldBlock for a send or receive that
// would block, kConnectInProgress for a connect under way, else errno itself.
int32_t TranslateError(int32_t operation);
// Resolves a host name (null: this machine's name) to its IPv4 addresses. Fills up to *count records
// (other fields zero), sorted by CompareAddress and then shuffled, and stores the number filled in
// *count. false when the name cannot be resolved or has no address.
bool ResolveHost(const char* host, Address* addresses, uint32_t* count);
// Resolves up to 64 addresses as above and copies the first one's address into *address (family and
// port untouched). false when resolution fails.
bool ResolveHostAddress(const char* host, Address* address);
// The order of the two 4-byte addresses read as big-endian unsigned numbers: -1, 0 or 1.
int CompareAddress(const Address& a, const Address& b);

namespace Testing {
// The host look-up behind ResolveHost: fills the addresses in the order the system gives them (network
// order); false when the name cannot be resolved. Null restores the system's. Returns the one before.
using HostLookup = bool (*)(const char* host, std::vector<in_addr>* addresses);
HostLookup SetHostLookup(HostLookup lookup);
}  // namespace Testing

}  // namespace Kestrune::Net
