// The agreement and web sheets and the disc request dialog on a real X server (Xvfb started by the
// test) with WebKit: scroll gating by the page's own scroll position, the buttons' results, new-window
// links handed to a recording opener, no context menu, no download of what the view cannot show.
// Screenshots go to the build tree's Screens/ folder. Without Xvfb the tests skip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Platform/UI/Support/XInput.h"
#include "Foundation/SymbolTable.h"
#include "Support/HostilePage.h"
#include "FrontEnd/AgreementSheet.h"
#include "FrontEnd/DiscRequestDialog.h"
#include "FrontEnd/ImageButton.h"
#include "FrontEnd/WebSheet.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/OpenExternal.h"
#include "Support/SanitizerBuild.h"
#include "Support/XDisplayEnvironment.h"

namespace {

using Kestrune::UI::Image;

// Holds the addresses passed to the opener that SetUp installs. That opener captures nothing, so
// it needs storage it can reach by name. The list outlives a single test, so SetUp empties it, and
// a test that shows a second sheet empties it again.
std::vector<std::string>& Opened() {
  static std::vector<std::string> opened;
  return opened;
}

// Gives each test its own run loop, GTK backend, texts and temporary folder. Two process-wide
// settings, the main run loop and the external opener, are swapped in SetUp, and the earlier
// values are kept so that TearDown can put them back.
class DocumentSheets : public ::testing::Test {
 protected:
  // Runs once before the first SetUp, so the variables are in place before a test creates a web
  // view. The last argument 0 keeps a value that the environment already has.
  static void SetUpTestSuite() {
    // WebKit on a bare X server as root: no sandbox, no DMA-BUF renderer, no accessibility bus.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GDK_GL", "disable", 0);
  }
  void SetUp() override {
    // The skip leaves SetUp here with loop_ still null. TearDown runs even so, and tells by the
    // null that nothing was set up.
    if (!KestruneTest::XDisplayEnvironment::Start()) GTEST_SKIP() << "no X server (Xvfb) for the window tests";
    loop_ = std::make_unique<Kestrune::UI::GLibRunLoop>();
    previous_ = Kestrune::System::SetMainRunLoop(loop_.get());
    backend_ = std::make_unique<Kestrune::UI::GtkBackend>();
    InstallerLocalization& texts = GetInstallerLocalization();
    texts.Clear();
    texts.Define("ScrollToEnd", "Please read to the end.");
    texts.Define("ConfirmAgreement", "Click Accept to agree.");
    texts.Define("OK", "&OK");
    texts.Define("Cancel", "&Cancel");
    texts.Define("Installer", "Installer");
    texts.Define("PleaseInsertCD%s", "Please insert the disc \"%s\".");
    previousOpener_ = Kestrune::UI::SetExternalOpenerForTesting([](const std::string& address) {
      Opened().push_back(address);
      return true;
    });
    Opened().clear();
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kestrune-documents-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!loop_) return;
    Kestrune::UI::SetExternalOpenerForTesting(previousOpener_);
    GetInstallerLocalization().Clear();
    // The backend goes first, while its loop still exists. The previous main loop is put back
    // before loop_ is destroyed, so the process-wide pointer does not refer to a dead loop.
    backend_.reset();
    Kestrune::System::SetMainRunLoop(previous_);
    loop_.reset();
    // With an error code remove_all reports a failed removal there and does not throw out of
    // TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Turns the default main context until the condition holds or the iterations run out. The limit
  // counts iterations, not time: an idle loop wakes about every 5 ms, so 2000 last around ten
  // seconds, while a busy loop uses them up sooner. The condition is evaluated before each
  // iteration and once more for the return value, so it must bear repeated calls.
  bool RunUntil(const std::function<bool()>& condition, int iterations = 2000) {
    // Each iteration below may block until something happens. This empty repeating timer
    // guarantees a wake-up, without which a quiet loop could hang before the limit is reached.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (int i = 0; i < iterations && !condition(); ++i) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
  }
  void Spin(int iterations) {
    int spins = 0;
    // The condition counts its own calls and is asked before each iteration, so Spin(20) stops at
    // the 21st call, after exactly 20 iterations. RunUntil's limit still applies: more than 2000
    // cannot be had this way.
    RunUntil([&] { return ++spins > iterations; });
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a view is given the path. A subfolder in the name must exist already.
    std::ofstream(path) << text;
    return path;
  }
  // A long agreement: the end lies far below the first screen.
  std::string LongAgreement() {
    std::string body = "<html><body style='margin:0;background:#ffffff'>";
    for (int i = 0; i < 200; ++i) body += "<p>Section " + std::to_string(i) + ": terms of use.</p>";
    return Write("agreement.html", body + "<p id='end'>The end.</p></body></html>");
  }
  // Opens the long agreement with scrolling asked; the results collect in results.
  bool ShowLongAgreement(AgreementSheet& sheet, std::vector<int>& results) {
    // A missing view gives false, so the caller's ASSERT stops the test. The callback keeps a
    // reference to results, which must therefore live until the sheet has reported.
    return sheet.View() != nullptr &&
           sheet.Show(
               LongAgreement(), "Accept", "Decline", [&results](int result) { results.push_back(result); }, true);
  }
  static bool WaitedForPage(Kestrune::UI::WebView* view) {
    // A view that has not begun to load is not loading either, so the address must be present too
    // before the page counts as arrived.
    return view != nullptr && !view->IsLoading() && !view->Uri().empty();
  }
  // Runs any script in the page, also clicks on links, and waits for its answer. The wait is
  // needed because the callback writes to the local done. A failed ASSERT here leaves only this
  // helper; the test itself goes on.
  void Scroll(Kestrune::UI::WebView* view, const char* script) {
    bool done = false;
    view->EvaluateScript(script, [&](bool, const std::string&) { done = true; });
    ASSERT_TRUE(RunUntil([&] { return done; }));
  }
  GdkWindow* GdkWindowOf(const Kestrune::UI::Window& window) {
    return gtk_widget_get_window(GTK_WIDGET(backend_->GtkWindowOf(window)));
  }
  void ClickAt(const Kestrune::UI::Window& window, int x, int y, unsigned button = 1) {
    ASSERT_TRUE(KestruneTest::XClickAt(GdkWindowOf(window), x, y, button));
  }
  void Save(const Kestrune::UI::Window& window, const std::string& name) {
    ASSERT_TRUE(backend_->WaitUntilDrawn(window));
    Spin(20);
    // A window manager may have the window unmapped for a moment as it takes it in.
    std::unique_ptr<Image> shot;
    RunUntil([&] {
      if (shot == nullptr) shot = backend_->ScreenSnapshot(window);
      return shot != nullptr;
    });
    ASSERT_NE(shot, nullptr);
    const std::string folder = KESTRUNE_SCREENS_DIR;
    // The result is ignored because the folder usually exists from an earlier picture. Only the
    // last level of the path is created.
    mkdir(folder.c_str(), 0755);
    EXPECT_TRUE(shot->WritePng((folder + "/" + name).c_str()));
  }
  // GTK shows menus in top-level windows of the popup type, so a mapped one means that a menu is
  // open. Only the list is freed; the windows in it belong to GTK.
  static int MappedPopups() {
    GList* windows = gtk_window_list_toplevels();
    int popups = 0;
    for (GList* item = windows; item != nullptr; item = item->next) {
      GtkWindow* window = GTK_WINDOW(item->data);
      if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(window))) ++popups;
    }
    g_list_free(windows);
    return popups;
  }

  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  Kestrune::System::RunLoop* previous_ = nullptr;
  std::unique_ptr<Kestrune::UI::GtkBackend> backend_;
  Kestrune::UI::ExternalOpener previousOpener_ = nullptr;
  std::string folder_;
};

