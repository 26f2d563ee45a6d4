// The installer program on an X server (Xvfb started by the test): it runs windowed on the sample
// product, maps its main window showing the skin's background (the screenshot goes to the build
// tree's Screens/), installs and terminates; forced headless, or with a display nobody serves, it runs
// headless; without its skin it exits 1 before the engine thread, with no window. An unprivileged user
// runs it windowed from a root-owned read-only medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Installer/Main/Support/XWindows.h"
#include "Kestrune/Sys/Memory.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Platform/UI/Image.h"
#include "Support/OtherUser.h"
#include "Support/RunProgram.h"
#include "Support/XvfbServer.h"

extern char** environ;

namespace {

using KestruneTest::XWindows;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The skin's main background as the build packed it into the installer's bundle.
std::unique_ptr<Kestrune::UI::Image> SkinBackground() {
  const std::filesystem::path program = KESTRUNE_INSTALLER_PROGRAM;
  const std::string skin = (program.parent_path().parent_path() / "Resources" / "SkinUpdater.vka").string();
  ArchiveHandle archive = 0;
  if (!SFileOpenArchive(skin.c_str(), 0, 0, &archive)) return nullptr;
  void* data = nullptr;
  uint32_t size = 0;
  std::unique_ptr<Kestrune::UI::Image> image;
  if (SFileLoadFile(archive, "main_backgnd.png", &data, &size, 0, 0)) {
    image = Kestrune::UI::Image::FromBytes(data, size);
    Kestrune::Memory::FreeChecked(data);
  }
  SFileCloseArchive(archive);
  return image;
}

class WindowedInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestrune-windowed-XXXXXX";
    root_ = mkdtemp(pattern);
    const std::string home = root_ + "/home";
    std::filesystem::create_directories(home + "/runtime");
    // A home of its own: preferences, logs, temporary data and the single-instance lock stay here.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("KESTRUNE_SHARED_FOLDER", (home + "/shared").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    ASSERT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {root_ + "/sample"}, "", "make-sample")), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void SetUp() override {
    server_ = std::make_unique<KestruneTest::XvfbServer>();
    if (!server_->IsRunning()) GTEST_SKIP() << "no X server (Xvfb) for the windowed program";
    windows_ = std::make_unique<XWindows>(server_->Display());
    ASSERT_TRUE(windows_->IsConnected());
  }
  void TearDown() override {
    windows_.reset();
    server_.reset();
  }

  // Starts a program with this process's environment, DISPLAY (when given) and KESTRUNE_FRONTEND as
  // given (empty: unset); its output goes to <root>/<name>.out and .err. Returns the pid, -1 on failure.
  // Call from the test's main thread: the program is ended when the thread that started it ends. With
  // other, the program runs as nobody in that user's home.
  static pid_t Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& display,
                     const std::string& name, const std::string& frontEnd = "",
                     const TestSupport::OtherUserRun* other = nullptr) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("DISPLAY=", 0) == 0 || text.rfind("KESTRUNE_FRONTEND=", 0) == 0) continue;
      if (other != nullptr && TestSupport::IsPrivateHomeVariable(text)) continue;
      environment.push_back(text);
    }
    std::vector<std::string> words;
    if (other != nullptr) {
      for (const auto& [variable, value] : TestSupport::PrivateHomeVariables(other->User() + "/home"))
        environment.push_back(variable + "=" + value);
      words = TestSupport::SetprivAsNobody();
      words.push_back(program);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    if (!display.empty()) environment.push_back("DISPLAY=" + display);
    // The layer draws with Cairo only: GDK's probe of GL would load the system's GL driver, whose
    // one-time allocations the leak checker of a sanitizer build reports.
    if (getenv("GDK_GL") == nullptr) environment.push_back("GDK_GL=disable");
    if (!frontEnd.empty()) environment.push_back("KESTRUNE_FRONTEND=" + frontEnd);
    return TestSupport::StartWithOutput(other != nullptr ? TestSupport::kSetpriv : program, words, std::move(environment),
                                        root_ + "/" + name + ".out", root_ + "/" + name + ".err");
  }

  // Waits for the program's end (at most about two minutes, then it is killed): its exit code, -1 when
  // it did not end normally.
  static int Wait(pid_t pid) { return TestSupport::WaitForExit(pid, true); }

  std::vector<std::string> InstallArguments(const std::string& name) const {
    return {"--path", root_ + "/sample/medium/", "--errors", root_ + "/" + name + ".log", "--destination",
            root_ + "/" + name};
  }

  static inline std::string root_;
  std::unique_ptr<KestruneTest::XvfbServer> server_;
  std::unique_ptr<XWindows> windows_;
};

