// Status sheets and the message log of unattended runs.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Engine/CommandLine.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/StatusDialogs.h"
#include "EngineTestSupport.h"
#include "Support/ScriptedFrontEnd.h"

namespace EngineTest {
namespace {

// A constant clock makes the time in each block's header predictable, so whole log files can be
// compared.
time_t FixedTime() { return 0; }

// Parses a command line holding only --errors with that path.
void SetMessageLog(const std::string& path) {
  // Clears what an earlier test parsed, so that only this --errors path counts.
  InstallerMain::ResetCommandLineForTesting();
  std::string program = "installer", option = "--errors", text = path;
  char* argv[] = {program.data(), option.data(), text.data(), nullptr};
  InstallerMain::ParseCommandLine(3, argv);
}

// Binary mode keeps the "\r\n" line ends as written. A file that can't be opened gives an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

InstallerStatus Cancel(const std::string& text) { return InstallerStatus(StatusCanceled, text, InstallerStatus::Action()); }

std::vector<int32_t> gReportedErrors;
// Takes the place of the statistics call for errors; the tests read the recorded codes to see
// which actions were reported.
void RecordError(int32_t code) { gReportedErrors.push_back(code); }

class StatusDialogsTest : public EngineFixture {
 protected:
  // Sets the fixed clock and a usage-report table in which only setError is filled in, then works
  // out the header time that the log must show.
  void SetUp() override {
    EngineFixture::SetUp();
    SetMessageLogClockForTesting(&FixedTime);
    gReportedErrors.clear();
    UsageReportCalls reports;
    reports.setError = &RecordError;
    SetUsageReportCalls(reports);
    // The block's time line as the C library writes it for the fixed time.
    const time_t zero = 0;
    // ctime_r ends its text with a newline, which the header doesn't have, so the last character
    // is dropped. It uses the local time zone, so the expected text is computed here and not
    // written out as a constant.
    char buffer[64] = {};
    ctime_r(&zero, buffer);
    timeText_ = std::string(buffer, strlen(buffer) - 1);
  }
  // The clock, the report calls and the sheet flag outlive the fixture, so each is put back before
  // the base class cleans up.
  void TearDown() override {
    SetMessageLogClockForTesting(nullptr);
    SetUsageReportCalls(UsageReportCalls());
    GetInstallerEngine().SetSheetShowing(false);
    EngineFixture::TearDown();
  }
  std::string Header() const { return "\r\n====  Message Log " + timeText_ + "  ====\r\n"; }

