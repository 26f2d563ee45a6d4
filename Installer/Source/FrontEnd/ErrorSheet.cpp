#include "FrontEnd/ErrorSheet.h"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "Engine/InstallerEngine.h"
#include "Engine/MainModule.h"
#include "Foundation/SymbolTable.h"
#include "FrontEnd/LinkDetection.h"
#include "FrontEnd/Localize.h"
#include "FrontEnd/SkinButtonArt.h"
#include "FrontEnd/WindowedApplication.h"
#include "FrontEnd/WindowedBridge.h"

namespace {

using Kestrune::UI::Color;

// The skinned layout the sheet is built with (top-left origin): the skin's preference background is
// 575 x 340; the buttons take the skin's button pictures' size.
constexpr int kSkinWidth = 575, kSkinHeight = 340;
constexpr int kSkinMessage[4] = {30, 24, 515, 40};
constexpr int kSkinScroll[4] = {30, 72, 515, 200};
constexpr int kSkinButton1[4] = {449, 290, 96, 28};
constexpr int kSkinButton2[4] = {343, 290, 96, 28};
constexpr Color kSkinMessageColor{1.0, 1.0, 1.0, 1.0};

// A picture of the bundle's resources by name ("Error"): "<name>.png" in the resources folder, else
// the picture of that name the build packs beside the skin. Kept for the process once found.
std::shared_ptr<Kestrune::UI::Image> BundlePicture(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Kestrune::UI::Image>>* made =
      new std::map<std::string, std::shared_ptr<Kestrune::UI::Image>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = made->find(name);
  if (found != made->end()) return found->second;
  std::shared_ptr<Kestrune::UI::Image> image;
  if (WindowedApplication* application = WindowedApplication::Get()) {
    std::ifstream in(InstallerMain::ResourcesFilePath(application->GetSettings().resourcesFolder, name + ".png"),
                     std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty()) image = Kestrune::UI::Image::FromBytes(bytes.data(), bytes.size());
  }
  if (!image) image = LoadSkinPicture(name + ".png");
  if (image) (*made)[name] = image;
  return image;
}

std::shared_ptr<Kestrune::UI::Image> DefaultIcon(ErrorSheet::IconKind kind) {
  switch (kind) {
    case ErrorSheet::IconKind::kWarning: return BundlePicture("Warning");
    case ErrorSheet::IconKind::kError: return BundlePicture("Error");
    default: return BundlePicture("Message");
  }
}

int Round(float value) { return static_cast<int>(value >= 0 ? value + 0.5f : value - 0.5f); }

}  // namespace

ErrorSheet::ErrorSheet(Settings settings) : settings_(std::move(settings)) {
  window_ = std::make_unique<Kestrune::UI::Window>(settings_.backend, "", kSkinWidth, kSkinHeight);
  if (settings_.parent != nullptr) {
    window_->SetTransientFor(settings_.parent);
    window_->SetModal(true);
  }
  background_ = window_->AddImageView(0, 0, nullptr);
  message_ = window_->AddTextField(kSkinMessage[0], kSkinMessage[1], kSkinMessage[2], kSkinMessage[3], "");
  msgColor_ = kSkinMessageColor;
  list_ = std::make_shared<Kestrune::UI::RichTextView>(kSkinScroll[0], kSkinScroll[1], kSkinScroll[2], kSkinScroll[3]);
  list_->SetBackgroundColor(ErrorSheet::kSkinListBackground);
  list_->SetBorderType(Kestrune::UI::RichTextView::kNoBorder);
  window_->AddControl(list_);
  button1_ = std::make_shared<RolloverImageButton>(kSkinButton1[0], kSkinButton1[1], kSkinButton1[2], kSkinButton1[3]);
  button2_ = std::make_shared<RolloverImageButton>(kSkinButton2[0], kSkinButton2[1], kSkinButton2[2], kSkinButton2[3]);
  button1_->SetKeyEquivalent("\r");
  button1_->SetAction([this] { clickedErrorSheetButton1(); });
  button2_->SetAction([this] { clickedErrorSheetButton2(); });
  window_->AddControl(button1_);
  window_->AddControl(button2_);
  // Return presses the default button, Escape the cancel button (the only one of a sheet with one);
  // Return and Space on a focused button press that one (the window does).
  window_->SetKeyHandler([this](const Kestrune::UI::KeyInput& key) {
    if (!shown_ || key.control || key.alt || key.key == 0) return false;
    for (RolloverImageButton* button : {button1_.get(), button2_.get()}) {
      const std::string& equivalent = button->KeyEquivalent();
      if (equivalent.size() == 1 && static_cast<unsigned char>(equivalent[0]) == key.key) {
        button->PerformClick();
        return true;
      }
    }
    if (key.key == 0x1b) {
      CancelButton().PerformClick();
      return true;
    }
    return false;
  });
  // The close box of a shown sheet presses what Escape presses.
  window_->SetCloseHandler([this] {
    if (shown_) CancelButton().PerformClick();
  });
  saveErrorSheetProperties();
}

