// A thread that runs the work handed to it, one task after the other in the order given, while its
// caller goes on (an archive layer's hashing or read-back beside a file's writer, the decodes of a
// block copy's check beside the reads).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "Kestrune/Sys/Thread.h"

namespace Kestrune::Thread {

class SideWorker {
 public:
  // At most maxWaiting tasks (at least 1) wait beside the one that runs: a caller further ahead waits
  // for room.
  explicit SideWorker(size_t maxWaiting) : maxWaiting_(maxWaiting > 0 ? maxWaiting : 1) {}
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;
  // Stops the thread after the task that runs; the tasks still waiting are dropped without running.
  ~SideWorker();

  // Starts the thread; false when it cannot start (the caller then does the work itself).
  bool Start(const char* name);
  // Queues the task (waiting while the queue is full).
  void Post(std::function<void()> task);
  // Waits until every task posted has run: what they wrote may then be read by the caller.
  void Drain();

 private:
  static uint32_t Run(uintptr_t argument);
  void Loop();

  const size_t maxWaiting_;
  Kestrune::Thread::ThreadRecord* thread_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  bool running_ = false;
  bool stop_ = false;
};

}  // namespace Kestrune::Thread
