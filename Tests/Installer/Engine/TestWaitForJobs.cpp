/*
 * Checks how the engine's wait for its background jobs turns their statuses into one result, and
 * how cancels, stop requests and queue marks affect that wait. The fixture submits jobs that
 * report a chosen status, count themselves and can be held at a gate, which fixes the order of
 * events without relying on timing. Jobs run through the controller in the process-wide installer
 * state and their statuses meet in its queue, so a test must leave both drained for the next. The
 * tests without the fixture use their own controller or engine to check the marks, the pools and
 * the stop flags.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"

namespace {

using EngineTest::EngineFixture;
using EngineTest::Error;
using EngineTest::ReportingJob;
using EngineTest::Warning;
using Kestrune::Jobs::RefPtr;

// Runs during static initialization, so the test job's type is tied to the reading pool before any
// test submits one.
InstallJobTypeRegistration registerTestJob(ReportingJob::kType, InstallerJobController::kPoolReading);

class WaitForJobsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    EngineTest::EnsurePools();
  }
  // The helpers use members of this fixture, and destroying a thread that was not joined ends the
  // program, so they are joined before anything else is undone.
  void TearDown() override {
    for (std::thread& helper : helpers_) helper.join();
    controller().SetQueueMarks(0, 0);
    EngineFixture::TearDown();
  }
  InstallerJobController& controller() { return GetInstallerState().jobController; }
  // A job with a gate is held until the gate becomes true. The job keeps pointers to the gate and
  // to ran_, so both must outlive it.
  void Submit(InstallerStatus status, std::atomic<bool>* gate = nullptr) {
    ASSERT_TRUE(controller().Submit(RefPtr<Kestrune::Jobs::Job>(new ReportingJob(std::move(status), gate, &ran_))));
  }
  // Opens the gate from another thread once at least `count` jobs have run.
  void OpenWhenRan(std::atomic<bool>* gate, int count) {
    // The helper is joined only in TearDown, when the test's local gate is already gone. A test
    // must therefore not end before its gate has been opened.
    helpers_.emplace_back([this, gate, count] {
      while (ran_.load() < count) Kestrune::Thread::Sleep(1);
      gate->store(true);
    });
  }

  InstallerEngine engine_;
  std::atomic<int> ran_{0};
  std::vector<std::thread> helpers_;
};

TEST_F(WaitForJobsTest, NoJobsDrainsTheQueueAndReturns) {
  EXPECT_EQ(engine_.WaitForJobs(false).code, StatusOk);
  GetInstallerState().statusQueue.Push(Warning("left by a job"));
  const InstallerStatus result = engine_.WaitForJobs(false);
  EXPECT_EQ(result.code, StatusWarning);
  EXPECT_EQ(result.message, "left by a job");
  EXPECT_EQ(GetInstallerState().statusQueue.Size(), 0u);
}

// What one drain makes of the statuses queued in one pass.
TEST_F(WaitForJobsTest, OneDrainKeepsTheLastWorstMessageAndTheFirstAction) {
  struct Case {
    const char* what;
    std::vector<InstallerStatus> queued;
    int code;
    const char* message;
    int action;
  };
  // The worst code wins, and among equal codes the later message replaces the earlier. The action
  // is judged separately: the first real one stays. Errors with 104 and 105 thus give "second"
  // with 104, and a warning too mild to change the message can still supply 105.
  const Case cases[] = {
      {"two errors: the second message, the first real Action",
       {Error("first", 104), Error("second", 105)}, StatusError, "second", 104},
      {"a warning after an error is not merged but lends its Action",
       {Error("first"), Warning("warn", 105), Error("second")}, StatusError, "second", 105},
      {"a warning after an error", {Error("error"), Warning("warn")}, StatusError, "error", kActionNone},
      {"information only", {InstallerStatus(StatusInfo, "note", InstallerStatus::Action::None())}, StatusInfo, "note",
       kActionNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const InstallerStatus& status : c.queued) GetInstallerState().statusQueue.Push(status);
    const InstallerStatus result = engine_.WaitForJobs(false);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.action.code, c.action);
    EXPECT_EQ(GetInstallerState().statusQueue.Size(), 0u);
  }
}

TEST_F(WaitForJobsTest, AnErrorCancelsTheJobsStillWaitingAndThePoolsWorkAfterwards) {
  std::atomic<bool> gate{false};
  Submit(Warning("warn"));
  Submit(Error("broken"), &gate);
  for (int i = 0; i < 50; ++i) Submit(InstallerStatus());
  // The gate opens once the warning job has run, so the error arrives while the 50 empty jobs are
  // still waiting, and the wait has something to cancel.
  OpenWhenRan(&gate, 1);
  const InstallerStatus result = engine_.WaitForJobs(false);
  EXPECT_EQ(result.code, StatusError);
  EXPECT_EQ(result.message, "broken");
  // One reading thread: besides the two, at most the job dispatched by the pass that saw the error ran.
  EXPECT_LE(ran_.load(), 3);
  // Update returning false means that no work is left, neither running nor queued.
  EXPECT_FALSE(controller().Update());

  // The cancel does not leave the pools stopped: later jobs still run.
  Submit(Warning("later"));
  const InstallerStatus later = engine_.WaitForJobs(false);
  EXPECT_EQ(later.code, StatusWarning);
  EXPECT_EQ(later.message, "later");
}

// The queued error loses its code and message to the cancel, but its action 105 is kept.
TEST_F(WaitForJobsTest, AStopTurnsTheResultIntoACancelKeepingTheAction) {
  std::atomic<bool> gate{false};
  GetInstallerState().statusQueue.Push(Error("queued", 105));
  Submit(InstallerStatus(), &gate);
  engine_.RequestStop();
  // The wait cancels, which waits for the running job: let it end.
  helpers_.emplace_back([&] { gate.store(true); });
  const InstallerStatus result = engine_.WaitForJobs(false);
  EXPECT_EQ(result.code, StatusCanceled);
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.action.code, 105);
}

TEST_F(WaitForJobsTest, UntilLowMarkReturnsBeforeDrainingOnceTheQueuesAreShort) {
  // One job is held at the gate and two wait behind it, so the largest queue equals the low mark
  // of 2, which already counts as short enough.
  ASSERT_TRUE(controller().SetQueueMarks(2, 4));
  std::atomic<bool> gate{false};
  Submit(InstallerStatus(), &gate);
  Submit(InstallerStatus());
  Submit(InstallerStatus());
  GetInstallerState().statusQueue.Push(Warning("not yet"));
  // Let the gated job start, so that exactly two wait.
  while (controller().GetLargestQueue() != 2) {
    controller().Update();
    controller().WaitForActivity(1);
  }
  EXPECT_EQ(engine_.WaitForJobs(true).code, StatusOk);
  // The early return leaves the status queue alone: the warning is still there for the full wait
  // below, which collects it.
  EXPECT_EQ(GetInstallerState().statusQueue.Size(), 1u);

  // The full wait also waits for the running job, so the gate must open first or the test would
  // hang.
  gate.store(true);
  const InstallerStatus rest = engine_.WaitForJobs(false);
  EXPECT_EQ(rest.code, StatusWarning);
  EXPECT_EQ(ran_.load(), 3);
}

TEST_F(WaitForJobsTest, TheLastJobsErrorIsCollectedEvenWhenNoWorkRemains) {
  Submit(Error("last"));
  // Dispatch it and let it finish before the wait starts: the wait's first update finds no work left.
  while (ran_.load() < 1) {
    controller().Update();
    controller().WaitForActivity(1);
  }
  const InstallerStatus result = engine_.WaitForJobs(false);
  EXPECT_EQ(result.code, StatusError);
  EXPECT_EQ(result.message, "last");
}

// A cancel also empties the status queue; otherwise the next wait would report an error from work
// that was given up.
TEST_F(WaitForJobsTest, CancelJobsDiscardsWhatCancelledJobsLeftBehind) {
  GetInstallerState().statusQueue.Push(Error("from a cancelled job"));
  engine_.CancelJobs();
  EXPECT_EQ(GetInstallerState().statusQueue.Size(), 0u);
  EXPECT_EQ(engine_.WaitForJobs(false).code, StatusOk);
}

TEST(InstallerJobController, QueueMarksAreCheckedAndPoolsCreatedOnce) {
  InstallerJobController controller;
  EXPECT_EQ(controller.GetLargestQueue(), 0);
  EXPECT_EQ(controller.GetPoolIndex(InstallerJobController::kPoolReading), -1);
  struct Case {
    int32_t low, high;
    bool accepted;
  };
  // Both marks must be zero or more and the low one not above the high one; equal marks are
  // accepted.
  const Case cases[] = {{50, 200, true}, {0, 0, true}, {-1, 5, false}, {5, -1, false}, {6, 5, false}, {5, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << "," << c.high);
    // Known marks are set before each case, so a refused pair shows itself by leaving 1 and 2 in
    // place.
    controller.SetQueueMarks(1, 2);
    EXPECT_EQ(controller.SetQueueMarks(c.low, c.high), c.accepted);
    EXPECT_EQ(controller.GetLowMark(), c.accepted ? c.low : 1);
    EXPECT_EQ(controller.GetHighMark(), c.accepted ? c.high : 2);
  }
  controller.CreatePools(1);
  // The second call must add nothing: the count stays at three pools.
  controller.CreatePools(1);
  EXPECT_EQ(controller.GetPoolCount(), 3);
  // The last accepted marks are 5 and 5, and the empty queue lies below both.
  EXPECT_TRUE(controller.IsBelowLowMark());
  EXPECT_FALSE(controller.IsAboveHighMark());
}

// --- Stop requests.

std::atomic<int> gDisabled{0};
void CountDisable() { gDisabled.fetch_add(1); }

// While the engine is finishing, a request neither sets the flag nor calls the disabler.
// Afterwards each request calls it, repeated ones too, hence the count of 2.
TEST(StopRequests, IgnoredWhileFinishingAndRepeatable) {
  InstallerEngine::SetStopButtonDisabler(&CountDisable);
  InstallerEngine engine;
  gDisabled = 0;
  EXPECT_FALSE(engine.IsStopRequested());

  engine.SetFinishing(true);
  engine.RequestStop();
  EXPECT_FALSE(engine.IsStopRequested());
  EXPECT_EQ(gDisabled.load(), 0);

  engine.SetFinishing(false);
  engine.RequestStop();
  engine.RequestStop();
  EXPECT_TRUE(engine.IsStopRequested());
  EXPECT_EQ(gDisabled.load(), 2);
  engine.SetStopRequested(false);
  EXPECT_FALSE(engine.IsStopRequested());
  // The disabler is set on the class and not on this engine, so it is removed for the tests that
  // follow.
  InstallerEngine::SetStopButtonDisabler(nullptr);
}

// A stop from other threads racing the install's finishing point: each request either lands before
// it (and is kept) or after it (and is ignored); the flags are never torn.
TEST(StopRequests, RequestsFromOtherThreadsAgainstTheFinishingPoint) {
  InstallerEngine engine;
  std::atomic<bool> go{false};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      // The threads spin here until all may go, so their requests crowd around the call to
      // SetFinishing.
      while (!go.load()) {
      }
      for (int n = 0; n < 1000; ++n) engine.RequestStop();
    });
  }
  go.store(true);
  engine.SetFinishing(true);
  // Either value is right, depending on who came first. From here on requests are ignored, so the
  // flag must still have this value after all 4000 of them.
  const bool stoppedBeforeFinishing = engine.IsStopRequested();
  for (std::thread& stopper : stoppers) stopper.join();
  EXPECT_EQ(engine.IsStopRequested(), stoppedBeforeFinishing);
  engine.SetFinishing(false);
}

}  // namespace
