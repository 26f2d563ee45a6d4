// The install thread and the end of a run: the four outcomes (success, success with warnings, failure,
// stop) through the scripted front end, the repair offer, the message log of unattended runs,
// FinishRun and the hand-over to the engine thread.
#include <fstream>
#include <sstream>
#include <thread>

#include "Engine/InstallerCommClient.h"
#include "Engine/StatusDialogs.h"
#include "Engine/StreamingServices.h"
#include "InstallTestSupport.h"

namespace EngineTest {
namespace {

// A localised text as the engine shows it.
std::string L(const char* token) { return GetInstallerLocalization().Expand(token); }

class InstallThreadTest : public InstallFixture {
 protected:
  // Runs the install thread to its end, then what it posted to the main thread (FinishRun).
  void RunInstall() {
    ASSERT_TRUE(StartInstallThread());
    frontEnd_.JoinThreads();
    EXPECT_EQ(frontEnd_.PostedCount(), 1u);
    frontEnd_.RunPosted();
  }
  InstallerEngine& Engine() { return GetInstallerEngine(); }
  bool HasMessage(const std::string& text) {
    for (const std::string& message : frontEnd_.Messages()) {
      if (message == text) return true;
    }
    return false;
  }

  ScriptedFrontEnd frontEnd_;
  ScriptedOperation::Calls calls_;
};

// Attended (no message log, no launcher): the progress window keeps its last text until OK.
TEST_F(InstallThreadTest, CleanSuccessShowsNoSheetAndEndsOnTheProgressWindowsOK) {
  // A link inside the install folder to a private file elsewhere.
  Touch(At("private"), 0600);
  ASSERT_EQ(symlink(At("private").c_str(), (game_ + "/link").c_str()), 0);
  Touch(game_ + "/data.bin", 0644);
  struct stat before;
  ASSERT_EQ(stat(game_.c_str(), &before), 0);
  Engine().Add(new ScriptedOperation("a", &calls_));
  RunInstall();
  EXPECT_EQ(frontEnd_.Messages(), (std::vector<std::string>{L("{PreparingToInstall}"), L("{InstallSuccessful}")}));
  EXPECT_EQ(frontEnd_.Count("sheet"), 0u);
  EXPECT_EQ(frontEnd_.Count("sound"), 0u);
  EXPECT_EQ(frontEnd_.Count("waitForOK"), 1u);
  EXPECT_EQ(frontEnd_.Count("notify"), 1u);
  EXPECT_EQ(frontEnd_.Count("quit"), 0u);  // an interactive run leaves the application open
  EXPECT_EQ(Engine().GetLastOutcome(), InstallerEngine::RunOutcome::kSucceeded);
  EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
  EXPECT_FALSE(Engine().IsBusy());
  EXPECT_EQ(Fakes().uncreates, 0);
  EXPECT_FLOAT_EQ(frontEnd_.Bar(), 1.0f);
  // Nothing is opened to other users: the install folder, what was in it and what a link in it leads
  // to keep their modes.
  struct stat info;
  ASSERT_EQ(stat(game_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(info.st_mode & 0002, 0u);
  ASSERT_EQ(stat((game_ + "/data.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(At("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstallThreadTest, SuccessWithWarningsShowsThemInOneSheet) {
  Engine().Add((new ScriptedOperation("a", &calls_))->Returns("execute", Warning("slow disk")));
  RunInstall();
  const auto sheets = frontEnd_.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, L("{InstalledWithWarnings}"));
  EXPECT_EQ(sheets[0].second, "");
  EXPECT_EQ(sheets[0].messages, (std::vector<std::string>{L("{OK}"), "slow disk"}));
  EXPECT_EQ(Engine().GetLastOutcome(), InstallerEngine::RunOutcome::kSucceeded);
}

// A failure without a stop: conflict resolution could not put the new files in place.
TEST_F(InstallThreadTest, FailureIsRolledBackOnceWithTheSound) {
  Fakes().uncreateStatuses = {Error("could not remove x")};
  Fakes().resolveResult = false;
  Engine().Add(new ScriptedOperation("a", &calls_));
  RunInstall();
  EXPECT_TRUE(HasMessage(L("{CleaningUp}")));
  const auto sounds = frontEnd_.CallsNamed("sound");
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].text, "Audio\\InstallFailed.wav");
  EXPECT_EQ(sounds[0].second, "1");
  EXPECT_EQ(sounds[0].number, 40);
  // The install thread undoes the install; the end of the run does not undo it again.
  EXPECT_EQ(Fakes().uncreates, 1);
  const auto sheets = frontEnd_.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, L("{InstallFailed}"));
  EXPECT_EQ(sheets[0].messages, (std::vector<std::string>{L("{OK}"), "{CouldntRename} (ConflictManager::ResolveConflicts/1)",
                                                          "could not remove x"}));
  EXPECT_EQ(Engine().GetLastOutcome(), InstallerEngine::RunOutcome::kFailed);
  EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
}

// A phase that meets an error halts the install through a stop request of its own, but nobody
// stopped it: the run is a failure ("{InstallFailed}", with the sound), and its list is shown.
TEST_F(InstallThreadTest, PhaseErrorEndsAsAFailedRun) {
  Engine().Add((new ScriptedOperation("a", &calls_))->Returns("execute", Error("write failed")));
  RunInstall();
  EXPECT_EQ(frontEnd_.Count("sound"), 1u);
  EXPECT_EQ(Fakes().uncreates, 1);
  EXPECT_EQ(frontEnd_.Count("waitForOK"), 0u);  // the sheet's button ends it
  const auto sheets = frontEnd_.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, L("{InstallFailed}"));
  EXPECT_EQ(sheets[0].messages[1], "write failed");
  EXPECT_EQ(Engine().GetLastOutcome(), InstallerEngine::RunOutcome::kFailed);
}

TEST_F(InstallThreadTest, FailureOnAFullDiskSaysSo) {
  SetFreeSpaceQueryForTesting(&LittleSpace);
  Engine().Add((new ScriptedOperation("a", &calls_))->Returns("execute", Error("write failed")));
  RunInstall();
  const auto sheets = frontEnd_.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(sheets[0].messages.size(), 3u);
  bool logged = false;
  for (const InstallerStatus& status : Log().statuses) logged = logged || status.action.code == kActionDiskSpace;
  EXPECT_TRUE(logged);
}

TEST_F(InstallThreadTest, StopIsRolledBackWithoutSoundOrRepairOffer) {
  Touch(game_ + "/Repair.exe", 0755);
  InstallerEngine& engine = Engine();
  engine.Add((new ScriptedOperation("a", &calls_))->OnRun("execute", [&engine] { engine.RequestStop(); }));
  RunInstall();
  EXPECT_TRUE(HasMessage(L("{CleaningUp}")));
  EXPECT_EQ(frontEnd_.Count("sound"), 0u);
  EXPECT_EQ(Fakes().uncreates, 1);
  for (const auto& sheet : frontEnd_.CallsNamed("sheet")) {
    EXPECT_EQ(sheet.text, L("{InstallStopped}"));
    EXPECT_EQ(sheet.second, "");
  }
  EXPECT_EQ(engine.GetLastOutcome(), InstallerEngine::RunOutcome::kStopped);
  // Nothing to list: the progress window says that nothing was left and ends on OK.
  EXPECT_EQ(frontEnd_.Count("sheet"), 0u);
  EXPECT_EQ(frontEnd_.Messages().back(), L("{InstallStoppedNothingLeft}"));
  EXPECT_EQ(frontEnd_.Count("waitForOK"), 1u);
}

TEST_F(InstallThreadTest, FailureOffersTheRepairToolThatOnlyWeCanChange) {
  struct Case {
    mode_t toolMode;
    mode_t folderMode;
    bool link;
    bool offered;
  };
  const Case cases[] = {
      {0755, 0755, false, true},
      {0777, 0755, false, false},  // others may replace its contents
      {0755, 0777, false, false},  // others may replace the file
      {0755, 0755, true, false},   // a link to a program elsewhere
  };
  for (const Case& c : cases) {
    const std::string tool = game_ + "/Repair.exe";
    unlink(tool.c_str());
    if (c.link) {
      Touch(At("elsewhere"), 0755);
      ASSERT_EQ(symlink(At("elsewhere").c_str(), tool.c_str()), 0);
    } else {
      Touch(tool, c.toolMode);
    }
    chmod(game_.c_str(), c.folderMode);
    ScriptedFrontEnd frontEnd;
    GetInstallerEngine().Reset();
    Fakes().Clear();
    SetInstallFolder(game_);
    Fakes().resolveResult = false;
    GetInstallerEngine().Add(new ScriptedOperation("a", &calls_));
    ASSERT_TRUE(StartInstallThread());
    frontEnd.JoinThreads();
    const auto sheets = frontEnd.CallsNamed("sheet");
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].second, c.offered ? L("{RepairButton}") : "") << c.toolMode << " " << c.folderMode;
    EXPECT_EQ(sheets[0].messages.back() == L("{ClickRepairButton}"), c.offered);
    frontEnd.RunPosted();
    chmod(game_.c_str(), 0755);
  }
}

