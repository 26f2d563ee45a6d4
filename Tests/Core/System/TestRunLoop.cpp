#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Kestrune/Sys/RunLoop.h"

namespace Kestrune::System {
namespace {

TEST(RunLoop, TasksRunInOrderOnTheLoopThread) {
  HeadlessRunLoop loop;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread runner;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.Post([&order, i] { order.push_back(i); }));
  ASSERT_TRUE(loop.Post([&] {
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(loop.IsLoopThread());
    loop.Quit();
  }));
  runner = std::thread([&] { loop.Run(); });
  std::thread::id runnerId = runner.get_id();
  runner.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ranOn, runnerId);
  EXPECT_FALSE(loop.IsLoopThread());
}

TEST(RunLoop, TaskPostedByATaskRunsInTheNextPass) {
  HeadlessRunLoop loop;
  int inner = 0;
  loop.Post([&] { loop.Post([&] { ++inner; }); });
  EXPECT_EQ(loop.RunPending(0), 1u);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(loop.RunPending(0), 1u);
  EXPECT_EQ(inner, 1);
}

TEST(RunLoop, PostAndWaitOnTheLoopThreadRunsInline) {
  HeadlessRunLoop loop;  // this thread is its loop thread
  int value = 0;
  EXPECT_TRUE(loop.PostAndWait([&] { value = 1; }));
  EXPECT_EQ(value, 1) << "ran before PostAndWait returned, without anyone running the loop";

  // From inside a task as well: the task waited for runs before the rest of the outer one.
  std::vector<int> order;
  loop.Post([&] {
    order.push_back(1);
    EXPECT_TRUE(loop.PostAndWait([&] { order.push_back(2); }));
    order.push_back(3);
  });
  loop.RunPending(0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoop, PostAndWaitFromOtherThreadsWaitsForTheRun) {
  HeadlessRunLoop loop;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      if (loop.PostAndWait([&] {
            EXPECT_TRUE(loop.IsLoopThread());
            ++ran;
          }))
        ++succeeded;
    });
  while (succeeded.load() < 4) loop.RunPending(10);
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(ran.load(), 4);
}

TEST(RunLoop, ClosedLoopRefusesWorkAndReleasesWaiters) {
  HeadlessRunLoop loop;
  std::atomic<bool> ran{false};
  bool result = true;
  std::thread waiter([&] { result = loop.PostAndWait([&] { ran = true; }); });
  // Whether the waiter queued its task before the close or not, it returns false and the task never runs.
  loop.Close();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_FALSE(loop.PostAndWait([] {}));
  EXPECT_EQ(loop.AddTimer(0, 0, [] {}), 0u);
  EXPECT_EQ(loop.RunPending(0), 0u);
}

TEST(RunLoop, TimersFollowTheClock) {
  uint64_t now = 1000;
  HeadlessRunLoop loop([&now] { return now; });
  std::vector<char> fired;
  TimerId once = loop.AddTimer(10, 0, [&] { fired.push_back('o'); });
  TimerId repeat = loop.AddTimer(5, 5, [&] { fired.push_back('r'); });
  ASSERT_NE(once, 0u);
  ASSERT_NE(repeat, once);

  struct Step {
    uint64_t at;
    const char* expected;  // everything fired so far; timers due together run in the order added
  } steps[] = {{1000, ""}, {1004, ""}, {1005, "r"}, {1009, "r"}, {1010, "ror"}, {1014, "ror"}, {1015, "rorr"}};
  for (const Step& step : steps) {
    now = step.at;
    loop.RunPending(0);
    EXPECT_EQ(std::string(fired.begin(), fired.end()), step.expected) << "at " << step.at;
  }
  EXPECT_FALSE(loop.CancelTimer(once)) << "a one-shot timer is over once it fired";
  EXPECT_TRUE(loop.CancelTimer(repeat));
  EXPECT_FALSE(loop.CancelTimer(repeat));
  now = 1100;
  loop.RunPending(0);
  EXPECT_EQ(fired.size(), 4u);
}

TEST(RunLoop, TimerCancelledByAnEarlierTaskDoesNotRun) {
  uint64_t now = 0;
  HeadlessRunLoop loop([&now] { return now; });
  bool fired = false;
  TimerId timer = loop.AddTimer(1, 0, [&] { fired = true; });
  now = 5;
  loop.Post([&] { loop.CancelTimer(timer); });
  loop.RunPending(0);
  EXPECT_FALSE(fired);
}

TEST(RunLoop, QuitStopsRunAndKeepsQueuedWork) {
  HeadlessRunLoop loop;
  loop.Quit();
  loop.Run();  // returns at once

  int ran = 0;
  loop.Post([&] {
    ++ran;
    loop.Quit();
  });
  loop.Post([&] { ++ran; });
  loop.Run();
  EXPECT_EQ(ran, 1) << "Run returns after the task that quit";
  EXPECT_EQ(loop.RunPending(0), 1u);
  EXPECT_EQ(ran, 2);

  // A Quit from another thread wakes a Run that is waiting.
  std::thread quitter([&] { loop.Quit(); });
  loop.Run();
  quitter.join();
}

TEST(RunLoop, MainLoopIsHeadlessUntilAnotherIsInstalled) {
  HeadlessRunLoop* headless = GetHeadlessMainRunLoop();
  EXPECT_EQ(GetMainRunLoop(), headless);
  HeadlessRunLoop other;
  EXPECT_EQ(SetMainRunLoop(&other), headless);
  EXPECT_EQ(GetMainRunLoop(), &other);
  EXPECT_EQ(SetMainRunLoop(nullptr), &other);
  EXPECT_EQ(GetMainRunLoop(), headless);

  // The headless main loop belongs to the main thread, which runs this test.
  EXPECT_TRUE(headless->IsLoopThread());
  bool ran = false;
  EXPECT_TRUE(GetMainRunLoop()->PostAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// Threads that post to the main loop at any time (a child's reaper, the HTTP thread, a checking thread)
// never reach a loop that its owner has closed, replaced and destroyed.
TEST(RunLoop, CallsFromOtherThreadsNeverReachAReplacedLoop) {
  // Between the rounds a closed loop stands in for the process's own, which nobody runs here.
  HeadlessRunLoop between;
  between.Close();
  RunLoop* before = SetMainRunLoop(&between);
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      while (!done.load()) {
        if (t == 3) {
          EXPECT_FALSE(IsMainRunLoopThread());
          QuitMainRunLoop();
        } else if (t == 0) {
          PostToMainRunLoop([] {});
        } else {
          PostAndWaitOnMainRunLoop([] {});
        }
      }
    });
  for (int round = 0; round < 300; ++round) {
    auto* loop = new HeadlessRunLoop;
    RunLoop* previous = SetMainRunLoop(loop);
    loop->RunPending(0);
    loop->Close();  // refuses what comes later
    SetMainRunLoop(previous);
    delete loop;  // what it still held goes, and a post waiting on it returns
  }
  done = true;
  for (std::thread& caller : callers) caller.join();
  SetMainRunLoop(before);
}

}  // namespace
}  // namespace Kestrune::System
