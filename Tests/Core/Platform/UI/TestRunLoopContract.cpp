// The rules every main run loop keeps, run over the headless loop and the GLib loop alike.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/GLibRunLoop.h"

namespace {

using Kestrune::System::HeadlessRunLoop;
using Kestrune::System::RunLoop;
using Kestrune::UI::GLibRunLoop;

// One loop under test, with the two ways to drive it: the loop's Run, and a nested loop started by a
// task and ended by another one.
class LoopDriver {
 public:
  virtual ~LoopDriver() = default;
  virtual RunLoop* Loop() = 0;
  virtual void Run() = 0;
  virtual void RunNested() = 0;
  virtual void StopNested() = 0;
  virtual void Close() = 0;
};

class HeadlessDriver final : public LoopDriver {
 public:
  RunLoop* Loop() override { return &loop_; }
  void Run() override { loop_.Run(); }
  void RunNested() override {
    stop_ = false;
    while (!stop_) loop_.RunPending(10);
  }
  void StopNested() override { stop_ = true; }
  void Close() override { loop_.Close(); }

 private:
  HeadlessRunLoop loop_;
  bool stop_ = false;
};

class GLibDriver final : public LoopDriver {
 public:
  GLibDriver() : context_(g_main_context_new()), loop_(std::make_unique<GLibRunLoop>(context_)) {}
  ~GLibDriver() override {
    loop_.reset();
    g_main_context_unref(context_);
  }
  RunLoop* Loop() override { return loop_.get(); }
  void Run() override { loop_->Run(); }
  void RunNested() override { EXPECT_EQ(loop_->RunModal(), Kestrune::UI::kModalResponseStop); }
  void StopNested() override { loop_->StopModal(); }
  void Close() override { loop_->Close(); }

 private:
  GMainContext* context_;
  std::unique_ptr<GLibRunLoop> loop_;
};

struct LoopKind {
  const char* name;
  std::unique_ptr<LoopDriver> (*make)();
};

const LoopKind kLoops[] = {
    {"Headless", [] { return std::unique_ptr<LoopDriver>(new HeadlessDriver); }},
    {"GLib", [] { return std::unique_ptr<LoopDriver>(new GLibDriver); }},
};

class RunLoopContract : public ::testing::TestWithParam<LoopKind> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  void TearDown() override { driver_.reset(); }
  RunLoop* Loop() { return driver_->Loop(); }
  std::unique_ptr<LoopDriver> driver_;
};

TEST_P(RunLoopContract, TasksRunInTheOrderTheyWerePosted) {
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      if (i % 3 == 0)
        EXPECT_TRUE(Loop()->PostAndWait([&order, i] { order.push_back(i); }));
      else
        EXPECT_TRUE(Loop()->Post([&order, i] { order.push_back(i); }));
    }
    Loop()->Post([this] { Loop()->Quit(); });
  });
  driver_->Run();
  poster.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST_P(RunLoopContract, WaitingPostOnTheLoopThreadRunsInline) {
  ASSERT_TRUE(Loop()->IsLoopThread());
  bool ran = false;
  EXPECT_TRUE(Loop()->PostAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // Nested inside a task the loop is running, too.
  bool inner = false;
  Loop()->Post([&] {
    EXPECT_TRUE(Loop()->PostAndWait([&] { inner = true; }));
    EXPECT_TRUE(inner);
    Loop()->Quit();
  });
  driver_->Run();
  EXPECT_TRUE(inner);
}

TEST_P(RunLoopContract, PostsAndTimersRunInsideANestedLoopStartedByAWaitingPost) {
  std::atomic<bool> nested{false};
  std::atomic<int> ranInside{0};
  std::vector<std::string> seen;
  auto inside = [&](const char* what) {
    seen.push_back(std::string(what) + (nested.load() ? ":inside" : ":outside"));
    if (++ranInside == 2) driver_->StopNested();
  };
  std::thread waiter([&] {
    EXPECT_TRUE(Loop()->PostAndWait([&] {
      nested = true;
      driver_->RunNested();
      nested = false;
    }));
    Loop()->Post([this] { Loop()->Quit(); });
  });
  std::thread other([&] {
    while (!nested.load()) std::this_thread::yield();
    EXPECT_TRUE(Loop()->Post([&] { inside("post"); }));
    EXPECT_NE(Loop()->AddTimer(0, 0, [&] { inside("timer"); }), 0u);
  });
  driver_->Run();
  waiter.join();
  other.join();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& s : seen) EXPECT_NE(s.find(":inside"), std::string::npos) << s;
}

