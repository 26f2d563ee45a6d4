/*
 * Carries messages over a TCP socket as units, each a 4-byte length followed by that many bytes:
 * one unit for the fixed header and a second when there is a payload. Connect opens the socket,
 * checks the peer, exchanges a greeting and starts a thread that runs ReadLoop. Send writes under
 * the channel's mutex and, when a reply is wanted, parks the caller's buffer in a pending table
 * whose slot number is the message's serial. ReadLoop fills that buffer when the serial comes back
 * and wakes the sender; other messages go to the handler. Handler and clock must be set before
 * Connect.
 */
#include "Shared/CommChannel/QVcc.h"

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Kestrune/Sys/Time.h"
#include "Platform/SocketOwner.h"

namespace CommChannel {
namespace {

using Kestrune::Net::SocketHandle;

constexpr uint32_t kPollMs = 500;
constexpr uint32_t kReadSliceMicroseconds = 500000;
constexpr uint32_t kEmptyReadPauseMs = 1000;
// The fourth empty or failed read in a row gives up, so a closed peer is noticed after three
// pauses of kEmptyReadPauseMs, 3 seconds on the channel's clock.
constexpr uint32_t kMaxEmptyReads = 4;
constexpr uint32_t kStopPollMs = 20;
constexpr uint32_t kSliceMs = 50;

class SystemClock final : public ChannelClock {
 public:
  uint64_t NowMs() override { return Kestrune::Time::GetMicroseconds() / 1000u; }
};

// Looks at the first stored byte of the 16-bit value 1: it is 1 on a little-endian machine and 0
// on a big-endian one.
bool IsBigEndianMachine() {
  const uint16_t probe = 1;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

// A pause that ends early once the flag is set: the real time is cut into short slices.
void PauseUnless(ChannelClock& clock, uint32_t milliseconds, const std::atomic<uint8_t>& cancel) {
  // The clock decides how much real time the pause costs. With 500 ms real there are ten slices of
  // 50, so a cancel is noticed after one slice at the latest.
  uint32_t real = clock.RealMs(milliseconds);
  while (real > 0 && cancel.load(std::memory_order_acquire) == 0) {
    const uint32_t slice = std::min(real, kSliceMs);
    Kestrune::Thread::Sleep(slice);
    real -= slice;
  }
  // The clock is credited with the full nominal pause, even when the flag cut it short.
  clock.Advance(milliseconds);
}

// The socket list ends with kNoSocket, hence two elements for one socket. False means that nothing
// became readable in the given time.
bool WaitReadable(SocketHandle socket, uint64_t microseconds) {
  SocketHandle list[2] = {socket, Kestrune::Net::kNoSocket};
  return Kestrune::Net::WaitSockets(list, nullptr, microseconds);
}

bool WaitWritable(SocketHandle socket, uint64_t microseconds) {
  SocketHandle list[2] = {socket, Kestrune::Net::kNoSocket};
  return Kestrune::Net::WaitSockets(nullptr, list, microseconds);
}

void BlockProcessSignals() {
  // The dispositions stay the process's own (the crash handler's and the defaults): this thread only
  // keeps the asynchronous signals away from itself, so that SIGTERM and Ctrl-C reach a thread that
  // lets them end the process as usual.
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGCHLD, SIGPIPE, SIGTERM, SIGINT, SIGQUIT, SIGXCPU}) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

CommBuf::CommBuf() : bBigEndian(0), nFlags(0), nType(0), nParam{}, nSerial(0), nSocket(0), nDataSize(0), pData(nullptr) {}

// For a reply, the request's serial is what lets the other side find its waiting sender. The reply
// flag is set only if the request asked for an answer, and Send leaves the serial alone only when
// that flag is set.
void PrepareCommBuf(CommBuf* header, const CommBuf* request) {
  *header = CommBuf();
  if (request == nullptr) return;
  header->nSerial = request->nSerial;
  if ((request->nFlags & kFlagWantsReply) != 0) header->nFlags |= kFlagIsReply;
}

// Writes the fixed layout by offset instead of copying the struct, so padding and pointer size do
// not matter. Bytes 2, 3, 6 and 7 stay 0 from the memset. Numbers go out in the machine's own byte
// order, which byte 0 records.
void EncodeCommBuf(const CommBuf& header, uint8_t* wire) {
  std::memset(wire, 0, kCommBufWireSize);
  wire[0] = header.bBigEndian;
  wire[1] = header.nFlags;
  std::memcpy(wire + 4, &header.nType, 2);
  std::memcpy(wire + 8, header.nParam, sizeof header.nParam);
  std::memcpy(wire + 36, &header.nSerial, 4);
  std::memcpy(wire + 40, &header.nSocket, 4);
  std::memcpy(wire + 44, &header.nDataSize, 4);
  // Bytes 48..51: the sender's buffer address is nobody else's business; the slot goes out as 0.
}

// The mirror of EncodeCommBuf. Bytes 48 to 51 are ignored and pData stays null, so a value from
// the wire never becomes a pointer; ReadLoop attaches the payload itself.
void DecodeCommBuf(const uint8_t* wire, CommBuf* header) {
  *header = CommBuf();
  header->bBigEndian = wire[0];
  header->nFlags = wire[1];
  std::memcpy(&header->nType, wire + 4, 2);
  std::memcpy(header->nParam, wire + 8, sizeof header->nParam);
  std::memcpy(&header->nSerial, wire + 36, 4);
  std::memcpy(&header->nSocket, wire + 40, 4);
  std::memcpy(&header->nDataSize, wire + 44, 4);
}

// Only for received headers, whose payload ReadLoop took from malloc; a sender's pData may point
// to the stack. Clearing the pointer makes a second call harmless.
void FreePayload(CommBuf* header) {
  std::free(header->pData);
  header->pData = nullptr;
}

ChannelClock& SystemChannelClock() {
  static SystemClock clock;
  return clock;
}

// Sends everything or reports false. The bytes that did go out are added to *sent in either case,
// which is how Send tells a torn message from one that never started.
bool SendAll(SocketHandle socket, const uint8_t* data, size_t size, size_t* sent, const SocketOptions& options) {
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    if (options.cancel.load(std::memory_order_acquire) != 0) {
      ok = false;
      break;
    }
    const ssize_t result = ::send(socket, data + done, size - done, Kestrune::Net::kSendFlags);
    if (result > 0) {
      done += static_cast<size_t>(result);
      continue;
    }
    // An interrupted call moved no data; the loop tries again after another look at the cancel
    // flag.
    if (result < 0 && errno == EINTR) continue;
    // A full send buffer: wait, bounded, until the launcher has read some of it.
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitWritable(socket, options.receiveWaitMicroseconds)) {
      continue;
    }
    ok = false;
    break;
  }
  *sent += done;
  return ok;
}

