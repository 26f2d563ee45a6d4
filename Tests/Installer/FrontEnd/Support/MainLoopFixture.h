// A GLib main run loop installed as the process's main run loop for one test, run on the test's
// thread while other threads play the engine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/GLibRunLoop.h"

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
  }
  void TearDown() override {
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
  }

  // Runs work on a thread of its own while the loop runs here; the loop ends when the work has ended.
  void RunBeside(const std::function<void()>& work) {
    std::thread worker([this, &work]() {
      work();
      loop_->Quit();
    });
    loop_->Run();
    worker.join();
  }

  Kestrune::UI::GLibRunLoop& Loop() { return *loop_; }

 private:
  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
};
