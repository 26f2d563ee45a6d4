// The channel's header layout, pending table and serials, sends, and the read loop on a socket pair.
#include "Shared/CommChannel/QVcc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Shared/CommChannel/FakeChannelClock.h"
#include "Shared/CommChannel/QVccTesting.h"

namespace CommChannel {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<CommBuf> headers;
  std::vector<std::vector<uint8_t>> payloads;
};

int Record(const CommBuf& header, void* context) {
  auto* recorded = static_cast<Recorded*>(context);
  std::lock_guard<std::mutex> lock(recorded->mutex);
  recorded->headers.push_back(header);
  const auto* bytes = static_cast<const uint8_t*>(header.pData);
  recorded->payloads.emplace_back(bytes, bytes + (bytes != nullptr ? header.nDataSize : 0));
  return 0;
}

// The test's end of the socket pair is written without SIGPIPE: a reader that has given up shows as a
// failed write, never as the test process killed.
ssize_t SendBytes(int fd, const void* data, size_t size) { return send(fd, data, size, MSG_NOSIGNAL); }

void WriteUnit(int fd, const void* data, uint32_t size) {
  ASSERT_EQ(SendBytes(fd, &size, 4), 4);
  if (size != 0) {
    ASSERT_EQ(SendBytes(fd, data, size), static_cast<ssize_t>(size));
  }
}

// As WriteUnit, for units after which the reader may already have ended the stream (and closed its
// end): false once it has.
bool WriteUnitUnlessClosed(int fd, const void* data, uint32_t size) {
  const ssize_t head = SendBytes(fd, &size, 4);
  if (head < 0 && errno == EPIPE) return false;
  EXPECT_EQ(head, 4);
  if (size == 0) return true;
  const ssize_t body = SendBytes(fd, data, size);
  if (body < 0 && errno == EPIPE) return false;
  EXPECT_EQ(body, static_cast<ssize_t>(size));
  return true;
}

std::vector<uint8_t> Header(uint16_t type, uint32_t serial, uint32_t dataSize) {
  std::vector<uint8_t> wire(kCommBufWireSize, 0);
  std::memcpy(wire.data() + 4, &type, 2);
  std::memcpy(wire.data() + 36, &serial, 4);
  std::memcpy(wire.data() + 44, &dataSize, 4);
  return wire;
}

// A channel whose read loop runs on one end of a socket pair; the test writes into the other end.
class ReadLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    channel_.SetClock(&clock_);
    channel_.SetHandler(&Record, &recorded_);
  }
  void TearDown() override {
    if (fds_[1] >= 0) close(fds_[1]);
    if (reader_.joinable()) reader_.join();
  }
  void StartReading() {
    reader_ = std::thread([this] { CommChannelTesting::RunReadLoop(channel_, fds_[0]); });
  }
  // Ends the stream and waits until the loop has given up on it.
  void Finish() {
    close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
  }

  FakeChannelClock clock_;
  CClientChannel channel_;
  Recorded recorded_;
  int fds_[2] = {-1, -1};
  std::thread reader_;
};

TEST(CommBufTest, WireLayoutIsFixedAndCarriesNoAddress) {
  CommBuf header;
  header.bBigEndian = 0;
  header.nFlags = 3;
  header.nType = 0x8004;
  for (uint32_t i = 0; i < 7; ++i) header.nParam[i] = 0x01010101u * (i + 1);
  header.nSerial = 0x11223344;
  header.nSocket = 7;
  header.nDataSize = 0x55;
  header.pData = &header;
  uint8_t wire[kCommBufWireSize];
  EncodeCommBuf(header, wire);
  const uint8_t expectedStart[] = {0, 3, 0, 0, 0x04, 0x80, 0, 0, 1, 1, 1, 1};
  EXPECT_EQ(std::memcmp(wire, expectedStart, sizeof expectedStart), 0);
  EXPECT_EQ(wire[32], 7);
  const uint8_t expectedEnd[] = {0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(wire + 36, expectedEnd, sizeof expectedEnd), 0);

  CommBuf back;
  DecodeCommBuf(wire, &back);
  EXPECT_EQ(back.nType, 0x8004);
  EXPECT_EQ(back.nParam[6], 0x07070707u);
  EXPECT_EQ(back.nSerial, 0x11223344u);
  EXPECT_EQ(back.pData, nullptr);
}

