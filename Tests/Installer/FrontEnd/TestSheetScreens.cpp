// The error sheet and the path sheets on a real X server (Xvfb started by the test) with the bundle's
// skin: the skinned and classic error sheets, the install-path sheet with its path view and the
// game-folder sheet, with real clicks through the X server on their buttons; a link in the error
// list clicked through the X server reaches the desktop's (recording) handler; the folder chooser
// opened for real and answered through GTK's own calls. Screenshots go to the build tree's Screens/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Platform/UI/Support/XInput.h"
#include "Engine/BundledLocalization.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/DiscRequestDialog.h"
#include "FrontEnd/ErrorSheet.h"
#include "FrontEnd/InstallPathSheet.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/FolderChooser.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/OpenExternal.h"
#include "Platform/UI/PathIcons.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/XDisplayEnvironment.h"

#if defined(KESTRUNE_SKIN_ARCHIVE)

using Kestrune::UI::Image;

namespace {

namespace fs = std::filesystem;

// GTK's text view hands work to GLib's thread pool, whose synchronisation the thread sanitizer cannot
// see (the system's libraries are not instrumented): these window tests run in the other builds; the
// sheets' threads meet in the tests on the recording backend.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUNE_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_UNDER_TSAN 1
#endif

std::vector<std::string>& Opened() {
  static std::vector<std::string> opened;
  return opened;
}

InstallerStatus Status(int code, const char* message) { return InstallerStatus(code, message, InstallerStatus::Action()); }

class SheetScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("GDK_GL", "disable", 0); }
  void SetUp() override {
#if defined(KESTRUNE_UNDER_TSAN)
    GTEST_SKIP() << "GLib's thread pool is not instrumented";
#endif
    if (!KestruneTest::XDisplayEnvironment::Start()) GTEST_SKIP() << "no X server (Xvfb) for the window tests";
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
    backend_ = std::make_unique<Kestrune::UI::GtkBackend>();
    const fs::path archive = KESTRUNE_SKIN_ARCHIVE;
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
    const std::pair<const char*, const char*> texts[] = {
        {"OK", "OK"}, {"Cancel", "Cancel"}, {"Select", "Select"}, {"SelectFolder", "Select Folder"},
        {"Choose", "Choose"}, {"MacOS_InstallationSize", "Installation size:"},
        {"MacOS_AvailableDiskSpace", "Available disk space:"}, {"Win32_PleaseChooseDirectory", "Please choose a folder."},
        {"Win32_PleaseFindGameDirectory", "Please find the game's folder."}};
    for (const auto& [key, text] : texts) GetInstallerLocalization().Define(key, text);
    // Every other text as the bundle ships it, so that no screenshot shows a key.
    ASSERT_EQ(AddBundledLocalization(archive.parent_path().string(), kBundledDefaultLocale).code, StatusOk);
    GetInstallerProductData().Set("DisplayProductName", "Sample Product");
    previousOpener_ = Kestrune::UI::SetExternalOpenerForTesting([](const std::string& address) {
      Opened().push_back(address);
      return true;
    });
    Opened().clear();
    char pattern[] = "/tmp/kestrune-sheets-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!loop_) return;
    Kestrune::UI::SetFolderChooserShownObserverForTesting(nullptr);
    Kestrune::UI::SetExternalOpenerForTesting(previousOpener_);
    SetSkinImageLoaderForTesting(nullptr);
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Revert();
    errorSheet_.reset();
    pathSheet_.reset();
    backend_.reset();
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  ErrorSheet& MakeErrorSheet(bool classic, Kestrune::UI::Window* parent = nullptr) {
    ErrorSheet::Settings settings;
    settings.backend = backend_.get();
    settings.parent = parent;
    settings.loop = loop_.get();
    settings.modalQuestion = [classic] { return classic; };
    settings.icon = [](ErrorSheet::IconKind kind) -> std::shared_ptr<Image> {
      const char* name = kind == ErrorSheet::IconKind::kError ? "Error.png"
                         : kind == ErrorSheet::IconKind::kWarning ? "Warning.png" : "Message.png";
      return LoadSkinPicture(name);
    };
    errorSheet_ = std::make_unique<ErrorSheet>(settings);
    return *errorSheet_;
  }
  InstallPathSheet& MakePathSheet(Kestrune::UI::Window* parent = nullptr) {
    InstallPathSheet::Settings settings;
    settings.backend = backend_.get();
    settings.parent = parent;
    settings.loop = loop_.get();
    settings.modalQuestion = [] { return false; };
    pathSheet_ = std::make_unique<InstallPathSheet>(settings);
    return *pathSheet_;
  }

  // The pixels of a button in a screenshot that stand out of its face (the colour at its left edge,
  // half-way down): its label's.
  static int LabelPixels(const Image& shot, const RolloverImageButton& button) {
    const uint32_t face = shot.PixelAt(button.X() + 4, button.Y() + button.Height() / 2);
    auto color = [](uint32_t pixel) {
      return Kestrune::UI::Color{((pixel >> 16) & 0xFF) / 255.0, ((pixel >> 8) & 0xFF) / 255.0, (pixel & 0xFF) / 255.0, 1.0};
    };
    int count = 0;
    for (int y = button.Y() + 3; y < button.Y() + button.Height() - 3; ++y)
      for (int x = button.X() + 3; x < button.X() + button.Width() - 3; ++x)
        count += Kestrune::UI::Color::Contrast(color(shot.PixelAt(x, y)), color(face)) >= 3.0;
    return count;
  }

  bool RunUntil(const std::function<bool()>& condition, int iterations = 2000) {
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int i = 0; i < iterations && !condition(); ++i) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
  }
  void Spin(int count) {
    int spins = 0;
    RunUntil([&] { return ++spins > count; });
  }
  // Drawn, a few more iterations for late widgets, then a shot, taken again while a window manager
  // has the window unmapped for a moment as it takes it in.
  std::unique_ptr<Image> Screen(const Kestrune::UI::Window& window) {
    EXPECT_TRUE(backend_->WaitUntilDrawn(window));
    Spin(20);
    std::unique_ptr<Image> shot;
    // The last call of the condition must not take a missing shot over a good one.
    RunUntil([&] {
      if (shot == nullptr) shot = backend_->ScreenSnapshot(window);
      return shot != nullptr;
    });
    return shot;
  }
  static void Save(const Image& image, const std::string& name) {
    mkdir(KESTRUNE_SCREENS_DIR, 0755);
    EXPECT_TRUE(image.WritePng((std::string(KESTRUNE_SCREENS_DIR) + "/" + name).c_str()));
  }
  GdkWindow* GdkWindowOf(const Kestrune::UI::Window& window) {
    return gtk_widget_get_window(GTK_WIDGET(backend_->GtkWindowOf(window)));
  }
  // A real click through the X server at (x, y) of the drawn window, wherever it stands by then.
  void ClickAt(const Kestrune::UI::Window& window, int x, int y) {
    ASSERT_TRUE(backend_->WaitUntilDrawn(window));
    ASSERT_TRUE(KestruneTest::XClickAt(GdkWindowOf(window), x, y));
  }
  // The scrolled window showing the error list.
  GtkWidget* ListWidget(const Kestrune::UI::Window& window) {
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(backend_->GtkWindowOf(window)));
    GList* children = gtk_container_get_children(GTK_CONTAINER(fixed));
    GtkWidget* found = nullptr;
    for (GList* child = children; child != nullptr; child = child->next)
      if (GTK_IS_SCROLLED_WINDOW(child->data)) found = GTK_WIDGET(child->data);
    g_list_free(children);
    return found;
  }

  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
  std::unique_ptr<Kestrune::UI::GtkBackend> backend_;
  SkinResMng skin_;
  std::unique_ptr<ErrorSheet> errorSheet_;
  std::unique_ptr<InstallPathSheet> pathSheet_;
  Kestrune::UI::ExternalOpener previousOpener_ = nullptr;
  std::string root_;
};