// The length prefix counts only the data, not its own 4 bytes. If the data then fails, *sent
// already includes the prefix, so the caller knows the stream is out of frame.
bool SendUnit(SocketHandle socket, const void* data, uint32_t size, size_t* sent, const SocketOptions& options) {
  uint8_t length[4];
  std::memcpy(length, &size, 4);
  if (!SendAll(socket, length, 4, sent, options)) return false;
  return SendAll(socket, static_cast<const uint8_t*>(data), size, sent, options);
}

// Fills the whole range or fails. A size of 0 succeeds without waiting, since no byte would ever
// arrive to end the wait.
bool RecvAll(SocketHandle socket, uint8_t* data, size_t size, SocketOptions& options, ChannelClock& clock) {
  if (size == 0) return true;
  if (!WaitReadable(socket, options.receiveWaitMicroseconds)) return false;
  size_t done = 0;
  uint32_t emptyReads = 0;
  while (done < size) {
    if (options.cancel.load(std::memory_order_acquire) != 0) return false;
    const ssize_t result = ::recv(socket, data + done, size - done, 0);
    if (result > 0) {
      done += static_cast<size_t>(result);
      // Only consecutive empty reads count, so any progress starts the count afresh.
      emptyReads = 0;
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest of the unit is on its way: wait for it instead of spinning, as long as a first read may.
      if (!WaitReadable(socket, options.receiveWaitMicroseconds)) return false;
      continue;
    }
    // End of stream or a failed read.
    if (++emptyReads >= kMaxEmptyReads) return false;
    PauseUnless(clock, kEmptyReadPauseMs, options.cancel);
  }
  return true;
}

