// The main thread's run loop: the one place where work that must run on the main thread is handed to
// it (launch completions, the front end's updates, requests that must run there).
//
// RunLoop is the interface the rest of the system calls. HeadlessRunLoop runs it without a window
// system; the front end installs its own implementation, driven by its toolkit's loop, with
// SetMainRunLoop.
//
// Rules every implementation keeps:
// - Tasks run on the loop's thread, one at a time, in the order they were posted.
// - PostAndWait called on the loop's thread runs the task inline at once: the loop's thread never waits
//   for itself.
// - A closed loop refuses new work, and every PostAndWait still waiting returns false, so nothing that
//   waits for the loop can hang once it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Sync.h"

namespace Kestrune::System {

using Task = std::function<void()>;
using TimerId = uint64_t;  // 0 is never a timer
using LoopClock = std::function<uint64_t()>;  // milliseconds, monotonic

class RunLoop {
 public:
  virtual ~RunLoop() = default;

  // Queues the task to run on the loop's thread; false when the loop is closed.
  virtual bool Post(Task task) = 0;
  // Runs the task on the loop's thread and returns once it has run: inline when called on that thread.
  // false when the loop is closed before the task could run (it then never runs).
  virtual bool PostAndWait(Task task) = 0;
  // Runs the task on the loop's thread once delayMs has passed, then every intervalMs (0: once only).
  // Returns the timer, 0 when the loop is closed.
  virtual TimerId AddTimer(uint32_t delayMs, uint32_t intervalMs, Task task) = 0;
  // Stops a timer; a timer that is running finishes this run. false when the timer is unknown or over.
  virtual bool CancelTimer(TimerId timer) = 0;
  // Makes the loop's Run return after the task under way; queued work stays queued. A Quit while the
  // loop is not running makes the next run return at once.
  virtual void Quit() = 0;
  // true on the thread that runs the loop's tasks.
  virtual bool IsLoopThread() const = 0;
};

// The installed main run loop: the process's headless loop (bound to the main thread) unless the front
// end installed another one.
RunLoop* GetMainRunLoop();
// Installs a loop (null: the headless one again); returns the one installed before. The caller keeps
// ownership and must reinstall the previous loop before destroying its own. It returns once no call
// of the three below is still inside the loop it replaced.
RunLoop* SetMainRunLoop(RunLoop* loop);
// What a thread other than the main one calls on the installed main loop, at any time: the loop it
// reaches cannot be replaced (and so destroyed) while the call is inside it. GetMainRunLoop's pointer
// is only for the main thread, and for threads the main thread waits for before it replaces the loop.
bool PostToMainRunLoop(Task task);
bool PostAndWaitOnMainRunLoop(Task task);
bool IsMainRunLoopThread();
// Quits the installed main loop.
void QuitMainRunLoop();
// The process's own headless loop (what GetMainRunLoop gives by default).
class HeadlessRunLoop;
HeadlessRunLoop* GetHeadlessMainRunLoop();

// A run loop without a window system: a queue of tasks and a list of timers, run by whichever thread
// calls Run or RunPending (that thread becomes the loop's thread).
class HeadlessRunLoop final : public RunLoop {
 public:
  // The loop's thread is the constructing thread until another one runs it. The clock (monotonic
  // milliseconds) times the timers; null takes Kestrune::Time's.
  explicit HeadlessRunLoop(LoopClock clock = nullptr);
  ~HeadlessRunLoop() override;  // closes the loop
  HeadlessRunLoop(const HeadlessRunLoop&) = delete;
  HeadlessRunLoop& operator=(const HeadlessRunLoop&) = delete;

  bool Post(Task task) override;
  bool PostAndWait(Task task) override;
  TimerId AddTimer(uint32_t delayMs, uint32_t intervalMs, Task task) override;
  bool CancelTimer(TimerId timer) override;
  void Quit() override;
  bool IsLoopThread() const override;

  // Runs tasks and timers on the calling thread until Quit (a Quit before Run makes it return at once).
  void Run();
  // Runs what is due now: the queued tasks and the timers whose time has come. When nothing was due,
  // waits up to waitMs for work and runs what then is due. Returns the number of tasks and timers run.
  // A Quit stops it early, like Run.
  uint32_t RunPending(uint32_t waitMs);
  // Refuses new work, drops the queue and the timers, and releases every waiting PostAndWait (false).
  void Close();

 private:
  struct Item {
    Task task;
    Thread::Event* done = nullptr;  // PostAndWait's waiter, signalled when the task ran or was dropped
    bool* ran = nullptr;
  };
  struct Timer {
    TimerId id;
    uint64_t due;
    uint32_t interval;
    Task task;
  };

  uint64_t Now() const;
  // Runs what is due; *stopped is set when a Quit ended the pass. Called without the mutex.
  uint32_t RunDue(bool* stopped);
  uint32_t MillisecondsToNextTimer();  // UINT32_MAX when none; called with the mutex held

  LoopClock clock_;
  mutable Thread::Mutex mutex_;      // guards queue_, timers_, nextTimer_, closed_
  Thread::Event wake_;               // work was posted, a timer was added, or Quit was called
  std::deque<Item> queue_;
  std::vector<Timer> timers_;
  TimerId nextTimer_ = 1;
  bool closed_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<std::thread::id> owner_;
};

}  // namespace Kestrune::System
