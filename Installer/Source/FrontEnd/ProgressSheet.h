// The progress sheet: the installer's window while it works. A bar, a line of text and a Stop button
// that turns into OK at the end; in its page form also the patch notes in a web view.
//
// The form is chosen by the first Show (the page form when a notes page is given) and kept for the
// life of the process; a later Show only resets bar and text. Progress moves only forward; the title
// shows the percentage. While the launcher is connected the sheet also reports progress and texts
// to it, stays hidden unless bit 0x100 of the logging preference is set, and answers the end-of-install
// wait for OK itself.
//
// The main window given is the run's other window: its Escape and close box stop the run (or end it
// like OK at its end), as the sheet's own do.
//
// Every method runs on the main thread (the windowed bridge carries the engine's requests there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FrontEnd/ImageButton.h"
#include "FrontEnd/ProgressBarView.h"
#include "FrontEnd/WindowedBridge.h"
#include "Platform/UI/WebView.h"
#include "Platform/UI/Window.h"

class ProgressSheet;
// The sheet of the running windowed application (null when it has none). Main thread.
ProgressSheet* GetWindowedProgressSheet();

class ProgressSheet : public ProgressSheetMethods {
 public:
  // The logging preference's bit that keeps the window shown in launcher mode.
  static constexpr int32_t kShowWindowInLauncherMode = 0x100;
  // Side insets of the bar's fill within its image.
  static constexpr float kBarLeftSpace = 13.0f;
  static constexpr float kBarRightSpace = 11.0f;
  // The window title's buffer.
  static constexpr size_t kTitleBufferSize = 1024;

  // backend: the windows' backend (not owned). mainWindow: the application's main window, which the
  // sheet stands over and which is shown and hidden with it (may be null).
  ProgressSheet(Kestrune::UI::Backend* backend, Kestrune::UI::Window* mainWindow);
  ~ProgressSheet() override;
  ProgressSheet(const ProgressSheet&) = delete;
  ProgressSheet& operator=(const ProgressSheet&) = delete;

  // progressSheetShow:
  void Show(const std::string& notesPage) override;
  // progressSheetSetMessage:
  void SetMessage(const std::string& text) override;
  // progressSheetUpdateBar:currentPatchApplying:
  void UpdateBar(float fraction, const std::string& patchText) override;
  // progressSheetWaitForOK:
  void WaitForOK(Kestrune::Thread::Event* event) override;
  void EnableStop() override;
  void DisableStop() override;
  // showToggle: the application's windows shown when the sheet is hidden, hidden when it is shown.
  void ToggleMainWindow() override;

  // clickedProgressSheetOKButton: signals a pending wait for OK; nothing when none is pending.
  void ClickedOK();
  // clickedProgressSheetStopButton: asks the engine to stop.
  void ClickedStop();
  // progressSheetHide
  void Hide();
  // showMainWindow: the application's windows (the main window and the sheet) shown or hidden.
  void ShowMainWindow(bool show);

  // The percent the title shows for a fraction (single-precision rounding of f x 100 + 0.499999).
  static int32_t PercentOf(float fraction);
  // The notes page's address: the native path as a file address (absolute, every reserved character
  // encoded), then "?" and the locale code.
  static std::string NotesPageAddress(const std::string& page, const std::string& localeCode);
  // What a page's request to open a new window becomes: the address handed to the desktop (through
  // OpenExternal, which takes web and mail addresses only); the view itself never opens it.
  static bool OpenNewWindowRequest(const std::string& address);

  // --- What it shows (tests, screenshots).
  bool IsShown() const { return current_ != nullptr; }
  bool IsPageForm() const { return current_ == &page_; }
  Kestrune::UI::Window* CurrentWindow() const { return current_ != nullptr ? current_->window.get() : nullptr; }
  QVProgress* Bar() const { return current_ != nullptr ? current_->bar.get() : nullptr; }
  RolloverImageButton* StopButton() const { return current_ != nullptr ? current_->stop.get() : nullptr; }
  std::string Text() const;
  // The address the page form loads (empty for the plain form).
  const std::string& PageAddress() const { return pageAddress_; }
  Kestrune::UI::WebView* WebView() const { return webView_.get(); }
  bool IsWaitingForOK() const { return pendingOK_ != nullptr; }
  // Whether the Stop button is OK now.
  bool IsOKButton() const { return okButton_; }

 private:
  struct Form {
    std::unique_ptr<Kestrune::UI::Window> window;
    std::shared_ptr<QVProgress> bar;
    std::shared_ptr<RolloverImageButton> stop;
    std::shared_ptr<Kestrune::UI::WebViewControl> webContainer;
    size_t text = 0;
    size_t background = 0;
  };
  void BuildForm(Form& form, bool pageForm);
  void LoadSkin(bool pageForm);
  void SetTitle(const std::string& title);
  void UsePage(const std::string& page);
  // Escape and the close box of the run's windows: OK at the end of a run, else Stop.
  void PressedClose();

  Kestrune::UI::Backend* backend_;
  Kestrune::UI::Window* mainWindow_;
  Form plain_;
  Form page_;
  Form* current_ = nullptr;
  ButtonImage backgroundImage_;
  std::unique_ptr<Kestrune::UI::WebView> webView_;
  std::string pageAddress_;
  Kestrune::Thread::Event* pendingOK_ = nullptr;
  bool okButton_ = false;
};
