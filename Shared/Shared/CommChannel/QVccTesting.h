// Access to a channel's internals for its tests and its fuzz target: the pending table, the serial
// counter, the receive wait, and the read loop run on a socket of the caller's.
#pragma once

#include "Shared/CommChannel/QVcc.h"

namespace CommChannel {

struct CommChannelTesting {
  // Takes a pending entry for reply as a request would; the serial, or -1 when none is free.
  static int32_t TakeEntry(CCommChannel& channel, CommBuf* reply) {
    Kestrune::Thread::ScopedLock lock(&channel.mutex_);
    uint32_t generation = 0;
    return channel.TakePendingEntry(reply, -1, &generation);
  }
  static bool IsEntryActive(CCommChannel& channel, uint32_t serial) {
    Kestrune::Thread::ScopedLock lock(&channel.mutex_);
    return serial >= 1 && serial <= kPendingTableSize && channel.pending_[serial - 1].serial == serial;
  }
  static uint32_t ActiveCount(CCommChannel& channel) {
    Kestrune::Thread::ScopedLock lock(&channel.mutex_);
    return channel.activeCount_;
  }
  static uint32_t NextSerial(CCommChannel& channel) {
    Kestrune::Thread::ScopedLock lock(&channel.mutex_);
    return channel.NextSerial();
  }
  static void SetSerialCounter(CCommChannel& channel, uint32_t value) {
    Kestrune::Thread::ScopedLock lock(&channel.mutex_);
    channel.serialCounter_ = value;
  }
  static void SetReceiveWait(CCommChannel& channel, uint64_t microseconds) {
    channel.options_.receiveWaitMicroseconds = microseconds;
  }
  static void SetOwnSocket(CCommChannel& channel, Kestrune::Net::SocketHandle socket) {
    Kestrune::Thread::ScopedLock lock(&channel.mutex_);
    channel.socket_.store(socket, std::memory_order_release);
  }
  // Makes socket the channel's own and runs the read thread's loop on the calling thread until the
  // connection fails. The socket is closed when it returns.
  static void RunReadLoop(CCommChannel& channel, Kestrune::Net::SocketHandle socket) {
    channel.socket_.store(socket, std::memory_order_release);
    channel.ReadLoop(socket);
  }
};

}  // namespace CommChannel