// Streaming that runs: the install is reported to the usage statistics and background downloads stop.
class RunningStreaming : public StreamingServices {
 public:
  bool IsStreamingInitialized() override { return true; }
  void SetBackgroundDownloading(bool on, bool resetMeter) override {
    calls.push_back(std::string("background ") + (on ? "1" : "0") + (resetMeter ? "1" : "0"));
  }
  std::vector<std::string> calls;
};

std::vector<std::string> gReports;
void ReportBegin() { gReports.push_back("begin"); }
void ReportOutcome(bool success, bool stopped) {
  gReports.push_back(std::string("outcome ") + (success ? "1" : "0") + (stopped ? "1" : "0"));
}
void ReportEnd(uint64_t) { gReports.push_back("end"); }

TEST_F(InstallThreadTest, WhileStreamingEveryUnsuccessfulInstallReadsAsStopped) {
  RunningStreaming streaming;
  SetStreamingServices(&streaming);
  gReports.clear();
  UsageReportCalls reports;
  reports.beginInstall = &ReportBegin;
  reports.setOutcome = &ReportOutcome;
  reports.endInstall = &ReportEnd;
  SetUsageReportCalls(reports);
  Fakes().resolveResult = false;
  Engine().Add(new ScriptedOperation("a", &calls_));
  RunInstall();
  SetUsageReportCalls(UsageReportCalls());
  SetStreamingServices(nullptr);
  EXPECT_EQ(gReports, (std::vector<std::string>{"begin", "outcome 00", "end"}));
  EXPECT_EQ(streaming.calls, (std::vector<std::string>{"background 01"}));
  EXPECT_TRUE(HasMessage(L("{StoppingInstallation}")));
  const auto sheets = frontEnd_.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, L("{InstallStopped}"));
  EXPECT_EQ(frontEnd_.Count("sound"), 1u);  // no stop was requested
  EXPECT_EQ(Engine().GetLastOutcome(), InstallerEngine::RunOutcome::kFailed);
}