TEST_F(DocumentSheets, ALongAgreementUnlocksOnlyOnceScrolledToItsEnd) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "WebKit's own threads are not instrumented";
  AgreementSheet sheet(backend_.get(), loop_.get());
  std::vector<int> results;
  ASSERT_TRUE(ShowLongAgreement(sheet, results));
  ASSERT_TRUE(RunUntil([&] { return WaitedForPage(sheet.View()); }));
  // Several checks see the top of the document: still locked.
  ASSERT_TRUE(RunUntil([&] { return sheet.ChecksBeforeTheEnd() >= 3; }));
  EXPECT_FALSE(sheet.FirstButton().isEnabled());
  EXPECT_TRUE(sheet.IsCheckingScroll());
  EXPECT_EQ(sheet.ScrollText(), "Please read to the end.");
  EXPECT_EQ(sheet.FirstButton().Title(), "Accept");
  Save(sheet.SheetWindow(), "Agreement-locked.png");
  // The click comes while the button is still locked, so a result recorded here would mean that
  // the agreement can be accepted unread.
  sheet.FirstButton().PerformClick();
  EXPECT_TRUE(results.empty()) << "a disabled button does nothing";

  Scroll(sheet.View(), "window.scrollTo(0, document.body.scrollHeight)");
  // The next check finds the end and unlocks for good.
  ASSERT_TRUE(RunUntil([&] { return sheet.FirstButton().isEnabled(); }));
  // Unlocking also ends the checks, so no later check can see the top of the page again. The
  // scroll back up and the spin below test this.
  EXPECT_FALSE(sheet.IsCheckingScroll());
  EXPECT_EQ(sheet.ScrollText(), "Click Accept to agree.");
  Scroll(sheet.View(), "window.scrollTo(0, 0)");
  Spin(60);
  EXPECT_TRUE(sheet.FirstButton().isEnabled()) << "scrolling back up does not lock again";
  Save(sheet.SheetWindow(), "Agreement-unlocked.png");

  sheet.FirstButton().PerformClick();
  EXPECT_EQ(results, (std::vector<int>{1}));
  EXPECT_FALSE(sheet.IsOpen());
  EXPECT_FALSE(sheet.SheetWindow().IsVisible());
}