  std::string timeText_;
};

// The status code picks the label, and shorter words are padded on the left so the log's columns
// line up. Code 9 has no label of its own and must still give seven characters.
TEST_F(StatusDialogsTest, KindLabelsAreSevenCharactersWide) {
  const char* expected[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
  for (int32_t code = 0; code < 5; ++code) EXPECT_STREQ(MessageLogKind(code), expected[code]);
  EXPECT_EQ(strlen(MessageLogKind(9)), 7u);
}

TEST_F(StatusDialogsTest, MessageLogBlockOfAWarningAndAnError) {
  const std::string path = At("errors.log");
  SetMessageLog(path);
  ScriptedFrontEnd frontEnd;
  const std::vector<InstallerStatus> statuses{Warning("Low space"), Error("Disk failed", kActionDiskSpace)};
  // The last argument is the preset button. With a message log set nobody is asked: the call
  // returns this number and logs the matching label as CLICKED.
  EXPECT_EQ(ShowStatusMessages(statuses, "Title", "OK", nullptr, 1), 1);
  EXPECT_EQ(ReadFile(path), Header() + "WARNING: Low space\r\n  ERROR: Disk failed\r\nCLICKED: OK\r\n");
  // No sheet, no statistics, and the sheet flag untouched.
  EXPECT_EQ(frontEnd.Count("sheet"), 0u);
  EXPECT_TRUE(gReportedErrors.empty());
  EXPECT_FALSE(GetInstallerEngine().IsSheetShowing());
}

TEST_F(StatusDialogsTest, MessageLogIsCreatedThenAppendedAndNamesThePresetButton) {
  const std::string path = At("new.log");
  SetMessageLog(path);
  // An empty cancel passes silently only in sheet mode; here it is written like any other.
  EXPECT_EQ(ShowStatusMessages({Cancel("")}, "T", "OK", nullptr, 1), 1);
  // Preset 2 picks the second label, so the log says "CLICKED: Cancel" where the first block says
  // "CLICKED: OK".
  EXPECT_EQ(ShowStatusMessages({Warning("Replace?")}, "T", "Install", "Cancel", 2), 2);
  EXPECT_EQ(ReadFile(path), Header() + " CANCEL: \r\nCLICKED: OK\r\n" + Header() + "WARNING: Replace?\r\nCLICKED: Cancel\r\n");
}

// The engine creates the client through the factory and the test holds no pointer to it, so the
// sent messages are collected in this shared list.
std::vector<std::string>& LauncherMessages() {
  static std::vector<std::string> sent;
  return sent;
}
// Claims to be connected without opening a connection and records each message as kind, an
// optional "repair" and the text. Kind 1 without repair gives "1 Failed||disk failed\nslow\n".
class MessageRecordingClient : public InstallerCommClient {
 public:
  explicit MessageRecordingClient(uint16_t port) : InstallerCommClient(port) {}
  bool Connect(int32_t, InstallerEngine*) override { return true; }
  bool SendMessage(const char* text, int32_t kind, bool repair, const InstallerStatus::Action&) override {
    LauncherMessages().push_back(std::to_string(kind) + (repair ? " repair " : " ") + text);
    return true;
  }
};
InstallerCommClient* MakeMessageRecordingClient(uint16_t port) { return new MessageRecordingClient(port); }

// A hidden run always has a message log; the connected launcher still gets what the sheet would show.
TEST_F(StatusDialogsTest, WithAMessageLogTheConnectedLauncherIsStillTold) {
  const std::string path = At("launcher.log");
  SetMessageLog(path);
  InstallerEngine& engine = GetInstallerEngine();
  // The factory has to be in place before the channel is opened, as that is when the client is
  // made.
  SetCommClientFactory(&MakeMessageRecordingClient);
  ASSERT_TRUE(engine.OpenCommChannel(true, 3, false));
  LauncherMessages().clear();
  // The warning with the empty text adds no line to what the launcher gets: title, "||", then
  // "disk failed" and "slow", each with a line end.
  EXPECT_EQ(ShowStatusMessages({InstallerStatus("disk failed"), Warning(""), Warning("slow")}, "Failed", "OK",
                               nullptr, 1),
            1);
  EXPECT_EQ(ShowStatusMessages({Cancel("")}, "T", "OK", nullptr, 1), 1);  // already shown: not sent
  engine.RequestStop();
  // With the stop requested, this two-button call is expected to reach the launcher as kind 3,
  // where the first call was sent as kind 1.
  EXPECT_EQ(ShowStatusMessages({InstallerStatus("stopped")}, "Stopped", "OK", "Cancel", 2), 2);
  EXPECT_EQ(LauncherMessages(), (std::vector<std::string>{"1 Failed||disk failed\nslow\n", "3 Stopped||stopped\n"}));
  EXPECT_NE(ReadFile(path).find("  ERROR: disk failed\r\n"), std::string::npos);  // and written to the log
  // Must come before the channel is reopened, or the reopening would make another recording
  // client.
  SetCommClientFactory(nullptr);
  engine.OpenCommChannel(true, 3, false);  // a client that never connects replaces the recording one
  engine.Reset();
}

// The earlier contents must stand unchanged in front of the new block, so the log is appended to
// and not truncated.
TEST_F(StatusDialogsTest, ExistingMessageLogIsNeverEmptied) {
  const std::string path = At("kept.log");
  { std::ofstream(path, std::ios::binary) << "earlier run\r\n"; }
  SetMessageLog(path);
  ShowStatus(InstallerStatus(StatusInfo, "Done", InstallerStatus::Action()), "T", "OK", nullptr, 1);
  EXPECT_EQ(ReadFile(path), "earlier run\r\n" + Header() + "MESSAGE: Done\r\nCLICKED: OK\r\n");
}

TEST_F(StatusDialogsTest, MessageLogThatCannotBeWrittenStillGivesThePresetAnswer) {
  // A folder in the way: neither opened nor created.
  const std::string path = At("folder.log");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  SetMessageLog(path);
  EXPECT_EQ(ShowStatusMessages({Error("x")}, "T", "A", "B", 2), 2);
}

// The file may not grow past what it holds: the block's write fails, the answer is still the preset
// one, and the earlier contents stay whole.
TEST_F(StatusDialogsTest, MessageLogWriteFailingAtTheFileSizeLimit) {
  const std::string path = At("limited.log");
  const std::string earlier(1000, 'e');
  { std::ofstream(path, std::ios::binary) << earlier; }
  SetMessageLog(path);
  // The size limit holds for a whole process, and a lowered hard limit can't be raised again
  // without privilege, so it is set in a child and the other tests stay unaffected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process. Ignored, the write past the limit fails with
    // an error instead, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    // The file already holds exactly 1000 bytes, so even the first appended byte is over the
    // limit.
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int answer = ShowStatusMessages({Error(std::string(5000, 'x'))}, "T", "A", "B", 2);
    // _exit leaves without running the test program's exit handlers or flushing its copied output
    // buffers. The exit code alone carries the result to the parent.
    _exit(answer == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), earlier);
}

TEST_F(StatusDialogsTest, LongLinesAreCutAtTheFormatBuffer) {
  const std::string path = At("long.log");
  SetMessageLog(path);
  ShowStatusMessages({Error(std::string(5000, 'y'))}, "T", "OK", nullptr, 1);
  const std::string text = ReadFile(path);
  // A line is cut at 4095 characters before its line end. "  ERROR: " takes 9 of them, so 4086 of
  // the 5000 letters remain, and "\r\n" still follows.
  const std::string line = "  ERROR: " + std::string(4095 - 9, 'y') + "\r\n";
  EXPECT_NE(text.find(line), std::string::npos);
}

// Blocks from many threads at once land one after another, each whole.
TEST_F(StatusDialogsTest, ConcurrentAppendsKeepEveryBlockWhole) {
  const std::string path = At("threads.log");
  SetMessageLog(path);
  constexpr int kThreads = 8;
  constexpr int kBlocks = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int b = 0; b < kBlocks; ++b) {
        // The name is unique for each thread and block, such as "t3b7", so every one of the 200
        // blocks can be looked for separately.
        const std::string name = "t" + std::to_string(t) + "b" + std::to_string(b);
        ShowStatusMessages({Warning(name + "-1"), Error(name + "-2")}, "T", "OK", nullptr, 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = ReadFile(path);
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int b = 0; b < kBlocks; ++b) {
      const std::string name = "t" + std::to_string(t) + "b" + std::to_string(b);
      const std::string block = Header() + "WARNING: " + name + "-1\r\n  ERROR: " + name + "-2\r\nCLICKED: OK\r\n";
      EXPECT_NE(text.find(block), std::string::npos) << name;
      total += block.size();
    }
  }
  // Every expected block was found above; with the file exactly as long as their sum, there is no
  // room for torn, repeated or stray text.
  EXPECT_EQ(text.size(), total);
}

// The silent pass needs all of its conditions: a single status, a cancel, an empty text and one
// button. The three calls after the first each break one of them, with a second button, a text or
// a second status, and each must show a sheet.
TEST_F(StatusDialogsTest, SheetModeSkipsALoneEmptyCancelWithOneButton) {
  ScriptedFrontEnd frontEnd;
  EXPECT_EQ(ShowStatusMessages({Cancel("")}, "T", "OK", nullptr, 1), 1);
  EXPECT_EQ(frontEnd.Count("sheet"), 0u);

  frontEnd.QueueAnswer(2);
  EXPECT_EQ(ShowStatusMessages({Cancel("")}, "T", "OK", "Other", 1), 2);
  frontEnd.QueueAnswer(1);
  EXPECT_EQ(ShowStatusMessages({Cancel("Stopped")}, "T", "OK", nullptr, 1), 1);
  frontEnd.QueueAnswer(2);
  // The scripted answer 2 comes back although there is only one button and the preset is 1, so the
  // result is the front end's and not the preset.
  EXPECT_EQ(ShowStatusMessages({Cancel(""), Cancel("")}, "T", "OK", nullptr, 1), 2);

  const auto sheets = frontEnd.CallsNamed("sheet");
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0].second, "Other");
  EXPECT_EQ(sheets[1].messages, (std::vector<std::string>{"OK", "Stopped"}));
  EXPECT_TRUE(gReportedErrors.empty());
}

