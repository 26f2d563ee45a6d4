// The job controller and its worker pools.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "JobsTestSupport.h"
#include "Kestrune/Sys/Jobs.h"

using namespace JobsTest;
using Kestrune::Jobs::JobController;
using Kestrune::Jobs::JobGraph;

namespace {

J::RefPtr<TestJob> Ready(uint32_t tag, Behaviour b = Behaviour::kAddOne, int64_t add = 1) {
  return new TestJob(tag, 0, b, add);
}

// Runs Update until the condition holds (the condition is read on this thread, the owner's).
template <typename Condition>
void UpdateUntil(JobController& controller, Condition done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition never held";
    controller.Update();
    controller.WaitForActivity(20);
  }
}

void WaitStarted(const TestJob& job) {
  while (!job.started.load()) std::this_thread::yield();
}

// Pools of 1, 3 and 1 threads for kRead, kDcmp and kWrit; their indices.
std::tuple<int32_t, int32_t, int32_t> AddThreePools(JobController& controller) {
  const int32_t read = controller.AddPool(1);
  const int32_t compute = controller.AddPool(3);
  const int32_t write = controller.AddPool(1);
  controller.AssignJobType(kRead, read);
  controller.AssignJobType(kDcmp, compute);
  controller.AssignJobType(kWrit, write);
  return {read, compute, write};
}

// Submits the jobs (one input each) as one chain, the first fed with value.
bool SubmitChain(JobController& controller, int64_t value, const std::vector<J::RefPtr<TestJob>>& jobs) {
  JobGraph graph;
  jobs[0]->SetInput(0, new ValueData(value));
  for (const auto& job : jobs) graph.AddJob(job);
  for (size_t i = 1; i < jobs.size(); ++i) {
    if (!graph.Connect(static_cast<int32_t>(i - 1), static_cast<int32_t>(i), 0)) return false;
  }
  return graph.Submit(controller);
}

int64_t ValueOf(const J::RefPtr<J::JobData>& data) {
  auto* v = dynamic_cast<ValueData*>(data.Get());
  return v ? v->value : -1;
}

}  // namespace

TEST(JobController, RoutesByTagAndSendsUnroutedTagsToPoolZero) {
  JobController controller;
  EXPECT_EQ(controller.AddPool(1), 0);
  EXPECT_EQ(controller.AddPool(1), 1);
  EXPECT_EQ(controller.AddPool(2), 2);
  EXPECT_TRUE(controller.AssignJobType(kDcmp, 1));
  EXPECT_TRUE(controller.AssignJobType(kWrit, 1));
  EXPECT_TRUE(controller.AssignJobType(kWrit, 2));  // replaces the earlier route
  EXPECT_FALSE(controller.AssignJobType(kRead, 3));  // no such pool
  EXPECT_FALSE(controller.AssignJobType(kRead, -1));

  std::vector<J::RefPtr<TestJob>> jobs = {Ready(kNone), Ready(kRead), Ready(kDcmp), Ready(kWrit), Ready(kWrit)};
  for (auto& job : jobs) EXPECT_TRUE(controller.Submit(job));
  EXPECT_EQ(controller.GetQueuedJobCount(0), 2);  // kNone and kRead have no route
  EXPECT_EQ(controller.GetQueuedJobCount(1), 1);
  EXPECT_EQ(controller.GetQueuedJobCount(2), 2);
  EXPECT_EQ(controller.GetQueuedJobCount(3), 0);
  EXPECT_EQ(controller.GetPoolCount(), 3);
  Drain(controller);
  for (auto& job : jobs) EXPECT_EQ(job->executions.load(), 1);
  EXPECT_FALSE(pthread_equal(jobs[0]->ranOn, jobs[2]->ranOn));
  EXPECT_FALSE(pthread_equal(jobs[2]->ranOn, jobs[3]->ranOn));
}

TEST(JobController, SubmitRefusesJobsThatAreNotReadyOrHaveNoPool) {
  JobController empty;
  EXPECT_FALSE(empty.Submit(Ready(kRead)));
  EXPECT_FALSE(empty.Update());
  EXPECT_EQ(empty.GetQueuedJobCount(0), 0);

  JobController controller;
  controller.AddPool(1);
  J::RefPtr<TestJob> waiting = new TestJob(kRead, 1);
  EXPECT_FALSE(controller.Submit(waiting));
  EXPECT_FALSE(controller.Submit(nullptr));
  EXPECT_EQ(controller.GetQueuedJobCount(0), 0);  // not kept
  EXPECT_EQ(waiting->GetRefCount(), 1);
  EXPECT_FALSE(controller.Update());
}

