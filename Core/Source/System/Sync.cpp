#include "Kestrune/Sys/Sync.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

#include "Kestrune/Sys/Time.h"
#include "Platform/Clock.h"
#include "Platform/Futex.h"

namespace Kestrune::Thread {

bool CompareAndSwap(uint32_t oldValue, uint32_t newValue, uint32_t* address) {
  return std::atomic_ref<uint32_t>(*address).compare_exchange_strong(oldValue, newValue);
}

bool CompareAndSwap(uint32_t oldValue, uint32_t newValue, std::atomic<uint32_t>* address) {
  return address->compare_exchange_strong(oldValue, newValue);
}

int32_t AtomicIncrement(int32_t* address) { return std::atomic_ref<int32_t>(*address).fetch_add(1) + 1; }
int32_t AtomicDecrement(int32_t* address) { return std::atomic_ref<int32_t>(*address).fetch_sub(1) - 1; }
int32_t AtomicIncrement(std::atomic<int32_t>* address) { return address->fetch_add(1) + 1; }
int32_t AtomicDecrement(std::atomic<int32_t>* address) { return address->fetch_sub(1) - 1; }

int32_t AtomicAdd(int32_t delta, int32_t* address) {
  return std::atomic_ref<int32_t>(*address).fetch_add(delta) + delta;
}

int32_t AtomicFetchAdd(int32_t delta, int32_t* address) {
  return std::atomic_ref<int32_t>(*address).fetch_add(delta);
}

int32_t AtomicLoad(const int32_t* address) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t*>(address)).load();
}

// --- Mutexes

namespace {
OnceFlag gAttributeOnce;
pthread_mutexattr_t gRecursiveAttribute;

void PrepareRecursiveAttribute(uintptr_t) {
  pthread_mutexattr_init(&gRecursiveAttribute);
  pthread_mutexattr_settype(&gRecursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}
}  // namespace

int InitializeMutex(Mutex* mutex) {
  CallOnce(&gAttributeOnce, PrepareRecursiveAttribute, 0);
  return pthread_mutex_init(mutex, &gRecursiveAttribute);
}

int InitMutex(Mutex* mutex) { return InitializeMutex(mutex); }
int LockMutex(Mutex* mutex) { return pthread_mutex_lock(mutex); }
int UnlockMutex(Mutex* mutex) { return pthread_mutex_unlock(mutex); }
int DestroyMutex(Mutex* mutex) { return pthread_mutex_destroy(mutex); }

// --- Run-once gate

void CallOnce(OnceFlag* flag, OnceFunction function, uintptr_t argument) {
  if (flag->done.load(std::memory_order_acquire)) return;
  if (flag->entered.fetch_add(1) == 0) {
    function(argument);
    flag->done.store(1, std::memory_order_release);
    return;
  }
  while (!flag->done.load(std::memory_order_acquire)) Sleep(1);
}

// --- Events
//
// state is 0 or 1 and only ever changes by exchange or compare-and-swap, so racing signals leave one
// pending signal, never two. A waiter announces itself in waiters before it blocks; a signaller that
// turns the state from 0 to 1 wakes one waiter when any is announced (both sides are sequentially
// consistent, so one of them always sees the other).

namespace {
bool TryConsume(Event* event) {
  uint32_t expected = 1;
  return event->state.compare_exchange_strong(expected, 0);
}

// Blocks until the event is consumed or the deadline (monotonic ticks; 0 = none) passes.
bool WaitUntil(Event* event, uint64_t deadline) {
  for (;;) {
    if (TryConsume(event)) return true;
    if (deadline && Platform::MonotonicTicks() >= deadline) return false;
    event->waiters.fetch_add(1);
    Platform::FutexWait(&event->state, 0, deadline);
    event->waiters.fetch_sub(1);
  }
}
}  // namespace

int CreateEvent(Event* event) {
  event->state.store(0);
  event->waiters.store(0);
  event->id = static_cast<uint32_t>(Time::GetNanoseconds());
  return 0;
}

void SignalEvent(Event* event) {
  if (event->state.exchange(1) == 0 && event->waiters.load() != 0) Platform::FutexWake(&event->state, 1);
}

void WaitEvent(Event* event) { WaitUntil(event, 0); }

Event* WaitEventTimeout(uint32_t timeoutMs, Event* event) {
  if (timeoutMs == 0) return TryConsume(event) ? event : nullptr;
  uint32_t numerator = 1, denominator = 1;
  Platform::MonotonicTimebase(&numerator, &denominator);
  uint64_t ticks = uint64_t{timeoutMs} * 1000000u * denominator / numerator;
  return WaitUntil(event, Platform::MonotonicTicks() + ticks) ? event : nullptr;
}

int CloseEvent(Event* event) {
  event->state.store(0);
  return 0;
}

bool Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return true;
  }
  timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec left;
  while (nanosleep(&request, &left) == -1 && errno == EINTR) request = left;
  return true;
}

}  // namespace Kestrune::Thread