TEST_F(InstallThreadTest, NotesPageWaitsForOKOnlyWithoutLauncherOrMessageLog) {
  Engine().SetNotesPage("/notes.html");
  RunInstall();
  EXPECT_EQ(frontEnd_.Count("waitForOK"), 1u);
  ASSERT_EQ(frontEnd_.Count("show"), 1u);
  EXPECT_EQ(frontEnd_.CallsNamed("show")[0].text, "/notes.html");
}

TEST_F(InstallThreadTest, UnattendedSuccessIsWrittenToTheMessageLog) {
  const std::string log = At("errors.log");
  ParseArguments({"--errors", log});
  Engine().SetNotesPage("/notes.html");
  RunInstall();
  EXPECT_EQ(frontEnd_.Count("waitForOK"), 0u);
  EXPECT_EQ(frontEnd_.Count("sheet"), 0u);
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string block = text.str();
  EXPECT_NE(block.find("MESSAGE: " + L("{InstallSuccessful}") + "\r\nCLICKED: " + L("{OK}") + "\r\n"), std::string::npos);
  EXPECT_EQ(block.find("WARNING"), std::string::npos);
}

TEST_F(InstallThreadTest, UnattendedFailureMakesNoRepairOffer) {
  const std::string log = At("errors.log");
  ParseArguments({"--errors", log});
  Touch(game_ + "/Repair.exe", 0755);
  Fakes().resolveResult = false;
  Engine().Add(new ScriptedOperation("a", &calls_));
  RunInstall();
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("  ERROR: {CouldntRename}"), std::string::npos);
  EXPECT_EQ(text.str().find(L("{ClickRepairButton}")), std::string::npos);
}

