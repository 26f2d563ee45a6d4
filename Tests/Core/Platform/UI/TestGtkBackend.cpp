// The GTK backend on a real X server (Xvfb started by the test): windows on screen show what the
// model draws, text fields are labels, keys and clicks travel through X to the model, the close box
// calls its handler, registered controls get their own widgets. Screenshots go to the build tree's
// Screens/ folder. Without Xvfb the tests skip.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/Menu.h"
#include "Platform/UI/PathBreaks.h"
#include "Platform/UI/RichTextView.h"
#include "Platform/UI/WebView.h"
#include "Platform/UI/Window.h"
#include "Core/Platform/UI/Support/XInput.h"
#include "Support/SanitizerBuild.h"
#include "Support/XvfbServer.h"

namespace {

using Kestrune::UI::Control;
using Kestrune::UI::GtkBackend;
using Kestrune::UI::Image;
using Kestrune::UI::KeyInput;
using Kestrune::UI::MouseEvent;
using Kestrune::UI::Window;

// One X server per test process, started by the first test that needs it and ended after the last
// test (GTK cannot let go of its display and connect again).
class XDisplayEnvironment final : public ::testing::Environment {
 public:
  static bool Start() {
    if (!tried_) {
      tried_ = true;
      server_ = new KestruneTest::XvfbServer();
      if (server_->IsRunning()) {
        setenv("DISPLAY", server_->Display().c_str(), 1);
        // The layer draws with Cairo only: GDK's probe of GL would load the system's GL driver, whose
        // one-time allocations the leak checker reports.
        setenv("GDK_GL", "disable", 0);
        started_ = Kestrune::UI::StartGtk();
      }
    }
    return started_;
  }
  void TearDown() override {
    if (started_) gdk_display_close(gdk_display_get_default());
    delete server_;
    server_ = nullptr;
  }

 private:
  static inline bool tried_ = false;
  static inline bool started_ = false;
  static inline KestruneTest::XvfbServer* server_ = nullptr;
};

::testing::Environment* const kXDisplay = ::testing::AddGlobalTestEnvironment(new XDisplayEnvironment);

std::shared_ptr<Image> Filled(int w, int h, double r, double g, double b) {
  std::shared_ptr<Image> image = Image::Blank(w, h);
  cairo_t* cr = cairo_create(image->Surface());
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  return image;
}

// A control drawn by the layer in one colour, logging its mouse events.
class Swatch final : public Control {
 public:
  Swatch(int x, int y, int w, int h, double r, double g, double b) : Control(x, y, w, h), r_(r), g_(g), b_(b) {}
  const char* Kind() const override { return "test-swatch"; }
  void Draw(cairo_t* cr) const override {
    cairo_set_source_rgb(cr, r_, g_, b_);
    cairo_paint(cr);
  }
  void OnMouse(const MouseEvent& event) override {
    if (event.kind == MouseEvent::Kind::kPress || event.kind == MouseEvent::Kind::kRelease)
      events.push_back({event.kind, static_cast<int>(event.x), static_cast<int>(event.y)});
  }
  struct Seen {
    MouseEvent::Kind kind;
    int x, y;
  };
  std::vector<Seen> events;

 private:
  double r_, g_, b_;
};

// A control with a GTK implementation of its own: a label showing its text.
class Caption final : public Control {
 public:
  Caption(int x, int y, int w, int h, std::string text) : Control(x, y, w, h), text(std::move(text)) {}
  const char* Kind() const override { return "test-caption"; }
  void Draw(cairo_t* cr) const override {
    // Drawn only when no GTK implementation shows it.
    cairo_set_source_rgb(cr, 1, 0, 1);
    cairo_paint(cr);
  }
  std::string text;
};

int gCaptionUpdates = 0;
GtkWidget* gCaptionWidget = nullptr;

GtkWidget* MakeCaption(Window&, Control& control) {
  gCaptionWidget = gtk_label_new(static_cast<Caption&>(control).text.c_str());
  return gCaptionWidget;
}

void UpdateCaption(GtkWidget* widget, Control& control) {
  ++gCaptionUpdates;
  gtk_label_set_text(GTK_LABEL(widget), static_cast<Caption&>(control).text.c_str());
}

const Kestrune::UI::GtkControlRegistration kCaption("test-caption", {&MakeCaption, &UpdateCaption});

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XDisplayEnvironment::Start()) GTEST_SKIP() << "no X server (Xvfb) for the window tests";
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
    backend_ = std::make_unique<GtkBackend>();
  }
  void TearDown() override {
    if (!loop_) return;
    backend_.reset();
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
  }

  // Runs the main context until the condition holds (at most a few seconds' worth of iterations).
  bool RunUntil(const std::function<bool()>& condition) {
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int i = 0; i < 1000 && !condition(); ++i) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
  }

  static void Save(const Image& image, const char* name) {
    const std::string folder = KESTRUNE_SCREENS_DIR;
    mkdir(folder.c_str(), 0755);
    EXPECT_TRUE(image.WritePng((folder + "/" + name).c_str()));
  }

  GdkWindow* GdkWindowOf(const Window& window) { return gtk_widget_get_window(GTK_WIDGET(backend_->GtkWindowOf(window))); }

  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
  std::unique_ptr<GtkBackend> backend_;
};

