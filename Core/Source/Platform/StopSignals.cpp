#include "Platform/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace Kestrune::Platform {

namespace {

std::atomic<int> gWriteEnd{-1};
std::atomic<bool> gWatching{false};
std::atomic<unsigned long> gHandled{0};

struct Watcher {
  int readEnd;
  StopSignalHandler handler;
};
Watcher gWatcher{-1, nullptr};
// Held by the watching thread while it calls the handler, and by EndStopSignalWatch while it takes the
// handler away: once that returns, no call is under way and none starts.
std::mutex gHandlerMutex;

// Async-signal-safe: one write of one byte, errno kept.
void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  const int fd = gWriteEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t ignored = write(fd, &number, 1);
    (void)ignored;
  }
  errno = saved;
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void* Watch(void*) {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    // A bounded wait: where the handler's run is put off until the thread leaves a call (as under a
    // thread sanitizer's signal handling), the thread leaves it regularly.
    pollfd ready{gWatcher.readEnd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    unsigned char number = 0;
    const ssize_t got = read(gWatcher.readEnd, &number, 1);
    if (got == 1) {
      {
        std::lock_guard<std::mutex> lock(gHandlerMutex);
        if (gWatcher.handler != nullptr) gWatcher.handler(number);
      }
      gHandled.fetch_add(1, std::memory_order_release);
    } else if (got == 0 || errno != EINTR) {
      return nullptr;
    }
  }
}

}  // namespace

// Through the system call itself and without instrumentation: it may run before the C library's
// wrappers' interceptors (a sanitizer's runtime) are ready, as an entry of a program's
// pre-initialisation array.
__attribute__((no_sanitize("address", "thread", "undefined"))) void BlockStopSignals() {
  const unsigned long mask = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1));
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof mask);
}

bool WatchStopSignals(StopSignalHandler handler) {
  if (handler == nullptr || gWatching.exchange(true)) return false;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  gWatcher = {ends[0], handler};
  gWriteEnd.store(ends[1]);
  // The calling thread, and every thread it starts from now on, leaves the signals to the watching
  // thread, so that they never cut a wait of the program's own threads short. The handler is in place
  // before the watching thread takes the signals up: a stop that came earlier (while the program kept
  // the signals blocked) is pending, and reaches the handler once the thread runs.
  const sigset_t set = StopSet();
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &set, &previousMask);
  struct sigaction action{};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previousInterrupt{}, previousTermination{};
  sigaction(SIGINT, &action, &previousInterrupt);
  sigaction(SIGTERM, &action, &previousTermination);
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const bool started = pthread_create(&thread, &attributes, &Watch, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    sigaction(SIGINT, &previousInterrupt, nullptr);
    sigaction(SIGTERM, &previousTermination, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    gWriteEnd.store(-1);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  return true;
}

void EndStopSignalWatch() {
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  gWatcher.handler = nullptr;
}

unsigned long StopSignalsHandled() { return gHandled.load(std::memory_order_acquire); }

}  // namespace Kestrune::Platform
