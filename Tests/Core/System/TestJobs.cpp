// Reference counting, jobs, job graphs and the thread-safe queue.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "JobsTestSupport.h"
#include "Kestrune/Sys/Jobs.h"
#include "Kestrune/Sys/ThreadSafeQueue.h"

using namespace JobsTest;
using Kestrune::Jobs::JobGraph;
namespace U = Kestrune::Util;

// The live count is read first and later compared against, not expected to be zero, so data still
// held elsewhere does not disturb the result.
TEST(JobsRefPtr, CountsReferencesAndFreesOnLastRelease) {
  const int32_t before = gLiveData.load();
  {
    J::RefPtr<ValueData> a = new ValueData(7);
    EXPECT_EQ(a->GetRefCount(), 1);
    J::RefPtr<ValueData> b = a;
    EXPECT_EQ(a->GetRefCount(), 2);
    J::RefPtr<ValueData>& same = a;
    a = a.Get();  // assigning the object the handle already holds
    a = same;
    EXPECT_EQ(a->GetRefCount(), 2);
    EXPECT_EQ(a->value, 7);
    J::RefPtr<J::JobData> base = b;  // a handle of the base type shares the object
    EXPECT_EQ(a->GetRefCount(), 3);
    // A move hands the reference over without changing the count: a, base and moved now hold the
    // object, so it stays 3 while b becomes empty.
    J::RefPtr<ValueData> moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->GetRefCount(), 3);
    a = nullptr;
    moved.Reset();
    EXPECT_EQ(gLiveData.load(), before + 1);
    // The last reference goes through a handle of the base type, and the live count must still
    // fall back.
    base = nullptr;
    EXPECT_EQ(gLiveData.load(), before);
    J::RefPtr<ValueData> empty;
    empty = nullptr;
    empty.Reset();
    EXPECT_FALSE(empty);
  }
  EXPECT_EQ(gLiveData.load(), before);
}

TEST(Jobs, ConstructorClampsInputCountAndSetsDefaults) {
  struct Case {
    int32_t given;
    int32_t stored;
  };
  // The stored count is kept within 0 to 4, so 9 becomes 4 and -3 becomes 0. A job with no inputs
  // has nothing to wait for and is ready at once.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{4, 4}, Case{9, 4}, Case{-3, 0}}) {
    J::RefPtr<TestJob> job = new TestJob(kRead, c.given);
    EXPECT_EQ(job->inputCount, c.stored) << c.given;
    EXPECT_EQ(job->IsReady(), c.stored == 0) << c.given;
    EXPECT_EQ(job->succeeded, 1);
    EXPECT_EQ(job->skip, 0);
    EXPECT_EQ(job->runInline, 0);
    EXPECT_FALSE(job->successor);
    EXPECT_FALSE(job->output);
  }
  // The first character lands in the highest byte: r, e, a, d are 0x72, 0x65, 0x61, 0x64.
  EXPECT_EQ(J::MakeTag("read"), 0x72656164u);
}

TEST(Jobs, SetInputFillsSlotsAndReplaces) {
  J::RefPtr<TestJob> job = new TestJob(kRead, 2);
  J::RefPtr<ValueData> first = new ValueData(1);
  job->SetInput(0, first.Get());
  EXPECT_FALSE(job->IsReady());
  job->SetInput(1, new ValueData(2));
  EXPECT_TRUE(job->IsReady());
  // One reference is the local handle's, the other belongs to slot 0.
  EXPECT_EQ(first->GetRefCount(), 2);
  job->SetInput(0, new ValueData(3));  // replaces and releases the old data
  EXPECT_EQ(first->GetRefCount(), 1);
  // Readiness follows what the slots hold now, so emptying one makes a ready job unready again.
  job->SetInput(1, nullptr);
  EXPECT_FALSE(job->IsReady());
  job->SetInput(4, first.Get());  // no such slot: ignored
  job->SetInput(-1, first.Get());
  // Still 1: an ignored index must not take a reference to the data either.
  EXPECT_EQ(first->GetRefCount(), 1);
}

