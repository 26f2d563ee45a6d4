// The installer program windowed on an X server (Xvfb started by the test) without a destination and
// without a message log: the sample product's data asks for an automatic install, so the program asks
// for the install folder in its install-path sheet. The product data is the sample's with a base
// install location inside the test's folder and a product folder to append, so the sheet proposes the
// test's folder with "Sample Product" as the new folder below it. The test answers as a user would,
// with a real click through the X server on Install; the install runs into that folder. A result the
// engine shows in the error sheet is answered on its button. An unprivileged user installs the same way
// from a root-owned read-only medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Foundation/OtherDevice.h"
#include "Installer/Main/Support/ProgressWindow.h"
#include "Installer/Main/Support/XUser.h"
#include "Installer/Main/Support/XWindows.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SampleProductData.h"
#include "Support/SanitizerBuild.h"
#include "Support/SmallArchive.h"
#include "Support/XvfbServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using KestruneTest::XWindows;

// The sheets' layout: the install-path sheet is 560 wide with its buttons 42 above its bottom (Select
// Folder at x 250, 150 wide; Install at x 430, 110 wide); the skinned error sheet is 575 x 340 with
// its list's background at (30..545, 72..272) and its first button at (449, 290), 96 x 28.
constexpr int kPathSheetWidth = 560;
// The disc request: 420 x 140, its Cancel 90 x 24 at (310, 96).
constexpr int kDiscDialogWidth = 420, kDiscDialogHeight = 140;
// The error sheet, whose first button ends it.
constexpr int kErrorSheetWidth = 575, kErrorSheetHeight = 340;
constexpr uint32_t kListBackground = 0xFFEDEDED;
// The error sheet in its classic form, as the engine's own questions show it.
constexpr int kClassicSheetHeight = 203;
using KestruneTest::IsOKButton;
using KestruneTest::kOKButtonClickX;
using KestruneTest::kOKButtonClickY;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WindowedSheetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<KestruneTest::XvfbServer>();
    if (!server_->IsRunning()) GTEST_SKIP() << "no X server (Xvfb) for the windowed program";
    root_ = "/tmp/kestrune-sheets-" + std::to_string(getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ + "/home/runtime");
    fs::create_directories(root_ + "/apps");
    windows_ = std::make_unique<XWindows>(server_->Display());
    user_ = std::make_unique<KestruneTest::XUser>(server_->Display());
    ASSERT_TRUE(windows_->IsConnected() && user_->IsConnected());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    user_.reset();
    windows_.reset();
    server_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Starts a program in the test's own home with the display (when given); output in <root>/<name>.out/.err.
  // With other, the program runs as nobody in that user's home.
  pid_t Start(const std::string& program, const std::vector<std::string>& arguments, bool withDisplay,
              const std::string& name, const TestSupport::OtherUserRun* other = nullptr) {
    const std::string home = other != nullptr ? other->User() + "/home" : root_ + "/home";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      static const char* const kDropped[] = {"DISPLAY=", "KESTRUNE_FRONTEND=", "HOME=", "XDG_", "KESTRUNE_SHARED_FOLDER="};
      bool dropped = false;
      for (const char* prefix : kDropped) dropped = dropped || text.rfind(prefix, 0) == 0;
      if (!dropped) environment.push_back(text);
    }
    for (const auto& [variable, value] : TestSupport::PrivateHomeVariables(home)) {
      environment.push_back(variable + "=" + value);
    }
    environment.push_back("GDK_GL=disable");
    environment.push_back("NO_AT_BRIDGE=1");
    if (withDisplay) environment.push_back("DISPLAY=" + server_->Display());
    std::vector<std::string> words;
    if (other != nullptr) {
      words = TestSupport::SetprivAsNobody();
      words.push_back(program);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    return TestSupport::StartWithOutput(other != nullptr ? TestSupport::kSetpriv : program, words, std::move(environment),
                                        root_ + "/" + name + ".out", root_ + "/" + name + ".err");
  }
  // Writes what the window shows now into the build tree's Screens/ as <name>.png.
  void Shoot(const XWindows::Mapped& window, const std::string& name) {
    std::vector<uint32_t> pixels;
    mkdir(KESTRUNE_SCREENS_DIR, 0755);
    EXPECT_TRUE(windows_->Pixels(window, &pixels) &&
                XWindows::WritePng(window, pixels, std::string(KESTRUNE_SCREENS_DIR) + "/" + name + ".png"))
        << name;
  }
  std::string Output(const std::string& name) const { return ReadText(root_ + "/" + name + ".out"); }
  // The output and the errors, for a failure's message.
  std::string Log(const std::string& name) const { return Output(name) + ReadText(root_ + "/" + name + ".err"); }
  // The exit code of the program started last, once it has ended; one still running after the wait
  // is left to the end of the test, which ends it.
  int WaitForTheProgram() {
    const int code = Wait(pid_);
    if (code != -1 || TestSupport::HasEnded(pid_)) pid_ = -1;
    return code;
  }
  // Waits for the error sheet (of the main window's size: the window of that size that shows the list),
  // takes its picture as <shot> once its list is drawn, and ends it on its first button, as a person
  // reads and presses it; false when none came within a minute.
  bool AnswerTheErrorSheet(const std::string& shot, std::vector<uint32_t>* seen = nullptr) {
    std::vector<XWindows::Mapped> candidates;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      XWindows::Mapped w;
      while (windows_->NextMapped(0, &w))
        if (w.width == kErrorSheetWidth && w.height == kErrorSheetHeight) candidates.push_back(w);
      for (const XWindows::Mapped& sheet : candidates) {
        std::vector<uint32_t> pixels;
        if (!windows_->Pixels(sheet, &pixels) || pixels[static_cast<size_t>(260) * sheet.width + 300] != kListBackground)
          continue;
        Shoot(sheet, shot);
        if (seen != nullptr) *seen = pixels;
        user_->ClickAt(sheet.id, 449 + 48, 290 + 14);
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  void MakeSample() { EXPECT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}, false, "make")), 0); }
  // Puts the patch notes into the medium's bootstrap archive, where its installer data is.
  static void AddNotesPage(const std::string& medium, const std::string& page) {
    ArchiveHandle archive = 0;
    ASSERT_TRUE(SFileOpenArchive((medium + "lof-final.VKA").c_str(), 0, kArchiveOpenForChange, &archive));
    IOUnit* unit = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "InstallCD\\Notes\\Notes.html", static_cast<uint32_t>(page.size()), 0, &unit));
    EXPECT_TRUE(SFileWriteFile(unit, page.data(), static_cast<uint32_t>(page.size())));
    EXPECT_TRUE(IOUnit::Release(unit));
    ASSERT_TRUE(SFileCloseArchive(archive));
  }
  // A run that shows a web page goes without the leak checker while this lives: the web engine's
  // threads cannot be stopped at the program's end (the script engine's own thread signals).
  struct WithoutLeakChecks {
    TestSupport::SavedEnvironment saved;
    WithoutLeakChecks() {
      if (!KestruneTest::kUnderSanitizer) return;
      const char* options = getenv("ASAN_OPTIONS");
      saved.Set("ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":detect_leaks=0");
    }
    ~WithoutLeakChecks() { saved.Restore(); }
  };
  // The exit code (at most about two minutes; -1 when it did not end normally).
  static int Wait(pid_t pid) { return TestSupport::WaitForExit(pid, false); }
  // The next window mapped that the test accepts, once it has drawn itself (its picture is not of one
  // colour): a user clicks what the window shows. Waits up to a minute in all.
  bool NextDrawnWindow(const std::function<bool(const XWindows::Mapped&)>& accept, XWindows::Mapped* out) {
    // Only a guard against a program that never shows it: a sanitizer build on a loaded machine took
    // more than a minute to bring up its first sheet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool found = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!found) {
        found = windows_->NextMapped(100, out) && accept(*out);
        continue;
      }
      std::vector<uint32_t> pixels;
      if (windows_->Pixels(*out, &pixels) &&
          std::any_of(pixels.begin(), pixels.end(), [&](uint32_t pixel) { return pixel != pixels.front(); }))
        return true;
      usleep(10000);
    }
    return false;
  }

  // Chooses the folder in the install-path sheet as a person does: Select Folder, then its path typed
  // into the folder chooser (a screenshot <shot> of it) and Choose. False when no chooser came.
  bool ChooseFolderInTheSheet(const XWindows::Mapped& sheet, const std::string& folder, const std::string& shot) {
    int width = 0, height = 0;
    if (!user_->Size(sheet.id, &width, &height)) return false;
    user_->ClickAt(sheet.id, 250 + 75, height - 42 + 14);  // Select Folder...
    XWindows::Mapped chooser;
    if (!NextDrawnWindow([](const XWindows::Mapped& w) { return w.width != kPathSheetWidth && w.width != 575; }, &chooser))
      return false;
    // On a bare server the keys go to the window under the pointer.
    user_->PointInto(chooser.id, chooser.width / 2, 10);
    user_->Press("l", "Control_L");
    user_->Type(folder);
    Shoot(chooser, shot);
    user_->ClickAt(chooser.id, chooser.width - 45, chooser.height - 24);  // Choose
    return true;
  }

  // A key as a person presses it: its X name, with a modifier held or none.
  struct Key {
    const char* name;
    const char* modifier = nullptr;
  };
  // Presses the keys in turn, the pointer away from every window, once the window has taken the
  // keyboard (as a person waits for the window to come up): they reach only the window that has it.
  // False, with nothing pressed, when the window never takes it (within a minute).
  bool PressKeys(unsigned long window, const std::vector<Key>& keys) {
    user_->PointAway();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!user_->HasKeyboard(window)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(10000);  // the next look
    }
    for (const Key& key : keys) user_->Press(key.name, key.modifier);
    return true;
  }

  // Answers a window: with the keys when there are keys (false when the window never took the
  // keyboard), else with a click at (x, y).
  bool Answer(unsigned long window, const std::vector<Key>* keys, int x, int y) {
    if (keys != nullptr) return PressKeys(window, *keys);
    user_->ClickAt(window, x, y);
    return true;
  }

  struct Run {
    int code = -1;
    bool sawResult = false;      // the error sheet showed a result
    bool pressedOK = false;      // the progress window's OK ended the run
    bool endedBeforeIt = false;  // the program had ended before its result was answered
    std::string log;
  };
  // Runs the program over the sample medium, confirms the install-path sheet's proposal with a real
  // click on Install, and answers a result in the error sheet with its first button. With other, the
  // run is that user's, from its read-only copy of the medium, into its own "apps" folder. With
  // keyboard keys, the sheet is confirmed and the progress window's OK pressed with those keys alone
  // (never a click).
  struct KeyboardOnly {
    std::vector<Key> pathSheet;
    std::vector<Key> ok;
  };
  Run InstallThroughTheSheets(const TestSupport::OtherUserRun* other = nullptr, const KeyboardOnly* keyboard = nullptr) {
    Run run;
    std::string medium = root_ + "/sample/medium/", apps = root_ + "/apps/", data = root_ + "/ProductData.xml";
    if (other != nullptr) {
      medium = other->Medium();
      apps = other->User() + "/apps/";
      data = other->Root() + "/ProductData.xml";
      fs::create_directories(apps);
      EXPECT_TRUE(TestSupport::GiveToNobody(apps));
    }
    const std::string productData = TestSupport::WriteSampleProductData(data, apps);
    pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", medium, "--externalproductdataxml", productData}, true,
                 "windowed", other);
    // The end of the program's output and its errors without the toolkit's warnings.
    const auto log = [this] {
      const std::string out = ReadText(root_ + "/windowed.out");
      std::string text = out.size() > 400 ? out.substr(out.size() - 400) : out;
      std::istringstream err(ReadText(root_ + "/windowed.err"));
      for (std::string line; std::getline(err, line);)
        if (line.find("WARNING") == std::string::npos && line.find("CRITICAL") == std::string::npos && !line.empty())
          text += line + "\n";
      return text;
    };
    XWindows::Mapped sheet;
    if (pid_ <= 0 ||
        !NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kPathSheetWidth; }, &sheet)) {
      run.log = "no install-path sheet " + log();
      EndProgram();  // so the next run is not handed over to this one
      return run;
    }
    int width = 0, height = 0;
    user_->Size(sheet.id, &width, &height);
    if (!Answer(sheet.id, keyboard != nullptr ? &keyboard->pathSheet : nullptr, 430 + 55, height - 42 + 14)) {
      run.log = "the install-path sheet never took the keyboard " + log();
      EndProgram();
      return run;
    }

    // Every window of the result's size mapped from now on is read until the program ends, each from its
    // own picture: one that shows the list is the error sheet with a result, answered on its first
    // button; one that shows the green OK is the progress window at the end of the run, ended on it.
    // The deadline only keeps a program that hangs from holding the test up for good.
    std::vector<XWindows::Mapped> windows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        pid_ = -1;
        break;
      }
      XWindows::Mapped w;
      while (windows_->NextMapped(0, &w))
        if (w.width == 575 && w.height == 340) windows.push_back(w);
      for (const XWindows::Mapped& window : windows) {
        std::vector<uint32_t> pixels;
        if (!windows_->Pixels(window, &pixels)) continue;
        if (!run.sawResult && pixels[static_cast<size_t>(260) * window.width + 300] == kListBackground) {
          run.sawResult = true;
          run.endedBeforeIt = TestSupport::HasEnded(pid_);
          user_->ClickAt(window.id, 449 + 48, 290 + 14);
        } else if (!run.pressedOK && IsOKButton(pixels, window)) {
          // A run that ends without a list ends on the progress window's OK (its button turned green).
          run.pressedOK = true;
          run.endedBeforeIt = TestSupport::HasEnded(pid_);
          if (!Answer(window.id, keyboard != nullptr ? &keyboard->ok : nullptr, kOKButtonClickX, kOKButtonClickY)) {
            run.log = "the progress window never took the keyboard " + log();
            EndProgram();
            return run;
          }
        }
      }
      usleep(10000);
    }
    run.log = log();
    EndProgram();  // one that has not ended by now is ended, so that the next run starts alone
    return run;
  }
  void EndProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::unique_ptr<KestruneTest::XvfbServer> server_;
  std::unique_ptr<XWindows> windows_;
  std::unique_ptr<KestruneTest::XUser> user_;
  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(WindowedSheetsTest, TheProposedFolderConfirmedInTheSheetIsInstalledInto) {
  MakeSample();
  const Run run = InstallThroughTheSheets();
  ASSERT_EQ(run.code, 0) << run.log;
  EXPECT_TRUE(run.pressedOK);
  EXPECT_FALSE(run.endedBeforeIt);
  EXPECT_NE(run.log.find("\nThe sample product was installed.\nInstall succeeded.\n"), std::string::npos) << run.log;
  EXPECT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", root_ + "/apps/Sample Product"},
                       false, "check")),
            0)
      << ReadText(root_ + "/check.out") << ReadText(root_ + "/check.err");
}

