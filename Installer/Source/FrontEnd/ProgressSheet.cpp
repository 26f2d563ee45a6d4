#include "FrontEnd/ProgressSheet.h"

#include <glib.h>

#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/Localize.h"
#include "FrontEnd/HeadlessFrontEnd.h"
#include "FrontEnd/WindowedApplication.h"
#include "Platform/UI/OpenExternal.h"

namespace {

// The layout of both forms over the skin's 575 x 340 backgrounds.
constexpr int kWindowWidth = 575;
constexpr int kWindowHeight = 340;
constexpr int kTextX = 40, kTextY = 214, kTextWidth = 495, kTextHeight = 20;
constexpr int kBarX = 88, kBarY = 244, kBarWidth = 400, kBarHeight = 18;
constexpr int kButtonX = 240, kButtonY = 284, kButtonWidth = 96, kButtonHeight = 28;
constexpr int kPageX = 20, kPageY = 20, kPageWidth = 535, kPageHeight = 180;

bool LauncherMode() {
  InstallerEngine& engine = GetInstallerEngine();
  return engine.IsLauncherConnected() && engine.GetCommClient() != nullptr;
}

}  // namespace

ProgressSheet::ProgressSheet(Kestrune::UI::Backend* backend, Kestrune::UI::Window* mainWindow)
    : backend_(backend), mainWindow_(mainWindow) {
  // The main window is a window of the run too: its Escape and its close box do what the progress
  // window's do, also before that window shows and while it stands over it.
  if (mainWindow_ != nullptr) {
    mainWindow_->SetKeyHandler([this](const Kestrune::UI::KeyInput& key) {
      if (key.control || key.alt || key.key != 0x1b) return false;
      PressedClose();
      return true;
    });
    mainWindow_->SetCloseHandler([this]() { PressedClose(); });
  }
}

ProgressSheet::~ProgressSheet() {
  if (mainWindow_ != nullptr) {
    mainWindow_->SetKeyHandler(nullptr);
    mainWindow_->SetCloseHandler(nullptr);
  }
  // Nobody can press OK any more: a waiting install thread goes on.
  if (pendingOK_ != nullptr) Kestrune::Thread::SignalEvent(pendingOK_);
  pendingOK_ = nullptr;
  // The view goes before the window that holds it.
  if (page_.webContainer) page_.webContainer->SetView(nullptr);
  webView_.reset();
}

int32_t ProgressSheet::PercentOf(float fraction) { return ProgressPercent(fraction); }

std::string ProgressSheet::NotesPageAddress(const std::string& page, const std::string& localeCode) {
  const std::string native = ToNativePath(page);
  gchar* absolute = g_canonicalize_filename(native.c_str(), nullptr);
  gchar* uri = g_filename_to_uri(absolute, nullptr, nullptr);
  g_free(absolute);
  std::string address = uri != nullptr ? uri : "file:///";
  g_free(uri);
  gchar* locale = g_uri_escape_string(localeCode.c_str(), nullptr, FALSE);
  address += "?";
  address += locale;
  g_free(locale);
  return address;
}

bool ProgressSheet::OpenNewWindowRequest(const std::string& address) { return Kestrune::UI::OpenExternal(address); }

void ProgressSheet::BuildForm(Form& form, bool pageForm) {
  ButtonImage background = LoadSkinPicture(pageForm ? "main_backgnd_patchnote.png" : "main_backgnd.png");
  const int width = background ? background->Width() : kWindowWidth;
  const int height = background ? background->Height() : kWindowHeight;
  form.window = std::make_unique<Kestrune::UI::Window>(backend_, GetDisplayProductTitle(), width, height);
  // It stands over the main window (the window system keeps it there), without taking its input away.
  if (mainWindow_ != nullptr) form.window->SetTransientFor(mainWindow_);
  form.background = form.window->AddImageView(0, 0, nullptr);
  if (pageForm) {
    form.webContainer = std::make_shared<Kestrune::UI::WebViewControl>(kPageX, kPageY, kPageWidth, kPageHeight);
    form.window->AddControl(form.webContainer);
  }
  form.text = form.window->AddTextField(kTextX, kTextY, kTextWidth, kTextHeight, std::string());
  form.bar = std::make_shared<QVProgress>(kBarX, kBarY, kBarWidth, kBarHeight);
  form.window->AddControl(form.bar);
  form.stop = std::make_shared<RolloverImageButton>(kButtonX, kButtonY, kButtonWidth, kButtonHeight);
  form.window->AddControl(form.stop);
  // Return presses the button while Return is its key (OK); Escape presses it as the window's only
  // button, Stop or OK. Return and Space on the focused button press it (the window does).
  RolloverImageButton* stop = form.stop.get();
  form.window->SetKeyHandler([stop](const Kestrune::UI::KeyInput& key) {
    if (key.control || key.alt) return false;
    if (key.key == 0x1b || (key.key == '\r' && stop->KeyEquivalent() == "\r")) {
      stop->PerformClick();
      return true;
    }
    return false;
  });
  form.window->SetCloseHandler([this]() { PressedClose(); });
}

