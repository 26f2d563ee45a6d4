// Worker pools: jobs waiting for a thread, jobs running on the pool's thread group, finished jobs
// waiting to be collected by the controller.
#include <atomic>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/ThreadSafeQueue.h"

namespace Kestrune::Jobs {

namespace {

// The done queue also wakes the controller's owner: every finished job signals the activity event
// after it has been queued, so an owner waiting between Updates sees it at once.
class DoneQueue : public Util::ThreadSafeQueue<Job*> {
 public:
  void Push(Job* const& job) override {
    Util::ThreadSafeQueue<Job*>::Push(job);
    if (Thread::Event* event = activity.load(std::memory_order_acquire)) Thread::SignalEvent(event);
  }

  std::atomic<Thread::Event*> activity{nullptr};
};

}  // namespace

struct WorkerPool::State {
  int32_t inFlight = 0;  // jobs dispatched (or completed at once) whose finish is not collected
  std::atomic<uint8_t> stopping{0};
  Thread::ThreadGroup* group = nullptr;
  Util::ThreadSafeQueue<RefPtr<Job>> workQueue;
  DoneQueue doneQueue;  // each entry carries the reference taken at dispatch
  bool retryPending = false;
};

// Handed to the thread that runs one job; freed by it.
struct WorkerPool::WorkItem {
  Job* job;
  Util::ThreadSafeQueue<Job*>* doneQueue;
};

WorkerPool::WorkerPool(uint32_t count) : state(new State), threadCount(count == 0 ? 1 : count) {
  Thread::CreateThreadGroup(&state->group, threadCount, threadCount);
}

WorkerPool::~WorkerPool() {
  Thread::DestroyThreadGroup(state->group);
  state->workQueue.Clear();
  Job* job = nullptr;
  while (state->doneQueue.TryPop(job)) job->Release();
  delete state;
}

bool WorkerPool::PostWork(Thread::ThreadFunction function, uintptr_t argument) {
  if (!state->group) return false;
  return Thread::ThreadGroup::RunDetached(state->group, function, argument, 0, 0);
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
  if (job->skip) {
    job->AddRef();
    job->succeeded = 0;
    ++state->inFlight;
    state->doneQueue.Push(job.Get());
    return;
  }
  state->workQueue.Push(job);
}

bool WorkerPool::Dispatch(const RefPtr<Job>& job) {
  if (state->stopping.load(std::memory_order_relaxed)) return false;
  auto* item = new WorkItem{job.Get(), &state->doneQueue};
  job->AddRef();
  if (job->runInline) {
    RunJob(reinterpret_cast<uintptr_t>(item));
  } else if (!PostWork(&WorkerPool::RunJob, reinterpret_cast<uintptr_t>(item))) {
    job->Release();
    delete item;
    return false;
  }
  ++state->inFlight;
  return true;
}

uint32_t WorkerPool::RunJob(uintptr_t argument) {
  auto* item = reinterpret_cast<WorkItem*>(argument);
  Job* job = item->job;
  if (job->skip) {
    job->succeeded = 0;
  } else {
    job->succeeded = job->Execute() ? 1 : 0;
  }
  item->doneQueue->Push(job);
  // No yield here: the owner sees the job at once, and a yield would only delay this thread's return
  // to its group, during which every dispatch to the pool is refused.
  delete item;
  return 0;
}

RefPtr<Job> WorkerPool::PopFinished() {
  Job* raw = nullptr;
  if (!state->doneQueue.TryPop(raw)) return nullptr;
  --state->inFlight;
  RefPtr<Job> job(raw);
  raw->Release();
  if (state->stopping.load(std::memory_order_relaxed)) return nullptr;
  return job;
}

void WorkerPool::Stop() {
  state->workQueue.Clear();
  state->stopping.store(1, std::memory_order_relaxed);
  Job* job = nullptr;
  while (state->doneQueue.TryPop(job)) {
    --state->inFlight;
    job->Release();
  }
}

void WorkerPool::Resume() { state->stopping.store(0, std::memory_order_relaxed); }

bool WorkerPool::Pump() {
  if (state->stopping.load(std::memory_order_relaxed)) {
    Job* job = nullptr;
    while (state->doneQueue.TryPop(job)) {
      --state->inFlight;
      job->Release();
    }
  }
  bool refused = false;
  for (uint32_t pass = 0; pass < threadCount; ++pass) {
    if (state->workQueue.Size() == 0) break;
    // A copy: an inline job may clear the queue (by cancelling) while it runs.
    RefPtr<Job> job = state->workQueue.Front();
    if (Dispatch(job)) {
      state->workQueue.Pop();
    } else {
      refused = true;
    }
  }
  // A refusal while fewer jobs run than the pool has threads means a thread has just finished and is
  // on its way back to the group; its return is not announced, so the owner has to try again soon.
  const int32_t running = state->inFlight - static_cast<int32_t>(state->doneQueue.Size());
  state->retryPending = refused && !state->stopping.load(std::memory_order_relaxed) &&
                        running < static_cast<int32_t>(threadCount);
  return state->inFlight != 0 || state->workQueue.Size() != 0 || state->doneQueue.Size() != 0;
}

bool WorkerPool::IsStopping() const { return state->stopping.load(std::memory_order_relaxed) != 0; }

int32_t WorkerPool::GetQueuedCount() const { return static_cast<int32_t>(state->workQueue.Size()); }

int32_t WorkerPool::GetInFlightCount() const { return state->inFlight; }

int32_t WorkerPool::GetFinishedCount() const { return static_cast<int32_t>(state->doneQueue.Size()); }

bool WorkerPool::IsRetryPending() const { return state->retryPending; }

void WorkerPool::SetActivityEvent(Thread::Event* event) {
  state->doneQueue.activity.store(event, std::memory_order_release);
}

}  // namespace Kestrune::Jobs
