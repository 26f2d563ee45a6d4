// The progress sheet on a real X server (Xvfb started by the test) with the bundle's skin: both forms
// at 25 % and 75 %, Stop turning into OK, real clicks through the X server on Stop and OK, a notes
// page whose path holds a space and '#', new-window links handed to the desktop and no context menu.
// Screenshots go to the build tree's Screens/ folder. Without Xvfb the tests skip.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Platform/UI/Support/XInput.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/ProgressSheet.h"
#include "Support/HostilePage.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/OpenExternal.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/XDisplayEnvironment.h"

#if defined(KESTRUNE_SKIN_ARCHIVE)

using Kestrune::UI::Image;

namespace {

// The skin's bar colours (make_skin): the full bar and the empty one.
bool IsFullBar(uint32_t pixel) { return ((pixel >> 16) & 0xFF) > 0xC0 && ((pixel >> 8) & 0xFF) > 0x80 && (pixel & 0xFF) < 0x40; }
bool IsEmptyBar(uint32_t pixel) {
  const uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  return r < 0x40 && g < 0x40 && b < 0x50 && r > 0x20;
}

// WebKit and GIO run threads of their own whose synchronisation the thread sanitizer cannot see (the
// system's libraries are not instrumented): the page tests run in the other builds.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_UNDER_TSAN 1
#endif

void SkipPagesUnderThreadSanitizer() {
#if defined(KESTRUNE_UNDER_TSAN)
  GTEST_SKIP() << "WebKit's own threads are not instrumented";
#endif
}

std::vector<std::string>& Opened() {
  static std::vector<std::string> opened;
  return opened;
}

class ProgressSheetScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // WebKit on a bare X server as root: no sandbox, no DMA-BUF renderer, no accessibility bus.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GDK_GL", "disable", 0);
    // WebKit draws through EGL, whose software driver Mesa unloads again; the driver stays loaded
    // here so that the leak checker can name it in its reports (and the suppressions can match).
    for (const char* driver : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"}) {
      if (dlopen(driver, RTLD_LAZY | RTLD_NODELETE) != nullptr) break;
    }
  }
  void SetUp() override {
    if (!KestruneTest::XDisplayEnvironment::Start()) GTEST_SKIP() << "no X server (Xvfb) for the window tests";
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
    backend_ = std::make_unique<Kestrune::UI::GtkBackend>();
    const std::filesystem::path archive = KESTRUNE_SKIN_ARCHIVE;
    skin_.SetArchiveName("SkinUpdater.vka");
    ASSERT_TRUE(skin_.Open(archive.parent_path().c_str()));
    SetSkinImageLoaderForTesting([this](const std::string& name) -> ButtonImage {
      uint32_t size = 0;
      void* data = skin_.LoadLocalizedFile(name.c_str(), 0, &size);
      if (data == nullptr) return nullptr;
      ButtonImage image = Image::FromBytes(data, size);
      SkinResMng::FreeBuffer(data);
      return image;
    });
    GetInstallerLocalization().Clear();
    GetInstallerLocalization().Define("PreparingToInstall", "Preparing to install...");
    GetInstallerProductData().Set("DisplayProductName", "Sample Product");
    GetInstallerProductData().Set("ProductLocaleCode", "enUS");
    previousOpener_ = Kestrune::UI::SetExternalOpenerForTesting([](const std::string& address) {
      Opened().push_back(address);
      return true;
    });
    Opened().clear();
  }
  void TearDown() override {
    if (!loop_) return;
    Kestrune::UI::SetExternalOpenerForTesting(previousOpener_);
    SetSkinImageLoaderForTesting(nullptr);
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Revert();
    GetInstallerEngine().SetStopRequested(false);
    sheet_.reset();
    backend_.reset();
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
  }

  ProgressSheet& Sheet() {
    if (!sheet_) sheet_ = std::make_unique<ProgressSheet>(backend_.get(), nullptr);
    return *sheet_;
  }
  // The plain form shown over the main window, both drawn on screen.
  ProgressSheet& SheetShownOver(Kestrune::UI::Window& main) {
    main.SetVisible(true);
    EXPECT_TRUE(backend_->WaitUntilDrawn(main));
    sheet_ = std::make_unique<ProgressSheet>(backend_.get(), &main);
    sheet_->Show("");
    EXPECT_TRUE(backend_->WaitUntilDrawn(*sheet_->CurrentWindow()));
    return *sheet_;
  }

  bool RunUntil(const std::function<bool()>& condition, int iterations = 2000) {
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int i = 0; i < iterations && !condition(); ++i) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
  }
  // Lets the window settle: drawn, then a few more iterations for late widgets. A window manager may
  // have the window unmapped for a moment while it takes it in, so the shot is taken again until the
  // server gives one.
  std::unique_ptr<Image> Screen(const Kestrune::UI::Window& window) {
    EXPECT_TRUE(backend_->WaitUntilDrawn(window));
    int spins = 0;
    RunUntil([&] { return ++spins > 20; });
    std::unique_ptr<Image> shot;
    // The last call of the condition must not take a missing shot over a good one.
    RunUntil([&] {
      if (shot == nullptr) shot = backend_->ScreenSnapshot(window);
      return shot != nullptr;
    });
    return shot;
  }
  static void Save(const Image& image, const std::string& name) {
    const std::string folder = KESTRUNE_SCREENS_DIR;
    mkdir(folder.c_str(), 0755);
    EXPECT_TRUE(image.WritePng((folder + "/" + name).c_str()));
  }
  // The bar moved to the fraction, shown and its shot saved under the name.
  std::unique_ptr<Image> BarShot(ProgressSheet& sheet, float fraction, const std::string& patchText, const char* name) {
    sheet.UpdateBar(fraction, patchText);
    std::unique_ptr<Image> shot = Screen(*sheet.CurrentWindow());
    if (shot != nullptr) Save(*shot, name);
    return shot;
  }
  // The columns of the bar's middle row that show the full bar's colour.
  static int FullColumns(const Image& screen) {
    int count = 0;
    const int y = 244 + 9;
    for (int x = 88; x < 88 + 400; ++x) count += IsFullBar(screen.PixelAt(x, y)) ? 1 : 0;
    return count;
  }
  GdkWindow* GdkWindowOf(const Kestrune::UI::Window& window) {
    return gtk_widget_get_window(GTK_WIDGET(backend_->GtkWindowOf(window)));
  }
  // Moves the pointer to (x, y) in the window, or clicks there, wherever the window stands by then.
  void PointAt(const Kestrune::UI::Window& window, int x, int y) {
    ASSERT_TRUE(backend_->WaitUntilDrawn(window));
    ASSERT_TRUE(KestruneTest::XPointAt(GdkWindowOf(window), x, y));
  }
  void ClickAt(const Kestrune::UI::Window& window, int x, int y, unsigned button = 1) {
    ASSERT_TRUE(KestruneTest::XClickAt(GdkWindowOf(window), x, y, button));
  }
  // The first shot of the sheet that shows what the pointer at (x, y) should make, or none. On a bare X
  // server GDK can hold a pointer motion back until the window's next frame, and with nothing else to
  // draw that frame may not come: while the shots do not show it yet, the window is asked to draw
  // again and the pointer comes to the same place once more, as a real pointer's stream of motions would.
  std::unique_ptr<Image> PointerShot(ProgressSheet& sheet, int x, int y, const std::function<bool(const Image&)>& shows) {
    std::unique_ptr<Image> shot;
    int polls = 0;
    RunUntil([&] {
      if (shot != nullptr && shows(*shot)) return true;
      shot = backend_->ScreenSnapshot(*sheet.CurrentWindow());
      if (shot != nullptr && shows(*shot)) return true;
      if (++polls % 100 == 0) {
        gdk_window_invalidate_rect(GdkWindowOf(*sheet.CurrentWindow()), nullptr, TRUE);
        KestruneTest::XPointAt(GdkWindowOf(*sheet.CurrentWindow()), x + 1, y + 1);
        KestruneTest::XPointAt(GdkWindowOf(*sheet.CurrentWindow()), x, y);
      }
      return false;
    });
    return shot != nullptr && shows(*shot) ? std::move(shot) : nullptr;
  }
  // A notes page in a folder whose name holds a space and '#'.
  std::string WritePage(const std::string& body) {
    char pattern[] = "/tmp/kestrune-notes-XXXXXX";
    folder_ = mkdtemp(pattern);
    const std::string dir = folder_ + "/release notes #2";
    std::filesystem::create_directories(dir);
    const std::string page = dir + "/notes?.html";
    std::ofstream(page) << "<html><body style='margin:0;background:#00c000'>" << body << "</body></html>";
    return page;
  }
  bool WaitForPage(ProgressSheet& sheet) {
    return RunUntil([&] { return sheet.WebView() != nullptr && !sheet.WebView()->IsLoading() && !sheet.WebView()->Uri().empty(); });
  }

  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
  std::unique_ptr<Kestrune::UI::GtkBackend> backend_;
  SkinResMng skin_;
  std::unique_ptr<ProgressSheet> sheet_;
  Kestrune::UI::ExternalOpener previousOpener_ = nullptr;
  std::string folder_;

 public:
  ~ProgressSheetScreens() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
};

