// The engine object's run flags, reset, transient conditions, queries, install-path sheet and launcher
// relays.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Engine/Conditions.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "EngineTestSupport.h"
#include "Foundation/SymbolTable.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "Support/ScriptedFrontEnd.h"

extern char** environ;

namespace EngineTest {
namespace {

// A launcher client that connects when told to and records what it is sent.
struct FakeClientScript {
  // Connect returns this value, so a test can script a failed connection before the engine has
  // made the client.
  bool connects = true;
  std::vector<std::string> sent;
  // Guards sent, which the relay thread in RelaysWhileTheClientIsReplaced appends to while the
  // main thread connects new clients.
  std::mutex mutex;
};
// The script lives outside the clients because the engine makes them through the factory and
// replaces them; what was sent has to outlast the client that sent it.
FakeClientScript& ClientScript() {
  static FakeClientScript script;
  return script;
}

class FakeCommClient : public InstallerCommClient {
 public:
  explicit FakeCommClient(uint16_t port) : InstallerCommClient(port) {}
  // Records the attempt even when the scripted answer is false, with the client type before the
  // port, as in "connect 1001 5". It does not set the connected flag, while Disconnect does clear
  // it.
  bool Connect(int32_t clientType, InstallerEngine*) override {
    Sent("connect " + std::to_string(clientType) + " " + std::to_string(GetPort()));
    return ClientScript().connects;
  }
  void Disconnect() override {
    Sent("disconnect");
    SetConnected(false);
  }
  bool SendProgress(int32_t value, int32_t total) override {
    Sent("progress " + std::to_string(value) + "/" + std::to_string(total));
    return true;
  }
  // Flattens the arguments into one string, the flag as 0 or 1 and the action as its code, so that
  // a relayed "Copying" can be compared as "message Copying 0 0 100".
  bool SendMessage(const char* text, int32_t number, bool flag, const InstallerStatus::Action& action) override {
    Sent("message " + std::string(text) + " " + std::to_string(number) + " " + (flag ? "1" : "0") + " " +
         std::to_string(action.code));
    return true;
  }
  bool SendFinished(bool flag) override {
    Sent(std::string("finished ") + (flag ? "1" : "0"));
    return true;
  }

 private:
  // Takes the script's mutex, so a caller must not hold it already: std::mutex cannot be locked
  // twice by one thread.
  static void Sent(const std::string& text) {
    std::lock_guard<std::mutex> lock(ClientScript().mutex);
    ClientScript().sent.push_back(text);
  }
};

InstallerCommClient* MakeFakeClient(uint16_t port) { return new FakeCommClient(port); }

// What was sent since the first connection of the test (a client left by an earlier test may be
// disconnected before it).
std::vector<std::string> SentToLauncher() {
  std::lock_guard<std::mutex> lock(ClientScript().mutex);
  // Trimming works on a copy, so the recorded list stays whole and a later call in the same test
  // returns the earlier entries again.
  std::vector<std::string> sent = ClientScript().sent;
  while (!sent.empty() && sent.front() == "disconnect") sent.erase(sent.begin());
  return sent;
}

// The tests share the process-wide engine object, conditions and product data, so both SetUp and
// TearDown put these back; a test that failed halfway must not change the result of the next.
class EngineObjectTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    GetInstallerEngine().Reset();
    Conditions::ResetForTesting();
    GetInstallerProductData().Clear();
    SetCommClientFactory(&MakeFakeClient);
    // The lock lasts until SetUp returns. Nothing after this point may open or use a channel,
    // since recording it would lock the same mutex again.
    std::lock_guard<std::mutex> lock(ClientScript().mutex);
    ClientScript().sent.clear();
    ClientScript().connects = true;
  }
  void TearDown() override {
    InstallerEngine& engine = GetInstallerEngine();
    engine.SetFinishing(false);
    // Leave no connected launcher behind for the next test.
    ClientScript().connects = false;
    // Opening a channel replaces the previous client, and the scripted failure leaves the new one
    // unconnected. This has to come before the factory is taken away, so that the replacement is a
    // fake client too.
    engine.OpenCommChannel(true, 1, false);
    SetCommClientFactory(nullptr);
    engine.Reset();
    // Reset leaves the busy flag and the notes page as they are, so they are put back by hand.
    engine.SetBusy(false);
    engine.SetNotesPage("");
    Conditions::ResetForTesting();
    GetInstallerProductData().Clear();
    EngineFixture::TearDown();
  }
};

