/*
 * Runs tasks and timers on one thread while other threads hand work in. What they post, add, quit
 * or close reaches the loop thread through one custom source: they change state under mutex_ and
 * wake the context, HasWork makes the source ready, and Dispatch acts on it. A timer has two
 * halves, the record in timers_ that decides whether it is live and the GLib timeout in
 * timerSources_ that only the loop thread touches. Tasks run with mutex_ released, since they may
 * call back into the loop.
 */
#include "Platform/UI/GLibRunLoop.h"

#include <glib.h>

#include <cassert>

namespace Kestrune::UI {

// GLib allocates the whole struct and hands back its GSource, so base must stay the first member
// for the casts to hold.
struct GLibRunLoop::QueueSource {
  GSource base;
  GLibRunLoop* loop;
};

struct GLibRunLoop::TimerSource {
  GLibRunLoop* loop;
  System::TimerId id;
};

namespace {

GSourceFuncs gQueueFuncs = {};

}  // namespace

GLibRunLoop::GLibRunLoop(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      owner_(std::this_thread::get_id()) {
  gQueueFuncs.prepare = &GLibRunLoop::Prepare;
  gQueueFuncs.check = &GLibRunLoop::Check;
  gQueueFuncs.dispatch = &GLibRunLoop::Dispatch;
  queueSource_ = g_source_new(&gQueueFuncs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(queueSource_)->loop = this;
  // Tasks run inside nested loops that an earlier task started, in their order.
  g_source_set_can_recurse(queueSource_, TRUE);
  g_source_attach(queueSource_, context_);
}

GLibRunLoop::~GLibRunLoop() {
  assert(IsLoopThread());
  Close();
  {
    // Released waiters still return through the mutex: the loop outlives them.
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return waiting_ == 0; });
  }
  ApplyCloseOnLoopThread();
  g_source_destroy(queueSource_);
  g_source_unref(queueSource_);
  g_main_context_unref(context_);
}

bool GLibRunLoop::IsLoopThread() const { return owner_ == std::this_thread::get_id(); }

// A timeout of -1 sets no deadline, so a thread that adds work must wake the context.
int GLibRunLoop::Prepare(GSource* source, int* timeout) {
  *timeout = -1;
  return reinterpret_cast<QueueSource*>(source)->loop->HasWork();
}

int GLibRunLoop::Check(GSource* source) { return reinterpret_cast<QueueSource*>(source)->loop->HasWork(); }

int GLibRunLoop::Dispatch(GSource* source, int (*)(void*), void*) {
  GLibRunLoop* loop = reinterpret_cast<QueueSource*>(source)->loop;
  bool closed;
  bool quit = false;
  {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    closed = loop->closed_;
    // A quit is consumed here only while Run has a loop; an earlier one stays set, and Run returns
    // at once on it.
    if (loop->quitRequested_ && loop->mainLoop_) {
      loop->quitRequested_ = false;
      quit = true;
    }
  }
  if (closed) {
    loop->ApplyCloseOnLoopThread();
    return G_SOURCE_CONTINUE;
  }
  if (quit) g_main_loop_quit(loop->mainLoop_);
  loop->DrainQueue();
  return G_SOURCE_CONTINUE;
}

bool GLibRunLoop::HasWork() {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a close the source is ready only until the close is applied; without closedApplied_ it
  // would spin. A quit without a main loop is not work for the same reason, as Dispatch would
  // leave it pending.
  if (closed_) return !closedApplied_;
  return !queue_.empty() || (quitRequested_ && mainLoop_ != nullptr);
}

void GLibRunLoop::DrainQueue() {
  // Only what is queued now: a task that posts again cannot keep this dispatch going, and the
  // context's other sources (timers, windows) get their turn.
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued = queue_.size();
  }
  // The count is an upper limit: with three items queued, the first may start a nested loop that
  // drains the other two, and the next round then finds the queue empty and returns.
  for (size_t i = 0; i < queued; ++i) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.attachTimer != 0) {
      uint32_t delay = 0;
      bool live = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timers_.find(item.attachTimer);
        if (it != timers_.end()) {
          live = true;
          delay = it->second.delay;
        }
      }
      if (live) AttachTimer(item.attachTimer, delay);
      continue;
    }
    item.task();
    if (item.waiter) Finish(item.waiter, true);
  }
}