TEST_F(ProgressSheetScreens, PlainFormFillsFurtherAt75ThanAt25) {
  ProgressSheet& sheet = Sheet();
  sheet.Show("");
  std::unique_ptr<Image> quarter = BarShot(sheet, 0.25f, "", "ProgressSheet-plain-25.png");
  ASSERT_NE(quarter, nullptr);
  std::unique_ptr<Image> threeQuarters = BarShot(sheet, 0.75f, "1.2.3", "ProgressSheet-plain-75.png");
  ASSERT_NE(threeQuarters, nullptr);
  // Fill 376 x 0.25 = 94 from the left inset 13: columns up to 107; at 75 %: up to 295.
  EXPECT_TRUE(IsFullBar(quarter->PixelAt(88 + 100, 253)));
  EXPECT_TRUE(IsEmptyBar(quarter->PixelAt(88 + 110, 253)));
  EXPECT_TRUE(IsFullBar(threeQuarters->PixelAt(88 + 290, 253)));
  EXPECT_GT(FullColumns(*threeQuarters), FullColumns(*quarter) + 150);
  EXPECT_EQ(sheet.CurrentWindow()->Title(), "75% - Sample Product - 1.2.3");
}

// At 100 % the bar fills its track to the track's rounded end: no column of the empty track shows.
TEST_F(ProgressSheetScreens, AtTheEndTheBarFillsItsTrackToItsRoundedEnd) {
  ProgressSheet& sheet = Sheet();
  sheet.Show("");
  std::unique_ptr<Image> full = BarShot(sheet, 1.0f, "", "ProgressSheet-plain-100.png");
  ASSERT_NE(full, nullptr);
  int lastFull = -1, empty = 0;
  for (int x = 88; x < 88 + 400; ++x) {
    const uint32_t pixel = full->PixelAt(x, 253);
    if (IsFullBar(pixel)) lastFull = x;
    empty += IsEmptyBar(pixel) ? 1 : 0;
  }
  EXPECT_EQ(empty, 0);
  // The fill ends where the track's rounded end does: the window's background beyond it.
  EXPECT_GE(lastFull, 88 + 400 - static_cast<int>(ProgressSheet::kBarRightSpace) - 2);
  for (int x = lastFull + 2; x < 88 + 400; ++x) EXPECT_FALSE(IsFullBar(full->PixelAt(x, 253))) << x;
  // Half-way the track shows beyond the fill as far as the same end.
  sheet_.reset();
  ProgressSheet& half = Sheet();
  half.Show("");
  std::unique_ptr<Image> middle = BarShot(half, 0.5f, "", "ProgressSheet-plain-50.png");
  ASSERT_NE(middle, nullptr);
  int lastTrack = -1;
  for (int x = 88; x < 88 + 400; ++x)
    if (IsEmptyBar(middle->PixelAt(x, 253))) lastTrack = x;
  EXPECT_NEAR(lastTrack, lastFull, 1);
}

