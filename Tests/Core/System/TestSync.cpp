/*
 * Exercises the atomic words, the recursive mutex, the once gate, the event and the sleep, largely
 * by letting real threads race. An event holds at most one signal and a successful wait takes it,
 * so tests that pass several signals wait for an answer before sending the next. Spinning on
 * atomics lines the threads up at the point under test. Timing checks use lower bounds, since a
 * busy machine may wake a thread late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Time.h"

namespace Kestrune::Thread {
namespace {

TEST(Sync, AtomicWords) {
  int32_t word = 1;
  // The word runs 1, 0, -1, 0, 5, 8; the two add calls differ in which side of the addition they
  // return.
  EXPECT_EQ(AtomicDecrement(&word), 0);
  EXPECT_EQ(AtomicDecrement(&word), -1);
  EXPECT_EQ(AtomicIncrement(&word), 0);
  EXPECT_EQ(AtomicAdd(5, &word), 5) << "AtomicAdd returns the new value";
  EXPECT_EQ(AtomicFetchAdd(3, &word), 5) << "AtomicFetchAdd returns the value before";
  EXPECT_EQ(AtomicLoad(&word), 8);

  uint32_t u = 7;
  // The expected value comes first, then the new one. The word holds 7, so expecting 6 fails and
  // must leave it alone.
  EXPECT_FALSE(CompareAndSwap(6, 9, &u));
  EXPECT_EQ(u, 7u);
  EXPECT_TRUE(CompareAndSwap(7, 9, &u));
  EXPECT_EQ(u, 9u);
}

TEST(Sync, AtomicCountersUnderContention) {
  int32_t plain = 0;
  std::atomic<int32_t> field{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads of 10,000 rounds make 80,000 on the plain word. The field gets as many
      // decrements as increments and must end at 0, so a lost update in either shows.
      for (int i = 0; i < 10000; ++i) {
        AtomicIncrement(&plain);
        AtomicIncrement(&field);
        AtomicDecrement(&field);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain, 80000);
  EXPECT_EQ(field.load(), 0);
}

TEST(Sync, RecursiveMutexNeedsAsManyUnlocks) {
  Mutex mutex;
  ASSERT_EQ(InitializeMutex(&mutex), 0);
  ASSERT_EQ(LockMutex(&mutex), 0);
  ASSERT_EQ(LockMutex(&mutex), 0);
  // The probe needs a thread of its own, because the owner could lock a recursive mutex again. It
  // unlocks what it took, leaving the mutex as it was.
  auto otherCanTake = [&] {
    bool taken = false;
    std::thread([&] {
      taken = pthread_mutex_trylock(&mutex) == 0;
      if (taken) UnlockMutex(&mutex);
    }).join();
    return taken;
  };
  EXPECT_FALSE(otherCanTake());
  EXPECT_EQ(UnlockMutex(&mutex), 0);
  EXPECT_FALSE(otherCanTake());
  EXPECT_EQ(UnlockMutex(&mutex), 0);
  EXPECT_TRUE(otherCanTake());
  EXPECT_EQ(DestroyMutex(&mutex), 0);
}

std::atomic<int> gOnceRuns{0};
std::atomic<int> gOnceValue{0};
// The value is stored after the sleep, so a caller let through too early would read 0 instead of
// 42.
void OnceBody(uintptr_t argument) {
  gOnceRuns.fetch_add(1);
  Sleep(2);  // keeps the other callers waiting on the gate
  gOnceValue.store(static_cast<int>(argument));
}

TEST(Sync, CallOnceRunsOnceForRacingCallers) {
  static OnceFlag flag;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::atomic<int> sawValue{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      // All 16 threads gather here before the call, so that their calls overlap.
      ready.fetch_add(1);
      while (ready.load() < 16) std::this_thread::yield();
      CallOnce(&flag, OnceBody, 42);
      if (gOnceValue.load() == 42) sawValue.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(gOnceRuns.load(), 1);
  EXPECT_EQ(sawValue.load(), 16) << "every caller returns only after the function has";
  CallOnce(&flag, OnceBody, 0);
  EXPECT_EQ(gOnceRuns.load(), 1);
  EXPECT_EQ(flag.done.load(), 1);
  // Callers that come after the function has returned never touch the counter.
  EXPECT_GE(flag.entered.load(), 1);
  // Each racing caller may count itself once. The later call with 0 must not add to that, or the
  // figure could reach 17.
  EXPECT_LE(flag.entered.load(), 16);
}

TEST(Sync, EventIsBinary) {
  Event event;
  ASSERT_EQ(CreateEvent(&event), 0);
  EXPECT_EQ(WaitEventTimeout(0, &event), nullptr) << "a fresh event is unsignalled";
  SignalEvent(&event);
  SignalEvent(&event);
  // A wait returns the event itself when it took a signal and null when it timed out; a time of 0
  // just polls.
  EXPECT_EQ(WaitEventTimeout(0, &event), &event);
  EXPECT_EQ(WaitEventTimeout(0, &event), nullptr) << "two signals before a wait count as one";
  SignalEvent(&event);
  WaitEvent(&event);
  EXPECT_EQ(WaitEventTimeout(0, &event), nullptr);
  EXPECT_EQ(CloseEvent(&event), 0);
}

TEST(Sync, TimedWaitTimesOutOnTheMonotonicClock) {
  Event event;
  CreateEvent(&event);
  uint32_t start = Time::GetMilliseconds();
  EXPECT_EQ(WaitEventTimeout(5, &event), nullptr);
  // The unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFFE to 3
  // is 5.
  EXPECT_GE(static_cast<uint32_t>(Time::GetMilliseconds() - start), 5u);
  CloseEvent(&event);
}

TEST(Sync, WaitsReturnWhenAnotherThreadSignals) {
  Event ping, pong;
  CreateEvent(&ping);
  CreateEvent(&pong);
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      WaitEvent(&ping);
      SignalEvent(&pong);
    }
  });
  for (int i = 0; i < 200; ++i) {
    SignalEvent(&ping);
    // The main thread takes the answer before it signals again, so no signal is merged with the
    // one before. The long bound lets a lost wake-up show as a null result.
    ASSERT_EQ(WaitEventTimeout(60000, &pong), &pong);
  }
  other.join();
  CloseEvent(&ping);
  CloseEvent(&pong);
}

// Racing signallers on an event nobody waits on must leave exactly one pending signal.
TEST(Sync, RacingSignalsLeaveOneSignal) {
  constexpr int kSignallers = 8;
  constexpr int kRounds = 300;
  Event event;
  CreateEvent(&event);
  // Starting at -1 holds the signallers back until round 0 is opened.
  std::atomic<int> round{-1};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSignallers; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        // Eight threads with four signals each send 32 per round, which must leave one.
        for (int i = 0; i < 4; ++i) SignalEvent(&event);
        done.fetch_add(1);
      }
    });
  for (int r = 0; r < kRounds; ++r) {
    // The done count is not reset, so round r is over at (r + 1) * 8, for example 16 after round
    // 1. The two polls therefore run when no signaller is active.
    round.store(r);
    while (done.load() < (r + 1) * kSignallers) std::this_thread::yield();
    ASSERT_EQ(WaitEventTimeout(0, &event), &event) << "round " << r;
    ASSERT_EQ(WaitEventTimeout(0, &event), nullptr) << "round " << r;
  }
  for (auto& t : threads) t.join();
  CloseEvent(&event);
}

// Each signal releases one of several waiters; no waiter is lost.
TEST(Sync, EverySignalReleasesOneWaiter) {
  constexpr int kWaiters = 4;
  Event event, consumed;
  CreateEvent(&event);
  CreateEvent(&consumed);
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t)
    threads.emplace_back([&] {
      WaitEvent(&event);
      released.fetch_add(1);
      // One waiter at a time gets here, since the main thread holds back its next signal; the
      // answers cannot merge.
      SignalEvent(&consumed);
    });
  for (int i = 0; i < kWaiters; ++i) {
    SignalEvent(&event);
    WaitEvent(&consumed);  // the next signal only once this one has been taken
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  CloseEvent(&event);
  CloseEvent(&consumed);
}

// A waiter destroys its event as soon as its wait returns (events on a waiter's stack do this): the
// signal must not touch the event after releasing the waiter. The sanitizer build reports any access
// to the freed event.
TEST(Sync, WaiterMayDestroyTheEventOnceReleased) {
  constexpr int kRounds = 20000;
  std::atomic<Event*> current{nullptr};
  std::atomic<int> finished{0};
  std::thread waiter([&] {
    for (int r = 0; r < kRounds; ++r) {
      Event* event;
      while (!(event = current.load())) std::this_thread::yield();
      // Clearing the pointer tells the main thread that the event has been picked up. From then on
      // the waiter owns it and will delete it.
      current.store(nullptr);
      // Odd rounds block and even rounds poll with a time of 0, so both ways of taking the signal
      // are followed by the delete.
      if (r % 2)
        WaitEvent(event);
      else
        while (!WaitEventTimeout(0, event)) std::this_thread::yield();
      delete event;
      finished.store(r + 1);
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    auto* event = new Event;
    CreateEvent(event);
    current.store(event);
    while (current.load()) std::this_thread::yield();
    // This is the main thread's last use of the event, which may be gone before the call returns.
    // Waiting for the finished count then keeps rounds from overlapping.
    SignalEvent(event);
    while (finished.load() <= r) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(finished.load(), kRounds);
}

TEST(Sync, SleepWaitsAtLeastTheRequest) {
  EXPECT_TRUE(Sleep(0));
  uint64_t start = Time::GetMicroseconds();
  EXPECT_TRUE(Sleep(2));
  // Sleep takes milliseconds and the clock gives microseconds, so 2 becomes 2,000.
  EXPECT_GE(Time::GetMicroseconds() - start, 2000u);
}

}  // namespace
}  // namespace Kestrune::Thread