// The rows run in order on one graph, and later ones depend on the links accepted before them. A
// job has at most one link out, and an input at most one source. 0 to 2 is refused although input
// 1 is still free, because 0 already leads to 1. 2 to 1 is refused although 2 has no link out,
// because input 0 of job 1 is taken.
TEST(JobGraph, ConnectRefusals) {
  // Jobs: 0 and 1 have one input, 2 has two inputs with slot 0 pre-filled.
  struct Case {
    const char* what;
    int32_t from, to, input;
    bool accepted;
  };
  const Case cases[] = {
      {"negative source", -1, 1, 0, false},
      {"source past the end", 3, 1, 0, false},
      {"negative target", 0, -1, 0, false},
      {"target past the end", 0, 3, 0, false},
      {"negative input", 0, 1, -1, false},
      {"input beyond the target's count", 0, 1, 1, false},
      {"pre-filled input", 0, 2, 0, false},
      {"first link", 0, 1, 0, true},
      {"second link out of the same job", 0, 2, 1, false},
      {"second link into the same input", 2, 1, 0, false},
      {"link into the free input", 1, 2, 1, true},
      {"self link", 2, 2, 1, false},  // input 1 is linked already
  };
  JobGraph graph;
  graph.AddJob(new TestJob(kRead, 1));
  graph.AddJob(new TestJob(kRead, 1));
  J::RefPtr<TestJob> join = new TestJob(kRead, 2);
  join->SetInput(0, new ValueData(0));
  graph.AddJob(join);
  for (const Case& c : cases) {
    EXPECT_EQ(graph.Connect(c.from, c.to, c.input), c.accepted) << c.what;
  }
  EXPECT_EQ(graph.GetLinkCount(), 2);
  // The result is the index of the target job, not the position of the link: the link added first
  // gives 1 and the second gives 2. A job with no link out gives -1.
  EXPECT_EQ(graph.FindLinkFrom(0), 1);
  EXPECT_EQ(graph.FindLinkFrom(1), 2);
  EXPECT_EQ(graph.FindLinkFrom(2), -1);
  EXPECT_TRUE(graph.HasLinkInto(2, 1));
  // Pre-filled data satisfies an input but does not count as a link into it.
  EXPECT_FALSE(graph.HasLinkInto(2, 0));
  EXPECT_FALSE(graph.HasCycleFrom(0));
}

TEST(JobGraph, GetJobOutsideTheListIsNull) {
  JobGraph graph;
  EXPECT_FALSE(graph.GetJob(0));
  J::RefPtr<TestJob> job = new TestJob(kRead, 0);
  // AddJob returns the index that Connect and GetJob take, or -1 for a null job.
  EXPECT_EQ(graph.AddJob(job), 0);
  EXPECT_EQ(graph.AddJob(nullptr), -1);
  EXPECT_EQ(graph.GetJob(0).Get(), job.Get());
  EXPECT_FALSE(graph.GetJob(-1));
  EXPECT_FALSE(graph.GetJob(graph.GetJobCount()));
}

TEST(JobGraph, ValidateWantsEveryInputSatisfiedExactlyOnce) {
  {  // neither pre-filled nor linked
    // Job 1 has two inputs and only input 0 gets a source, so input 1 could never be filled.
    JobGraph graph;
    graph.AddJob(new TestJob(kRead, 0));
    graph.AddJob(new TestJob(kRead, 2));
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    EXPECT_FALSE(graph.Validate());
  }
  {  // both: the slot was filled after it was linked
    // Connect can only refuse a slot that is full at that moment. Data set later through the job
    // itself gives the input two sources, so Validate has to look at the slots again.
    JobGraph graph;
    graph.AddJob(new TestJob(kRead, 0));
    J::RefPtr<TestJob> target = new TestJob(kRead, 1);
    graph.AddJob(target);
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    EXPECT_TRUE(graph.Validate());
    target->SetInput(0, new ValueData(1));
    EXPECT_FALSE(graph.Validate());
  }
  {  // a two-job cycle
    // Every input here has exactly one source, so it is the cycle alone that makes Validate fail:
    // 0 leads to 1 and 1 back to 0.
    JobGraph graph;
    graph.AddJob(new TestJob(kRead, 1));
    graph.AddJob(new TestJob(kRead, 1));
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Connect(1, 0, 0));
    EXPECT_TRUE(graph.HasCycleFrom(0));
    EXPECT_FALSE(graph.Validate());
  }
}