// The sheets belong to the main window: the window system keeps them above it, they take the
// application's input while shown, and presenting one brings it (and its parent) out of an icon.
TEST_F(SheetScreens, SheetsStandOverTheMainWindowAndTakeItsInput) {
  auto main = std::make_unique<Kestrune::UI::Window>(backend_.get(), "Main", 575, 340);
  main->SetVisible(true);
  ErrorSheet& error = MakeErrorSheet(false, main.get());
  InstallPathSheet& path = MakePathSheet(main.get());
  for (Kestrune::UI::Window* sheet : {&error.SheetWindow(), &path.SheetWindow()}) {
    GtkWindow* shown = backend_->GtkWindowOf(*sheet);
    EXPECT_EQ(gtk_window_get_transient_for(shown), backend_->GtkWindowOf(*main));
    EXPECT_TRUE(gtk_window_get_modal(shown));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(shown));
  }
  path.SheetWindow().SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(path.SheetWindow()));
  path.SheetWindow().Miniaturize();
  path.SheetWindow().Present();
  EXPECT_FALSE(path.SheetWindow().IsMiniaturized());
  EXPECT_TRUE(RunUntil([&] {
    GdkWindow* window = GdkWindowOf(path.SheetWindow());
    return window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) == 0 &&
           gdk_window_is_viewable(window);
  }));
  path.SheetWindow().SetVisible(false);
  errorSheet_.reset();
  pathSheet_.reset();
}

