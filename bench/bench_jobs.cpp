// Job pipeline throughput and the owner thread's cost.
//
// A 4-stage chain of trivial jobs (read -> decompress -> patch -> write) runs over 3 pools (1, 2 and
// 1 threads); the owner keeps at most kWindow chains in flight, as the installer does with its
// queue marks. Measured against the same chains on a minimal std::condition_variable pool in the
// same run, whose workers hand each job straight to the next stage's pool.
//
// Owner loops measured:
//   wait  - Update, then WaitForActivity between Updates (the controller's back-off);
//   yield - Update, then Sleep(0) between Updates (a loop that only yields).
// A second scenario runs three 40 ms jobs and reports how much of the owner thread's time went to
// polling while nothing could progress.
//
// Prints "ratio ..." lines at the end: throughput ours / baseline (above 1 is faster) and owner CPU
// ours / baseline (below 1 is cheaper).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/Sync.h"

namespace {

namespace J = Kestrune::Jobs;

constexpr int kChains = 40000;
constexpr int kStages = 4;
constexpr int kWindow = 256;
constexpr uint32_t kTags[kStages] = {J::MakeTag("read"), J::MakeTag("dcmp"), J::MakeTag("ptch"),
                                     J::MakeTag("writ")};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result {
  double wall = 0;
  double ownerCpu = 0;
  int jobs = kChains * kStages;
  double JobsPerSecond() const { return jobs / wall; }
};

// --- Ours

struct Value : J::JobData {
  explicit Value(int64_t v) : value(v) {}
  int64_t value;
};

std::atomic<int> gCompleted{0};
std::atomic<int64_t> gChecksum{0};

struct StageJob : J::Job {
  StageJob(int s, uint32_t delayMs = 0) : J::Job(1), stage(s), delay(delayMs) {}
  bool Execute() override {
    if (delay) Kestrune::Thread::Sleep(delay);
    const int64_t v = static_cast<Value*>(inputs[0].Get())->value + 1;
    if (stage == kStages - 1) {
      gChecksum += v;
      ++gCompleted;
    }
    output = new Value(v);
    return true;
  }
  uint32_t GetType() const override { return kTags[stage]; }
  int stage;
  uint32_t delay;
};

void SetUpPools(J::JobController& controller) {
  const int32_t read = controller.AddPool(1);
  const int32_t compute = controller.AddPool(2);
  const int32_t write = controller.AddPool(1);
  controller.AssignJobType(kTags[0], read);
  controller.AssignJobType(kTags[1], compute);
  controller.AssignJobType(kTags[2], compute);
  controller.AssignJobType(kTags[3], write);
}

void SubmitChain(J::JobController& controller, int64_t seed, uint32_t delayMs = 0) {
  J::JobGraph graph;
  for (int s = 0; s < kStages; ++s) {
    J::RefPtr<J::Job> job = new StageJob(s, delayMs);
    if (s == 0) job->SetInput(0, new Value(seed));
    graph.AddJob(job);
    if (s > 0) graph.Connect(s - 1, s, 0);
  }
  graph.Submit(controller);
}

enum class OwnerLoop { kWait, kYield };

void Idle(J::JobController& controller, OwnerLoop loop) {
  if (loop == OwnerLoop::kWait) {
    controller.WaitForActivity(10);
  } else {
    Kestrune::Thread::Sleep(0);
  }
}

Result RunOurs(OwnerLoop loop) {
  J::JobController controller;
  SetUpPools(controller);
  gCompleted = 0;
  gChecksum = 0;
  const double wall0 = WallSeconds();
  const double cpu0 = ThreadCpuSeconds();
  int submitted = 0;
  for (;;) {
    while (submitted < kChains && submitted - gCompleted.load() < kWindow) SubmitChain(controller, submitted++);
    const bool busy = controller.Update();
    if (!busy && submitted == kChains) break;
    Idle(controller, loop);
  }
  Result r{WallSeconds() - wall0, ThreadCpuSeconds() - cpu0};
  if (gCompleted != kChains) std::printf("error: %d of %d chains completed\n", gCompleted.load(), kChains);
  return r;
}

// Three chains whose first job takes 40 ms: the owner has nothing to do meanwhile.
Result RunLongJobs(OwnerLoop loop) {
  J::JobController controller;
  SetUpPools(controller);
  gCompleted = 0;
  const double wall0 = WallSeconds();
  const double cpu0 = ThreadCpuSeconds();
  for (int i = 0; i < 3; ++i) {
    J::JobGraph graph;
    for (int s = 0; s < kStages; ++s) {
      J::RefPtr<J::Job> job = new StageJob(s, s == 0 ? 40 : 0);
      if (s == 0) job->SetInput(0, new Value(i));
      graph.AddJob(job);
      if (s > 0) graph.Connect(s - 1, s, 0);
    }
    graph.Submit(controller);
  }
  while (controller.Update()) Idle(controller, loop);
  return Result{WallSeconds() - wall0, ThreadCpuSeconds() - cpu0, 3 * kStages};
}

// --- Baseline: a minimal condition-variable pool per stage group.

struct Task {
  int stage;
  int64_t value;
};

class CvPool;
CvPool* gStagePool[kStages];
std::mutex gDoneMutex;
std::condition_variable gDoneCv;
int gCvCompleted = 0;

class CvPool {
 public:
  explicit CvPool(int threads) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
  }
  ~CvPool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : workers) t.join();
  }
  void Push(Task* task) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(task);
    }
    cv.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      Task* task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        task = queue.front();
        queue.pop_front();
      }
      const int64_t v = task->value + 1;
      const int stage = task->stage;
      delete task;
      if (stage == kStages - 1) {
        gChecksum += v;
        {
          std::lock_guard<std::mutex> lock(gDoneMutex);
          ++gCvCompleted;
        }
        gDoneCv.notify_one();
      } else {
        gStagePool[stage + 1]->Push(new Task{stage + 1, v});
      }
    }
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task*> queue;
  bool stop = false;
  std::vector<std::thread> workers;
};