void GLibRunLoop::Finish(Waiter* waiter, bool ran) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiter->ran = ran;
    waiter->finished = true;
  }
  finished_.notify_all();
}

// A thread other than the loop's wakes the context while it holds the mutex: once it lets go, it no
// longer touches the loop, which its owner may then destroy (the loop's end follows the last post or
// quit of a thread that is ending).
bool GLibRunLoop::Post(System::Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  queue_.push_back(Item{std::move(task), nullptr, 0});
  g_main_context_wakeup(context_);
  return true;
}

bool GLibRunLoop::PostAndWait(System::Task task) {
  // Waiting here would block the very thread that has to run the task, so it runs in place, ahead
  // of what is queued.
  if (IsLoopThread()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
    }
    task();
    return true;
  }
  Waiter waiter;
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return false;
  queue_.push_back(Item{std::move(task), &waiter, 0});
  g_main_context_wakeup(context_);
  ++waiting_;
  finished_.wait(lock, [&waiter] { return waiter.finished; });
  if (--waiting_ == 0) finished_.notify_all();  // the destructor may wait for the last one
  return waiter.ran;
}

// Returns 0 when closed; ids start at 1, which also lets an attachTimer of 0 mark a plain task.
// From another thread the delay starts when the loop attaches the timer, not at this call.
System::TimerId GLibRunLoop::AddTimer(uint32_t delayMs, uint32_t intervalMs, System::Task task) {
  System::TimerId id;
  bool here = IsLoopThread();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return 0;
    id = nextTimer_++;
    timers_.emplace(id, Timer{delayMs, intervalMs, std::move(task), false});
    // GLib sources of the loop are made on its thread only; another thread hands the timer over.
    if (!here) {
      queue_.push_back(Item{nullptr, nullptr, id});
      g_main_context_wakeup(context_);
    }
  }
  if (here) AttachTimer(id, delayMs);
  return id;
}

void GLibRunLoop::AttachTimer(System::TimerId id, uint32_t delay) {
  GSource* source = g_timeout_source_new(delay);
  // Timers fire inside nested loops too.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, &GLibRunLoop::FireTimer, new TimerSource{this, id},
                        [](void* data) { delete static_cast<TimerSource*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);  // the context keeps it while attached
  // No reference is held, so the entry must go before the context lets the source go: CancelTimer
  // and the close destroy through this pointer.
  timerSources_[id] = source;
}

int GLibRunLoop::FireTimer(void* data) {
  GLibRunLoop* loop = static_cast<TimerSource*>(data)->loop;
  System::TimerId id = static_cast<TimerSource*>(data)->id;
  GSource* self = g_main_current_source();
  // A task may run a nested loop in which the same timer fires and gets a new source; the
  // comparison keeps that newer entry.
  auto forget = [loop, id, self] {
    auto it = loop->timerSources_.find(id);
    if (it != loop->timerSources_.end() && it->second == self) loop->timerSources_.erase(it);
  };
  System::Task task;
  {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    auto it = loop->timers_.find(id);
    if (it == loop->timers_.end() || loop->closed_) {
      forget();
      return G_SOURCE_REMOVE;  // cancelled from another thread
    }
    // A one-shot is erased before it runs, so cancelling it from its own task returns false. A
    // repeating task is copied, so cancelling it from inside does not destroy the function being
    // run.
    if (it->second.interval == 0) {
      task = std::move(it->second.task);
      loop->timers_.erase(it);
    } else {
      task = it->second.task;
    }
  }
  task();
  uint32_t delay = 0;
  uint32_t interval = 0;
  {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    auto it = loop->timers_.find(id);
    if (it != loop->timers_.end() && !loop->closed_) {
      delay = it->second.delay;
      interval = it->second.interval;
    }
  }
  if (interval == 0) {
    forget();
    return G_SOURCE_REMOVE;
  }
  // With delay 100 and interval 250, the first firing at 100 ms replaces the source by one of 250
  // ms and sets delay to 250; later firings find both equal and keep that source.
  if (interval == delay) return G_SOURCE_CONTINUE;
  // The repeats run at their own interval.
  forget();
  loop->AttachTimer(id, interval);
  {
    std::lock_guard<std::mutex> lock(loop->mutex_);
    auto it = loop->timers_.find(id);
    if (it != loop->timers_.end()) it->second.delay = interval;
  }
  return G_SOURCE_REMOVE;
}