TEST(CommBufTest, PrepareZeroesAndAnswersRequests) {
  CommBuf request;
  request.nSerial = 42;
  request.nType = 0x8001;
  CommBuf header;
  header.nParam[3] = 9;
  header.nType = 5;
  PrepareCommBuf(&header, nullptr);
  EXPECT_EQ(header.nType, 0);
  EXPECT_EQ(header.nParam[3], 0u);
  PrepareCommBuf(&header, &request);
  EXPECT_EQ(header.nSerial, 42u);
  EXPECT_EQ(header.nFlags, 0);  // no reply wanted: no reply flag
  request.nFlags = kFlagWantsReply;
  PrepareCommBuf(&header, &request);
  EXPECT_EQ(header.nFlags, kFlagIsReply);
  EXPECT_EQ(header.nType, 0);
}

TEST(PendingTableTest, LastEntrySucceedsAndTheNextIsRefusedUntilOneGoesStale) {
  FakeChannelClock clock;
  CClientChannel channel;
  channel.SetClock(&clock);
  std::vector<CommBuf> replies(kPendingTableSize + 1);
  for (uint32_t i = 0; i < kPendingTableSize; ++i) {
    ASSERT_EQ(CommChannelTesting::TakeEntry(channel, &replies[i]), static_cast<int32_t>(i + 1));
  }
  EXPECT_EQ(CommChannelTesting::ActiveCount(channel), kPendingTableSize);
  EXPECT_EQ(CommChannelTesting::TakeEntry(channel, &replies[kPendingTableSize]), -1);

  // A send that wants a reply reports the full table.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  CommBuf message;
  message.nType = kTypeRegister;
  EXPECT_EQ(channel.Send(&message, &replies[kPendingTableSize], fds[0]), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorNoPendingEntry);

  // Past the reply time-out every entry is stale and is freed on the next send.
  clock.Advance(1001);
  EXPECT_EQ(channel.Send(&message, nullptr, fds[0]), 0);
  EXPECT_EQ(CommChannelTesting::ActiveCount(channel), 0u);
  EXPECT_EQ(CommChannelTesting::TakeEntry(channel, &replies[0]), 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(PendingTableTest, SearchIsNextFit) {
  CClientChannel channel;
  CommBuf a, b, c;
  EXPECT_EQ(CommChannelTesting::TakeEntry(channel, &a), 1);
  EXPECT_EQ(CommChannelTesting::TakeEntry(channel, &b), 2);
  EXPECT_EQ(CommChannelTesting::TakeEntry(channel, &c), 3);
}

TEST(SerialTest, NoReplySerialsStartAfterTheTableAndWrap) {
  CClientChannel channel;
  EXPECT_EQ(CommChannelTesting::NextSerial(channel), 50002u);
  EXPECT_EQ(CommChannelTesting::NextSerial(channel), 50003u);
  CommChannelTesting::SetSerialCounter(channel, INT_MAX - 1);
  EXPECT_EQ(CommChannelTesting::NextSerial(channel), static_cast<uint32_t>(INT_MAX));
  EXPECT_EQ(CommChannelTesting::NextSerial(channel), 50001u);
  EXPECT_EQ(CommChannelTesting::NextSerial(channel), 50002u);
}

TEST(SendTest, RefusesPayloadsOfTenMebibytesWithoutSending) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  CClientChannel channel;
  uint8_t byte = 0;
  CommBuf message;
  message.nType = kTypeMessage;
  message.nDataSize = kMaxDataSize;
  message.pData = &byte;
  EXPECT_EQ(channel.Send(&message, nullptr, fds[0]), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorSend);
  char buffer[4];
  EXPECT_EQ(recv(fds[1], buffer, sizeof buffer, 0), -1);  // nothing went out
  close(fds[0]);
  close(fds[1]);
}

TEST(SendTest, NotConnectedFailsWithCodeThree) {
  CClientChannel channel;
  CommBuf message;
  EXPECT_FALSE(channel.IsConnected());
  EXPECT_EQ(channel.Send(&message, nullptr), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorSend);
}

TEST(SendTest, AMessageCutShortEndsTheConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  const int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  CClientChannel channel;
  CommChannelTesting::SetReceiveWait(channel, 20000);
  CommChannelTesting::SetOwnSocket(channel, fds[0]);
  std::vector<uint8_t> payload(1 << 20, 0x5a);
  CommBuf message;
  message.nType = kTypeMessage;
  message.nDataSize = static_cast<uint32_t>(payload.size());
  message.pData = payload.data();
  // Nobody reads the other end: the payload cannot go out whole.
  EXPECT_EQ(channel.Send(&message, nullptr), -1);
  EXPECT_EQ(channel.GetLastError(), kErrorSend);
  EXPECT_FALSE(channel.IsConnected());
  // The reader sees the header, part of the payload, then the end of the stream: never more units.
  std::vector<uint8_t> received;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = recv(fds[1], buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
      usleep(1000);
      continue;
    }
    received.insert(received.end(), buffer, buffer + got);
  }
  EXPECT_GT(received.size(), 56u);
  EXPECT_LT(received.size(), 56u + 4u + payload.size());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ReadLoopTest, AMessageWithAPendingSerialIsItsReplyWhateverItsType) {
  CommBuf reply;
  const int32_t serial = CommChannelTesting::TakeEntry(channel_, &reply);
  ASSERT_EQ(serial, 1);
  StartReading();
  const uint8_t payload[3] = {'x', 'y', 'z'};
  WriteUnit(fds_[1], Header(kTypeToggleWindow, 1, 3).data(), kCommBufWireSize);
  WriteUnit(fds_[1], payload, 3);
  // A message for no pending entry goes to the handler.
  WriteUnit(fds_[1], Header(kTypeToggleWindow, 2, 0).data(), kCommBufWireSize);
  Finish();
  EXPECT_FALSE(CommChannelTesting::IsEntryActive(channel_, 1));
  EXPECT_EQ(reply.nType, kTypeToggleWindow);
  ASSERT_NE(reply.pData, nullptr);
  EXPECT_EQ(std::memcmp(reply.pData, payload, 3), 0);
  FreePayload(&reply);
  ASSERT_EQ(recorded_.headers.size(), 1u);
  EXPECT_EQ(recorded_.headers[0].nSerial, 2u);
  EXPECT_EQ(recorded_.headers[0].nSocket, static_cast<uint32_t>(fds_[0]));
}

