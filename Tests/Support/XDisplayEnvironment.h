// One X server per test process for window tests: Xvfb started by the first test that asks, GTK
// started on it, and both ended after the last test (GTK cannot let go of its display and connect
// again, so every test of the process shares them). Tests skip when it does not start.
#pragma once

#include <dlfcn.h>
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
        KeepSoftwareDriverLoaded();
        setenv("DISPLAY", server_->Display().c_str(), 1);
        started_ = Kestrune::UI::StartGtk();
      }
    }
    return started_;
  }
  // Whether a window manager manages the server's windows (see XvfbServer).
  static bool HasWindowManager() { return server_ != nullptr && server_->HasWindowManager(); }
  void TearDown() override {
    if (started_) gdk_display_close(gdk_display_get_default());
    delete server_;
    server_ = nullptr;
  }

 private:
  // The toolkit's stack (GDK's and WebKit's GL probes) may load Mesa's software driver and unload it
  // again; what the driver keeps in its own globals is then reported as leaked from an unnamed module,
  // which no suppression can match. Kept loaded, its reports name it (see the suppressions).
  static void KeepSoftwareDriverLoaded() {
    for (const char* driver : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"})
      if (dlopen(driver, RTLD_LAZY | RTLD_NODELETE) != nullptr) return;
  }

  static inline bool tried_ = false;
  static inline bool started_ = false;
  static inline XvfbServer* server_ = nullptr;
};

inline ::testing::Environment* const kXDisplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new XDisplayEnvironment);

}  // namespace KestruneTest