bool ReceiveUnit(SocketHandle socket, void* buffer, uint32_t capacity, uint32_t* size, SocketOptions& options,
                 ChannelClock& clock) {
  // A unit shorter than the buffer is accepted, and the bytes it does not cover read as 0.
  std::memset(buffer, 0, capacity);
  uint8_t lengthBytes[4];
  if (!RecvAll(socket, lengthBytes, 4, options, clock)) return false;
  uint32_t length = 0;
  std::memcpy(&length, lengthBytes, 4);
  // Nothing of an oversized unit is read, so its bytes are still in the stream; the callers answer
  // a failure here by giving up the connection.
  if (length > capacity) return false;
  if (!RecvAll(socket, static_cast<uint8_t*>(buffer), length, options, clock)) return false;
  *size = length;
  return true;
}

CCommChannel::CCommChannel(int32_t kind) : kind_(kind), clock_(&SystemChannelClock()), pending_(kPendingTableSize) {
  Kestrune::Thread::InitializeMutex(&mutex_);
  // Serial 0 marks a free slot; a slot in use holds its index plus 1.
  for (PendingRequest& entry : pending_) entry = PendingRequest{nullptr, 0, 0, -1, 0, 0};
}

// Stops everything before releasing anything: flags, socket shutdown and wake-up first, then the
// joins, and the descriptors last. Must not run on a read thread, which would join itself.
CCommChannel::~CCommChannel() {
  stop_.store(1, std::memory_order_release);
  // Set before the mutex is taken: a sender holds that mutex while it writes, and this flag is
  // what makes it give up and let go.
  options_.cancel.store(1, std::memory_order_release);
  {
    // Ends a blocked wait for readability at once instead of at the end of its slice.
    Kestrune::Thread::ScopedLock lock(&mutex_);
    for (const Connection& connection : connections_) ::shutdown(connection.socket, SHUT_RDWR);
  }
  Wake();
  std::vector<Kestrune::Thread::ThreadRecord*> threads;
  {
    Kestrune::Thread::ScopedLock lock(&mutex_);
    // The records are taken out so that the joins run without the mutex, which ReadLoop needs in
    // order to finish.
    threads.swap(joinable_);
  }
  for (Kestrune::Thread::ThreadRecord* record : threads) {
    Kestrune::Thread::JoinThread(record);
    Kestrune::Thread::ReleaseThread(record);
  }
  for (;;) {
    {
      Kestrune::Thread::ScopedLock lock(&mutex_);
      if (readThreads_.empty()) break;
    }
    Kestrune::Thread::Sleep(kStopPollMs);
  }
  {
    Kestrune::Thread::ScopedLock lock(&mutex_);
    socket_.store(-1, std::memory_order_release);
    // Closed only now that no read thread is left to use the descriptor numbers. Connections that
    // failed earlier were closed and removed by their own ReadLoop.
    for (Connection& connection : connections_) Kestrune::Net::CloseSocket(&connection.socket);
    connections_.clear();
  }
  Kestrune::Thread::DestroyMutex(&mutex_);
}

// Call before Connect, which fails without a handler. The read thread uses both fields without a
// lock, so they must not change while it runs.
void CCommChannel::SetHandler(MessageHandler handler, void* context) {
  handler_ = handler;
  handlerContext_ = context;
}

void CCommChannel::SetClock(ChannelClock* clock) { clock_ = clock != nullptr ? clock : &SystemChannelClock(); }

bool CCommChannel::IsConnected() const { return socket_.load(std::memory_order_acquire) != -1; }

// Counting under the mutex instead of merely notifying means that a wake-up between a waiter's
// check and its wait is not lost.
void CCommChannel::Wake() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    ++wakeCount_;
  }
  wakeCondition_.notify_all();
}

uint64_t CCommChannel::WakeCount() {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  return wakeCount_;
}

// The caller takes seenWakes before it checks its condition. If it saw 7 and a Wake has made it 8
// meanwhile, the wait ends at once instead of sleeping through the event.
void CCommChannel::Pause(uint32_t milliseconds, uint64_t seenWakes) {
  const uint32_t real = clock_->RealMs(milliseconds);
  {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeCondition_.wait_for(lock, std::chrono::milliseconds(real), [&] { return wakeCount_ != seenWakes; });
  }
  clock_->Advance(milliseconds);
}

// The text has a mutex of its own, so asking for it does not wait for Connect, which holds the
// channel's mutex during the whole attempt.
std::string CCommChannel::GetConnectFailure() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return connectFailure_;
}

void CCommChannel::SetConnectFailure(std::string why) {
  std::lock_guard<std::mutex> lock(failureMutex_);
  connectFailure_ = std::move(why);
}