TEST_F(WindowedSheetsTest, AFailedInstallShowsItsResultInTheErrorSheetAndEndsOnItsButton) {
  // A file where the product's folder goes: the install cannot make its folders and fails.
  std::ofstream(root_ + "/apps/Sample Product") << "in the way";
  MakeSample();
  const Run run = InstallThroughTheSheets();
  EXPECT_TRUE(run.sawResult) << run.log;
  EXPECT_FALSE(run.endedBeforeIt);
  EXPECT_EQ(run.code, 1) << run.log;
  EXPECT_NE(run.log.find("Install failed.\n"), std::string::npos) << run.log;
}

TEST_F(WindowedSheetsTest, AnotherUserConfirmsTheProposedFolderAndInstallsFromAReadOnlyMedium) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  MakeSample();
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  const Run run = InstallThroughTheSheets(&other);
  ASSERT_EQ(run.code, 0) << run.log;
  EXPECT_TRUE(run.pressedOK);
  EXPECT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", other.User() + "/apps/Sample Product"},
                       false, "check")),
            0)
      << ReadText(root_ + "/check.out");
}

// A person without a mouse: the install-path sheet takes the keyboard when it appears and Return
// confirms its proposal; the progress window takes the keyboard from the main window below it, and at
// the end of the run its OK is pressed by each key that presses a window's only button, or by the
// close box's key (on a bare server Alt+F4 is the installer's own; under a window manager it is the
// manager's).
TEST_F(WindowedSheetsTest, AKeyboardOnlyInstallGoesFromThePathSheetThroughTheProgressWindowToOK) {
  MakeSample();
  const struct Case {
    const char* name;
    std::vector<Key> ok;
  } cases[] = {
      {"Return", {{"Return"}}},
      {"Escape", {{"Escape"}}},
      {"Tab and Space", {{"Tab"}, {"space"}}},
      {"Tab and Return", {{"Tab"}, {"Return"}}},
      {"Alt+F4", {{"F4", "Alt_L"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/apps/Sample Product");
    KeyboardOnly keys;
    keys.pathSheet = {{"Return"}};
    keys.ok = c.ok;
    const Run run = InstallThroughTheSheets(nullptr, &keys);
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(run.pressedOK) << run.log;
    EXPECT_FALSE(run.endedBeforeIt);
    EXPECT_NE(run.log.find("\nInstall succeeded.\n"), std::string::npos) << run.log;
    EXPECT_TRUE(fs::exists(root_ + "/apps/Sample Product/Data.VKA"));
  }
}

// Cancel in the disc request is the person's cancel, as Cancel in the install-path sheet is: the
// run ends cancelled (exit 2, "Install cancelled.") with no error sheet and nothing installed. Escape
// and the close box (Alt+F4: the installer's own on a bare server, the window manager's under one) do
// what Cancel does.
TEST_F(WindowedSheetsTest, CancelInTheDiscRequestEndsTheRunCancelled) {
  MakeSample();
  // The product's installer data lies on a second disc that nobody inserts.
  const std::string productData = TestSupport::WriteSampleProductData(
      root_ + "/ProductData.xml", root_ + "/apps/", "MacOS_InstallerData Sample Disc 2:SAMPLE_DISC_2:Disc2.VKA\n");
  const struct Case {
    const char* name;
    std::vector<Key> keys;  // none: a click on Cancel
  } cases[] = {{"click", {}}, {"escape", {{"Escape"}}}, {"alt-f4", {{"F4", "Alt_L"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("disc-") + c.name;
    pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--externalproductdataxml", productData},
                 true, name);
    XWindows::Mapped dialog;
    ASSERT_TRUE(NextDrawnWindow(
        [](const XWindows::Mapped& w) { return w.width == kDiscDialogWidth && w.height == kDiscDialogHeight; }, &dialog))
        << Output(name);
    Shoot(dialog, "WindowedEnds-disc-request");
    ASSERT_TRUE(Answer(dialog.id, c.keys.empty() ? nullptr : &c.keys, 310 + 45, 96 + 12)) << Output(name);
    EXPECT_EQ(WaitForTheProgram(), 2) << Output(name);
    EndProgram();
    const std::string output = Output(name);
    EXPECT_NE(output.find("Install cancelled.\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Install failed."), std::string::npos) << output;
    XWindows::Mapped w;
    while (windows_->NextMapped(0, &w)) EXPECT_FALSE(w.width == kErrorSheetWidth && w.height == kErrorSheetHeight);
    EXPECT_FALSE(fs::exists(root_ + "/apps/Sample Product"));
  }
}

// A patch whose game is not found asks for it: Cancel on that question, or on the find-game sheet that
// Browse opens, is the person's cancel. The run ends cancelled (exit 2, "Install cancelled."), with no
// error sheet telling that something broke.
TEST_F(WindowedSheetsTest, CancelOnTheGameNotFoundQuestionOrTheFindGameSheetEndsTheRunCancelled) {
  MakeSample();
  std::ofstream(root_ + "/patch.cmd") << "a patch of a game that is not here\n";
  const struct Case {
    const char* name;
    std::vector<Key> question;   // the keys that answer the question
    std::vector<Key> findSheet;  // the keys that answer the find-game sheet (none: it is not opened)
  } cases[] = {{"question", {{"Escape"}}, {}}, {"find-game-sheet", {{"Return"}}, {{"Escape"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("game-search-") + c.name;
    pid_ = Start(KESTRUNE_INSTALLER_PROGRAM,
                 {"--path", root_ + "/sample/medium/", "--externalpatchcmd", root_ + "/patch.cmd"}, true, name);
    XWindows::Mapped question;
    // The question is the error sheet in its classic form (575 x 203).
    ASSERT_TRUE(NextDrawnWindow(
        [](const XWindows::Mapped& w) { return w.width == kErrorSheetWidth && w.height == kClassicSheetHeight; },
        &question))
        << Output(name);
    Shoot(question, std::string("WindowedEnds-game-not-found-") + c.name);
    ASSERT_TRUE(PressKeys(question.id, c.question)) << Output(name);
    if (!c.findSheet.empty()) {
      XWindows::Mapped sheet;
      ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kPathSheetWidth; }, &sheet))
          << Output(name);
      Shoot(sheet, "WindowedEnds-find-game-sheet");
      ASSERT_TRUE(PressKeys(sheet.id, c.findSheet)) << Output(name);
    }
    // The program ends by itself; an error sheet that comes instead fails the case at once.
    bool sheetCame = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!TestSupport::HasEnded(pid_) && !sheetCame && std::chrono::steady_clock::now() < deadline) {
      XWindows::Mapped w;
      // The main window came before the question; a window of the sheet's width now is the error sheet.
      sheetCame = windows_->NextMapped(20, &w) && w.width == kErrorSheetWidth;
    }
    EXPECT_FALSE(sheetCame) << Output(name);
    EXPECT_EQ(sheetCame ? -1 : WaitForTheProgram(), 2) << Output(name);
    EndProgram();
    const std::string output = Output(name);
    EXPECT_NE(output.find("Install cancelled.\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Install failed."), std::string::npos) << output;
  }
}

// A patch whose game is found with Browse and the find-game sheet, and whose patch then cannot start:
// the error sheet that tells it stands over the main window (the question before it had the classic
// sheet's height), as every sheet does, also under a window manager.
TEST_F(WindowedSheetsTest, TheErrorSheetAfterTheGameSearchStandsOverTheMainWindow) {
  MakeSample();
  std::ofstream(root_ + "/patch.cmd") << "a patch that cannot be compiled\n";
  // The game's folder, where the find-game sheet starts: the product's folder in its base install
  // location.
  fs::create_directories(root_ + "/apps/Sample Product/Lands of Farreach.app");
  const std::string productData = TestSupport::WriteSampleProductData(root_ + "/ProductData.xml", root_ + "/apps/");
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM,
               {"--path", root_ + "/sample/medium/", "--externalpatchcmd", root_ + "/patch.cmd",
                "--externalproductdataxml", productData},
               true, "found");
  XWindows::Mapped main, question, sheet, error;
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kErrorSheetWidth; }, &main)) << Log("found");
  ASSERT_TRUE(NextDrawnWindow(
      [](const XWindows::Mapped& w) { return w.width == kErrorSheetWidth && w.height == kClassicSheetHeight; }, &question))
      << Log("found");
  ASSERT_TRUE(PressKeys(question.id, {{"Return"}})) << Log("found");  // Browse...
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kPathSheetWidth; }, &sheet)) << Log("found");
  Shoot(sheet, "WindowedEnds-find-game-sheet-found");
  ASSERT_TRUE(PressKeys(sheet.id, {{"Return"}})) << Log("found");  // Select
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kErrorSheetWidth; }, &error))
      << Log("found");
  // Where a person sees the sheet: its top-left corner against the main window's, once placed.
  int mainX = 0, mainY = 0, errorX = 0, errorY = 0, errorWidth = 0, errorHeight = 0;
  usleep(300000);
  ASSERT_TRUE(user_->Position(main.id, &mainX, &mainY) && user_->Position(error.id, &errorX, &errorY) &&
              user_->Size(error.id, &errorWidth, &errorHeight));
  Shoot(error, "WindowedEnds-error-after-game-search");
  EXPECT_EQ(errorHeight, kErrorSheetHeight);
  EXPECT_LE(std::abs(errorX - mainX), 4) << "main at " << mainX << "," << mainY << ", sheet at " << errorX << "," << errorY;
  // Over the main window's content, the frame's title bar taken into account.
  EXPECT_LE(std::abs(errorY - mainY), 16) << "main at " << mainX << "," << mainY << ", sheet at " << errorX << ","
                                          << errorY;
  ASSERT_TRUE(PressKeys(error.id, {{"Return"}})) << Log("found");
  EXPECT_EQ(WaitForTheProgram(), 1) << Log("found");
}

