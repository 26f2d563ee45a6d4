// launch_on_shutdown and pad_install_size.
#include <gtest/gtest.h>

#include <string>

#include "OperationRunSupport.h"
#include "Operations/LaunchAndPadOperations.h"

namespace {

using ScopeTest::Made;
using ScopeTest::MakeOperation;

class LaunchAndPadOperations : public OperationRunTest::RunFixture {};

TEST_F(LaunchAndPadOperations, PaddingAmounts) {
  struct Case {
    std::vector<const char*> attributes;
    int code;
    uint64_t diskSize;
  };
  // A megabyte is 1048576 bytes, so 50 gives 52428800, and 4000, the largest amount accepted,
  // gives 4194304000, which no longer fits a signed 32-bit number. Text that is no number counts
  // as 0 and passes, while 4001, -1 and a missing attribute fail validation.
  const std::vector<Case> cases = {
      {{"megabytes", "4000"}, 0, 4194304000ull},
      {{"megabytes", "50"}, 0, 52428800ull},
      {{"megabytes", "abc"}, 0, 0},
      {{"megabytes", "4001"}, 3, 0},
      {{"megabytes", "-1"}, 3, 0},
      {{}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.empty() ? "missing" : c.attributes[1]);
    Made made;
    MakeOperation(made, "pad_install_size", c.attributes);
    ASSERT_NE(made.op, nullptr);
    EXPECT_EQ(made.op->Validate().code, c.code);
    // The size is worked out only after a successful validation, so the 0 in the rejected rows is
    // never compared.
    if (c.code != 0) continue;
    EXPECT_EQ(made.op->CalculateDiskSpaceAndInstallDuration().code, 0);
    EXPECT_EQ(made.op->diskSize, c.diskSize);
    EXPECT_EQ(made.op->weight, 0.0f);
  }
}

TEST_F(LaunchAndPadOperations, TheEngineAddsThePadToTheRequiredSize) {
  ASSERT_EQ(Load("<install><pad_install_size megabytes=\"3\"/><log message=\"x\"/></install>").code, 0);
  InstallerStatusList errors;
  ASSERT_TRUE(GetInstallerEngine().Validate(errors));
  ASSERT_TRUE(GetInstallerEngine().CalculateDiskSpaceAndInstallDuration(errors));
  // A lower bound of 3145728 bytes, so the check holds whatever else the engine counts.
  EXPECT_GE(GetInstallerEngine().GetTotalDiskSpace(), 3u * 1048576u);
}

TEST_F(LaunchAndPadOperations, TheLaunchPathIsRecordedAfterASuccessfulInstall) {
  struct Case {
    const char* path;
    std::string launch;
    std::string patch;
  };
  // The patch path gets ".patch" before the extension, or at the end when the name has none.
  const std::vector<Case> cases = {
      {"Game\\Launcher.app", Path("Install/Game/Launcher.app"), Path("Install/Game/Launcher.patch.app")},
      {"Game\\launcher", Path("Install/Game/launcher"), Path("Install/Game/launcher.patch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The state is shared by all cases; a path left from the previous one would fail the check
    // that Execute records nothing.
    GetInstallerState().SetLaunchOnShutdownPath(nullptr);
    GetInstallerState().targetPath = Folder("Install");
    Made made;
    MakeOperation(made, "launch_on_shutdown", {"path", c.path});
    ASSERT_NE(made.op, nullptr);
    ASSERT_EQ(made.op->Validate().code, 0);
    EXPECT_EQ(made.op->Execute().code, 0);
    // Execute succeeds but leaves the path empty. Only Postflight records it, so an install that
    // stops earlier leaves nothing to launch.
    EXPECT_TRUE(GetInstallerState().shutdownLaunchPath.empty());
    EXPECT_EQ(made.op->Postflight().code, 0);
    EXPECT_EQ(GetInstallerState().shutdownLaunchPath, c.launch);
    EXPECT_EQ(GetInstallerState().shutdownLaunchPatchPath, c.patch);
  }
  GetInstallerState().SetLaunchOnShutdownPath(nullptr);
}

TEST_F(LaunchAndPadOperations, SkipPostLaunchRecordsNothing) {
  SetCommandLine({"--skippostlaunch", "1"});
  GetInstallerState().SetLaunchOnShutdownPath(nullptr);
  GetInstallerState().targetPath = Folder("Install");
  Made made;
  MakeOperation(made, "launch_on_shutdown", {"path", "Game\\Launcher.app"});
  ASSERT_NE(made.op, nullptr);
  ASSERT_EQ(made.op->Validate().code, 0);
  // The option makes Postflight record nothing, yet it still returns success.
  EXPECT_EQ(made.op->Postflight().code, 0);
  EXPECT_TRUE(GetInstallerState().shutdownLaunchPath.empty());
}

}  // namespace
