// The progress sheet on the recording backend: forms, bar moves, titles and percents, Stop and OK,
// the notes page's address, and launcher mode against the tests' launcher program on loopback.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/LauncherCommClient.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/ProgressSheet.h"
#include "FrontEnd/SkinButtonArt.h"
#include "Shared/CommChannel/Support/LauncherPeerProcess.h"
#include "Shared/SRegCompat/SRegCompat.h"

// Drives ProgressSheet without a display: a RecordingBackend takes the place of the window system,
// a skin loader serves blank pictures, and the process-wide localization, product data and engine
// supply the words and receive the stop requests. Those globals outlive a sheet, so the fixtures
// fill them before a test and put them back afterwards. The launcher fixture also connects the
// engine to a peer process, so that the same sheet calls can be judged by the messages the peer
// logs. One check starts this binary again as a child, because it needs a fresh process for each
// preference value.
extern char** environ;

using Kestrune::UI::Image;
using Kestrune::UI::RecordingBackend;

namespace {

// Blank skin pictures of the real pictures' sizes; every name asked for is written down.
class SheetSkin {
 public:
  SheetSkin() {
    const std::map<std::string, std::pair<int, int>> sizes = {
        {"main_backgnd.png", {575, 340}},   {"main_backgnd_patchnote.png", {575, 340}},
        {"progressbar.png", {400, 18}},     {"progressbar_empty.png", {400, 18}},
        {"btn_cancel_off.png", {96, 28}},   {"btn_cancel_over.png", {96, 28}},
        {"btn_ok_off.png", {96, 28}},       {"btn_ok_over.png", {96, 28}},
    };
    for (const auto& [name, size] : sizes) pictures_[name] = Image::Blank(size.first, size.second);
    // The loader captures this object, so it must be removed before the pictures go, which the
    // destructor does. A name outside the table gives a null picture rather than an error.
    SetSkinImageLoaderForTesting([this](const std::string& name) -> ButtonImage {
      auto it = pictures_.find(name);
      return it != pictures_.end() ? it->second : nullptr;
    });
  }
  ~SheetSkin() { SetSkinImageLoaderForTesting(nullptr); }
  // Returns the very picture the loader hands out, so a test can tell which one a button shows by
  // comparing pointers. An unknown name gives null.
  const Image* Get(const std::string& name) { return pictures_[name].get(); }

 private:
  std::map<std::string, ButtonImage> pictures_;
};

class ProgressSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetInstallerLocalization().Clear();
    GetInstallerLocalization().Define("PreparingToInstall", "Preparing to install...");
    GetInstallerProductData().Set("DisplayProductName", "Sample Product");
    GetInstallerProductData().Set("ProductLocaleCode", "enUS");
  }
  void TearDown() override {
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Revert();
    // The engine is shared by the whole process: a stop request left set here would still be there
    // in the next test.
    GetInstallerEngine().SetStopRequested(false);
  }
  // Built before the test body runs and destroyed after it, so the loader and the backend outlive
  // the sheets a test creates as locals.
  SheetSkin skin;
  RecordingBackend backend;
};