ErrorSheet::~ErrorSheet() {
  if (shown_) End(2, true);
}

ErrorSheet::IconKind ErrorSheet::IconKindForCode(int32_t code) {
  if (code <= StatusInfo || code == StatusCanceled) return IconKind::kMessage;
  if (code == StatusWarning) return IconKind::kWarning;
  return IconKind::kError;
}

Kestrune::UI::RichText ErrorSheet::ComposeList(
    const InstallerStatusList& statuses,
    const std::function<std::shared_ptr<Kestrune::UI::Image>(IconKind kind)>& icon) {
  Kestrune::UI::TextAttributes listFont;
  listFont.fontSize = kListFontSize;
  Kestrune::UI::TextAttributes gapFont;
  gapFont.fontSize = kGapFontSize;
  Kestrune::UI::RichText list;
  for (const InstallerStatus& status : statuses) {
    if (status.message.empty()) continue;
    if (icon) list.AppendPicture(icon(IconKindForCode(status.code)));
    Kestrune::UI::RichText entry;
    entry.Append(" " + status.message, listFont);
    list.Append(DetectURLs(entry));
    list.Append("\n", listFont);
    list.Append("\n", gapFont);
  }
  list.DropLastCharacter();
  list.SetColor(kListTextColor);
  return list;
}

SheetRect ErrorSheet::FrameOf(int x, int y, int width, int height) const {
  return SheetRect{static_cast<float>(x), static_cast<float>(window_->Height() - y - height), static_cast<float>(width),
                   static_cast<float>(height)};
}

ErrorSheetProperties ErrorSheet::CurrentLayout() const {
  ErrorSheetProperties p;
  p.width = static_cast<float>(window_->Width());
  p.height = static_cast<float>(window_->Height());
  p.button1BezelStyle = bezel1_;
  p.button1Bordered = bordered1_;
  p.button1Frame = FrameOf(button1_->X(), button1_->Y(), button1_->Width(), button1_->Height());
  p.button2BezelStyle = bezel2_;
  p.button2Bordered = bordered2_;
  p.button2Frame = FrameOf(button2_->X(), button2_->Y(), button2_->Width(), button2_->Height());
  int frame[4];
  window_->TextFieldFrame(message_, frame);
  p.msgFrame = FrameOf(frame[0], frame[1], frame[2], frame[3]);
  p.msgTxtColor = msgColor_;
  p.msgHidden = msgHidden_;
  p.scrollFrame = FrameOf(list_->X(), list_->Y(), list_->Width(), list_->Height());
  p.scrollBorderType = static_cast<unsigned>(list_->GetBorderType());
  p.scrollBackground = list_->BackgroundColor();
  return p;
}

void ErrorSheet::saveErrorSheetProperties() { errorProps_ = CurrentLayout(); }

void ErrorSheet::PlaceButton(RolloverImageButton& button, const SheetRect& frame) {
  button.SetFrame(Round(frame.x), window_->Height() - Round(frame.y) - Round(frame.height), Round(frame.width),
                  Round(frame.height));
}

void ErrorSheet::Apply(const ErrorSheetProperties& p) {
  window_->SetSize(Round(p.width), Round(p.height));
  bezel1_ = p.button1BezelStyle;
  bordered1_ = p.button1Bordered;
  PlaceButton(*button1_, p.button1Frame);
  bezel2_ = p.button2BezelStyle;
  bordered2_ = p.button2Bordered;
  PlaceButton(*button2_, p.button2Frame);
  const int height = window_->Height();
  window_->SetTextFieldFrame(message_, Round(p.msgFrame.x), height - Round(p.msgFrame.y) - Round(p.msgFrame.height),
                             Round(p.msgFrame.width), Round(p.msgFrame.height));
  msgColor_ = p.msgTxtColor;
  msgHidden_ = p.msgHidden;
  list_->SetFrame(Round(p.scrollFrame.x), height - Round(p.scrollFrame.y) - Round(p.scrollFrame.height),
                  Round(p.scrollFrame.width), Round(p.scrollFrame.height));
  list_->SetBorderType(static_cast<int>(p.scrollBorderType));
  list_->SetBackgroundColor(p.scrollBackground);
}