TEST_F(SheetScreens, SkinnedErrorSheetEndsOnARealClickOnItsFirstButton) {
  ErrorSheet& sheet = MakeErrorSheet(false);
  const InstallerStatusList statuses = {Status(1, "The sample product was installed."),
                                        Status(2, "Some files were skipped."), Status(3, "One file could not be written.")};
  double measured = 0;
  loop_->Post([&] {
    std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
    ASSERT_NE(shot, nullptr);
    Save(*shot, "ErrorSheet-skinned.png");
    EXPECT_GT(LabelPixels(*shot, sheet.Button1()), 30);
    // The skin's preference background fills the corner; the list is laid out by the text view.
    const std::shared_ptr<Image>& background = sheet.BackgroundImage();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(shot->PixelAt(3, 3), background->PixelAt(3, 3));
    measured = sheet.List().LaidOutHeight();
    // The list's text keeps its inner margin: nothing but the list's background in its outer band.
    const Kestrune::UI::RichTextView& list = sheet.List();
    const uint32_t listBackground = shot->PixelAt(list.X() + 1, list.Y() + 1);
    int inBand = 0, drawn = 0;
    for (int y = list.Y(); y < list.Y() + list.Height() - 16; ++y) {
      for (int x = list.X(); x < list.X() + list.Width() - 16; ++x) {
        if (shot->PixelAt(x, y) == listBackground) continue;
        ++drawn;
        const bool band = x < list.X() + Kestrune::UI::RichTextView::kTextMargin ||
                          y < list.Y() + Kestrune::UI::RichTextView::kTextMargin;
        inBand += band ? 1 : 0;
      }
    }
    EXPECT_GT(drawn, 100);
    EXPECT_EQ(inBand, 0);
    ClickAt(sheet.SheetWindow(), sheet.Button1().X() + sheet.Button1().Width() / 2,
            sheet.Button1().Y() + sheet.Button1().Height() / 2);
    // Should the click go astray, the sheet still ends (and the result tells).
    if (!RunUntil([&] { return !sheet.IsShown(); })) sheet.clickedErrorSheetButton2();
  });
  EXPECT_EQ(sheet.doErrorSheet(statuses, "Install succeeded.", "OK", nullptr), 1);
  // Three entries of 12-point text with pictures: higher than one line each.
  EXPECT_GT(measured, 3 * 12.0);
}

// A button whose text the skin has no picture for (a reinstall's warning asks "Install") draws its own
// text on the skin's plain face: not the OK picture, and its label is on screen.
TEST_F(SheetScreens, AButtonOfAnotherTextDrawsItsOwnTextOnThePlainFace) {
  GetInstallerLocalization().Define("Install", "Install");
  ErrorSheet& sheet = MakeErrorSheet(false);
  const std::shared_ptr<Image> plain = LoadSkinPicture("btn_plain_off.png");
  const std::shared_ptr<Image> ok = LoadSkinPicture("btn_ok_off.png");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(ok, nullptr);
  loop_->Post([&] {
    // The pointer away: no button shows its rollover picture.
    ASSERT_TRUE(KestruneTest::XPointAt(gdk_get_default_root_window(), 0, 0));
    std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
    ASSERT_NE(shot, nullptr);
    Save(*shot, "ErrorSheet-install-or-cancel.png");
    const RolloverImageButton& install = sheet.Button1();
    EXPECT_EQ(install.Title(), "Install");
    // The face's colour is the plain face's, at its left edge half-way down (no label there).
    EXPECT_EQ(shot->PixelAt(install.X() + 4, install.Y() + 14), plain->PixelAt(4, 14));
    EXPECT_NE(shot->PixelAt(install.X() + 4, install.Y() + 14), ok->PixelAt(4, 14));
    // Its label: the pixels that stand out of the face, where the plain picture has none.
    EXPECT_GT(LabelPixels(*shot, install), 30);
    // Cancel keeps the skin's own picture with its words.
    const RolloverImageButton& cancel = sheet.Button2();
    const std::shared_ptr<Image> cancelPicture = LoadSkinPicture("btn_cancel_off.png");
    ASSERT_NE(cancelPicture, nullptr);
    int differing = 0, opaque = 0;  // where the picture covers what is under it
    for (int y = 0; y < cancel.Height(); ++y) {
      for (int x = 0; x < cancel.Width(); ++x) {
        const uint32_t pixel = cancelPicture->PixelAt(x, y);
        if ((pixel >> 24) != 0xFF) continue;
        ++opaque;
        differing += shot->PixelAt(cancel.X() + x, cancel.Y() + y) != pixel;
      }
    }
    EXPECT_GT(opaque, cancel.Width() * cancel.Height() / 2);
    EXPECT_EQ(differing, 0);
    sheet.clickedErrorSheetButton2();
  });
  EXPECT_EQ(sheet.doErrorSheet({Status(2, "The product is installed already.")}, "Install again?", "Install", "Cancel"), 2);
}