TEST_F(DocumentSheets, TheSecondButtonStopsTheChecksAndReportsTwo) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "WebKit's own threads are not instrumented";
  AgreementSheet sheet(backend_.get(), loop_.get());
  std::vector<int> results;
  ASSERT_TRUE(ShowLongAgreement(sheet, results));
  // At least one check must have happened, so that the checks are known to be running when the
  // second button has to stop them.
  ASSERT_TRUE(RunUntil([&] { return sheet.ChecksBeforeTheEnd() >= 1; }));
  sheet.SecondButton().PerformClick();
  EXPECT_EQ(results, (std::vector<int>{2}));
  EXPECT_FALSE(sheet.IsCheckingScroll());
  EXPECT_FALSE(sheet.SheetWindow().IsVisible());
  // The count is taken after the sheet ended and compared after 60 more iterations; a check still
  // scheduled would raise it.
  const int checks = sheet.ChecksBeforeTheEnd();
  Spin(60);
  EXPECT_EQ(sheet.ChecksBeforeTheEnd(), checks) << "no check after the sheet ended";

  // Without scrolling asked, the first button is enabled at once and nothing is checked.
  ASSERT_TRUE(sheet.Show(
      Write("short.txt", "Plain terms."), "Accept", "Decline", [&](int r) { results.push_back(r); }, false));
  EXPECT_TRUE(sheet.FirstButton().isEnabled());
  EXPECT_FALSE(sheet.IsCheckingScroll());
  EXPECT_EQ(sheet.ScrollText(), "");
  ASSERT_TRUE(RunUntil([&] { return WaitedForPage(sheet.View()); }));
  sheet.FirstButton().PerformClick();
  // The same sheet was shown twice with the same list: 2 comes from the declined first showing, 1
  // from this one.
  EXPECT_EQ(results, (std::vector<int>{2, 1}));
}

