// InstallerEngine::Install: the acting phases, conflict resolution, the non-destructive mode and the
// clean-up of leftovers.
#include <unistd.h>

#include <cstdlib>

#include "InstallTestSupport.h"

namespace EngineTest {
namespace {

// Runs the engine's Install with scripted operations and a faked conflict resolution and log, then
// checks the order of the phases, the statuses handed back and the files left on disk. Operations
// append "name:phase" to a shared list, so a test can tell how far a run got before it ended. The
// engine, the fakes and the symbols are shared objects reached through global functions, so a test
// sets them up before it calls Install. The last test calls the folder check behind the clean-up
// directly, without an install.
class InstallTest : public InstallFixture {};

TEST_F(InstallTest, RunsTheActingPhasesAndResolvesConflicts) {
  ScriptedFrontEnd frontEnd;
  InstallerEngine& engine = GetInstallerEngine();
  ScriptedOperation::Calls calls;
  engine.Add(new ScriptedOperation("a", &calls));
  engine.Add(new ScriptedOperation("b", &calls));
  InstallerStatusList statuses;
  EXPECT_TRUE(engine.Install(statuses));
  EXPECT_TRUE(statuses.empty());
  // A phase covers all operations before the next one begins: b's preflight comes before a's
  // execute.
  EXPECT_EQ(calls, (ScriptedOperation::Calls{"a:preflight", "b:preflight", "a:execute", "b:execute", "a:postflight",
                                             "b:postflight"}));
  EXPECT_EQ(Fakes().resolves, 1);
  EXPECT_EQ(Fakes().logs, 1);
  EXPECT_EQ(frontEnd.Count("disableStop"), 1u);
  EXPECT_FALSE(engine.IsFinishing());
  // Progress ranges opened during the install must be closed again by its end, which leaves one on
  // the stack and the bar at its full 1.0.
  EXPECT_EQ(GetProgressRangeStack().GetDepth(), 1u);
  EXPECT_FLOAT_EQ(GetProgressRangeStack().GetLastReported(), 1.0f);
  EXPECT_EQ(GetInstallerState().jobController.GetLowMark(), 50);
  EXPECT_EQ(GetInstallerState().jobController.GetHighMark(), 200);
}

TEST_F(InstallTest, NonDestructiveModeStopsBeforeAnyChangeIsCommitted) {
  ScriptedFrontEnd frontEnd;
  ParseArguments({"--nondestructive", "1"});
  InstallerEngine& engine = GetInstallerEngine();
  ScriptedOperation::Calls calls;
  engine.Add(new ScriptedOperation("a", &calls));
  InstallerStatusList statuses;
  EXPECT_FALSE(engine.Install(statuses));
  // The operation does execute, but the run ends before postflight, and the zero count of resolves
  // below shows that conflict resolution is not reached either.
  EXPECT_EQ(calls, (ScriptedOperation::Calls{"a:preflight", "a:execute"}));
  EXPECT_TRUE(engine.IsStopRequested());
  ASSERT_FALSE(statuses.empty());
  // Despite the wording of its message, this ending counts as a cancel: Install returns false and
  // the stop flag stays set.
  EXPECT_EQ(statuses.back().code, StatusCanceled);
  EXPECT_EQ(statuses.back().message,
            "Installation completed successfully in non-destructive mode. All changes have been undone.");
  EXPECT_EQ(statuses.back().action.code, kActionNone);
  EXPECT_EQ(Fakes().resolves, 0);
  EXPECT_EQ(Fakes().logs, 0);
}

TEST_F(InstallTest, FailedPostflightWarnsAndLeavesLeftovers) {
  ScriptedFrontEnd frontEnd;
  Touch(game_ + "/left.temp");
  InstallerEngine& engine = GetInstallerEngine();
  ScriptedOperation::Calls calls;
  // Postflight comes after conflict resolution, so this error arrives when resolution has already
  // succeeded.
  engine.Add((new ScriptedOperation("a", &calls))->Returns("postflight", Error("cannot finish")));
  InstallerStatusList statuses;
  EXPECT_FALSE(engine.Install(statuses));
  ASSERT_FALSE(statuses.empty());
  const std::string warning = FormatLocalizedString("{FilesMayBeLeftBehind} (InstallerEngine::Install)");
  EXPECT_EQ(statuses.back().code, StatusWarning);
  EXPECT_EQ(statuses.back().message, warning);
  // The list holds the warning exactly once, and the log must hold it too.
  int warnings = 0;
  for (const InstallerStatus& status : statuses) warnings += status.code == StatusWarning ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  bool logged = false;
  for (const InstallerStatus& status : Log().statuses) logged = logged || status.message == warning;
  EXPECT_TRUE(logged);
  // A failed install skips the clean-up, so even a file with a leftover's extension stays.
  EXPECT_TRUE(Exists(game_ + "/left.temp"));
  EXPECT_FALSE(engine.IsFinishing());
}

TEST_F(InstallTest, FailedResolutionEndsTheInstallWithItsOwnStatuses) {
  ScriptedFrontEnd frontEnd;
  Fakes().resolveResult = false;
  InstallerEngine& engine = GetInstallerEngine();
  ScriptedOperation::Calls calls;
  engine.Add(new ScriptedOperation("a", &calls));
  InstallerStatusList statuses;
  EXPECT_FALSE(engine.Install(statuses));
  // Only the status from resolution comes back; the warning about files left behind, which a
  // failed postflight adds, is absent here.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].message, "{CouldntRename} (ConflictManager::ResolveConflicts/1)");
  EXPECT_EQ(Fakes().logs, 0);
  EXPECT_EQ(calls.back(), "a:execute");
  EXPECT_FALSE(engine.IsFinishing());
}

TEST_F(InstallTest, StopRequestsDuringResolutionAreIgnored) {
  ScriptedFrontEnd frontEnd;
  InstallerEngine& engine = GetInstallerEngine();
  // The hook runs inside Install, while conflicts are being resolved, and tries both the local and
  // the remote way to stop.
  Fakes().onResolve = [&engine] {
    engine.RequestStop();
    engine.OnRemoteStop();
  };
  ScriptedOperation::Calls calls;
  engine.Add(new ScriptedOperation("a", &calls));
  InstallerStatusList statuses;
  EXPECT_TRUE(engine.Install(statuses));
  // The requests are dropped, not kept for later: the flag is clear at the end and postflight has
  // still run.
  EXPECT_FALSE(engine.IsStopRequested());
  EXPECT_EQ(calls.back(), "a:postflight");
}

TEST_F(InstallTest, CleanUpDeletesLeftoversByExactExtension) {
  ScriptedFrontEnd frontEnd;
  ASSERT_EQ(mkdir((game_ + "/sub").c_str(), 0755), 0);
  // The comparison respects case: "temp" and "Trash" match while "TEMP" and "trash" do not. The
  // entry in "sub" shows that subfolders are searched too.
  const std::vector<std::string> removed{"a.temp", "b.Temporary", "c.Trash", "sub/f.temp"};
  const std::vector<std::string> kept{"d.TEMP", "e.txt", "g.trash"};
  for (const std::string& name : removed) Touch(game_ + "/" + name);
  for (const std::string& name : kept) Touch(game_ + "/" + name);
  InstallerEngine& engine = GetInstallerEngine();
  InstallerStatusList statuses;
  // No operation was added: an empty install still succeeds and cleans up.
  ASSERT_TRUE(engine.Install(statuses));
  for (const std::string& name : removed) EXPECT_FALSE(Exists(game_ + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(Exists(game_ + "/" + name)) << name;
}

// The original install path comes from stored preferences: a folder outside the install folder is
// never cleaned, and neither is anything reached through a link.
TEST_F(InstallTest, CleanUpStaysInsideTheInstallFolder) {
  ScriptedFrontEnd frontEnd;
  const std::string other = At("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  Touch(other + "/x.temp");
  Touch(game_ + "/y.temp");
  ASSERT_EQ(symlink(other.c_str(), (game_ + "/link").c_str()), 0);
  // A leftover's name on a link to a file elsewhere: at most the link goes.
  Touch(other + "/precious");
  ASSERT_EQ(symlink((other + "/precious").c_str(), (game_ + "/evil.temp").c_str()), 0);
  // This makes x.temp reachable in two ways, by the stored path and by the link in the install
  // folder, so its survival covers both.
  GetSymbols().Define("OriginalInstallPath", ToInstallerPath(other) + "\\");
  InstallerStatusList statuses;
  ASSERT_TRUE(GetInstallerEngine().Install(statuses));
  EXPECT_TRUE(Exists(other + "/x.temp"));
  EXPECT_FALSE(Exists(game_ + "/y.temp"));
  // The link's own name has no leftover extension, so it is neither followed nor removed.
  EXPECT_TRUE(Exists(game_ + "/link"));
  EXPECT_TRUE(Exists(other + "/precious"));
}

TEST_F(InstallTest, SafeCleanupFolders) {
  const std::string home = At("home");
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((game_ + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(game_.c_str(), At("gamelink").c_str()), 0);
  const char* savedHome = getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = savedHome != nullptr ? savedHome : "";
  // The assertions that can leave the test early all stand before this line; one placed after it
  // could skip the restore and leave HOME changed for later tests.
  setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string folder;
    std::string installFolder;
    bool safe;
  };
  const Case cases[] = {
      {game_, game_, true},
      {game_ + "/sub", game_, true},
      {game_ + "/missing", game_, false},
      {At("other"), game_, false},
      {"/", "/", false},
      {"", game_, false},
      {home, home, false},
      {root_, root_, false},  // above the home folder
      {At("gamelink"), At("gamelink"), false},
  };
  for (const Case& c : cases) {
    // An empty folder is passed on as it is, since adding the backslash would turn it into a
    // non-empty path.
    const std::string folder = c.folder.empty() ? std::string() : ToInstallerPath(c.folder) + "\\";
    EXPECT_EQ(IsSafeCleanupFolder(folder, ToInstallerPath(c.installFolder) + "\\"), c.safe) << c.folder;
  }
  // A variable that was not set is removed again, because an empty HOME is not the same as none.
  if (savedHome != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace EngineTest
