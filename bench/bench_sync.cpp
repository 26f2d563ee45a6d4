// Event ping-pong latency and thread-group Run+Join round trips, each against a minimal
// std::condition_variable counterpart measured in the same run. Prints "ratio ..." lines at the end
// (time per round trip of ours / the baseline's; below 1 is faster).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "Kestrune/Sys/Sync.h"
#include "Kestrune/Sys/Thread.h"

namespace {

using namespace Kestrune::Thread;

void BM_EventPingPong(benchmark::State& state) {
  Event ping, pong;
  CreateEvent(&ping);
  CreateEvent(&pong);
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      WaitEvent(&ping);
      if (stop) break;
      SignalEvent(&pong);
    }
  });
  for (auto _ : state) {
    SignalEvent(&ping);
    WaitEvent(&pong);
  }
  stop = true;  // published by the signal below
  SignalEvent(&ping);
  partner.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  int turn = 0;  // 0: main, 1: partner, 2: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) break;
      turn = 0;
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    cv.notify_one();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    turn = 2;
  }
  cv.notify_one();
  partner.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

uint32_t EmptyWork(uintptr_t) { return 0; }

void BM_GroupRunJoin(benchmark::State& state) {
  ThreadGroup* group = nullptr;
  CreateThreadGroup(&group, 1, 1);
  for (auto _ : state) {
    ThreadRecord* record = nullptr;
    while (!ThreadGroup::Run(group, EmptyWork, 0, &record, 0, 0)) {
      // the worker appends itself to the idle list just after the previous work's end is signalled
    }
    JoinThread(record);
    ReleaseThread(record);
  }
  DestroyThreadGroup(group);
}
BENCHMARK(BM_GroupRunJoin)->UseRealTime();

// A minimal one-thread pool on a condition variable: submit one function, wait for it to finish.
void BM_CondVarPoolRunJoin(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t (*job)(uintptr_t) = nullptr;
  bool done = false, stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return job || stop; });
      if (stop) break;
      auto f = job;
      job = nullptr;
      lock.unlock();
      f(0);
      lock.lock();
      done = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    done = false;
    job = EmptyWork;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(BM_CondVarPoolRunJoin)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Kestrune::Bench::Results results = Kestrune::Bench::RunAll(argc, argv, "0.5");
  auto& t = results.realTime;
  auto ratio = [&](const char* what, const char* ours, const char* base) {
    if (t.count(ours) && t.count(base) && t[base] > 0)
      std::printf("ratio %s: %.2f (%.0f ns vs %.0f ns per round trip)\n", what, t[ours] / t[base], t[ours],
                  t[base]);
  };
  ratio("event ping-pong / condition variable ping-pong", "BM_EventPingPong/real_time",
        "BM_CondVarPingPong/real_time");
  ratio("group Run+Join / condition variable pool", "BM_GroupRunJoin/real_time",
        "BM_CondVarPoolRunJoin/real_time");
  return 0;
}
