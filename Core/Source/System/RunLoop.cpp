#include "Kestrune/Sys/RunLoop.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "Kestrune/Sys/Time.h"

namespace Kestrune::System {

namespace {

std::atomic<RunLoop*> gInstalled{nullptr};
// Held shared by a call made through the installed loop, and whole while the loop is replaced.
std::shared_mutex gInstalling;

}  // namespace

HeadlessRunLoop* GetHeadlessMainRunLoop() {
  // Never destroyed: threads that end late (a reaper posting a completion) may still post to it.
  static HeadlessRunLoop* const loop = new HeadlessRunLoop;
  return loop;
}

namespace {
// Made before main runs, so that the headless loop belongs to the main thread.
[[maybe_unused]] HeadlessRunLoop* const gMadeOnMainThread = GetHeadlessMainRunLoop();
}  // namespace

RunLoop* GetMainRunLoop() {
  RunLoop* loop = gInstalled.load(std::memory_order_acquire);
  return loop ? loop : GetHeadlessMainRunLoop();
}

RunLoop* SetMainRunLoop(RunLoop* loop) {
  std::unique_lock<std::shared_mutex> replacing(gInstalling);
  RunLoop* before = gInstalled.exchange(loop, std::memory_order_acq_rel);
  return before ? before : GetHeadlessMainRunLoop();
}

bool PostToMainRunLoop(Task task) {
  std::shared_lock<std::shared_mutex> using_(gInstalling);
  return GetMainRunLoop()->Post(std::move(task));
}

// The caller waits outside the lock, on an outcome of its own that the task gives when it has run or
// when the loop drops it (a closed loop's queue goes with the loop): a loop nobody runs any more never
// holds up the one who replaces it.
bool PostAndWaitOnMainRunLoop(Task task) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable over;
    bool done = false;
    bool ran = false;
  };
  struct Notice {
    std::shared_ptr<Outcome> outcome;
    ~Notice() {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->done = true;
      outcome->over.notify_all();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  {
    std::shared_lock<std::shared_mutex> using_(gInstalling);
    RunLoop* loop = GetMainRunLoop();
    if (loop->IsLoopThread()) {
      // Inline on the loop's own thread, which is the one that may replace the loop.
      using_.unlock();
      return loop->PostAndWait(std::move(task));
    }
    std::shared_ptr<Notice> notice(new Notice{outcome});
    if (!loop->Post([task = std::move(task), notice, outcome] {
          task();
          std::lock_guard<std::mutex> lock(outcome->mutex);
          outcome->ran = true;
        }))
      return false;
  }
  std::unique_lock<std::mutex> lock(outcome->mutex);
  outcome->over.wait(lock, [&] { return outcome->done; });
  return outcome->ran;
}

bool IsMainRunLoopThread() {
  std::shared_lock<std::shared_mutex> using_(gInstalling);
  return GetMainRunLoop()->IsLoopThread();
}

void QuitMainRunLoop() {
  std::shared_lock<std::shared_mutex> using_(gInstalling);
  GetMainRunLoop()->Quit();
}

HeadlessRunLoop::HeadlessRunLoop(LoopClock clock) : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {
  Thread::InitializeMutex(&mutex_);
  Thread::CreateEvent(&wake_);
}

HeadlessRunLoop::~HeadlessRunLoop() {
  Close();
  Thread::CloseEvent(&wake_);
  Thread::DestroyMutex(&mutex_);
}

uint64_t HeadlessRunLoop::Now() const { return clock_ ? clock_() : Time::GetMicroseconds() / 1000; }

bool HeadlessRunLoop::IsLoopThread() const { return owner_.load() == std::this_thread::get_id(); }

// A thread other than the loop's signals the wake event while it holds the mutex: once it lets go, it
// no longer touches the loop, which its owner may then destroy.
bool HeadlessRunLoop::Post(Task task) {
  Thread::ScopedLock lock(&mutex_);
  if (closed_) return false;
  queue_.push_back(Item{std::move(task), nullptr, nullptr});
  Thread::SignalEvent(&wake_);
  return true;
}

bool HeadlessRunLoop::PostAndWait(Task task) {
  if (IsLoopThread()) {
    {
      Thread::ScopedLock lock(&mutex_);
      if (closed_) return false;
    }
    task();
    return true;
  }
  Thread::Event done;
  Thread::CreateEvent(&done);
  bool ran = false;
  {
    Thread::ScopedLock lock(&mutex_);
    if (closed_) {
      Thread::CloseEvent(&done);
      return false;
    }
    queue_.push_back(Item{std::move(task), &done, &ran});
    Thread::SignalEvent(&wake_);
  }
  Thread::WaitEvent(&done);
  Thread::CloseEvent(&done);
  return ran;
}

TimerId HeadlessRunLoop::AddTimer(uint32_t delayMs, uint32_t intervalMs, Task task) {
  TimerId id;
  {
    Thread::ScopedLock lock(&mutex_);
    if (closed_) return 0;
    id = nextTimer_++;
    timers_.push_back(Timer{id, Now() + delayMs, intervalMs, std::move(task)});
    Thread::SignalEvent(&wake_);
  }
  return id;
}

bool HeadlessRunLoop::CancelTimer(TimerId timer) {
  Thread::ScopedLock lock(&mutex_);
  auto it = std::find_if(timers_.begin(), timers_.end(), [timer](const Timer& t) { return t.id == timer; });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  return true;
}

void HeadlessRunLoop::Quit() {
  Thread::ScopedLock lock(&mutex_);
  quit_.store(true);
  Thread::SignalEvent(&wake_);
}

void HeadlessRunLoop::Close() {
  std::deque<Item> dropped;
  std::vector<Timer> timers;
  {
    Thread::ScopedLock lock(&mutex_);
    closed_ = true;
    dropped.swap(queue_);
    timers.swap(timers_);
  }
  for (Item& item : dropped)
    if (item.done) Thread::SignalEvent(item.done);  // its ran flag stays false
  Thread::ScopedLock lock(&mutex_);
  quit_.store(true);
  Thread::SignalEvent(&wake_);
}

uint32_t HeadlessRunLoop::MillisecondsToNextTimer() {
  if (timers_.empty()) return UINT32_MAX;
  uint64_t now = Now();
  uint64_t next = UINT64_MAX;
  for (const Timer& timer : timers_) next = std::min(next, timer.due);
  return next <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(next - now, UINT32_MAX - 1));
}

