// The job controller and its worker pools.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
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
    const int32_t read = controller.AddPool(1);
    const int32_t compute = controller.AddPool(3);
    const int32_t write = controller.AddPool(1);
    controller.AssignJobType(kRead, read);
    controller.AssignJobType(kDcmp, compute);
    controller.AssignJobType(kWrit, write);
    std::vector<J::RefPtr<TestJob>> last(kChains);
    for (int i = 0; i < kChains; ++i) {
      JobGraph graph;
      J::RefPtr<TestJob> first = new TestJob(kRead, 1);
      first->SetInput(0, new ValueData(i));
      graph.AddJob(first);
      graph.AddJob(new TestJob(kDcmp, 1, i % 7 == 3 ? Behaviour::kFail : Behaviour::kAddOne));
      graph.AddJob(new TestJob(kDcmp, 1));
      last[i] = new TestJob(kWrit, 1);
      last[i]->runInline = i % 5 == 0;
      graph.AddJob(last[i]);
      ASSERT_TRUE(graph.Connect(0, 1, 0));
      ASSERT_TRUE(graph.Connect(1, 2, 0));
      ASSERT_TRUE(graph.Connect(2, 3, 0));
      ASSERT_TRUE(graph.Submit(controller));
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
