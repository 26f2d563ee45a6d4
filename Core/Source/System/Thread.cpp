/*
 * Wraps pthread keys and threads in reference-counted records. A registry of keys lets shutdown
 * run the destructors for the calling thread's values, and one of those keys holds each thread's
 * own record. Creating a thread allocates a record, starts the pthread and then releases it
 * through a state handshake; the record goes when both the creator and the thread have let go of
 * it. Static registration at the end sets up the main record and ties both parts into the module
 * shutdown order.
 */
#include "Kestrune/Sys/Thread.h"

#include <climits>
#include <cstring>
#include <new>

#include "Kestrune/Sys/Fatal.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Sys/Module.h"
#include "Platform/ThreadName.h"
#include "System/ThreadInternal.h"

namespace Kestrune::ThreadLocalStorage {

namespace {

// Guards the key registry and key creation; statically initialised, so keys can be created from any
// static initialiser.
pthread_mutex_t gRegistryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Holds pointers to the callers' Key objects, not copies, and nothing here removes one, so a
// registered Key must live until RunDestructors has run.
Key* gKeys[kMaxKeys];
uint32_t gKeyCount = 0;

Thread::OnceFlag gInitializeOnce;
std::atomic<bool> gInitialized{false};

Key gCurrentThreadKey;
Thread::ThreadRecord* gMainRecord = nullptr;

void InitializeOnce(uintptr_t) {
  CreateKeyOnce(&gCurrentThreadKey, nullptr);
  // This record stands for the thread that initialises first. It has no function and hasThread
  // stays false, so it cannot be joined and is never detached. Its count drops from 2 to 1 because
  // no StartRoutine will release a second reference.
  gMainRecord = Thread::Internal::NewRecord(nullptr, 0, "");
  if (gMainRecord) {
    gMainRecord->refCount.store(1);
    gMainRecord->state.store(Thread::kThreadRunning);
    SetValue(&gCurrentThreadKey, gMainRecord);
  }
  gInitialized.store(true, std::memory_order_release);
}

}  // namespace

void Initialize() { Thread::CallOnce(&gInitializeOnce, InitializeOnce, 0); }

bool CreateKey(Key* key, Destructor destructor) {
  Thread::ScopedLock lock(&gRegistryMutex);
  if (gKeyCount >= kMaxKeys) return false;
  if (pthread_key_create(&key->key, destructor) != 0) return false;
  key->destructor = destructor;
  gKeys[gKeyCount++] = key;
  // Written last with release order: a reader that sees created set also sees the finished pthread
  // key without taking the mutex.
  key->created.store(1, std::memory_order_release);
  return true;
}

// The test and the creation happen under one lock, so two racing callers cannot register the same
// key twice. CreateKey locks the mutex again, which works only because it is recursive.
bool CreateKeyOnce(Key* key, Destructor destructor) {
  Thread::ScopedLock lock(&gRegistryMutex);
  if (key->created.load(std::memory_order_acquire)) return true;
  return CreateKey(key, destructor);
}

// Null means either that the key does not exist yet or that this thread has stored nothing.
void* GetValue(Key* key) {
  if (!key->created.load(std::memory_order_acquire)) return nullptr;
  return pthread_getspecific(key->key);
}

bool SetValue(Key* key, void* value) {
  if (!key->created.load(std::memory_order_acquire)) return false;
  return pthread_setspecific(key->key, value) == 0;
}

// The value belongs to the calling thread, so create runs once per thread and needs no lock. If
// create returns null, the next call on that thread runs it again.
void* GetOrCreate(Key* key, CreateFunction create, uintptr_t argument, Destructor destructor) {
  if (key->created.load(std::memory_order_acquire)) {
    if (void* value = pthread_getspecific(key->key)) return value;
  } else if (!CreateKeyOnce(key, destructor)) {
    return nullptr;
  }
  void* value = create(argument);
  pthread_setspecific(key->key, value);
  return value;
}

// Handles only the calling thread's values. The count is read afresh on each pass, so a key
// registered by a destructor is visited too; the recursive mutex lets that destructor register it.
void RunDestructors() {
  if (!gInitialized.load(std::memory_order_acquire)) return;
  Thread::ScopedLock lock(&gRegistryMutex);
  for (uint32_t i = 0; i < gKeyCount; ++i) {
    Key* key = gKeys[i];
    if (!key->destructor) continue;
    void* value = pthread_getspecific(key->key);
    if (!value) continue;
    // Cleared first, so the platform does not run the destructor a second time when this thread ends.
    pthread_setspecific(key->key, nullptr);
    key->destructor(value);
  }
}

}  // namespace Kestrune::ThreadLocalStorage

