// The end of a run between the engine thread, the worker that ends the run and the application, with
// fake start-up and run steps: every ending terminates the application once, never deadlocks, and a
// worker returns only once the end of its run was decided.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"

namespace {

// Threads started through the bridge are joined by the test; quits are counted.
class RecordingBridge final : public FrontEndBridge {
 public:
  bool StartThread(ThreadMain function, uintptr_t argument, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(function, argument);
    return true;
  }
  void QuitApplication() override {
    // The engine was reset before the application is asked to end.
    if (!GetInstallerEngine().IsEmpty()) ++quitsBeforeReset;
    ++quits;
  }
  void ProgressSheetEnableStop() override;
  void JoinAll() {
    for (;;) {
      std::thread thread;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (threads_.empty()) return;
        thread = std::move(threads_.back());
        threads_.pop_back();
      }
      thread.join();
    }
  }
  std::atomic<int> quits{0};
  std::atomic<int> quitsBeforeReset{0};
  std::vector<int> runStepsAtEnableStop;  // how many run steps had run at each request

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

enum class Ending { kOnTheEngineThread, kWorkerAtOnce, kWorkerLater };

struct Script {
  std::vector<uint32_t> chainModes;  // one per start-up; a start-up past the list fails
  int stopInRun = -1;                // the run whose worker requests a stop
  bool succeed = true;
  Ending ending = Ending::kWorkerAtOnce;
  int delaySpins = 0;
  std::atomic<int> startups{0};
  std::atomic<int> runSteps{0};
  std::atomic<int> workersReturned{0};
};

Script* gScript = nullptr;
RecordingBridge* gBridge = nullptr;
std::vector<int>* gRunStepsAtEnableStop = nullptr;

void RecordingBridge::ProgressSheetEnableStop() {
  if (gRunStepsAtEnableStop != nullptr && gScript != nullptr) gRunStepsAtEnableStop->push_back(gScript->runSteps.load());
}

bool FakeStartup() {
  const int n = gScript->startups++;
  if (n >= static_cast<int>(gScript->chainModes.size())) return false;
  GetInstallerState().patchChainMode = gScript->chainModes[n];
  return true;
}

void FinishRun(int run) {
  InstallerEngine& engine = GetInstallerEngine();
  if (run == gScript->stopInRun) engine.RequestStop();
  engine.SetLastOutcome(gScript->succeed ? InstallerEngine::RunOutcome::kSucceeded
                                         : InstallerEngine::RunOutcome::kFailed);
  InstallerTerminateApplication();
}

void Worker(uintptr_t run) {
  for (int i = 0; i < gScript->delaySpins; ++i) std::this_thread::yield();
  FinishRun(static_cast<int>(run));
  ++gScript->workersReturned;
}

void FakeRunStep() {
  const int run = gScript->runSteps++;
  if (gScript->ending == Ending::kOnTheEngineThread)
    FinishRun(run);  // the run ends early, before the install thread
  else
    gBridge->StartThread(&Worker, static_cast<uintptr_t>(run), "worker");
}

class EngineHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    while (Kestrune::Thread::WaitEventTimeout(0, &GetInstallerEngine().GetEngineEvent()) != nullptr) {
    }
    bridge_.quits = 0;
    bridge_.quitsBeforeReset = 0;
    previous_ = SetFrontEndBridge(&bridge_);
    gBridge = &bridge_;
    EngineRunSteps steps;
    steps.startup = &FakeStartup;
    steps.runStep = &FakeRunStep;
    SetEngineRunSteps(steps);
  }
  void TearDown() override {
    bridge_.JoinAll();
    SetFrontEndBridge(previous_);
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    gScript = nullptr;
    gBridge = nullptr;
  }
  void Run(Script& script) {
    gScript = &script;
    ASSERT_TRUE(bridge_.StartThread(&InstallerEngineThread, 0, "engine"));
    bridge_.JoinAll();
  }

  RecordingBridge bridge_;
  FrontEndBridge* previous_ = nullptr;
};

TEST_F(EngineHandshake, EveryEndingOfARunTerminatesOnce) {
  struct Case {
    const char* name;
    std::vector<uint32_t> modes;
    int stopInRun;
    bool succeed;
    int startups;
    int runs;
  } cases[] = {
      {"one install", {0}, -1, true, 1, 1},
      {"chain 1, 1, 0", {1, 1, 0}, -1, true, 3, 3},
      {"a stop ends the chain", {1, 1, 0}, 1, true, 2, 2},
      {"a failed run ends the chain", {1, 1, 0}, -1, false, 1, 1},
      {"a failed start-up", {}, -1, true, 1, 0},
      {"a chain whose next start-up fails", {1}, -1, true, 2, 1},
  };
  for (Ending ending : {Ending::kOnTheEngineThread, Ending::kWorkerAtOnce, Ending::kWorkerLater}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(ending));
      TearDown();
      SetUp();
      Script script;
      script.chainModes = c.modes;
      script.stopInRun = c.stopInRun;
      script.succeed = c.succeed;
      script.ending = ending;
      script.delaySpins = ending == Ending::kWorkerLater ? 2000 : 0;
      Run(script);
      EXPECT_EQ(script.startups.load(), c.startups);
      EXPECT_EQ(script.runSteps.load(), c.runs);
      EXPECT_EQ(bridge_.quits.load(), 1);
      EXPECT_EQ(bridge_.quitsBeforeReset.load(), 0);
      if (ending != Ending::kOnTheEngineThread) {
        EXPECT_EQ(script.workersReturned.load(), c.runs);
      }
    }
  }
}

// Runs that end before, at and after the engine thread's wait, many times over: each terminates once
// and nothing waits forever.
TEST_F(EngineHandshake, ManyRunsEndingAroundTheWait) {
  for (int i = 0; i < 200; ++i) {
    TearDown();
    SetUp();
    Script script;
    script.chainModes = {1, 0};
    script.ending = i % 3 == 0 ? Ending::kOnTheEngineThread : Ending::kWorkerAtOnce;
    script.delaySpins = (i * 37) % 300;
    Run(script);
    ASSERT_EQ(bridge_.quits.load(), 1) << i;
    ASSERT_EQ(script.runSteps.load(), 2) << i;
    ASSERT_EQ(bridge_.quitsBeforeReset.load(), 0) << i;
  }
}

// The Stop button is enabled once per run step, after it, by a request to the bridge (which carries
// it to the main thread) and not on the control itself.
TEST_F(EngineHandshake, TheStopButtonIsEnabledAfterEachRunStep) {
  Script script;
  script.chainModes = {1, 0};
  script.ending = Ending::kOnTheEngineThread;
  gRunStepsAtEnableStop = &bridge_.runStepsAtEnableStop;
  Run(script);
  gRunStepsAtEnableStop = nullptr;
  EXPECT_EQ(bridge_.runStepsAtEnableStop, (std::vector<int>{1, 2}));
}

// A second end of the same run wakes nothing more, and a call with no engine thread ends the
// application at once.
TEST_F(EngineHandshake, WithoutAnEngineThreadTheApplicationEndsAtOnce) {
  InstallerTerminateApplication();
  EXPECT_EQ(bridge_.quits.load(), 1);
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
}

}  // namespace
