// Worker pools: jobs waiting for a thread, jobs running on the pool's threads, finished jobs waiting
// to be collected by the controller's owner.
//
// Every thread of a pool runs one loop for the pool's whole life: it waits until a job is handed to
// it, runs it, and then, under the guard (the controller's mutex), hands the job's output to its
// successor, queues the successor on its own pool (giving it to an idle thread there at once) and
// takes the next job waiting in its pool. Only what needs the owner goes through the done queue:
// failed jobs (the owner hands placeholders down their chains and reads their statuses), skipped jobs
// and jobs that run inline.
//
// A thread given a job while the guard is held is woken once the guard is let go of (GuardLock): the
// wake-up is a system call, and made under the guard it kept every other thread that finishes or
// submits a job waiting for the guard through it (on a virtual machine a wake-up of an idle processor
// is dear). The pool waits for those wakes before its threads' records go.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/ThreadSafeQueue.h"
#include "JobGuard.h"

namespace Kestrune::Jobs {

namespace {

// The wakes this thread asked for under the guard, made when it lets go of its outermost one.
struct DeferredWake {
  std::condition_variable* wake;
  std::atomic<int32_t>* pending;
};
thread_local int32_t tGuardDepth = 0;
thread_local std::vector<DeferredWake> tDeferredWakes;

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

GuardLock::GuardLock(Thread::Mutex* mutex) : mutex_(mutex) {
  Thread::LockMutex(mutex_);
  ++tGuardDepth;
}

GuardLock::~GuardLock() {
  Thread::UnlockMutex(mutex_);
  if (--tGuardDepth != 0 || tDeferredWakes.empty()) return;
  for (const DeferredWake& deferred : tDeferredWakes) {
    deferred.wake->notify_one();
    deferred.pending->fetch_sub(1, std::memory_order_release);
  }
  tDeferredWakes.clear();
}

void WakeAfterGuard(std::condition_variable* wake, std::atomic<int32_t>* pending) {
  if (tGuardDepth == 0) {
    wake->notify_one();
    return;
  }
  pending->fetch_add(1, std::memory_order_relaxed);
  tDeferredWakes.push_back({wake, pending});
}

struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  Job* job = nullptr;  // handed to the thread under wakeMutex; carries the dispatch reference
  std::condition_variable wake;
};

struct WorkerPool::State {
  // Under the guard:
  int32_t inFlight = 0;  // jobs dispatched (or completed at once) whose finish is not collected
  Util::ThreadSafeQueue<RefPtr<Job>> workQueue;
  DoneQueue doneQueue;  // each entry carries the reference taken at dispatch
  std::vector<Worker*> idle;
  JobController* owner = nullptr;
  bool detached = false;  // the controller is going away: finished jobs are dropped
  int32_t wakeMark = -1;
  bool held = false;  // see JobController::HoldWorkers

  std::atomic<uint8_t> stopping{0};
  Thread::Mutex ownGuard;             // the guard of a pool that no controller owns
  Thread::Mutex* guard = &ownGuard;  // the controller's mutex once attached
  Thread::ThreadGroup* group = nullptr;
  std::vector<Worker*> workers;
  std::mutex wakeMutex;  // the workers' job slots and quit; taken after the guard, never before
  bool quit = false;
  std::atomic<int32_t> wakesPending{0};  // wakes of this pool's threads that other threads still make
};

WorkerPool::WorkerPool(uint32_t count) : state(new State), threadCount(count == 0 ? 1 : count) {
  Thread::InitializeMutex(&state->ownGuard);
  Thread::CreateThreadGroup(&state->group, threadCount, threadCount);
  for (uint32_t i = 0; i < threadCount; ++i) {
    auto* worker = new Worker;
    worker->pool = this;
    if (!Thread::ThreadGroup::RunDetached(state->group, &WorkerPool::WorkerMain,
                                          reinterpret_cast<uintptr_t>(worker), 0, 0)) {
      delete worker;
      continue;
    }
    state->workers.push_back(worker);
    state->idle.push_back(worker);
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state->wakeMutex);
    state->quit = true;
  }
  for (Worker* worker : state->workers) worker->wake.notify_one();
  // Waits for every loop to return; a thread that holds a job runs it to its end first.
  Thread::DestroyThreadGroup(state->group);
  while (state->wakesPending.load(std::memory_order_acquire) != 0) Thread::Sleep(0);
  for (Worker* worker : state->workers) delete worker;
  state->workQueue.Clear();
  Job* job = nullptr;
  while (state->doneQueue.TryPop(job)) job->Release();
  Thread::DestroyMutex(&state->ownGuard);
  delete state;
}

uint32_t WorkerPool::WorkerMain(uintptr_t argument) {
  auto* worker = reinterpret_cast<Worker*>(argument);
  State* s = worker->pool->state;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(s->wakeMutex);
      worker->wake.wait(lock, [&] { return worker->job != nullptr || s->quit; });
      job = worker->job;
      worker->job = nullptr;
    }
    if (!job) return 0;
    while (job) {
      job->succeeded = job->skip ? 0 : (job->Execute() ? 1 : 0);
      job = worker->pool->Finished(worker, job);
    }
  }
}