TEST_F(ProgressSheetTest, FirstShowChoosesTheFormAndALaterShowOnlyResets) {
  ProgressSheet sheet(&backend, nullptr);
  EXPECT_FALSE(sheet.IsShown());
  sheet.Show("/tmp/notes.html");
  ASSERT_TRUE(sheet.IsShown());
  EXPECT_TRUE(sheet.IsPageForm());
  EXPECT_EQ(sheet.CurrentWindow()->Title(), "Sample Product");
  EXPECT_TRUE(sheet.CurrentWindow()->IsVisible());
  EXPECT_EQ(sheet.Text(), "Preparing to install...");
  EXPECT_EQ(sheet.Bar()->minValue(), 0.0);
  EXPECT_EQ(sheet.Bar()->maxValue(), 1.0);
  EXPECT_EQ(sheet.StopButton()->CurrentImage(), skin.Get("btn_cancel_off.png"));
  // No key equivalent while the install works, so Return alone does not press Stop; WaitForOK is
  // what gives the button "\r".
  EXPECT_EQ(sheet.StopButton()->KeyEquivalent(), "");
  // The README names the button by the words of its pictures: Cancel, then OK.
  {
    std::ifstream in(std::string(KESTRUNE_TEST_SOURCE_DIR) + "/../README.md");
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Line breaks become spaces so that the sentence is found even where the README wraps it.
    for (char& c : readme)
      if (c == '\n') c = ' ';
    const std::string stop = SkinButtonArt::kButtons[1].labelKey, ok = SkinButtonArt::kButtons[0].labelKey;
    EXPECT_EQ(std::string(SkinButtonArt::kButtons[1].base), "btn_cancel");
    EXPECT_NE(readme.find("the current text and " + stop + ", which stops the install and turns into " + ok),
              std::string::npos);
  }

  // Moves the bar, the text and the visibility away from their first state, so the second Show
  // reveals which of them it resets: the first two, but not the third. Its empty page path also
  // shows that the form is not chosen again.
  sheet.UpdateBar(0.5f, "");
  sheet.SetMessage("file0001.bin");
  sheet.CurrentWindow()->SetVisible(false);
  sheet.Show("");  // the next patch of a chain
  EXPECT_TRUE(sheet.IsPageForm());
  EXPECT_EQ(sheet.Bar()->doubleValue(), 0.0);
  EXPECT_EQ(sheet.Text(), "Preparing to install...");
  EXPECT_FALSE(sheet.CurrentWindow()->IsVisible());  // visibility stays

  ProgressSheet plain(&backend, nullptr);
  plain.Show("");
  EXPECT_FALSE(plain.IsPageForm());
  EXPECT_EQ(plain.PageAddress(), "");
}

TEST_F(ProgressSheetTest, TheBarOnlyMovesForward) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  struct Step {
    float fraction;
    double bar;
  };
  // A lower or equal fraction leaves the bar where it is: 0.2 after 0.25 keeps 0.25. The long
  // value is 0.3f widened to double, as the bar gets the float unrounded.
  const Step steps[] = {{0.25f, 0.25}, {0.2f, 0.25}, {0.3f, 0.30000001192092896}, {0.3f, 0.30000001192092896}};
  for (const Step& step : steps) {
    sheet.UpdateBar(step.fraction, "");
    EXPECT_DOUBLE_EQ(sheet.Bar()->doubleValue(), step.bar) << step.fraction;
  }
}

TEST_F(ProgressSheetTest, PercentsAndBothTitleForms) {
  struct Case {
    float fraction;
    int32_t percent;
    const char* patch;
    const char* title;
  };
  // The percent goes to the nearest whole number, so 99.4 gives 99. An empty patch text drops the
  // last " - " part of the title along with the text.
  const Case cases[] = {
      {0.125f, 12, "", "12% - Sample Product"},  // an exact half rounds down
      {0.42f, 42, "1.2.3", "42% - Sample Product - 1.2.3"},
      {0.994f, 99, "", "99% - Sample Product"},
      {1.0f, 100, "2.0", "100% - Sample Product - 2.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressSheet::PercentOf(c.fraction), c.percent) << c.fraction;
    // A new sheet for each case, so that no title depends on a bar position reached earlier.
    ProgressSheet sheet(&backend, nullptr);
    sheet.Show("");
    sheet.UpdateBar(c.fraction, c.patch);
    EXPECT_EQ(sheet.CurrentWindow()->Title(), c.title);
  }
}

TEST_F(ProgressSheetTest, LongTitlesAreCutOnACharacterWithinTheirBuffer) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  // Each character takes two bytes, so a cut at an arbitrary byte could leave half of one at the
  // end.
  std::string patch;
  while (patch.size() < 2000) patch += "\xC3\xA9";
  sheet.UpdateBar(0.5f, patch);
  const std::string& title = sheet.CurrentWindow()->Title();
  EXPECT_LE(title.size(), ProgressSheet::kTitleBufferSize - 1);
  // MakeValidUtf8 would alter a title ending in half a character, so equality proves that the cut
  // fell between two characters.
  EXPECT_EQ(title, Kestrune::UI::MakeValidUtf8(title));
  EXPECT_EQ(title.rfind("50% - Sample Product - ", 0), 0u);
}

