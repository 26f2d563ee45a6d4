// The job controller: routes ready jobs to pools by type tag and hands finished outputs on.
#include <map>
#include <vector>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Jobs {

namespace {
// After a refused dispatch the owner only yields for this long, then waits up to 1 ms at a time. A
// thread on its way back to its group takes microseconds unless it was preempted.
constexpr uint64_t kRetryYieldMicros = 200;
constexpr uint32_t kCancelPollMs = 10;
}  // namespace

struct JobController::State {
  std::vector<WorkerPool*> pools;
  std::map<uint32_t, int32_t> routes;
  Thread::Mutex mutex;
  Thread::Event activity;    // a job finished or was submitted
  bool retryPending = false;  // the last Update left a job behind that a moment later can start
  uint64_t retrySince = 0;    // when the owner began to retry (microseconds), 0 when not retrying
};

JobController::JobController() : state(new State) {
  Thread::InitializeMutex(&state->mutex);
  Thread::CreateEvent(&state->activity);
}

JobController::~JobController() {
  for (WorkerPool* pool : state->pools) delete pool;
  state->pools.clear();
  state->routes.clear();
  Thread::CloseEvent(&state->activity);
  Thread::DestroyMutex(&state->mutex);
  delete state;
}

WorkerPool* JobController::CreatePool(uint32_t threadCount) { return new WorkerPool(threadCount); }

int32_t JobController::AddPool(uint32_t threadCount) {
  Thread::ScopedLock lock(&state->mutex);
  WorkerPool* pool = CreatePool(threadCount);
  if (!pool) return -1;
  pool->SetActivityEvent(&state->activity);
  state->pools.push_back(pool);
  return static_cast<int32_t>(state->pools.size() - 1);
}

bool JobController::AssignJobType(uint32_t tag, int32_t poolIndex) {
  Thread::ScopedLock lock(&state->mutex);
  if (poolIndex < 0 || poolIndex >= static_cast<int32_t>(state->pools.size())) return false;
  state->routes[tag] = poolIndex;
  return true;
}

bool JobController::SubmitLocked(const RefPtr<Job>& job) {
  if (!job || !job->IsReady() || state->pools.empty()) return false;
  auto route = state->routes.find(job->GetType());
  const int32_t index = route == state->routes.end() ? 0 : route->second;
  state->pools[index]->Enqueue(job);
  return true;
}

bool JobController::Submit(const RefPtr<Job>& job) {
  bool queued;
  {
    Thread::ScopedLock lock(&state->mutex);
    queued = SubmitLocked(job);
  }
  if (queued) Thread::SignalEvent(&state->activity);
  return queued;
}

RefPtr<Job> JobController::PassOutput(const RefPtr<Job>& job) {
  if (!job->successor || job->successorInput >= Job::kMaxInputs) return nullptr;
  RefPtr<Job> next = job->successor;
  if (job->succeeded && job->output) {
    next->SetInput(job->successorInput, job->output.Get());
    job->output.Reset();
  } else {
    next->SetInput(job->successorInput, new JobData);
    next->skip = 1;
  }
  return next;
}

bool JobController::Update() {
  Thread::ScopedLock lock(&state->mutex);
  if (state->pools.empty()) return false;
  for (size_t i = 0; i < state->pools.size(); ++i) {
    WorkerPool* pool = state->pools[i];
    while (RefPtr<Job> job = pool->PopFinished()) {
      RefPtr<Job> next = PassOutput(job);
      if (next && next->IsReady()) SubmitLocked(next);
    }
  }
  bool busy = false;
  bool retry = false;
  for (size_t i = 0; i < state->pools.size(); ++i) {
    WorkerPool* pool = state->pools[i];
    if (pool->Pump()) busy = true;
    if (pool->IsRetryPending()) retry = true;
  }
  state->retryPending = retry;
  return busy;
}

bool JobController::WaitForActivity(uint32_t timeoutMs) {
  bool retry;
  uint64_t since = 0;
  {
    Thread::ScopedLock lock(&state->mutex);
    retry = state->retryPending;
    if (!retry) {
      state->retrySince = 0;
    } else if (state->retrySince == 0) {
      state->retrySince = Time::GetMicroseconds();
    }
    since = state->retrySince;
  }
  if (retry) {
    if (Time::GetMicroseconds() - since < kRetryYieldMicros) {
      Thread::Sleep(0);
      return true;
    }
    if (timeoutMs > 1) timeoutMs = 1;
  }
  return Thread::WaitEventTimeout(timeoutMs, &state->activity) != nullptr;
}

void JobController::StopPools() {
  Thread::ScopedLock lock(&state->mutex);
  for (WorkerPool* pool : state->pools) pool->Stop();
}

void JobController::ResumePools() {
  {
    Thread::ScopedLock lock(&state->mutex);
    for (WorkerPool* pool : state->pools) pool->Resume();
  }
  // Jobs submitted while the pools were stopped can start now.
  Thread::SignalEvent(&state->activity);
}

void JobController::Cancel() {
  StopPools();
  for (;;) {
    bool running = false;
    {
      Thread::ScopedLock lock(&state->mutex);
      for (WorkerPool* pool : state->pools) {
        if (pool->GetInFlightCount() != pool->GetFinishedCount()) running = true;
      }
      for (WorkerPool* pool : state->pools) pool->Pump();
    }
    if (!running) return;
    Thread::Sleep(kCancelPollMs);
  }
}

int32_t JobController::GetQueuedJobCount(int32_t poolIndex) {
  Thread::ScopedLock lock(&state->mutex);
  if (poolIndex < 0 || poolIndex >= static_cast<int32_t>(state->pools.size())) return 0;
  return state->pools[poolIndex]->GetQueuedCount();
}

int32_t JobController::GetPoolCount() {
  Thread::ScopedLock lock(&state->mutex);
  return static_cast<int32_t>(state->pools.size());
}

}  // namespace Kestrune::Jobs
