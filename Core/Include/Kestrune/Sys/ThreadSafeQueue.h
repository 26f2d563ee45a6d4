// A first-in, first-out queue guarded by a recursive mutex; every operation holds the mutex for its
// whole duration. The worker pools keep their waiting and finished jobs in it, and the installer's
// status queue is another instance.
#pragma once

#include <cstdint>
#include <deque>

#include "Kestrune/Sys/Sync.h"

namespace Kestrune::Util {

template <typename T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() { Kestrune::Thread::InitMutex(&mutex); }
  virtual ~ThreadSafeQueue() {
    items.clear();
    Kestrune::Thread::DestroyMutex(&mutex);
  }
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  virtual void Push(const T& item) {
    Kestrune::Thread::ScopedLock lock(&mutex);
    items.push_back(item);
  }
  // The first element; the queue must not be empty. The reference stays valid until that element is
  // popped (pushing never moves the elements already queued).
  virtual T& Front() {
    Kestrune::Thread::ScopedLock lock(&mutex);
    return items.front();
  }
  // Assigns the first element to out and removes it; false (out unchanged) when the queue is empty.
  virtual bool TryPop(T& out) {
    Kestrune::Thread::ScopedLock lock(&mutex);
    if (items.empty()) return false;
    out = items.front();
    items.pop_front();
    return true;
  }
  // Removes the first element; false when the queue is empty.
  virtual bool Pop() {
    Kestrune::Thread::ScopedLock lock(&mutex);
    if (items.empty()) return false;
    items.pop_front();
    return true;
  }

  void Clear() {
    Kestrune::Thread::ScopedLock lock(&mutex);
    items.clear();
  }
  uint32_t Size() {
    Kestrune::Thread::ScopedLock lock(&mutex);
    return static_cast<uint32_t>(items.size());
  }

 protected:
  Kestrune::Thread::Mutex mutex;
  std::deque<T> items;
};

}  // namespace Kestrune::Util
