/*
 * Opens, waits on and closes IPv4 TCP sockets, and resolves host names to IPv4 addresses.
 * OpenConnection chains the steps: create the socket, set its blocking mode, connect. A step that
 * fails closes the socket, which also resets the caller's handle to kNoSocket. The failed step is
 * noted in LastError, one value shared by all threads, while the system's reason stays in errno
 * for TranslateError.
 */
#include "Kestrune/Sys/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "Kestrune/Sys/Time.h"

namespace Kestrune::Net {

std::atomic<uint32_t> LastError{0};

namespace {

constexpr int32_t kDefaultBufferSize = 16384;
constexpr uint32_t kMaxResolvedAddresses = 64;

// A size of -1 leaves the system's choice alone and 0 asks for kDefaultBufferSize. A size the
// system refuses is not reported; the socket is still usable.
void SetBufferSize(SocketHandle handle, int option, int32_t size) {
  if (size == -1) return;
  int wanted = size == 0 ? kDefaultBufferSize : size;
  int current = 0;
  socklen_t length = sizeof current;
  if (getsockopt(handle, SOL_SOCKET, option, &current, &length) == 0 && current == wanted) return;
  setsockopt(handle, SOL_SOCKET, option, &wanted, sizeof wanted);
}

bool SystemHostLookup(const char* host, std::vector<in_addr>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
  }
  freeaddrinfo(list);
  return true;
}

std::atomic<Testing::HostLookup> gHostLookup{SystemHostLookup};

// Keeps, in order, the listed handles whose poll entries are ready; terminates the list again.
void KeepReady(SocketHandle* list, const pollfd* entries, short readyEvents) {
  // Compacts in place: kept never passes i, so no handle is overwritten before it is looked at.
  // With 5, 7, 9 listed and 7 and 9 ready, the list becomes 7, 9, kNoSocket.
  size_t kept = 0;
  for (size_t i = 0; list[i] != kNoSocket; ++i)
    if (entries[i].revents & readyEvents) list[kept++] = list[i];
  list[kept] = kNoSocket;
}

size_t ListLength(const SocketHandle* list) {
  size_t n = 0;
  if (list)
    while (list[n] != kNoSocket) ++n;
  return n;
}

}  // namespace

bool CreateSocket(SocketHandle* out, int32_t receiveBufferSize, int32_t sendBufferSize) {
  // Close on exec: launched applications must not hold the launcher channel open.
  SocketHandle handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) {
    *out = kNoSocket;
    LastError = kErrorCreateSocket;
    return false;
  }
  SetBufferSize(handle, SO_RCVBUF, receiveBufferSize);
  SetBufferSize(handle, SO_SNDBUF, sendBufferSize);
  *out = handle;
  return true;
}

bool SetBlocking(SocketHandle handle) {
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    LastError = kErrorSetBlocking;
    return false;
  }
  return true;
}

bool SetNonBlocking(SocketHandle handle) {
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
    LastError = kErrorSetNonBlocking;
    return false;
  }
  return true;
}