void ProgressSheet::PressedClose() {
  // A finished run ends like OK; an install at work stops like Stop, unless its Stop is disabled now.
  // Before the sheet shows, the run is still on its way (start-up, the checks before the install),
  // which takes only a stop from outside the run as a stop, not as an error of its own: the person's
  // stop is one, as a stop signal is, and ends the run stopped.
  if (pendingOK_ != nullptr) {
    ClickedOK();
  } else if (current_ == nullptr) {
    GetInstallerEngine().RequestStopFromOutside();
  } else if (current_->stop->isEnabled()) {
    ClickedStop();
  }
}

void ProgressSheet::LoadSkin(bool pageForm) {
  backgroundImage_ = LoadSkinPicture(pageForm ? "main_backgnd_patchnote.png" : "main_backgnd.png");
  current_->bar->SetProgressImage(LoadSkinPicture("progressbar.png"), LoadSkinPicture("progressbar_empty.png"));
  current_->bar->SetSpace(kBarLeftSpace, kBarRightSpace);
  current_->bar->SetRange(0.0, 1.0);
  current_->window->SetImage(current_->background, backgroundImage_);
  current_->stop->setImageswithFilename("btn_cancel");
}

void ProgressSheet::SetTitle(const std::string& title) {
  if (current_ != nullptr) current_->window->SetTitle(Kestrune::UI::MakeValidUtf8(title));
}

void ProgressSheet::UsePage(const std::string& page) {
  const std::string locale = GetInstallerProductData().Expand("{ProductLocaleCode}");
  pageAddress_ = NotesPageAddress(page, locale);
  if (!webView_) {
    webView_ = Kestrune::UI::WebView::Create(kPageWidth - 2, kPageHeight - 2);
    if (webView_) {
      webView_->SetContextMenuEnabled(false);
      Kestrune::UI::WebView* view = webView_.get();
      // Once a page has loaded, every navigation is allowed and a new window goes to the desktop.
      webView_->SetLoadFinishedHandler([view](const std::string&) {
        view->SetPolicyHandler([](Kestrune::UI::WebView::Request request, const std::string& address) {
          if (request == Kestrune::UI::WebView::Request::NewWindow) {
            OpenNewWindowRequest(address);
            return false;
          }
          return true;
        });
      });
      page_.webContainer->SetView(view);
    }
  }
  if (webView_) webView_->LoadUri(pageAddress_);
}

void ProgressSheet::Show(const std::string& notesPage) {
  if (current_ != nullptr) {
    current_->bar->setDoubleValue(0.0);
    current_->window->SetText(current_->text, Kestrune::UI::MakeValidUtf8(LocalizedNSString("{PreparingToInstall}")));
    return;
  }
  const bool pageForm = !notesPage.empty();
  Form& form = pageForm ? page_ : plain_;
  BuildForm(form, pageForm);
  current_ = &form;
  LoadSkin(pageForm);
  if (pageForm) UsePage(notesPage);

  SetTitle(GetDisplayProductTitle());
  current_->bar->setDoubleValue(0.0);
  current_->window->SetText(current_->text, Kestrune::UI::MakeValidUtf8(LocalizedNSString("{PreparingToInstall}")));
  current_->stop->SetKeyEquivalent("");
  current_->stop->SetAction([this]() { ClickedStop(); });
  current_->stop->setEnabled(true);
  okButton_ = false;
  // The sheet stands over the main window (same size, centred like it).
  current_->window->Center();
  const bool hidden = LauncherMode() && (GetInstallerEngine().IsLoggingEnabled() & kShowWindowInLauncherMode) == 0;
  // The window comes up at once, with its Stop, whether or not its notes page has loaded yet: the
  // install already runs, and a person may want to stop it. The page fills its box when it is there.
  current_->window->SetVisible(true);
  ShowMainWindow(!hidden);
  // The window asks for the user's attention: it takes the keyboard from the main window.
  if (!hidden) current_->window->Present();
}

void ProgressSheet::SetMessage(const std::string& text) {
  if (current_ != nullptr) current_->window->SetText(current_->text, Kestrune::UI::MakeValidUtf8(text));
  GetInstallerEngine().ReportMessageToChannel(text.c_str());
}

