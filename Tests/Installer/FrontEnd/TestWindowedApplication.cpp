// The windowed application over the recording backend, with fake engine steps: the GLib loop runs
// beside the engine thread, the parts plug in their bridge, the run's end quits the loop and Run gives
// the exit code; a quit while busy beeps and is refused; without its skin nothing runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/InstallPathSheet.h"
#include "FrontEnd/WindowedApplication.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Shared/SkinHandling/SkinResMng.h"

namespace {

using Kestrune::UI::KeyInput;

// A bridge that a part installs: it counts the threads it starts and answers the rest as the default
// bridge does.
class CountingBridge final : public FrontEndBridge {
 public:
  bool StartThread(ThreadMain function, uintptr_t argument, const char* name) override {
    ++threads;
    return FrontEndBridge::StartThread(function, argument, name);
  }
  std::atomic<int> threads{0};
};

struct PartLog {
  std::vector<std::string> events;
  bool installBridge = false;
  CountingBridge bridge;
  // What the part saw of the application when it attached.
  std::string quitTitle;
  int windowWidth = 0;
  bool onLoopThread = false;
};
PartLog gPart;

void Attach(WindowedApplication& application) {
  gPart.events.push_back("attach");
  gPart.quitTitle = application.ApplicationMenu().Items()[1].title;
  gPart.windowWidth = application.MainWindow() ? application.MainWindow()->Width() : 0;
  gPart.onLoopThread = application.Loop().IsLoopThread() &&
                       Kestrune::System::GetMainRunLoop() == &application.Loop();
  if (gPart.installBridge) application.SetBridge(&gPart.bridge);
}

void Detach(WindowedApplication&) { gPart.events.push_back("detach"); }

const WindowedPartRegistration kPart({"test part", &Attach, &Detach});

// The engine steps of a test: what the run step does on the engine thread.
struct Steps {
  void (*runStep)() = nullptr;
  std::atomic<int> startups{0};
};
Steps gSteps;

bool FakeStartup() {
  ++gSteps.startups;
  return true;
}

void FakeRunStep() {
  if (gSteps.runStep) gSteps.runStep();
}

// The run succeeds and ends on the engine thread.
void SucceedingRun() {
  GetInstallerEngine().SetLastOutcome(InstallerEngine::RunOutcome::kSucceeded);
  InstallerTerminateApplication();
}

// Runs a function on the main thread and waits for it.
template <typename F>
void OnMainThread(F function) {
  static F* pending;
  pending = &function;
  GetFrontEndBridge().CallOnMainThread([](uintptr_t) -> int {
    (*pending)();
    return 0;
  }, 0, true);
}

std::vector<bool> gQuitAnswers;
std::atomic<bool> gWorkerSawTheStop{false};
std::atomic<bool> gWorkerEnded{false};

// The install thread of a run that the user's quit stopped: the engine must not be reset under it, so
// the stop is still there when it ends the run.
void StoppedWorker(uintptr_t) {
  for (int i = 0; i < 20000; ++i) std::this_thread::yield();
  gWorkerSawTheStop = GetInstallerEngine().IsStopRequested();
  InstallerTerminateApplication();
  gWorkerEnded = true;
}

// While the engine is busy the user's quit (the call and Ctrl+Q) is refused with a beep; once it is not,
// Ctrl+Q stops the run that is on its way, which then ends through its install thread.
void QuitWhileBusyRun() {
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetBusy(true);
  OnMainThread([] {
    WindowedApplication* application = WindowedApplication::Get();
    gQuitAnswers.push_back(application->RequestQuit());
    gQuitAnswers.push_back(application->MainWindow()->HandleKey(KeyInput{'q', true}));
  });
  engine.SetBusy(false);
  OnMainThread([] { gQuitAnswers.push_back(WindowedApplication::Get()->MainWindow()->HandleKey(KeyInput{'q', true})); });
  GetFrontEndBridge().StartThread(&StoppedWorker, 0, "worker");
}

// Ctrl+M minimises the window that took the key; Ctrl+W presses its close box, which the main window
// does not have. Then the run succeeds.
void ShortcutsRun() {
  OnMainThread([] {
    Kestrune::UI::Window* window = WindowedApplication::Get()->MainWindow();
    gQuitAnswers.push_back(window->HandleKey(KeyInput{'m', true}));
    gQuitAnswers.push_back(window->IsMiniaturized());
    gQuitAnswers.push_back(window->HandleKey(KeyInput{'w', true}));
    gQuitAnswers.push_back(window->IsVisible());
  });
  SucceedingRun();
}

// A later instance's wake-up presents the window the user must act on: the main window, then an open
// install-path sheet (out of its icon, above the main window); then the run succeeds.
void WakeUpRun() {
  OnMainThread([] {
    WindowedApplication* application = WindowedApplication::Get();
    gQuitAnswers.push_back(WindowToActOn(*application) == application->MainWindow());
    InstallPathSheet* sheet = GetWindowedInstallPathSheet();
    sheet->doPathSheet("/tmp", "Sample Game", "Sample Game", 0, 0, [](const char*, const char*, bool) {});
    Kestrune::UI::Window* window = WindowToActOn(*application);
    gQuitAnswers.push_back(window == &sheet->SheetWindow());
    gQuitAnswers.push_back(window->TransientParent() == application->MainWindow() && window->IsModal());
    window->Miniaturize();
    window->Present();
    gQuitAnswers.push_back(!window->IsMiniaturized() && window->IsVisible());
    sheet->clickedInstallSheetCancel();
    gQuitAnswers.push_back(WindowToActOn(*application) == application->MainWindow());
  });
  SucceedingRun();
}

// A run whose step leaves nothing running (a sheet waits for the user): the quit comes once the engine
// thread waits, from a timer of the main loop, and wakes it.
std::atomic<bool> gQuitDone{false};
void QuitOnceWaitingRun() {
  Kestrune::System::GetMainRunLoop()->AddTimer(1, 1, [] {
    if (gQuitDone || !IsEngineThreadWaiting()) return;
    gQuitDone = true;
    gQuitAnswers.push_back(WindowedApplication::Get()->RequestQuit());
  });
}

class WindowedApplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-windowed-app-XXXXXX";
    root_ = mkdtemp(pattern);
    // Shutdown writes the preferences and registers the temporary data for deletion: in a home of its own.
    const std::string home = root_ + "/home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", (home + "/shared").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void SetUp() override {
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
    while (Kestrune::Thread::WaitEventTimeout(0, &GetInstallerEngine().GetEngineEvent()) != nullptr) {
    }
    EngineRunSteps steps;
    steps.startup = &FakeStartup;
    steps.runStep = &FakeRunStep;
    SetEngineRunSteps(steps);
    gSteps.startups = 0;
    gSteps.runStep = nullptr;
    gPart.events.clear();
    gPart.installBridge = false;
    gPart.bridge.threads = 0;
    gPart.quitTitle.clear();
    gPart.windowWidth = 0;
    gPart.onLoopThread = false;
    gQuitAnswers.clear();
    gWorkerSawTheStop = false;
    gWorkerEnded = false;
    gQuitDone = false;
  }
  void TearDown() override {
    SetEngineThreadEndHook(nullptr);
    ResetEngineThreadForTesting();
    GetInstallerEngine().Reset();
  }

