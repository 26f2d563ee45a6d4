// The headless front end: exit codes from the run's outcome, the default message log, the progress
// relays, the install-path sheet and the texts it prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "FrontEnd/HeadlessFrontEnd.h"

namespace {

// Calls HeadlessFrontEnd directly, without an engine thread, and compares what comes out on two
// sides: what it relays to the launcher and what it prints. For the launcher side, a factory hands
// the engine a recording client, so the factory must be set before the channel is opened; whatever
// the client is sent ends up in one shared record. For the printed side, the front end writes to a
// temporary file that is read back. The engine, the installer state, the record and the check's
// globals outlive a single test, so tests clear or restore what they touch.
struct LauncherRecord {
  std::vector<std::string> sent;
};
// The engine holds the client and the tests never see that object, so its sends are kept here,
// where both can reach them. Clear it before each group of expectations.
LauncherRecord& Launcher() {
  static LauncherRecord record;
  return record;
}

class RecordingClient : public InstallerCommClient {
 public:
  explicit RecordingClient(uint16_t port) : InstallerCommClient(port) {}
  // Reports success without opening anything, so the port number passed by the test does not
  // matter.
  bool Connect(int32_t, InstallerEngine*) override { return true; }
  bool SendProgress(int32_t value, int32_t total) override {
    Launcher().sent.push_back(std::to_string(value) + "/" + std::to_string(total));
    return true;
  }
  // Messages and progress values share one list, so their relative order would show as well.
  bool SendMessage(const char* text, int32_t, bool, const InstallerStatus::Action&) override {
    Launcher().sent.push_back(text);
    return true;
  }
};
// The new client belongs to whoever calls the factory.
InstallerCommClient* MakeClient(uint16_t port) { return new RecordingClient(port); }

std::string Printed(FILE* file) {
  // Buffered output has to be flushed and the stream repositioned before it may be read after
  // writing.
  fflush(file);
  rewind(file);
  std::string text;
  char buffer[256];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
  return text;
}

TEST(HeadlessFrontEnd, ExitCodeFollowsTheOutcomeOfTheLastRun) {
  InstallerEngine& engine = GetInstallerEngine();
  struct Case {
    InstallerEngine::RunOutcome outcome;
    int code;
  };
  // kNone maps to 1, so a run that never recorded an outcome is not reported as a success.
  const Case cases[] = {
      {InstallerEngine::RunOutcome::kSucceeded, 0},
      {InstallerEngine::RunOutcome::kFailed, 1},
      {InstallerEngine::RunOutcome::kStopped, 2},
      {InstallerEngine::RunOutcome::kNone, 1},
  };
  for (const Case& c : cases) {
    engine.SetLastOutcome(c.outcome);
    EXPECT_EQ(HeadlessFrontEnd::ExitCodeForLastRun(), c.code);
  }
  engine.SetLastOutcome(InstallerEngine::RunOutcome::kNone);
}

TEST(HeadlessFrontEnd, MessageLogIsAddedUnlessOneIsNamed) {
  // The option pair goes in directly after the program name, ahead of the arguments already there.
  std::vector<std::string> plain{"installer", "--path", "/media"};
  HeadlessFrontEnd::AddDefaultMessageLog(plain, "/tmp/log.txt");
  EXPECT_EQ(plain, (std::vector<std::string>{"installer", "--errors", "/tmp/log.txt", "--path", "/media"}));

  std::vector<std::string> named{"installer", "--errors", "/var/log/x"};
  HeadlessFrontEnd::AddDefaultMessageLog(named, "/tmp/log.txt");
  EXPECT_EQ(named, (std::vector<std::string>{"installer", "--errors", "/var/log/x"}));

  // The joined form is a single argument, so a size still at 2 shows that nothing was inserted.
  std::vector<std::string> joined{"installer", "--errors=/var/log/y"};
  HeadlessFrontEnd::AddDefaultMessageLog(joined, "/tmp/log.txt");
  EXPECT_EQ(joined.size(), 2u);

  // With no program name to insert after, the pair becomes the whole list.
  std::vector<std::string> empty;
  HeadlessFrontEnd::AddDefaultMessageLog(empty, "/tmp/log.txt");
  EXPECT_EQ(empty, (std::vector<std::string>{"--errors", "/tmp/log.txt"}));
}

// The launcher gets what the windowed sheet sends: a value only when the bar moved, its percent
// rounded as the title's (f x 100 + 0.499999, an exact half down), and the formatted progress text.
TEST(HeadlessFrontEnd, ProgressMovesOnlyForwardAndIsRelayedAsTheWindowedSheetRelaysIt) {
  InstallerEngine& engine = GetInstallerEngine();
  SetCommClientFactory(&MakeClient);
  ASSERT_TRUE(engine.OpenCommChannel(true, 3, false));
  Launcher().sent.clear();
  HeadlessFrontEnd frontEnd(nullptr);
  // The steps run on one front end, so each fraction is compared with the furthest one so far: 0.2
  // and the second 0.25 send nothing after 0.25. 0.994 gives 99.4 + 0.499999 = 99.899999, cut to
  // 99. 0.9999 already gives 100, yet 1.0 sends the same value again, because the bar's fraction
  // moved even though the percent did not.
  const struct {
    float fraction;
    const char* sent;  // null: nothing is sent
  } steps[] = {
      {0.0f, nullptr},   {0.25f, "250000/1000000"}, {0.2f, nullptr}, {0.25f, nullptr},
      {0.3f, "300000/1000000"}, {0.125f, nullptr}, {0.42f, "420000/1000000"}, {0.994f, "990000/1000000"},
      {0.9999f, "1000000/1000000"}, {1.0f, "1000000/1000000"},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    frontEnd.ProgressSheetUpdateBar(step.fraction, 0, "");
    if (step.sent != nullptr) expected.push_back(step.sent);
  }
  EXPECT_FLOAT_EQ(frontEnd.GetBarFraction(), 1.0f);
  EXPECT_EQ(Launcher().sent, expected);

  // A fresh front end is needed because the first one stands at 1.0 and would ignore these values.
  // 0.125 gives 12.5 + 0.499999 = 12.999999, so 12; 0.255 likewise gives 25.
  HeadlessFrontEnd half(nullptr);
  Launcher().sent.clear();
  half.ProgressSheetUpdateBar(0.125f, 0, "");
  half.ProgressSheetUpdateBar(0.255f, 0, "");
  EXPECT_EQ(Launcher().sent, (std::vector<std::string>{"120000/1000000", "250000/1000000"}));

  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  HeadlessFrontEnd printing(out);
  Launcher().sent.clear();
  // The second argument is the format for the launcher's text; an empty one passes the text
  // through unchanged.
  printing.ProgressSheetSetMessage("file0001.bin", "Installing %s", 1);
  printing.ProgressSheetSetMessage("Copying", "", 1);
  EXPECT_EQ(Launcher().sent, (std::vector<std::string>{"Installing file0001.bin", "Copying"}));
  EXPECT_EQ(Printed(out), "file0001.bin\nCopying\n");  // the console keeps the bare texts
  fclose(out);
  // The factory is removed before the channel is reopened, otherwise reopening would make another
  // recording client.
  SetCommClientFactory(nullptr);
  engine.OpenCommChannel(true, 3, false);  // a client that never connects replaces the recording one
}

std::string gCheckedFolder;
bool gCheckedCancel = false;
// A null folder stands for a cancelled sheet. It is stored as a flag plus an empty string, since a
// std::string cannot be assigned from null.
bool RecordCheck(const char* folder, const char*, int32_t) {
  gCheckedCancel = folder == nullptr;
  gCheckedFolder = folder != nullptr ? folder : "";
  return true;
}

TEST(HeadlessFrontEnd, PathSheetChoosesTheConfiguredFolderOrLeavesTheRunWithout) {
  InstallPathSheetRequest request;
  request.check = &RecordCheck;
  HeadlessFrontEnd chooser(nullptr, "\\games\\Product\\");
  chooser.DoPathSheet(request);
  EXPECT_FALSE(gCheckedCancel);
  EXPECT_EQ(gCheckedFolder, "\\games\\Product\\");

  // Without a folder to take, nobody can choose one: no cancel reaches the check, the run is left
  // without an install folder (and fails, saying why).
  InstallerState& state = GetInstallerState();
  // The installer state is shared with other tests, so the path is kept here and put back below.
  const std::string saved = state.installPath;
  HeadlessFrontEnd nobody(nullptr);
  // Both values are markers: "unchanged" surviving proves the check was not called, and the
  // proposed path vanishing proves that the sheet itself empties it.
  gCheckedFolder = "unchanged";
  state.installPath = "\\proposed\\";
  nobody.DoPathSheet(request);
  EXPECT_FALSE(gCheckedCancel);
  EXPECT_EQ(gCheckedFolder, "unchanged");
  EXPECT_EQ(state.installPath, "");

  // Without a check the chosen folder becomes the install path.
  chooser.DoPathSheet(InstallPathSheetRequest());
  EXPECT_EQ(state.installPath, "\\games\\Product\\");
  state.installPath = saved;
  // The same configured folder answers the search for the game; without one the answer is empty.
  EXPECT_EQ(chooser.DoFindGamePathSheet("", ""), "\\games\\Product\\");
  EXPECT_EQ(nobody.DoFindGamePathSheet("", ""), "");
}

TEST(HeadlessFrontEnd, TextsArePrintedAndUnansweredSheetsCountAsCancelled) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  HeadlessFrontEnd frontEnd(out);
  frontEnd.ProgressSheetSetMessage("Preparing", "", 1);
  frontEnd.Notify("Game", "Installed");
  const InstallerStatusList statuses{InstallerStatus("disk failed")};
  // No one can press OK, so the sheet returns 2, the cancelled answer.
  EXPECT_EQ(frontEnd.ShowErrorSheet(statuses, "Failed", "OK", nullptr), 2);
  // A notice is printed as title, colon and text on one line; the error sheet prints its title,
  // then the status message indented by two spaces.
  EXPECT_EQ(Printed(out), "Preparing\nGame: Installed\nFailed\n  disk failed\n");
  fclose(out);
}

}  // namespace
