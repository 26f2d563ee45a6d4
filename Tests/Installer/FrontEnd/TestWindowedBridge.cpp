// The windowed bridge: the order of posted progress requests (also inside a modal loop on the main
// thread), the wait for OK, the question calls over the main thread's loop with their lock handshake,
// the path sheets run on the main thread, and the launcher's error text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/Localize.h"
#include "FrontEnd/WindowedBridge.h"
#include "Support/MainLoopFixture.h"

namespace {

// A progress sheet that writes down what reached it (main thread only).
class RecordingSheet : public ProgressSheetMethods {
 public:
  void Show(const std::string& page) override {
    log.push_back("show " + page);
    // The hook runs after the entry is written, so a snapshot of the log taken in it already holds
    // this show.
    if (onShow) onShow();
  }
  void SetMessage(const std::string& text) override { log.push_back("text " + text); }
  void UpdateBar(float fraction, const std::string& patchText) override {
    // std::to_string writes six decimals, so 0.001f becomes "0.001000"; expected lines must be
    // built the same way.
    log.push_back("bar " + std::to_string(fraction) + " " + patchText);
  }
  void WaitForOK(Kestrune::Thread::Event* event) override {
    log.push_back("wait");
    // Stored before the hook runs, because the hook may schedule work that signals this event. The
    // sheet only borrows the pointer and never signals it by itself.
    pending = event;
    if (onWait) onWait();
  }
  void EnableStop() override { log.push_back("enable"); }
  void DisableStop() override { log.push_back("disable"); }
  void ToggleMainWindow() override { log.push_back("toggle"); }