TEST_F(EngineObjectTest, TransientConditionsStopAtTheFirstEmptyField) {
  // The two lists name conditions to look up after the call. "a,b,,c" sets a and b and stops at
  // the empty field, so c stays unset; ",a" stops at once. Spaces are part of a name: " a,b " sets
  // " a" and "b ", not "a" and "b".
  struct Case {
    const char* list;
    std::vector<std::string> set;
    std::vector<std::string> notSet;
  };
  const Case cases[] = {
      {"", {}, {"a"}},
      {"a", {"a"}, {}},
      {"a,b,,c", {"a", "b"}, {"c"}},
      {",a", {}, {"a"}},
      {" a,b ", {" a", "b "}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    // Starts each row with no transient condition: a, set by the second and third rows, has to be
    // unset again for ",a".
    Conditions::ClearTransient();
    GetInstallerEngine().SetTransientConditions(c.list);
    for (const std::string& name : c.set) EXPECT_TRUE(Conditions::IsSet(name)) << c.list << " " << name;
    for (const std::string& name : c.notSet) EXPECT_FALSE(Conditions::IsSet(name)) << c.list << " " << name;
  }
}

TEST_F(EngineObjectTest, RequiredSpaceFromProductDataOrTheOperationList) {
  InstallerEngine& engine = GetInstallerEngine();
  ScriptedOperation::Calls calls;
  engine.Add((new ScriptedOperation("a", &calls))->WithDiskSize(4096));
  InstallerStatusList errors;
  ASSERT_TRUE(engine.CalculateDiskSpaceAndInstallDuration(errors));
  // The fixture cleared the product data, so without a RequiredSpace entry the figure is the
  // calculated one, 4096 from the single operation.
  EXPECT_EQ(engine.GetRequiredSpace(), 4096u);

  struct Case {
    const char* text;
    uint64_t expected;
  };
  // Once defined, the entry wins over the calculated 4096, even when it is empty or "0", which
  // both give 0. The last row is the largest uint64_t, so the text has to be read as a full 64-bit
  // unsigned number.
  const Case cases[] = {{"1048576", 1048576u}, {"", 0u}, {"0", 0u}, {"18446744073709551615", UINT64_MAX}};
  for (const Case& c : cases) {
    GetInstallerProductData().Define("RequiredSpace", c.text);
    EXPECT_EQ(engine.GetRequiredSpace(), c.expected) << c.text;
  }
}

TEST_F(EngineObjectTest, InstallLocationRuleFromThreeKeys) {
  // A null text leaves its key undefined. With the first key set the rule is 3, or 4 when a new
  // folder is demanded; without it, 1 stands for an existing folder and 2 for a new one. "0", "1",
  // "1" gives 1, so existing wins over new there. "7" counts as set and an empty text as not set.
  struct Case {
    const char* underOriginal;
    const char* mustExist;
    const char* mustBeNew;
    int rule;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 0}, {"0", "0", "0", 0}, {"1", "1", "0", 3}, {"1", "0", "1", 4},
      {"0", "1", "1", 1},             {"0", "0", "1", 2}, {"0", "1", "0", 1}, {"7", "", "", 3},
  };
  for (const Case& c : cases) {
    InstallerProductData& data = GetInstallerProductData();
    // Without clearing, a key left undefined by this row would still hold the value of the row
    // before.
    data.Clear();
    if (c.underOriginal != nullptr) data.Define("CantInstallUnderLoFFolder", c.underOriginal);
    if (c.mustExist != nullptr) data.Define("MustInstallInExistingFolder", c.mustExist);
    if (c.mustBeNew != nullptr) data.Define("MustInstallInNewFolder", c.mustBeNew);
    EXPECT_EQ(GetInstallLocationRule(), c.rule)
        << (c.underOriginal ? c.underOriginal : "-") << (c.mustExist ? c.mustExist : "-") << (c.mustBeNew ? c.mustBeNew : "-");
  }
}