void ErrorSheet::setSkinnedErrorSheet() {
  Apply(errorProps_);
  classic_ = false;
  button1_->SetClassic(false);
  button2_->SetClassic(false);
  loadSkinErrorSheet();
}

void ErrorSheet::loadSkinErrorSheet() {
  bgImage_ = LoadSkinPicture("pref_backgnd.png");
  window_->SetImage(background_, bgImage_);
}

void ErrorSheet::setClassicErrorSheet() {
  ErrorSheetProperties p;
  p.width = kClassicWidth;
  p.height = kClassicHeight;
  p.button1BezelStyle = p.button2BezelStyle = kRoundedBezel;
  p.button1Bordered = p.button2Bordered = 1;
  p.button1Frame = kClassicButton1;
  p.button2Frame = kClassicButton2;
  p.msgFrame = kClassicMessage;
  p.msgTxtColor = Color::Black();
  p.msgHidden = 0;
  p.scrollFrame = kClassicScroll;
  p.scrollBorderType = Kestrune::UI::RichTextView::kBezelBorder;
  p.scrollBackground = Color::White();
  Apply(p);
  classic_ = true;
  button1_->SetClassic(true);
  button2_->SetClassic(true);
  button1_->SetDrawsTitle(false);
  button2_->SetDrawsTitle(false);
}

std::string ErrorSheet::ButtonImageFor(const std::string& text) {
  if (text == LocalizeFormat("{OK}")) return "btn_ok";
  if (text == LocalizeFormat("{Cancel}")) return "btn_cancel";
  if (text == LocalizeFormat("{RepairButton}")) return "btn_repair";
  return SkinButtonArt::kPlainFace.base;
}

void ErrorSheet::selectButtonImage(RolloverImageButton& button, const std::string& text) {
  const std::string images = ButtonImageFor(text);
  button.setImageswithFilename(images);
  // The skin's OK, Cancel and Repair pictures hold their words; every other text is drawn on the face.
  button.SetDrawsTitle(images == SkinButtonArt::kPlainFace.base);
}

bool ErrorSheet::IsCancelText(const std::string& text) {
  return StripMnemonic(text) == StripMnemonic(LocalizeFormat("{Cancel}"));
}

RolloverImageButton& ErrorSheet::CancelButton() {
  if (button2_->KeyEquivalent() == "\x1b") return *button2_;
  if (button1_->KeyEquivalent() == "\x1b") return *button1_;
  return *button1_;  // the only button
}

bool ErrorSheet::ModalQuestion() const {
  return settings_.modalQuestion ? settings_.modalQuestion() : GetInstallerEngine().IsFindingGameFolder();
}

std::string ErrorSheet::MessageText() const { return window_->Text(message_); }

int ErrorSheet::doErrorSheet(const InstallerStatusList& statuses, const char* message, const char* firstButton,
                             const char* secondButton) {
  if (settings_.loop == nullptr) return 2;
  // One question at a time: a sheet asked for inside the open one's modal loop waits for it to end
  // (the loop keeps serving clicks and posts meanwhile).
  while (shown_) g_main_context_iteration(nullptr, TRUE);

  if (ModalQuestion())
    setClassicErrorSheet();
  else
    setSkinnedErrorSheet();
  shown_ = true;
  int answer = 2;
  answer_ = &answer;
  window_->SetTitle(Kestrune::UI::MakeValidUtf8(GetDisplayProductTitle()));

  const std::string first = firstButton != nullptr ? firstButton : "";
  button1_->SetTitle(Kestrune::UI::MakeValidUtf8(StripMnemonic(first)));
  if (!classic_) selectButtonImage(*button1_, first);
  if (!rememberedSize_) {
    rememberedSize_ = true;
    button2Width_ = button2_->Width();
    button2Height_ = button2_->Height();
  }
  if (secondButton != nullptr) {
    button2_->SetFrame(button2_->X(), button2_->Y(), button2Width_, button2Height_);
    button2_->SetTitle(Kestrune::UI::MakeValidUtf8(StripMnemonic(secondButton)));
    if (!classic_) selectButtonImage(*button2_, secondButton);
    // Return goes on, Escape cancels: the Cancel button is the cancel one, and the other the default
    // (the game-not-found question has Cancel first, its way on second). Without a Cancel button the
    // second one is an offer (Repair) that only a deliberate press takes: Escape, like Return, then
    // presses the first.
    const bool firstCancels = IsCancelText(first) && !IsCancelText(secondButton);
    const bool secondCancels = IsCancelText(secondButton) && !firstCancels;
    button1_->SetKeyEquivalent(firstCancels ? "\x1b" : "\r");
    button2_->SetKeyEquivalent(firstCancels ? "\r" : secondCancels ? "\x1b" : "");
  } else {
    button2_->SetFrame(button2_->X(), button2_->Y(), 0, 0);
    button1_->SetKeyEquivalent("\r");
    button2_->SetKeyEquivalent("");
  }
  window_->SetFocusedControl(nullptr);
  window_->SetText(message_, Kestrune::UI::MakeValidUtf8(message != nullptr ? message : ""));

  const auto& icon = settings_.icon ? settings_.icon : std::function<std::shared_ptr<Kestrune::UI::Image>(IconKind)>(&DefaultIcon);
  list_->SetText(ComposeList(statuses, icon));
  list_->ScrollToTop();

  // Over the main window, as the other sheets stand. The window may have shown the other form (the
  // classic one is lower): a window manager places a window it maps again by the size it knew, so the
  // window is placed again once it is shown with its new size.
  const bool overParent = settings_.parent != nullptr && settings_.parent->IsVisible();
  if (overParent)
    window_->CenterOver(*settings_.parent);
  else
    window_->Center();
  window_->SetVisible(true);
  if (overParent) window_->CenterOver(*settings_.parent);
  window_->Present();
  while (shown_) {
    // A closed loop ends the sheet as cancelled.
    if (settings_.loop->RunModal() == Kestrune::UI::kModalResponseAbort && shown_ && answer_ == &answer) End(2, true);
  }
  return answer;
}

