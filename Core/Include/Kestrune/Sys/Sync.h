// Synchronisation primitives: atomic words and compare-and-swap, recursive mutexes, a run-once gate,
// a binary event and a millisecond sleep. Every thread-aware part of the system uses these.
//
// Events are binary and auto-resetting: signalled or not, any number of signals before a wait count as
// one, and a wait consumes the signal. They live in process memory only, so nothing is left behind in
// the system after a crash. Waits use the monotonic clock; time-outs are u32 milliseconds.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Kestrune::Thread {

// --- Atomic words. All are full barriers. Words may be plain integers in ordinary memory or
// std::atomic fields; read plain words that other threads change with AtomicLoad.

// If *address equals oldValue it becomes newValue and the result is true; otherwise false.
bool CompareAndSwap(uint32_t oldValue, uint32_t newValue, uint32_t* address);
bool CompareAndSwap(uint32_t oldValue, uint32_t newValue, std::atomic<uint32_t>* address);
// Add 1 / subtract 1 and return the NEW value (reference counts test the result for 0).
int32_t AtomicIncrement(int32_t* address);
int32_t AtomicDecrement(int32_t* address);
int32_t AtomicIncrement(std::atomic<int32_t>* address);
int32_t AtomicDecrement(std::atomic<int32_t>* address);
// Adds delta and returns the NEW value.
int32_t AtomicAdd(int32_t delta, int32_t* address);
// Adds delta and returns the value held BEFORE the addition (the archive library's reference counts).
int32_t AtomicFetchAdd(int32_t delta, int32_t* address);
int32_t AtomicLoad(const int32_t* address);

// --- Recursive mutexes. Every mutex of the system is recursive: the thread that holds it may lock it
// again and must unlock it as often. Each call returns the system result (0 = success).
using Mutex = pthread_mutex_t;

int InitializeMutex(Mutex* mutex);
int InitMutex(Mutex* mutex);  // the same operation under the name the containers use
int LockMutex(Mutex* mutex);
int UnlockMutex(Mutex* mutex);
int DestroyMutex(Mutex* mutex);

// Holds a mutex for a scope.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex* mutex) : mutex_(mutex) { LockMutex(mutex_); }
  ~ScopedLock() { UnlockMutex(mutex_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* mutex_;
};

// --- Run-once gate. Zero before first use (a static OnceFlag needs no constructor to run); serves
// exactly once for the life of the process.
struct OnceFlag {
  std::atomic<uint8_t> done{0};      // 1 once the function has returned
  std::atomic<int32_t> entered{0};   // callers that found done clear; never reset
};

using OnceFunction = void (*)(uintptr_t argument);

// Runs function(argument) exactly once per flag; callers that arrive while it runs wait (1 ms polls)
// until it has returned. The function must not call CallOnce on the same flag.
void CallOnce(OnceFlag* flag, OnceFunction function, uintptr_t argument);

// --- Binary event.
struct Event {
  std::atomic<uint32_t> state{0};    // bit 0: signalled; the bits above: threads blocked in a wait
  uint32_t id = 0;                   // a number for diagnosis (the low bits of the clock at creation)
};

// Makes the event fresh and unsignalled; returns 0 (it cannot fail).
int CreateEvent(Event* event);
// Makes the event signalled, whatever it was before. Two signals before a wait leave one. Once the
// signal is set the event is not touched again, so a waiter may destroy it as soon as its wait returns.
void SignalEvent(Event* event);
// Blocks until the event is signalled and consumes the signal.
void WaitEvent(Event* event);
// Consumes the signal if it arrives within the time-out; returns the event, or null on time-out.
// Time-out 0 tries once without blocking.
Event* WaitEventTimeout(uint32_t timeoutMs, Event* event);
// Releases the event (no thread may wait on it any more); returns 0.
int CloseEvent(Event* event);

// Suspends the calling thread at least that long; 0 yields the processor. Always true.
bool Sleep(uint32_t milliseconds);

}  // namespace Kestrune::Thread