TEST_F(ProgressSheetScreens, StopTurnsIntoOKAndRealClicksPressThem) {
  ProgressSheet& sheet = Sheet();
  sheet.Show("");
  std::unique_ptr<Image> working = Screen(*sheet.CurrentWindow());
  ASSERT_NE(working, nullptr);
  Save(*working, "ProgressSheet-stop.png");
  const uint32_t stopColour = working->PixelAt(240 + 48, 284 + 14);

  ClickAt(*sheet.CurrentWindow(), 240 + 48, 284 + 14);
  EXPECT_TRUE(RunUntil([] { return GetInstallerEngine().IsStopRequested(); }));
  GetInstallerEngine().SetStopRequested(false);

  Kestrune::Thread::Event event;
  Kestrune::Thread::CreateEvent(&event);
  sheet.WaitForOK(&event);
  std::unique_ptr<Image> finished = Screen(*sheet.CurrentWindow());
  ASSERT_NE(finished, nullptr);
  Save(*finished, "ProgressSheet-ok.png");
  EXPECT_NE(finished->PixelAt(240 + 48, 284 + 14), stopColour);  // the OK pictures
  ClickAt(*sheet.CurrentWindow(), 240 + 48, 284 + 14);
  EXPECT_TRUE(RunUntil([&] { return !sheet.IsWaitingForOK(); }));
  EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
  EXPECT_FALSE(GetInstallerEngine().IsStopRequested());  // OK is not Stop
  Kestrune::Thread::CloseEvent(&event);
}