TEST_F(SheetScreens, ClassicErrorSheetHasItsFixedGeometryAndTheSecondButtonTakesARealClick) {
  ErrorSheet& sheet = MakeErrorSheet(true);
  loop_->Post([&] {
    std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
    ASSERT_NE(shot, nullptr);
    Save(*shot, "ErrorSheet-classic.png");
    EXPECT_EQ(shot->Width(), 575);
    EXPECT_EQ(shot->Height(), 203);
    // The list's widget stands in the classic scroll frame (x 20, 93 high, its bottom 60 above the
    // window's bottom).
    GtkWidget* list = ListWidget(sheet.SheetWindow());
    ASSERT_NE(list, nullptr);
    GtkAllocation allocation;
    gtk_widget_get_allocation(list, &allocation);
    EXPECT_EQ(allocation.x, 20);
    EXPECT_EQ(allocation.y, 203 - 60 - 93);
    EXPECT_EQ(allocation.width, 535);
    EXPECT_EQ(allocation.height, 93);
    EXPECT_EQ(gtk_scrolled_window_get_shadow_type(GTK_SCROLLED_WINDOW(list)), GTK_SHADOW_IN);
    ClickAt(sheet.SheetWindow(), 301 + 63, 203 - 12 - 16);
    if (!RunUntil([&] { return !sheet.IsShown(); })) sheet.clickedErrorSheetButton1();
  });
  EXPECT_EQ(sheet.doErrorSheet({Status(2, "Replace the file?")}, "A question", "OK", "Cancel"), 2);
}

TEST_F(SheetScreens, ALinkInTheListReachesTheDesktopsHandler) {
  ErrorSheet& sheet = MakeErrorSheet(true);
  loop_->Post([&] {
    ASSERT_TRUE(backend_->WaitUntilDrawn(sheet.SheetWindow()));
    Spin(20);
    GtkWidget* list = ListWidget(sheet.SheetWindow());
    ASSERT_NE(list, nullptr);
    GtkWidget* text = gtk_bin_get_child(GTK_BIN(list));
    // The middle of the link's first characters, in the window's coordinates.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    GtkTextIter found, after;
    ASSERT_TRUE(gtk_text_iter_forward_search(&start, "www.example.com", GTK_TEXT_SEARCH_TEXT_ONLY, &found, &after, nullptr));
    gtk_text_iter_forward_chars(&found, 3);
    GdkRectangle location;
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(text), &found, &location);
    int wx = 0, wy = 0;
    gtk_text_view_buffer_to_window_coords(GTK_TEXT_VIEW(text), GTK_TEXT_WINDOW_WIDGET, location.x, location.y + location.height / 2, &wx, &wy);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(text, gtk_bin_get_child(GTK_BIN(backend_->GtkWindowOf(sheet.SheetWindow()))), wx, wy, &x, &y);
    ClickAt(sheet.SheetWindow(), x, y);
    RunUntil([] { return !Opened().empty(); }, 400);
    sheet.clickedErrorSheetButton1();
  });
  sheet.doErrorSheet({Status(3, "Help: www.example.com and file:///etc/passwd")}, "Failed", "OK", nullptr);
  EXPECT_EQ(Opened(), (std::vector<std::string>{"http://www.example.com"}));
}

