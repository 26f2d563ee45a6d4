// The engine's streaming calls reach the streaming library once the engine is loaded.
#include <gtest/gtest.h>

#include "Engine/LibraryStreamingServices.h"
#include "Kestrune/Streaming/Downloads.h"

namespace {

TEST(LibraryStreamingServices, CallsReachTheLibrary) {
  StreamingServices& services = GetLibraryStreamingServices();
  EXPECT_FALSE(services.IsStreamingInitialized());
  EXPECT_FALSE(services.IsPartialFile(nullptr));
  // Background downloads switch through the library.
  services.SetBackgroundDownloading(false, true);
  EXPECT_FALSE(Kestrune::Streaming::GetBackgroundDownloads());
  services.SetBackgroundDownloading(true, false);
  EXPECT_TRUE(Kestrune::Streaming::GetBackgroundDownloads());
  // A manifest that does not exist does not start streaming.
  EXPECT_FALSE(services.InitializeStreaming("/nonexistent/none.mfil", nullptr));
  EXPECT_FALSE(services.IsStreamingInitialized());
}

}  // namespace