// Keys pressed through the X server with the pointer away from the window, as a person without a
// mouse presses them: the window took the keyboard when it appeared. While it works, Escape (and the
// focused Stop's Return or Space) asks for a stop and Return alone does nothing; at the end Return,
// Escape and Space on the focused OK press OK.
TEST_F(ProgressSheetScreens, ItTakesTheKeyboardAndItsKeysPressStopAndOK) {
  Kestrune::UI::Window main(backend_.get(), "Main", 575, 340);
  ProgressSheet& sheet = SheetShownOver(main);
  ASSERT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(*sheet.CurrentWindow())); }))
      << "the progress window did not take the keyboard from the main window";
  // Away from the window: the keys go where the keyboard is.
  ASSERT_TRUE(KestruneTest::XPointAt(gdk_get_default_root_window(), 0, 0));
  const struct Case {
    const char* name;
    std::vector<const char*> keys;
    bool stops;
  } working[] = {
      {"Escape", {"Escape"}, true},
      {"Return alone", {"Return"}, false},
      {"Tab and Return", {"Tab", "Return"}, true},
      {"Tab and Space", {"Tab", "space"}, true},
  };
  for (const Case& c : working) {
    SCOPED_TRACE(c.name);
    sheet.CurrentWindow()->SetFocusedControl(nullptr);
    GetInstallerEngine().SetStopRequested(false);
    for (const char* key : c.keys) KestruneTest::XPressKey(key, false);
    if (c.stops) {
      EXPECT_TRUE(RunUntil([] { return GetInstallerEngine().IsStopRequested(); }));
    } else {
      // Tab pressed after the key gives Stop the focus once the key has been handled: it did not stop.
      KestruneTest::XPressKey("Tab", false);
      EXPECT_TRUE(RunUntil([&] { return sheet.StopButton()->HasFocus(); }));
      EXPECT_FALSE(GetInstallerEngine().IsStopRequested());
    }
  }
  GetInstallerEngine().SetStopRequested(false);
  const Case finished[] = {
      {"Return", {"Return"}, false},
      {"Escape", {"Escape"}, false},
      {"Tab and Space", {"Tab", "space"}, false},
  };
  for (const Case& c : finished) {
    SCOPED_TRACE(c.name);
    sheet.CurrentWindow()->SetFocusedControl(nullptr);
    Kestrune::Thread::Event event;
    Kestrune::Thread::CreateEvent(&event);
    sheet.WaitForOK(&event);
    for (const char* key : c.keys) KestruneTest::XPressKey(key, false);
    EXPECT_TRUE(RunUntil([&] { return !sheet.IsWaitingForOK(); }));
    EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
    EXPECT_FALSE(GetInstallerEngine().IsStopRequested());  // OK is not Stop
    Kestrune::Thread::CloseEvent(&event);
  }
  sheet_.reset();
}