// In the first call the second status's action is dropped. In the second call the first status has
// no action, and the one behind it isn't used in its place. One record is left from the two calls.
TEST_F(StatusDialogsTest, OnlyTheFirstStatusActionReachesTheStatistics) {
  ScriptedFrontEnd frontEnd;
  ShowStatusMessages({Error("full", kActionDiskSpace), Error("other", kActionWriteFailed)}, "T", "OK", nullptr, 1);
  ShowStatusMessages({Error("plain"), Error("full", kActionDiskSpace)}, "T", "OK", nullptr, 1);
  EXPECT_EQ(gReportedErrors, (std::vector<int32_t>{kActionDiskSpace}));
}

// An empty list still shows a sheet, so the check for a lone cancel and the statistics must both
// cope with having no first element.
TEST_F(StatusDialogsTest, EmptyListInSheetModeDoesNotReadAFirstStatus) {
  ScriptedFrontEnd frontEnd;
  EXPECT_EQ(ShowStatusMessages({}, "T", "OK", nullptr, 1), 1);
  EXPECT_EQ(frontEnd.Count("sheet"), 1u);
  EXPECT_TRUE(gReportedErrors.empty());
}

TEST_F(StatusDialogsTest, ASecondSheetClosesTheOpenOne) {
  ScriptedFrontEnd frontEnd;
  frontEnd.SetBlockingSheets(true);
  int firstAnswer = 0;
  std::thread first([&] { firstAnswer = ShowStatusMessages({Error("first")}, "One", "OK", nullptr, 1); });
  // The first sheet has to be open before the second thread starts, otherwise either one could be
  // the sheet that gets closed.
  frontEnd.WaitForOpenSheets(1);
  EXPECT_TRUE(GetInstallerEngine().IsSheetShowing());
  int secondAnswer = 0;
  std::thread second([&] { secondAnswer = ShowStatusMessages({Error("second")}, "Two", "OK", "Retry", 1); });
  // Joining first makes sure the first sheet is gone, so the next wait for one open sheet can only
  // be met by the second. The joins also make the answers written by the threads readable here.
  first.join();
  EXPECT_EQ(firstAnswer, 2);
  frontEnd.WaitForOpenSheets(1);
  frontEnd.Press(1);
  second.join();
  EXPECT_EQ(secondAnswer, 1);
  EXPECT_FALSE(GetInstallerEngine().IsSheetShowing());
  EXPECT_EQ(frontEnd.Count("cancelSheet"), 1u);
}

TEST_F(StatusDialogsTest, CancelStatusMessagesClosesTheSheet) {
  ScriptedFrontEnd frontEnd;
  frontEnd.SetBlockingSheets(true);
  int answer = 0;
  std::thread asker([&] { answer = ShowStatusMessages({Error("e")}, "T", "OK", nullptr, 1); });
  // A cancel sent before the sheet is open would have nothing to close, and the asker would then
  // block with nobody to press a button.
  frontEnd.WaitForOpenSheets(1);
  CancelStatusMessages();
  asker.join();
  // A cancelled sheet answers 2, even with one button and preset 1.
  EXPECT_EQ(answer, 2);
}

}  // namespace
}  // namespace EngineTest