// Installing again over an install: the warning lists what is there already. Every line of it can be
// read in the sheet: the list shows them all, or a scroll bar says that more follow.
TEST_F(WindowedSheetsTest, TheReinstallWarningShowsThatMoreLinesFollow) {
  // The list's drawing hands work to GLib's thread pool, whose futex-based locks the thread sanitizer
  // does not see.
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "GLib's worker threads are not instrumented";
  MakeSample();
  const std::string game = root_ + "/apps/game";
  ASSERT_EQ(Wait(Start(KESTRUNE_INSTALLER_PROGRAM,
                       {"--path", root_ + "/sample/medium/", "--errors", root_ + "/first.log", "--destination", game},
                       false, "first")),
            0)
      << Log("first");
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--destination", game}, true, "again");
  XWindows::Mapped main, warning;
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kErrorSheetWidth; }, &main)) << Log("again");
  ASSERT_TRUE(NextDrawnWindow([&main](const XWindows::Mapped& w) { return w.width == kErrorSheetWidth && w.id != main.id; },
                              &warning))
      << Log("again");
  // The list (30..545, 72..272) holds more lines than it shows: its scroll bar stands at its right
  // edge (a darker slider on the list's light background), with the pointer away from the sheet.
  user_->PointAway();
  std::vector<uint32_t> pixels;
  bool scrollBar = false;
  for (int look = 0; look < 200 && !scrollBar; ++look) {
    usleep(10000);
    if (!windows_->Pixels(warning, &pixels)) continue;
    for (int y = 76; y < 268 && !scrollBar; ++y) {
      const uint32_t pixel = pixels[static_cast<size_t>(y) * warning.width + 538];
      scrollBar = ((pixel >> 8) & 0xFF) < 0xB0;
    }
  }
  Shoot(warning, "WindowedEnds-reinstall-warning");
  EXPECT_TRUE(scrollBar) << "no sign that more lines follow";
  ASSERT_TRUE(PressKeys(warning.id, {{"Escape"}}));
  EXPECT_EQ(WaitForTheProgram(), 2) << Log("again");
}