// Tries again every kPollMs until the limit has passed, so a launcher that is still starting up
// can be reached. A host that cannot be resolved is not retried.
bool CCommChannel::ConnectSocket(SocketHandle* out) {
  *out = -1;
  Kestrune::Net::Address address{};
  address.sin_family = AF_INET;
  if (!Kestrune::Net::ResolveHostAddress(host_, &address)) {
    SetConnectFailure(std::string("the host \"") + host_ + "\" cannot be resolved");
    return false;
  }
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  const uint64_t start = clock_->NowMs();
  // The last attempt's reason: the system's, or the time limit's (0).
  int failure = 0;
  for (;;) {
    SocketHandle socket = -1;
    if (!Kestrune::Net::CreateSocket(&socket, -1, -1)) {
      failure = errno;
    } else if (!Kestrune::Net::SetNonBlocking(socket)) {
      failure = errno;
      Kestrune::Net::CloseSocket(&socket);
    } else if (!Kestrune::Net::Connect(&socket, address)) {
      // After a false result, -1 means the attempt failed outright, while an open socket means it
      // is still in progress.
      if (socket == -1) {
        failure = errno;
      } else {
        // In progress: wait for the outcome, then read it.
        SocketHandle readList[2] = {socket, -1};
        SocketHandle writeList[2] = {socket, -1};
        int error = 0;
        socklen_t length = sizeof error;
        // One attempt may wait for the whole limit by itself, in addition to the time earlier
        // attempts took.
        if (!Kestrune::Net::WaitSockets(readList, writeList, connectLimitMs_ * 1000u)) {
          // A connection that is still under way when the limit ends is no connection either.
          failure = 0;
          Kestrune::Net::CloseSocket(&socket);
        } else if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
          // SO_ERROR yields the outcome of the connection attempt; errno matters only if the query
          // itself failed.
          failure = error != 0 ? error : errno;
          Kestrune::Net::CloseSocket(&socket);
        }
      }
    }
    // Counts on each failed branch leaving -1 here, with CloseSocket resetting the variable it is
    // given.
    if (socket != -1) {
      *out = socket;
      return true;
    }
    // Tested after an attempt, so at least one is made however short the limit.
    if (clock_->NowMs() - start >= connectLimitMs_) {
      SetConnectFailure(failure != 0 ? std::string(strerror(failure))
                                     : "no answer within " + std::to_string(connectLimitMs_ / 1000) + " s");
      return false;
    }
    PauseUnless(*clock_, kPollMs, stop_);
  }
}