// Under a window manager the progress window is one of the windows Alt+Tab goes through: from another
// window (given the keyboard by a click on it), Alt+Tab brings the keyboard back to the progress
// window, where Escape then asks for a stop. Alt+F4 is the manager's close, which asks for the stop too.
TEST_F(ProgressSheetScreens, AltTabReachesItUnderAWindowManagerAndAltF4ClosesIt) {
  if (!KestruneTest::XDisplayEnvironment::HasWindowManager()) GTEST_SKIP() << "Alt+Tab is the window manager's";
  Kestrune::UI::Window main(backend_.get(), "Main", 575, 340);
  ProgressSheet& sheet = SheetShownOver(main);
  GtkWindow* progress = backend_->GtkWindowOf(*sheet.CurrentWindow());
  ASSERT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(progress); }));
  // Another program's window, which a click gives the keyboard.
  Kestrune::UI::Window other(backend_.get(), "Other", 200, 100);
  other.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(other));
  gtk_window_move(backend_->GtkWindowOf(other), 0, 0);
  ASSERT_TRUE(RunUntil([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(GdkWindowOf(other), &x, &y);
    return x < 100 && y < 100;
  }));
  ClickAt(other, 20, 20);
  ASSERT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(other)); }));
  KestruneTest::XPressKeyWithAlt("Tab");
  EXPECT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(progress); })) << "Alt+Tab passed the progress window by"
      << " main " << gtk_window_has_toplevel_focus(backend_->GtkWindowOf(main)) << " other " << gtk_window_has_toplevel_focus(backend_->GtkWindowOf(other));
  GetInstallerEngine().SetStopRequested(false);
  KestruneTest::XPressKey("Escape", false);
  EXPECT_TRUE(RunUntil([] { return GetInstallerEngine().IsStopRequested(); }));
  GetInstallerEngine().SetStopRequested(false);
  KestruneTest::XPressKeyWithAlt("F4");
  EXPECT_TRUE(RunUntil([] { return GetInstallerEngine().IsStopRequested(); }));
  sheet_.reset();
}

TEST_F(ProgressSheetScreens, ThePointerOverStopShowsItsRolloverPicture) {
  ProgressSheet& sheet = Sheet();
  sheet.Show("");
  // The pointer leaves where an earlier test may have left it.
  PointAt(*sheet.CurrentWindow(), 10, 10);
  std::unique_ptr<Image> away = Screen(*sheet.CurrentWindow());
  ASSERT_NE(away, nullptr);
  const int x = 240 + 48, y = 284 + 20;
  const uint32_t normal = away->PixelAt(x, y);
  PointAt(*sheet.CurrentWindow(), x, y);
  std::unique_ptr<Image> over = PointerShot(sheet, x, y, [&](const Image& shot) { return shot.PixelAt(x, y) != normal; });
  ASSERT_NE(over, nullptr);
  Save(*over, "ProgressSheet-stop-over.png");
  EXPECT_GT((over->PixelAt(x, y) >> 16) & 0xFF, (normal >> 16) & 0xFF);  // the lighter "_over" picture
  PointAt(*sheet.CurrentWindow(), 10, 10);
  EXPECT_NE(PointerShot(sheet, 10, 10, [&](const Image& shot) { return shot.PixelAt(x, y) == normal; }), nullptr);
  // A disabled Stop shows its disabled picture and no rollover.
  sheet.DisableStop();
  std::unique_ptr<Image> disabled = Screen(*sheet.CurrentWindow());
  ASSERT_NE(disabled, nullptr);
  const uint32_t dim = disabled->PixelAt(x, y);
  EXPECT_NE(dim, normal);
  PointAt(*sheet.CurrentWindow(), x, y);
  int spins = 0;
  RunUntil([&] { return ++spins > 50; });
  std::unique_ptr<Image> disabledOver = Screen(*sheet.CurrentWindow());
  ASSERT_NE(disabledOver, nullptr);
  EXPECT_EQ(disabledOver->PixelAt(x, y), dim);
}