// A product with patch notes: the progress window comes up at once and its notes page fills the page's
// box once loaded; the window keeps the skin's size whatever the page's length, and the page scrolls
// inside its box under the mouse wheel. OK ends the run.
TEST_F(WindowedSheetsTest, TheNotesPageShowsWithTheProgressWindowAndScrollsInsideItsBox) {
  // The web engine's threads are not instrumented.
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "the web engine's threads are not instrumented";
  const WithoutLeakChecks withoutLeakChecks;
  MakeSample();
  // 40 lines of 20 pixels, green and blue by turns: twice as tall as the page's box.
  std::string page = "<html><body style='margin:0'>";
  for (int line = 0; line < 40; ++line) {
    page += std::string("<div style='height:20px;margin:0;background:") + (line % 2 == 0 ? "#00c000" : "#0000c0") +
            "'>Line " + std::to_string(line) + "</div>";
  }
  page += "</body></html>";
  AddNotesPage(root_ + "/sample/medium/", page);
  const std::string productData = TestSupport::WriteSampleProductData(root_ + "/ProductData.xml", root_ + "/apps/");
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM,
               {"--path", root_ + "/sample/medium/", "--externalproductdataxml", productData, "--destination",
                root_ + "/apps/game"},
               true, "notes");
  // The page's box: 535 x 180 at (20, 20); a pixel of a line is green or blue.
  const auto pageShown = [](const std::vector<uint32_t>& pixels, const XWindows::Mapped& w, int x, int y) {
    const uint32_t pixel = pixels[static_cast<size_t>(y) * w.width + x];
    const int red = (pixel >> 16) & 0xFF, green = (pixel >> 8) & 0xFF, blue = pixel & 0xFF;
    return red < 0x40 && ((green > 0xA0 && blue < 0x40) || (blue > 0xA0 && green < 0x40));
  };
  // The main window comes first; the progress window is the next window of the skin's width.
  XWindows::Mapped main, progress;
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == 575; }, &main)) << Log("notes");
  ASSERT_TRUE(NextDrawnWindow([&main](const XWindows::Mapped& w) { return w.width == 575 && w.id != main.id; }, &progress))
      << Log("notes");
  // The window's first frame as a person sees it: the first picture that shows its controls (the
  // bar, empty or full, where the skin is dark), kept as a screenshot.
  std::vector<uint32_t> first;
  const auto drawn = [&progress](const std::vector<uint32_t>& pixels) {
    return ((pixels[static_cast<size_t>(253) * progress.width + 288] >> 16) & 0xFF) > 0x20;
  };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until && !(windows_->Pixels(progress, &first) && drawn(first));)
    usleep(2000);
  ASSERT_TRUE(!first.empty() && drawn(first)) << Log("notes");
  XWindows::WritePng(progress, first, std::string(KESTRUNE_SCREENS_DIR) + "/NotesPage-first-frame.png");
  // How soon the page is painted after the first frame is bench_progress_window's measure; here the
  // page must show in its box while the window is up.
  std::vector<uint32_t> shown = first;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !pageShown(shown, progress, 20 + 100, 20 + 10) && std::chrono::steady_clock::now() < until &&
       !TestSupport::HasEnded(pid_);) {
    usleep(5000);
    std::vector<uint32_t> now;
    if (windows_->Pixels(progress, &now) && now.size() == shown.size()) shown.swap(now);
  }
  EXPECT_TRUE(pageShown(shown, progress, 20 + 100, 20 + 10)) << "the page never showed in its box";
  EXPECT_EQ(progress.height, 340);
  // The run ends on OK; meanwhile the window keeps its size.
  std::vector<uint32_t> pixels;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < deadline && !TestSupport::HasEnded(pid_)) {
    ok = windows_->Pixels(progress, &pixels) && IsOKButton(pixels, progress);
    if (!ok) usleep(10000);
  }
  ASSERT_TRUE(ok) << Log("notes");
  int width = 0, height = 0;
  ASSERT_TRUE(user_->Size(progress.id, &width, &height));
  EXPECT_EQ(width, 575);
  EXPECT_EQ(height, 340);
  Shoot(progress, "NotesPage-at-the-end");
  // The wheel over the page moves its lines within the box: what the box shows changes.
  std::vector<uint32_t> before = pixels, after;
  user_->ScrollDownAt(progress.id, 20 + 260, 20 + 90, 5);
  bool moved = false;
  for (int look = 0; look < 200 && !moved; ++look) {
    usleep(10000);
    if (!windows_->Pixels(progress, &after)) continue;
    for (int y = 20; y < 200 && !moved; y += 4) {
      const size_t at = static_cast<size_t>(y) * progress.width + 20 + 100;
      moved = after[at] != before[at];
    }
  }
  EXPECT_TRUE(moved) << "the page did not scroll in its box";
  EXPECT_TRUE(pageShown(after, progress, 20 + 100, 20 + 170));
  Shoot(progress, "NotesPage-scrolled");
  ASSERT_TRUE(PressKeys(progress.id, {{"Return"}}));
  EXPECT_EQ(WaitForTheProgram(), 0) << Log("notes");
}