TEST_F(ProgressSheetTest, TextsAreShownAsValidUtf8) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, whose three bytes are EF BF BD.
  // The space after it also ends the hex escape in the literal.
  sheet.SetMessage("bad\xFF name");
  EXPECT_EQ(sheet.Text(), "bad\xEF\xBF\xBD name");
}

TEST_F(ProgressSheetTest, StopAsksTheEngineToStopAndOKEndsTheWait) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  // A click on a disabled button must return false and leave the engine alone.
  sheet.DisableStop();
  EXPECT_FALSE(sheet.StopButton()->PerformClick());
  EXPECT_FALSE(GetInstallerEngine().IsStopRequested());
  sheet.EnableStop();
  EXPECT_TRUE(sheet.StopButton()->PerformClick());
  EXPECT_TRUE(GetInstallerEngine().IsStopRequested());
  // Cleared so that the last check of this flag below can show that pressing OK does not ask for a
  // stop.
  GetInstallerEngine().SetStopRequested(false);

  sheet.ClickedOK();  // nothing pending: nothing happens
  Kestrune::Thread::Event event;
  Kestrune::Thread::CreateEvent(&event);
  // Disabled on purpose: the button must be enabled again by WaitForOK itself, or nobody could end
  // the wait.
  sheet.DisableStop();
  sheet.WaitForOK(&event);
  EXPECT_TRUE(sheet.IsOKButton());
  EXPECT_TRUE(sheet.StopButton()->isEnabled());
  EXPECT_EQ(sheet.StopButton()->KeyEquivalent(), "\r");
  EXPECT_EQ(sheet.StopButton()->CurrentImage(), skin.Get("btn_ok_off.png"));
  // A zero timeout only polls: null means the event is not signalled yet, and after the key press
  // the same call returns non-null.
  EXPECT_EQ(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
  // Return presses OK.
  EXPECT_TRUE(sheet.CurrentWindow()->HandleKey(Kestrune::UI::KeyInput{'\r', false}));
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
  EXPECT_FALSE(sheet.IsWaitingForOK());
  EXPECT_FALSE(GetInstallerEngine().IsStopRequested());
  // A second show keeps the OK button as it is.
  sheet.Show("");
  EXPECT_TRUE(sheet.IsOKButton());
  Kestrune::Thread::CloseEvent(&event);
}

// Destroying the sheet must signal the event, or a thread waiting for OK would never wake. The
// inner scope ends the sheet first, because it still holds the event's address until then.
TEST_F(ProgressSheetTest, ASheetThatGoesReleasesAPendingWait) {
  Kestrune::Thread::Event event;
  Kestrune::Thread::CreateEvent(&event);
  {
    ProgressSheet sheet(&backend, nullptr);
    sheet.Show("");
    sheet.WaitForOK(&event);
  }
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
  Kestrune::Thread::CloseEvent(&event);
}