class FailurePropagation : public ::testing::TestWithParam<Behaviour> {};

TEST_P(FailurePropagation, SuccessorsAreCompletedWithoutRunning) {
  JobController controller;
  controller.AddPool(1);
  controller.AddPool(2);
  controller.AssignJobType(kDcmp, 1);
  J::RefPtr<TestJob> a = new TestJob(kRead, 1, GetParam());
  J::RefPtr<TestJob> b = new TestJob(kDcmp, 1);
  J::RefPtr<TestJob> c = new TestJob(kWrit, 1);
  a->SetInput(0, new ValueData(5));
  JobGraph graph;
  graph.AddJob(a);
  graph.AddJob(b);
  graph.AddJob(c);
  ASSERT_TRUE(graph.Connect(0, 1, 0));
  ASSERT_TRUE(graph.Connect(1, 2, 0));
  ASSERT_TRUE(graph.Submit(controller));
  Drain(controller);
  EXPECT_FALSE(controller.Update());
  EXPECT_EQ(a->executions.load(), 1);
  EXPECT_EQ(a->succeeded, GetParam() == Behaviour::kFail ? 0 : 1);
  for (TestJob* skipped : {b.Get(), c.Get()}) {
    EXPECT_EQ(skipped->executions.load(), 0);
    EXPECT_EQ(skipped->succeeded, 0);
    EXPECT_EQ(skipped->skip, 1);
    ASSERT_TRUE(skipped->inputs[0]);  // the placeholder
    EXPECT_EQ(dynamic_cast<ValueData*>(skipped->inputs[0].Get()), nullptr);
    EXPECT_FALSE(skipped->output);
  }
}

INSTANTIATE_TEST_SUITE_P(JobController, FailurePropagation,
                         ::testing::Values(Behaviour::kFail, Behaviour::kNullOutput),
                         [](const ::testing::TestParamInfo<Behaviour>& info) {
                           return info.param == Behaviour::kFail ? "Failed" : "NullOutput";
                         });

TEST(JobController, JoinWithOneFailedInputIsSkippedOnceBothArrived) {
  JobController controller;
  controller.AddPool(2);
  Gate gate;
  J::RefPtr<TestJob> failing = Ready(kRead, Behaviour::kFail);
  J::RefPtr<TestJob> slow = Ready(kRead);
  slow->gate = &gate;
  J::RefPtr<TestJob> join = new TestJob(kRead, 2);
  J::RefPtr<TestJob> sink = new TestJob(kRead, 1);
  JobGraph graph;
  graph.AddJob(failing);
  graph.AddJob(slow);
  graph.AddJob(join);
  graph.AddJob(sink);
  ASSERT_TRUE(graph.Connect(0, 2, 0));
  ASSERT_TRUE(graph.Connect(1, 2, 1));
  ASSERT_TRUE(graph.Connect(2, 3, 0));
  ASSERT_TRUE(graph.Submit(controller));

  UpdateUntil(controller, [&] { return static_cast<bool>(join->inputs[0]); });
  EXPECT_EQ(join->skip, 1);
  EXPECT_FALSE(join->inputs[1]);
  EXPECT_FALSE(sink->inputs[0]);  // the join is not completed before its second input
  gate.Open();
  Drain(controller);
  EXPECT_EQ(slow->executions.load(), 1);
  EXPECT_EQ(join->executions.load(), 0);
  EXPECT_EQ(join->succeeded, 0);
  EXPECT_EQ(sink->executions.load(), 0);
  EXPECT_EQ(sink->skip, 1);
}

TEST(JobController, OneThreadPoolDispatchesOneJobPerThread) {
  JobController controller;
  controller.AddPool(1);
  Gate gate;
  std::vector<J::RefPtr<TestJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(Ready(kRead));
    jobs.back()->gate = &gate;
    ASSERT_TRUE(controller.Submit(jobs.back()));
  }
  EXPECT_EQ(controller.GetQueuedJobCount(0), 3);
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(controller.GetQueuedJobCount(0), 2);
  WaitStarted(*jobs[0]);
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(controller.GetQueuedJobCount(0), 2);  // the thread is still busy
  gate.Open();
  Drain(controller);
  for (auto& job : jobs) EXPECT_EQ(job->executions.load(), 1);
}