Result RunBaseline() {
  CvPool read(1), compute(2), write(1);
  gStagePool[0] = &read;
  gStagePool[1] = &compute;
  gStagePool[2] = &compute;
  gStagePool[3] = &write;
  gCvCompleted = 0;
  gChecksum = 0;
  const double wall0 = WallSeconds();
  const double cpu0 = ThreadCpuSeconds();
  int submitted = 0;
  std::unique_lock<std::mutex> lock(gDoneMutex);
  while (gCvCompleted < kChains) {
    while (submitted < kChains && submitted - gCvCompleted < kWindow) {
      lock.unlock();
      read.Push(new Task{0, submitted++});
      lock.lock();
    }
    gDoneCv.wait(lock, [&] {
      return gCvCompleted == kChains || (submitted < kChains && submitted - gCvCompleted < kWindow);
    });
  }
  return Result{WallSeconds() - wall0, ThreadCpuSeconds() - cpu0};
}

void Print(const char* name, const Result& r) {
  std::printf("%-28s %8.3f s  %10.0f jobs/s  owner cpu %7.3f s (%5.1f%% of wall)\n", name, r.wall,
              r.JobsPerSecond(), r.ownerCpu, 100.0 * r.ownerCpu / r.wall);
}

}  // namespace

int main() {
  RunOurs(OwnerLoop::kWait);  // warm up the allocator and the threads' first start
  const Result baseline = RunBaseline();
  const int64_t expected = gChecksum.load();
  const Result wait = RunOurs(OwnerLoop::kWait);
  if (gChecksum.load() != expected) std::printf("error: checksum differs from the baseline's\n");
  const Result yield = RunOurs(OwnerLoop::kYield);
  const Result longWait = RunLongJobs(OwnerLoop::kWait);
  const Result longYield = RunLongJobs(OwnerLoop::kYield);

  Print("cv pool (baseline)", baseline);
  Print("controller, wait loop", wait);
  Print("controller, yield loop", yield);
  Print("long jobs, wait loop", longWait);
  Print("long jobs, yield loop", longYield);

  std::printf("ratio jobs/s controller wait loop / cv pool: %.2f\n", wait.JobsPerSecond() / baseline.JobsPerSecond());
  std::printf("ratio jobs/s controller yield loop / cv pool: %.2f\n", yield.JobsPerSecond() / baseline.JobsPerSecond());
  std::printf("ratio owner cpu controller wait loop / cv pool: %.2f\n", wait.ownerCpu / baseline.ownerCpu);
  std::printf("ratio owner cpu controller yield loop / cv pool: %.2f\n", yield.ownerCpu / baseline.ownerCpu);
  std::printf("ratio owner cpu while jobs run, wait loop / yield loop: %.3f (%.1f%% vs %.1f%% of wall)\n",
              longWait.ownerCpu / longYield.ownerCpu, 100.0 * longWait.ownerCpu / longWait.wall,
              100.0 * longYield.ownerCpu / longYield.wall);
  return 0;
}