TEST_F(DocumentSheets, DocumentsTheViewCannotShowAreRefusedNeverDownloaded) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "WebKit's own threads are not instrumented";
  // The decision rests on the name alone, as none of these files exists. Letter case does not
  // matter (a.HTM is shown), and the ending needs its dot: plain "html" has no extension and is
  // refused.
  const struct {
    const char* name;
    bool shown;
  } kinds[] = {{"a.html", true}, {"a.HTM", true},  {"a.xhtml", true}, {"a.txt", true},
               {"a.rtf", false}, {"a.pdf", false}, {"a", false},      {"html", false}};
  for (const auto& kind : kinds) EXPECT_EQ(AgreementSheet::CanShowDocument(kind.name), kind.shown) << kind.name;
  AgreementSheet sheet(backend_.get(), loop_.get());
  // A refusal must leave nothing half started: Show returns false, the window stays hidden and no
  // scroll check runs, although checking was asked for.
  EXPECT_FALSE(sheet.Show(Write("terms.rtf", "{\\rtf1 terms}"), "Accept", "Decline", nullptr, true));
  EXPECT_FALSE(sheet.SheetWindow().IsVisible());
  EXPECT_FALSE(sheet.IsCheckingScroll());

  // A link inside a shown page to a file the view cannot show: nothing is downloaded.
  ASSERT_NE(sheet.View(), nullptr);
  std::string archive(4096, '\0');
  Write("data.bin", archive);
  int downloads = 0;
  WebKitWebContext* context = webkit_web_context_get_default();
  // The handler cancels what it counts, so a failing run does not go on downloading. The unary
  // plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  const gulong handler = g_signal_connect(context, "download-started",
                                          G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer count) {
                                            webkit_download_cancel(download);
                                            ++*static_cast<int*>(count);
                                          }),
                                          &downloads);
  ASSERT_TRUE(
      sheet.Show(Write("links.html", "<a id='bin' href='data.bin'>data</a>"), "Accept", "Decline", nullptr, false));
  ASSERT_TRUE(RunUntil([&] { return WaitedForPage(sheet.View()); }));
  Scroll(sheet.View(), "document.getElementById('bin').click()");
  // The script's answer says only that click() returned. The navigation it starts is decided
  // later, so the loop must turn before a count of zero means anything.
  Spin(150);
  RunUntil([&] { return !sheet.View()->IsLoading(); });
  EXPECT_EQ(downloads, 0);
  // The default context outlives this test and the handler holds the address of the local counter,
  // so it must be disconnected before the counter goes out of scope.
  g_signal_handler_disconnect(context, handler);
}