// False has two meanings, told apart by the handle. While a non-blocking connect is under way the
// handle stays open and LastError is untouched; after a real failure the handle is kNoSocket.
bool Connect(SocketHandle* handle, const Address& address) {
  if (connect(*handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (TranslateError(kOperationConnect) == kConnectInProgress) return false;
  CloseSocket(handle);
  LastError = kErrorConnect;
  return false;
}

bool OpenConnection(Address* address, SocketHandle* handle, int32_t receiveBufferSize, int32_t sendBufferSize,
                    bool blocking) {
  // Only the family is filled in here; the caller must have set address and port.
  address->sin_family = AF_INET;
  if (!CreateSocket(handle, receiveBufferSize, sendBufferSize)) return false;
  if (!(blocking ? SetBlocking(*handle) : SetNonBlocking(*handle))) {
    CloseSocket(handle);
    return false;
  }
  return Connect(handle, *address);
}

bool CloseSocket(SocketHandle* handle) {
  if (*handle == kNoSocket) return true;
  // The calls below may change errno, and after a failed connect the caller still needs the
  // connect's own error.
  int saved = errno;
  int flags = fcntl(*handle, F_GETFL);
  if (flags >= 0) fcntl(*handle, F_SETFL, flags & ~O_NONBLOCK);
  close(*handle);
  *handle = kNoSocket;
  errno = saved;
  return true;
}

// Both lists end with kNoSocket, may be null, and are overwritten with just their ready handles. A
// time-out or failure leaves them empty, so a caller that waits again must fill them again.
bool WaitSockets(SocketHandle* readList, SocketHandle* writeList, uint64_t timeoutMicroseconds) {
  // poll, not select: descriptors above FD_SETSIZE are normal in this process.
  size_t readCount = ListLength(readList);
  size_t writeCount = ListLength(writeList);
  std::vector<pollfd> entries(readCount + writeCount);
  for (size_t i = 0; i < readCount; ++i) entries[i] = {readList[i], POLLIN, 0};
  for (size_t i = 0; i < writeCount; ++i) entries[readCount + i] = {writeList[i], POLLOUT, 0};

  // A fixed deadline keeps repeated signals from stretching the wait: each EINTR retries with only
  // the time that is left.
  const uint64_t deadline = Time::GetMicroseconds() + timeoutMicroseconds;
  uint64_t remaining = timeoutMicroseconds;
  int ready;
  for (;;) {
    // For example, 1500000 microseconds become 1 second and 500000000 nanoseconds.
    timespec timeout{static_cast<time_t>(remaining / 1000000), static_cast<long>(remaining % 1000000) * 1000};
    ready = ppoll(entries.data(), entries.size(), &timeout, nullptr);
    if (ready >= 0 || errno != EINTR) break;
    uint64_t now = Time::GetMicroseconds();
    remaining = now < deadline ? deadline - now : 0;
  }
  if (ready <= 0)
    for (pollfd& entry : entries) entry.revents = 0;  // time-out or failure: nothing is ready

  // A closed or failed socket counts as ready, as it does for select: the next call on it says why.
  if (readList) KeepReady(readList, entries.data(), POLLIN | POLLHUP | POLLERR);
  if (writeList) KeepReady(writeList, entries.data() + readCount, POLLOUT | POLLHUP | POLLERR);
  // ppoll also counts entries marked POLLNVAL, which neither mask above accepts, so a positive
  // result can still leave both lists empty.
  return ready > 0 && (ListLength(readList) + ListLength(writeList)) > 0;
}

// Reads errno, so it must come before any other call that may change it. Codes without a special
// meaning for the operation are returned as they are.
int32_t TranslateError(int32_t operation) {
  int error = errno;
  if (error == 0) return 0;
  if ((operation == kOperationSend || operation == kOperationReceive) && (error == EAGAIN || error == EWOULDBLOCK))
    return kWouldBlock;
  if (operation == kOperationConnect && error == EINPROGRESS) return kConnectInProgress;
  return error;
}

int CompareAddress(const Address& a, const Address& b) {
  uint32_t x = ntohl(a.sin_addr.s_addr);
  uint32_t y = ntohl(b.sin_addr.s_addr);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// On entry count is the room in addresses, on success the number filled in. A null host means this
// machine's own name.
bool ResolveHost(const char* host, Address* addresses, uint32_t* count) {
  char name[256];
  if (!host) {
    if (gethostname(name, sizeof name) != 0) return false;
    // A name that is too long may be cut off without a terminator.
    name[sizeof name - 1] = '\0';
    host = name;
  }
  std::vector<in_addr> found;
  if (!gHostLookup.load()(host, &found)) return false;
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(found.size(), *count));
  for (uint32_t i = 0; i < n; ++i) {
    // Family and port are left zero for the caller to set.
    addresses[i] = Address{};
    addresses[i].sin_addr = found[i];
  }
  *count = n;
  if (n == 0) return false;

  // Sorting first makes the order depend only on the set of addresses and the seed, so repeated
  // resolutions spread their callers over every address of the host. The generator is our own, so the
  // C library's shared one is neither reseeded nor raced.
  std::sort(addresses, addresses + n, [](const Address& a, const Address& b) { return CompareAddress(a, b) < 0; });
  std::minstd_rand random(Time::GetMilliseconds());
  random.discard(5);
  // Each position draws from those not yet settled: with three addresses, the first picks among 0
  // to 2 and the second among 1 to 2, and the last has no choice left.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    uint32_t j = i + static_cast<uint32_t>(random() % (n - i));
    if (j != i) std::swap(addresses[i], addresses[j]);
  }
  return true;
}

bool ResolveHostAddress(const char* host, Address* address) {
  Address found[kMaxResolvedAddresses];
  uint32_t count = kMaxResolvedAddresses;
  if (!ResolveHost(host, found, &count)) return false;
  // The list is shuffled, so taking its first entry still varies the address between calls. Family
  // and port of the caller's address are kept.
  address->sin_addr = found[0].sin_addr;
  return true;
}

namespace Testing {
// Null puts the system lookup back, so the stored pointer can be called without a check. The
// previous lookup is returned so that a test can restore it.
HostLookup SetHostLookup(HostLookup lookup) { return gHostLookup.exchange(lookup ? lookup : SystemHostLookup); }
}  // namespace Testing

}  // namespace Kestrune::Net
