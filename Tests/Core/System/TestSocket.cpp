/*
 * Checks the socket layer with real connections over the loopback interface and with replaced host
 * look-ups. The SocketTest fixture keeps a listener open, and Connected makes a pair from it, one
 * end opened by the code under test and the other by plain system calls. Handles are passed by
 * pointer and become kNoSocket once closed. WaitSockets takes lists that end in kNoSocket and
 * rewrites them in place, so a list must be filled again before each wait. LastError is set to a
 * known value before a call whose code matters.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "Kestrune/Sys/Socket.h"

namespace Kestrune::Net {
namespace {

Address Loopback(uint16_t port) {
  Address address{};
  address.sin_family = AF_INET;
  // Port and address go in network byte order; port 0 asks the system to choose one when binding.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int BufferSize(SocketHandle handle, int option) {
  int size = 0;
  socklen_t length = sizeof size;
  EXPECT_EQ(getsockopt(handle, SOL_SOCKET, option, &size, &length), 0);
  return size;
}

// A listener on 127.0.0.1 at a port of the system's choice.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    Address address = Loopback(0);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    // Only after bind has picked the port can getsockname tell which one it is.
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }

  // A port on which nobody listens: bound once, then released.
  static uint16_t RefusedPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address address = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // The number has to be read before the close. Without a listen, and with the socket gone, a
    // connect to it is refused as long as no one else takes the port.
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
  }

  // A connected pair: ours from OpenConnection, theirs accepted by the listener.
  void Connected(SocketHandle* ours, int* theirs) {
    Address address = Loopback(port_);
    *ours = kNoSocket;
    // The kernel completes the connection from the listener's backlog before anyone accepts it, so
    // a blocking connect and the accept can run on one thread.
    ASSERT_TRUE(OpenConnection(&address, ours, -1, -1, true));
    *theirs = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(*theirs, 0);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST(Socket, BufferSizesKeptOrSet) {
  int plain = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(plain, 0);
  // Default sizes differ between systems, so they are measured on an untouched socket.
  const int platformReceive = BufferSize(plain, SO_RCVBUF), platformSend = BufferSize(plain, SO_SNDBUF);
  close(plain);

  // The platform reports twice the size that was set (it counts its own bookkeeping), and a size
  // that already is the wanted one is not set again.
  auto after = [](int platform, int wanted) { return platform == wanted ? wanted : 2 * wanted; };
  // A size of -1 keeps the platform's value and 0 selects 16384. Asking for 65536 reads back as
  // 131072, unless the default already is 65536.
  struct Case {
    int32_t receive, send;
    int expectedReceive, expectedSend;
  } cases[] = {
      {-1, -1, platformReceive, platformSend},
      {0, 0, after(platformReceive, 16384), after(platformSend, 16384)},
      {65536, -1, after(platformReceive, 65536), platformSend},
      {-1, 8192, platformReceive, after(platformSend, 8192)},
  };
  for (const Case& c : cases) {
    // An arbitrary value, which CreateSocket has to overwrite.
    SocketHandle handle = 12345;
    ASSERT_TRUE(CreateSocket(&handle, c.receive, c.send));
    ASSERT_GE(handle, 0);
    EXPECT_EQ(BufferSize(handle, SO_RCVBUF), c.expectedReceive) << c.receive;
    EXPECT_EQ(BufferSize(handle, SO_SNDBUF), c.expectedSend) << c.send;
    EXPECT_TRUE(CloseSocket(&handle));
    EXPECT_EQ(handle, kNoSocket);
  }
}

TEST_F(SocketTest, BlockingConnectAndTraffic) {
  SocketHandle ours;
  int theirs;
  Connected(&ours, &theirs);
  ASSERT_EQ(send(theirs, "hi", 2, 0), 2);
  // kNoSocket ends the list, as no length is passed.
  SocketHandle readList[] = {ours, kNoSocket};
  EXPECT_TRUE(WaitSockets(readList, nullptr, 1000000));
  EXPECT_EQ(readList[0], ours);
  char buffer[4];
  EXPECT_EQ(recv(ours, buffer, sizeof buffer, 0), 2);
  close(theirs);
  CloseSocket(&ours);
}

TEST_F(SocketTest, RefusedBlockingConnectClosesTheSocket) {
  Address address = Loopback(RefusedPort());
  address.sin_family = 0;  // OpenConnection sets it
  SocketHandle handle = kNoSocket;
  // Cleared so that the code checked below can only come from this call.
  LastError = 0;
  EXPECT_FALSE(OpenConnection(&address, &handle, -1, -1, true));
  EXPECT_EQ(handle, kNoSocket);
  EXPECT_EQ(LastError.load(), kErrorConnect);
  EXPECT_EQ(address.sin_family, AF_INET);
}

// A non-blocking connect may succeed, fail or stay in progress, and the system decides which. Each
// branch therefore checks what its own outcome requires, for a port that listens and for one that
// refuses.
TEST_F(SocketTest, NonBlockingConnectIsFinishedThroughTheWriteWait) {
  struct Case {
    uint16_t port;
    int expectedError;
  } cases[] = {{port_, 0}, {RefusedPort(), ECONNREFUSED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Address address = Loopback(c.port);
    SocketHandle handle = kNoSocket;
    // A marker value: if it is still there afterwards, the call set no code.
    LastError = 77;
    if (OpenConnection(&address, &handle, -1, -1, false)) {
      EXPECT_EQ(c.expectedError, 0);  // connected at once
    } else if (handle == kNoSocket) {
      EXPECT_EQ(c.expectedError, ECONNREFUSED);  // refused at once
      EXPECT_EQ(LastError.load(), kErrorConnect);
    } else {
      EXPECT_EQ(LastError.load(), 77u) << "an in-progress connect sets no code";
      SocketHandle writeList[] = {handle, kNoSocket};
      ASSERT_TRUE(WaitSockets(nullptr, writeList, 2000000)) << "a failed connect counts as ready too";
      EXPECT_EQ(writeList[0], handle);
      int error = -1;
      socklen_t length = sizeof error;
      // Being writable only says that the attempt is over. SO_ERROR tells how it ended, with 0 for
      // a connection.
      ASSERT_EQ(getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length), 0);
      EXPECT_EQ(error, c.expectedError);
    }
    // Fits all three outcomes, because closing kNoSocket does nothing and succeeds.
    CloseSocket(&handle);
  }
}

TEST_F(SocketTest, WaitKeepsOnlyReadySocketsInOrder) {
  SocketHandle a, b;
  int peerA, peerB;
  Connected(&a, &peerA);
  Connected(&b, &peerB);

  // Nothing to read: a time-out empties both lists.
  SocketHandle readList[] = {a, b, kNoSocket};
  // Just the end marker: an empty list is allowed beside a filled one.
  SocketHandle writeList[] = {kNoSocket};
  EXPECT_FALSE(WaitSockets(readList, writeList, 1000));
  EXPECT_EQ(readList[0], kNoSocket);
  EXPECT_EQ(writeList[0], kNoSocket);

  // Only the second is readable; both are writable, listed in reverse.
  ASSERT_EQ(send(peerB, "x", 1, 0), 1);
  SocketHandle reads[] = {a, b, kNoSocket};
  // Listed in reverse so that the result shows the order of the list and not that of the handle
  // numbers.
  SocketHandle writes[] = {b, a, kNoSocket};
  EXPECT_TRUE(WaitSockets(reads, writes, 1000000));
  EXPECT_EQ(reads[0], b);
  EXPECT_EQ(reads[1], kNoSocket);
  EXPECT_EQ(writes[0], b);
  EXPECT_EQ(writes[1], a);
  EXPECT_EQ(writes[2], kNoSocket);

  // A closed peer makes the socket readable: the read then tells end of stream.
  close(peerA);
  // a was dropped from the earlier lists or moved within them, so it gets a new list.
  SocketHandle closed[] = {a, kNoSocket};
  EXPECT_TRUE(WaitSockets(closed, nullptr, 1000000));
  EXPECT_EQ(closed[0], a);

  close(peerB);
  CloseSocket(&a);
  CloseSocket(&b);
}

// select cannot handle descriptors from FD_SETSIZE (usually 1024) upwards, so a wait on descriptor
// 1500 shows that the limit does not apply.
TEST_F(SocketTest, WaitWorksAboveTheSelectLimit) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // The limit is one more than the highest descriptor allowed, so 1500 needs 1501.
  if (limit.rlim_cur < 1501) {
    if (limit.rlim_max < 1501) GTEST_SKIP() << "descriptors above 1500 are not allowed here";
    limit.rlim_cur = 1501;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  SocketHandle ours;
  int theirs;
  Connected(&ours, &theirs);
  SocketHandle high = dup3(ours, 1500, O_CLOEXEC);
  ASSERT_EQ(high, 1500);
  // The duplicate refers to the same connection, which stays open when the first descriptor
  // closes.
  CloseSocket(&ours);
  ASSERT_EQ(send(theirs, "x", 1, 0), 1);
  SocketHandle reads[] = {high, kNoSocket};
  EXPECT_TRUE(WaitSockets(reads, nullptr, 1000000));
  EXPECT_EQ(reads[0], high);
  close(theirs);
  CloseSocket(&high);
  // The limit holds for the whole process, so later tests need the old one back.
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SocketTest, SendToAClosedPeerFailsWithoutASignal) {
  SocketHandle ours;
  int theirs;
  Connected(&ours, &theirs);
  close(theirs);
  // The peer's reset arrives after the first send; the next ones fail with EPIPE instead of a signal.
  ssize_t result = 0;
  // How many sends succeed before the reset arrives is a matter of timing, hence a loop with an
  // upper bound.
  for (int i = 0; i < 100 && result >= 0; ++i) result = send(ours, "data", 4, kSendFlags);
  EXPECT_LT(result, 0);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
  CloseSocket(&ours);
}

// The same errno can mean different things by operation: EAGAIN becomes kWouldBlock only for send
// and receive, EINPROGRESS becomes kConnectInProgress only for connect. Other values pass through
// unchanged.
TEST(Socket, TranslateError) {
  struct Case {
    int error;
    int32_t operation;
    int32_t expected;
  } cases[] = {
      {0, kOperationConnect, 0},
      {EAGAIN, kOperationSend, kWouldBlock},
      {EAGAIN, kOperationReceive, kWouldBlock},
      {EAGAIN, kOperationConnect, EAGAIN},
      {EINPROGRESS, kOperationConnect, kConnectInProgress},
      {EINPROGRESS, kOperationReceive, EINPROGRESS},
      {ECONNREFUSED, kOperationConnect, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    // TranslateError reads errno, so nothing may run between this line and the call.
    errno = c.error;
    EXPECT_EQ(TranslateError(c.operation), c.expected) << c.error << " " << c.operation;
  }
}

TEST(Socket, CloseKeepsErrnoAndIgnoresNoSocket) {
  SocketHandle handle = kNoSocket;
  EXPECT_TRUE(CloseSocket(&handle));
  ASSERT_TRUE(CreateSocket(&handle, -1, -1));
  ASSERT_TRUE(SetNonBlocking(handle));
  // Closing must not disturb errno, so that a caller can clean up first and report its error
  // afterwards.
  errno = ETIMEDOUT;
  EXPECT_TRUE(CloseSocket(&handle));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(handle, kNoSocket);

  LastError = 0;
  // -1 is no valid descriptor, so both mode changes fail, each with its own code.
  EXPECT_FALSE(SetBlocking(-1));
  EXPECT_EQ(LastError.load(), kErrorSetBlocking);
  EXPECT_FALSE(SetNonBlocking(-1));
  EXPECT_EQ(LastError.load(), kErrorSetNonBlocking);
}

// A host look-up that gives three addresses, not in order.
std::string gLookedUp;
bool ThreeAddresses(const char* host, std::vector<in_addr>* addresses) {
  // Assigning a null pointer to a std::string is undefined, so ResolveHost must have put in a real
  // name by now.
  gLookedUp = host;
  for (const char* text : {"10.0.0.3", "10.0.0.1", "10.0.0.2"}) {
    in_addr address;
    inet_pton(AF_INET, text, &address);
    addresses->push_back(address);
  }
  return true;
}
// Success with an empty list and plain failure are different answers, but ResolveHost has to
// return false for both.
bool NoAddress(const char*, std::vector<in_addr>*) { return true; }
bool Unknown(const char*, std::vector<in_addr>*) { return false; }

std::string Text(const Address& address) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

TEST(Socket, ResolveHostCutsSortsAndShuffles) {
  Testing::HostLookup before = Testing::SetHostLookup(ThreeAddresses);
  Address addresses[8];
  // count is the capacity going in and the number of addresses coming out.
  uint32_t count = 1;
  ASSERT_TRUE(ResolveHost("game.example", addresses, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Text(addresses[0]), "10.0.0.3") << "the first address the system gave";
  EXPECT_EQ(gLookedUp, "game.example");

  count = 8;
  // Non-zero bytes, so the zero family and port checked below must have been written by the call.
  memset(addresses, 0xAB, sizeof addresses);
  ASSERT_TRUE(ResolveHost(nullptr, addresses, &count));
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(gLookedUp, name) << "no name means this machine";
  ASSERT_EQ(count, 3u);
  // The order after shuffling is not fixed, so the addresses are compared as a set.
  std::set<std::string> found;
  for (uint32_t i = 0; i < count; ++i) {
    found.insert(Text(addresses[i]));
    EXPECT_EQ(addresses[i].sin_family, 0);
    EXPECT_EQ(addresses[i].sin_port, 0);
  }
  EXPECT_EQ(found, (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

  // Only the address is replaced: the port 8080 set here has to survive.
  Address one = Loopback(8080);
  ASSERT_TRUE(ResolveHostAddress("game.example", &one));
  EXPECT_EQ(found.count(Text(one)), 1u);
  EXPECT_EQ(one.sin_family, AF_INET);
  EXPECT_EQ(ntohs(one.sin_port), 8080);

  for (Testing::HostLookup failing : {NoAddress, Unknown}) {
    Testing::SetHostLookup(failing);
    count = 8;
    EXPECT_FALSE(ResolveHost("game.example", addresses, &count));
    EXPECT_FALSE(ResolveHostAddress("game.example", &one));
  }
  // The look-up is shared by the whole process. It is restored here because the next call depends
  // on the former one.
  Testing::SetHostLookup(before);

  count = 8;
  ASSERT_TRUE(ResolveHost("127.0.0.1", addresses, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Text(addresses[0]), "127.0.0.1");
}

TEST(Socket, CompareAddressIsNumeric) {
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"10.0.0.1", "10.0.0.2", -1}, {"10.0.0.2", "10.0.0.1", 1}, {"9.255.255.255", "10.0.0.0", -1},
      {"1.2.3.4", "1.2.3.4", 0},    {"255.0.0.0", "1.0.0.0", 1},
  };
  for (const Case& c : cases) {
    Address a{}, b{};
    inet_pton(AF_INET, c.a, &a.sin_addr);
    inet_pton(AF_INET, c.b, &b.sin_addr);
    EXPECT_EQ(CompareAddress(a, b), c.expected) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace Kestrune::Net