TEST_F(InstallThreadTest, InstallLogIsWrittenOnceAndEmptied) {
  Fakes().logEmpty = false;
  Fakes().logFileName = "/tmp/install.html";
  RunInstall();
  EXPECT_EQ(Fakes().logWrites, (std::vector<std::string>{"/tmp/install.html"}));
  WriteInstallLogFile(GetInstallerEngine());
  EXPECT_EQ(Fakes().logWrites.size(), 1u);
}

TEST_F(InstallThreadTest, InstallLogWithoutFileNameKeepsItsEntries) {
  Fakes().logEmpty = false;
  WriteInstallLogFile(GetInstallerEngine());
  EXPECT_TRUE(Fakes().logWrites.empty());
  EXPECT_FALSE(Fakes().logEmpty);
}

TEST_F(InstallThreadTest, ShowInstallErrorsShowsOnlyErrorsAndCancels) {
  ShowInstallErrors({Warning("w"), InstallerStatus(StatusInfo, "i", InstallerStatus::Action())});
  EXPECT_EQ(frontEnd_.Count("sheet"), 0u);
  EXPECT_EQ(frontEnd_.Count("sound"), 0u);
  ShowInstallErrors({Warning("w"), Error("e"), InstallerStatus(StatusCanceled, "c", InstallerStatus::Action())});
  EXPECT_EQ(frontEnd_.Count("sound"), 1u);
  const auto sheets = frontEnd_.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].text, L("{InstallFailed}"));
  EXPECT_EQ(sheets[0].messages, (std::vector<std::string>{L("{OK}"), "e", "c"}));
}

TEST_F(InstallThreadTest, RollBackWithNothingCreatedShowsNoSheet) {
  RollBackInstall();
  EXPECT_EQ(Fakes().uncreates, 1);
  EXPECT_EQ(frontEnd_.Count("sheet"), 0u);
}