// The screen shows exactly what the layer draws of the model: the background, image views and
// controls without a GTK implementation of their own.
TEST_F(GtkBackendTest, TheWindowOnScreenIsTheModelsDrawing) {
  Window window(backend_.get(), "Kestrune", 120, 80);
  window.AddImageView(10, 10, Filled(20, 20, 1, 0, 0));
  window.AddControl(std::make_shared<Swatch>(60, 10, 20, 20, 0, 1, 0));
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  std::unique_ptr<Image> screen = backend_->ScreenSnapshot(window);
  ASSERT_NE(screen, nullptr);
  Save(*screen, "GtkBackend-window.png");
  std::unique_ptr<Image> model = window.Snapshot();
  ASSERT_EQ(screen->Width(), model->Width());
  ASSERT_EQ(screen->Height(), model->Height());
  int different = 0;
  for (int y = 0; y < model->Height(); ++y)
    for (int x = 0; x < model->Width(); ++x) different += screen->PixelAt(x, y) != model->PixelAt(x, y);
  EXPECT_EQ(different, 0);
  EXPECT_EQ(screen->PixelAt(15, 15), 0xFFFF0000u);
  EXPECT_EQ(screen->PixelAt(65, 15), 0xFF00FF00u);
  EXPECT_STREQ(gtk_window_get_title(backend_->GtkWindowOf(window)), "Kestrune");

  // A change of the model is drawn again.
  window.SetImage(0, Filled(20, 20, 0, 0, 1));
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  EXPECT_EQ(backend_->ScreenSnapshot(window)->PixelAt(15, 15), 0xFF0000FFu);

  window.SetVisible(false);
  EXPECT_TRUE(RunUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(backend_->GtkWindowOf(window))); }));
  EXPECT_EQ(backend_->ScreenSnapshot(window), nullptr);
}

// Text fields are labels over the drawing, inside their rectangles only; a new text is shown.
TEST_F(GtkBackendTest, TextFieldsAreLabelsInTheirRectangles) {
  Window window(backend_.get(), "Texts", 200, 60);
  const size_t field = window.AddTextField(10, 10, 150, 30, "Installing");
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  std::unique_ptr<Image> first = backend_->ScreenSnapshot(window);
  ASSERT_NE(first, nullptr);
  Save(*first, "GtkBackend-text.png");
  std::unique_ptr<Image> model = window.Snapshot();
  int inside = 0;
  int outside = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      const bool differs = first->PixelAt(x, y) != model->PixelAt(x, y);
      const bool in = x >= 10 && x < 160 && y >= 10 && y < 40;
      (in ? inside : outside) += differs;
    }
  }
  EXPECT_GT(inside, 20);  // the text's pixels
  EXPECT_EQ(outside, 0);

  window.SetText(field, "Done");
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  std::unique_ptr<Image> second = backend_->ScreenSnapshot(window);
  int changed = 0;
  for (int y = 10; y < 40; ++y)
    for (int x = 10; x < 160; ++x) changed += second->PixelAt(x, y) != first->PixelAt(x, y);
  EXPECT_GT(changed, 0);
}