// Erasing the record is what cancels. Off the loop thread the timeout stays attached until it
// fires, finds no record and removes itself.
bool GLibRunLoop::CancelTimer(System::TimerId timer) {
  const bool here = IsLoopThread();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.erase(timer) == 0) return false;
  }
  if (here) {
    auto it = timerSources_.find(timer);
    if (it != timerSources_.end()) {
      GSource* source = it->second;
      timerSources_.erase(it);
      g_source_destroy(source);
    }
  }
  return true;
}

void GLibRunLoop::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quitRequested_ = true;
  g_main_context_wakeup(context_);
}

void GLibRunLoop::Run() {
  assert(IsLoopThread());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quitRequested_ || closed_) {
      quitRequested_ = false;
      return;
    }
  }
  GMainLoop* outer = mainLoop_;
  mainLoop_ = g_main_loop_new(context_, FALSE);
  g_main_loop_run(mainLoop_);
  g_main_loop_unref(mainLoop_);
  mainLoop_ = outer;
}

int GLibRunLoop::RunModal() {
  assert(IsLoopThread());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return kModalResponseAbort;
  }
  // Lives on this stack frame while modals_ points to it; the abort code is what remains when
  // nothing sets another.
  Modal modal{g_main_loop_new(context_, FALSE), kModalResponseAbort};
  modals_.push_back(&modal);
  g_main_loop_run(modal.loop);
  modals_.pop_back();
  g_main_loop_unref(modal.loop);
  return modal.response;
}

// Acts on the innermost loop only and does nothing without one. The entry stays on top until its
// g_main_loop_run returns, so a second call before that overwrites the code.
void GLibRunLoop::StopModalWithCode(int code) {
  assert(IsLoopThread());
  if (modals_.empty()) return;
  Modal* top = modals_.back();
  top->response = code;
  g_main_loop_quit(top->loop);
}

void GLibRunLoop::StopModal() { StopModalWithCode(kModalResponseStop); }

void GLibRunLoop::AbortModal() { StopModalWithCode(kModalResponseAbort); }

size_t GLibRunLoop::ModalDepth() const { return modals_.size(); }

// The swapped-out tasks are destroyed after mutex_ is released, so a destructor that calls the
// loop does not deadlock on it. Queued waiters are released at once, but after a call from another
// thread the loops and timeouts end only when the loop thread applies the close.
void GLibRunLoop::Close() {
  std::deque<Item> dropped;
  std::map<System::TimerId, Timer> timers;
  const bool here = IsLoopThread();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    timers.swap(timers_);
    for (Item& item : dropped)
      if (item.waiter) {
        item.waiter->ran = false;
        item.waiter->finished = true;
      }
    finished_.notify_all();
    if (!here) g_main_context_wakeup(context_);
  }
  if (here) ApplyCloseOnLoopThread();
}

// Takes effect once, however many of Close, Dispatch and the destructor reach it.
void GLibRunLoop::ApplyCloseOnLoopThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedApplied_) return;
    closedApplied_ = true;
  }
  for (auto& [id, source] : timerSources_) g_source_destroy(source);
  timerSources_.clear();
  for (Modal* modal : modals_) {
    modal->response = kModalResponseAbort;
    g_main_loop_quit(modal->loop);
  }
  if (mainLoop_) g_main_loop_quit(mainLoop_);
}

}  // namespace Kestrune::UI