TEST_F(InstallThreadTest, FinishRunHandlesTheRestartRequest) {
  GetInstallerProductData().Define("DisplayProductName", "Game");
  GetInstallerLocalization().Define("Win32_SuccessfulInstall%sRestartMessage", "Restart for %s");
  Conditions::Set("PromptForRestart", true);
  GetInstallerEngine().SetInstallSucceeded(true);
  FinishRun(0);
  EXPECT_FALSE(Conditions::IsSet("PromptForRestart"));
  const auto restarts = frontEnd_.CallsNamed("restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].text, "Restart for Game");
  GetInstallerLocalization().Clear();

  Conditions::Set("PromptForRestart", true);
  GetInstallerEngine().SetInstallSucceeded(false);
  FinishRun(0);
  EXPECT_EQ(frontEnd_.CallsNamed("restart").back().text, L("{Win32_GenericRestartMessage}"));
}

TEST_F(InstallThreadTest, FinishRunOfAKnownInstallPathQuitsAndRepeatsSafely) {
  InstallerMain::SetInstallPath("\\games\\");
  FinishRun(0);
  EXPECT_EQ(GetInstallerEngine().GetLastOutcome(), InstallerEngine::RunOutcome::kFailed);
  FinishRun(0);
  EXPECT_EQ(frontEnd_.Count("quit"), 2u);
  EXPECT_EQ(Fakes().uncreates, 1);
}

// --- The engine thread and the hand-over at the end of a run.

struct EngineScript {
  std::mutex mutex;
  std::condition_variable changed;
  int startups = 0;
  int allowedStartups = 1;
  bool gateOpen = true;       // the second start-up waits until the test opens the gate
  bool failInstall = false;
};
EngineScript& Script() {
  static EngineScript script;
  return script;
}

bool ScriptedStartup() {
  std::unique_lock<std::mutex> lock(Script().mutex);
  ++Script().startups;
  Script().changed.notify_all();
  if (Script().startups > 1) Script().changed.wait(lock, [] { return Script().gateOpen; });
  return Script().startups <= Script().allowedStartups;
}

void ScriptedRunStep() {
  bool fail = false;
  {
    std::lock_guard<std::mutex> lock(Script().mutex);
    fail = Script().failInstall;
  }
  Fakes().resolveResult = !fail;
  GetInstallerEngine().Add(new ScriptedOperation("op", nullptr));
  InstallerMain::SetInstallPath("\\games\\");
  StartInstallThread();
}

class EngineThreadTest : public InstallThreadTest {
 protected:
  void SetUp() override {
    InstallThreadTest::SetUp();
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().startups = 0;
    Script().allowedStartups = 1;
    Script().gateOpen = true;
    Script().failInstall = false;
    EngineRunSteps steps;
    steps.startup = &ScriptedStartup;
    steps.runStep = &ScriptedRunStep;
    SetEngineRunSteps(steps);
  }
  void TearDown() override {
    SetCommClientFactory(nullptr);
    InstallThreadTest::TearDown();
  }
  void StartEngineThread() { ASSERT_TRUE(GetFrontEndBridge().StartThread(&InstallerEngineThread, 0, "engine")); }
  // Plays the main thread: waits for the install thread's FinishRun and runs it.
  void RunFinishRun() {
    while (frontEnd_.PostedCount() == 0) std::this_thread::yield();
    frontEnd_.RunPosted();
  }
  int Startups() {
    std::lock_guard<std::mutex> lock(Script().mutex);
    return Script().startups;
  }
};

TEST_F(EngineThreadTest, AnAutomaticRunEndsTheApplication) {
  StartEngineThread();
  RunFinishRun();
  frontEnd_.JoinThreads();
  EXPECT_EQ(frontEnd_.Count("quit"), 1u);
  EXPECT_EQ(Startups(), 1);
  EXPECT_TRUE(GetInstallerEngine().IsEmpty());  // the engine thread reset the engine
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
}

TEST_F(EngineThreadTest, StartupFailureEndsTheApplication) {
  std::unique_lock<std::mutex> lock(Script().mutex);
  Script().allowedStartups = 0;
  lock.unlock();
  StartEngineThread();
  frontEnd_.JoinThreads();
  EXPECT_EQ(frontEnd_.Count("quit"), 1u);
}

TEST_F(EngineThreadTest, ASucceededChainGoesOnWithTheNextPatch) {
  GetInstallerState().patchChainMode = 2;
  StartEngineThread();
  RunFinishRun();
  frontEnd_.JoinThreads();
  EXPECT_EQ(Startups(), 2);  // the second start-up fails and ends the chain
  EXPECT_EQ(frontEnd_.Count("quit"), 1u);
}

TEST_F(EngineThreadTest, AFailedInstallEndsTheChain) {
  GetInstallerState().patchChainMode = 2;
  {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().failInstall = true;
    Script().allowedStartups = 2;
  }
  StartEngineThread();
  RunFinishRun();
  frontEnd_.JoinThreads();
  EXPECT_EQ(Startups(), 1);
  EXPECT_EQ(frontEnd_.Count("quit"), 1u);
}

std::mutex gLauncherMutex;
std::vector<std::string> gLauncherMessages;

InstallerCommClient* ConnectedClient(uint16_t port) {
  struct Client : InstallerCommClient {
    explicit Client(uint16_t p) : InstallerCommClient(p) {}
    bool Connect(int32_t, InstallerEngine*) override { return true; }
    bool SendFinished(bool flag) override {
      Record(std::string("finished ") + (flag ? "1" : "0"));
      return true;
    }
    bool SendMessage(const char* text, int32_t number, bool flag, const InstallerStatus::Action&) override {
      Record(std::string(text) + "|" + std::to_string(number) + "|" + (flag ? "1" : "0"));
      return true;
    }
    static void Record(const std::string& text) {
      std::lock_guard<std::mutex> lock(gLauncherMutex);
      gLauncherMessages.push_back(text);
    }
  };
  return new Client(port);
}

std::vector<std::string> LauncherMessages() {
  std::lock_guard<std::mutex> lock(gLauncherMutex);
  return gLauncherMessages;
}

class LauncherTest : public InstallThreadTest {
 protected:
  void SetUp() override {
    InstallThreadTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(gLauncherMutex);
      gLauncherMessages.clear();
    }
    SetCommClientFactory(&ConnectedClient);
    ASSERT_TRUE(GetInstallerEngine().OpenCommChannel(true, 1, false));
  }
  void TearDown() override {
    SetCommClientFactory(nullptr);
    GetInstallerEngine().OpenCommChannel(true, 1, false);  // a client that never connects
    InstallThreadTest::TearDown();
  }
};

