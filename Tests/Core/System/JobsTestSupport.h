// Job and data types shared by the jobs tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/Sync.h"

namespace JobsTest {

namespace J = Kestrune::Jobs;
namespace T = Kestrune::Thread;

inline std::atomic<int32_t> gLiveJobs{0};
inline std::atomic<int32_t> gLiveData{0};

struct ValueData : J::JobData {
  explicit ValueData(int64_t v) : value(v) { ++gLiveData; }
  ~ValueData() override { --gLiveData; }
  int64_t value;
};

// A gate a job can wait on until the test opens it. Once open it stays open.
struct Gate {
  Gate() { T::CreateEvent(&event); }
  ~Gate() { T::CloseEvent(&event); }
  void Open() {
    open.store(true);
    T::SignalEvent(&event);
  }
  void Wait() {
    while (!open.load()) {
      T::WaitEvent(&event);
      T::SignalEvent(&event);  // keep the gate open for other waiters
    }
  }
  std::atomic<bool> open{false};
  T::Event event;
};

enum class Behaviour { kAddOne, kFail, kNullOutput };
inline void PrintTo(Behaviour b, std::ostream* os) {
  *os << (b == Behaviour::kAddOne ? "add one" : b == Behaviour::kFail ? "fail" : "null output");
}

// Sums the values of its inputs (0 without inputs), adds `add` and gives the result as output;
// kFail returns false, kNullOutput succeeds without an output. Optionally waits on a gate first.
struct TestJob : J::Job {
  TestJob(uint32_t tag, int32_t inputs, Behaviour b = Behaviour::kAddOne, int64_t add = 1)
      : J::Job(inputs), type(tag), behaviour(b), addend(add) {
    ++gLiveJobs;
  }
  ~TestJob() override { --gLiveJobs; }

  bool Execute() override {
    ranOn = pthread_self();
    started.store(true);
    if (gate) gate->Wait();
    ++executions;
    int64_t sum = addend;
    for (int32_t i = 0; i < inputCount; ++i) {
      if (auto* v = dynamic_cast<ValueData*>(inputs[i].Get())) sum += v->value;
    }
    finished.store(true);
    if (behaviour == Behaviour::kFail) return false;
    if (behaviour == Behaviour::kAddOne) output = new ValueData(sum);
    return true;
  }
  uint32_t GetType() const override { return type; }

  uint32_t type;
  Behaviour behaviour;
  int64_t addend;
  Gate* gate = nullptr;
  std::atomic<int32_t> executions{0};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  pthread_t ranOn{};
};

constexpr uint32_t kRead = J::MakeTag("read");
constexpr uint32_t kDcmp = J::MakeTag("dcmp");
constexpr uint32_t kWrit = J::MakeTag("writ");
constexpr uint32_t kNone = J::MakeTag("none");  // never routed

// The owner loop: Update until no work is left, waiting for activity in between. Fails the test
// instead of hanging when the jobs do not finish within a generous bound.
inline void Drain(J::JobController& controller) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (controller.Update()) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "jobs did not finish";
      return;
    }
    controller.WaitForActivity(50);
  }
}

}  // namespace JobsTest