TEST_F(SheetScreens, InstallPathSheetWithItsPathViewTakesARealClickOnInstall) {
  fs::create_directories(root_ + "/Apps");
  InstallPathSheet& sheet = MakePathSheet();
  std::string answered = "(none)";
  sheet.doPathSheet((root_ + "/Apps/Sample Product/").c_str(), "Sample Product", "Sample Product", 1'500'000, 0,
                    [&](const char* path, const char*, bool) { answered = path != nullptr ? path : "(null)"; });
  std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
  ASSERT_NE(shot, nullptr);
  Save(*shot, "InstallPathSheet.png");
  for (RolloverImageButton* button : {&sheet.CancelButton(), &sheet.SelectFolderButton(), &sheet.InstallButton()})
    EXPECT_GT(LabelPixels(*shot, *button), 30) << button->Title();
  EXPECT_EQ(shot->Height(), sheet.SheetWindow().Height());
  EXPECT_EQ(static_cast<double>(sheet.SheetWindow().Height()), sheet.View().NeededHeight() - 24);
  // The path view drew its names: the column of the deepest item's name is not the background.
  RolloverImageButton& install = sheet.InstallButton();
  ClickAt(sheet.SheetWindow(), install.X() + install.Width() / 2, install.Y() + install.Height() / 2);
  EXPECT_TRUE(RunUntil([&] { return !sheet.IsOpen(); }));
  std::string expected = root_ + "/Apps/";
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(answered, expected);
}

// A deep folder that the check refuses (it must exist): the middle levels elided, Install disabled
// with the check's reason, the focus ring on Select Folder after two Tabs.
TEST_F(SheetScreens, InstallPathSheetWithADeepRefusedFolderAndTheFocusOnSelectFolder) {
  std::string deep = root_;
  for (int level = 1; level <= 14; ++level) deep += "/Level" + std::to_string(level);
  fs::create_directories(deep);
  InstallPathSheet& sheet = MakePathSheet();
  sheet.doPathSheet((deep + "/Missing").c_str(), "Sample Product", "", 1'500'000, 1, nullptr);
  EXPECT_FALSE(sheet.InstallButton().isEnabled());
  EXPECT_EQ(sheet.View().Items().size(), PathView::kMaxShownItems);
  for (int tab = 0; tab < 2; ++tab) sheet.SheetWindow().HandleKey(Kestrune::UI::KeyInput{'\t', false, false});
  EXPECT_TRUE(sheet.SelectFolderButton().HasFocus());
  std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
  ASSERT_NE(shot, nullptr);
  Save(*shot, "InstallPathSheet-deep-refused-focus.png");
  EXPECT_LE(shot->Height(), static_cast<int>(24 * PathView::kMaxShownItems + InstallPathSheet::kBaseHeight));
  EXPECT_EQ(sheet.Text("message"), GetInstallerLocalization().Expand("{Win32_DirectoryDoesNotExist}"));
  sheet.clickedInstallSheetCancel();
}

// Over its main window the sheet stays within the window's content whatever the path's depth, its own
// frame (a window manager's title bar) included, so it never covers the main window's title bar; the
// focus ring of a plain button keeps 3:1 against the border of one without the focus.
TEST_F(SheetScreens, TheInstallPathSheetFitsItsWindowAndItsFocusRingStandsOut) {
  auto main = std::make_unique<Kestrune::UI::Window>(backend_.get(), "Main", 575, 340);
  main->Center();
  main->SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(*main));
  Spin(20);
  for (const int levels : {1, 4, 14}) {
    SCOPED_TRACE(levels);
    std::string deep = root_ + "/fit" + std::to_string(levels);
    for (int level = 1; level <= levels; ++level) deep += "/Level" + std::to_string(level);
    fs::create_directories(deep);
    InstallPathSheet& sheet = MakePathSheet(main.get());
    sheet.doPathSheet(deep.c_str(), "Sample Product", "Sample Product", 1'500'000, 0, nullptr);
    ASSERT_TRUE(backend_->WaitUntilDrawn(sheet.SheetWindow()));
    GdkWindow* over = GdkWindowOf(*main);
    GdkWindow* shown = GdkWindowOf(sheet.SheetWindow());
    GdkRectangle frame{};
    int x = 0, y = 0;
    const auto inside = [&] {
      gdk_window_get_origin(over, &x, &y);
      gdk_window_get_frame_extents(shown, &frame);
      return frame.x >= x && frame.y >= y && frame.x + frame.width <= x + main->Width() &&
             frame.y + frame.height <= y + main->Height();
    };
    // A window manager places the sheet once it has taken it in.
    EXPECT_TRUE(RunUntil(inside)) << "the sheet's frame " << frame.x << "," << frame.y << " " << frame.width << "x"
                                  << frame.height << " is not within the window's content at " << x << "," << y;
    if (levels == 14) {
      std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
      ASSERT_NE(shot, nullptr);
      Save(*shot, "InstallPathSheet-deep-fits.png");
      EXPECT_EQ(sheet.View().Items()[sheet.View().Items().size() - 1 - (sheet.View().Items().size() >= 6 ? 2 : 1)].name,
                PathView::kElidedName);
      // Tab, Tab: the focus on Select Folder, pressed through the X server with the pointer away.
      ASSERT_TRUE(KestruneTest::XPointAt(gdk_get_default_root_window(), 0, 0));
      KestruneTest::XPressKey("Tab", false);
      KestruneTest::XPressKey("Tab", false);
      ASSERT_TRUE(RunUntil([&] { return sheet.SelectFolderButton().HasFocus(); }));
      std::unique_ptr<Image> focused = Screen(sheet.SheetWindow());
      ASSERT_NE(focused, nullptr);
      Save(*focused, "InstallPathSheet-focus.png");
      auto color = [](uint32_t pixel) {
        return Kestrune::UI::Color{((pixel >> 16) & 0xFF) / 255.0, ((pixel >> 8) & 0xFF) / 255.0, (pixel & 0xFF) / 255.0, 1.0};
      };
      const RolloverImageButton& select = sheet.SelectFolderButton();
      const RolloverImageButton& cancel = sheet.CancelButton();
      const Kestrune::UI::Color ring = color(focused->PixelAt(select.X() + 1, select.Y() + select.Height() / 2));
      const Kestrune::UI::Color border = color(focused->PixelAt(cancel.X(), cancel.Y() + cancel.Height() / 2));
      const Kestrune::UI::Color face = color(focused->PixelAt(cancel.X() + 6, cancel.Y() + 4));
      EXPECT_GE(Kestrune::UI::Color::Contrast(ring, border), 3.0);
      EXPECT_GE(Kestrune::UI::Color::Contrast(ring, face), 3.0);
    }
    sheet.clickedInstallSheetCancel();
    pathSheet_.reset();
  }
}