TEST(JobController, CancelWaitsForTheRunningJobAndDropsTheRest) {
  JobController controller;
  controller.AddPool(1);
  Gate gate;
  J::RefPtr<TestJob> running = new TestJob(kRead, 0);
  running->gate = &gate;
  J::RefPtr<TestJob> successor = new TestJob(kRead, 1);
  J::RefPtr<TestJob> waiting1 = Ready(kRead);
  J::RefPtr<TestJob> waiting2 = Ready(kRead);
  {
    JobGraph graph;
    graph.AddJob(running);
    graph.AddJob(successor);
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Submit(controller));
  }
  controller.Submit(waiting1);
  controller.Submit(waiting2);
  controller.Update();
  WaitStarted(*running);

  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Open();
  });
  controller.Cancel();
  EXPECT_TRUE(running->finished.load());  // Cancel returned only after the job returned
  opener.join();
  EXPECT_EQ(controller.GetQueuedJobCount(0), 0);
  EXPECT_EQ(waiting1->GetRefCount(), 1);  // dropped by the pool
  EXPECT_EQ(waiting2->GetRefCount(), 1);
  EXPECT_FALSE(controller.Update());

  // While stopped, a new job waits; after ResumePools it runs normally.
  J::RefPtr<TestJob> later = Ready(kRead);
  EXPECT_TRUE(controller.Submit(later));
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(later->executions.load(), 0);
  EXPECT_EQ(controller.GetQueuedJobCount(0), 1);
  controller.ResumePools();
  Drain(controller);
  EXPECT_EQ(later->executions.load(), 1);
  EXPECT_EQ(waiting1->executions.load(), 0);
  EXPECT_EQ(waiting2->executions.load(), 0);
  EXPECT_FALSE(successor->inputs[0]);  // the cancelled job's finish was dropped, not handed on
  EXPECT_EQ(successor->executions.load(), 0);
}

TEST(JobController, InlineJobRunsInPumpAndIsCollectedByTheNextUpdate) {
  JobController controller;
  controller.AddPool(1);
  J::RefPtr<TestJob> inlineJob = Ready(kRead, Behaviour::kAddOne, 3);
  inlineJob->runInline = 1;
  J::RefPtr<TestJob> next = new TestJob(kRead, 1);
  JobGraph graph;
  graph.AddJob(inlineJob);
  graph.AddJob(next);
  ASSERT_TRUE(graph.Connect(0, 1, 0));
  ASSERT_TRUE(graph.Submit(controller));

  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(inlineJob->executions.load(), 1);
  EXPECT_TRUE(pthread_equal(inlineJob->ranOn, pthread_self()));
  EXPECT_FALSE(next->inputs[0]);
  EXPECT_TRUE(controller.Update());  // collects it and hands the output on
  EXPECT_EQ(ValueOf(next->inputs[0]), 3);
  Drain(controller);
  EXPECT_EQ(ValueOf(next->output), 4);
}

TEST(JobController, WaitForActivityBlocksUntilAJobFinishesOrIsSubmitted) {
  JobController controller;
  controller.AddPool(1);
  Gate gate;
  J::RefPtr<TestJob> job = Ready(kRead);
  job->gate = &gate;
  controller.Submit(job);
  EXPECT_TRUE(controller.Update());
  WaitStarted(*job);
  EXPECT_TRUE(controller.WaitForActivity(0));  // the submission
  EXPECT_TRUE(controller.Update());
  EXPECT_FALSE(controller.WaitForActivity(20));  // the job runs; nothing to do meanwhile
  gate.Open();
  EXPECT_TRUE(controller.WaitForActivity(60000));  // woken by the finish, not by the time-out
  EXPECT_FALSE(controller.Update());

  std::thread producer([&] { controller.Submit(Ready(kRead)); });
  EXPECT_TRUE(controller.WaitForActivity(60000));
  producer.join();
  Drain(controller);
}

TEST(JobController, ChainsOverThreePoolsCarryEveryValue) {
  constexpr int kChains = 400;
  const int32_t jobsBefore = gLiveJobs.load();
  const int32_t dataBefore = gLiveData.load();
  {
    JobController controller;
    AddThreePools(controller);
    std::vector<J::RefPtr<TestJob>> last(kChains);
    for (int i = 0; i < kChains; ++i) {
      last[i] = new TestJob(kWrit, 1);
      last[i]->runInline = i % 5 == 0;
      ASSERT_TRUE(SubmitChain(controller, i,
                              {new TestJob(kRead, 1),
                               new TestJob(kDcmp, 1, i % 7 == 3 ? Behaviour::kFail : Behaviour::kAddOne),
                               new TestJob(kDcmp, 1), last[i]}));
      if (i % 50 == 0) controller.Update();  // interleave as an owner does
    }
    Drain(controller);
    for (int i = 0; i < kChains; ++i) {
      if (i % 7 == 3) {
        EXPECT_EQ(last[i]->executions.load(), 0) << i;
        EXPECT_EQ(last[i]->succeeded, 0) << i;
      } else {
        EXPECT_EQ(last[i]->executions.load(), 1) << i;
        EXPECT_EQ(ValueOf(last[i]->output), i + 4) << i;
      }
    }
  }
  EXPECT_EQ(gLiveJobs.load(), jobsBefore);
  EXPECT_EQ(gLiveData.load(), dataBefore);
}

