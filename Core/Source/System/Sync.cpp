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
// One word holds the whole state: bit 0 is the signal, the bits above count the threads blocked in a
// wait. It changes only by atomic read-modify-write, so racing signals leave one pending signal, never
// two. A signal is a single fetch-or: a waiter may consume it, return and destroy the event (events
// often live on a waiter's stack) the moment that fetch-or is done, so the signaller never touches the
// event's memory again. The futex wake that may follow only names the address; the kernel does not
// read the word for a wake, and a wake that reaches a reused address is a spurious wake-up, which
// every futex waiter re-checks.

namespace {
constexpr uint32_t kSignalled = 1;
constexpr uint32_t kOneWaiter = 2;

bool TryConsume(Event* event) {
  uint32_t seen = event->state.load();
  while (seen & kSignalled)
    if (event->state.compare_exchange_weak(seen, seen & ~kSignalled)) return true;
  return false;
}

// Blocks until the event is consumed or the deadline (monotonic ticks; 0 = none) passes.
bool WaitUntil(Event* event, uint64_t deadline) {
  for (;;) {
    uint32_t seen = event->state.load();
    if (seen & kSignalled) {
      if (event->state.compare_exchange_weak(seen, seen & ~kSignalled)) return true;
      continue;
    }
    if (deadline && Platform::MonotonicTicks() >= deadline) return false;
    // Announce this waiter in the same word the signal sets, then sleep only while that word is
    // unchanged: a signal in between changes it and the wait returns at once.
    if (!event->state.compare_exchange_weak(seen, seen + kOneWaiter)) continue;
    Platform::FutexWait(&event->state, seen + kOneWaiter, deadline);
    event->state.fetch_sub(kOneWaiter);
  }
}
}  // namespace

int CreateEvent(Event* event) {
  event->state.store(0);
  event->id = static_cast<uint32_t>(Time::GetNanoseconds());
  return 0;
}

void SignalEvent(Event* event) {
  std::atomic<uint32_t>* word = &event->state;
  const uint32_t before = word->fetch_or(kSignalled);
  // From here on the event may be gone: only the address is used.
  if (!(before & kSignalled) && before >= kOneWaiter) Platform::FutexWake(word, 1);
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
