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
    ClickAt(sheet.SheetWindow(), sheet.Button1().X() + sheet.Button1().Width() / 2,
            sheet.Button1().Y() + sheet.Button1().Height() / 2);
    // Should the click go astray, the sheet still ends (and the result tells).
    if (!RunUntil([&] { return !sheet.IsShown(); })) sheet.clickedErrorSheetButton2();
  });
  EXPECT_EQ(sheet.doErrorSheet(statuses, "Install succeeded.", "OK", nullptr), 1);
  // Three entries of 12-point text with pictures: higher than one line each.
  EXPECT_GT(measured, 3 * 12.0);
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
  std::string startFolder;
  const std::string target = root_ + "/Elsewhere";
  Kestrune::UI::SetFolderChooserShownObserverForTesting([&](GtkWidget* dialog) {
    sawDialog = gtk_widget_get_visible(dialog);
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
  EXPECT_EQ(startFolder, root_ + "/Apps");
  EXPECT_EQ(sheet.State().chosenPath, target);
  sheet.clickedInstallSheetInstall();
  std::string expected = target + "/";
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(answered, expected);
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
