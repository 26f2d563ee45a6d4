// A second installer of the same product ends quietly while the first runs: this test holds the
// sample product's single-instance name as the first installer would, then starts the installer
// program on the sample medium.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Process.h"
#include "Platform/SingleInstance.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

class SecondInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-second-XXXXXX";
    root_ = mkdtemp(pattern);
    // The user's session of this test: installers elsewhere on the machine are other sessions.
    TestSupport::UsePrivateHome(root_ + "/home");
    setenv("KESTRUNE_FRONTEND", "headless", 1);
    ASSERT_EQ(Run(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static int Run(const std::string& program, const std::vector<std::string>& arguments) {
    return TestSupport::RunToEnd(program, arguments);
  }
  static int Install(const std::string& name) {
    return Run(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log",
                                            "--destination", root_ + "/" + name});
  }

  static inline std::string root_;
};

TEST_F(SecondInstanceTest, EndsQuietlyWhileTheFirstRunsAndWakesIt) {
  Kestrune::Platform::SingleInstance first;
  std::atomic<int> wakes{0};
  const std::string name =
      Kestrune::Platform::SingleInstanceSocketName("(Kestrune Works) Sample Product Installer");
  ASSERT_EQ(first.Acquire(name, [&] { ++wakes; }), Kestrune::Platform::SingleInstance::Claim::kServing);

  EXPECT_EQ(Install("second"), 1) << "ended before installing";
  EXPECT_FALSE(fs::exists(root_ + "/second/Data.VKA"));
  // Quietly: nothing was shown, so the message log holds nothing.
  EXPECT_TRUE(!fs::exists(root_ + "/second.log") || fs::file_size(root_ + "/second.log") == 0);
  for (int i = 0; i < 20000 && first.ConnectionsHandled() < 1; ++i) usleep(1000);
  EXPECT_EQ(wakes.load(), 1) << "the first instance was woken";

  // Once the first has ended, the next one runs.
  first.Release();
  EXPECT_EQ(Install("next"), 0);
  EXPECT_TRUE(fs::exists(root_ + "/next"));
}

}  // namespace