uint32_t HeadlessRunLoop::RunDue(bool* stopped) {
  uint32_t count = 0;
  // Tasks: only those queued now, so that a task that posts again cannot keep this pass going.
  size_t queued;
  {
    Thread::ScopedLock lock(&mutex_);
    queued = queue_.size();
  }
  for (size_t i = 0; i < queued; ++i) {
    Item item;
    {
      Thread::ScopedLock lock(&mutex_);
      if (queue_.empty()) break;
      if (quit_.exchange(false)) {
        *stopped = true;
        return count;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    item.task();
    if (item.ran) *item.ran = true;
    if (item.done) Thread::SignalEvent(item.done);
    ++count;
  }
  // Timers: each one due now runs once in this pass.
  std::vector<TimerId> due;
  {
    Thread::ScopedLock lock(&mutex_);
    uint64_t now = Now();
    for (const Timer& timer : timers_)
      if (timer.due <= now) due.push_back(timer.id);
  }
  for (TimerId id : due) {
    if (quit_.exchange(false)) {
      *stopped = true;
      return count;
    }
    Task task;
    {
      Thread::ScopedLock lock(&mutex_);
      auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
      if (it == timers_.end()) continue;  // cancelled by an earlier task
      if (it->interval == 0) {
        task = std::move(it->task);
        timers_.erase(it);
      } else {
        it->due = Now() + it->interval;
        task = it->task;
      }
    }
    task();
    ++count;
  }
  return count;
}

uint32_t HeadlessRunLoop::RunPending(uint32_t waitMs) {
  owner_.store(std::this_thread::get_id());
  if (quit_.exchange(false)) return 0;
  bool stopped = false;
  uint32_t count = RunDue(&stopped);
  if (stopped || count > 0 || waitMs == 0) return count;
  uint32_t wait;
  {
    Thread::ScopedLock lock(&mutex_);
    if (closed_) return 0;
    wait = std::min(waitMs, MillisecondsToNextTimer());
  }
  Thread::WaitEventTimeout(wait, &wake_);
  if (quit_.exchange(false)) return 0;
  return RunDue(&stopped);
}

void HeadlessRunLoop::Run() {
  owner_.store(std::this_thread::get_id());
  for (;;) {
    if (quit_.exchange(false)) return;
    bool stopped = false;
    RunDue(&stopped);
    if (stopped) return;
    uint32_t wait;
    {
      Thread::ScopedLock lock(&mutex_);
      if (closed_) return;
      wait = queue_.empty() ? MillisecondsToNextTimer() : 0;
    }
    if (wait == UINT32_MAX)
      Thread::WaitEvent(&wake_);
    else if (wait > 0)
      Thread::WaitEventTimeout(wait, &wake_);
  }
}

}  // namespace Kestrune::System
