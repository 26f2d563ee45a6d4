// Formatted text of the toolkit layer and the scrolling view that shows it.
//
// RichText is a list of runs: a piece of UTF-8 text with its attributes (size, colour, underline, a
// link address) or one inline picture. RichTextView is a control of the window model that shows such
// a text on its background colour; the GTK backend shows it in a text view inside a scrolled window
// (tags for the attributes, pictures as inline pixbufs), without the screen it is drawn by the layer.
// A click on a link hands its address to the view's link handler, by default OpenExternal, which lets
// only web and mail addresses leave the installer.
//
// Views are controls of a window: they belong to the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Canvas.h"

namespace Kestrune::UI {

struct TextAttributes {
  double fontSize = 0.0;  // points; 0: the view's default
  bool hasColor = false;
  Color color;
  bool underline = false;
  std::string link;  // empty: no link
  bool operator==(const TextAttributes&) const = default;
};

struct RichTextRun {
  std::string text;                // empty for a picture
  TextAttributes attributes;
  std::shared_ptr<Image> picture;  // set: the run is one inline picture
};

class RichText {
 public:
  // The placeholder character a picture stands for in PlainText (U+FFFC).
  static constexpr const char* kPictureCharacter = "\xEF\xBF\xBC";

  void Append(const std::string& text, const TextAttributes& attributes = TextAttributes());
  // One picture (null: nothing).
  void AppendPicture(std::shared_ptr<Image> picture);
  void Append(const RichText& other);

  const std::vector<RichTextRun>& Runs() const { return runs_; }
  bool Empty() const { return runs_.empty(); }
  // The text with every picture as kPictureCharacter.
  std::string PlainText() const;
  // The text bytes only (pictures left out); the byte offsets of AddAttributes count these.
  std::string Characters() const;

  // Removes the last character (a whole UTF-8 sequence) or the last picture; nothing when empty.
  void DropLastCharacter();
  // Applies change to the attributes of the text bytes [begin, end) of Characters(), splitting runs at
  // the ends of the range.
  void AddAttributes(size_t begin, size_t end, const std::function<void(TextAttributes&)>& change);
  // Every text run takes the colour.
  void SetColor(const Color& color);

 private:
  std::vector<RichTextRun> runs_;
};

class RichTextView : public Control {
 public:
  // The scroll view's border, by the system's numbering: none, a line, a bezel, a groove.
  enum BorderType : int { kNoBorder = 0, kLineBorder = 1, kBezelBorder = 2, kGrooveBorder = 3 };
  using LinkHandler = std::function<bool(const std::string& address)>;
  // The text's inner margin on screen, on every side (pixels).
  static constexpr int kTextMargin = 6;

  RichTextView(int x, int y, int width, int height);
  ~RichTextView() override;

  const char* Kind() const override { return "richtext"; }

  void SetText(RichText text);
  const RichText& Text() const { return text_; }
  // Counts every change of the text (the screen implementation rebuilds its buffer on a new one).
  uint64_t TextRevision() const { return textRevision_; }

  void SetBackgroundColor(const Color& color);
  const Color& BackgroundColor() const { return background_; }
  void SetBorderType(int border);
  int GetBorderType() const { return border_; }

  // Scrolls so that the first character is at the top.
  void ScrollToTop();
  uint64_t ScrollToTopRequests() const { return scrollRequests_; }

  // The height of the whole text as laid out at the view's width: measured by the screen's text view
  // when it shows the view, otherwise estimated (each line as high as its largest font or picture).
  double LaidOutHeight() const;
  // The estimate alone, with lines as given by the line breaks (no wrapping).
  double EstimatedHeight() const;

  // What a click on a link does (null: OpenExternal).
  void SetLinkHandler(LinkHandler handler) { linkHandler_ = std::move(handler); }
  // A click on a link with the address: handed to the handler; its answer.
  bool ActivateLink(const std::string& address);
  // The link of the text byte at offset (of RichText::Characters), empty when it has none.
  std::string LinkAt(size_t offset) const;

  // The layer's own drawing (the background and the text, one line after another).
  void Draw(cairo_t* cr) const override;

  // The screen implementation tells the view how high its laid-out text is (main thread).
  void SetMeasuredHeight(double height, bool valid);

  static constexpr double kDefaultFontSize = 12.0;

 private:
  RichText text_;
  uint64_t textRevision_ = 0;
  Color background_ = Color::White();
  int border_ = kNoBorder;
  uint64_t scrollRequests_ = 0;
  double measuredHeight_ = 0.0;
  bool measured_ = false;
  LinkHandler linkHandler_;
};

}  // namespace Kestrune::UI