TEST_F(WindowedInstallTest, RunsWindowedShowsTheSkinInstallsAndTerminates) {
  std::unique_ptr<Kestrune::UI::Image> skin = SkinBackground();
  ASSERT_NE(skin, nullptr);
  const pid_t pid = Start(KESTRUNE_INSTALLER_PROGRAM, InstallArguments("windowed"), server_->Display(), "windowed");
  ASSERT_GT(pid, 0);

  XWindows::Mapped window;
  ASSERT_TRUE(windows_->NextMapped(60000, &window)) << "no window was mapped";
  ASSERT_TRUE(windows_->IsComposited()) << "the X server keeps no pictures of windows";
  // The window keeps a picture of its own (under the progress window too, and after it is gone): it
  // is read while the program runs until it shows the skin, and once more after the program has ended
  // (left unreaped for Wait below), so the program's pace on a loaded machine decides nothing. The
  // program is not held still between reads: that would starve its drawing while its install goes on.
  std::vector<uint32_t> pixels;
  const auto mismatches = [&] {
    if (window.width != skin->Width() || window.height != skin->Height()) return -1;
    int count = 0;
    for (int y = 0; y < window.height; ++y)
      for (int x = 0; x < window.width; ++x) count += pixels[static_cast<size_t>(y) * window.width + x] != skin->PixelAt(x, y);
    return count;
  };
  int mismatched = -1;
  // The deadline only keeps a program that hangs from holding the test up for good (Wait kills it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (mismatched != 0 && !TestSupport::HasEnded(pid) && std::chrono::steady_clock::now() < deadline) {
    mismatched = windows_->Pixels(window, &pixels) ? mismatches() : -1;
    if (mismatched != 0) usleep(2000);
  }
  if (mismatched != 0) mismatched = windows_->LastPixels(window, &pixels) ? mismatches() : -1;
  if (!pixels.empty()) {
    mkdir(KESTRUNE_SCREENS_DIR, 0755);
    EXPECT_TRUE(XWindows::WritePng(window, pixels, KESTRUNE_SCREENS_DIR "/WindowedInstall-main.png"));
  }
  EXPECT_EQ(window.width, skin->Width());
  EXPECT_EQ(window.height, skin->Height());
  EXPECT_EQ(mismatched, 0) << "the window never showed the skin's background";

  ASSERT_EQ(Wait(pid), 0) << ReadText(root_ + "/windowed.out") << ReadText(root_ + "/windowed.err");
  const std::string output = ReadText(root_ + "/windowed.out");
  EXPECT_NE(output.find("Preparing to install...\n"), std::string::npos);
  EXPECT_NE(output.find("\nInstall succeeded.\n"), std::string::npos);
  EXPECT_EQ(windows_->CountMapped(), 0);  // the window went with the program
  EXPECT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", root_ + "/windowed"}, "", "check")), 0);
}

TEST_F(WindowedInstallTest, AnotherUserRunsItWindowedFromAReadOnlyMedium) {
  const std::string why = TestSupport::WhyNoRunAsOtherUser(KESTRUNE_INSTALLER_PROGRAM);
  if (!why.empty()) GTEST_SKIP() << why;
  TestSupport::OtherUserRun other(root_ + "/sample/medium");
  ASSERT_TRUE(other.Ready());
  const std::string game = other.User() + "/game";
  const pid_t pid = Start(KESTRUNE_INSTALLER_PROGRAM,
                          {"--path", other.Medium(), "--errors", game + ".log", "--destination", game},
                          server_->Display(), "other", "", &other);
  ASSERT_GT(pid, 0);
  XWindows::Mapped window;
  EXPECT_TRUE(windows_->NextMapped(60000, &window)) << "no window was mapped";
  ASSERT_EQ(Wait(pid), 0) << ReadText(root_ + "/other.out") << ReadText(root_ + "/other.err") << ReadText(game + ".log");
  EXPECT_NE(ReadText(root_ + "/other.out").find("\nInstall succeeded.\n"), std::string::npos);
  EXPECT_EQ(Wait(Start(KESTRUNE_SAMPLE_MEDIUM_TOOL, {"--check", root_ + "/sample", game}, "", "other-check")), 0);
}

// Asked to run headless, or given a display nobody serves, the program installs headless.
TEST_F(WindowedInstallTest, HeadlessWhenAskedOrWithoutAServedDisplay) {
  struct Case {
    const char* name;
    std::string display;
    const char* frontEnd;
  } cases[] = {{"headless", server_->Display(), "headless"}, {"unserved", ":64999", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = Start(KESTRUNE_INSTALLER_PROGRAM, InstallArguments(c.name), c.display, c.name, c.frontEnd);
    ASSERT_EQ(Wait(pid), 0) << ReadText(root_ + "/" + c.name + ".err");
    EXPECT_NE(ReadText(root_ + "/" + c.name + ".out").find("\nInstall succeeded.\n"), std::string::npos);
  }
  XWindows::Mapped window;
  EXPECT_FALSE(windows_->NextMapped(0, &window));
}

// A bundle without the skin: its resources hold no skin archive, so the skin manager falls back to the
// bundle folder, where the skin's pictures are not. The program ends before its engine thread.
TEST_F(WindowedInstallTest, WithoutItsSkinItExitsOneBeforeTheEngineThreadWithNoWindow) {
  const std::string bundle = root_ + "/NoSkin.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  const std::string program = bundle + "/Contents/MacOS/installer";
  std::filesystem::copy_file(KESTRUNE_INSTALLER_PROGRAM, program, std::filesystem::copy_options::overwrite_existing);
  const std::string stateBefore = root_ + "/home/state/Kestrune Installer";
  std::error_code ignored;
  std::filesystem::remove_all(stateBefore, ignored);

  const pid_t pid = Start(program, InstallArguments("noskin"), server_->Display(), "noskin");
  EXPECT_EQ(Wait(pid), 1);
  XWindows::Mapped window;
  EXPECT_FALSE(windows_->NextMapped(0, &window));
  EXPECT_EQ(ReadText(root_ + "/noskin.out"), "");  // nothing of a run was printed
  EXPECT_NE(ReadText(root_ + "/noskin.err").find("SkinUpdater.vka"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stateBefore));  // start-up never made its data folder
  EXPECT_FALSE(std::filesystem::exists(root_ + "/noskin"));
}

}  // namespace