TEST_F(ProgressSheetTest, NotesPageAddressEncodesThePath) {
  struct Case {
    const char* page;
    const char* address;
  };
  // The locale follows a '?', so a '?' or '#' inside the path has to be escaped or it would end
  // the path early. '%' becomes %25 for the same reason: left bare, it would start an escape.
  const Case cases[] = {
      {"/tmp/notes.html", "file:///tmp/notes.html?enUS"},
      {"/tmp/My Notes/#1?.html", "file:///tmp/My%20Notes/%231%3F.html?enUS"},
      {"\\tmp\\a b\\notes.html", "file:///tmp/a%20b/notes.html?enUS"},  // installer form
      {"/tmp/100%.html", "file:///tmp/100%25.html?enUS"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressSheet::NotesPageAddress(c.page, "enUS"), c.address) << c.page;
  // A relative path must come out absolute; only both ends are compared, since the middle depends
  // on the working directory.
  const std::string relative = ProgressSheet::NotesPageAddress("notes.html", "enUS");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(relative.rfind("file:///", 0), 0u);
  EXPECT_NE(relative.find("/notes.html?enUS"), std::string::npos);
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("/tmp/a b#.html");
  EXPECT_EQ(sheet.PageAddress(), "file:///tmp/a%20b%23.html?enUS");
}

TEST_F(ProgressSheetTest, TheSheetStandsOverTheMainWindowAndTogglesWithIt) {
  // Declared before the sheet, which is given its address, so that it is destroyed after it.
  Kestrune::UI::Window main(&backend, "main", 575, 340);
  main.SetVisible(true);
  ProgressSheet sheet(&backend, &main);
  sheet.Show("");
  EXPECT_TRUE(main.IsVisible());
  EXPECT_TRUE(sheet.CurrentWindow()->IsVisible());
  EXPECT_EQ(sheet.CurrentWindow()->Width(), 575);
  // Toggling moves both windows together, whereas Hide below takes away the sheet and leaves the
  // main window up.
  sheet.ToggleMainWindow();
  EXPECT_FALSE(main.IsVisible());
  EXPECT_FALSE(sheet.CurrentWindow()->IsVisible());
  sheet.ToggleMainWindow();
  EXPECT_TRUE(main.IsVisible());
  EXPECT_TRUE(sheet.CurrentWindow()->IsVisible());
  sheet.Hide();
  EXPECT_FALSE(sheet.CurrentWindow()->IsVisible());
  EXPECT_TRUE(main.IsVisible());
}

// --- Launcher mode.

class LauncherSheetTest : public ProgressSheetTest {
 protected:
  void SetUp() override {
    ProgressSheetTest::SetUp();
    launcher = std::make_unique<LauncherTest::LauncherPeer>(std::vector<std::string>{});
    ASSERT_NE(launcher->port(), 0);
    // The factory has to be in place before the channel is opened, as that is when the client is
    // made. A failed assertion here keeps the test body from running.
    SetCommClientFactory(&CreateLauncherCommClient);
    ASSERT_TRUE(GetInstallerEngine().OpenCommChannel(true, launcher->port(), false));
    ASSERT_TRUE(GetInstallerEngine().IsLauncherConnected());
  }
  void TearDown() override {
    // The order matters: the factory goes first so that the replacement client is not a launcher
    // client, and the connection is replaced before the peer at its other end is destroyed.
    SetCommClientFactory(nullptr);
    GetInstallerEngine().OpenCommChannel(true, 3, false);  // a client that never connects replaces it
    launcher.reset();
    ProgressSheetTest::TearDown();
  }
  // Copies the matching messages in the order of the peer's log. They arrive from another process,
  // so tests call this repeatedly inside WaitFor.
  std::vector<LauncherTest::LoggedMessage> OfType(unsigned type) {
    std::vector<LauncherTest::LoggedMessage> found;
    for (const LauncherTest::LoggedMessage& m : launcher->Messages())
      if (m.type == type) found.push_back(m);
    return found;
  }
  std::unique_ptr<LauncherTest::LauncherPeer> launcher;
};

TEST_F(LauncherSheetTest, OnlyMovesOfTheBarReachTheLauncher) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  sheet.UpdateBar(0.25f, "");
  sheet.UpdateBar(0.2f, "");
  sheet.UpdateBar(0.3f, "");
  sheet.UpdateBar(1.0f, "");
  // Four updates give three messages, because the step back to 0.2 is not sent. Had it been, it
  // would stand second, where 300000 is expected.
  ASSERT_TRUE(LauncherTest::WaitFor([&] { return OfType(0x8003).size() >= 3; }));
  const auto progress = OfType(0x8003);
  ASSERT_EQ(progress.size(), 3u);
  // The fraction is sent in millionths: 0.25 x 1000000 = 250000. The second parameter holds the
  // full 1000000.
  EXPECT_EQ(progress[0].params[0], 250000u);
  EXPECT_EQ(progress[1].params[0], 300000u);
  EXPECT_EQ(progress[2].params[0], 1000000u);
  EXPECT_EQ(progress[2].params[1], 1000000u);
}