void ProgressSheet::UpdateBar(float fraction, const std::string& patchText) {
  if (current_ == nullptr) return;
  QVProgress& bar = *current_->bar;
  if (!(static_cast<double>(fraction) > bar.doubleValue())) return;
  bar.setDoubleValue(fraction);
  const int32_t percent = PercentOf(fraction);
  GetInstallerEngine().ReportProgressToChannel(percent * 10000, 1000000);
  const std::string product = GetDisplayProductTitle();
  const std::string title = patchText.empty()
                                ? FormatString("%d%% - %s", percent, product.c_str())
                                : FormatString("%d%% - %s - %s", percent, product.c_str(), patchText.c_str());
  SetTitle(CutAtCharacter(title, kTitleBufferSize - 1));
}

void ProgressSheet::WaitForOK(Kestrune::Thread::Event* event) {
  // A wait still pending is released: only one install thread waits at a time.
  if (pendingOK_ != nullptr && pendingOK_ != event) Kestrune::Thread::SignalEvent(pendingOK_);
  pendingOK_ = event;
  if (current_ != nullptr) {
    RolloverImageButton& button = *current_->stop;
    button.setEnabled(true);
    button.SetKeyEquivalent("\r");
    button.setImageswithFilename("btn_ok");
    button.SetAction([this]() { ClickedOK(); });
    okButton_ = true;
    // The percentage in the title tells how far a run under way is: a run that ended short of its end
    // (stopped, failed) leaves the product's title alone.
    if (current_->bar->doubleValue() < 1.0) SetTitle(GetDisplayProductTitle());
  }
  InstallerEngine& engine = GetInstallerEngine();
  InstallerCommClient* client = engine.GetCommClient();
  if (engine.IsLauncherConnected() && client != nullptr) {
    (void)client->SendFinished(!InstallerMain::WillLaunchOnShutdown());
    ClickedOK();
  } else if (current_ == nullptr) {
    ClickedOK();  // no window to press OK in
  }
}

void ProgressSheet::ClickedOK() {
  if (pendingOK_ == nullptr) return;
  Kestrune::Thread::Event* event = pendingOK_;
  pendingOK_ = nullptr;
  Kestrune::Thread::SignalEvent(event);
}

void ProgressSheet::ClickedStop() { GetInstallerEngine().RequestStop(); }

void ProgressSheet::EnableStop() {
  if (current_ != nullptr) current_->stop->setEnabled(true);
}

void ProgressSheet::DisableStop() {
  if (current_ != nullptr) current_->stop->setEnabled(false);
}

void ProgressSheet::Hide() {
  if (current_ != nullptr) current_->window->SetVisible(false);
}

void ProgressSheet::ShowMainWindow(bool show) {
  if (mainWindow_ != nullptr && mainWindow_->IsVisible() != show) mainWindow_->SetVisible(show);
  if (current_ != nullptr) current_->window->SetVisible(show);
}

void ProgressSheet::ToggleMainWindow() {
  if (current_ != nullptr) ShowMainWindow(!current_->window->IsVisible());
}

std::string ProgressSheet::Text() const {
  return current_ != nullptr ? current_->window->Text(current_->text) : std::string();
}

// --- The progress sheet and the windowed bridge as a part of the windowed application.

namespace {

struct WindowedProgress {
  std::unique_ptr<ProgressSheet> sheet;
  // Kept for the process: the application restores the bridge before it only after the parts are
  // detached, and another thread may still hold it.
  std::unique_ptr<WindowedBridge> bridge;
};

WindowedProgress& Progress() {
  static WindowedProgress* progress = new WindowedProgress();
  return *progress;
}

void AttachProgress(WindowedApplication& application) {
  WindowedProgress& progress = Progress();
  progress.sheet = std::make_unique<ProgressSheet>(&application.Backend(), application.MainWindow());
  if (!progress.bridge) {
    progress.bridge = std::make_unique<WindowedBridge>(progress.sheet.get(), &application.DefaultBridge());
    progress.bridge->SetEcho(application.GetSettings().out);
  } else {
    progress.bridge->AttachProgressSheet(progress.sheet.get(), &application.DefaultBridge());
  }
  application.SetBridge(progress.bridge.get());
}

void DetachProgress(WindowedApplication&) {
  WindowedProgress& progress = Progress();
  if (progress.bridge) progress.bridge->DetachProgressSheet();
  progress.sheet.reset();
}

const WindowedPartRegistration kProgressPart(WindowedPart{"progress sheet", &AttachProgress, &DetachProgress});

}  // namespace

ProgressSheet* GetWindowedProgressSheet() { return Progress().sheet.get(); }