TEST_F(ProgressSheetScreens, PageFormLoadsAPageWhosePathHoldsASpaceAndHash) {
  SkipPagesUnderThreadSanitizer();
  if (IsSkipped()) return;
  const std::string page = WritePage("<p>Notes</p>");
  ProgressSheet& sheet = Sheet();
  sheet.Show(page);
  ASSERT_NE(sheet.WebView(), nullptr);
  ASSERT_TRUE(WaitForPage(sheet));
  EXPECT_EQ(sheet.WebView()->Uri(), sheet.PageAddress());
  EXPECT_NE(sheet.PageAddress().find("release%20notes%20%232/notes%3F.html?enUS"), std::string::npos);
  sheet.UpdateBar(0.25f, "");
  std::unique_ptr<Image> quarter = Screen(*sheet.CurrentWindow());
  ASSERT_NE(quarter, nullptr);
  Save(*quarter, "ProgressSheet-page-25.png");
  sheet.UpdateBar(0.75f, "");
  std::unique_ptr<Image> threeQuarters = Screen(*sheet.CurrentWindow());
  ASSERT_NE(threeQuarters, nullptr);
  Save(*threeQuarters, "ProgressSheet-page-75.png");
  // The page's green background fills the box: the file was found and shown.
  bool sawPage = false;
  RunUntil([&] {
    std::unique_ptr<Image> shot = backend_->ScreenSnapshot(*sheet.CurrentWindow());
    const uint32_t pixel = shot ? shot->PixelAt(20 + 260, 20 + 150) : 0;
    sawPage = ((pixel >> 8) & 0xFF) > 0xA0 && ((pixel >> 16) & 0xFF) < 0x40;
    return sawPage;
  }, 400);
  EXPECT_TRUE(sawPage);
  EXPECT_GT(FullColumns(*threeQuarters), FullColumns(*quarter) + 150);
}

// The page form's window comes up at once, with its Stop, while its notes page still loads: the install
// runs meanwhile and a person may want to stop it. The window takes the keyboard, Escape then asks for
// the stop, and the page fills its box once it has loaded.
TEST_F(ProgressSheetScreens, ThePageFormComesUpAtOnceAndTakesAStopWhileItsPageLoads) {
  SkipPagesUnderThreadSanitizer();
  if (IsSkipped()) return;
  const std::string page = WritePage("<p>Notes</p>");
  Kestrune::UI::Window main(backend_.get(), "Main", 575, 340);
  main.SetVisible(true);
  sheet_ = std::make_unique<ProgressSheet>(backend_.get(), &main);
  ProgressSheet& sheet = *sheet_;
  sheet.Show(page);
  ASSERT_NE(sheet.WebView(), nullptr);
  EXPECT_TRUE(sheet.CurrentWindow()->IsVisible()) << "the window waits for its page";
  ASSERT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(*sheet.CurrentWindow())); }))
      << "the progress window did not take the keyboard";
  // Away from the window: the key goes where the keyboard is.
  ASSERT_TRUE(KestruneTest::XPointAt(gdk_get_default_root_window(), 0, 0));
  SCOPED_TRACE(sheet.WebView()->IsLoading() ? "pressed while the page loads" : "pressed once the page had loaded");
  KestruneTest::XPressKey("Escape", false);
  EXPECT_TRUE(RunUntil([] { return GetInstallerEngine().IsStopRequested(); }));
  // The page's green background fills the box once it is there. A shot at every turn of the loop
  // held the page's load up for good: one at every twentieth.
  std::unique_ptr<Image> shot;
  int polls = 0;
  RunUntil([&] {
    if (++polls % 20 != 0) return false;
    shot = backend_->ScreenSnapshot(*sheet.CurrentWindow());
    const uint32_t pixel = shot ? shot->PixelAt(20 + 260, 20 + 150) : 0;
    return ((pixel >> 8) & 0xFF) > 0xA0 && ((pixel >> 16) & 0xFF) < 0x40;
  }, 20000);
  ASSERT_NE(shot, nullptr);
  Save(*shot, "ProgressSheet-page-filled-in.png");
  const uint32_t pixel = shot->PixelAt(20 + 260, 20 + 150);
  EXPECT_TRUE(((pixel >> 8) & 0xFF) > 0xA0 && ((pixel >> 16) & 0xFF) < 0x40) << "the page did not fill its box";
  EXPECT_EQ(shot->Height(), 340);
  sheet_.reset();
}

