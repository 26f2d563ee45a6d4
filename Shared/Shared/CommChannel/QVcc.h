// The launcher channel: length-prefixed units over a loopback TCP connection to the launcher that
// started a hidden installer.
//
// A unit is a 4-byte length in the sender's native order followed by that many bytes. A message is one
// unit with the 52-byte header, then, when the header's nDataSize is not 0, one unit with the payload.
// Requests that want a reply take an entry of a fixed table of 50,000 pending requests; the entry's
// 1-based index is the request's serial, and the launcher's reply carries it back. One read thread per
// connection receives messages: replies are matched to their pending entries by serial alone, every
// other message goes to the owner's handler.
//
// Time-outs and pauses run on a monotonic millisecond clock that tests replace (ChannelClock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrune/Sys/Socket.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Thread.h"

namespace CommChannel {

// Header bytes on the wire.
constexpr size_t kCommBufWireSize = 52;
// Payloads of this size or more are refused on both sides.
constexpr uint32_t kMaxDataSize = 10u * 1024u * 1024u;
constexpr uint32_t kPendingTableSize = 50000;

// Header flags.
constexpr uint8_t kFlagWantsReply = 0x01;
constexpr uint8_t kFlagIsReply = 0x02;

// Message types.
constexpr uint16_t kTypeHello = 0x7000;
constexpr uint16_t kTypeReply = 0x7001;
constexpr uint16_t kTypeRegister = 0x8001;
constexpr uint16_t kTypeFinished = 0x8002;  // from the installer
constexpr uint16_t kTypeStop = 0x8002;      // the same type from the launcher: stop the installation
constexpr uint16_t kTypeProgress = 0x8003;
constexpr uint16_t kTypeMessage = 0x8004;
constexpr uint16_t kTypeToggleWindow = 0x8005;

// Codes of GetLastError.
enum : int32_t {
  kErrorNone = 0,
  kErrorNoReply = 1,        // the connection was lost or the reply time-out passed
  kErrorReceive = 2,        // a receive failed, or the hello answer was missing or not of type 0
  kErrorSend = 3,           // sending a unit failed
  kErrorNoMemory = 4,       // no memory for an incoming payload
  kErrorNoPendingEntry = 6, // every pending entry is taken
  kErrorNoConnection = 7,   // no connection (not resolved, refused, time limit, or not our user's)
  kErrorNoHandler = 8,      // Connect before a handler was set
  kErrorNoHost = 9,         // Connect without a host
};

// The message header. In memory pData is a pointer; on the wire it is a 4-byte slot sent as 0.
struct CommBuf {
  uint8_t bBigEndian;
  uint8_t nFlags;
  uint16_t nType;
  uint32_t nParam[7];
  uint32_t nSerial;
  uint32_t nSocket;
  uint32_t nDataSize;
  void* pData;

  CommBuf();
};

// Zeroes every field of header; with a request, copies its serial and marks header as its reply when
// the request wants one.
void PrepareCommBuf(CommBuf* header, const CommBuf* request);
// The 52 wire bytes of a header (pData's slot 0) and back (pData null).
void EncodeCommBuf(const CommBuf& header, uint8_t* wire);
void DecodeCommBuf(const uint8_t* wire, CommBuf* header);
// Frees a received payload (the reply buffers' pData included) and clears pData.
void FreePayload(CommBuf* header);

// The monotonic clock of a channel. A pause of some milliseconds of clock time blocks for
// RealMs(milliseconds) (a reply may end it early), then calls Advance(milliseconds). The system clock
// blocks for the whole pause and advances by itself; tests install a clock whose time moves only by
// pauses, so limits pass without real waiting.
class ChannelClock {
 public:
  virtual ~ChannelClock() = default;
  virtual uint64_t NowMs() = 0;
  virtual uint32_t RealMs(uint32_t milliseconds) { return milliseconds; }
  virtual void Advance(uint32_t) {}
};
// The system's monotonic clock.
ChannelClock& SystemChannelClock();

struct SocketOptions {
  uint64_t receiveWaitMicroseconds = 3000000;
  std::atomic<uint8_t> cancel{0};
};

struct PendingRequest {
  CommBuf* reply;          // the requester's buffer, written under the channel mutex
  uint32_t serial;         // 0 = free, else the entry's 1-based index
  uint32_t generation;     // changes each time the entry is taken
  Kestrune::Net::SocketHandle socket;
  uint64_t startMs;
  uint64_t timeoutMs;
};

// Sends one unit (length, then bytes); the bytes that went out are added to *sent, failure or not.
bool SendUnit(Kestrune::Net::SocketHandle socket, const void* data, uint32_t size, size_t* sent,
              const SocketOptions& options);
// Receives one unit of at most capacity bytes into buffer (zeroed first); the unit's length goes to
// *size. false when it is longer than capacity or the connection fails.
bool ReceiveUnit(Kestrune::Net::SocketHandle socket, void* buffer, uint32_t capacity, uint32_t* size,
                 SocketOptions& options, ChannelClock& clock);
// Sends every byte, waiting (bounded by the receive wait) while the socket's buffer is full.
bool SendAll(Kestrune::Net::SocketHandle socket, const uint8_t* data, size_t size, size_t* sent,
             const SocketOptions& options);
// Receives exactly size bytes: waits for readability first; an end of stream or failed read counts as
// an empty read and pauses a second; the fourth empty read in a row, or the cancel flag, fails it.
bool RecvAll(Kestrune::Net::SocketHandle socket, uint8_t* data, size_t size, SocketOptions& options,
             ChannelClock& clock);

struct CommChannelTesting;

class CCommChannel {
 public:
  using MessageHandler = int (*)(const CommBuf& header, void* context);

