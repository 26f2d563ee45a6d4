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
#include <cerrno>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Main/Support/XUser.h"
#include "Installer/Main/Support/XWindows.h"
#include "Support/OtherUser.h"
#include "Support/PrivateHome.h"
#include "Support/RunProgram.h"
#include "Support/SampleProductData.h"
#include "Support/XvfbServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using KestruneTest::XWindows;

// The sheets' layout: the install-path sheet is 560 wide with its buttons 42 above its bottom (Select
// Folder at x 250, 150 wide; Install at x 430, 110 wide); the skinned error sheet is 575 x 340 with
// its list's background at (30..545, 72..272) and its first button at (449, 290), 96 x 28.
constexpr int kPathSheetWidth = 560;
constexpr uint32_t kListBackground = 0xFFEDEDED;
// The progress window's Stop button, which turns into the green OK at the end of an attended run.
constexpr int kOKButtonX = 240, kOKButtonY = 284;
bool IsOKButton(const std::vector<uint32_t>& pixels, const KestruneTest::XWindows::Mapped& window) {
  const uint32_t pixel = pixels[static_cast<size_t>(kOKButtonY + 4) * window.width + kOKButtonX + 6];
  const int red = static_cast<int>((pixel >> 16) & 0xFF), green = static_cast<int>((pixel >> 8) & 0xFF);
  return green > red + 0x20;
}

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
  void MakeSample() { EXPECT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}, false, "make")), 0); }
  // The exit code (at most about two minutes; -1 when it did not end normally).
  static int Wait(pid_t pid) { return TestSupport::WaitForExit(pid, false); }
  // The next window mapped that the test accepts, once it has drawn itself (its picture is not of one
  // colour): a user clicks what the window shows. Waits up to a minute in all.
  bool NextDrawnWindow(const std::function<bool(const XWindows::Mapped&)>& accept, XWindows::Mapped* out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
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
          if (!Answer(window.id, keyboard != nullptr ? &keyboard->ok : nullptr, kOKButtonX + 48, kOKButtonY + 14)) {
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

}  // namespace