// A product with patch notes, and a stop pressed as soon as the run's windows come up, while its notes
// page still loads: Escape, or the close box's key (the installer's own on a bare server, the window
// manager's under one), on whichever window of the run has the keyboard then. The stop is taken: the
// run ends stopped (exit 2), on the OK that Cancel turned into with its install rolled back, or, when
// the install had not begun yet, at once; nothing is left in the destination.
TEST_F(WindowedSheetsTest, AStopPressedWhileTheNotesPageLoadsIsTaken) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "the web engine's threads are not instrumented";
  const WithoutLeakChecks withoutLeakChecks;
  ASSERT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--payload", root_ + "/payload", "64", "stored"}, false, "make")), 0);
  const std::string medium = root_ + "/payload/medium/";
  AddNotesPage(medium, "<html><body style='margin:0;background:#00c000'><p>Notes</p></body></html>");
  const struct Case {
    const char* name;
    Key key;
  } cases[] = {{"escape", {"Escape"}}, {"alt-f4", {"F4", "Alt_L"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("notes-stop-") + c.name, destination = root_ + "/apps/Payload-" + c.name;
    pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", medium, "--destination", destination}, true, name);
    // The run's first window (the main window), drawn.
    std::vector<XWindows::Mapped> windows(1);
    ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == 575; }, &windows[0])) << Log(name);
    const auto more = [&] {
      XWindows::Mapped w;
      while (windows_->NextMapped(0, &w))
        if (w.width == 575) windows.push_back(w);
    };
    // The key goes where the keyboard is: under a window manager to the window that has it; on a bare
    // server to the window under the pointer, which a person brings into the window first.
    if (server_->HasWindowManager()) {
      user_->PointAway();
    } else {
      user_->PointInto(windows[0].id, 288, 170);
    }
    bool pressed = false;
    size_t upWhenPressed = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !pressed && std::chrono::steady_clock::now() < until && !TestSupport::HasEnded(pid_);) {
      more();
      for (const XWindows::Mapped& window : windows)
        pressed = pressed || !server_->HasWindowManager() || user_->HasKeyboard(window.id);
      if (!pressed) {
        usleep(2000);
        continue;
      }
      upWhenPressed = windows.size();
      user_->Press(c.key.name, c.key.modifier);
    }
    ASSERT_TRUE(pressed) << "no window of the run took the keyboard " << Log(name);
    // The run ends on OK (in the progress window, the next window of the skin's width when it was not
    // up yet), or by itself when it was stopped before its install began.
    XWindows::Mapped progress;
    std::vector<uint32_t> pixels;
    bool ok = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         !ok && std::chrono::steady_clock::now() < until && !TestSupport::HasEnded(pid_);) {
      more();
      for (const XWindows::Mapped& window : windows) {
        if (ok || window.id == windows[0].id || !windows_->Pixels(window, &pixels) || !IsOKButton(pixels, window)) continue;
        ok = true;
        progress = window;
      }
      if (!ok) usleep(10000);
    }
    if (ok) {
      Shoot(progress, "NotesPage-stopped-" + std::string(c.name));
      ASSERT_TRUE(PressKeys(progress.id, {{"Return"}})) << Log(name);
    }
    EXPECT_EQ(WaitForTheProgram(), 2) << "pressed with " << upWhenPressed << " window(s) of the run up " << Log(name);
    EndProgram();
    const std::string output = Output(name);
    if (ok) {
      EXPECT_NE(output.find("\nThe install was stopped. Nothing of it was left.\n"), std::string::npos) << Log(name);
    } else {
      EXPECT_NE(output.find("Install stopped.\n"), std::string::npos) << Log(name);
    }
    EXPECT_EQ(output.find("Install succeeded."), std::string::npos) << Log(name);
    std::error_code ignored;
    EXPECT_TRUE(!fs::exists(destination) || fs::is_empty(destination, ignored));
  }
}

