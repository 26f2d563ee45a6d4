// The stop signals: SIGINT and SIGTERM become calls of the handler on the watching thread, one per
// delivery, whichever thread sends them to the process, also one that was pending before the watch
// began; the process goes on, and once the watch has ended the handler is called no more. Each case
// runs in a child process of its own, since the watch is once per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform/StopSignals.h"

namespace {

std::atomic<int> gInterrupts{0};
std::atomic<int> gTerminations{0};

void Count(int signal) {
  if (signal == SIGINT) gInterrupts.fetch_add(1);
  if (signal == SIGTERM) gTerminations.fetch_add(1);
}

// Runs body in a child process; its exit code (the body returns it), -1 when it did not exit.
template <typename Body>
int InChild(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until the handler has finished with count signals (at most about ten seconds).
bool WaitForHandled(unsigned long count) {
  for (int i = 0; i < 10000 && Kestrune::Platform::StopSignalsHandled() < count; ++i) usleep(1000);
  return Kestrune::Platform::StopSignalsHandled() == count;
}

TEST(StopSignals, EachSignalReachesTheHandlerOnceAndTheProcessGoesOn) {
  EXPECT_EQ(InChild([] {
              if (!Kestrune::Platform::WatchStopSignals(&Count)) return 10;
              if (Kestrune::Platform::WatchStopSignals(&Count)) return 11;  // once per process
              // Sent to the process from threads started after the watch (they leave the signals to
              // it), each once handled before the next is sent: signals of one kind that are pending
              // together arrive as one.
              for (unsigned long i = 0; i < 4; ++i) {
                std::thread sender([i] { kill(getpid(), i % 2 == 0 ? SIGINT : SIGTERM); });
                sender.join();
                if (!WaitForHandled(i + 1)) return 12;
              }
              return gInterrupts.load() == 2 && gTerminations.load() == 2 ? 0 : 13;
            }),
            0);
}

// A stop that came while the program held the signals blocked (before its watch began) reaches the
// handler once the watch is there; after the end of the watch the handler is called no more and the
// signals change nothing, while they are still counted.
TEST(StopSignals, APendingStopReachesTheHandlerAndTheEndOfTheWatchSilencesIt) {
  EXPECT_EQ(InChild([] {
              Kestrune::Platform::BlockStopSignals();
              kill(getpid(), SIGTERM);
              if (!Kestrune::Platform::WatchStopSignals(&Count)) return 10;
              if (!WaitForHandled(1) || gTerminations.load() != 1) return 11;
              Kestrune::Platform::EndStopSignalWatch();
              kill(getpid(), SIGINT);
              if (!WaitForHandled(2)) return 12;
              kill(getpid(), SIGTERM);
              if (!WaitForHandled(3)) return 13;
              return gInterrupts.load() == 0 && gTerminations.load() == 1 ? 0 : 14;
            }),
            0);
}

TEST(StopSignals, WithoutAHandlerNothingIsWatched) {
  EXPECT_EQ(InChild([] {
              if (Kestrune::Platform::WatchStopSignals(nullptr)) return 10;
              // The default action is still in place: the signal ends the process.
              raise(SIGTERM);
              return 11;
            }),
            -1);
}

}  // namespace
