/*
 * Runs functions on reusable worker threads, so that a short job need not start a thread. Run
 * takes an idle worker or starts one, waits for its readyEvent, fills in the work and signals
 * workEvent; the worker runs it, publishes the result in the work's record and puts itself back on
 * the idle list. The group's mutex guards the lists of workers. A worker woken with no function
 * set ends its loop, and that is how a group is taken down.
 */
#include <new>

#include "Kestrune/Sys/Thread.h"
#include "System/ThreadInternal.h"

namespace Kestrune::Thread {

namespace {

pthread_mutex_t gDefaultGroupMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<ThreadGroup*> gDefaultGroup{nullptr};

// The first load avoids the lock once the group exists; the second, under the lock, keeps two
// racing callers from each making one.
ThreadGroup* DefaultGroup() {
  ThreadGroup* group = gDefaultGroup.load(std::memory_order_acquire);
  if (group) return group;
  ScopedLock lock(&gDefaultGroupMutex);
  group = gDefaultGroup.load();
  if (!group) {
    // One worker at the start and, with maximum 0, no upper limit. The minimum must not be 0,
    // since AcquireWorker refuses such a group.
    CreateThreadGroup(&group, 1, 0);
    gDefaultGroup.store(group, std::memory_order_release);
  }
  return group;
}

// A new worker with its thread started; null when the thread cannot be started.
GroupWorker* StartWorker(ThreadGroup* group, uint32_t flags, int32_t stackSize) {
  // CreateThread fills own before its handshake lets WorkerMain run, so the worker never sees it
  // unset.
  auto* worker = new GroupWorker;
  worker->group = group;
  CreateEvent(&worker->workEvent);
  CreateEvent(&worker->readyEvent);
  // The suspend flag concerns the work handed to the worker, never the worker thread itself.
  if (!CreateThread(ThreadGroup::WorkerMain, reinterpret_cast<uintptr_t>(worker), &worker->own,
                    kWorkerThreadName, flags & ~kCreateSuspended, stackSize)) {
    CloseEvent(&worker->workEvent);
    CloseEvent(&worker->readyEvent);
    delete worker;
    return nullptr;
  }
  return worker;
}

// Ends one worker, letting work it runs finish first, and frees it.
void StopWorker(GroupWorker* worker) {
  // An idle worker wakes, finds no function and returns; its readyEvent is already pending, so the
  // wait below ends at once. For a busy worker, Run has consumed that signal, so the wait lasts
  // until the work is over.
  SignalEvent(&worker->workEvent);
  WaitEvent(&worker->readyEvent);
  if (worker->own) {
    // A second signal in case the first one merged with the hand-over of the work just finished.
    SignalEvent(&worker->workEvent);
    JoinThread(worker->own);
    ReleaseThread(worker->own);
  }
  CloseEvent(&worker->workEvent);
  CloseEvent(&worker->readyEvent);
  delete worker;
}

}  // namespace

namespace Internal {
// The exchange gives the pointer to one caller only; null, when no group was made, passes through
// harmlessly.
void DestroyDefaultGroup() { DestroyThreadGroup(gDefaultGroup.exchange(nullptr)); }
}  // namespace Internal

bool CreateThreadGroup(ThreadGroup** out, uint32_t minimum, uint32_t maximum) {
  auto* group = new ThreadGroup;
  group->minimum.store(minimum);
  group->maximum = maximum;
  InitializeMutex(&group->mutex);
  // No lock is needed because no other thread knows the group yet. Workers that fail to start are
  // left out, and the call still returns true.
  for (uint32_t i = 0; i < minimum; ++i) {
    if (GroupWorker* worker = StartWorker(group, 0, 0)) {
      group->all.push_back(worker);
      group->idle.push_back(worker);
    }
  }
  *out = group;
  return true;
}

GroupWorker* ThreadGroup::AcquireWorker(ThreadGroup* group, uint32_t flags, int32_t stackSize) {
  ScopedLock lock(&group->mutex);
  // DestroyThreadGroup sets the minimum to 0, so a group being taken down gives out no more
  // workers.
  if (group->minimum.load() == 0) return nullptr;
  if (!group->idle.empty()) {
    GroupWorker* worker = group->idle.back();
    group->idle.pop_back();
    return worker;
  }
  // With maximum 4, four workers and none idle, the caller gets null and Run returns false instead
  // of queueing the work.
  if (group->maximum != 0 && group->all.size() >= group->maximum) return nullptr;
  GroupWorker* worker = StartWorker(group, flags, stackSize);
  // The new worker goes straight to the caller; it joins the idle list after its first piece of
  // work.
  if (worker) group->all.push_back(worker);
  return worker;
}

bool ThreadGroup::Run(ThreadGroup* group, ThreadFunction function, uintptr_t argument, ThreadRecord** out,
                      uint32_t flags, int32_t stackSize) {
  *out = nullptr;
  if (!group) group = DefaultGroup();
  if (!group) return false;
  GroupWorker* worker = AcquireWorker(group, flags, stackSize);
  if (!worker) return false;
  // A worker signals readyEvent when it is free; this waits for a new worker to reach its loop.
  WaitEvent(&worker->readyEvent);
  ThreadRecord* record = Internal::NewRecord(function, argument, "");
  if (!record) {
    // Hand the worker back as it was: idle and ready.
    {
      ScopedLock lock(&group->mutex);
      group->idle.push_back(worker);
    }
    SignalEvent(&worker->readyEvent);
    return false;
  }
  record->groupWork = true;
  record->worker.store(worker);
  if (!(flags & kCreateSuspended)) record->state.store(kThreadRunning);
  // The worker reads these fields as soon as it wakes, so they are all set before workEvent is
  // signalled. Suspended work is not signalled here and keeps its worker off the idle list.
  worker->function.store(function);
  worker->argument.store(argument);
  worker->current.store(record);
  *out = record;
  if (record->state.load() == kThreadRunning) SignalEvent(&worker->workEvent);
  return true;
}

bool ThreadGroup::RunDetached(ThreadGroup* group, ThreadFunction function, uintptr_t argument,
                              uint32_t flags, int32_t stackSize) {
  ThreadRecord* record = nullptr;
  if (!Run(group, function, argument, &record, flags, stackSize)) return false;
  ReleaseThread(record);
  return true;
}

uint32_t ThreadGroup::WorkerMain(uintptr_t argument) {
  auto* worker = reinterpret_cast<GroupWorker*>(argument);
  // Links the thread's own record to the worker, which lets GetCurrentThread find the running
  // work.
  if (ThreadRecord* self = GetCurrentRecord()) self->worker.store(worker);
  for (;;) {
    SignalEvent(&worker->readyEvent);
    WaitEvent(&worker->workEvent);
    ThreadFunction function = worker->function.load();
    if (!function) {
      SignalEvent(&worker->readyEvent);
      return 0;
    }
    ThreadRecord* work = worker->current.load();
    work->state.store(kThreadRunning);
    uint32_t result = function(worker->argument.load());
    work->result.store(result);
    // The state is set before done is signalled, so a joiner either sees kThreadFinished or finds
    // the event pending.
    work->state.store(kThreadFinished, std::memory_order_release);
    SignalEvent(&work->done);
    // Cleared before the release below, which may free the record, and before the worker becomes
    // idle, since a null function is the order to stop.
    worker->current.store(nullptr);
    worker->function.store(nullptr);
    worker->argument.store(0);
    ReleaseThread(work);
    ScopedLock lock(&worker->group->mutex);
    // The worker is listed before the next round signals readyEvent, which is why Run waits for
    // that event. The lock ends with this round.
    worker->group->idle.push_back(worker);
  }
}

bool DestroyThreadGroup(ThreadGroup* group) {
  if (!group) return true;
  std::vector<GroupWorker*> workers;
  {
    ScopedLock lock(&group->mutex);
    group->minimum.store(0);
    group->idle.clear();
    // Works on a copy so that the mutex is free while StopWorker waits: a busy worker needs it to
    // get back to the idle list, and holding it here would deadlock.
    workers = group->all;
  }
  for (GroupWorker* worker : workers) StopWorker(worker);
  {
    ScopedLock lock(&group->mutex);
    group->all.clear();
    // A worker that finished after the first clear has listed itself again, and by now it is
    // deleted.
    group->idle.clear();
  }
  DestroyMutex(&group->mutex);
  delete group;
  return true;
}

}  // namespace Kestrune::Thread