TEST(JobGraph, SelfLinkIsAcceptedButNotSubmitted) {
  J::JobController controller;
  controller.AddPool(1);
  JobGraph graph;
  J::RefPtr<TestJob> job = new TestJob(kRead, 1);
  graph.AddJob(job);
  // Connect checks the indexes, the slot and the existing links but does not look for cycles; that
  // is left to Validate and Submit.
  EXPECT_TRUE(graph.Connect(0, 0, 0));
  EXPECT_TRUE(graph.HasCycleFrom(0));
  EXPECT_FALSE(graph.Submit(controller));
  // A refused Submit must leave no trace: no successor set on the job and nothing in the
  // controller's queue.
  EXPECT_FALSE(job->successor);  // nothing was linked
  EXPECT_EQ(controller.GetQueuedJobCount(0), 0);
  EXPECT_FALSE(controller.Update());
}

TEST(JobGraph, SubmitStartsOnlyReadySourcesAndTheChainFollows) {
  J::JobController controller;
  controller.AddPool(1);
  J::RefPtr<TestJob> a = new TestJob(kRead, 1, Behaviour::kAddOne, 10);
  J::RefPtr<TestJob> b = new TestJob(kRead, 1, Behaviour::kAddOne, 100);
  J::RefPtr<TestJob> loner = new TestJob(kRead, 0);  // in no link: the graph does not start it
  a->SetInput(0, new ValueData(1));
  {
    JobGraph graph;
    graph.AddJob(a);
    graph.AddJob(b);
    graph.AddJob(loner);
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Submit(controller));
    // Submit copies the link into the job itself as successor and input index, which is why the
    // chain can still run after the graph is gone.
    EXPECT_EQ(a->successor.Get(), b.Get());
    EXPECT_EQ(a->successorInput, 0);
    // B waits for its input, and the loner is ready but unlinked, so neither is queued.
    EXPECT_EQ(controller.GetQueuedJobCount(0), 1);  // A only
  }  // the graph's references go; the controller and the creator keep the jobs alive
  Drain(controller);
  EXPECT_EQ(a->executions.load(), 1);
  EXPECT_EQ(b->executions.load(), 1);
  EXPECT_EQ(loner->executions.load(), 0);
  EXPECT_FALSE(a->output);  // moved on to B
  ASSERT_TRUE(b->output);
  // The value passes through both jobs: 1 + 10 = 11 goes into input 0 of B, and 11 + 100 = 111
  // stays in B's output, as B has no successor.
  EXPECT_EQ(static_cast<ValueData*>(b->output.Get())->value, 111);
}

TEST(JobGraph, EverythingIsFreedOnceAllOwnersRelease) {
  const int32_t jobsBefore = gLiveJobs.load();
  const int32_t dataBefore = gLiveData.load();
  {
    J::JobController controller;
    controller.AddPool(2);
    for (int i = 0; i < 20; ++i) {
      JobGraph graph;
      // Every third chain starts with a failing job (i = 0, 3, ... 18, so 7 of 20), which makes
      // the test cover release after failure as well as success.
      J::RefPtr<TestJob> first = new TestJob(kRead, 1, i % 3 == 0 ? Behaviour::kFail : Behaviour::kAddOne);
      first->SetInput(0, new ValueData(i));
      graph.AddJob(first);
      graph.AddJob(new TestJob(kDcmp, 1));
      graph.AddJob(new TestJob(kWrit, 1));
      ASSERT_TRUE(graph.Connect(0, 1, 0));
      ASSERT_TRUE(graph.Connect(1, 2, 0));
      ASSERT_TRUE(graph.Submit(controller));
    }
    // By now the graphs and local handles of all 20 rounds are gone. The controller is destroyed
    // at the end of this block, before the counts are compared, so references it might hold do not
    // count as leaks.
    Drain(controller);
  }
  EXPECT_EQ(gLiveJobs.load(), jobsBefore);
  EXPECT_EQ(gLiveData.load(), dataBefore);
}