TEST_F(DocumentSheets, NewWindowLinksGoToTheDesktopAndNoContextMenuOpens) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "WebKit's own threads are not instrumented";
  const std::string page =
      Write("links.html",
            "<html><body style='margin:0'>"
            "<a id='web' href='https://example.test/terms' target='_blank' "
            "style='position:absolute;left:0;top:0;width:200px;height:60px;display:block'>web</a>"
            "<a id='file' href='file:///etc/hostname' target='_blank' "
            "style='position:absolute;left:250px;top:0;width:200px;height:60px;display:block'>file</a>"
            "</body></html>");
  AgreementSheet agreement(backend_.get(), loop_.get());
  ASSERT_NE(agreement.View(), nullptr);
  ASSERT_TRUE(agreement.Show(page, "Accept", "Decline", nullptr, false));
  ASSERT_TRUE(RunUntil([&] { return WaitedForPage(agreement.View()); }));
  ASSERT_TRUE(backend_->WaitUntilDrawn(agreement.SheetWindow()));
  Spin(20);
  // Kept to prove below that neither click replaced the page in the view.
  const std::string loaded = agreement.View()->Uri();
  // The 20 added to both coordinates steps over the sheet's edge to the page's corner. Page point
  // (50, 30) lies in the web link, which covers 0 to 200 across and 0 to 60 down; (300, 30) below
  // lies in the file link, which starts at 250.
  ClickAt(agreement.SheetWindow(), 20 + 50, 20 + 30);
  EXPECT_TRUE(RunUntil([] { return !Opened().empty(); }));
  ClickAt(agreement.SheetWindow(), 20 + 300, 20 + 30);
  // The file link should cause nothing, so there is no event to wait for. The spin gives a wrongly
  // forwarded address time to arrive before the list is compared as a whole.
  Spin(200);
  EXPECT_EQ(Opened(), (std::vector<std::string>{"https://example.test/terms"})) << "only web addresses leave";
  EXPECT_EQ(agreement.View()->Uri(), loaded) << "neither link navigated the view";

  // Button 3 at page point (300, 200) hits empty page below both links.
  ClickAt(agreement.SheetWindow(), 20 + 300, 20 + 200, 3);
  Spin(100);
  EXPECT_EQ(MappedPopups(), 0) << "a right click opens no menu";
  agreement.Finish(AgreementSheet::kSecondButton);

  // The web sheet's view answers the same.
  Opened().clear();
  WebSheet web(backend_.get());
  ASSERT_NE(web.View(), nullptr);
  // The web sheet takes an address where the agreement sheet takes a path. The path is absolute,
  // so the result has the three slashes of a local file address.
  web.Show("file://" + page);
  ASSERT_TRUE(RunUntil([&] { return WaitedForPage(web.View()); }));
  ASSERT_TRUE(backend_->WaitUntilDrawn(web.SheetWindow()));
  Spin(20);
  ClickAt(web.SheetWindow(), 20 + 50, 20 + 30);
  EXPECT_TRUE(RunUntil([] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), (std::vector<std::string>{"https://example.test/terms"}));
  ClickAt(web.SheetWindow(), 20 + 300, 20 + 200, 3);
  Spin(100);
  EXPECT_EQ(MappedPopups(), 0);
}

// A page of a medium that tries to reach a server on this machine: its scripts, a form they send, its
// parts (a picture, a style sheet, a frame) and a navigation of its own. The view shows the page's
// folder only: no script runs, nothing outside the folder is loaded, the view stays on the page, and
// the server gets no request. Only a link the person clicks leaves, to the desktop's browser.
TEST_F(DocumentSheets, APageReachesNothingOutsideItsFolder) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "WebKit's own threads are not instrumented";
  KestruneTest::LoopbackListener server;
  ASSERT_GT(server.Port(), 0);
  // In a folder whose name the address must encode (the web sheet is given it as it stands).
  std::filesystem::create_directories(folder_ + "/pages \xc3\xa9 1");
  const std::string page = Write("pages \xc3\xa9 1/hostile.html", "<html><body style='margin:0'>" +
                                                                    KestruneTest::HostileMarkup(server.Address()) +
                                                                    "</body></html>");
  // Both sheets are built in each pass but only one is shown; view and window below refer to that
  // one, so the same checks serve both.
  for (const bool webSheet : {false, true}) {
    SCOPED_TRACE(webSheet ? "the web sheet" : "the agreement sheet");
    Opened().clear();
    AgreementSheet agreement(backend_.get(), loop_.get());
    WebSheet web(backend_.get());
    Kestrune::UI::WebView* view = webSheet ? web.View() : agreement.View();
    ASSERT_NE(view, nullptr);
    if (webSheet) {
      web.Show("file://" + page);
    } else {
      ASSERT_TRUE(agreement.Show(page, "Accept", "Decline", nullptr, false));
    }
    const Kestrune::UI::Window& window = webSheet ? web.SheetWindow() : agreement.SheetWindow();
    ASSERT_TRUE(RunUntil([&] { return WaitedForPage(view); }));
    ASSERT_TRUE(backend_->WaitUntilDrawn(window));
    const std::string loaded = view->Uri();
    // The space becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9, so "pages é 1" reads
    // pages%20%C3%A9%201. Both sheets must arrive at this same form, one from a path and one from
    // an unencoded address.
    EXPECT_EQ(loaded, "file://" + folder_ + "/pages%20%C3%A9%201/hostile.html");
    // Gives the page's attempts time to happen; the checks that follow all expect that nothing
    // did.
    Spin(300);
    EXPECT_EQ(view->Uri(), loaded);
    // The expected title is empty, so the start value must be something else, or the wait could
    // not tell an answer from none.
    std::string title = "?";
    view->EvaluateScript("document.title", [&](bool, const std::string& result) { title = result; });
    ASSERT_TRUE(RunUntil([&] { return title != "?"; }));
    EXPECT_EQ(title, "") << "the page's script ran";
    EXPECT_EQ(server.Connections(), std::vector<std::string>{});
    EXPECT_TRUE(Opened().empty());
    // The person's click on a web link: the browser gets it, the view stays.
    ClickAt(window, 20 + 50, 20 + 30);
    EXPECT_TRUE(RunUntil([] { return !Opened().empty(); }));
    EXPECT_EQ(Opened(), (std::vector<std::string>{"https://example.test/terms"}));
    Spin(50);
    EXPECT_EQ(view->Uri(), loaded);
    // Checked again after the click: the link's address went to the opener, and the click must not
    // have caused a request to the server either.
    EXPECT_EQ(server.Connections(), std::vector<std::string>{});
    if (!webSheet) agreement.Finish(AgreementSheet::kSecondButton);
  }
}

