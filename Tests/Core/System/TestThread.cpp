/*
 * Exercises thread creation and joining, records, thread-local storage and thread groups. Each
 * start function gets one integer, which many of them cast back to a pointer, so the object behind
 * it must outlive the thread's use of it. The function reports through that object or through its
 * result, which the test reads from the record after a join and before releasing it. Events hold
 * work at a known point, so that busy and finished states can be checked without relying on
 * timing.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Thread.h"
#include "System/ThreadInternal.h"

namespace Kestrune::Thread {
namespace {

struct StartProbe {
  // The volatile pointer makes the new thread read the creator's variable itself at that moment.
  ThreadRecord* volatile* out;  // the creator's out parameter
  ThreadRecord* seenOut = nullptr;
  ThreadRecord* current = nullptr;
  char platformName[32] = {};
  size_t stackSize = 0;
};

uint32_t ProbeStart(uintptr_t argument) {
  auto* probe = reinterpret_cast<StartProbe*>(argument);
  // This would be null if the function could run before CreateThread had stored the record.
  probe->seenOut = *probe->out;
  probe->current = GetCurrentThread();
  pthread_getname_np(pthread_self(), probe->platformName, sizeof probe->platformName);
  pthread_attr_t attributes;
  // Fills the attributes from the running thread, so the size is the real one and not the one
  // requested. The attributes must be destroyed afterwards.
  pthread_getattr_np(pthread_self(), &attributes);
  pthread_attr_getstacksize(&attributes, &probe->stackSize);
  pthread_attr_destroy(&attributes);
  return 77;
}

TEST(Thread, StartHandshakeNameAndStack) {
  ThreadRecord* record = nullptr;
  StartProbe probe;
  // The probe must point at the record variable before the thread starts, since the thread follows
  // it at once.
  probe.out = &record;
  ASSERT_TRUE(CreateThread(ProbeStart, reinterpret_cast<uintptr_t>(&probe), &record,
                           "Kestrune Probe Thread Name", 0, 64 * 1024));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(JoinThread(record));
  EXPECT_EQ(probe.seenOut, record) << "the function runs only after the out parameter is filled";
  EXPECT_EQ(probe.current, record);
  EXPECT_STREQ(record->name, "Kestrune Probe Thread Name");
  // Linux allows 16 bytes for a thread name with its terminator, which cuts this one just after
  // the second space. The record keeps the whole name.
  EXPECT_STREQ(probe.platformName, "Kestrune Probe ") << "platform names are cut to 15 characters";
  EXPECT_GE(probe.stackSize, 64u * 1024);
  // The upper limit is what detects an ignored request, as the platform's default stack is often
  // several megabytes.
  EXPECT_LT(probe.stackSize, 1024u * 1024) << "the requested stack size is used";
  EXPECT_EQ(record->state.load(), kThreadFinished);
  EXPECT_EQ(record->result.load(), 77u);
  // Joining does not give the record up: it stays readable and can be joined again until
  // ReleaseThread.
  EXPECT_TRUE(JoinThread(record)) << "a finished thread joins at once";
  EXPECT_TRUE(ReleaseThread(record));
}

// Global, so that it outlives the detached thread, which may still be inside SignalEvent when the
// waiter wakes.
Event gDetachedDone;
uint32_t SignalAndEnd(uintptr_t argument) {
  SignalEvent(reinterpret_cast<Event*>(argument));
  return 0;
}

TEST(Thread, DetachedThreadFreesItsOwnRecord) {
  // Other records may be alive, such as the main thread's, so the test compares with this count
  // and not with 0.
  const int32_t before = Internal::LiveRecordCount();
  CreateEvent(&gDetachedDone);
  ASSERT_TRUE(StartDetachedThread(SignalAndEnd, reinterpret_cast<uintptr_t>(&gDetachedDone), nullptr));
  WaitEvent(&gDetachedDone);
  // The thread releases its record after its function has returned; wait for that release (a thread
  // that kept its record would keep this loop going until the test's time-out).
  while (Internal::LiveRecordCount() != before) Sleep(1);
  EXPECT_EQ(Internal::LiveRecordCount(), before);
}

TEST(Thread, CurrentRecordOnMainAndForeignThreads) {
  ThreadRecord* main = GetCurrentRecord();
  ASSERT_NE(main, nullptr) << "the main thread has a record of its own";
  EXPECT_EQ(main->state.load(), kThreadRunning);
  EXPECT_EQ(GetCurrentThread(), main);
  // Starts as the main record, so that the null seen later must have been written by the other
  // thread.
  ThreadRecord* foreign = main;
  std::thread([&] { foreign = GetCurrentThread(); }).join();
  EXPECT_EQ(foreign, nullptr) << "a thread the system did not create has no record";
}

// --- Thread-local storage

std::atomic<int> gCreated{0};
// The counters keep running across tests, so checks work on differences.
std::atomic<int> gDestroyed{0};
// The argument becomes the stored value, which lets a test see which of two calls created it.
void* CreateValue(uintptr_t argument) {
  gCreated.fetch_add(1);
  return new int(static_cast<int>(argument));
}
void DestroyValue(void* value) {
  gDestroyed.fetch_add(1);
  delete static_cast<int*>(value);
}

ThreadLocalStorage::Key gKey;

// The second call offers 6 but must return the value made with 5, without running the creator
// again. The verdict travels back as the thread's result.
uint32_t UseKeyTwice(uintptr_t) {
  void* a = ThreadLocalStorage::GetOrCreate(&gKey, CreateValue, 5, DestroyValue);
  void* b = ThreadLocalStorage::GetOrCreate(&gKey, CreateValue, 6, DestroyValue);
  return a == b && *static_cast<int*>(a) == 5 ? 1 : 0;
}

// The value must be gone from the key after the destructors ran, or the thread's end would delete
// the same pointer again.
uint32_t UseKeyThenRunDestructors(uintptr_t) {
  ThreadLocalStorage::GetOrCreate(&gKey, CreateValue, 1, DestroyValue);
  ThreadLocalStorage::RunDestructors();
  return ThreadLocalStorage::GetValue(&gKey) == nullptr ? 1 : 0;
}

// Waits until at least count values were destroyed, at most about two seconds.
void WaitForDestroyed(int count) {
  // Running out of time is not reported here; the caller's check of the count does that.
  for (int i = 0; i < 2000 && gDestroyed.load() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Thread, LocalStorageOncePerThreadWithDestructors) {
  int created = gCreated.load(), destroyed = gDestroyed.load();
  for (int i = 0; i < 2; ++i) {
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateThread(UseKeyTwice, 0, &record, "tls", 0, 0));
    ASSERT_TRUE(JoinThread(record));
    EXPECT_EQ(record->result.load(), 1u);
    ReleaseThread(record);
  }
  EXPECT_EQ(gCreated.load() - created, 2) << "once on each thread";
  // A join returns once the thread's function has finished; the platform runs the thread's destructors
  // as the thread itself ends, just after: wait for that end, bounded.
  WaitForDestroyed(destroyed + 2);
  EXPECT_EQ(gDestroyed.load() - destroyed, 2) << "each thread's value is destroyed when it ends";

  ThreadRecord* record = nullptr;
  ASSERT_TRUE(CreateThread(UseKeyThenRunDestructors, 0, &record, "tls", 0, 0));
  ASSERT_TRUE(JoinThread(record));
  EXPECT_EQ(record->result.load(), 1u);
  ReleaseThread(record);
  // No waiting is needed this time, because the destruction happened inside the thread's function,
  // before the join could return.
  EXPECT_EQ(gDestroyed.load() - destroyed, 3) << "RunDestructors clears the value: no second destruction";
}

// --- Thread groups

struct Work {
  // Keeps the worker busy for as long as the test wants.
  Event go;
  std::atomic<int> finished{0};
  // The record of the work itself, while the next field takes the record of the worker thread that
  // runs it. A non-null value also shows that the work has begun.
  std::atomic<ThreadRecord*> seenCurrent{nullptr};
  std::atomic<ThreadRecord*> seenOwn{nullptr};
  Work() { CreateEvent(&go); }
  ~Work() { CloseEvent(&go); }
};

uint32_t BlockedWork(uintptr_t argument) {
  auto* work = reinterpret_cast<Work*>(argument);
  work->seenCurrent.store(GetCurrentThread());
  work->seenOwn.store(GetCurrentRecord());
  WaitEvent(&work->go);
  // Set as the last step before returning, so a join that comes back too early would still read 0.
  work->finished.store(1);
  return 9;
}

TEST(ThreadGroup, BoundedGroupReusesItsWorkers) {
  ThreadGroup* group = nullptr;
  // The first number is how many workers exist at the start and the second how many there may be.
  ASSERT_TRUE(CreateThreadGroup(&group, 2, 2));
  EXPECT_EQ(group->all.size(), 2u);
  Work a, b, c;
  ThreadRecord *ra = nullptr, *rb = nullptr, *rc = nullptr;
  ASSERT_TRUE(ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&a), &ra, 0, 0));
  ASSERT_TRUE(ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&b), &rb, 0, 0));
  // Work that finds no free worker is refused, not queued, and the out parameter stays null.
  EXPECT_FALSE(ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&c), &rc, 0, 0))
      << "both workers are busy";
  EXPECT_EQ(rc, nullptr);

  SignalEvent(&a.go);
  ASSERT_TRUE(JoinThread(ra));
  EXPECT_EQ(a.finished.load(), 1);
  EXPECT_EQ(ra->result.load(), 9u);
  EXPECT_EQ(a.seenCurrent.load(), ra) << "group work sees its own record, not the worker's";
  EXPECT_NE(a.seenOwn.load(), ra);
  // The worker appends itself to the idle list just after the work's end is signalled.
  while (!ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&c), &rc, 0, 0)) Sleep(0);
  SignalEvent(&c.go);
  ASSERT_TRUE(JoinThread(rc));
  // The second piece of work is still blocked, so the worker freed by the first is the one that
  // can take this.
  EXPECT_EQ(c.seenOwn.load(), a.seenOwn.load()) << "the freed worker was reused";
  EXPECT_EQ(group->all.size(), 2u);

  SignalEvent(&b.go);
  ASSERT_TRUE(JoinThread(rb));
  // Each accepted Run handed out a record of its own, so three are released although there were
  // two workers.
  for (ThreadRecord* r : {ra, rb, rc}) ReleaseThread(r);
  EXPECT_TRUE(DestroyThreadGroup(group));
  EXPECT_TRUE(DestroyThreadGroup(nullptr));
}

// JoinThread on group work waits for that work's own end, also with other joiners and after the
// worker has run earlier work.
TEST(ThreadGroup, JoinWaitsForItsOwnWork) {
  ThreadGroup* group = nullptr;
  ASSERT_TRUE(CreateThreadGroup(&group, 1, 1));
  // The single worker runs all 20 pieces of work. A join tied to the worker instead of the work
  // could return on an earlier round's end and read 0.
  for (int round = 0; round < 20; ++round) {
    Work work;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&work), &record, 0, 0));
    std::atomic<int> sawFinished{0};
    auto joiner = [&] {
      JoinThread(record);
      // Each joiner adds the flag it sees after its join, so the sum is 2 if neither came back
      // early.
      sawFinished.fetch_add(work.finished.load());
    };
    std::thread j1(joiner), j2(joiner);
    if (round % 2) Sleep(1);  // let the joiners block first in every other round
    SignalEvent(&work.go);
    // Both joiners must end before the record is released and the work object goes out of scope.
    j1.join();
    j2.join();
    EXPECT_EQ(sawFinished.load(), 2) << "round " << round;
    ReleaseThread(record);
    // The single worker must be free again for the next Run.
    for (;;) {
      // The lock is taken anew on every pass, which gives the worker a chance to take the mutex
      // and add itself to the idle list.
      ScopedLock lock(&group->mutex);
      if (!group->idle.empty()) break;
    }
  }
  DestroyThreadGroup(group);
}

TEST(ThreadGroup, DestroyWaitsForRunningWork) {
  ThreadGroup* group = nullptr;
  ASSERT_TRUE(CreateThreadGroup(&group, 1, 0));
  Work work;
  // Detached work has no record to join, so the test watches the work object to learn that it has
  // begun.
  ASSERT_TRUE(ThreadGroup::RunDetached(group, BlockedWork, reinterpret_cast<uintptr_t>(&work), 0, 0));
  while (!work.seenCurrent.load()) Sleep(0);
  // -1 stands apart from 0, which would mean that the destroyer returned while the work was still
  // blocked.
  std::atomic<int> finishedAtReturn{-1};
  std::thread destroyer([&] {
    DestroyThreadGroup(group);
    finishedAtReturn.store(work.finished.load());
  });
  // Gives the destroyer time to start waiting. If the signal came first, the test would still pass
  // but show less.
  Sleep(1);
  SignalEvent(&work.go);
  destroyer.join();
  EXPECT_EQ(finishedAtReturn.load(), 1);
}

TEST(ThreadGroup, GrowsUpToItsMaximumAndRefusesWhenClosed) {
  ThreadGroup* group = nullptr;
  ASSERT_TRUE(CreateThreadGroup(&group, 1, 3));
  Work w[4];
  ThreadRecord* r[4] = {};
  // The group starts with one worker and adds two more, as none of the blocked ones can be reused.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&w[i]), &r[i], 0, 0));
  EXPECT_EQ(group->all.size(), 3u);
  // The fourth item is refused at the maximum of three, so it is neither signalled nor joined
  // below.
  EXPECT_FALSE(ThreadGroup::Run(group, BlockedWork, reinterpret_cast<uintptr_t>(&w[3]), &r[3], 0, 0));
  for (int i = 0; i < 3; ++i) {
    SignalEvent(&w[i].go);
    JoinThread(r[i]);
    ReleaseThread(r[i]);
  }
  DestroyThreadGroup(group);
}

// Makes no use of a Work object, so an event is all the caller has to keep alive.
uint32_t SignalWork(uintptr_t argument) {
  SignalEvent(reinterpret_cast<Event*>(argument));
  return 0;
}

TEST(ThreadGroup, DefaultGroupRunsWork) {
  Event done;
  CreateEvent(&done);
  for (int i = 0; i < 50; ++i) {
    // A null group selects the default one. Each signal is taken before the next run, so none of
    // the 50 is merged with another.
    ASSERT_TRUE(ThreadGroup::RunDetached(nullptr, SignalWork, reinterpret_cast<uintptr_t>(&done), 0, 0));
    WaitEvent(&done);
  }
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(ThreadGroup::Run(nullptr, SignalWork, reinterpret_cast<uintptr_t>(&done), &record, 0, 0));
  // The last signal is not waited for; the join makes sure that the work has finished with the
  // event before it is closed.
  EXPECT_TRUE(JoinThread(record));
  ReleaseThread(record);
  CloseEvent(&done);
}

}  // namespace
}  // namespace Kestrune::Thread