  explicit CCommChannel(int32_t kind);
  // Stops the read thread, waits until it has ended and closes the socket.
  virtual ~CCommChannel();
  CCommChannel(const CCommChannel&) = delete;
  CCommChannel& operator=(const CCommChannel&) = delete;

  // Set before Connect.
  void SetHandler(MessageHandler handler, void* context);
  void SetClock(ChannelClock* clock);

  // Connects to the launcher at host:port, says hello and starts the read thread. The thread's record
  // goes to *threadOut (the caller holds one reference) when asked. 0, or -1 with the last error set.
  int32_t Connect(uint16_t port, const char* host, Kestrune::Thread::ThreadRecord** threadOut);
  // Sends message (its pData/nDataSize name the payload) on socket (-1: the channel's own). With a
  // reply buffer, waits for the reply; success then does not prove that one came: the buffer was
  // zeroed first, and its nType tells. 0, or -1 with the last error set.
  int32_t Send(CommBuf* message, CommBuf* replyBuffer, Kestrune::Net::SocketHandle socket = -1);
  bool IsConnected() const;
  int32_t GetLastError() const { return lastError_.load(std::memory_order_acquire); }
  // Why the last Connect found no launcher, in words ("Connection refused", "no answer within 5 s",
  // ...); "" after a Connect that succeeded.
  std::string GetConnectFailure() const;

 private:
  friend struct CommChannelTesting;
  struct ReadThreadStart {
    Kestrune::Net::SocketHandle socket;
    CCommChannel* channel;
  };
  struct Connection {
    Kestrune::Net::SocketHandle socket;
    char name[50];
  };

  static uint32_t ReadThreadMain(uintptr_t argument);
  // A pause on the channel's clock that ends early once Wake was called after seenWakes was read.
  void Pause(uint32_t milliseconds, uint64_t seenWakes);
  uint64_t WakeCount();
  void ReadLoop(Kestrune::Net::SocketHandle socket);
  bool ConnectSocket(Kestrune::Net::SocketHandle* out);
  void SetError(int32_t code) { lastError_.store(code, std::memory_order_release); }
  void SetConnectFailure(std::string why);
  // Under the mutex.
  int32_t TakePendingEntry(CommBuf* reply, Kestrune::Net::SocketHandle socket, uint32_t* generation);
  bool FreeStaleEntries();
  void FreeEntry(uint32_t index);
  uint32_t NextSerial();
  void Wake();

  int32_t kind_;
  MessageHandler handler_ = nullptr;
  void* handlerContext_ = nullptr;
  ChannelClock* clock_;
  SocketOptions options_;
  std::atomic<uint8_t> stop_{0};
  uint64_t replyTimeoutMs_ = 1000;
  uint64_t connectLimitMs_ = 5000;
  uint16_t port_ = 0;
  char host_[100] = {};
  std::atomic<Kestrune::Net::SocketHandle> socket_{-1};
  std::vector<PendingRequest> pending_;
  uint32_t nextSearch_ = 0;
  uint32_t activeCount_ = 0;
  uint32_t serialCounter_ = kPendingTableSize + 1;
  std::vector<Connection> connections_;
  std::vector<Kestrune::Thread::ThreadRecord*> readThreads_;
  // The read threads started by Connect, with a reference of the channel's own, joined on destruction.
  std::vector<Kestrune::Thread::ThreadRecord*> joinable_;
  std::atomic<int32_t> lastError_{0};
  mutable std::mutex failureMutex_;
  std::string connectFailure_;
  std::atomic<int32_t> runningReadThreads_{0};
  Kestrune::Thread::Mutex mutex_;
  // Wakes requesters that wait for a reply.
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  uint64_t wakeCount_ = 0;
};

// The launcher client's channel: one connection of its own.
class CClientChannel : public CCommChannel {
 public:
  CClientChannel() : CCommChannel(1) {}
  ~CClientChannel() override = default;
};

}  // namespace CommChannel
