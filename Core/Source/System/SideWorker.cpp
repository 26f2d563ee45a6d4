/*
 * Runs posted tasks one at a time, in the order posted, on a thread of its own. One condition
 * variable serves posters, drainers and the loop, so each change wakes them all and each waiter
 * tests its own condition again.
 */
#include "Kestrune/Sys/SideWorker.h"

#include <utility>

namespace Kestrune::Thread {

SideWorker::~SideWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_ != nullptr) {
    JoinThread(thread_);
    ReleaseThread(thread_);
  }
}

bool SideWorker::Start(const char* name) {
  return CreateThread(&SideWorker::Run, reinterpret_cast<uintptr_t>(this), &thread_, name, 0, 0);
}

void SideWorker::Post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.size() < maxWaiting_; });
  waiting_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_all();
}

void SideWorker::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Loop takes a task off the queue before running it, so an empty queue alone doesn't mean the
  // work is done.
  changed_.wait(lock, [&] { return waiting_.empty() && !running_; });
}

uint32_t SideWorker::Run(uintptr_t argument) {
  reinterpret_cast<SideWorker*>(argument)->Loop();
  return 0;
}

void SideWorker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    // Stopping wins over queued tasks: they are cleared below without having run.
    if (stop_) break;
    std::function<void()> task = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    lock.unlock();
    changed_.notify_all();  // room for the caller
    task();
    task = nullptr;  // what the task holds goes before the caller hears that it ran
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  waiting_.clear();
}

}  // namespace Kestrune::Thread
