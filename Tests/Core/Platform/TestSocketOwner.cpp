// The owner look-up in the kernel's TCP table text.
#include "Platform/SocketOwner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace Kestrune::Platform {
namespace {

// 127.0.0.1 is "0100007F" in the table (the address word as stored, read natively); ports in hex.
const std::string kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2398 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   777        0 2 1 0\n"
    "   2: 0100007F:2398 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1002        0 3 1 0\n"
    "   3: 0100007F:C350 0100007F:2398 01 00000000:00000000 00:00000000 00000000     0        0 4 1 0\n"
    "   4: garbage\n";

constexpr uint32_t kLoopback = 0x7F000001;

TEST(SocketOwnerTest, FindsTheConnectionsOtherEndThenTheListener) {
  struct Case {
    uint16_t peerPort;
    uint16_t localPort;
    bool found;
    uint32_t uid;
  };
  const Case cases[] = {
      {0x2398, 0xC350, true, 1002},  // the accepted end of our connection
      {0x2398, 0xC351, true, 1001},  // not listed yet: the listener on that address
      {0x1F90, 0xC350, true, 777},   // a listener on every address
      {0x1F91, 0xC350, false, 0},    // nobody there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerPort);
    uint32_t uid = 12345;
    EXPECT_EQ(FindSocketOwner(kTable, kLoopback, c.peerPort, kLoopback, c.localPort, &uid), c.found);
    if (c.found) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

// The IPv6 table after the IPv4 one: a dual-stack listener on "::" and its accepted connection, whose
// addresses are IPv4 addresses mapped into IPv6 (::ffff:127.0.0.1); an IPv6-only address never matches.
const std::string kDualStackTables =
    kTable +
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:2AF8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1003        0 5 1 0\n"
    "   1: 0000000000000000FFFF00000100007F:2AF8 0000000000000000FFFF00000100007F:C352 01 00000000:00000000 "
    "00:00000000 00000000  1004        0 6 1 0\n"
    "   2: 00000000000000000000000001000000:2AF9 00000000000000000000000001000000:C353 01 00000000:00000000 "
    "00:00000000 00000000  1005        0 7 1 0\n"
    "   3: 0000000000000000FFFF00000200007F:2AFA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1006        0 8 1 0\n";

TEST(SocketOwnerTest, ReadsDualStackSocketsFromTheIpv6Table) {
  struct Case {
    uint16_t peerPort;
    uint16_t localPort;
    bool found;
    uint32_t uid;
  };
  const Case cases[] = {
      {0x2AF8, 0xC352, true, 1004},  // the accepted end, listed with mapped addresses
      {0x2AF8, 0xC353, true, 1003},  // not listed yet: the listener on "::"
      {0x2AF9, 0xC353, false, 0},    // "::1" is no IPv4 address
      {0x2AFA, 0xC350, false, 0},    // a listener on another mapped address
      {0x2398, 0xC350, true, 1002},  // the IPv4 table still counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerPort);
    uint32_t uid = 12345;
    EXPECT_EQ(FindSocketOwner(kDualStackTables, kLoopback, c.peerPort, kLoopback, c.localPort, &uid), c.found);
    if (c.found) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

TEST(SocketOwnerTest, NotASocketHasNoOwner) {
  uint32_t uid = 0;
  EXPECT_FALSE(GetPeerSocketOwner(-1, &uid));
  EXPECT_FALSE(GetPeerSocketOwner(STDIN_FILENO, &uid));
  EXPECT_TRUE(IsOwnUser(static_cast<uint32_t>(geteuid())));
}

}  // namespace
}  // namespace Kestrune::Platform
