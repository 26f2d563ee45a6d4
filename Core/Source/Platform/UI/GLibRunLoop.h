// The main run loop driven by GLib's main loop, the one the windowed front end installs with
// SetMainRunLoop.
//
// Posted tasks go into one queue that a single GLib source drains. The source may recurse, so the
// queue keeps its order and keeps running inside nested (modal) loops started by a task. Timers are
// GLib timeouts that may recurse as well. Only the loop's thread touches GLib sources; other threads
// hand their work over through the queue, so every GLib object of the loop belongs to one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Kestrune/Sys/RunLoop.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace Kestrune::UI {

// Results of RunModal besides the codes given to StopModalWithCode.
constexpr int kModalResponseStop = -1000;
constexpr int kModalResponseAbort = -1001;

class GLibRunLoop final : public System::RunLoop {
 public:
  // Runs on the given context (null: GLib's default one, which GTK uses). The constructing thread is
  // the loop's thread.
  explicit GLibRunLoop(GMainContext* context = nullptr);
  // Closes the loop and waits until the released waiters have left; call on the loop's thread. A
  // thread that returned from Post, PostAndWait, AddTimer, Quit or Close no longer touches the loop.
  ~GLibRunLoop() override;
  GLibRunLoop(const GLibRunLoop&) = delete;
  GLibRunLoop& operator=(const GLibRunLoop&) = delete;

  bool Post(System::Task task) override;
  bool PostAndWait(System::Task task) override;
  System::TimerId AddTimer(uint32_t delayMs, uint32_t intervalMs, System::Task task) override;
  bool CancelTimer(System::TimerId timer) override;
  void Quit() override;
  bool IsLoopThread() const override;

  // Runs the loop on its thread until Quit (a Quit before Run makes it return at once) or Close.
  void Run();
  // Runs one nested loop until StopModal, StopModalWithCode or AbortModal ends the innermost one (or
  // the loop is closed: kModalResponseAbort). Loop thread only.
  int RunModal();
  void StopModal();
  void StopModalWithCode(int code);
  void AbortModal();
  // Depth of nested loops now running.
  size_t ModalDepth() const;
  // Refuses new work, drops the queue and the timers, ends every running loop and releases every
  // waiting PostAndWait (false). Any thread.
  void Close();

 private:
  struct Waiter {
    bool finished = false;
    bool ran = false;
  };
  struct Item {
    System::Task task;
    Waiter* waiter = nullptr;
    System::TimerId attachTimer = 0;  // a timer added from another thread, attached on the loop's thread
  };
  struct Timer {
    uint32_t delay;
    uint32_t interval;
    System::Task task;
    bool attached = false;
  };
  struct QueueSource;
  struct TimerSource;

  static int Prepare(GSource* source, int* timeout);
  static int Check(GSource* source);
  static int Dispatch(GSource* source, int (*callback)(void*), void* data);
  static int FireTimer(void* data);

  bool HasWork();
  void DrainQueue();
  void AttachTimer(System::TimerId id, uint32_t delay);
  void Finish(Waiter* waiter, bool ran);
  void ApplyCloseOnLoopThread();

  GMainContext* context_;
  GSource* queueSource_ = nullptr;
  std::thread::id owner_;

  mutable std::mutex mutex_;  // guards queue_, timers_, nextTimer_, closed_ and the waiters' flags
  std::condition_variable finished_;
  std::deque<Item> queue_;
  std::map<System::TimerId, Timer> timers_;
  System::TimerId nextTimer_ = 1;
  bool closed_ = false;
  bool quitRequested_ = false;
  int waiting_ = 0;  // threads inside PostAndWait's wait

  // Loop thread only.
  GMainLoop* mainLoop_ = nullptr;
  struct Modal {
    GMainLoop* loop;
    int response;
  };
  std::vector<Modal*> modals_;
  std::map<System::TimerId, GSource*> timerSources_;  // attached timeouts (owned by the context)
  bool closedApplied_ = false;
};

}  // namespace Kestrune::UI