void ErrorSheet::End(int result, bool abort) {
  result_ = result;
  if (!shown_) return;
  if (answer_ != nullptr) *answer_ = result;
  answer_ = nullptr;
  shown_ = false;
  window_->SetVisible(false);
  ReturnFocusBelow(*window_);
  if (abort)
    settings_.loop->AbortModal();
  else
    settings_.loop->StopModal();
}

void ErrorSheet::clickedErrorSheetButton1() {
  if (!shown_) return;
  // The first button confirms: no folder of a path sheet stays chosen.
  InstallerSetChosenPath("");
  End(1, false);
}

void ErrorSheet::clickedErrorSheetButton2() {
  if (!shown_) return;
  End(2, false);
}

void ErrorSheet::closeErrorDialog() { End(result_, false); }

void ErrorSheet::cancelErrorDialog() {
  // The engine sends it without knowing whether a sheet is open: only an open sheet is ended.
  End(2, true);
}

void ErrorSheet::resizeErrorSheet() {
  const double wanted = std::min(list_->LaidOutHeight() + 8.0, kMaxListHeight);
  const int delta = static_cast<int>(wanted + 0.5) - list_->Height();
  // Never below the window's smallest size (its classic height).
  const int height = std::max(window_->Height() + delta, static_cast<int>(kClassicHeight));
  const int change = height - window_->Height();
  const int listHeight = list_->Height() + change;
  // The list keeps its origin (bottom-left in the window system's numbering): its top moves down
  // with the larger window and everything below it moves with the bottom.
  window_->SetSize(window_->Width(), height);
  list_->SetFrame(list_->X(), list_->Y(), list_->Width(), listHeight);
  for (RolloverImageButton* button : {button1_.get(), button2_.get()})
    button->SetFrame(button->X(), button->Y() + change, button->Width(), button->Height());
}

// --- The sheet as a part of the windowed application.

namespace {

// Main thread only; the registered calls reach the sheet only while the part is attached.
std::unique_ptr<ErrorSheet> gSheet;

void AttachErrorSheet(WindowedApplication& application) {
  ErrorSheet::Settings settings;
  settings.backend = &application.Backend();
  settings.loop = &application.Loop();
  settings.parent = application.MainWindow();
  gSheet = std::make_unique<ErrorSheet>(settings);
  WindowedSheets sheets;
  sheets.errorSheet = [](const InstallerStatusList& statuses, const char* message, const char* firstButton,
                         const char* secondButton) {
    return gSheet ? gSheet->doErrorSheet(statuses, message, firstButton, secondButton) : 2;
  };
  sheets.cancelErrorSheet = []() {
    if (gSheet) gSheet->cancelErrorDialog();
  };
  RegisterWindowedSheets(sheets);
}

void DetachErrorSheet(WindowedApplication&) {
  if (gSheet) gSheet->cancelErrorDialog();
  gSheet.reset();
}

const WindowedPartRegistration kErrorSheetPart(WindowedPart{"error sheet", &AttachErrorSheet, &DetachErrorSheet});

}  // namespace

ErrorSheet* GetWindowedErrorSheet() { return gSheet.get(); }