TEST_F(EngineObjectTest, ResetKeepsBusyTheNotesPageAndTheLauncher) {
  InstallerEngine& engine = GetInstallerEngine();
  // The operation is given pointers to both lists and is destroyed by Reset below, so they are
  // declared here to outlive it.
  ScriptedOperation::Calls calls, destroyed;
  engine.Add((new ScriptedOperation("a", &calls))->RecordDestruction(&destroyed));
  engine.SetBusy(true);
  engine.SetNotesPage("/notes.html");
  engine.SetFindingGameFolder(true);
  engine.SetStopRequested(true);
  engine.SetSheetShowing(true);
  engine.SetInstallSucceeded(true);
  engine.SetRolledBack(true);
  // One condition of each kind: Reset drops the transient one and keeps the other.
  Conditions::SetTransient("Run", true);
  Conditions::Set("Kept", true);
  ASSERT_TRUE(engine.OpenCommChannel(true, 7, false));

  engine.Reset();

  EXPECT_TRUE(engine.IsBusy());
  EXPECT_EQ(engine.GetNotesPage(), "/notes.html");
  // The game-folder flag survives Reset as well, so the test has to clear it itself at its end.
  EXPECT_TRUE(engine.IsFindingGameFolder());
  EXPECT_TRUE(engine.IsLauncherConnected());
  EXPECT_FALSE(engine.IsStopRequested());
  EXPECT_FALSE(engine.IsSheetShowing());
  EXPECT_FALSE(engine.GetInstallSucceeded());
  EXPECT_FALSE(engine.IsRolledBack());
  EXPECT_TRUE(engine.IsEmpty());
  EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
  EXPECT_FALSE(Conditions::IsSet("Run"));
  EXPECT_TRUE(Conditions::IsSet("Kept"));
  engine.SetFindingGameFolder(false);
}

TEST_F(EngineObjectTest, CommChannelConnectsRelaysAndReplacesItsClient) {
  InstallerEngine& engine = GetInstallerEngine();
  // Disabled: no client is made and nothing is relayed.
  ClientScript().connects = false;
  // A disabled channel counts as success, and the third argument is still taken over as the
  // tools-patching flag.
  ASSERT_TRUE(engine.OpenCommChannel(false, 5, true));
  EXPECT_TRUE(engine.IsToolsPatching());
  engine.ReportProgressToChannel(10000, 1000000);
  EXPECT_TRUE(SentToLauncher().empty());

  // A failed connection: false, the client stays unconnected, nothing is relayed.
  EXPECT_FALSE(engine.OpenCommChannel(true, 5, false));
  ASSERT_NE(engine.GetCommClient(), nullptr);
  EXPECT_FALSE(engine.IsLauncherConnected());
  engine.ReportMessageToChannel("lost");
  EXPECT_EQ(SentToLauncher(), (std::vector<std::string>{"connect 1001 5"}));

  // A second call replaces the client, disconnecting the earlier one first.
  ClientScript().connects = true;
  EXPECT_TRUE(engine.OpenCommChannel(true, 6, false));
  EXPECT_TRUE(engine.IsLauncherConnected());
  engine.ReportProgressToChannel(500000, 1000000);
  engine.ReportMessageToChannel("Copying");
  // The first client is told to disconnect although its connection had failed, and that happens
  // before the second one tries to connect. The message goes out with number 0, flag 0 and action
  // code 100.
  EXPECT_EQ(SentToLauncher(), (std::vector<std::string>{"connect 1001 5", "disconnect", "connect 1001 6",
                                                        "progress 500000/1000000", "message Copying 0 0 100"}));
}

