// One X server per test process for window tests: Xvfb started by the first test that asks, GTK
// started on it, and both ended after the last test (GTK cannot let go of its display and connect
// again, so every test of the process shares them). Tests skip when it does not start.
#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/UI/GtkBackend.h"
#include "Support/XvfbServer.h"

namespace KestruneTest {

class XDisplayEnvironment final : public ::testing::Environment {
 public:
  // Starts the server and GTK once; whether GTK runs.
  static bool Start() {
    if (!tried_) {
      tried_ = true;
      server_ = new XvfbServer();
      if (server_->IsRunning()) {
        setenv("DISPLAY", server_->Display().c_str(), 1);
        started_ = Kestrune::UI::StartGtk();
      }
    }
    return started_;
  }
  void TearDown() override {
    if (started_) gdk_display_close(gdk_display_get_default());
    delete server_;
    server_ = nullptr;
  }

 private:
  static inline bool tried_ = false;
  static inline bool started_ = false;
  static inline XvfbServer* server_ = nullptr;
};

inline ::testing::Environment* const kXDisplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new XDisplayEnvironment);

}  // namespace KestruneTest
