// The error sheet: the installer's one question-and-report window. A message line, a scrolling list
// of status messages (each with the picture of its kind: message, warning or error) and one or two
// buttons. It shows failures, warnings, the result of an install and yes/no questions, and returns
// when a button ends it.
//
// Two looks: the skinned one (the skin's background, image buttons, the layout the sheet is built
// with) and the classic one (fixed layout, plain buttons), used while the engine asks a question from
// its own flow. The look is chosen anew for every sheet.
//
// One question at a time: a sheet asked for while another is open (a request performed inside the
// open sheet's modal loop) waits until that one has ended, and each asker gets its own sheet's
// answer.
//
// Every method runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Engine/FrontEndBridge.h"
#include "FrontEnd/ImageButton.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/RichTextView.h"
#include "Platform/UI/Window.h"

// A rectangle as the window system numbers it: the origin at the bottom-left of the window's
// content, y growing upwards.
struct SheetRect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SheetRect&) const = default;
};

// The skinned layout, saved once and put back before every skinned sheet.
struct ErrorSheetProperties {
  float width = 0, height = 0;  // content size
  unsigned button1BezelStyle = 0;
  uint8_t button1Bordered = 0;
  SheetRect button1Frame;
  unsigned button2BezelStyle = 0;
  uint8_t button2Bordered = 0;
  SheetRect button2Frame;
  SheetRect msgFrame;
  Kestrune::UI::Color msgTxtColor;
  uint8_t msgHidden = 0;
  SheetRect scrollFrame;
  unsigned scrollBorderType = 0;
  Kestrune::UI::Color scrollBackground;
};

class ErrorSheet {
 public:
  // The kinds of pictures of the list, by status code.
  enum class IconKind { kMessage, kWarning, kError };

  struct Settings {
    Kestrune::UI::Backend* backend = nullptr;  // the sheet window's
    Kestrune::UI::GLibRunLoop* loop = nullptr;  // the main run loop, whose modal loop the sheet runs
    // The window the sheet belongs to (the application's main window): the sheet stays above it and
    // takes the application's input while shown. Null: a window of its own.
    Kestrune::UI::Window* parent = nullptr;
    // Whether the engine asks from its own modal flow now (classic look); null: the engine's flag.
    std::function<bool()> modalQuestion;
    // The picture of a kind; null: the bundle's "Error", "Warning" and "Message" pictures.
    std::function<std::shared_ptr<Kestrune::UI::Image>(IconKind kind)> icon;
  };

  // Classic layout.
  static constexpr float kClassicWidth = 575, kClassicHeight = 203;
  static constexpr SheetRect kClassicButton1{434, 12, 127, 32};
  static constexpr SheetRect kClassicButton2{301, 12, 127, 32};
  static constexpr SheetRect kClassicMessage{17, 160, 541, 37};
  static constexpr SheetRect kClassicScroll{20, 60, 535, 93};
  static constexpr unsigned kRoundedBezel = 1;
  // resizeErrorSheet's largest list height.
  static constexpr double kMaxListHeight = 350.0;
  static constexpr double kListFontSize = 12.0;
  static constexpr double kGapFontSize = 7.0;
  // Dark grey, legible on the skinned list's light grey and on the classic white (at least 4.5:1).
  static constexpr Kestrune::UI::Color kListTextColor{0.3, 0.3, 0.3, 1.0};
  static constexpr Kestrune::UI::Color kSkinListBackground{0.93, 0.93, 0.93, 1.0};

  explicit ErrorSheet(Settings settings);
  ~ErrorSheet();
  ErrorSheet(const ErrorSheet&) = delete;
  ErrorSheet& operator=(const ErrorSheet&) = delete;

  // The picture kind of a status code: 1 or below and 4 the message, 2 the warning, 3 and above 4
  // the error.
  static IconKind IconKindForCode(int32_t code);
  // The list as the sheet shows it: for each status with a message, its picture, a blank and the
  // message (12 points, addresses made links), each followed by two line breaks of which the second
  // is 7 points high; the very last character dropped; everything grey.
  static Kestrune::UI::RichText ComposeList(
      const InstallerStatusList& statuses,
      const std::function<std::shared_ptr<Kestrune::UI::Image>(IconKind kind)>& icon);

  void saveErrorSheetProperties();
  void setSkinnedErrorSheet();
  void loadSkinErrorSheet();
  void setClassicErrorSheet();
  // The button's image set by its unstripped title: "{OK}" btn_ok, "{Cancel}" btn_cancel,
  // "{RepairButton}" btn_repair, anything else the plain face btn_plain, on which the button draws its
  // own title.
  void selectButtonImage(RolloverImageButton& button, const std::string& text);
  static std::string ButtonImageFor(const std::string& text);

  // doErrorSheet: fills, shows and runs the sheet until a button, a cancel or the close box ends it;
  // returns this sheet's result (1 first button, 2 second button or cancel).
  int doErrorSheet(const InstallerStatusList& statuses, const char* message, const char* firstButton,
                   const char* secondButton);
  int getErrorResult() const { return result_; }
  void clickedErrorSheetButton1();
  void clickedErrorSheetButton2();
  void closeErrorDialog();
  // Ends an open sheet with 2; with none open only the result becomes 2.
  void cancelErrorDialog();
  // Fits the sheet's height to the list's laid-out text (at most 350 points of list).
  void resizeErrorSheet();

  // --- What it shows (tests, screenshots).
  bool IsShown() const { return shown_; }
  bool IsClassic() const { return classic_; }
  Kestrune::UI::Window& SheetWindow() { return *window_; }
  Kestrune::UI::RichTextView& List() { return *list_; }
  RolloverImageButton& Button1() { return *button1_; }
  RolloverImageButton& Button2() { return *button2_; }
  // What Escape and the close box press: the button with Escape as its key, else the only one.
  RolloverImageButton& CancelButton();
  // Whether a button's text is the Cancel text (accelerator markers aside).
  static bool IsCancelText(const std::string& text);
  std::string MessageText() const;
  const ErrorSheetProperties& Properties() const { return errorProps_; }
  // The layout now, read back from the window and its views, in the window system's numbering.
  ErrorSheetProperties CurrentLayout() const;
  const std::shared_ptr<Kestrune::UI::Image>& BackgroundImage() const { return bgImage_; }

 private:
  void Apply(const ErrorSheetProperties& properties);
  void PlaceButton(RolloverImageButton& button, const SheetRect& frame);
  SheetRect FrameOf(int x, int y, int width, int height) const;
  bool ModalQuestion() const;
  void End(int result, bool abort);

  Settings settings_;
  std::unique_ptr<Kestrune::UI::Window> window_;
  size_t background_ = 0;
  size_t message_ = 0;
  std::shared_ptr<Kestrune::UI::RichTextView> list_;
  std::shared_ptr<RolloverImageButton> button1_, button2_;
  std::shared_ptr<Kestrune::UI::Image> bgImage_;
  ErrorSheetProperties errorProps_;
  // Properties of the views the layer does not keep itself.
  unsigned bezel1_ = 0, bezel2_ = 0;
  uint8_t bordered1_ = 0, bordered2_ = 0;
  Kestrune::UI::Color msgColor_;
  uint8_t msgHidden_ = 0;
  bool classic_ = false;
  bool shown_ = false;       // a sheet holds the lock
  int* answer_ = nullptr;    // where the open sheet's result goes
  int result_ = 0;           // ErrorSheetResult: the last result
  bool rememberedSize_ = false;
  int button2Width_ = 0, button2Height_ = 0;
};

// The sheet of the running windowed application (null when it has none). Main thread.
ErrorSheet* GetWindowedErrorSheet();