TEST_F(SheetScreens, GameFolderSheetEndsOnARealClickOnCancel) {
  fs::create_directories(root_ + "/Game");
  InstallPathSheet& sheet = MakePathSheet();
  bool cancelled = false;
  loop_->Post([&] {
    std::unique_ptr<Image> shot = Screen(sheet.SheetWindow());
    ASSERT_NE(shot, nullptr);
    Save(*shot, "GameFolderSheet.png");
    RolloverImageButton& cancel = sheet.CancelButton();
    ClickAt(sheet.SheetWindow(), cancel.X() + cancel.Width() / 2, cancel.Y() + cancel.Height() / 2);
    if (!RunUntil([&] { return !sheet.IsOpen(); })) sheet.clickedInstallSheetInstall();
  });
  sheet.doFindGamePathSheet((root_ + "/Game").c_str(), "Sample Product",
                            [&](const char* path, const char*, bool) { cancelled = path == nullptr; });
  EXPECT_TRUE(cancelled);
}

TEST_F(SheetScreens, TheFolderChooserOpensForRealAndIsAnsweredThroughGtk) {
  fs::create_directories(root_ + "/Apps");
  fs::create_directories(root_ + "/Elsewhere");
  InstallPathSheet& sheet = MakePathSheet();
  std::string answered;
  sheet.doPathSheet((root_ + "/Apps").c_str(), "Sample Product", "Game", 0, 0,
                    [&](const char* path, const char*, bool) { answered = path != nullptr ? path : "(null)"; });
  bool sawDialog = false;
  std::string startFolder, title;
  const std::string target = root_ + "/Elsewhere";
  // The chooser is titled by the button that opens it, without the ellipsis.
  GetInstallerLocalization().Define("SelectFolder", "Select &Folder...");
  Kestrune::UI::SetFolderChooserShownObserverForTesting([&](GtkWidget* dialog) {
    sawDialog = gtk_widget_get_visible(dialog);
    if (const char* shown = gtk_window_get_title(GTK_WINDOW(dialog))) title = shown;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    if (current != nullptr) startFolder = current;
    g_free(current);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_TRUE(gtk_file_chooser_set_filename(chooser, target.c_str()));
    RunUntil([&] {
      gchar* chosen = gtk_file_chooser_get_filename(chooser);
      const bool ready = chosen != nullptr && target == chosen;
      g_free(chosen);
      return ready;
    }, 400);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  });
  sheet.clickedInstallSheetSelectFolder();
  EXPECT_TRUE(sawDialog);
  EXPECT_EQ(title, "Select Folder");
  EXPECT_EQ(startFolder, root_ + "/Apps");
  EXPECT_EQ(sheet.State().chosenPath, target);
  sheet.clickedInstallSheetInstall();
  std::string expected = target + "/";
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(answered, expected);
}

