// The job controller: routes ready jobs to pools by type tag and hands finished outputs on.
#include <map>
#include <utility>
#include <vector>

#include "Kestrune/Sys/Jobs.h"
#include "JobGuard.h"

namespace Kestrune::Jobs {

namespace {
// A cancel waits on the activity event, which every job that returns meanwhile signals; the time-out
// only bounds a wait that a signal consumed by another waiter left without one.
constexpr uint32_t kCancelPollMs = 10;
}  // namespace

struct JobController::State {
  // A pool's index is its place here and routes stores that index, so pools are only added at the
  // end.
  std::vector<WorkerPool*> pools;
  std::map<uint32_t, int32_t> routes;
  Thread::Mutex mutex;
  Thread::Event activity;  // something for the owner: see WaitForActivity
  int32_t wakeMark = -1;
  bool holding = false;  // see HoldWorkers
  bool jobEndWaiter = false;  // the owner waits in WaitForAnyJobEnd
};

JobController::JobController() : state(new State) {
  Thread::InitializeMutex(&state->mutex);
  Thread::CreateEvent(&state->activity);
}

JobController::~JobController() {
  {
    // From here on a thread that finishes a job drops it and takes no further work, so no pool's
    // thread reaches into a pool already deleted.
    GuardLock lock(&state->mutex);
    for (WorkerPool* pool : state->pools) pool->DetachLocked();
  }
  // The pools go before the event and the mutex, since each of them was given pointers to both.
  for (WorkerPool* pool : state->pools) delete pool;
  state->pools.clear();
  state->routes.clear();
  Thread::CloseEvent(&state->activity);
  Thread::DestroyMutex(&state->mutex);
  delete state;
}

WorkerPool* JobController::CreatePool(uint32_t threadCount) { return new WorkerPool(threadCount); }

int32_t JobController::AddPool(uint32_t threadCount) {
  GuardLock lock(&state->mutex);
  WorkerPool* pool = CreatePool(threadCount);
  if (!pool) return -1;
  pool->SetActivityEvent(&state->activity);
  pool->Attach(this, &state->mutex);
  // A pool added late takes over the wake mark and the hold that were set before it came.
  pool->SetWakeMarkLocked(state->wakeMark);
  pool->SetHeldLocked(state->holding);
  state->pools.push_back(pool);
  return static_cast<int32_t>(state->pools.size() - 1);
}

bool JobController::AssignJobType(uint32_t tag, int32_t poolIndex) {
  GuardLock lock(&state->mutex);
  if (poolIndex < 0 || poolIndex >= static_cast<int32_t>(state->pools.size())) return false;
  state->routes[tag] = poolIndex;
  return true;
}

// A tag without a route goes to pool 0. The stored index needs no check, as AssignJobType lets in
// only valid ones and no pool is removed before the destructor.
WorkerPool* JobController::RouteLocked(const RefPtr<Job>& job) {
  if (state->pools.empty()) return nullptr;
  auto route = state->routes.find(job->GetType());
  return state->pools[route == state->routes.end() ? 0 : route->second];
}

bool JobController::SubmitLocked(const RefPtr<Job>& job) {
  if (!job || !job->IsReady() || state->pools.empty()) return false;
  RouteLocked(job)->Enqueue(job);
  return true;
}

// The caller holds the mutex and passes a job that is not null and has its inputs; unlike
// SubmitLocked, this checks neither.
void JobController::SubmitFromWorkerLocked(const RefPtr<Job>& job) {
  WorkerPool* pool = RouteLocked(job);
  if (!pool) return;
  pool->Enqueue(job);
  if (job->runInline || state->holding) {
    pool->SignalActivity();  // only the owner runs it
  } else {
    pool->FeedIdleLocked();
  }
}

// Without any pool the answer is true.
bool JobController::IsIdleLocked() const {
  for (const WorkerPool* pool : state->pools) {
    if (!pool->IsIdleLocked()) return false;
  }
  return true;
}

void JobController::SetQueueWakeMark(int32_t mark) {
  GuardLock lock(&state->mutex);
  state->wakeMark = mark;
  for (WorkerPool* pool : state->pools) pool->SetWakeMarkLocked(mark);
}

bool JobController::Submit(const RefPtr<Job>& job) {
  bool queued;
  {
    GuardLock lock(&state->mutex);
    queued = SubmitLocked(job);
  }
  // Signalled once the mutex is free, so that the thread it wakes does not run straight into a
  // held lock.
  if (queued) Thread::SignalEvent(&state->activity);
  return queued;
}

// Hands a finished job's result to its successor and returns that successor, ready or not; null
// when there is none to feed. The output moves on, and the finished job lets go of it.
RefPtr<Job> JobController::PassOutput(const RefPtr<Job>& job) {
  if (!job->successor || job->successorInput >= Job::kMaxInputs) return nullptr;
  RefPtr<Job> next = job->successor;
  if (job->succeeded && job->output) {
    next->SetInput(job->successorInput, job->output.Get());
    job->output.Reset();
  } else {
    // A job that failed or made nothing still fills the input, with empty data; otherwise the
    // successor would never become ready. skip marks it as lacking a real input.
    next->SetInput(job->successorInput, new JobData);
    next->skip = 1;
  }
  return next;
}

bool JobController::Update() {
  GuardLock lock(&state->mutex);
  if (state->pools.empty()) return false;
  // Finished jobs of all pools are collected before any pool is pumped, so a successor whose last
  // input arrives here is already queued when the pumping starts. One that still lacks an input
  // waits for the job that brings it.
  for (size_t i = 0; i < state->pools.size(); ++i) {
    WorkerPool* pool = state->pools[i];
    while (RefPtr<Job> job = pool->PopFinished()) {
      RefPtr<Job> next = PassOutput(job);
      if (next && next->IsReady()) SubmitLocked(next);
    }
  }
  bool busy = false;
  for (size_t i = 0; i < state->pools.size(); ++i) {
    // Each pool is pumped, even when an earlier one has already set busy.
    if (state->pools[i]->Pump()) busy = true;
  }
  return busy;
}

bool JobController::WaitForActivity(uint32_t timeoutMs) {
  return Thread::WaitEventTimeout(timeoutMs, &state->activity) != nullptr;
}

bool JobController::WaitForAnyJobEnd(uint32_t timeoutMs) {
  {
    GuardLock lock(&state->mutex);
    state->jobEndWaiter = true;
  }
  return WaitForActivity(timeoutMs);
}

// Reads and clears the request in one step, so that it is taken only once.
bool JobController::TakeJobEndWaiterLocked() { return std::exchange(state->jobEndWaiter, false); }

void JobController::StopPools() {
  GuardLock lock(&state->mutex);
  for (WorkerPool* pool : state->pools) pool->Stop();
}

void JobController::ResumePools() {
  {
    GuardLock lock(&state->mutex);
    state->holding = false;
    for (WorkerPool* pool : state->pools) {
      pool->Resume();
      pool->SetHeldLocked(false);
    }
  }
  // Jobs submitted while the pools were stopped can start now.
  Thread::SignalEvent(&state->activity);
}

void JobController::HoldWorkers() {
  {
    GuardLock lock(&state->mutex);
    state->holding = true;
    for (WorkerPool* pool : state->pools) pool->SetHeldLocked(true);
  }
  Thread::SignalEvent(&state->activity);
}

bool JobController::IsHoldingWorkers() {
  GuardLock lock(&state->mutex);
  return state->holding;
}

// Returns when no pool has a job still being run, and leaves the pools stopped until ResumePools.
// Finished jobs are not popped here; that is left to Update.
void JobController::Cancel() {
  StopPools();
  for (;;) {
    bool running = false;
    {
      GuardLock lock(&state->mutex);
      for (WorkerPool* pool : state->pools) {
        // The in-flight count is compared with the finished count, not with 0, because finished
        // jobs may still wait to be collected and would keep this loop going for ever.
        if (pool->GetInFlightCount() != pool->GetFinishedCount()) running = true;
      }
      for (WorkerPool* pool : state->pools) pool->Pump();
    }
    if (!running) return;
    Thread::WaitEventTimeout(kCancelPollMs, &state->activity);
  }
}

int32_t JobController::GetQueuedJobCount(int32_t poolIndex) {
  GuardLock lock(&state->mutex);
  if (poolIndex < 0 || poolIndex >= static_cast<int32_t>(state->pools.size())) return 0;
  return state->pools[poolIndex]->GetQueuedCount();
}

int32_t JobController::GetPoolCount() {
  GuardLock lock(&state->mutex);
  return static_cast<int32_t>(state->pools.size());
}

}  // namespace Kestrune::Jobs