TEST_F(LauncherTest, ConnectedRunNeverWaitsForOKAndTellsTheLauncherItFinished) {
  Engine().SetNotesPage("/notes.html");
  RunInstall();
  EXPECT_EQ(frontEnd_.Count("waitForOK"), 0u);
  const auto messages = LauncherMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "finished 0");  // a program is launched at quit
  EXPECT_EQ(frontEnd_.Count("quit"), 0u);     // so the launcher's finish does not end the application
}

TEST_F(LauncherTest, SheetsAreSentToTheLauncherInsteadOfShown) {
  GetInstallerEngine().SetLastSheetAnswer(1);
  const std::string repair = L("{RepairButton}");
  EXPECT_EQ(ShowStatusMessages({Error("one"), Warning(""), Error("two")}, "Failed", "OK", repair.c_str(), 2), 1);
  GetInstallerEngine().RequestStop();
  EXPECT_EQ(ShowStatusMessages({Error("three")}, "Stopped", "OK", "Other", 2), 1);
  EXPECT_EQ(frontEnd_.Count("sheet"), 0u);
  EXPECT_EQ(LauncherMessages(), (std::vector<std::string>{"Failed||one\ntwo\n|1|1", "Stopped||three\n|3|0"}));
}

// With the launcher connected and nothing to launch at quit, the end of a run would wake the engine
// thread twice (once for the launcher, once for the known install path): the second signal must not
// reach the next pass of the chain.
TEST_F(EngineThreadTest, TheEndOfARunWakesTheEngineThreadOnce) {
  SetCommClientFactory(&ConnectedClient);
  ASSERT_TRUE(GetInstallerEngine().OpenCommChannel(true, 1, false));
  GetInstallerState().relaunchAllowed = false;
  GetInstallerState().patchChainMode = 2;
  {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().gateOpen = false;
    Script().allowedStartups = 2;
  }
  StartEngineThread();
  RunFinishRun();
  {
    std::unique_lock<std::mutex> lock(Script().mutex);
    Script().changed.wait(lock, [] { return Script().startups == 2; });
  }
  // The second pass is held in its start-up: no signal may be waiting for it.
  EXPECT_EQ(Kestrune::Thread::WaitEventTimeout(0, &GetInstallerEngine().GetEngineEvent()), nullptr);
  {
    std::lock_guard<std::mutex> lock(Script().mutex);
    Script().gateOpen = true;
    Script().allowedStartups = 1;
  }
  Script().changed.notify_all();
  frontEnd_.JoinThreads();
  EXPECT_EQ(frontEnd_.Count("quit"), 1u);
  // Leave no connected launcher behind.
  SetCommClientFactory(nullptr);
  GetInstallerEngine().OpenCommChannel(true, 1, false);
}

// Stop requests and busy queries from other threads while the install thread runs.
TEST_F(EngineThreadTest, StopRequestsFromAnotherThreadDuringTheInstall) {
  for (int i = 0; i < 20; ++i) GetInstallerEngine().Add(new ScriptedOperation("op", nullptr));
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) {
      (void)GetInstallerEngine().IsBusy();
      GetInstallerEngine().RequestStop();
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(StartInstallThread());
  frontEnd_.JoinThreads();
  done = true;
  stopper.join();
  frontEnd_.RunPosted();
  const InstallerEngine::RunOutcome outcome = GetInstallerEngine().GetLastOutcome();
  EXPECT_TRUE(outcome == InstallerEngine::RunOutcome::kStopped || outcome == InstallerEngine::RunOutcome::kSucceeded);
}

}  // namespace
}  // namespace EngineTest