// Stop pressed while the install runs: the window says that the install was stopped and that nothing
// of it was left, its title no longer gives the percentage reached, OK ends the run stopped (exit 2),
// and the destination holds nothing.
TEST_F(WindowedSheetsTest, StopSaysNothingWasLeftAndTheTitleLosesItsPercentage) {
  ASSERT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--payload", root_ + "/payload", "64", "stored"}, false, "make")), 0);
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/payload/medium/", "--destination", root_ + "/apps/Payload"},
               true, "stopped");
  // The progress window is the one whose title shows the percentage; the program is held still while
  // the pointer goes to Stop and presses it, so the click lands while the install still runs.
  std::vector<XWindows::Mapped> windows;
  XWindows::Mapped progress;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (progress.id == 0 && std::chrono::steady_clock::now() < deadline && !TestSupport::HasEnded(pid_)) {
    XWindows::Mapped w;
    while (windows_->NextMapped(0, &w)) windows.push_back(w);
    for (const XWindows::Mapped& window : windows)
      if (windows_->Title(window).find("% - ") != std::string::npos) progress = window;
    usleep(2000);
  }
  ASSERT_NE(progress.id, 0u) << Output("stopped");
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  Shoot(progress, "WindowedEnds-before-stop");
  user_->ClickAt(progress.id, kOKButtonClickX, kOKButtonClickY);
  ASSERT_EQ(kill(pid_, SIGCONT), 0);
  // The run ends on the OK that Stop turned into.
  bool ended = false;
  std::vector<uint32_t> pixels;
  while (!ended && std::chrono::steady_clock::now() < deadline + std::chrono::minutes(1) && !TestSupport::HasEnded(pid_)) {
    ended = windows_->Pixels(progress, &pixels) && IsOKButton(pixels, progress) &&
            Output("stopped").find("Nothing of it was left") != std::string::npos;
    if (!ended) usleep(10000);
  }
  ASSERT_TRUE(ended) << Output("stopped");
  // Under load the new title was seen to reach the server a moment after the frame that shows OK: it
  // is waited for, five seconds at most.
  std::string title = windows_->Title(progress);
  for (int i = 0; i < 500 && title.find('%') != std::string::npos; ++i) {
    usleep(10000);
    title = windows_->Title(progress);
  }
  EXPECT_EQ(title.find('%'), std::string::npos) << title;
  EXPECT_NE(title.find("Sample Product"), std::string::npos) << title;
  Shoot(progress, "WindowedEnds-stopped");
  user_->ClickAt(progress.id, kOKButtonClickX, kOKButtonClickY);
  EXPECT_EQ(WaitForTheProgram(), 2) << Output("stopped");
  EXPECT_NE(Output("stopped").find("\nThe install was stopped. Nothing of it was left.\n"),
            std::string::npos)
      << Output("stopped");
  std::error_code ignored;
  EXPECT_TRUE(!fs::exists(root_ + "/apps/Payload") || fs::is_empty(root_ + "/apps/Payload", ignored));
}

// A second installer of the product started while the first waits in its install-path sheet wakes it
// and says that the first (its process id) runs and that it did nothing (exit 1); the first goes on.
TEST_F(WindowedSheetsTest, ASecondInstanceSaysTheRunningOneGoesOnAndItDidNothing) {
  MakeSample();
  const std::string productData = TestSupport::WriteSampleProductData(root_ + "/ProductData.xml", root_ + "/apps/");
  const std::vector<std::string> arguments = {"--path", root_ + "/sample/medium/", "--externalproductdataxml", productData};
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, arguments, true, "first");
  XWindows::Mapped sheet;
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kPathSheetWidth; }, &sheet))
      << Output("first");
  EXPECT_EQ(Wait(Start(KESTRUNE_INSTALLER_PROGRAM, arguments, true, "second")), 1) << Output("second");
  const std::string output = Output("second");
  EXPECT_NE(output.find("Another install of this product is running (process " + std::to_string(pid_) +
                        "); this one did nothing.\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Install failed."), std::string::npos) << output;
  EXPECT_FALSE(TestSupport::HasEnded(pid_));
}