TEST_F(LauncherSheetTest, WaitForOKTellsTheLauncherAndAnswersAtOnce) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  Kestrune::Thread::Event event;
  Kestrune::Thread::CreateEvent(&event);
  // With a launcher connected the event is signalled before WaitForOK returns, so no click on the
  // sheet is needed.
  sheet.WaitForOK(&event);
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
  EXPECT_FALSE(sheet.IsWaitingForOK());
  Kestrune::Thread::CloseEvent(&event);
  ASSERT_TRUE(LauncherTest::WaitFor([&] { return !OfType(0x8002).empty(); }));
}

TEST_F(LauncherSheetTest, TextsGoToTheLauncherToo) {
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  sheet.SetMessage("abc");
  ASSERT_TRUE(LauncherTest::WaitFor([&] { return !OfType(0x8004).empty(); }));
  // The payload is compared as hex text, with a zero byte ahead of the message.
  EXPECT_EQ(OfType(0x8004)[0].payload, "00" + LauncherTest::Hex("abc", true));
}

// The logging preference is read once per process: each value is checked in a child process of this
// binary with its own preference folder.
TEST_F(LauncherSheetTest, WindowHiddenUnlessTheLoggingBitIsSetChild) {
  // Only RunChild sets this variable. In an ordinary run the test skips, so it does not write to
  // the user's own preferences.
  const char* logging = getenv("KESTRUNE_SHEET_LOGGING");
  if (logging == nullptr) GTEST_SKIP() << "run by LauncherSheetTest.WindowHiddenUnlessTheLoggingBitIsSet";
  ASSERT_TRUE(SRegSaveDword("Kestrune Downloader", "Logging", 0, static_cast<uint32_t>(atoi(logging))));
  ProgressSheet sheet(&backend, nullptr);
  sheet.Show("");
  EXPECT_EQ(sheet.CurrentWindow()->IsVisible(), (atoi(logging) & 0x100) != 0);
}

// Returns the child's exit code, 0 when its test passed, or -1 if the folder, the start, a normal
// exit or the clean-up failed. A skipped test also exits with 0, so the logging variable must
// reach the child for the result to mean anything.
int RunChild(const std::string& logging) {
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/tmp/kestrune-sheet-XXXXXX";
  if (mkdtemp(folder) == nullptr) return -1;
  const std::string home = folder;
  std::vector<std::string> environment{"XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                       "HOME=" + home, "KESTRUNE_SHEET_LOGGING=" + logging};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The inherited values are dropped so that they cannot compete with the private folders set
    // above.
    if (text.rfind("XDG_", 0) == 0 || text.rfind("HOME=", 0) == 0) continue;
    environment.push_back(text);
  }
  // Holds pointers into the strings of environment, so it is filled only once that vector has
  // stopped growing; a reallocation would leave them dangling.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  // Names the child test alone; without the filter the child would run the parent test too and
  // start children without end.
  std::string filter = "--gtest_filter=LauncherSheetTest.WindowHiddenUnlessTheLoggingBitIsSetChild";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  int code = -1;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) == 0) {
    int status = 0;
    // A child killed by a signal has no exit code, so code stays -1 and the caller's check fails.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) code = WEXITSTATUS(status);
  }
  const std::string remove = "rm -rf '" + home + "'";
  if (system(remove.c_str()) != 0) return -1;
  return code;
}

TEST(LauncherSheet, WindowHiddenUnlessTheLoggingBitIsSet) {
  // 0x100 is 256, so 0 and 1 must hide the window while 256 and 257 show it. The value 1 proves
  // that a nonzero preference is not enough, and 257 that other bits do not matter.
  for (const char* logging : {"0", "1", "256", "257"}) EXPECT_EQ(RunChild(logging), 0) << logging;
}

}  // namespace