// Relays from another thread while start-up replaces the client: a client read a moment before its
// replacement stays usable.
TEST_F(EngineObjectTest, RelaysWhileTheClientIsReplaced) {
  InstallerEngine& engine = GetInstallerEngine();
  ASSERT_TRUE(engine.OpenCommChannel(true, 1, false));
  std::atomic<bool> done{false};
  // The lambda holds engine and done by reference, so the thread has to be joined before the test
  // returns.
  std::thread relay([&] {
    while (!done.load()) {
      engine.ReportProgressToChannel(1, 2);
      engine.ReportMessageToChannel("text");
    }
  });
  // EXPECT and not ASSERT: a return from here would destroy a thread that is still joinable, which
  // ends the whole process.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(engine.OpenCommChannel(true, static_cast<uint16_t>(i), false));
  done = true;
  relay.join();
  EXPECT_TRUE(engine.IsLauncherConnected());
}

TEST_F(EngineObjectTest, RemoteStopIsIgnoredWhileFinishing) {
  InstallerEngine& engine = GetInstallerEngine();
  ScriptedFrontEnd frontEnd;
  ASSERT_TRUE(engine.OpenCommChannel(true, 9, false));

  // While finishing, the request is dropped as a whole: no stop flag, no disconnect and no
  // disableStop call to the front end.
  engine.SetFinishing(true);
  engine.OnRemoteStop();
  EXPECT_FALSE(engine.IsStopRequested());
  EXPECT_TRUE(engine.GetCommClient()->IsConnected());
  EXPECT_EQ(frontEnd.Count("disableStop"), 0u);

  engine.SetFinishing(false);
  engine.OnRemoteStop();
  EXPECT_TRUE(engine.IsStopRequested());
  EXPECT_FALSE(engine.GetCommClient()->IsConnected());
  // The engine's own flag is left as it was.
  EXPECT_TRUE(engine.IsLauncherConnected());
  EXPECT_EQ(frontEnd.Count("disableStop"), 1u);
}

// The check is installed as a plain function pointer and cannot carry state of its own, so it
// reports through this flag.
bool gCheckCalled = false;
bool RecordingCheck(const char*, const char*, int32_t) {
  gCheckCalled = true;
  return true;
}

TEST_F(EngineObjectTest, InstallPathSheetGetsItsInputs) {
  ScriptedFrontEnd frontEnd;
  InstallerEngine& engine = GetInstallerEngine();
  InstallerProductData& data = GetInstallerProductData();
  data.Define("DisplayProductName", "Game");
  data.Define("AppendToInstallLocation", "Game Folder");
  data.Define("RequiredSpace", "123");
  data.Define("MustInstallInNewFolder", "1");
  GetInstallerState().installPath = "\\games\\";
  InstallerEngine::SetFindInstallCheck(&RecordingCheck);

  // The first sheet is shown with false and without FindInstall, the second with true and the
  // condition set. Between them the folder to append disappears and the check is handed over.
  engine.ShowInstallPathSheet(false);
  Conditions::Set("FindInstall", true);
  gCheckCalled = false;
  engine.ShowInstallPathSheet(true);
  // Taken out before the assertions, because a failing ASSERT would return and leave the check
  // installed for later tests.
  InstallerEngine::SetFindInstallCheck(nullptr);

  const auto sheets = frontEnd.CallsNamed("pathSheet");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].text, "\\games\\");
  EXPECT_EQ(sheets[0].second, "Game Folder");
  // 2 is the location rule that MustInstallInNewFolder gives on its own.
  EXPECT_EQ(sheets[0].number, 2);
  EXPECT_EQ(sheets[0].messages, (std::vector<std::string>{"Game", "123", "none"}));
  EXPECT_EQ(sheets[1].second, "");
  EXPECT_EQ(sheets[1].messages[2], "check");
  EXPECT_TRUE(gCheckCalled);
}