// Start-up failures before the medium's texts are read are told in the installer's own words, in the
// error sheet (answered on its button) and in the message log, never as their keys: a temporary data
// folder that cannot be made (its parent open to others) and a damaged signature key in the bundle.
TEST_F(WindowedSheetsTest, StartUpFailuresAreToldInWords) {
  MakeSample();
  // A bundle of the installer's own, whose resources can be changed.
  const fs::path bundle = fs::path(KESTRUNE_INSTALLER_PROGRAM).parent_path().parent_path().parent_path();
  fs::copy(bundle, root_ + "/Kestrune.app", fs::copy_options::recursive);
  const std::string copy = root_ + "/Kestrune.app/Contents/MacOS/installer";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string told;
  };
  const std::string key = root_ + "/Kestrune.app/Contents/Resources/ArchiveSignatureKey.txt";
  const std::string state = root_ + "/home/state/Kestrune Installer";
  const std::vector<Case> cases = {
      {"temporary-folder",
       [&] {
         fs::create_directories(state);
         chmod(state.c_str(), 0755);
       },
       "The folder \"Kestrune Installer Temporary Data\" could not be created in the folder \"" + state +
           "\": other users may enter it. If this problem persists"},
      {"damaged-key", [&] { std::ofstream(key) << "not/a key\n"; },
       "The file \"" + key + "\" is damaged. If this problem persists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    fs::remove(key);
    c.damage();
    const std::string& told = c.told;
    pid_ = Start(copy, {"--path", root_ + "/sample/medium/", "--destination", root_ + "/apps/game"}, true, c.name);
    std::vector<uint32_t> seen;
    EXPECT_TRUE(AnswerTheErrorSheet(std::string("WindowedEnds-startup-") + c.name, &seen)) << Output(c.name);
    // Its OK is the skin's green OK, as on the other one-button sheets.
    XWindows::Mapped shape;
    shape.width = kErrorSheetWidth;
    shape.height = kErrorSheetHeight;
    EXPECT_TRUE(KestruneTest::IsGreenButtonAt(seen, shape, 449, 290));
    EXPECT_EQ(WaitForTheProgram(), 1) << Output(c.name);
    for (const bool windowed : {true, false}) {
      const std::string log = root_ + "/" + c.name + (windowed ? "-windowed.log" : "-headless.log");
      EXPECT_EQ(Wait(Start(copy, {"--path", root_ + "/sample/medium/", "--errors", log, "--destination", root_ + "/apps/game"},
                           windowed, c.name)),
                1);
      const std::string messages = ReadText(log);
      EXPECT_NE(messages.find(told), std::string::npos) << messages;
      EXPECT_EQ(messages.find('<'), std::string::npos) << messages;
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/apps/game"));
}

// A destination the user cannot write: the error names the folder chosen and the system's reason, in
// the error sheet and the message log, and not a temporary name below it.
TEST_F(WindowedSheetsTest, ADestinationTheUserCannotWriteIsNamedWithTheReason) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  MakeSample();
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  // The other user's root-owned scratch folder: it may read it, not write in it.
  const std::string destination = other.Root() + "/game";
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--destination", destination}, true, "refused", &other);
  EXPECT_TRUE(AnswerTheErrorSheet("WindowedEnds-destination-refused")) << Log("refused");
  EXPECT_EQ(WaitForTheProgram(), 1) << Log("refused");
  const std::string log = other.User() + "/refused.log";
  EXPECT_EQ(Wait(Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", other.Medium(), "--errors", log, "--destination", destination},
                       true, "refused-log", &other)),
            1);
  const std::string messages = ReadText(log);
  EXPECT_NE(messages.find("The folder \"game\" could not be created in the folder \"" + other.Root() +
                          "\": Permission denied."),
            std::string::npos)
      << messages;
  EXPECT_EQ(messages.find(".temp"), std::string::npos) << messages;
  EXPECT_FALSE(fs::exists(destination));
}

// The lines of text a person sees in a rectangle of a window's picture: the bands of rows that hold
// ink (a pixel far from the background there), top to bottom.
struct InkLine {
  int top = 0, bottom = 0;  // rows, inclusive
};
struct InkArea {
  int left, top, right, bottom;  // the rectangle, right and bottom excluded
  uint32_t background;
  bool Ink(const std::vector<uint32_t>& pixels, const XWindows::Mapped& w, int x, int y) const {
    const uint32_t pixel = pixels[static_cast<size_t>(y) * w.width + x];
    int far = 0;
    for (int shift : {0, 8, 16}) far = std::max(far, std::abs(static_cast<int>((pixel >> shift) & 0xFF) -
                                                               static_cast<int>((background >> shift) & 0xFF)));
    return far > 0x60;
  }
  std::vector<InkLine> Lines(const std::vector<uint32_t>& pixels, const XWindows::Mapped& w) const {
    std::vector<InkLine> lines;
    bool open = false;
    for (int y = top; y < bottom; ++y) {
      bool ink = false;
      for (int x = left; x < right && !ink; ++x) ink = Ink(pixels, w, x, y);
      if (ink && !open) lines.push_back(InkLine{y, y});
      if (ink) lines.back().bottom = y;
      open = ink;
    }
    return lines;
  }
  // The line's first glyph is a quotation mark: the first stroke from the left (its columns of ink one
  // beside the other) holds ink only in the upper half of the line, where a letter's or a slash's
  // stroke reaches down to the line's foot.
  bool BeginsWithAQuote(const std::vector<uint32_t>& pixels, const XWindows::Mapped& w, const InkLine& line) const {
    const auto column = [&](int x, int* lowest) {
      bool ink = false;
      for (int y = line.top; y <= line.bottom; ++y)
        if (Ink(pixels, w, x, y)) {
          ink = true;
          *lowest = std::max(*lowest, y);
        }
      return ink;
    };
    int lowest = -1, x = left;
    while (x < right && !column(x, &lowest)) ++x;
    while (x < right && column(x, &lowest)) ++x;
    return lowest >= 0 && lowest < line.top + (line.bottom - line.top + 1) / 2;
  }
};

// A folder's name without a place to break of its own, of the length given (a length that fills most
// of a line of a sheet); in lower case only where a person types it.
std::string LongName(size_t length, bool lowerCase) {
  std::string made = "Kestrune" + std::to_string(getpid());
  for (const char* word = "AFolderWhoseNameFillsMostOfALineOfTheSheetsMessageAndHasNoPlaceToBreakInside";
       made.size() < length; ++word)
    made += *word != '\0' ? *word : 'X';
  made.resize(length);
  if (lowerCase)
    for (char& c : made) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return made;
}

// Folders the test makes at the file system's root, removed at its end whatever happens.
struct RootFolders {
  std::vector<std::string> made;
  ~RootFolders() {
    std::error_code ignored;
    for (const std::string& folder : made) fs::remove_all(folder, ignored);
  }
};

// A message that quotes a long path: the path breaks at its separators, never right after its
// opening '"/', which would leave the quote and the first slash alone at the end of a line; a path
// longer than the line breaks inside it. A destination in a folder of a long name at the file system's
// root, which every user may write in, is refused with the folder quoted in the error sheet's list: the
// path's opening quote begins the second line, and a path longer than a line goes on to a third one
// that begins inside it.
TEST_F(WindowedSheetsTest, AQuotedPathBreaksAtItsSeparatorsNeverAfterItsOpeningQuote) {
  MakeSample();
  const auto name = [](size_t length) { return LongName(length, false); };
  RootFolders folders;
  struct Case {
    const char* shot;
    std::vector<std::string> names;  // the refused folder's path from the root, each folder's name
    size_t lines;                    // at least
  };
  const Case cases[] = {
      {"QuotedPath-error-sheet", {name(50)}, 2},
      {"QuotedPath-error-sheet-longer-than-a-line", {name(50), name(40)}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    std::string refused;
    for (const std::string& folder : c.names) {
      refused += "/" + folder;
      ASSERT_EQ(mkdir(refused.c_str(), 0755), 0) << refused;
      if (refused.size() == folder.size() + 1) folders.made.push_back(refused);
    }
    ASSERT_EQ(chmod(refused.c_str(), 0777), 0);
    pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--destination", refused + "/game"},
                 true, c.shot);
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(AnswerTheErrorSheet(c.shot, &pixels)) << Log(c.shot);
    EXPECT_EQ(WaitForTheProgram(), 1) << Log(c.shot);
    XWindows::Mapped sheet;
    sheet.width = kErrorSheetWidth;
    sheet.height = kErrorSheetHeight;
    // The list's text, left of its scroll bar.
    const InkArea area{30, 72, 528, 272, kListBackground};
    const std::vector<InkLine> lines = area.Lines(pixels, sheet);
    ASSERT_GE(lines.size(), c.lines);
    EXPECT_TRUE(area.BeginsWithAQuote(pixels, sheet, lines[1])) << "the second line does not begin with the path";
    for (size_t line = 2; line < lines.size(); ++line)
      EXPECT_FALSE(area.BeginsWithAQuote(pixels, sheet, lines[line])) << "line " << line + 1;
    std::error_code ignored;
    fs::remove_all(folders.made.back(), ignored);
  }
}

