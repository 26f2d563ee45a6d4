// The agreement sheet shows a document file in a web view with two buttons and can keep the first
// (the acceptance) disabled until the user has scrolled to the document's end. The engine does not
// open it itself: it is offered for agreement texts (the web sheet, WebSheet.h, for notes pages).
//
// The web view shows HTML and text, not rich text: an agreement file of another kind is refused (the
// sheet does not open), and a page never downloads what the view cannot show. Links that ask for a new
// window go to the desktop's default handler, and only web and mail addresses go there. The views have
// no context menu. Main thread only; the views need GTK on a display (without one the sheets open
// without a document).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/WebView.h"
#include "Platform/UI/Window.h"

class RolloverImageButton;

// What both views answer to a page: navigation is allowed; a new window opens the address on the
// desktop (web and mail addresses only) and never in the view.
bool AnswerDocumentViewRequest(Kestrune::UI::WebView::Request request, const std::string& address);

// The script whose value is how far down the document is shown: (scrollY + innerHeight) / scrollHeight,
// 1.0 or more at the end (and for a document that fits the view).
extern const char* const kScrollFractionScript;

class AgreementSheet {
 public:
  // Results given to the callback.
  static constexpr int kFirstButton = 1;
  static constexpr int kSecondButton = 2;
  static constexpr uint32_t kScrollCheckMs = 100;

  AgreementSheet(Kestrune::UI::Backend* backend, Kestrune::System::RunLoop* loop);
  ~AgreementSheet();
  AgreementSheet(const AgreementSheet&) = delete;
  AgreementSheet& operator=(const AgreementSheet&) = delete;

  // Whether the view shows a document file of this kind: HTML (".html", ".htm", ".xhtml") or text
  // (".txt"), by its extension in any letter case.
  static bool CanShowDocument(const std::string& path);

  // Shows the document (a native path) with the two button titles as given. With scrollToEnd the first
  // button stays disabled, the text asks to scroll ("{ScrollToEnd}"), and every 0.1 seconds the view
  // is asked how far down it is; once the loaded document is shown to its end the text becomes
  // "{ConfirmAgreement}", the first button is enabled for good and the checks stop. false, and nothing
  // shown, for a document the view cannot show or while the sheet is open.
  bool Show(const std::string& filePath, const std::string& firstButton, const std::string& secondButton,
            std::function<void(int result)> callback, bool scrollToEnd);
  // Either button: stops the checks, hides the sheet and gives the callback 1 or 2.
  void Finish(int result);

  bool IsOpen() const { return open_; }
  bool IsCheckingScroll() const { return timer_ != 0; }
  Kestrune::UI::Window& SheetWindow() { return *window_; }
  RolloverImageButton& FirstButton() { return *button1_; }
  RolloverImageButton& SecondButton() { return *button2_; }
  std::string ScrollText() const;
  // The view (null without a display).
  Kestrune::UI::WebView* View() const { return view_.get(); }
  // Checks that found the end not reached, since the sheet opened (tests wait on it).
  int ChecksBeforeTheEnd() const { return checksBeforeEnd_; }

 private:
  void CheckScroll();
  void StopChecks();

  Kestrune::System::RunLoop* loop_;
  std::unique_ptr<Kestrune::UI::Window> window_;
  std::unique_ptr<Kestrune::UI::WebView> view_;
  std::shared_ptr<Kestrune::UI::WebViewControl> box_;
  std::shared_ptr<RolloverImageButton> button1_, button2_;
  size_t scrollText_ = 0;
  std::function<void(int)> callback_;
  bool open_ = false;
  bool loaded_ = false;  // the document (not an earlier page) has finished loading
  bool asking_ = false;  // a scroll question is on its way
  Kestrune::System::TimerId timer_ = 0;
  int checksBeforeEnd_ = 0;
  std::string address_;
  // Answers of the view that arrive after the sheet is gone find this expired.
  std::shared_ptr<AgreementSheet*> self_;
};