  WindowedApplication::Settings SettingsWithSkin(SkinResMng* skin) {
    WindowedApplication::Settings settings;
    settings.bundlePath = "/Applications/Sample Game.app";
    settings.resourcesFolder = std::filesystem::path(KESTRUNE_SKIN_ARCHIVE).parent_path().string();
    settings.out = nullptr;
    settings.backend = &backend_;
    settings.skin = skin;
    return settings;
  }

  static inline std::string root_;
  Kestrune::UI::RecordingBackend backend_;
};

TEST_F(WindowedApplicationTest, ARunBesideTheLoopEndsWithItsExitCode) {
  gSteps.runStep = &SucceedingRun;
  gPart.installBridge = true;
  // The open-file limit is raised to the hard one (when the soft one is lower).
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  if (limit.rlim_max > 64) {
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  SkinResMng skin;
  FrontEndBridge* bridgeBefore = &GetFrontEndBridge();
  Kestrune::System::RunLoop* loopBefore = Kestrune::System::GetMainRunLoop();
  int code = -1;
  {
    WindowedApplication application(SettingsWithSkin(&skin));
    code = application.Run();
    EXPECT_TRUE(application.OpenedSkin());
    EXPECT_EQ(application.MainWindow(), nullptr);
  }
  EXPECT_EQ(code, HeadlessFrontEnd::kExitSucceeded);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(gSteps.startups.load(), 1);
  EXPECT_EQ(gPart.bridge.threads.load(), 1);  // the engine thread came from the part's bridge
  EXPECT_EQ(gPart.events, (std::vector<std::string>{"attach", "detach"}));
  EXPECT_EQ(gPart.quitTitle, "Quit Sample Game");
  EXPECT_EQ(gPart.windowWidth, 575);  // the skin's main background
  EXPECT_TRUE(gPart.onLoopThread);
  // What was there before is back.
  EXPECT_EQ(&GetFrontEndBridge(), bridgeBefore);
  EXPECT_EQ(Kestrune::System::GetMainRunLoop(), loopBefore);
  EXPECT_EQ(WindowedApplication::Get(), nullptr);
  ASSERT_GE(backend_.log.size(), 4u);
  EXPECT_EQ(backend_.log.front(), "create Sample Game");
  EXPECT_NE(std::find(backend_.log.begin(), backend_.log.end(), "center Sample Game"), backend_.log.end());
  EXPECT_NE(std::find(backend_.log.begin(), backend_.log.end(), "shown Sample Game"), backend_.log.end());
  EXPECT_EQ(backend_.log.back(), "destroy Sample Game");
}

TEST_F(WindowedApplicationTest, AWakeUpPresentsTheWindowTheUserMustActOn) {
  gSteps.runStep = &WakeUpRun;
  SkinResMng skin;
  WindowedApplication application(SettingsWithSkin(&skin));
  EXPECT_EQ(application.Run(), HeadlessFrontEnd::kExitSucceeded);
  EXPECT_EQ(gQuitAnswers, (std::vector<bool>{true, true, true, true, true}));
  // The sheet is presented as it opens (it takes the keyboard) and by the wake-up; once it has gone,
  // the main window below takes the keyboard back.
  std::vector<std::string> presents;
  for (const std::string& line : backend_.log)
    if (line.rfind("present ", 0) == 0) presents.push_back(line);
  ASSERT_EQ(presents.size(), 3u);
  EXPECT_EQ(presents[0], presents[1]);
  EXPECT_NE(presents[2], presents[0]);
}

TEST_F(WindowedApplicationTest, AQuitWhileBusyBeepsAndIsRefusedThenEndsTheRun) {
  gSteps.runStep = &QuitWhileBusyRun;
  SkinResMng skin;
  WindowedApplication application(SettingsWithSkin(&skin));
  const int code = application.Run();
  // The install thread returns once the engine thread has decided the end of its run; the test's
  // reset of the engine thread's state must not come between that decision and its return.
  while (!gWorkerEnded) std::this_thread::yield();
  EXPECT_EQ(gQuitAnswers, (std::vector<bool>{false, true, true}));  // refused; Ctrl+Q taken by the beep; quit
  EXPECT_EQ(std::count(backend_.log.begin(), backend_.log.end(), "beep"), 2);
  EXPECT_TRUE(gWorkerSawTheStop);  // the engine was not reset while its run was on its way
  EXPECT_EQ(code, HeadlessFrontEnd::kExitFailed);  // ended before an install
}

TEST_F(WindowedApplicationTest, TheMenuShortcutsActOnTheKeyWindow) {
  gSteps.runStep = &ShortcutsRun;
  SkinResMng skin;
  WindowedApplication application(SettingsWithSkin(&skin));
  EXPECT_EQ(application.Run(), HeadlessFrontEnd::kExitSucceeded);
  EXPECT_EQ(gQuitAnswers, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(std::count(backend_.log.begin(), backend_.log.end(), "miniaturize Sample Game"), 1);
}

TEST_F(WindowedApplicationTest, AQuitWhileTheEngineThreadWaitsEndsTheRun) {
  gSteps.runStep = &QuitOnceWaitingRun;
  SkinResMng skin;
  WindowedApplication application(SettingsWithSkin(&skin));
  EXPECT_EQ(application.Run(), HeadlessFrontEnd::kExitFailed);
  EXPECT_EQ(gQuitAnswers, std::vector<bool>{true});
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
}

// A run hidden for a launcher makes its main window but maps nothing of its own.
TEST_F(WindowedApplicationTest, AHiddenRunDoesNotShowTheMainWindow) {
  gSteps.runStep = &SucceedingRun;
  SkinResMng skin;
  WindowedApplication::Settings settings = SettingsWithSkin(&skin);
  settings.hidden = true;
  WindowedApplication application(settings);
  EXPECT_EQ(application.Run(), HeadlessFrontEnd::kExitSucceeded);
  EXPECT_EQ(gPart.windowWidth, 575);
  EXPECT_EQ(std::count(backend_.log.begin(), backend_.log.end(), "shown Sample Game"), 0);
  EXPECT_EQ(backend_.log.back(), "destroy Sample Game");
}

// Once Run has returned the application's loop is closed, though the application object lives on: a
// thread that still holds the loop (a late post of a part's thread) is refused at once, and a waiting
// post queued while the run ended is released with false instead of waiting for the destructor.
std::thread gLateWaiter;
bool gStartLateWaiter = false;
std::atomic<int> gLateTasksRun{0};
bool gLateWaiterAnswer = true;

void StartLateWaiter(WindowedApplication& application) {
  if (!gStartLateWaiter) return;
  Kestrune::UI::GLibRunLoop* loop = &application.Loop();
  // The loop has stopped: nobody drains this post until the loop is closed.
  gLateWaiter = std::thread([loop] { gLateWaiterAnswer = loop->PostAndWait([] { ++gLateTasksRun; }); });
}

const WindowedPartRegistration kLatePart({"late waiter", nullptr, &StartLateWaiter});

TEST_F(WindowedApplicationTest, AfterTheRunTheLoopRefusesAndReleasesLatePosts) {
  gSteps.runStep = &SucceedingRun;
  gStartLateWaiter = true;
  gLateTasksRun = 0;
  gLateWaiterAnswer = true;
  SkinResMng skin;
  WindowedApplication application(SettingsWithSkin(&skin));
  EXPECT_EQ(application.Run(), HeadlessFrontEnd::kExitSucceeded);
  gStartLateWaiter = false;
  ASSERT_TRUE(gLateWaiter.joinable());
  // Checked before joining: a loop left open holds the waiter until the application is destroyed.
  const bool refused = !application.Loop().Post([] { ++gLateTasksRun; });
  if (!refused) application.Loop().Close();  // releases the waiter so the failure does not hang
  gLateWaiter.join();
  EXPECT_TRUE(refused) << "the loop still took posts after Run";
  EXPECT_FALSE(gLateWaiterAnswer);
  EXPECT_FALSE(application.Loop().PostAndWait([] { ++gLateTasksRun; }));  // on the loop's thread too
  EXPECT_EQ(gLateTasksRun.load(), 0);
}

// The engine thread's end held at each of its steps, in a run that ends after the engine's reset and
// in one whose start-up fails: the application waits until the thread has left before its loop goes,
// so the thread's quit never meets the loop's destruction (the thread-sanitizer build reports it).
std::atomic<int> gHeldStep{-1};
std::atomic<int> gTimesHeld{0};
std::atomic<bool> gApplicationGone{false};
std::atomic<int> gGoneWhileHeld{0};

void HoldEndStep(EngineThreadEndStep step) {
  if (static_cast<int>(step) != gHeldStep.load()) return;
  ++gTimesHeld;
  // Long enough for the main thread to get past its loop and destroy the application, were it not
  // waiting for this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  if (gApplicationGone) ++gGoneWhileHeld;
}

bool FailingStartup() {
  ++gSteps.startups;
  return false;
}

TEST_F(WindowedApplicationTest, TheLoopOutlivesTheEngineThreadAtEveryStepOfItsEnd) {
  struct Case {
    bool startupFails;
    EngineThreadEndStep step;
  };
  const Case cases[] = {
      {false, EngineThreadEndStep::kDecided},       {false, EngineThreadEndStep::kReset},
      {false, EngineThreadEndStep::kStopRequested}, {false, EngineThreadEndStep::kQuitAsked},
      {true, EngineThreadEndStep::kDecided},        {true, EngineThreadEndStep::kStopRequested},
      {true, EngineThreadEndStep::kQuitAsked},
  };
  constexpr int kRuns = 10;
  SetEngineThreadEndHook(&HoldEndStep);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start-up fails " << c.startupFails << ", step " << static_cast<int>(c.step));
    gHeldStep = static_cast<int>(c.step);
    gTimesHeld = 0;
    gGoneWhileHeld = 0;
    for (int run = 0; run < kRuns; ++run) {
      ResetEngineThreadForTesting();
      GetInstallerEngine().Reset();
      EngineRunSteps steps;
      steps.startup = c.startupFails ? &FailingStartup : &FakeStartup;
      steps.runStep = &FakeRunStep;
      SetEngineRunSteps(steps);
      gSteps.runStep = &SucceedingRun;
      gApplicationGone = false;
      int code = -1;
      {
        SkinResMng skin;
        WindowedApplication application(SettingsWithSkin(&skin));
        code = application.Run();
      }
      gApplicationGone = true;
      EXPECT_EQ(code, c.startupFails ? HeadlessFrontEnd::kExitFailed : HeadlessFrontEnd::kExitSucceeded);
    }
    // The thread has left before Run returned, so every hold is counted by now.
    EXPECT_EQ(gTimesHeld.load(), kRuns);
    EXPECT_EQ(gGoneWhileHeld.load(), 0) << "the application went while its engine thread was still ending";
  }
}

// The skin's folder holds no skin archive: the manager falls back to the bundle of this program (a
// folder without the pictures), so the application ends before its window and its engine thread.
TEST_F(WindowedApplicationTest, WithoutItsSkinNothingRuns) {
  gSteps.runStep = &SucceedingRun;
  const std::string empty = root_ + "/no-skin";
  std::filesystem::create_directories(empty);
  SkinResMng skin;
  WindowedApplication::Settings settings = SettingsWithSkin(&skin);
  settings.resourcesFolder = empty;
  WindowedApplication application(settings);
  EXPECT_EQ(application.Run(), HeadlessFrontEnd::kExitFailed);
  EXPECT_FALSE(application.OpenedSkin());
  EXPECT_TRUE(backend_.log.empty());  // no window
  EXPECT_TRUE(gPart.events.empty());
  EXPECT_EQ(gSteps.startups.load(), 0);  // no engine thread
}

}  // namespace
