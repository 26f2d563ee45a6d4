// The engine reaches the conflict manager and the install log through the calls this library
// registers.
#include <gtest/gtest.h>

#include <vector>

#include "Engine/InstallLogCalls.h"
#include "Engine/RunCalls.h"
#include "Operations/ConflictManager.h"
#include "Operations/InstallLog.h"

namespace {

TEST(EngineRunCalls, EngineCallsReachTheConflictManagerAndTheInstallLog) {
  const ConflictManagerCalls conflicts = GetConflictManagerCalls();
  EXPECT_NE(conflicts.reset, nullptr);
  EXPECT_NE(conflicts.resolveConflicts, nullptr);
  EXPECT_NE(conflicts.logChanges, nullptr);
  EXPECT_NE(conflicts.uncreateAllObjects, nullptr);

  ResetConflictManager();
  std::vector<InstallerStatus> errors;
  // Nothing registered: nothing to resolve or undo.
  EXPECT_TRUE(ResolveConflicts(errors));
  UncreateAllObjects(errors);
  EXPECT_TRUE(errors.empty());

  ClearInstallLog();
  EXPECT_TRUE(IsInstallLogEmpty());
  AddInstallLogEntry("installed a file");
  EXPECT_FALSE(IsInstallLogEmpty());
  EXPECT_EQ(GetInstallLogFileName(), InstallLog::Get().GetFileName());
  ClearInstallLog();
  EXPECT_TRUE(InstallLog::Get().IsEmpty());
  ResetConflictManager();
}

}  // namespace