// Returns 0 with the read thread started, or -1 with the error code set. The mutex is held from
// the address copy to the end, so no Send can slip in before the greeting is complete.
int32_t CCommChannel::Connect(uint16_t port, const char* host, Kestrune::Thread::ThreadRecord** threadOut) {
  if (threadOut != nullptr) *threadOut = nullptr;
  if (host == nullptr) {
    SetError(kErrorNoHost);
    return -1;
  }
  if (handler_ == nullptr) {
    SetError(kErrorNoHandler);
    return -1;
  }
  Kestrune::Thread::ScopedLock lock(&mutex_);
  SetConnectFailure(std::string());
  std::strncpy(host_, host, sizeof host_ - 1);
  // strncpy writes no terminator when the host fills the buffer.
  host_[sizeof host_ - 1] = '\0';
  port_ = port;
  SocketHandle socket = -1;
  if (!ConnectSocket(&socket)) {
    SetError(kErrorNoConnection);
    return -1;
  }
  // Nothing goes out before we know that the listening end is a program of our own user: another
  // user's program that took the port first would otherwise receive our texts and could stop us.
  uint32_t owner = 0;
  if (!Kestrune::Platform::GetPeerSocketOwner(socket, &owner) || !Kestrune::Platform::IsOwnUser(owner)) {
    Kestrune::Net::CloseSocket(&socket);
    SetConnectFailure("the program listening there does not run as this user");
    SetError(kErrorNoConnection);
    return -1;
  }
  CommBuf hello;
  hello.nType = kTypeHello;
  uint8_t wire[kCommBufWireSize];
  EncodeCommBuf(hello, wire);
  size_t sent = 0;
  if (!SendUnit(socket, wire, kCommBufWireSize, &sent, options_)) {
    Kestrune::Net::CloseSocket(&socket);
    SetConnectFailure("the greeting could not be sent");
    SetError(kErrorSend);
    return -1;
  }
  uint32_t size = 0;
  // The type is read straight from bytes 4 and 5 of the answer, and only after the unit has
  // arrived, since the || stops at a failed receive. An answer of any type but 0 is refused.
  uint16_t answerType = 0;
  if (!ReceiveUnit(socket, wire, kCommBufWireSize, &size, options_, *clock_) ||
      (std::memcpy(&answerType, wire + 4, 2), answerType != 0)) {
    Kestrune::Net::CloseSocket(&socket);
    SetConnectFailure("the program listening there does not answer as a launcher");
    SetError(kErrorReceive);
    return -1;
  }
  // The new thread takes over this object and deletes it; it is deleted here only if no thread
  // could be made.
  auto* start = new ReadThreadStart{socket, this};
  // Published before the thread exists, and withdrawn if its creation fails. The thread's first
  // step in ReadLoop needs our mutex, so it reads nothing until this call returns.
  socket_.store(socket, std::memory_order_release);
  Kestrune::Thread::ThreadRecord* record = nullptr;
  if (!Kestrune::Thread::CreateThread(&CCommChannel::ReadThreadMain, reinterpret_cast<uintptr_t>(start), &record,
                                      "QVcc Read Thread", 0, 0)) {
    delete start;
    socket_.store(-1, std::memory_order_release);
    Kestrune::Net::CloseSocket(&socket);
    SetError(kErrorNoConnection);
    return -1;
  }
  // The channel joins the thread when it is destroyed, so it keeps a reference of its own.
  if (threadOut != nullptr) {
    // The caller's own reference, to be given back with ReleaseThread, as
    // InstallerCommClient::Disconnect does.
    record->refCount.fetch_add(1, std::memory_order_acq_rel);
    *threadOut = record;
  }
  joinable_.push_back(record);
  return 0;
}

// Serials for messages that expect no reply. Values from 1 to kPendingTableSize name pending
// slots, so the counter restarts just above them before it would pass INT32_MAX. The caller holds
// the mutex.
uint32_t CCommChannel::NextSerial() {
  if (serialCounter_ >= static_cast<uint32_t>(INT32_MAX)) {
    serialCounter_ = kPendingTableSize + 1;
  } else {
    ++serialCounter_;
  }
  return serialCounter_;
}

// Freeing a free slot does nothing, which keeps activeCount_ right. The generation is kept, so
// that a sender still waiting on an earlier use can tell the slot has moved on.
void CCommChannel::FreeEntry(uint32_t index) {
  PendingRequest& entry = pending_[index];
  if (entry.serial == 0) return;
  entry.serial = 0;
  entry.reply = nullptr;
  --activeCount_;
}

bool CCommChannel::FreeStaleEntries() {
  if (activeCount_ == 0) return false;
  const uint64_t now = clock_->NowMs();
  bool freed = false;
  for (uint32_t index = 0; index < kPendingTableSize; ++index) {
    const PendingRequest& entry = pending_[index];
    // The limit itself still counts as in time: started at 1000 with a timeout of 3000, an entry
    // survives at 4000 and is freed at 4001.
    if (entry.serial != 0 && now - entry.startMs > entry.timeoutMs) {
      FreeEntry(index);
      freed = true;
    }
  }
  return freed;
}

// Claims a slot and returns its serial, or -1 if none is free. The search starts after the last
// slot taken and wraps round. The caller holds the mutex, and the reply buffer must stay alive
// until the slot is freed.
int32_t CCommChannel::TakePendingEntry(CommBuf* reply, SocketHandle socket, uint32_t* generation) {
  if (activeCount_ >= kPendingTableSize) return -1;
  for (int pass = 0; pass < 2; ++pass) {
    int64_t found = -1;
    for (uint32_t index = nextSearch_; index < kPendingTableSize && found < 0; ++index) {
      if (pending_[index].serial == 0) found = index;
    }
    for (uint32_t index = 0; index < nextSearch_ && found < 0; ++index) {
      if (pending_[index].serial == 0) found = index;
    }
    if (found >= 0) {
      const auto index = static_cast<uint32_t>(found);
      nextSearch_ = index + 1;
      if (nextSearch_ >= kPendingTableSize) nextSearch_ = 0;
      PendingRequest& entry = pending_[index];
      PrepareCommBuf(reply, nullptr);
      entry.reply = reply;
      // Index plus 1, because 0 means free: slot 0 has serial 1.
      entry.serial = index + 1;
      // Serials repeat whenever a slot is reused; the generation tells this request from the next
      // one in the same slot.
      entry.generation += 1;
      entry.socket = socket;
      entry.startMs = clock_->NowMs();
      entry.timeoutMs = replyTimeoutMs_;
      ++activeCount_;
      *generation = entry.generation;
      return static_cast<int32_t>(index + 1);
    }
    if (nextSearch_ >= kPendingTableSize) nextSearch_ = 0;
    if (pass == 0 && !FreeStaleEntries()) return -1;
  }
  return -1;
}