Job* WorkerPool::Finished(Worker* worker, Job* job) {
  bool kept = false;      // the done queue holds it (with the dispatch reference) for the owner
  bool takeNext = true;
  bool wake = false;
  {
    GuardLock lock(state->guard);
    const bool stopping = state->stopping.load(std::memory_order_relaxed) != 0;
    if (stopping || state->detached) {
      wake = true;  // dropped; a cancel waits for the running jobs to return
    } else if (!state->owner) {
      state->doneQueue.Push(job);
      kept = true;
    } else if (!job->succeeded || (job->successor && !job->output)) {
      // The owner hands the failure on and reads its status. Until its next Update this thread takes
      // no further job, so an error stops the work as soon as the owner has seen it.
      state->doneQueue.Push(job);
      kept = true;
      takeNext = false;
    } else {
      RefPtr<Job> held(job);
      RefPtr<Job> successor = JobController::PassOutput(held);
      if (successor && successor->IsReady()) state->owner->SubmitFromWorkerLocked(successor);
    }
  }
  // Outside the guard: freeing a job may free large buffers. The job still counts as in flight until
  // then, so an owner that sees no work left also sees its buffers gone.
  if (!kept) job->Release();
  Job* next = nullptr;
  {
    GuardLock lock(state->guard);
    if (!kept) --state->inFlight;
    if (state->owner && !state->detached && state->owner->TakeJobEndWaiterLocked()) wake = true;
    if (state->held) {
      // Only the owner dispatches now: tell it a thread is free.
      takeNext = false;
      if (state->workQueue.Size() != 0) wake = true;
    }
    if (takeNext) next = TakeForWorkerLocked();
    if (!next) {
      state->idle.push_back(worker);
      // (A detached pool's controller is deleting its pools: none is looked at any more.)
      if (state->owner && !state->detached && state->owner->IsIdleLocked()) wake = true;
    }
  }
  if (wake) SignalActivity();
  return next;
}

Job* WorkerPool::TakeForWorkerLocked() {
  if (state->stopping.load(std::memory_order_relaxed) || state->detached) return nullptr;
  if (state->workQueue.Size() == 0) return nullptr;
  Job* job = state->workQueue.Front().Get();
  if (job->runInline) {
    SignalActivity();  // only the owner runs it
    return nullptr;
  }
  job->AddRef();
  state->workQueue.Pop();
  ++state->inFlight;
  if (static_cast<int32_t>(state->workQueue.Size()) == state->wakeMark) SignalActivity();
  return job;
}

void WorkerPool::FeedIdleLocked() {
  while (!state->idle.empty()) {
    Job* job = TakeForWorkerLocked();
    if (!job) return;
    Worker* worker = state->idle.back();
    state->idle.pop_back();
    {
      std::lock_guard<std::mutex> lock(state->wakeMutex);
      worker->job = job;
    }
    WakeAfterGuard(&worker->wake, &state->wakesPending);
  }
}

bool WorkerPool::IsIdleLocked() const {
  return state->inFlight == 0 && state->workQueue.Size() == 0 && state->doneQueue.Size() == 0;
}

void WorkerPool::Attach(JobController* controller, Thread::Mutex* guard) {
  state->owner = controller;
  state->guard = guard;
}

void WorkerPool::DetachLocked() { state->detached = true; }

void WorkerPool::SetWakeMarkLocked(int32_t mark) { state->wakeMark = mark; }

void WorkerPool::SetHeldLocked(bool held) { state->held = held; }

void WorkerPool::SignalActivity() {
  if (Thread::Event* event = state->doneQueue.activity.load(std::memory_order_acquire)) Thread::SignalEvent(event);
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
  if (job->runInline) {
    job->AddRef();
    ++state->inFlight;
    job->succeeded = job->skip ? 0 : (job->Execute() ? 1 : 0);
    state->doneQueue.Push(job.Get());
    return true;
  }
  if (state->idle.empty()) return false;
  Worker* worker = state->idle.back();
  state->idle.pop_back();
  job->AddRef();
  ++state->inFlight;
  {
    std::lock_guard<std::mutex> lock(state->wakeMutex);
    worker->job = job.Get();
  }
  WakeAfterGuard(&worker->wake, &state->wakesPending);
  return true;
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
  for (uint32_t pass = 0; pass < threadCount; ++pass) {
    if (state->workQueue.Size() == 0) break;
    // A copy: an inline job may clear the queue (by cancelling) while it runs.
    RefPtr<Job> job = state->workQueue.Front();
    if (!Dispatch(job)) break;  // every thread is busy; each takes the next job itself when it is done
    // An inline job that cancelled has cleared the queue already.
    if (state->workQueue.Size() != 0 && state->workQueue.Front() == job) state->workQueue.Pop();
    if (static_cast<int32_t>(state->workQueue.Size()) == state->wakeMark) SignalActivity();
  }
  return state->inFlight != 0 || state->workQueue.Size() != 0 || state->doneQueue.Size() != 0;
}

bool WorkerPool::IsStopping() const { return state->stopping.load(std::memory_order_relaxed) != 0; }

int32_t WorkerPool::GetQueuedCount() const { return static_cast<int32_t>(state->workQueue.Size()); }

int32_t WorkerPool::GetInFlightCount() const { return state->inFlight; }

int32_t WorkerPool::GetFinishedCount() const { return static_cast<int32_t>(state->doneQueue.Size()); }

void WorkerPool::SetActivityEvent(Thread::Event* event) {
  state->doneQueue.activity.store(event, std::memory_order_release);
}

}  // namespace Kestrune::Jobs