// The first text view below the widget, or null.
GtkWidget* FindTextView(GtkWidget* widget) {
  if (GTK_IS_TEXT_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
    found = FindTextView(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

// A quoted path in a rich text view is laid out with the guards that keep it from breaking after its
// opening '"/', but a copy of the shown text, to the clipboard or the primary selection, is the text
// as it was given.
TEST_F(GtkBackendTest, ACopyOfAShownPathHasNoneOfItsLineBreakGuards) {
  // The list's drawing hands work to GLib's thread pool, whose futex-based locks the thread sanitizer
  // does not see.
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "GLib's worker threads are not instrumented";
  const std::string text = "The folder \"/tmp/game-data/Sample Product\" can be written by every user.";
  Window window(backend_.get(), "Copy", 300, 120);
  auto list = std::make_shared<Kestrune::UI::RichTextView>(10, 10, 280, 100);
  Kestrune::UI::RichText rich;
  rich.Append(text, Kestrune::UI::TextAttributes());
  list->SetText(rich);
  window.AddControl(list);
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  GtkWidget* view = FindTextView(GTK_WIDGET(backend_->GtkWindowOf(window)));
  ASSERT_NE(view, nullptr);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  EXPECT_EQ(std::string(shown), Kestrune::UI::WithPathBreaks(text));
  EXPECT_NE(std::string(shown), text);
  g_free(shown);
  gtk_text_buffer_select_range(buffer, &start, &end);
  g_signal_emit_by_name(view, "copy-clipboard");
  for (GdkAtom selection : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY}) {
    gchar* copied = gtk_clipboard_wait_for_text(gtk_widget_get_clipboard(view, selection));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::string(copied), text);
    g_free(copied);
  }
}

// Ctrl+Q, Ctrl+W and Ctrl+M pressed on the X server reach the application menu; Return reaches the
// window's own key handler.
TEST_F(GtkBackendTest, KeysFromTheServerReachTheMenuAndTheWindow) {
  Window window(backend_.get(), "Keys", 100, 60);
  std::string ran;
  Kestrune::UI::Menu menu = Kestrune::UI::MakeApplicationMenu(nullptr, [&] { ran += "quit "; },
                                                              [&] { ran += "close "; }, [&] { ran += "minimize "; });
  Kestrune::UI::SetApplicationMenu(&menu);
  window.SetKeyHandler([&](const KeyInput& key) {
    if (key.key != '\r' || key.control) return false;
    ran += "return ";
    return true;
  });
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  // Without a window manager the keys go to the window under the pointer; a manager gives the new
  // window the focus once it has placed it. Either way the window knows when it has the keys.
  ASSERT_TRUE(KestruneTest::XPointAt(GdkWindowOf(window), 50, 30));
  ASSERT_TRUE(RunUntil([&] { return gtk_window_has_toplevel_focus(backend_->GtkWindowOf(window)) != FALSE; }));
  struct Case {
    const char* key;
    bool control;
    const char* after;
  } cases[] = {{"q", true, "quit "},
               {"w", true, "quit close "},
               {"m", true, "quit close minimize "},
               {"q", false, "quit close minimize "},  // no Ctrl: not a shortcut
               {"Return", false, "quit close minimize return "}};
  for (const Case& c : cases) {
    KestruneTest::XPressKey(c.key, c.control);
    EXPECT_TRUE(RunUntil([&] { return ran == c.after; })) << ran;
  }
  EXPECT_EQ(Kestrune::UI::GetKeyWindow(), &window);
  Kestrune::UI::SetApplicationMenu(nullptr);
}

// A press and a release of the mouse button on the server reach the control under the pointer, in its
// own coordinates.
TEST_F(GtkBackendTest, ClicksFromTheServerReachTheControlUnderThePointer) {
  Window window(backend_.get(), "Clicks", 100, 60);
  auto swatch = std::make_shared<Swatch>(40, 20, 30, 20, 0, 0, 1);
  window.AddControl(swatch);
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  ASSERT_TRUE(KestruneTest::XClickAt(GdkWindowOf(window), 5, 5));  // outside the control
  ASSERT_TRUE(KestruneTest::XClickAt(GdkWindowOf(window), 45, 27));
  ASSERT_TRUE(RunUntil([&] { return swatch->events.size() >= 2; }));
  ASSERT_EQ(swatch->events.size(), 2u);
  EXPECT_EQ(swatch->events[0].kind, MouseEvent::Kind::kPress);
  EXPECT_EQ(swatch->events[1].kind, MouseEvent::Kind::kRelease);
  EXPECT_EQ(swatch->events[0].x, 5);
  EXPECT_EQ(swatch->events[0].y, 7);
}

// The close box calls its handler and the window stays; a window without a handler has no close box.
TEST_F(GtkBackendTest, TheCloseBoxCallsTheHandlerAndTheWindowStays) {
  Window window(backend_.get(), "Close", 100, 60);
  GtkWindow* top = backend_->GtkWindowOf(window);
  EXPECT_FALSE(gtk_window_get_deletable(top));
  int presses = 0;
  window.SetCloseHandler([&] { ++presses; });
  EXPECT_TRUE(gtk_window_get_deletable(top));
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  gtk_window_close(top);
  EXPECT_TRUE(RunUntil([&] { return presses == 1; }));
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(top)));
  EXPECT_TRUE(window.IsVisible());
}

