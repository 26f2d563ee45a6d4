/*
 * Builds one fixed-size window in the constructor and afterwards only shows or hides it, so each
 * Show loads its address into the same view and Close leaves that page loaded.
 */
#include "FrontEnd/WebSheet.h"

#include "FrontEnd/AgreementSheet.h"
#include "FrontEnd/ImageButton.h"
#include "FrontEnd/Localize.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 520;
// With the view placed at 20, 20, the side margins are 20 (20 + 600 + 20 = 640); it ends at y 450,
// above the button's top at 470.
constexpr int kViewWidth = 600, kViewHeight = 430;

}  // namespace

WebSheet::WebSheet(Kestrune::UI::Backend* backend) {
  window_ = std::make_unique<Kestrune::UI::Window>(backend, "", kWidth, kHeight);
  box_ = std::make_shared<Kestrune::UI::WebViewControl>(20, 20, kViewWidth, kViewHeight);
  window_->AddControl(box_);
  close_ = std::make_shared<RolloverImageButton>(kWidth - 130, kHeight - 50, 110, 28);
  close_->SetClassic(true);
  close_->SetKeyEquivalent("\r");
  close_->SetAction([this] { Close(); });
  window_->AddControl(close_);
  view_ = Kestrune::UI::WebView::Create(kViewWidth, kViewHeight);
  if (view_) {
    view_->SetContextMenuEnabled(false);
    view_->SetPolicyHandler(&AnswerDocumentViewRequest);
    box_->SetView(view_.get());
  }
}

// Members go in reverse order, view_ before window_, to which the box was added, so the box must
// drop its raw pointer first.
WebSheet::~WebSheet() { box_->SetView(nullptr); }

void WebSheet::Show(const std::string& address) {
  close_->SetTitle(StripMnemonic(LocalizeFormat("{OK}")));
  if (view_) view_->LoadUri(address);
  open_ = true;
  window_->Center();
  window_->SetVisible(true);
}

void WebSheet::Close() {
  // A repeated Close, or one before any Show, does nothing.
  if (!open_) return;
  open_ = false;
  window_->SetVisible(false);
}
