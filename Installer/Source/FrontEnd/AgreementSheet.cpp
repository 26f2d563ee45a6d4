/*
 * Shows an agreement document in a web view with two buttons and reports which one was pressed.
 * Opening the sheet loads the document and, if reading to the end is asked for, disables the first
 * button and starts a timer. Each tick asks the page by script how far it is scrolled; the answer
 * arrives through a callback and enables the button once the end is in view. A press closes the
 * sheet and then runs the caller's callback. Callbacks from the view hold a weak token instead of
 * the sheet, so one that comes after its destruction does nothing.
 */
#include "FrontEnd/AgreementSheet.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "FrontEnd/ImageButton.h"
#include "FrontEnd/Localize.h"
#include "Platform/UI/OpenExternal.h"

namespace {

constexpr int kWidth = 560;
constexpr int kHeight = 470;
constexpr int kViewX = 20, kViewY = 20, kViewWidth = 520, kViewHeight = 360;
constexpr int kButtonWidth = 110, kButtonHeight = 28, kButtonY = 422;

// The file's address for the view; empty when the path cannot be made one.
std::string FileAddress(const std::string& path) {
  // g_filename_to_uri takes only absolute paths. The error code overload keeps a failure from
  // throwing.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::string();
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::string();
  std::string address = uri;
  g_free(uri);
  return address;
}

std::shared_ptr<RolloverImageButton> ClassicButton(int x) {
  auto button = std::make_shared<RolloverImageButton>(x, kButtonY, kButtonWidth, kButtonHeight);
  button->SetClassic(true);
  return button;
}

}  // namespace

// Gives the view's bottom edge as a share of the document's height. With a view 360 high and a
// document of 1440, the top gives 0.25 and a scroll offset of 1080 gives 1. A document that fits
// the view gives 1 without scrolling.
const char* const kScrollFractionScript =
    "(function() { var e = document.scrollingElement || document.documentElement;"
    " return (window.scrollY + window.innerHeight) / e.scrollHeight; })()";

// Only requests for a new window are handled here: the address goes to OpenExternal and the view
// gets false. Every other request is answered with true.
bool AnswerDocumentViewRequest(Kestrune::UI::WebView::Request request, const std::string& address) {
  if (request != Kestrune::UI::WebView::Request::NewWindow) return true;
  // Refused there unless it is a web or mail address.
  Kestrune::UI::OpenExternal(address);
  return false;
}

AgreementSheet::AgreementSheet(Kestrune::UI::Backend* backend, Kestrune::System::RunLoop* loop)
    : loop_(loop), self_(std::make_shared<AgreementSheet*>(this)) {
  window_ = std::make_unique<Kestrune::UI::Window>(backend, "", kWidth, kHeight);
  box_ = std::make_shared<Kestrune::UI::WebViewControl>(kViewX, kViewY, kViewWidth, kViewHeight);
  window_->AddControl(box_);
  scrollText_ = window_->AddTextField(kViewX, kViewY + kViewHeight + 12, 300, 40, "");
  // Laid out from the right edge: this button covers x 310 to 420 and the first one 430 to 540,
  // leaving a margin of 20.
  button2_ = ClassicButton(kWidth - 20 - 2 * kButtonWidth - 10);
  button1_ = ClassicButton(kWidth - 20 - kButtonWidth);
  button1_->SetKeyEquivalent("\r");
  button1_->SetAction([this] { Finish(kFirstButton); });
  button2_->SetAction([this] { Finish(kSecondButton); });
  window_->AddControl(button2_);
  window_->AddControl(button1_);

  view_ = Kestrune::UI::WebView::Create(kViewWidth, kViewHeight);
  if (view_) {
    view_->SetContextMenuEnabled(false);
    view_->SetPolicyHandler(&AnswerDocumentViewRequest);
    // Weak, so the handler stored in the view neither keeps the token alive nor reaches a
    // destroyed sheet.
    std::weak_ptr<AgreementSheet*> token = self_;
    view_->SetLoadFinishedHandler([token](const std::string&) {
      if (std::shared_ptr<AgreementSheet*> sheet = token.lock()) (*sheet)->loaded_ = true;
    });
    box_->SetView(view_.get());
  }
}

