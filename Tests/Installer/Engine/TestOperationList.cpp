/*
 * Drives an InstallerEngine through its six phases with scripted operations and checks what the
 * phases call, collect, log and leave behind. The operations append their calls to one shared
 * list, and statuses that the phases collect go to errors_. The phases run in a fixed order, and
 * the calculating one rewrites the weights that decide the progress ranges and the cancel point,
 * so tests that depend on scaled weights run it before Execute. Other tests call Execute directly.
 * The installer state, the progress stack and the log are reached through global accessors, so
 * tests reset or rebalance what they change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/ProgressRangeStack.h"
#include "Foundation/StringUtils.h"

namespace {

using EngineTest::EngineFixture;
using EngineTest::Error;
using EngineTest::ReportingJob;
using EngineTest::ScriptedOperation;
using EngineTest::Warning;
using Calls = ScriptedOperation::Calls;

class OperationListTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    EngineTest::EnsurePools();
  }
  // Members are destroyed in reverse order, so calls_ would go before engine_ while the operations
  // still point to it. Clearing here destroys the operations first.
  void TearDown() override {
    engine_.Clear();
    EngineFixture::TearDown();
  }
  // The engine owns the new operation. The returned pointer is for further scripting and is valid
  // only until the engine is cleared.
  ScriptedOperation* Add(const std::string& name, float weight = 1.0f, int flags = ExecutionFlagWaitBefore) {
    auto* operation = new ScriptedOperation(name, &calls_, weight, flags);
    engine_.Add(operation);
    return operation;
  }
  // Runs every phase up to the named one (inclusive); returns the last phase's result.
  bool RunThrough(const std::string& last) {
    // The array order is the phase order. A phase that returns false ends the run, so later phases
    // are not called. A name that matches no entry runs all six.
    const std::pair<const char*, bool (OperationList::*)(InstallerStatusList&)> phases[] = {
        {"validate", &OperationList::Validate},   {"calculate", &OperationList::CalculateDiskSpaceAndInstallDuration},
        {"conflict", &OperationList::ConflictCheck}, {"preflight", &OperationList::Preflight},
        {"execute", &OperationList::Execute},     {"postflight", &OperationList::Postflight},
    };
    for (const auto& [name, phase] : phases) {
      const bool result = (engine_.*phase)(errors_);
      if (name == last || !result) return result;
    }
    return true;
  }
  // Returns, in call order, the names of the operations that ran the phase. An entry is a name,
  // one separator character and the phase: for "a" and "execute" that is 9 characters, and 9 - 7 -
  // 1 leaves the 1 of the name. The strict size check keeps that subtraction from going below
  // zero.
  Calls CallsOf(const std::string& phase) const {
    Calls selected;
    for (const std::string& call : calls_) {
      if (call.size() > phase.size() && call.compare(call.size() - phase.size(), phase.size(), phase) == 0) {
        selected.push_back(call.substr(0, call.size() - phase.size() - 1));
      }
    }
    return selected;
  }

  InstallerEngine engine_;
  Calls calls_;
  InstallerStatusList errors_;
};

TEST_F(OperationListTest, AnEmptyListRunsEveryPhase) {
  EXPECT_TRUE(engine_.IsEmpty());
  EXPECT_TRUE(RunThrough("postflight"));
  EXPECT_EQ(engine_.GetTotalDiskSpace(), 0u);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(OperationListTest, PhasesCallEveryOperationInOrderAndPopTheirRanges) {
  Add("a");
  Add("b");
  EXPECT_TRUE(RunThrough("postflight"));
  for (const char* phase : {"validate", "calculate", "conflict", "preflight", "execute", "postflight"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(CallsOf(phase), (Calls{"a", "b"}));
  }
  // Depth 1 is the root range alone, so the phases popped what they pushed.
  EXPECT_EQ(GetProgressRangeStack().GetDepth(), 1u);
  EXPECT_FLOAT_EQ(GetProgressRangeStack().GetPosition(), 1.0f);
}

TEST_F(OperationListTest, TheExecutingPhaseSetsTheOperationTotalAndZeroesTheExecutedCount) {
  InstallerState& state = GetInstallerState();
  // Values the executing phase would not leave, so that the checks after preflight show no earlier
  // phase writes either counter.
  state.operationTotal = 0;
  state.executedOperations = 7;
  Add("a");
  Add("b");
  Add("c");
  ASSERT_TRUE(RunThrough("preflight"));
  EXPECT_EQ(state.operationTotal, 0u);
  EXPECT_EQ(state.executedOperations, 7u);
  ASSERT_TRUE(engine_.Execute(errors_));
  EXPECT_EQ(state.operationTotal, 3u);
  // No phase counts an operation.
  EXPECT_EQ(state.executedOperations, 0u);
}

// The weights 1, 1 and 2 add up to 4 and become 0.25, 0.25 and 0.5. An operation's range is as
// wide as its scaled weight and starts where the ones before it end, so the third starts at 0.25 +
// 0.25 = 0.5.
TEST_F(OperationListTest, WeightsAreScaledToOneAndShareTheExecutingRange) {
  std::vector<ProgressRangeStack::Range> ranges;
  auto record = [&] { ranges.push_back(GetProgressRangeStack().GetCurrentRange()); };
  Add("a", 1.0f)->OnRun("execute", record)->WithDiskSize(10);
  Add("b", 1.0f)->OnRun("execute", record)->WithDiskSize(20);
  Add("c", 2.0f)->OnRun("execute", record)->WithDiskSize(30);
  ASSERT_TRUE(RunThrough("calculate"));
  EXPECT_EQ(engine_.GetTotalDiskSpace(), 60u);
  EXPECT_FLOAT_EQ(engine_.GetOperation(0)->weight, 0.25f);
  EXPECT_FLOAT_EQ(engine_.GetOperation(1)->weight, 0.25f);
  EXPECT_FLOAT_EQ(engine_.GetOperation(2)->weight, 0.5f);

  ASSERT_TRUE(engine_.Execute(errors_));
  ASSERT_EQ(ranges.size(), 3u);
  const float starts[] = {0.0f, 0.25f, 0.5f};
  const float scales[] = {0.25f, 0.25f, 0.5f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(ranges[i].start, starts[i]);
    EXPECT_FLOAT_EQ(ranges[i].scale, scales[i]);
  }
}

TEST_F(OperationListTest, SizesThatDoNotFitAndWeightsThatAreAllZero) {
  // Plain 64-bit addition of these two sizes would give 4. The total stays at the maximum instead.
  Add("a", 0.0f)->WithDiskSize(UINT64_MAX - 5);
  Add("b", 0.0f)->WithDiskSize(10);
  Add("c", 0.0f);
  Add("d", 0.0f);
  ASSERT_TRUE(RunThrough("calculate"));
  // The sum does not wrap round to a small size that would pass a space check.
  EXPECT_EQ(engine_.GetTotalDiskSpace(), UINT64_MAX);
  // With no weight at all the operations share the phases equally instead of dividing by zero.
  for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(engine_.GetOperation(i)->weight, 0.25f);
}

// With scaled weights of 0.25, 0.25 and 0.5, progress stands at 25, 50 and 100 percent after the
// three operations. The point is compared after an operation has run, which is why "0" still
// executes the first one and "50" stops after the second. The last text is too large for 64 bits
// and must act as a point that is not reached, not as a small number.
TEST_F(OperationListTest, CancelAtStopsTheExecutingPhaseAtItsPercentage) {
  struct Case {
    const char* cancelAt;
    Calls executed;
  };
  const Case cases[] = {
      {"50", {"a", "b"}},
      {"0", {"a"}},
      {"abc", {"a"}},         // not a number: reads as 0
      {"100", {"a", "b", "c"}},
      {"99999999999999999999", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    // The cases share one fixture, so operations, calls, statuses and the stop request of the
    // previous case have to go first.
    engine_.Clear();
    calls_.clear();
    errors_.clear();
    engine_.SetStopRequested(false);
    Add("a", 1.0f);
    Add("b", 1.0f);
    Add("c", 2.0f);
    EngineTest::SetCancelAt(c.cancelAt);
    // Preflight has to succeed even with a cancel point of 0: only the executing phase obeys it.
    // This run also scales the weights that the percentages rest on.
    ASSERT_TRUE(RunThrough("preflight"));
    const bool finished = engine_.Execute(errors_);
    EXPECT_EQ(CallsOf("execute"), c.executed);
    // Reaching the cancel point takes the stop path, even after the last operation.
    const bool stopped = std::string(c.cancelAt) != "99999999999999999999";
    EXPECT_EQ(finished, !stopped);
    EXPECT_EQ(engine_.IsStopRequested(), stopped);
    EXPECT_TRUE(errors_.empty());
  }
  engine_.SetStopRequested(false);
}

TEST_F(OperationListTest, WarningsAreCollectedOncePerPhaseAndLogged) {
  auto* a = Add("a");
  for (const char* phase : {"validate", "calculate", "conflict", "preflight", "execute", "postflight"}) {
    a->Returns(phase, Warning(std::string("warn ") + phase));
  }
  Add("b")->Returns("execute", Warning("warn b"));
  EXPECT_TRUE(RunThrough("postflight"));
  // Six warnings come from the first operation and one from the second. Validate to preflight fill
  // indexes 0 to 3, so the two from execute are at 4 and 5, in list order.
  ASSERT_EQ(errors_.size(), 7u);
  EXPECT_EQ(errors_[4].message, "warn execute");
  EXPECT_EQ(errors_[5].message, "warn b");
  std::lock_guard<std::mutex> lock(EngineTest::Log().mutex);
  // The log also receives statuses that are no warnings: 6 phases times 2 operations, plus 6 final
  // waits, makes 18.
  EXPECT_EQ(EngineTest::Log().statuses.size(), 6u * 2 + 6u);  // every step and every final wait
}

// An error inside the open block is logged as information, is not collected and lets the list go
// on. The same kind of error after the block has closed is collected, requests a stop and ends the
// phase, so neither the last operation nor postflight runs.
TEST_F(OperationListTest, AnErrorStopsThePhaseUnlessANonfatalBlockIsOpen) {
  InstallerState& state = GetInstallerState();
  Add("enter")->OnRun("execute", [&] { state.EnterNonfatal(); });
  Add("inside")->Returns("execute", Error("tolerated"));
  Add("leave")->OnRun("execute", [&] { state.LeaveNonfatal(); });
  Add("outside")->Returns("execute", Error("fatal"));
  Add("never");
  EXPECT_FALSE(RunThrough("postflight"));
  EXPECT_EQ(CallsOf("execute"), (Calls{"enter", "inside", "leave", "outside"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].message, "fatal");
  EXPECT_TRUE(engine_.IsStopRequested());
  std::lock_guard<std::mutex> lock(EngineTest::Log().mutex);
  // Starts as false so that a message missing from the log fails the test as well.
  bool loggedAsInformation = false;
  for (const InstallerStatus& status : EngineTest::Log().statuses) {
    if (status.message == "tolerated") loggedAsInformation = status.code == StatusInfo;
  }
  EXPECT_TRUE(loggedAsInformation);
  EXPECT_TRUE(CallsOf("postflight").empty());
}

// The stop is requested while the operation runs, so its own warning is replaced by a canceled
// status. The message depends on whether streaming is initialized, while the action code 104 of
// the original status is kept. A canceled status is logged but not collected.
TEST_F(OperationListTest, AStopRequestedDuringAnOperationCancelsItsStatus) {
  struct Case {
    const char* what;
    bool streaming;
  };
  const Case cases[] = {{"local", false}, {"streaming", true}};
  class Streaming : public StreamingServices {
   public:
    bool IsStreamingInitialized() override { return true; }
  } streaming;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.Clear();
    calls_.clear();
    errors_.clear();
    engine_.SetStopRequested(false);
    SetStreamingServices(c.streaming ? &streaming : nullptr);
    Add("a")->OnRun("execute", [&] { engine_.RequestStop(); })->Returns("execute", Warning("was a warning", 104));
    Add("b");
    EXPECT_FALSE(engine_.Execute(errors_));
    EXPECT_EQ(CallsOf("execute"), (Calls{"a"}));
    EXPECT_TRUE(errors_.empty());
    // Taken only after Execute, which logs through the same mutex, and released at the end of each
    // round before the next Execute.
    std::lock_guard<std::mutex> lock(EngineTest::Log().mutex);
    ASSERT_FALSE(EngineTest::Log().statuses.empty());
    const InstallerStatus& logged = EngineTest::Log().statuses.back();
    EXPECT_EQ(logged.code, StatusCanceled);
    EXPECT_EQ(logged.message,
              c.streaming ? FormatLocalizedString("{InstallationHalted}") : FormatLocalizedString("{InstallCanceled}"));
    EXPECT_EQ(logged.action.code, 104);
  }
  // The streaming object is a local of this test, so the global pointer to it must not outlive it.
  SetStreamingServices(nullptr);
  engine_.SetStopRequested(false);
}

// A job error that the wait before an operation collects keeps that operation from executing.
TEST_F(OperationListTest, AFailedWaitBeforeAnOperationSkipsIt) {
  for (bool nonfatal : {false, true}) {
    SCOPED_TRACE(nonfatal ? "inside a non-fatal block" : "outside");
    engine_.Clear();
    calls_.clear();
    errors_.clear();
    engine_.SetStopRequested(false);
    InstallerState& state = GetInstallerState();
    // The block is opened before the job is submitted, so it is already open when the wait of the
    // next operation collects the error.
    Add("queues", 1.0f, ExecutionFlagNoWait)->OnRun("execute", [&] {
      if (nonfatal) state.EnterNonfatal();
      state.jobController.Submit(Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job>(new ReportingJob(Error("job failed"))));
    });
    Add("waits");
    Add("after")->OnRun("execute", [&] {
      if (nonfatal) state.LeaveNonfatal();
    });
    // Outside a block the error ends the phase. Inside one, only the operation whose wait failed
    // is skipped; the next still runs, closes the block, and the phase succeeds.
    const bool finished = engine_.Execute(errors_);
    EXPECT_EQ(finished, nonfatal);
    if (nonfatal) {
      EXPECT_EQ(CallsOf("execute"), (Calls{"queues", "after"}));
      EXPECT_TRUE(errors_.empty());
    } else {
      EXPECT_EQ(CallsOf("execute"), (Calls{"queues"}));
      ASSERT_EQ(errors_.size(), 1u);
      EXPECT_EQ(errors_[0].message, "job failed");
    }
  }
  engine_.SetStopRequested(false);
}

// Jobs queued by operations that do not wait are collected by the next operation that does, and by
// the final wait of the phase.
TEST_F(OperationListTest, JobsRunOnThePoolsAndReportThroughTheWaits) {
  std::atomic<int> ran{0};
  InstallerState& state = GetInstallerState();
  auto queue = [&](InstallerStatus status) {
    // The status is captured by value because the parameter is gone once queue returns, long
    // before the operation runs. The state and the counter outlive the engine run and can be
    // captured by reference.
    return [&, status] {
      for (int i = 0; i < 20; ++i) {
        state.jobController.Submit(Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job>(
            new ReportingJob(i == 7 ? status : InstallerStatus(), nullptr, &ran)));
      }
    };
  };
  Add("repack1", 1.0f, ExecutionFlagNoWait)->OnRun("execute", queue(Warning("from the first jobs")));
  // This operation waits, so it collects the first 20 jobs. No operation follows the second batch,
  // which is left to the final wait.
  Add("folder");
  Add("repack2", 1.0f, ExecutionFlagNoWait)->OnRun("execute", queue(Warning("from the last jobs")));
  EXPECT_TRUE(engine_.Execute(errors_));
  EXPECT_EQ(ran.load(), 40);
  // Of the 40 jobs only the two with index 7 carry a warning; the default statuses of the others
  // are not collected.
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[0].message, "from the first jobs");
  EXPECT_EQ(errors_[1].message, "from the last jobs");
}

// The final wait of a phase fails: the phase returns false without a stop request, and what the
// cancelled jobs left in the queue does not surface in the next phase.
TEST_F(OperationListTest, AFailedFinalWaitLeavesNoStaleStatuses) {
  InstallerState& state = GetInstallerState();
  Add("queues", 1.0f, ExecutionFlagNoWait)->OnRun("execute", [&] {
    state.jobController.Submit(Kestrune::Jobs::RefPtr<Kestrune::Jobs::Job>(new ReportingJob(Error("job failed"))));
    // As if a job being cancelled pushed after the wait's drain.
    state.statusQueue.Push(Error("pushed while cancelled"));
  });
  EXPECT_FALSE(engine_.Execute(errors_));
  EXPECT_FALSE(engine_.IsStopRequested());
  EXPECT_EQ(state.statusQueue.Size(), 0u);
  // Emptied so that whatever Postflight collects can only come from its own run.
  errors_.clear();
  EXPECT_TRUE(engine_.Postflight(errors_));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(OperationListTest, EveryPhaseEndsWhatItsScopesLeftOpen) {
  InstallerState& state = GetInstallerState();
  auto open = [&] {
    ++state.archiveSequence;
    state.PushArchive(3, 0);
    state.targetPath = "somewhere";
    ++state.passNumber;
  };
  auto* a = Add("open");
  for (const char* phase : {"validate", "calculate", "conflict", "preflight", "execute", "postflight"}) {
    a->OnRun(phase, open);
  }
  // The three phases before have each pushed an archive too. A count of 1 shows that theirs were
  // removed when those phases ended; otherwise it would be 4.
  Add("check")->OnRun("preflight", [&] { EXPECT_EQ(state.CountChannelArchives(), 1u); });
  EXPECT_TRUE(RunThrough("postflight"));
  EXPECT_EQ(state.CountChannelArchives(), 0u);
  // Each of the six phases adds only 1 itself, yet the sequence ends a full thousand further per
  // phase.
  EXPECT_EQ(state.archiveSequence, 6000u);
  EXPECT_EQ(state.passNumber, 0u);
  EXPECT_TRUE(state.targetPath.empty());
}

TEST_F(OperationListTest, ClearDestroysTheOperationsInListOrder) {
  Calls destroyed;
  Add("x")->RecordDestruction(&destroyed);
  Add("y")->RecordDestruction(&destroyed);
  // A null operation adds no entry, so the count stays at 2.
  engine_.Add(nullptr);
  EXPECT_EQ(engine_.GetCount(), 2u);
  // Cleared here and not left to TearDown, because the operations record into a local vector that
  // is gone by then.
  engine_.Clear();
  EXPECT_EQ(destroyed, (Calls{"x", "y"}));
  EXPECT_TRUE(engine_.IsEmpty());
  EXPECT_EQ(engine_.GetTotalDiskSpace(), 0u);
}

}  // namespace