namespace Kestrune::Thread {

namespace TLS = Kestrune::ThreadLocalStorage;

namespace {

std::atomic<int32_t> gDefaultStackSize{0};
std::atomic<int32_t> gLiveRecords{0};

// The record was built by placement new in a raw block, so it is destroyed by hand before the
// block is freed. The name lies in the same block and goes with it.
void FreeRecord(ThreadRecord* record) {
  gLiveRecords.fetch_sub(1);
  record->~ThreadRecord();
  Memory::FreePlain(record);
}

void* StartRoutine(void* argument) {
  auto* record = static_cast<ThreadRecord*>(argument);
  TLS::SetValue(&TLS::gCurrentThreadKey, record);
  Platform::SetCurrentThreadName(record->name);
  // Its own alternate signal stack, so a stack overflow on this thread still gets a fatal report.
  Debug::PrepareThreadForCrashes();
  // Start handshake: the function never runs before the creator has filled the record and its caller's
  // out parameter.
  while (record->state.load(std::memory_order_acquire) == kThreadCreated) Sleep(1);
  uint32_t result = record->function(record->argument);
  // The result is stored before the release store of the state, so whoever reads kThreadFinished
  // with acquire order also sees the result.
  record->result.store(result);
  record->state.store(kThreadFinished, std::memory_order_release);
  // May free the record, which is why the return below uses the local result.
  ReleaseThread(record);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

namespace Internal {

int32_t LiveRecordCount() { return gLiveRecords.load(); }

ThreadRecord* NewRecord(ThreadFunction function, uintptr_t argument, const char* name) {
  size_t nameLength = name ? strlen(name) : 0;
  // One block holds the record, the name and its terminator: the name "abc" adds 4 bytes. A null
  // name becomes an empty string.
  void* block = Memory::RawAllocate(sizeof(ThreadRecord) + nameLength + 1);
  if (!block) return nullptr;
  char* nameCopy = static_cast<char*>(block) + sizeof(ThreadRecord);
  if (nameLength) memcpy(nameCopy, name, nameLength);
  nameCopy[nameLength] = '\0';
  auto* record = new (block) ThreadRecord{};
  gLiveRecords.fetch_add(1);
  record->hasThread = false;
  record->groupWork = false;
  record->argument = argument;
  record->function = function;
  record->state.store(kThreadCreated);
  // One reference is for the caller and one for the thread or worker that runs the function.
  record->refCount.store(2);
  record->result.store(0);
  record->worker.store(nullptr);
  record->joined.store(false);
  CreateEvent(&record->done);
  record->name = nameCopy;
  return record;
}

}  // namespace Internal

void SetDefaultStackSize(int32_t bytes) { gDefaultStackSize.store(bytes); }
int32_t GetDefaultStackSize() { return gDefaultStackSize.load(); }

bool CreateThread(ThreadFunction function, uintptr_t argument, ThreadRecord** out, const char* name,
                  uint32_t flags, int32_t stackSize) {
  // The key for the current record must exist before StartRoutine stores into it.
  TLS::Initialize();
  *out = nullptr;
  ThreadRecord* record = Internal::NewRecord(function, argument, name);
  if (!record) return false;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Zero asks for the default set by SetDefaultStackSize; if that is also 0, the platform's own
  // size applies. Positive sizes below the platform minimum are raised to it.
  if (stackSize == 0) stackSize = gDefaultStackSize.load();
  if (stackSize > 0) {
    size_t size = static_cast<size_t>(stackSize);
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attributes, size);
  }
  int rc = pthread_create(&record->thread, &attributes, StartRoutine, record);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // No thread started, so nobody else holds the record and it is freed directly, whatever its
    // count.
    FreeRecord(record);
    return false;
  }
  // Set before the state lets the thread go on, because the thread may make the last release, and
  // that reads hasThread. With kCreateSuspended the state stays kThreadCreated and the thread
  // keeps sleeping in its handshake loop until the state is changed.
  record->hasThread = true;
  *out = record;
  if (!(flags & kCreateSuspended)) record->state.store(kThreadRunning, std::memory_order_release);
  return true;
}

bool StartDetachedThread(ThreadFunction function, uintptr_t argument, const char* name) {
  ThreadRecord* record = nullptr;
  if (!CreateThread(function, argument, &record, name, 0, 0)) return false;
  // Gives up the creator's reference; the thread's own one keeps the record alive until the
  // function has returned.
  ReleaseThread(record);
  return true;
}

// A started thread's count goes from 2 to 1 to 0, in whichever order the thread and the creator
// finish. The last one detaches an unjoined pthread so that its resources are reclaimed; a joined
// handle is no longer valid and must not be detached.
bool ReleaseThread(ThreadRecord* record) {
  if (AtomicDecrement(&record->refCount) == 0) {
    if (record->hasThread && !record->joined.load()) pthread_detach(record->thread);
    FreeRecord(record);
  }
  return true;
}

// A finished thread returns true without pthread_join, so joined stays false and the last
// ReleaseThread detaches it. Group work has no thread of its own, so it waits on the record's done
// event instead.
bool JoinThread(ThreadRecord* record) {
  if (record->state.load(std::memory_order_acquire) == kThreadFinished) return true;
  if (record->groupWork) {
    // The work's own end, signalled by the worker after the state became kThreadFinished; left
    // signalled for any other thread that joins the same work.
    WaitEvent(&record->done);
    SignalEvent(&record->done);
    return true;
  }
  if (!record->hasThread) return false;
  if (pthread_join(record->thread, nullptr) != 0) return false;
  record->joined.store(true);
  return true;
}

ThreadRecord* GetCurrentRecord() {
  return static_cast<ThreadRecord*>(TLS::GetValue(&TLS::gCurrentThreadKey));
}

// Inside group work this gives the record of the work, not that of the worker thread running it.
// Between two pieces of work current is null and the worker's own record is returned. Threads
// without a record get null.
ThreadRecord* GetCurrentThread() {
  ThreadRecord* own = GetCurrentRecord();
  if (own) {
    if (GroupWorker* worker = own->worker.load()) {
      if (ThreadRecord* work = worker->current.load()) return work;
    }
  }
  return own;
}

namespace {

void ShutdownThreads() {
  Internal::DestroyDefaultGroup();
  ThreadRecord* main = TLS::gMainRecord;
  TLS::gMainRecord = nullptr;
  if (main) {
    // Clears the slot before the release, so that GetCurrentRecord cannot hand out a freed record.
    if (GetCurrentRecord() == main) TLS::SetValue(&TLS::gCurrentThreadKey, nullptr);
    ReleaseThread(main);
  }
}

void ShutdownThreadLocalStorage() { TLS::RunDestructors(); }

// The packages' registrations: "Kestrune::ThreadLocalStorage" shuts down before "Kestrune::Thread",
// which shuts down before "Kestrune::Memory".
struct ThreadModules {
  Using::ModuleRegistration thread{"Kestrune::Thread", ShutdownThreads};
  Using::ModuleRegistration localStorage{"Kestrune::ThreadLocalStorage", ShutdownThreadLocalStorage};
  // The members above are initialised first, so both modules are registered before their
  // dependencies are named.
  ThreadModules() {
    Using::AddDependency("Kestrune::Thread", "Kestrune::Memory");
    Using::AddDependency("Kestrune::ThreadLocalStorage", "Kestrune::Thread");
    TLS::Initialize();
  }
};

ThreadModules gThreadModules;

}  // namespace

}  // namespace Kestrune::Thread