TEST_P(RunLoopContract, ClosingReleasesWaitersAndRefusesWork) {
  std::atomic<bool> posting{false};
  bool ran = false;
  bool result = true;
  std::thread waiter([&] {
    posting = true;
    result = Loop()->PostAndWait([&] { ran = true; });
  });
  while (!posting.load()) std::this_thread::yield();
  driver_->Close();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Loop()->Post([] {}));
  EXPECT_FALSE(Loop()->PostAndWait([] {}));
  EXPECT_EQ(Loop()->AddTimer(0, 0, [] {}), 0u);
  driver_->Run();  // a closed loop returns at once
}

TEST_P(RunLoopContract, QuitBeforeRunReturnsAtOnceAndKeepsTheQueue) {
  int ran = 0;
  Loop()->Quit();
  Loop()->Post([&] { ++ran; });
  driver_->Run();
  EXPECT_EQ(ran, 0);
  Loop()->Post([&] { Loop()->Quit(); });
  driver_->Run();
  EXPECT_EQ(ran, 1);
}

TEST_P(RunLoopContract, RepeatingTimerStopsWhenCancelledFromItsTask) {
  int fired = 0;
  Kestrune::System::TimerId id = 0;
  id = Loop()->AddTimer(0, 1, [&] {
    if (++fired == 3) {
      EXPECT_TRUE(Loop()->CancelTimer(id));
      Loop()->AddTimer(5, 0, [&] { Loop()->Quit(); });
    }
  });
  ASSERT_NE(id, 0u);
  driver_->Run();
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(Loop()->CancelTimer(id));
}

TEST_P(RunLoopContract, TimerCancelledFromAnotherThreadNeverRuns) {
  bool ran = false;
  Kestrune::System::TimerId id = Loop()->AddTimer(60000, 0, [&] { ran = true; });
  std::thread canceller([&] { EXPECT_TRUE(Loop()->CancelTimer(id)); });
  canceller.join();
  Loop()->AddTimer(0, 0, [&] { Loop()->Quit(); });
  driver_->Run();
  EXPECT_FALSE(ran);
}

TEST_P(RunLoopContract, ManyThreadsPostAndWaitWhileTheLoopRuns) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  int total = 0;  // touched only on the loop's thread
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2)
          EXPECT_TRUE(Loop()->PostAndWait([&] { ++total; }));
        else
          EXPECT_TRUE(Loop()->Post([&] { ++total; }));
      }
      if (++done == kThreads) Loop()->Post([this] { Loop()->Quit(); });
    });
  driver_->Run();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(total, kThreads * kEach);
}

// A thread's last call to the loop may be followed at once by the loop's destruction (the engine
// thread's quit, an ending thread's last post): once the call has returned the thread no longer
// touches the loop. The sanitizer builds report a touch of the freed loop.
TEST_P(RunLoopContract, TheLoopMayGoAsSoonAsAThreadsLastCallHasReturned) {
  struct LastCall {
    const char* name;
    void (*call)(RunLoop* loop);
  };
  const LastCall calls[] = {
      {"quit", [](RunLoop* loop) { loop->Quit(); }},
      {"post", [](RunLoop* loop) { loop->Post([loop] { loop->Quit(); }); }},
      // The waiter is released by the task's end and still leaves through the loop's lock.
      {"waiting post", [](RunLoop* loop) { loop->PostAndWait([loop] { loop->Quit(); }); }},
      {"timer", [](RunLoop* loop) { loop->AddTimer(0, 0, [loop] { loop->Quit(); }); }},
  };
  constexpr int kRounds = 50;
  for (const LastCall& last : calls) {
    SCOPED_TRACE(last.name);
    for (int round = 0; round < kRounds; ++round) {
      std::unique_ptr<LoopDriver> driver = GetParam().make();
      RunLoop* loop = driver->Loop();
      std::thread thread([loop, &last] { last.call(loop); });
      driver->Run();
      driver.reset();  // the thread may still be on its way out of its call
      thread.join();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothLoops, RunLoopContract, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopKind>& info) { return info.param.name; });

// The GLib loop's own nesting: modal loops nest, stop with their code, and closing ends them all.
TEST(GLibRunLoop, ModalLoopsNestAndCloseAbortsThem) {
  GMainContext* context = g_main_context_new();
  {
    GLibRunLoop loop(context);
    int outer = 0;
    int inner = 0;
    loop.Post([&] {
      loop.Post([&] {
        EXPECT_EQ(loop.ModalDepth(), 1u);
        loop.Post([&] {
          EXPECT_EQ(loop.ModalDepth(), 2u);
          loop.StopModalWithCode(7);
        });
        inner = loop.RunModal();
        loop.Close();  // ends the outer modal loop and the loop's Run
      });
      outer = loop.RunModal();
    });
    loop.Run();
    EXPECT_EQ(inner, 7);
    EXPECT_EQ(outer, Kestrune::UI::kModalResponseAbort);
    EXPECT_EQ(loop.RunModal(), Kestrune::UI::kModalResponseAbort);
  }
  g_main_context_unref(context);
}

}  // namespace