// The main window is a window of the run as well. With the keyboard there (the window manager gives it
// to a new window; a person gives it back to the main window while the progress window stands over
// it), Escape and the close box's Alt+F4 ask for a stop before the progress window shows (one from
// outside the run, which ends a run still on its way stopped), ask for the stop while the install
// works, and press OK at the end.
TEST_F(ProgressSheetScreens, TheMainWindowsEscapeAndCloseBoxStopTheRunOrPressOK) {
  Kestrune::UI::Window main(backend_.get(), "Main", 575, 340);
  main.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(main));
  sheet_ = std::make_unique<ProgressSheet>(backend_.get(), &main);
  ProgressSheet& sheet = *sheet_;
  GtkWindow* mainWindow = backend_->GtkWindowOf(main);
  const auto giveTheKeyboardToMain = [&] {
    main.Present();
    return RunUntil([&] { return gtk_window_has_toplevel_focus(mainWindow); });
  };
  ASSERT_TRUE(KestruneTest::XPointAt(gdk_get_default_root_window(), 0, 0));
  const struct Key {
    const char* name;
    bool alt;
  } keys[] = {{"Escape", false}, {"F4", true}};
  const auto press = [](const Key& key) {
    if (key.alt) {
      KestruneTest::XPressKeyWithAlt(key.name);
    } else {
      KestruneTest::XPressKey(key.name, false);
    }
  };
  InstallerEngine& engine = GetInstallerEngine();
  for (const Key& key : keys) {
    SCOPED_TRACE(std::string("before the progress window: ") + key.name);
    engine.SetStopRequested(false);
    ASSERT_TRUE(giveTheKeyboardToMain());
    press(key);
    EXPECT_TRUE(RunUntil([&] { return engine.IsStopRequested(); }));
    EXPECT_TRUE(engine.WasStoppedFromOutside());
  }
  engine.SetStopRequested(false);
  sheet.Show("");
  ASSERT_TRUE(backend_->WaitUntilDrawn(*sheet.CurrentWindow()));
  for (const Key& key : keys) {
    SCOPED_TRACE(std::string("while the install works: ") + key.name);
    engine.SetStopRequested(false);
    sheet.EnableStop();
    ASSERT_TRUE(giveTheKeyboardToMain());
    press(key);
    EXPECT_TRUE(RunUntil([&] { return engine.IsStopRequested(); }));
    EXPECT_FALSE(engine.WasStoppedFromOutside());
  }
  engine.SetStopRequested(false);
  for (const Key& key : keys) {
    SCOPED_TRACE(std::string("at the end: ") + key.name);
    Kestrune::Thread::Event event;
    Kestrune::Thread::CreateEvent(&event);
    sheet.WaitForOK(&event);
    ASSERT_TRUE(giveTheKeyboardToMain());
    press(key);
    EXPECT_TRUE(RunUntil([&] { return !sheet.IsWaitingForOK(); }));
    EXPECT_NE(Kestrune::Thread::WaitEventTimeout(0, &event), nullptr);
    EXPECT_FALSE(engine.IsStopRequested());  // OK is not Stop
    Kestrune::Thread::CloseEvent(&event);
  }
  sheet_.reset();
}

TEST_F(ProgressSheetScreens, NewWindowLinksGoToTheDesktopAndNoContextMenuOpens) {
  SkipPagesUnderThreadSanitizer();
  if (IsSkipped()) return;
  const std::string page = WritePage(
      "<a id='web' href='http://example.test/notes' target='_blank' "
      "style='position:absolute;left:0;top:0;width:200px;height:60px;display:block'>web</a>"
      "<a id='file' href='file:///etc/hostname' target='_blank' "
      "style='position:absolute;left:250px;top:0;width:200px;height:60px;display:block'>file</a>");
  ProgressSheet& sheet = Sheet();
  sheet.Show(page);
  ASSERT_NE(sheet.WebView(), nullptr);
  ASSERT_TRUE(WaitForPage(sheet));
  Screen(*sheet.CurrentWindow());
  const std::string loaded = sheet.WebView()->Uri();

  ClickAt(*sheet.CurrentWindow(), 20 + 50, 20 + 30);
  EXPECT_TRUE(RunUntil([] { return !Opened().empty(); }));
  ClickAt(*sheet.CurrentWindow(), 20 + 300, 20 + 30);
  int spins = 0;
  RunUntil([&] { return ++spins > 200; });
  EXPECT_EQ(Opened(), (std::vector<std::string>{"http://example.test/notes"}));
  EXPECT_EQ(sheet.WebView()->Uri(), loaded);  // neither link navigated the view

  // A right click opens no menu: no pop-up window is mapped (with the menu switched on, one is).
  ClickAt(*sheet.CurrentWindow(), 20 + 300, 20 + 120, 3);
  spins = 0;
  RunUntil([&] { return ++spins > 100; });
  GList* after = gtk_window_list_toplevels();
  int mappedPopups = 0;
  for (GList* item = after; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(window))) ++mappedPopups;
  }
  EXPECT_EQ(mappedPopups, 0);
  g_list_free(after);
  std::unique_ptr<Image> links = Screen(*sheet.CurrentWindow());
  ASSERT_NE(links, nullptr);
  Save(*links, "ProgressSheet-links.png");
}


