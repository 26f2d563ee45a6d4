// The jobs framework: reference-counted jobs and their data, job graphs that wire jobs together,
// and the controller that routes ready jobs to worker pools by their four-character type tag and
// hands each finished job's output to its successor.
//
// Typical owner loop:
//   graph.Submit(controller);
//   while (controller.Update()) controller.WaitForActivity(50);
// Jobs submitted from outside wait for the owner's next Update; from then on the pools' threads hand
// outputs on and take waiting jobs themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Thread.h"

namespace Kestrune::Jobs {

// Packs a four-character type tag big-endian, the first character in the high byte:
// MakeTag("read") == 0x72656164.
constexpr uint32_t MakeTag(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// Base of the reference-counted job types. The count starts at 0; the release that brings it back to
// 0 deletes the object.
template <typename T>
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void AddRef() const { refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t GetRefCount() const { return refCount.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<int32_t> refCount{0};
};

// One-pointer owning handle. Assignment takes the new reference before it drops the old one, so
// assigning an object to the handle that already holds it is safe. Null is allowed everywhere.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  RefPtr(T* object) : ptr(object) {
    if (ptr) ptr->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.ptr) {}
  RefPtr(RefPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  template <typename U>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}
  ~RefPtr() {
    if (ptr) ptr->Release();
  }

  RefPtr& operator=(T* object) {
    if (object) object->AddRef();
    T* old = std::exchange(ptr, object);
    if (old) old->Release();
    return *this;
  }
  RefPtr& operator=(const RefPtr& other) { return *this = other.ptr; }
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(ptr, std::exchange(other.ptr, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  void Reset() {
    T* old = std::exchange(ptr, nullptr);
    if (old) old->Release();
  }
  T* Get() const { return ptr; }
  T* operator->() const { return ptr; }
  T& operator*() const { return *ptr; }
  explicit operator bool() const { return ptr != nullptr; }
  bool operator==(const RefPtr& other) const { return ptr == other.ptr; }
  bool operator==(const T* other) const { return ptr == other; }

 private:
  T* ptr = nullptr;
};

// The unit of data passed between jobs. Job types derive their own data; an object of this base
// class itself is the placeholder handed to a job whose predecessor failed.
class JobData : public RefCounted<JobData> {
 public:
  JobData() = default;
  ~JobData() override = default;
};

class JobController;

// A unit of work with up to four inputs, one output and at most one successor.
class Job : public RefCounted<Job> {
 public:
  static constexpr int32_t kMaxInputs = 4;

  // inputCount is clamped to 0..4.
  explicit Job(int32_t inputCount);
  ~Job() override = default;

  // Does the work, reading `inputs` and setting `output`; true on success. Runs on a worker of the
  // job's pool, or on the dispatching thread when `runInline` is set.
  virtual bool Execute() = 0;
  // The four-character tag that the controller maps to a pool.
  virtual uint32_t GetType() const = 0;
  // True when each of the first `inputCount` inputs is set.
  virtual bool IsReady() const;

  // Stores data (may be null) in input slot index (0..3) and drops what was there; other indices
  // are ignored.
  void SetInput(int32_t index, JobData* data);

  int32_t inputCount;
  RefPtr<JobData> inputs[kMaxInputs];
  RefPtr<JobData> output;
  RefPtr<Job> successor;
  int32_t successorInput = 0;
  uint8_t runInline = 0;
  uint8_t succeeded = 1;
  uint8_t skip = 0;
};

// Jobs wired together before they are submitted. Built and submitted by one thread; not locked.
class JobGraph {
 public:
  struct Link {
    int32_t from;
    int32_t to;
    int32_t input;
  };

  JobGraph();
  ~JobGraph();
  JobGraph(const JobGraph&) = delete;
  JobGraph& operator=(const JobGraph&) = delete;

  // Appends the job and returns its index; -1 (nothing added) for a null job.
  int32_t AddJob(const RefPtr<Job>& job);
  // The job at index; null for a negative or too large index.
  RefPtr<Job> GetJob(int32_t index) const;
  int32_t GetJobCount() const;
  int32_t GetLinkCount() const;

  // Records that the output of job `from` feeds input slot `input` of job `to`. Refused for a bad
  // index or slot, a source that already has a successor, and an input already linked or filled.
  bool Connect(int32_t from, int32_t to, int32_t input);
  // True when no job starts a cycle and every input is either pre-filled or linked, never both.
  bool Validate() const;
  // Turns every link into its source job's `successor` and `successorInput`.
  void LinkJobs();
  // Validates, links and hands every ready source of a link to the controller. False (nothing
  // linked or submitted) when validation fails. A job that is not part of any link is not started.
  bool Submit(JobController& controller);

  int32_t FindLinkFrom(int32_t index) const;
  bool HasLinkInto(int32_t index, int32_t input) const;
  bool HasCycleFrom(int32_t start) const;

 private:
  struct Body;
  Body* body;
};

// A pool of worker threads that run jobs. Each thread waits for the job handed to it; once it has run
// the job it hands the output on itself (under the controller's mutex) and takes the next job waiting
// in its pool, so a busy pipeline never waits for the controller's owner. Jobs that fail, jobs to be
// skipped and inline jobs still go through the owner's Update.
class WorkerPool {
 public:
  // threadCount is at least 1; all threads start at once.
  explicit WorkerPool(uint32_t threadCount);
  // Waits for running jobs, then drops every waiting and finished job.
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a ready job; a skipped job goes straight to the done queue without running.
  void Enqueue(const RefPtr<Job>& job);
  // Starts the job on an idle thread (or inline); false when the pool is stopping or no thread is idle.
  bool Dispatch(const RefPtr<Job>& job);
  // One finished job, or null. While stopping, finished jobs are dropped and null is returned.
  RefPtr<Job> PopFinished();
  // Drops waiting and finished jobs and refuses further dispatches until Resume.
  void Stop();
  void Resume();
  // Dispatches waiting jobs; true while the pool has work (running, waiting or finished jobs).
  bool Pump();

  uint32_t GetThreadCount() const { return threadCount; }
  bool IsStopping() const;
  // Jobs waiting for a thread.
  int32_t GetQueuedCount() const;
  // Jobs dispatched whose finish has not been collected.
  int32_t GetInFlightCount() const;
  // Finished jobs waiting to be collected.
  int32_t GetFinishedCount() const;
  // The event signalled whenever a job reaches the done queue (null for none). Set before jobs run.
  void SetActivityEvent(Kestrune::Thread::Event* event);

 private:
  friend class JobController;
  struct Worker;
  struct State;
  static uint32_t WorkerMain(uintptr_t worker);
  // The worker's job has returned: hands it on and gives the worker's next job, or null when the
  // worker is idle now. Takes the pool's guard.
  Job* Finished(Worker* worker, Job* job);
  // Under the guard: the first waiting job for a worker thread, with the dispatch reference (null
  // when none waits, or the first one runs inline and so waits for the owner).
  Job* TakeForWorkerLocked();
  // Under the guard: hands waiting jobs to idle threads.
  void FeedIdleLocked();
  // Under the guard: no job waits, runs or waits to be collected.
  bool IsIdleLocked() const;
  // Ties the pool to its controller: the controller's mutex becomes the pool's guard. Called before
  // the pool runs a job.
  void Attach(JobController* controller, Kestrune::Thread::Mutex* guard);
  // Under the guard: finished jobs are dropped from now on and threads take no further work.
  void DetachLocked();
  // Under the guard: the owner's activity event is signalled when this many jobs are left waiting
  // (-1: never).
  void SetWakeMarkLocked(int32_t mark);
  // Under the guard: while held, a thread that finishes a job takes no further one by itself.
  void SetHeldLocked(bool held);
  void SignalActivity();

  State* state;
  uint32_t threadCount;
};

// Owns the worker pools and routes jobs to them by type tag. Every operation takes the controller's
// mutex, so Submit may come from any thread while the owner thread runs Update.
class JobController {
 public:
  JobController();
  // Deletes every pool in list order (waiting for their running jobs).
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // Makes a pool with that many threads; subclasses may make their own pool types.
  virtual WorkerPool* CreatePool(uint32_t threadCount);

  // Creates and appends a pool; returns its index (-1 when CreatePool gave none).
  int32_t AddPool(uint32_t threadCount);
  // Routes jobs whose GetType returns tag to the pool, replacing an earlier route of the tag.
  // False (nothing changed) when the index names no pool. Tags without a route go to pool 0.
  bool AssignJobType(uint32_t tag, int32_t poolIndex);
  // Queues the job on the pool of its tag when IsReady is true; returns IsReady's result. A job that
  // is not ready is not kept. False as well when there is no pool yet.
  bool Submit(const RefPtr<Job>& job);
  // Collects finished jobs, hands their outputs on, submits the successors that became ready and
  // dispatches waiting jobs. True while any pool has work. Never waits for a job.
  bool Update();
  // Waits, at most timeoutMs, until there may be something for the owner to do: a job was submitted
  // or failed, a job that runs inline or is skipped is waiting, no work is left at all, or a pool's
  // waiting jobs fell to the wake mark. A job handed on from one worker to the next does not wake the
  // owner. Returns true when woken before the time-out. Owners call it between Updates instead of
  // spinning.
  bool WaitForActivity(uint32_t timeoutMs);
  // As WaitForActivity, and also returns once any job has returned: for an owner that waits for
  // something the jobs free as they end (their buffers, say).
  bool WaitForAnyJobEnd(uint32_t timeoutMs);
  // WaitForActivity also returns once a pool has no more than mark jobs waiting after it had more
  // (-1, the default: never). Producers that hold back until the queues are short wait on it.
  void SetQueueWakeMark(int32_t mark);
  // Stops every pool and returns once no job is running. Waiting jobs never run; the pools stay
  // stopped until ResumePools.
  void Cancel();
  void StopPools();
  // Also ends a hold.
  void ResumePools();
  // From any thread, for an error that the owner has to see before more work starts: until the next
  // ResumePools (which follows every cancel), a thread that finishes a job takes no further job by
  // itself, and only the owner's Update dispatches. Wakes the owner.
  void HoldWorkers();
  bool IsHoldingWorkers();
  // Jobs waiting in that pool's work queue (running and finished jobs are not counted); 0 for an
  // index that names no pool.
  int32_t GetQueuedJobCount(int32_t poolIndex);
  int32_t GetPoolCount();

  // Hands a finished job's output to its successor (a placeholder and the successor's skip flag
  // when the job failed or gave no output); returns the successor, or null when there is none.
  static RefPtr<Job> PassOutput(const RefPtr<Job>& job);

 private:
  friend class WorkerPool;
  struct State;
  // Under the mutex: the pool of the job's tag (pool 0 for a tag without route); null without pools.
  WorkerPool* RouteLocked(const RefPtr<Job>& job);
  bool SubmitLocked(const RefPtr<Job>& job);
  // Under the mutex, on a worker thread: queues a successor that became ready and hands it to an idle
  // thread of its pool at once.
  void SubmitFromWorkerLocked(const RefPtr<Job>& job);
  bool IsIdleLocked() const;
  // Under the mutex: whether the owner waits in WaitForAnyJobEnd; clears it.
  bool TakeJobEndWaiterLocked();

  State* state;
};

}  // namespace Kestrune::Jobs