// A registered kind gets its own widget at the control's frame, updated after each change, and the
// layer leaves it out of its drawing.
TEST_F(GtkBackendTest, ARegisteredControlKindIsShownByItsOwnWidget) {
  gCaptionUpdates = 0;
  gCaptionWidget = nullptr;
  Window window(backend_.get(), "Caption", 160, 60);
  auto caption = std::make_shared<Caption>(20, 15, 100, 25, "first");
  window.AddControl(caption);
  ASSERT_NE(gCaptionWidget, nullptr);
  EXPECT_TRUE(backend_->ShowsControl(*caption));
  EXPECT_NE(window.Snapshot()->PixelAt(30, 20), 0xFFFF00FFu);  // not drawn by the layer
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  GtkAllocation allocation;
  gtk_widget_get_allocation(gCaptionWidget, &allocation);
  EXPECT_EQ(allocation.x, 20);
  EXPECT_EQ(allocation.y, 15);
  EXPECT_EQ(allocation.width, 100);
  EXPECT_EQ(allocation.height, 25);

  const int updates = gCaptionUpdates;
  caption->text = "second";
  caption->Invalidate();
  EXPECT_EQ(gCaptionUpdates, updates + 1);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gCaptionWidget)), "second");
  caption->SetHidden(true);
  EXPECT_FALSE(gtk_widget_get_visible(gCaptionWidget));
}

// Centring puts the window in the middle of the screen (no window manager moves it under Xvfb).
// A title rewritten faster than frames reaches the window system at most once per frame time, and
// the last text always arrives.
TEST_F(GtkBackendTest, TitlesReachTheWindowSystemAtTheDisplaysPaceAndTheLastOneStays) {
  Window window(backend_.get(), "0%", 100, 50);
  window.SetVisible(true);
  const uint64_t before = backend_->TitlesSet();
  const gint64 start = g_get_monotonic_time();
  for (int percent = 1; percent <= 100; ++percent) window.SetTitle(std::to_string(percent) + "%");
  for (int again = 0; again < 1000; ++again) window.SetTitle("100%");
  GtkWindow* shown = backend_->GtkWindowOf(window);
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  for (int i = 0; i < 2000 && std::string(gtk_window_get_title(shown)) != "100%"; ++i) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) * 1e-6;
  EXPECT_EQ(std::string(gtk_window_get_title(shown)), "100%");
  const uint64_t set = backend_->TitlesSet() - before;
  EXPECT_GE(set, 1u);
  // One per frame time at most, with the first one at once.
  EXPECT_LE(static_cast<double>(set), 1.0 + seconds * 1000.0 / GtkBackend::kMinTitleIntervalMs);
}

TEST_F(GtkBackendTest, ACentredWindowIsInTheMiddleOfTheScreen) {
  Window window(backend_.get(), "Centre", 200, 100);
  window.Center();
  window.SetVisible(true);
  ASSERT_TRUE(backend_->WaitUntilDrawn(window));
  int x = 0;
  int y = 0;
  gdk_window_get_origin(GdkWindowOf(window), &x, &y);
  EXPECT_EQ(x, (1280 - 200) / 2);
  EXPECT_EQ(y, (1024 - 100) / 2);
}

// True when the library is mapped into this process.
bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

// Read as the test program starts, before any view is made.
const bool kWebEngineMappedAtStart = Mapped("libwebkit2gtk");

// The web engine is not linked into the toolkit layer: it is loaded when the first view is made, and
// that view then loads and runs a page.
TEST_F(GtkBackendTest, TheWebEngineIsLoadedWithTheFirstViewAndShowsAPage) {
  // Under the thread sanitizer WebKit's own threads are not instrumented; the leak checker's tracer
  // cannot stop the threads of a WebKit loaded at run time (it faults at exit).
  if (KestruneTest::kUnderSanitizer) GTEST_SKIP() << "WebKit loaded at run time under a sanitizer";
  // WebKit on a bare X server as root: no sandbox, no DMA-BUF renderer, no accessibility bus.
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("NO_AT_BRIDGE", "1", 0);
  EXPECT_FALSE(kWebEngineMappedAtStart) << "the engine came with the program";
  std::unique_ptr<Kestrune::UI::WebView> view = Kestrune::UI::WebView::Create(200, 100);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(Mapped("libwebkit2gtk"));

  char pattern[] = "/tmp/kestrune-web-page-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string page = std::string(pattern) + "/page.html";
  std::ofstream(page) << "<html><head><title>Loaded on demand</title></head><body>page</body></html>";
  bool finished = false;
  view->SetLoadFinishedHandler([&](const std::string&) { finished = true; });
  view->LoadUri("file://" + page);
  EXPECT_TRUE(RunUntil([&] { return finished; }));
  bool answered = false;
  std::string title;
  view->EvaluateScript("document.title", [&](bool ok, const std::string& result) {
    answered = true;
    title = ok ? result : "error: " + result;
  });
  EXPECT_TRUE(RunUntil([&] { return answered; }));
  EXPECT_EQ(title, "Loaded on demand");
  view.reset();
  std::filesystem::remove_all(pattern);
}

}  // namespace
