// Threads, thread-local storage and thread groups.
//
// A thread is a reference-counted ThreadRecord around a POSIX thread: the creator holds one reference
// and the running thread the other; the last release detaches the platform thread (unless it was
// joined) and frees the record. Thread groups keep reusable worker threads on which the worker pools
// of the jobs framework run their work; a piece of group work gets a ThreadRecord of its own.
//
// Arguments handed to thread functions are pointer-sized so that they can carry an object's address.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Kestrune/Sys/Sync.h"

namespace Kestrune::Thread {

using ThreadFunction = uint32_t (*)(uintptr_t argument);

struct GroupWorker;
struct ThreadGroup;

// Flag of CreateThread and ThreadGroup::Run: the record's state stays 0 (the function is not
// released to run). Every caller in the system passes 0.
constexpr uint32_t kCreateSuspended = 1;

// States of a ThreadRecord.
constexpr int32_t kThreadCreated = 0;
constexpr int32_t kThreadRunning = 1;
constexpr int32_t kThreadFinished = -1;

struct ThreadRecord {
  pthread_t thread;             // the platform thread; meaningful only when hasThread is set
  bool hasThread;               // false for the main thread's record and for group work
  bool groupWork;               // a piece of work run by a group worker (not a worker's own record)
  uintptr_t argument;
  ThreadFunction function;
  std::atomic<int32_t> state;   // kThreadCreated, kThreadRunning, kThreadFinished
  std::atomic<int32_t> refCount;
  std::atomic<uint32_t> result; // valid once state is kThreadFinished
  std::atomic<GroupWorker*> worker;  // the worker that runs this record, null for a thread of its own
  std::atomic<bool> joined;     // the platform thread was joined; it is never detached afterwards
  Event done;                   // group work: signalled (and left signalled) once the work has ended
  const char* name;             // the name given at creation (empty when none), stored after the record
};

// Stack sizes: 0 takes the process-wide default (SetDefaultStackSize; 0 = the platform's default),
// a positive value sets the thread's stack size (at least the platform minimum), a negative value
// leaves the platform's default.
void SetDefaultStackSize(int32_t bytes);
int32_t GetDefaultStackSize();

// Starts function(argument) on a new thread. On success *out holds the record (the caller owns one
// reference) and the result is true; on failure nothing is left behind, *out is null and the result is
// false. The name (may be null) is kept in the record and given to the platform (cut to 15 characters).
bool CreateThread(ThreadFunction function, uintptr_t argument, ThreadRecord** out, const char* name,
                  uint32_t flags, int32_t stackSize);
// CreateThread with flags 0 and stack size 0, then ReleaseThread: the thread frees its own record.
bool StartDetachedThread(ThreadFunction function, uintptr_t argument, const char* name);
// Drops one reference; the last one detaches the platform thread (when not joined) and frees the
// record. Always true.
bool ReleaseThread(ThreadRecord* record);
// Waits until the record's function has finished: true at once when it has; for group work, waits for
// that work's own end (the worker's thread is not joined); else joins the platform thread (true when
// the join succeeded). Does not release the record.
bool JoinThread(ThreadRecord* record);
// The calling thread's own record; null on a thread the system did not create.
ThreadRecord* GetCurrentRecord();
// What the calling thread is running: on a group worker the record of its current work, else its own
// record; null on a thread the system did not create.
ThreadRecord* GetCurrentThread();

// A reusable worker thread of a group.
struct GroupWorker {
  ThreadRecord* own = nullptr;   // the worker thread's own record
  ThreadGroup* group = nullptr;
  Event workEvent;               // work (or the end) is there
  Event readyEvent;              // the worker is free
  std::atomic<ThreadRecord*> current{nullptr};  // the work being run, null when idle
  std::atomic<ThreadFunction> function{nullptr};
  std::atomic<uintptr_t> argument{0};
};

// The name of every group worker thread.
constexpr const char kWorkerThreadName[] = "Kestrune Thread Pool Worker";

struct ThreadGroup {
  std::atomic<uint32_t> minimum{0};  // workers started at creation; 0 once destruction has begun (closed)
  uint32_t maximum = 0;              // the most workers the group may have; 0 = no limit
  Mutex mutex;                       // guards idle and all
  std::vector<GroupWorker*> idle;    // used last in, first out
  std::vector<GroupWorker*> all;     // every worker, in creation order

  // A worker ready to take work: the last idle one, else a new one (within maximum); null when the
  // group is closed, its maximum is reached with none idle, or a new worker cannot be started.
  static GroupWorker* AcquireWorker(ThreadGroup* group, uint32_t flags, int32_t stackSize);
  // Runs function(argument) on a worker of the group (null: the default group, minimum 1, no maximum).
  // *out receives a new record for this work holding two references (the caller's and the worker's).
  // False when no worker is available. The group must not be destroyed while a Run on it is under way.
  static bool Run(ThreadGroup* group, ThreadFunction function, uintptr_t argument, ThreadRecord** out,
                  uint32_t flags, int32_t stackSize);
  // Run, then releases the caller's reference at once.
  static bool RunDetached(ThreadGroup* group, ThreadFunction function, uintptr_t argument, uint32_t flags,
                          int32_t stackSize);
  // The body of every worker thread; the argument is the GroupWorker.
  static uint32_t WorkerMain(uintptr_t argument);
};

// Makes a group and starts `minimum` workers at once (fewer when some cannot be started). Always true.
bool CreateThreadGroup(ThreadGroup** out, uint32_t minimum, uint32_t maximum);
// Stops every worker, waiting for running work to end, and frees the group; null is ignored. Always true.
bool DestroyThreadGroup(ThreadGroup* group);

}  // namespace Kestrune::Thread

namespace Kestrune::ThreadLocalStorage {

using Destructor = void (*)(void* value);
using CreateFunction = void* (*)(uintptr_t argument);

// A thread-local storage key: a static object of its user, zero before first use.
struct Key {
  pthread_key_t key = 0;
  Destructor destructor = nullptr;
  std::atomic<uint8_t> created{0};
};

// The registry holds every key created, in creation order; a key beyond it cannot be created.
constexpr uint32_t kMaxKeys = 32;

// First call only: creates the current-thread key and the main-thread record (the calling thread's).
// Runs during start-up through the thread module's registration.
void Initialize();
// Creates the platform key with the destructor (run on each ending thread's non-null value) and
// registers it; false on failure or when the registry is full.
bool CreateKey(Key* key, Destructor destructor);
// CreateKey unless the key exists already (then true).
bool CreateKeyOnce(Key* key, Destructor destructor);
// The calling thread's value for the key, creating the key and (with create(argument)) the value when
// needed; null only when the key cannot be created.
void* GetOrCreate(Key* key, CreateFunction create, uintptr_t argument, Destructor destructor);
// The calling thread's value (null when none or when the key does not exist) and its setter.
void* GetValue(Key* key);
bool SetValue(Key* key, void* value);
// For every registered key with a destructor and a non-null value on the calling thread: clears the
// value and calls destructor(value). Does nothing before initialisation.
void RunDestructors();

}  // namespace Kestrune::ThreadLocalStorage