// The header and payload go out under one lock, so messages from several threads do not mix. Never
// ask for a reply from inside the handler: it runs on the read thread, which is the one that would
// have to receive the answer.
int32_t CCommChannel::Send(CommBuf* message, CommBuf* replyBuffer, SocketHandle socket) {
  int32_t serial = 0;
  uint32_t generation = 0;
  {
    Kestrune::Thread::ScopedLock lock(&mutex_);
    FreeStaleEntries();
    if (socket == -1) socket = socket_.load(std::memory_order_acquire);
    if (socket == -1) {
      SetError(kErrorSend);
      return -1;
    }
    if (message->nDataSize != 0 && (message->pData == nullptr || message->nDataSize >= kMaxDataSize)) {
      SetError(kErrorSend);
      return -1;
    }
    message->bBigEndian = IsBigEndianMachine() ? 1 : 0;
    if (replyBuffer != nullptr) {
      message->nFlags |= kFlagWantsReply;
      serial = TakePendingEntry(replyBuffer, socket, &generation);
      if (serial < 0) {
        SetError(kErrorNoPendingEntry);
        return -1;
      }
      message->nSerial = static_cast<uint32_t>(serial);
    } else if ((message->nFlags & kFlagIsReply) == 0) {
      // A reply skips this and keeps the serial of its request; a new number would leave the
      // requester waiting.
      message->nSerial = NextSerial();
    }
    uint8_t wire[kCommBufWireSize];
    EncodeCommBuf(*message, wire);
    size_t sent = 0;
    bool ok = SendUnit(socket, wire, kCommBufWireSize, &sent, options_);
    if (ok && message->nDataSize != 0) ok = SendUnit(socket, message->pData, message->nDataSize, &sent, options_);
    if (!ok) {
      // A send refused because the peer's end is closed (it read the earlier units and went) finds the
      // connection gone, whatever the read thread has seen of it yet. After part of a message went out
      // the stream is out of frame for good. Either way the connection ends here, so the peer sees its
      // end rather than a torn message followed by more, and senders see it gone; the read thread
      // closes it.
      const bool gone = errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ESHUTDOWN;
      if (sent > 0 || gone) {
        ::shutdown(socket, SHUT_RDWR);
        if (socket_.load(std::memory_order_acquire) == socket) socket_.store(-1, std::memory_order_release);
      }
      // Releases the slot at once, because the caller's reply buffer may be gone after this
      // return.
      if (serial > 0) FreeEntry(static_cast<uint32_t>(serial - 1));
      SetError(kErrorSend);
      return -1;
    }
  }
  if (replyBuffer == nullptr) return 0;
  const uint32_t index = static_cast<uint32_t>(serial - 1);
  for (;;) {
    // Taken before the state is checked, so that a Wake arriving after the check still ends the
    // Pause below.
    const uint64_t seen = WakeCount();
    {
      Kestrune::Thread::ScopedLock lock(&mutex_);
      PendingRequest& entry = pending_[index];
      const bool ours = entry.serial == static_cast<uint32_t>(serial) && entry.generation == generation;
      if (stop_.load(std::memory_order_acquire) != 0) {
        if (ours) FreeEntry(index);
        return 0;
      }
      // ReadLoop frees the slot right after filling the reply, so a slot that is no longer ours
      // ends the wait.
      if (!ours) return 0;
      // Without a wake-up this is looked at again every kPollMs, so a timeout can be noticed up to
      // half a second late.
      if (!IsConnected() || clock_->NowMs() - entry.startMs > entry.timeoutMs) {
        FreeEntry(index);
        SetError(kErrorNoReply);
        return -1;
      }
    }
    Pause(kPollMs, seen);
  }
}