  // Has no lock: it is appended to on the main thread, and the tests read it there, in a hook or
  // after the requests have been served.
  std::vector<std::string> log;
  Kestrune::Thread::Event* pending = nullptr;
  std::function<void()> onShow;
  std::function<void()> onWait;
};

// Process-wide state (the registered sheets and the engine's flag) outlives each test, so TearDown
// puts it back. The bridge is declared last because it takes the addresses of the two members
// above it; it is therefore also destroyed first.
class WindowedBridgeTest : public MainLoopTest {
 protected:
  void TearDown() override {
    // The registered handlers capture locals of the test body by reference, and those are gone by
    // now, so the handlers must not stay registered for the next test.
    ClearWindowedSheetsForTesting();
    GetInstallerEngine().SetFindingGameFolder(false);
    MainLoopTest::TearDown();
  }
  RecordingSheet sheet;
  HeadlessFrontEnd fallback{nullptr};
  WindowedBridge bridge{&sheet, &fallback};
};

TEST_F(WindowedBridgeTest, QueuedRequestsRunInOrderBeforeALaterWaitingOne) {
  std::vector<std::string> seenAtShow;
  // Copies the log at the moment of the show. A request overtaken by the show would be missing
  // from the copy even if it arrived later.
  sheet.onShow = [&]() { seenAtShow = sheet.log; };
  RunBeside([&]() {
    // The string is a temporary that dies at the end of the statement, so a text that is run later
    // arrives whole only if the request keeps its own copy.
    for (int i = 0; i < 40; ++i) bridge.ProgressSheetSetMessage(std::to_string(i).c_str(), "", 1);
    bridge.ProgressSheetDisableStop();
    bridge.ProgressSheetShow("notes.html");
  });
  // 40 texts, one disable and the show itself make 42 entries, at indices 0 to 39, 40 and 41.
  ASSERT_EQ(seenAtShow.size(), 42u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seenAtShow[i], "text " + std::to_string(i));
  EXPECT_EQ(seenAtShow[40], "disable");
  EXPECT_EQ(seenAtShow[41], "show notes.html");
}

TEST_F(WindowedBridgeTest, PostsKeepTheirOrderInsideAModalLoopOnTheMainThread) {
  // The error sheet runs a modal loop on the main thread; meanwhile the install thread's requests,
  // and a waiting show after them, are served inside it. The show ends the sheet.
  WindowedSheets sheets;
  std::atomic<bool> modalRunning{false};
  sheets.errorSheet = [&](const InstallerStatusList&, const char*, const char*, const char*) {
    modalRunning = true;
    return Loop().RunModal();
  };
  RegisterWindowedSheets(sheets);
  // The code given here is what RunModal returns in the handler above, and so becomes the answer
  // of ShowErrorSheet: 1.
  sheet.onShow = [&]() { Loop().StopModalWithCode(1); };
  int answer = 0;
  RunBeside([&]() {
    // Asked from a thread of its own, because the call blocks until the sheet is answered, and the
    // answer depends on the requests posted below. The plain int is read only after the join.
    std::thread asker([&]() { answer = bridge.ShowErrorSheet({InstallerStatus("{Oops}")}, "T", "{OK}", nullptr); });
    while (!modalRunning) std::this_thread::yield();
    // Posted only after the handler has set its flag, so that these requests cannot be served
    // before the error sheet's handler has started.
    for (int i = 0; i < 10; ++i) bridge.ProgressSheetSetMessage(std::to_string(i).c_str(), "", 1);
    bridge.ProgressSheetShow("");
    asker.join();
  });
  EXPECT_EQ(answer, 1);
  ASSERT_EQ(sheet.log.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sheet.log[i], "text " + std::to_string(i));
  EXPECT_EQ(sheet.log[10], "show ");
}

TEST_F(WindowedBridgeTest, WaitForOKReturnsOnceOKSignalsItsEvent) {
  // Atomic because the waiting thread writes it while the timer on the main thread reads it.
  std::atomic<bool> returned{false};
  sheet.onWait = [&]() {
    // OK is pressed a little later, from a timer of the main loop.
    Loop().AddTimer(5, 0, [&]() {
      // Checked before the signal: the waiting call must still be blocked at this point, otherwise
      // it returned without an OK.
      EXPECT_FALSE(returned.load());
      Kestrune::Thread::SignalEvent(sheet.pending);
    });
  };
  RunBeside([&]() {
    bridge.ProgressSheetWaitForOK();
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(sheet.log, (std::vector<std::string>{"wait"}));
}

TEST_F(WindowedBridgeTest, WaitForOKWithoutASheetReturnsAtOnce) {
  // With no sheet attached nobody could ever signal the event, so a call that waited for it would
  // hang the test here.
  bridge.DetachProgressSheet();
  RunBeside([&]() { bridge.ProgressSheetWaitForOK(); });
  EXPECT_TRUE(sheet.log.empty());
}

TEST_F(WindowedBridgeTest, WaitsEndWhenTheLoopIsClosedBeforeTheirWorkRan) {
  // The loop is not running: the posted work waits in its queue until Close drops it.
  WindowedSheets sheets;
  sheets.pathSheet = [](const InstallPathSheetRequest&, std::function<void()>) {};
  RegisterWindowedSheets(sheets);
  // With this flag set DoPathSheet waits for the sheet's end, which makes it a second kind of
  // waiter for the close to release.
  GetInstallerEngine().SetFindingGameFolder(true);
  std::atomic<int> returned{0};
  std::thread okWaiter([&]() {
    bridge.ProgressSheetWaitForOK();
    ++returned;
  });
  std::thread pathWaiter([&]() {
    bridge.DoPathSheet(InstallPathSheetRequest());
    ++returned;
  });
  // Usually both requests are queued by now; a request that comes after the close is refused at once.
  // Either way neither may hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must come before the joins: nothing runs the posted work, so only the close can let the two
  // threads return.
  Loop().Close();
  okWaiter.join();
  pathWaiter.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE(sheet.log.empty());
}

TEST_F(WindowedBridgeTest, APathSheetThatGoesWithoutAnAnswerReleasesTheModalQuestion) {
  WindowedSheets sheets;
  // The callback comes by value, so its last copy may die when this handler returns. DoPathSheet
  // then has to return although the callback was never called.
  sheets.pathSheet = [](const InstallPathSheetRequest&, std::function<void()> ended) {
    (void)ended;  // dropped: the sheet closed without answering
  };
  RegisterWindowedSheets(sheets);
  GetInstallerEngine().SetFindingGameFolder(true);
  bool returned = false;
  RunBeside([&]() {
    bridge.DoPathSheet(InstallPathSheetRequest());
    returned = true;
  });
  EXPECT_TRUE(returned);
}

TEST_F(WindowedBridgeTest, BarUpdatesNotAboveZeroAreDroppedAndCarryThePatchText) {
  // The bar calls below pass an empty text, so the "1.2.3" in the expected line can only come from
  // this shared state.
  GetInstallerState().patchCaption = "1.2.3";
  RunBeside([&]() {
    bridge.ProgressSheetUpdateBar(0.0f, 0, "");
    bridge.ProgressSheetUpdateBar(-0.5f, 0, "");
    bridge.ProgressSheetUpdateBar(0.001f, 0, "");
    bridge.ProgressSheetShow("");  // waits for the queue
  });
  GetInstallerState().patchCaption.clear();
  EXPECT_EQ(sheet.log, (std::vector<std::string>{"bar " + std::to_string(0.001f) + " 1.2.3", "show "}));
}

TEST_F(WindowedBridgeTest, MessagesGoThroughTheirLocalisedFormatChecked) {
  InstallerLocalization& table = GetInstallerLocalization();
  table.Clear();
  // The key is the text between the braces of the format argument: "{Installing%s}" finds
  // "Installing%s", and its value takes the message in place of %s.
  table.Define("Installing%s", "Installing %s...");
  // Only one argument, a string, goes with each format. This one asks for two strings and a %n,
  // which would write through a pointer; the next ends in an incomplete conversion; the last wants
  // an int. In each case the expected result is the bare message, such as "b.txt".
  table.Define("Hostile1", "%s%s%n");
  table.Define("Hostile2", "100%");
  table.Define("Hostile3", "%d");
  RunBeside([&]() {
    bridge.ProgressSheetSetMessage("plain", "", 0);
    bridge.ProgressSheetSetMessage("a.txt", "{Installing%s}", 0);
    bridge.ProgressSheetSetMessage("b.txt", "{Hostile1}", 0);
    bridge.ProgressSheetSetMessage("c.txt", "{Hostile2}", 0);
    bridge.ProgressSheetSetMessage("d.txt", "{Hostile3}", 0);
    bridge.ProgressSheetShow("");
  });
  table.Clear();
  EXPECT_EQ(sheet.log, (std::vector<std::string>{"text plain", "text Installing a.txt...", "text b.txt", "text c.txt",
                                                 "text d.txt", "show "}));
}

TEST_F(WindowedBridgeTest, ProgressTextsAreEchoedAsTheHeadlessFrontEndPrintsThem) {
  GetInstallerLocalization().Clear();
  GetInstallerLocalization().Define("Installing%s", "Installing %s...");
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  bridge.SetEcho(out);
  RunBeside([&]() {
    bridge.ProgressSheetSetMessage("Preparing to install...", "", 1);
    bridge.ProgressSheetSetMessage("file0000.txt", "{Installing%s}", 0);
    bridge.ProgressSheetShow("");
  });
  // Taken away before the file is closed, so the bridge does not keep a closed stream.
  bridge.SetEcho(nullptr);
  GetInstallerLocalization().Clear();
  rewind(out);
  char buffer[256] = {};
  const size_t got = fread(buffer, 1, sizeof(buffer) - 1, out);
  fclose(out);
  // The echo carries the bare file name, while the sheet gets the localised sentence for the same
  // request. The show adds no line to the echo.
  EXPECT_EQ(std::string(buffer, got), "Preparing to install...\nfile0000.txt\n");
  EXPECT_EQ(sheet.log[1], "text Installing file0000.txt...");
}

TEST_F(WindowedBridgeTest, ToggleAndStopButtonRequestsReachTheSheet) {
  RunBeside([&]() {
    bridge.ToggleMainWindow();
    bridge.ProgressSheetEnableStop();
    bridge.ProgressSheetShow("");
  });
  bridge.ProgressSheetEnableStop();  // on the main thread: at once
  EXPECT_EQ(sheet.log, (std::vector<std::string>{"toggle", "enable", "show ", "enable"}));
}

TEST_F(WindowedBridgeTest, ErrorSheetAnswerIsReadAfterTheSheetReleasedItsLock) {
  WindowedSheets sheets;
  std::vector<std::string> asked;
  sheets.errorSheet = [&](const InstallerStatusList& statuses, const char* message, const char* first,
                          const char* second) {
    // The second button may be null, and a string must not be built from a null pointer, so it is
    // written as "(none)".
    asked.push_back(std::string(message) + "|" + first + "|" + (second != nullptr ? second : "(none)") + "|" +
                    std::to_string(statuses.size()));
    // The answer depends on the buttons, so the two calls must give 1 and then 2; a result left
    // over from the first call would show.
    return second != nullptr ? 2 : 1;
  };
  RegisterWindowedSheets(sheets);
  int one = 0;
  int two = 0;
  RunBeside([&]() {
    one = bridge.ShowErrorSheet({InstallerStatus("{A}")}, "M", "{OK}", nullptr);
    two = bridge.ShowErrorSheet({InstallerStatus("{A}"), InstallerStatus("{B}")}, "N", "{OK}", "{Cancel}");
  });
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);
  EXPECT_EQ(asked, (std::vector<std::string>{"M|{OK}|(none)|1", "N|{OK}|{Cancel}|2"}));
}

TEST_F(WindowedBridgeTest, QuestionsWithoutASheetGoToTheFallback) {
  // A path left from an earlier question: the fallback's empty answer must come back instead of
  // it.
  InstallerSetChosenPath("stale");
  int answer = 0;
  // Starts as something other than the expected empty string, so the check shows that the call
  // really gave an empty answer.
  std::string medium = "x";
  std::string folder = "x";
  RunBeside([&]() {
    answer = bridge.ShowErrorSheet({InstallerStatus("{A}")}, "M", "{OK}", nullptr);
    medium = bridge.RequestMedium("Disc", "file", "Disc 1");
    folder = bridge.DoFindGamePathSheet("C:\\Games", "Game");
  });
  EXPECT_EQ(answer, 2);  // the unattended answer: cancelled
  EXPECT_EQ(medium, "");
  EXPECT_EQ(folder, "");
}

TEST_F(WindowedBridgeTest, MediumRequestReturnsTheDialogsAnswer) {
  WindowedSheets sheets;
  sheets.requestMedium = [&](const char* volume, const char* file, const char*) {
    EXPECT_TRUE(Loop().IsLoopThread());
    return std::string(volume) == "Disc2" ? std::string("/media/") + volume + "/" + file : std::string();
  };
  RegisterWindowedSheets(sheets);
  std::string found, cancelled;
  RunBeside([&]() {
    found = bridge.RequestMedium("Disc2", "data.vka", "Disc 2");
    cancelled = bridge.RequestMedium("Disc3", "data.vka", "Disc 3");
  });
  EXPECT_EQ(found, "/media/Disc2/data.vka");
  EXPECT_EQ(cancelled, "");
}

TEST_F(WindowedBridgeTest, GameFolderSheetRunsItsModalLoopOnTheMainThread) {
  WindowedSheets sheets;
  std::string askedPath;
  sheets.findGamePathSheet = [&](const std::string& nativePath, const char*) {
    EXPECT_TRUE(Loop().IsLoopThread());
    askedPath = nativePath;
    // The user picks a folder a moment later.
    Loop().AddTimer(2, 0, [&]() {
      // This handler returns nothing; its answer travels through the chosen path, which is set
      // before the modal loop is stopped. The backslash is there to be converted: the caller gets
      // "/home/u/Games/Game".
      InstallerSetChosenPath("/home/u/Games\\Game");
      Loop().StopModal();
    });
    Loop().RunModal();
  };
  RegisterWindowedSheets(sheets);
  std::string chosen;
  RunBeside([&]() { chosen = bridge.DoFindGamePathSheet("C:\\Games\\Old", "Game"); });
  EXPECT_EQ(askedPath, "C:/Games/Old");
  EXPECT_EQ(chosen, "/home/u/Games/Game");
}

TEST_F(WindowedBridgeTest, GameFolderSheetCancelledGivesAnEmptyPath) {
  WindowedSheets sheets;
  // A null chosen path stands for a cancelled sheet and reaches the caller as an empty string.
  sheets.findGamePathSheet = [&](const std::string&, const char*) { InstallerSetChosenPath(nullptr); };
  RegisterWindowedSheets(sheets);
  std::string chosen = "x";
  RunBeside([&]() { chosen = bridge.DoFindGamePathSheet("/a", "Game"); });
  EXPECT_EQ(chosen, "");
}

TEST_F(WindowedBridgeTest, InstallPathSheetIsShownOnTheMainThreadAndWaitedForOnlyAsTheModalQuestion) {
  WindowedSheets sheets;
  std::function<void()> endSheet;
  std::atomic<bool> ended{false};
  std::vector<std::string> seen;
  bool userAnswersByTimer = false;
  sheets.pathSheet = [&](const InstallPathSheetRequest& request, std::function<void()> done) {
    EXPECT_TRUE(Loop().IsLoopThread());
    seen.push_back(request.currentInstallPath + "|" + request.folderNameToAppend);
    // The flag is set before done() is called, because done() releases the waiting engine call,
    // which reads the flag straight after. In the other order it could still read false.
    endSheet = [done, &ended]() {
      ended = true;
      done();
    };
    if (userAnswersByTimer) Loop().AddTimer(2, 0, [&]() { endSheet(); });
  };
  RegisterWindowedSheets(sheets);
  InstallPathSheetRequest request;
  request.currentInstallPath = "C:\\Program Files\\";
  request.folderNameToAppend = "Game\\Data";

  // As the engine's modal question: the call returns once the sheet has ended.
  GetInstallerEngine().SetFindingGameFolder(true);
  userAnswersByTimer = true;
  bool endedAtReturn = false;
  RunBeside([&]() {
    bridge.DoPathSheet(request);
    endedAtReturn = ended;
  });
  EXPECT_TRUE(endedAtReturn);

  // Otherwise it returns while the sheet is still open; the answer comes later.
  GetInstallerEngine().SetFindingGameFolder(false);
  userAnswersByTimer = false;
  ended = false;
  // Set to the opposite of what is expected, so a value left from the first part cannot pass the
  // check.
  endedAtReturn = true;
  RunBeside([&]() {
    bridge.DoPathSheet(request);
    endedAtReturn = ended;
    // Posted instead of called here, because the handler assigns endSheet on the main thread;
    // running it there too, after the handler, avoids a race on it. The loop below keeps this
    // thread alive until the sheet has ended.
    Kestrune::System::GetMainRunLoop()->Post([&]() { endSheet(); });
    while (!ended) std::this_thread::yield();
  });
  EXPECT_FALSE(endedAtReturn);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:/Program Files/|Game/Data", "C:/Program Files/|Game/Data"}));
}

TEST_F(WindowedBridgeTest, ManyThreadsPostingWhileTheMainThreadDrains) {
  // Readers of the sheet (the main thread) against several writers: each writer's texts arrive in its
  // own order.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  RunBeside([&]() {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The writer's number is captured by value, since the loop variable changes while the
      // threads run.
      writers.emplace_back([&, t]() {
        for (int i = 0; i < kEach; ++i) {
          bridge.ProgressSheetSetMessage((std::to_string(t) + ":" + std::to_string(i)).c_str(), "", 1);
          // Mixes bar updates in at i = 0, 50, 100 and 150. The + 1 keeps the first fraction at
          // 1/200, above zero, as updates of zero are dropped.
          if (i % 50 == 0) bridge.ProgressSheetUpdateBar(static_cast<float>(i + 1) / kEach, 0, "");
        }
      });
    }
    // All writers have finished posting before the show is asked for, so the show, which waits for
    // the queue, comes after every text.
    for (std::thread& writer : writers) writer.join();
    bridge.ProgressSheetShow("");
  });
  std::vector<int> next(kThreads, 0);
  int texts = 0;
  for (const std::string& line : sheet.log) {
    if (line.rfind("text ", 0) != 0) continue;
    // stoi stops at the colon: "text 2:17" gives writer 2 here and number 17 on the next line.
    const int t = std::stoi(line.substr(5));
    const int i = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(i, next[t]);
    // Taken from the number just seen, not counted up, so one lost text gives one failure instead
    // of failing all the later ones. The order between different writers is left open.
    next[t] = i + 1;
    ++texts;
  }
  EXPECT_EQ(texts, kThreads * kEach);
}

}  // namespace