TEST_F(DocumentSheets, TheWebSheetShowsItsAddressAndCloses) {
  if (KestruneTest::kUnderThreadSanitizer) GTEST_SKIP() << "WebKit's own threads are not instrumented";
  WebSheet web(backend_.get());
  ASSERT_NE(web.View(), nullptr);
  const std::string page =
      Write("notes.html", "<html><body style='background:#2040a0;color:white'><h1>Notes</h1></body></html>");
  web.Show("file://" + page);
  EXPECT_TRUE(web.IsOpen());
  // The text was defined as "&OK" in SetUp; the button shows it without the marker.
  EXPECT_EQ(web.CloseButton().Title(), "OK");
  ASSERT_TRUE(RunUntil([&] { return WaitedForPage(web.View()); }));
  // This path has no character that needs encoding, so the address comes back just as it was
  // given.
  EXPECT_EQ(web.View()->Uri(), "file://" + page);
  Save(web.SheetWindow(), "WebSheet.png");
  web.CloseButton().PerformClick();
  EXPECT_FALSE(web.IsOpen());
  EXPECT_FALSE(web.SheetWindow().IsVisible());
}

TEST_F(DocumentSheets, DiscRequestDialogOnScreen) {
  DiscRequestDialog::Settings settings;
  settings.backend = backend_.get();
  settings.loop = loop_.get();
  settings.pollMs = 20;
  DiscRequestDialog dialog(settings);
  std::unique_ptr<Image> shot;
  // Request below blocks in its modal loop, so the test can act only from this observer, which
  // must be set beforehand.
  dialog.SetPollObserver([&](int polls) {
    // The modal loop draws the window meanwhile; once it is on screen the picture is taken.
    if (!shot && backend_->IsDrawn(dialog.DialogWindow()) && polls > 5)
      shot = backend_->ScreenSnapshot(dialog.DialogWindow());
    // Ends the dialog once the picture is taken, or after 500 polls, about ten seconds at 20 ms
    // each. Without that limit a window that is never drawn would keep Request from returning;
    // with it the test fails at the null check below.
    if (shot || polls > 500) dialog.Cancel();
  });
  // A cancelled request gives an empty string. The doubled backslash is a single one in the path
  // asked for.
  EXPECT_EQ(dialog.Request("NO SUCH DISC", "Installer\\Data.VKA", "Game Disc 1"), "");
  ASSERT_NE(shot, nullptr);
  const std::string folder = KESTRUNE_SCREENS_DIR;
  mkdir(folder.c_str(), 0755);
  EXPECT_TRUE(shot->WritePng((folder + "/DiscRequestDialog.png").c_str()));
}

}  // namespace
