// The web sheet: a web address shown in a web view with one close button, offered for notes pages.
// Its view answers pages as the agreement sheet's does (AnswerDocumentViewRequest): navigation is
// allowed, new windows go to the desktop (web and mail addresses only), no context menu. Main thread
// only; without a display the sheet opens without a page.
#pragma once

#include <memory>
#include <string>

#include "Platform/UI/WebView.h"
#include "Platform/UI/Window.h"

class RolloverImageButton;

class WebSheet {
 public:
  WebSheet(Kestrune::UI::Backend* backend);
  ~WebSheet();
  WebSheet(const WebSheet&) = delete;
  WebSheet& operator=(const WebSheet&) = delete;

  // Shows the address with the close button "{OK}" (without its accelerator marker).
  void Show(const std::string& address);
  // The close button: hides the sheet.
  void Close();

  bool IsOpen() const { return open_; }
  Kestrune::UI::Window& SheetWindow() { return *window_; }
  RolloverImageButton& CloseButton() { return *close_; }
  Kestrune::UI::WebView* View() const { return view_.get(); }

 private:
  std::unique_ptr<Kestrune::UI::Window> window_;
  std::unique_ptr<Kestrune::UI::WebView> view_;
  std::shared_ptr<Kestrune::UI::WebViewControl> box_;
  std::shared_ptr<RolloverImageButton> close_;
  bool open_ = false;
};