// --- ThreadSafeQueue

TEST(ThreadSafeQueue, FirstInFirstOutAndEmptyBehaviour) {
  U::ThreadSafeQueue<int> queue;
  int out = 42;
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_EQ(out, 42);  // unchanged
  EXPECT_FALSE(queue.Pop());
  EXPECT_EQ(queue.Size(), 0u);

  queue.Push(1);
  // This reference is kept across 999 further pushes, so storage that relocates its elements as it
  // grows would break the check below.
  int& front = queue.Front();
  for (int i = 2; i <= 1000; ++i) queue.Push(i);
  EXPECT_EQ(&front, &queue.Front());  // pushing does not move queued elements
  EXPECT_EQ(front, 1);
  EXPECT_EQ(queue.Size(), 1000u);
  EXPECT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(queue.Pop());  // drops 2
  EXPECT_EQ(queue.Front(), 3);
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.Pop());
}

TEST(ThreadSafeQueue, ClearAndDestructionReleaseHeldJobs) {
  const int32_t before = gLiveJobs.load();
  {
    U::ThreadSafeQueue<J::RefPtr<J::Job>> queue;
    for (int i = 0; i < 5; ++i) queue.Push(new TestJob(kRead, 0));
    EXPECT_EQ(gLiveJobs.load(), before + 5);
    J::RefPtr<J::Job> kept;
    EXPECT_TRUE(queue.TryPop(kept));
    queue.Clear();
    // Clear drops the four jobs still queued; the popped one survives through kept.
    EXPECT_EQ(gLiveJobs.load(), before + 1);
    // One job is shared with kept and one belongs to the queue alone. Since kept is declared after
    // the queue, it is destroyed first, and the queue's destructor releases the last reference to
    // both.
    queue.Push(kept);
    queue.Push(new TestJob(kRead, 0));
  }
  EXPECT_EQ(gLiveJobs.load(), before);
}

TEST(ThreadSafeQueue, ConcurrentProducersAndConsumerLoseNothing) {
  U::ThreadSafeQueue<int64_t> queue;
  constexpr int kProducers = 4;
  constexpr int64_t kEach = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      // Each value is unique and carries its producer: item 5 of producer 2 is 2 * 20000 + 5 =
      // 40005, and 40005 / 20000 gives 2 back.
      for (int64_t i = 0; i < kEach; ++i) queue.Push(p * kEach + i);
    });
  }
  int64_t sum = 0;
  int64_t count = 0;
  std::vector<int64_t> lastOf(kProducers, -1);
  bool ordered = true;
  while (count < kProducers * kEach) {
    int64_t v;
    // A failed TryPop means only that the queue was empty just then, not that the producers are
    // done, so the loop ends on the number of items taken.
    if (!queue.TryPop(v)) {
      std::this_thread::yield();
      continue;
    }
    const int p = static_cast<int>(v / kEach);
    // Starting from -1 lets producer 0's first value, 0, pass; the <= also catches an item
    // delivered twice.
    if (v <= lastOf[p]) ordered = false;
    lastOf[p] = v;
    sum += v;
    ++count;
  }
  for (auto& t : producers) t.join();
  const int64_t n = kProducers * kEach;
  // The values are 0 to 79999, so the sum is 80000 * 79999 / 2 = 3199960000, which is too large
  // for a signed 32-bit integer.
  EXPECT_EQ(sum, n * (n - 1) / 2);
  EXPECT_TRUE(ordered);  // each producer's items come out in the order pushed
  EXPECT_EQ(queue.Size(), 0u);
}