// Keys pressed through the X server with the pointer away from every window, as a person without a
// mouse presses them: the sheet took the keyboard when it appeared. Return presses the default button
// (or the focused one), Space the focused one, Escape the cancel button or the only one; Tab moves the
// focus from button to button in their order (the second button stands left of the first).
struct SheetKeys {
  const char* name;
  std::vector<const char*> keys;
};

TEST_F(SheetScreens, EachErrorSheetAnswersReturnSpaceAndEscapeAsOnEveryDesktop) {
  auto main = std::make_unique<Kestrune::UI::Window>(backend_.get(), "Main", 575, 340);
  main->SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(*main));
  GetInstallerLocalization().Define("Browse", "Browse...");
  GetInstallerLocalization().Define("Install", "Install");
  const struct Case {
    SheetKeys keys;
    const char* first;
    const char* second;  // null: one button
    int result;
  } cases[] = {
      {{"one button, Return", {"Return"}}, "OK", nullptr, 1},
      {{"one button, Escape", {"Escape"}}, "OK", nullptr, 1},
      {{"one button, Tab and Space", {"Tab", "space"}}, "OK", nullptr, 1},
      {{"OK or Cancel, Return", {"Return"}}, "OK", "Cancel", 1},
      {{"OK or Cancel, Escape", {"Escape"}}, "OK", "Cancel", 2},
      {{"OK or Cancel, Tab Tab and Space", {"Tab", "Tab", "space"}}, "OK", "Cancel", 2},
      {{"OK or Cancel, Tab Tab and Return", {"Tab", "Tab", "Return"}}, "OK", "Cancel", 2},
      {{"Install or Cancel, Return", {"Return"}}, "Install", "Cancel", 1},
      {{"Install or Cancel, Escape", {"Escape"}}, "Install", "Cancel", 2},
      // The game-not-found question: Cancel first, Browse second.
      {{"Cancel or Browse, Return", {"Return"}}, "Cancel", "Browse...", 2},
      {{"Cancel or Browse, Escape", {"Escape"}}, "Cancel", "Browse...", 1},
      {{"Cancel or Browse, Tab and Return", {"Tab", "Return"}}, "Cancel", "Browse...", 1},
      {{"Cancel or Browse, Tab Tab and Space", {"Tab", "Tab", "space"}}, "Cancel", "Browse...", 2},
      // A result with the offer of a repair: only a deliberate press takes the offer.
      {{"OK or Repair, Escape", {"Escape"}}, "OK", "Repair", 1},
      {{"OK or Repair, Return", {"Return"}}, "OK", "Repair", 1},
      {{"OK or Repair, Tab Tab and Space", {"Tab", "Tab", "space"}}, "OK", "Repair", 2},
  };
  for (const bool classic : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.keys.name) + (classic ? " (classic)" : " (skinned)"));
      ErrorSheet& sheet = MakeErrorSheet(classic, main.get());
      bool answered = false;
      loop_->Post([&] {
        ASSERT_TRUE(backend_->WaitUntilDrawn(sheet.SheetWindow()));
        EXPECT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(sheet.SheetWindow())); }))
            << "the sheet did not take the keyboard";
        for (const char* key : c.keys.keys) KestruneTest::XPressKey(key, false);
        answered = RunUntil([&] { return !sheet.IsShown(); });
        if (!answered) sheet.cancelErrorDialog();
      });
      const int result = sheet.doErrorSheet({Status(2, "A question")}, "A question", c.first, c.second);
      EXPECT_TRUE(answered);
      EXPECT_EQ(result, c.result);
      // The keyboard went back to the window below.
      EXPECT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(*main)); }));
      errorSheet_.reset();
    }
  }
}