TEST_F(EngineObjectTest, WillLaunchOnShutdownNeedsRelaunching) {
  InstallerState& state = GetInstallerState();
  state.relaunchAllowed = false;
  EXPECT_FALSE(InstallerMain::WillLaunchOnShutdown());
  state.relaunchAllowed = true;
  EXPECT_TRUE(InstallerMain::WillLaunchOnShutdown());
}

// The preference is read once per process, so it is checked in a child process of this test binary
// with its own preference folder.
TEST(EngineLoggingChild, CachesTheFirstValue) {
  // In an ordinary run another test may already have read the preference, and the cached value
  // would decide the outcome; hence the skip unless RunChild has set the variable.
  if (getenv("KESTRUNE_LOGGING_CHILD") == nullptr) GTEST_SKIP() << "run by EngineLogging.PreferenceIsReadOnce";
  ASSERT_TRUE(SRegSaveDword("Kestrune Downloader", "Logging", 0, 256));
  EXPECT_EQ(GetInstallerEngine().IsLoggingEnabled(), 256);
  ASSERT_TRUE(SRegSaveDword("Kestrune Downloader", "Logging", 0, 1));
  EXPECT_EQ(GetInstallerEngine().IsLoggingEnabled(), 256);
}

// A missing preference is cached like a real value: the 256 saved after the first read is not
// seen. It needs a process of its own, since the test above would have cached 256.
TEST(EngineLoggingChild, MissingPreferenceIsZero) {
  if (getenv("KESTRUNE_LOGGING_CHILD") == nullptr) GTEST_SKIP() << "run by EngineLogging.PreferenceIsReadOnce";
  EXPECT_EQ(GetInstallerEngine().IsLoggingEnabled(), 0);
  ASSERT_TRUE(SRegSaveDword("Kestrune Downloader", "Logging", 0, 256));
  EXPECT_EQ(GetInstallerEngine().IsLoggingEnabled(), 0);
}

// Starts this test binary again with the given filter and home folder, waits for it and returns
// its exit code, which is 0 when no test failed. -1 means that it could not be started or waited
// for, or that a signal ended it.
int RunChild(const char* filter, const std::string& home) {
  const std::string filterArgument = std::string("--gtest_filter=") + filter;
  const std::string config = "XDG_CONFIG_HOME=" + home + "/config";
  const std::string data = "XDG_DATA_HOME=" + home + "/data";
  const std::string homeVariable = "HOME=" + home;
  // The last entry matters for the result: without it the child test would skip, and a skipped
  // test also exits with 0.
  std::vector<std::string> environment{config, data, homeVariable, "KESTRUNE_LOGGING_CHILD=1"};
  // The rest of the parent's environment is passed on. Its HOME and XDG_ entries are left out, as
  // they would stand beside the child's own and could lead it to the parent's preferences.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("XDG_", 0) == 0 || text.rfind("HOME=", 0) == 0) continue;
    environment.push_back(text);
  }
  // Pointers are taken only once the vector is complete, because a later push_back could move the
  // strings and leave these dangling.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  // posix_spawn finds the end of the list by this null entry.
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filterCopy = filterArgument;
  char* argv[] = {program.data(), filterCopy.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two folders, so that the value saved by the first child is not found by the second, which needs
// the preference to be missing.
TEST_F(EngineObjectTest, LoggingPreferenceIsReadOnce) {
  EXPECT_EQ(RunChild("EngineLoggingChild.CachesTheFirstValue", At("one")), 0);
  EXPECT_EQ(RunChild("EngineLoggingChild.MissingPreferenceIsZero", At("two")), 0);
}

}  // namespace
}  // namespace EngineTest