// The install-path sheet's message quotes a refused folder the person chose: a folder of a long name
// at the root, which every user may write in, typed into the folder chooser that Select Folder opens.
// The sheet's message then begins its second line with the path's opening quote.
TEST_F(WindowedSheetsTest, TheInstallPathSheetsMessageBreaksAQuotedPathAtItsSeparators) {
  // The message's drawing hands work to GLib's thread pool, whose futex-based locks the thread sanitizer
  // does not see.
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "GLib's worker threads are not instrumented";
  MakeSample();
  RootFolders folders;
  const std::string refused = "/" + LongName(74, true);
  ASSERT_EQ(mkdir(refused.c_str(), 0777), 0) << refused;
  folders.made.push_back(refused);
  ASSERT_EQ(chmod(refused.c_str(), 0777), 0);
  const std::string productData = TestSupport::WriteSampleProductData(root_ + "/ProductData.xml", root_ + "/apps/");
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--externalproductdataxml", productData},
               true, "chosen");
  XWindows::Mapped sheet;
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kPathSheetWidth; }, &sheet))
      << Log("chosen");
  ASSERT_TRUE(ChooseFolderInTheSheet(sheet, refused, "QuotedPath-folder-chooser")) << Log("chosen");
  // The sheet takes the folder chosen (its path view, and so its height, changes); its message field
  // (20, 14), 520 x 36, on the sheet's background, tells the refusal.
  std::vector<uint32_t> pixels;
  std::vector<InkLine> lines;
  InkArea area{20, 14, 540, 50, 0};
  for (int look = 0; look < 500 && lines.size() < 2; ++look) {
    usleep(10000);
    if (!user_->Size(sheet.id, &sheet.width, &sheet.height) || !windows_->Pixels(sheet, &pixels)) continue;
    area.background = pixels[static_cast<size_t>(8) * sheet.width + 8];
    lines = area.Lines(pixels, sheet);
  }
  Shoot(sheet, "QuotedPath-install-path-sheet");
  ASSERT_GE(lines.size(), 2u) << Log("chosen");
  EXPECT_TRUE(area.BeginsWithAQuote(pixels, sheet, lines[1])) << "the second line does not begin with the path";
  ASSERT_TRUE(PressKeys(sheet.id, {{"Escape"}}));
  EXPECT_EQ(WaitForTheProgram(), 2) << Log("chosen");
}

// A folder that is a mount point (a tmpfs of the test's), chosen in the folder chooser that Select
// Folder opens: the path view shows the mount point as the volume with the product's folder below it,
// fewer rows than the proposed folder had, and the sheet keeps its size and its place within the main
// window, its buttons at its bottom as before.
TEST_F(WindowedSheetsTest, AMountPointChosenInTheInstallPathSheetKeepsTheSheetsSize) {
  // The folder chooser hands work to GLib's thread pool, whose futex-based locks the thread sanitizer
  // does not see.
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "GLib's worker threads are not instrumented";
  MakeSample();
  const std::string volume = root_ + "/volume";
  OtherDevice device(volume, "64m");
  if (!device.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The proposed folder lies deeper: its path shows more rows than the mount point's two.
  fs::create_directories(root_ + "/apps/games/installed");
  const std::string productData =
      TestSupport::WriteSampleProductData(root_ + "/ProductData.xml", root_ + "/apps/games/installed/");
  pid_ = Start(KESTRUNE_INSTALLER_PROGRAM, {"--path", root_ + "/sample/medium/", "--externalproductdataxml", productData},
               true, "mounted");
  XWindows::Mapped main, sheet;
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == 575; }, &main)) << Log("mounted");
  ASSERT_TRUE(NextDrawnWindow([](const XWindows::Mapped& w) { return w.width == kPathSheetWidth; }, &sheet))
      << Log("mounted");
  // Where a person sees a window: its top-left corner on the screen and its size, once placed.
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };
  const auto placeOf = [this](unsigned long window, Place* place) {
    return user_->Position(window, &place->x, &place->y) && user_->Size(window, &place->width, &place->height);
  };
  usleep(300000);
  Place mainPlace, before;
  ASSERT_TRUE(placeOf(main.id, &mainPlace) && placeOf(sheet.id, &before));
  sheet.height = before.height;
  Shoot(sheet, "MountPoint-install-path-sheet-proposed");
  ASSERT_TRUE(ChooseFolderInTheSheet(sheet, volume, "MountPoint-folder-chooser")) << Log("mounted");
  // The sheet takes the folder once the chooser has gone (its message then reads the folder check's
  // for the new folder; the free space line changes to the tmpfs's).
  for (int look = 0; look < 300 && windows_->CountMapped() > 2; ++look) usleep(10000);
  usleep(500000);
  Place after;
  ASSERT_TRUE(placeOf(sheet.id, &after));
  sheet.width = after.width;
  sheet.height = after.height;
  std::vector<uint32_t> pixels;
  ASSERT_TRUE(windows_->Pixels(sheet, &pixels));
  Shoot(sheet, "MountPoint-install-path-sheet-chosen");
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
  EXPECT_EQ(after.y, before.y) << "the sheet moved";
  EXPECT_GE(after.y, mainPlace.y);
  EXPECT_LE(after.y + after.height, mainPlace.y + mainPlace.height)
      << "the sheet reaches " << after.y + after.height - (mainPlace.y + mainPlace.height) << " px past the main window";
  // Cancel (20, height - 42), 110 x 28, stands at the sheet's bottom: its face, not the background.
  const uint32_t background = pixels[static_cast<size_t>(8) * sheet.width + 8];
  bool face = false;
  for (int x = 30; x < 120 && !face; ++x)
    face = pixels[static_cast<size_t>(after.height - 42 + 14) * sheet.width + x] != background;
  EXPECT_TRUE(face) << "no button at the sheet's bottom";
  ASSERT_TRUE(PressKeys(sheet.id, {{"Escape"}}));
  EXPECT_EQ(WaitForTheProgram(), 2) << Log("mounted");
}

}  // namespace