TEST_F(ReadLoopTest, ShortUnitsAreZeroFilledNotStale) {
  StartReading();
  std::vector<uint8_t> full = Header(0x9001, 0, 0);
  for (int i = 8; i < 36; ++i) full[static_cast<size_t>(i)] = 0xEE;
  WriteUnit(fds_[1], full.data(), kCommBufWireSize);
  const std::vector<uint8_t> shortUnit = Header(0x9002, 0, 0);
  WriteUnit(fds_[1], shortUnit.data(), 8);
  const uint8_t payload[2] = {1, 2};
  WriteUnit(fds_[1], Header(0x9003, 0, 4).data(), kCommBufWireSize);
  WriteUnit(fds_[1], payload, 2);
  Finish();
  ASSERT_EQ(recorded_.headers.size(), 3u);
  EXPECT_EQ(recorded_.headers[0].nParam[0], 0xEEEEEEEEu);
  EXPECT_EQ(recorded_.headers[1].nType, 0x9002);
  EXPECT_EQ(recorded_.headers[1].nParam[0], 0u);
  EXPECT_EQ(recorded_.payloads[2], (std::vector<uint8_t>{1, 2, 0, 0}));
  EXPECT_EQ(channel_.GetLastError(), kErrorReceive);  // the end of the stream
  EXPECT_FALSE(channel_.IsConnected());
}

struct HostileCase {
  const char* name;
  std::vector<std::vector<uint8_t>> units;  // each sent with its length; a unit of one byte 0xFF sends
                                            // only a huge length
};

class HostileReadTest : public ReadLoopTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileReadTest, EndsTheConnectionWithCodeTwo) {
  StartReading();
  // The loop may end on the bad unit before the rest of it (or what follows) is written.
  for (const auto& unit : GetParam().units) {
    if (unit.size() == 1 && unit[0] == 0xFF) {
      const uint32_t huge = 0xFFFFFFF0u;
      const ssize_t sent = SendBytes(fds_[1], &huge, 4);
      if (sent < 0 && errno == EPIPE) break;
      ASSERT_EQ(sent, 4);
    } else if (!WriteUnitUnlessClosed(fds_[1], unit.data(), static_cast<uint32_t>(unit.size()))) {
      break;
    }
  }
  // The loop ends on the bad unit itself, with the test's end of the stream still open.
  reader_.join();
  EXPECT_EQ(channel_.GetLastError(), kErrorReceive);
  EXPECT_FALSE(channel_.IsConnected());
  EXPECT_TRUE(recorded_.headers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Units, HostileReadTest,
    ::testing::Values(HostileCase{"HeaderOf53Bytes", {std::vector<uint8_t>(53, 0)}},
                      HostileCase{"PayloadLongerThanItsSize", {Header(0x9000, 0, 4), std::vector<uint8_t>(8, 1)}},
                      HostileCase{"TenMebibyteSize", {Header(0x9000, 0, kMaxDataSize)}},
                      HostileCase{"HugeLengthPrefix", {std::vector<uint8_t>{0xFF}}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace CommChannel