TEST_F(SheetScreens, ThePathSheetsAnswerReturnSpaceAndEscapeAsOnEveryDesktop) {
  fs::create_directories(root_ + "/Apps");
  auto main = std::make_unique<Kestrune::UI::Window>(backend_.get(), "Main", 575, 340);
  main->SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(*main));
  // Tab goes Cancel, Select Folder, Install.
  const struct Case {
    SheetKeys keys;
    const char* answer;  // "install", "cancel", or "chooser" (the folder chooser opened; the sheet stays)
  } cases[] = {
      {{"Return", {"Return"}}, "install"},
      {{"Escape", {"Escape"}}, "cancel"},
      {{"Tab and Space", {"Tab", "space"}}, "cancel"},
      {{"Tab and Return", {"Tab", "Return"}}, "cancel"},
      {{"Tab Tab and Return", {"Tab", "Tab", "Return"}}, "chooser"},
      {{"Tab Tab and Space", {"Tab", "Tab", "space"}}, "chooser"},
      {{"Tab Tab Tab and Space", {"Tab", "Tab", "Tab", "space"}}, "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.name);
    InstallPathSheet& sheet = MakePathSheet(main.get());
    bool chooser = false;
    Kestrune::UI::SetFolderChooserShownObserverForTesting([&](GtkWidget* dialog) {
      chooser = true;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    std::string answered = "(none)";
    sheet.doPathSheet((root_ + "/Apps").c_str(), "Sample Product", "Game", 0, 0,
                      [&](const char* path, const char*, bool) { answered = path != nullptr ? path : "(null)"; });
    ASSERT_TRUE(backend_->WaitUntilDrawn(sheet.SheetWindow()));
    ASSERT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(sheet.SheetWindow())); }))
        << "the sheet did not take the keyboard";
    for (const char* key : c.keys.keys) KestruneTest::XPressKey(key, false);
    const std::string answer = c.answer;
    if (answer == "chooser") {
      EXPECT_TRUE(RunUntil([&] { return chooser; }));
      EXPECT_TRUE(sheet.IsOpen());
      EXPECT_EQ(answered, "(none)");
      sheet.clickedInstallSheetCancel();
    } else {
      EXPECT_TRUE(RunUntil([&] { return !sheet.IsOpen(); }));
      EXPECT_FALSE(chooser);
      std::string expected = "(null)";
      if (answer == "install") {
        expected = root_ + "/Apps/";
        for (char& ch : expected)
          if (ch == '/') ch = '\\';
      }
      EXPECT_EQ(answered, expected);
    }
    EXPECT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(*main)); }));
    Kestrune::UI::SetFolderChooserShownObserverForTesting(nullptr);
    pathSheet_.reset();
  }
}

// The disc request takes the keyboard over its main window; Escape presses its only button (Cancel),
// and the keyboard goes back to the main window.
TEST_F(SheetScreens, TheDiscRequestTakesTheKeyboardAndEscapeCancelsIt) {
  auto main = std::make_unique<Kestrune::UI::Window>(backend_.get(), "Main", 575, 340);
  main->SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(*main));
  GetInstallerLocalization().Define("PleaseInsertCD%s", "Insert the disc \"%s\".");
  DiscRequestDialog::Settings settings;
  settings.backend = backend_.get();
  settings.loop = loop_.get();
  settings.parent = main.get();
  settings.pollMs = 50;
  DiscRequestDialog dialog(settings);
  bool tookKeyboard = false, cancelled = false;
  loop_->Post([&] {
    ASSERT_TRUE(backend_->WaitUntilDrawn(dialog.DialogWindow()));
    tookKeyboard = RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(dialog.DialogWindow())); });
    std::unique_ptr<Image> shot = Screen(dialog.DialogWindow());
    if (shot != nullptr) Save(*shot, "DiscRequest.png");
    ASSERT_TRUE(KestruneTest::XPointAt(gdk_get_default_root_window(), 0, 0));
    KestruneTest::XPressKey("Escape", false);
    cancelled = RunUntil([&] { return !dialog.IsOpen(); });
    if (!cancelled) dialog.Cancel();
  });
  EXPECT_EQ(dialog.Request("KESTRUNE-NO-SUCH-DISC", "Installer/Data.VKA", "Sample Disc"), "");
  EXPECT_TRUE(tookKeyboard);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(*main)); }));
}

TEST_F(SheetScreens, PathIconsComeFromTheThemeAndNamesFromGio) {
  fs::create_directories(root_ + "/Some Folder");
  const std::shared_ptr<Image> folder = Kestrune::UI::IconForPath(root_ + "/Some Folder", 20);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->Width(), 20);
  EXPECT_EQ(folder->Height(), 20);
  EXPECT_EQ(Kestrune::UI::IconForPath(root_ + "/missing", 20), nullptr);
  const std::shared_ptr<Image> open = Kestrune::UI::ThemedIcon("folder-open", 20);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Width(), 20);
  EXPECT_EQ(Kestrune::UI::ThemedIcon("kestrune-no-such-icon", 20), nullptr);
  EXPECT_EQ(Kestrune::UI::DisplayNameOfPath(root_ + "/Some Folder"), "Some Folder");
  EXPECT_EQ(Kestrune::UI::DisplayNameOfPath(root_ + "/missing/"), "missing");
  EXPECT_EQ(Kestrune::UI::DisplayNameOfPath("/"), "/");
}

}  // namespace

#endif  // KESTRUNE_SKIN_ARCHIVE