AgreementSheet::~AgreementSheet() {
  StopChecks();
  // The box holds a plain pointer to the view, so it is detached before the members are destroyed.
  box_->SetView(nullptr);
}

// Judges by the extension alone, ignoring ASCII case whatever the locale: "LICENSE.HTM" is
// accepted, a name without an extension is not.
bool AgreementSheet::CanShowDocument(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return extension == ".html" || extension == ".htm" || extension == ".xhtml" || extension == ".txt";
}

std::string AgreementSheet::ScrollText() const { return window_->Text(scrollText_); }

// The refusals come before any member changes, so a failed call leaves an open sheet and its
// callback as they were.
bool AgreementSheet::Show(const std::string& filePath, const std::string& firstButton, const std::string& secondButton,
                          std::function<void(int result)> callback, bool scrollToEnd) {
  if (open_ || !CanShowDocument(filePath)) return false;
  const std::string address = FileAddress(filePath);
  if (address.empty()) return false;
  callback_ = std::move(callback);
  address_ = address;
  // Cleared before the new load begins, or the flag left by an earlier document would let the
  // scroll check run too soon.
  loaded_ = false;
  checksBeforeEnd_ = 0;
  // A new load starts at the top of the document.
  if (view_) view_->LoadUri(address_);
  button1_->SetTitle(firstButton);
  button2_->SetTitle(secondButton);
  if (scrollToEnd) {
    button1_->setEnabled(false);
    window_->SetText(scrollText_, LocalizedNSString("{ScrollToEnd}"));
    if (loop_ != nullptr) timer_ = loop_->AddTimer(kScrollCheckMs, kScrollCheckMs, [this] { CheckScroll(); });
  } else {
    window_->SetText(scrollText_, std::string());
    button1_->setEnabled(true);
    timer_ = 0;
  }
  open_ = true;
  window_->Center();
  window_->SetVisible(true);
  return true;
}

// Runs on each timer tick. Without a view it returns at once, so the first button then stays
// disabled.
void AgreementSheet::CheckScroll() {
  // Before the document has loaded the view shows an empty page, which would count as read.
  if (!open_ || !loaded_ || asking_ || !view_) return;
  // Set until the answer arrives, so ticks in between do not pile up further scripts.
  asking_ = true;
  std::weak_ptr<AgreementSheet*> token = self_;
  view_->EvaluateScript(kScrollFractionScript, [token](bool ok, const std::string& result) {
    std::shared_ptr<AgreementSheet*> alive = token.lock();
    if (!alive) return;
    AgreementSheet* sheet = *alive;
    // Cleared before the test below, so a sheet closed while a question was pending can ask again
    // when it is next shown.
    sheet->asking_ = false;
    // An answer that comes after the sheet closed or the checks stopped must not change the button
    // or the text.
    if (!sheet->open_ || sheet->timer_ == 0) return;
    const double fraction = ok ? strtod(result.c_str(), nullptr) : 0.0;
    // Written as a negation so that a NaN also counts as not yet at the end. A failed script
    // counts as 0.
    if (!(fraction >= 1.0)) {
      ++sheet->checksBeforeEnd_;
      return;
    }
    // The end was reached: the first button stays enabled whatever the user scrolls later.
    sheet->window_->SetText(sheet->scrollText_, LocalizedNSString("{ConfirmAgreement}"));
    sheet->button1_->setEnabled(true);
    sheet->StopChecks();
  });
}

// 0 means no timer is running, which makes a second call harmless.
void AgreementSheet::StopChecks() {
  if (timer_ != 0 && loop_ != nullptr) loop_->CancelTimer(timer_);
  timer_ = 0;
}

void AgreementSheet::Finish(int result) {
  // The first press wins: any further call before the next Show ends here, so the callback runs
  // once per showing.
  if (!open_) return;
  StopChecks();
  open_ = false;
  window_->SetVisible(false);
  // Called through a copy, after the sheet is marked closed, because the callback may call Show
  // again and thereby replace callback_ while it is still running.
  const std::function<void(int)> callback = callback_;
  if (callback) callback(result);
}