TEST(JobController, SubmitsFromOtherThreadsDuringTheOwnerLoop) {
  constexpr int kProducers = 4;
  constexpr int kGraphsEach = 150;
  JobController controller;
  controller.AddPool(1);
  controller.AddPool(2);
  controller.AddPool(1);
  controller.AssignJobType(kDcmp, 1);
  controller.AssignJobType(kWrit, 2);
  std::vector<std::vector<J::RefPtr<TestJob>>> sinks(kProducers);
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kGraphsEach; ++i) {
        JobGraph graph;
        J::RefPtr<TestJob> first = new TestJob(kRead, 1);
        first->SetInput(0, new ValueData(p * 1000 + i));
        J::RefPtr<TestJob> sink = new TestJob(kWrit, 1);
        graph.AddJob(first);
        graph.AddJob(new TestJob(kDcmp, 1));
        graph.AddJob(sink);
        graph.Connect(0, 1, 0);
        graph.Connect(1, 2, 0);
        EXPECT_TRUE(graph.Submit(controller));
        sinks[p].push_back(sink);
        if (i % 10 == 0) controller.Submit(Ready(kNone));  // a lone job from outside as well
      }
      --producing;
    });
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const bool producersDone = producing.load() == 0;
    if (!controller.Update() && producersDone) break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    controller.WaitForActivity(50);
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(sinks[p].size(), static_cast<size_t>(kGraphsEach));
    for (int i = 0; i < kGraphsEach; ++i) EXPECT_EQ(ValueOf(sinks[p][i]->output), p * 1000 + i + 3);
  }
}

TEST(JobController, DestructionWaitsForRunningJobsAndFreesEverything) {
  const int32_t jobsBefore = gLiveJobs.load();
  Gate gate;
  {
    JobController controller;
    controller.AddPool(1);
    controller.AddPool(1);
    controller.AssignJobType(kDcmp, 1);
    J::RefPtr<TestJob> running = Ready(kRead);
    running->gate = &gate;
    controller.Submit(running);
    for (int i = 0; i < 3; ++i) controller.Submit(Ready(kRead));  // left waiting
    controller.Submit(Ready(kDcmp));                               // left finished
    controller.Update();
    WaitStarted(*running);
    running = nullptr;
    gate.Open();
  }
  EXPECT_EQ(gLiveJobs.load(), jobsBefore);
}

// Once the owner has dispatched the first jobs, the pools' threads hand every output on and take the
// waiting jobs themselves: the chains finish while the owner never calls Update again, and the owner
// is woken only once nothing is left. The owner reads the counts meanwhile (readers against the
// threads that change them).
TEST(JobController, ChainsRunToTheEndWithoutTheOwnerOnceStarted) {
  constexpr int kChains = 300;
  JobController controller;
  const auto [read, compute, write] = AddThreePools(controller);
  (void)read;
  std::vector<J::RefPtr<TestJob>> last(kChains);
  for (int i = 0; i < kChains; ++i) {
    last[i] = new TestJob(kWrit, 1);
    ASSERT_TRUE(SubmitChain(controller, i, {new TestJob(kRead, 1), new TestJob(kDcmp, 1), last[i]}));
  }
  EXPECT_TRUE(controller.WaitForActivity(0));  // the submissions
  EXPECT_TRUE(controller.Update());            // the only dispatch by the owner
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto allFinished = [&] {
    for (const auto& job : last) {
      if (!job->finished.load()) return false;
    }
    return true;
  };
  int32_t mostWaiting = 0;
  while (!allFinished()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the chains stalled without the owner";
    mostWaiting = std::max(mostWaiting, controller.GetQueuedJobCount(write) + controller.GetQueuedJobCount(compute));
    controller.WaitForActivity(1);
  }
  EXPECT_LE(mostWaiting, kChains);  // one job of each chain at a time
  Drain(controller);
  for (int i = 0; i < kChains; ++i) EXPECT_EQ(ValueOf(last[i]->output), i + 3) << i;
}