// A notes page that tries to reach a server on this machine (its scripts, a form, its parts, a
// navigation of its own) reaches nothing: the page stays, its script did not run, the server gets no
// request; the person's click on its web link goes to the desktop.
TEST_F(ProgressSheetScreens, TheNotesPageReachesNothingOutsideItsFolder) {
  SkipPagesUnderThreadSanitizer();
  if (IsSkipped()) return;
  KestruneTest::LoopbackListener server;
  ASSERT_GT(server.Port(), 0);
  const std::string page = WritePage(KestruneTest::HostileMarkup(server.Address()));
  ProgressSheet& sheet = Sheet();
  sheet.Show(page);
  ASSERT_NE(sheet.WebView(), nullptr);
  ASSERT_TRUE(WaitForPage(sheet));
  const std::string loaded = sheet.WebView()->Uri();
  int spins = 0;
  RunUntil([&] { return ++spins > 300; });
  EXPECT_EQ(sheet.WebView()->Uri(), loaded);
  EXPECT_EQ(loaded.rfind("file://", 0), 0u) << loaded;
  std::string title = "?";
  sheet.WebView()->EvaluateScript("document.title", [&](bool, const std::string& result) { title = result; });
  ASSERT_TRUE(RunUntil([&] { return title != "?"; }));
  EXPECT_EQ(title, "") << "the page's script ran";
  EXPECT_EQ(server.Connections(), std::vector<std::string>{});
  ClickAt(*sheet.CurrentWindow(), 20 + 50, 20 + 30);
  EXPECT_TRUE(RunUntil([] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), (std::vector<std::string>{"https://example.test/terms"}));
  EXPECT_EQ(sheet.WebView()->Uri(), loaded);
  EXPECT_EQ(server.Connections(), std::vector<std::string>{});
}

TEST_F(ProgressSheetScreens, LinkButtonOnScreenOpensItsAddressWhenClicked) {
  Kestrune::UI::Window window(backend_.get(), "Links", 300, 120);
  auto web = std::make_shared<URLButton>(20, 20, 10, 10);
  web->setTitleAsURL("Support");
  web->setURL("https://support.example.test/");
  auto local = std::make_shared<URLButton>(20, 70, 10, 10);
  local->setTitleAsURL("Local");
  local->setURL("file:///etc/hostname");
  window.AddControl(web);
  window.AddControl(local);
  window.SetVisible(true);
  std::unique_ptr<Image> shot = Screen(window);
  ASSERT_NE(shot, nullptr);
  Save(*shot, "LinkButtons.png");
  ClickAt(window, 20 + web->Width() / 2, 20 + web->Height() / 2);
  EXPECT_TRUE(RunUntil([] { return !Opened().empty(); }));
  ClickAt(window, 20 + local->Width() / 2, 70 + local->Height() / 2);
  int spins = 0;
  RunUntil([&] { return ++spins > 100; });
  EXPECT_EQ(Opened(), (std::vector<std::string>{"https://support.example.test/"}));
  // The link colour is on screen where the title is.
  bool linkColour = false;
  for (int x = 20; x < 20 + web->Width() && !linkColour; ++x) {
    for (int y = 20; y < 20 + web->Height() && !linkColour; ++y) {
      const uint32_t p = shot->PixelAt(x, y);
      linkColour = ((p >> 16) & 0xFF) > 0xE0 && ((p >> 8) & 0xFF) > 0x90 && ((p >> 8) & 0xFF) < 0xE0 && (p & 0xFF) < 0x60;
    }
  }
  EXPECT_TRUE(linkColour);
}

}  // namespace

#endif  // KESTRUNE_SKIN_ARCHIVE