uint32_t CCommChannel::ReadThreadMain(uintptr_t argument) {
  BlockProcessSignals();
  auto* start = reinterpret_cast<ReadThreadStart*>(argument);
  CCommChannel* channel = start->channel;
  const SocketHandle socket = start->socket;
  delete start;
  channel->ReadLoop(socket);
  return 0;
}

void CCommChannel::ReadLoop(SocketHandle socket) {
  Kestrune::Thread::ThreadRecord* self = Kestrune::Thread::GetCurrentRecord();
  {
    Kestrune::Thread::ScopedLock lock(&mutex_);
    runningReadThreads_.fetch_add(1, std::memory_order_acq_rel);
    auto known = std::find_if(connections_.begin(), connections_.end(),
                              [&](const Connection& c) { return c.socket == socket; });
    if (known == connections_.end()) {
      readThreads_.push_back(self);
      Connection connection{socket, {}};
      // The name was zeroed just above, so the copy stays terminated.
      std::strncpy(connection.name, "<none>", sizeof connection.name - 1);
      connections_.push_back(connection);
    } else {
      std::strncpy(known->name, "<none>", sizeof known->name - 1);
    }
  }
  bool failed = false;
  uint8_t wire[kCommBufWireSize];
  while (stop_.load(std::memory_order_acquire) == 0) {
    // Waiting in slices of half a second lets the loop look at stop_ even when the peer sends
    // nothing.
    if (!WaitReadable(socket, kReadSliceMicroseconds)) continue;
    // The destructor's shutdown also makes the socket readable; without this second look it would
    // be treated as a failed receive.
    if (stop_.load(std::memory_order_acquire) != 0) break;
    uint32_t size = 0;
    if (!ReceiveUnit(socket, wire, kCommBufWireSize, &size, options_, *clock_)) {
      SetError(kErrorReceive);
      failed = true;
      break;
    }
    CommBuf header;
    DecodeCommBuf(wire, &header);
    // The value from the wire belongs to the peer; the handler gets our own descriptor instead,
    // which it can pass to Send.
    header.nSocket = static_cast<uint32_t>(socket);
    if (header.nDataSize != 0) {
      // The size comes from the peer: refuse what no message of this channel needs before allocating.
      if (header.nDataSize >= kMaxDataSize) {
        SetError(kErrorReceive);
        failed = true;
        break;
      }
      void* payload = std::malloc(header.nDataSize);
      if (payload == nullptr) {
        SetError(kErrorNoMemory);
        failed = true;
        break;
      }
      if (!ReceiveUnit(socket, payload, header.nDataSize, &size, options_, *clock_)) {
        std::free(payload);
        SetError(kErrorReceive);
        failed = true;
        break;
      }
      header.pData = payload;
    }
    bool matched = false;
    {
      Kestrune::Thread::ScopedLock lock(&mutex_);
      // Serial 3 looks at slot 2. A late answer whose slot has been freed finds serial 0 there and
      // goes to the handler like any other message.
      if (header.nSerial >= 1 && header.nSerial <= kPendingTableSize) {
        PendingRequest& entry = pending_[header.nSerial - 1];
        if (entry.serial == header.nSerial) {
          // The payload now belongs to the requester.
          *entry.reply = header;
          FreeEntry(header.nSerial - 1);
          matched = true;
        }
      }
    }
    if (matched) {
      Wake();
      continue;
    }
    (void)handler_(header, handlerContext_);
    // The payload lives only for the handler call; a handler that needs it longer must copy it.
    FreePayload(&header);
  }
  {
    Kestrune::Thread::ScopedLock lock(&mutex_);
    // After an ordinary stop the socket stays open and listed, and the destructor closes it.
    if (failed) {
      // Under the mutex, so no sender writes into this descriptor after it is closed and reused.
      connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                        [&](const Connection& c) { return c.socket == socket; }),
                         connections_.end());
      if (socket_.load(std::memory_order_acquire) == socket) socket_.store(-1, std::memory_order_release);
      SocketHandle closing = socket;
      Kestrune::Net::CloseSocket(&closing);
    }
    // The destructor waits for this list to become empty, so the thread leaves it only after its
    // work on the connections is done.
    readThreads_.erase(std::remove(readThreads_.begin(), readThreads_.end(), self), readThreads_.end());
    runningReadThreads_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Requesters waiting for a reply see the lost connection at once.
  Wake();
}

}  // namespace CommChannel