// The wake mark: an owner waiting for the queues to get short is woken when they do, without Updates.
TEST(JobController, WaitForActivityReturnsWhenAQueueFallsToTheWakeMark) {
  JobController controller;
  controller.AddPool(1);
  controller.SetQueueWakeMark(2);
  Gate gate;
  std::vector<J::RefPtr<TestJob>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(Ready(kRead));
    ASSERT_TRUE(controller.Submit(jobs.back()));
  }
  jobs[0]->gate = &gate;
  EXPECT_TRUE(controller.WaitForActivity(0));  // the submissions
  EXPECT_TRUE(controller.Update());            // dispatches the gated job: 5 wait
  WaitStarted(*jobs[0]);
  EXPECT_FALSE(controller.WaitForActivity(20));
  gate.Open();
  EXPECT_TRUE(controller.WaitForActivity(60000));
  EXPECT_LE(controller.GetQueuedJobCount(0), 2);
  Drain(controller);
  for (auto& job : jobs) EXPECT_EQ(job->executions.load(), 1);
}

// Held pools (an error the owner has to see first): a thread that finishes takes no further job by
// itself; the owner's Update still dispatches one per free thread, and ResumePools ends the hold.
TEST(JobController, HeldPoolsTakeNoJobWithoutTheOwner) {
  JobController controller;
  controller.AddPool(1);
  Gate gate;
  std::vector<J::RefPtr<TestJob>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(Ready(kRead));
    ASSERT_TRUE(controller.Submit(jobs.back()));
  }
  jobs[0]->gate = &gate;
  EXPECT_TRUE(controller.Update());
  WaitStarted(*jobs[0]);
  controller.HoldWorkers();
  EXPECT_TRUE(controller.IsHoldingWorkers());
  EXPECT_TRUE(controller.WaitForActivity(0));  // the hold wakes the owner
  gate.Open();
  // The thread that finished wakes the owner (it is free, and jobs wait) instead of taking one.
  EXPECT_TRUE(controller.WaitForActivity(60000));
  EXPECT_EQ(controller.GetQueuedJobCount(0), 3);
  EXPECT_TRUE(controller.Update());  // one more job
  EXPECT_EQ(controller.GetQueuedJobCount(0), 2);
  controller.ResumePools();
  EXPECT_FALSE(controller.IsHoldingWorkers());
  Drain(controller);
  for (auto& job : jobs) EXPECT_EQ(job->executions.load(), 1);
}

// Destroying the controller while chains cross from pool to pool: no thread hands a job to a pool
// that is gone, and every job and data object is freed.
TEST(JobController, DestructionWhileThreadsHandOnBetweenPools) {
  const int32_t jobsBefore = gLiveJobs.load();
  const int32_t dataBefore = gLiveData.load();
  for (int round = 0; round < 20; ++round) {
    JobController controller;
    controller.AddPool(2);
    controller.AddPool(2);
    controller.AssignJobType(kDcmp, 1);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(SubmitChain(controller, i, {new TestJob(kDcmp, 1), new TestJob(kRead, 1), new TestJob(kDcmp, 1)}));
    }
    controller.Update();
  }
  EXPECT_EQ(gLiveJobs.load(), jobsBefore);
  EXPECT_EQ(gLiveData.load(), dataBefore);
}

// A hand-off from thread to thread wakes no owner in WaitForActivity, but one in WaitForAnyJobEnd
// (waiting for what ending jobs free) is woken by each job that ends.
TEST(JobController, WaitForAnyJobEndWakesAtAHandOffThatWaitForActivitySleepsThrough) {
  JobController controller;
  controller.AddPool(1);
  Gate firstGate, secondGate, thirdGate;
  std::vector<J::RefPtr<TestJob>> chain = {new TestJob(kRead, 1), new TestJob(kRead, 1), new TestJob(kRead, 1)};
  chain[0]->gate = &firstGate;
  chain[1]->gate = &secondGate;
  chain[2]->gate = &thirdGate;
  ASSERT_TRUE(SubmitChain(controller, 0, chain));
  EXPECT_TRUE(controller.WaitForActivity(0));  // the submission
  EXPECT_TRUE(controller.Update());
  WaitStarted(*chain[0]);
  firstGate.Open();
  WaitStarted(*chain[1]);                         // handed on by the thread itself
  EXPECT_FALSE(controller.WaitForActivity(20));  // nothing for the owner to do
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    secondGate.Open();
  });
  EXPECT_TRUE(controller.WaitForAnyJobEnd(60000));
  opener.join();
  EXPECT_TRUE(chain[1]->finished.load());
  thirdGate.Open();
  Drain(controller);
  EXPECT_EQ(ValueOf(chain[2]->output), 3);
}
