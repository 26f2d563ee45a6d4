/*
 * Holds styled text as a list of runs, each either text with attributes or a picture, and shows it
 * in a GTK text view or draws it straight to Cairo. The control keeps the text and counts changes
 * and scroll requests; UpdateRichText compares those counters with the ones it last applied and
 * rebuilds the buffer or scrolls only when they differ. After each drawing the widget reports its
 * height back to the control, which uses an estimate until then. Word joiners are added to quoted
 * paths in the buffer only, so whatever leaves the widget as text passes through SelectedText,
 * which removes them.
 */
#include "Platform/UI/RichTextView.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>

#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/OpenExternal.h"
#include "Platform/UI/PathBreaks.h"

namespace Kestrune::UI {

namespace {

// The length of the UTF-8 sequence that ends the text (1 for a stray byte).
size_t LastSequenceLength(const std::string& text) {
  // Steps back over continuation bytes, at most to a fourth byte. For "a" followed by C3 A9, A9 is
  // a continuation byte and C3 is not, so the length is 2.
  size_t length = 1;
  while (length < text.size() && length < 4 &&
         (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80)
    ++length;
  const unsigned char lead = static_cast<unsigned char>(text[text.size() - length]);
  if (length > 1 && (lead & 0xC0) != 0xC0) return 1;  // continuation bytes without their lead
  return length;
}

double LineHeightOf(double fontSize) { return fontSize * 1.25; }

}  // namespace

// Text with the same attributes as the last run extends that run; a picture in between starts a
// new one.
void RichText::Append(const std::string& text, const TextAttributes& attributes) {
  if (text.empty()) return;
  if (!runs_.empty() && !runs_.back().picture && runs_.back().attributes == attributes) {
    runs_.back().text += text;
    return;
  }
  runs_.push_back(RichTextRun{text, attributes, nullptr});
}

void RichText::AppendPicture(std::shared_ptr<Image> picture) {
  if (!picture) return;
  runs_.push_back(RichTextRun{std::string(), TextAttributes(), std::move(picture)});
}

// Going through the single appends lets the first run of the other text merge with the last one
// here.
void RichText::Append(const RichText& other) {
  for (const RichTextRun& run : other.runs_) {
    if (run.picture)
      AppendPicture(run.picture);
    else
      Append(run.text, run.attributes);
  }
}

std::string RichText::PlainText() const {
  std::string text;
  for (const RichTextRun& run : runs_) text += run.picture ? std::string(kPictureCharacter) : run.text;
  return text;
}

// Pictures add nothing here, unlike in PlainText. Byte offsets into this string are the ones
// AddAttributes and LinkAt take.
std::string RichText::Characters() const {
  std::string text;
  for (const RichTextRun& run : runs_) text += run.text;
  return text;
}

// A picture counts as one character. A run that would be left empty is removed, so the next call
// finds a character to drop.
void RichText::DropLastCharacter() {
  if (runs_.empty()) return;
  RichTextRun& last = runs_.back();
  if (last.picture || last.text.size() <= LastSequenceLength(last.text)) {
    runs_.pop_back();
    return;
  }
  last.text.resize(last.text.size() - LastSequenceLength(last.text));
}

// Rebuilds the run list, cutting a run where the range starts or ends inside it. For a single run
// "abcdef" and the range 2 to 4 the result is "ab", "cd" and "ef", with only "cd" changed. Offsets
// are bytes, so both ends should lie between characters. The pieces are not merged again, even if
// their attributes end up equal.
void RichText::AddAttributes(size_t begin, size_t end, const std::function<void(TextAttributes&)>& change) {
  if (begin >= end) return;
  std::vector<RichTextRun> runs;
  size_t offset = 0;
  for (RichTextRun& run : runs_) {
    // A picture takes up no offsets and keeps its place between the texts around it.
    if (run.picture) {
      runs.push_back(std::move(run));
      continue;
    }
    const size_t runBegin = offset, runEnd = offset + run.text.size();
    offset = runEnd;
    const size_t from = std::max(begin, runBegin), to = std::min(end, runEnd);
    // No overlap with the range: the run moves over whole.
    if (from >= to) {
      runs.push_back(std::move(run));
      continue;
    }
    if (from > runBegin) runs.push_back(RichTextRun{run.text.substr(0, from - runBegin), run.attributes, nullptr});
    RichTextRun inside{run.text.substr(from - runBegin, to - from), run.attributes, nullptr};
    change(inside.attributes);
    runs.push_back(std::move(inside));
    if (to < runEnd) runs.push_back(RichTextRun{run.text.substr(to - runBegin), run.attributes, nullptr});
  }
  runs_ = std::move(runs);
}

// Replaces the colours that runs already have, too.
void RichText::SetColor(const Color& color) {
  for (RichTextRun& run : runs_) {
    if (run.picture) continue;
    run.attributes.hasColor = true;
    run.attributes.color = color;
  }
}

RichTextView::RichTextView(int x, int y, int width, int height) : Control(x, y, width, height) {}

RichTextView::~RichTextView() = default;

// The new revision makes UpdateRichText refill the widget. The height measured for the old text no
// longer counts, so LaidOutHeight returns the estimate until the next measurement.
void RichTextView::SetText(RichText text) {
  text_ = std::move(text);
  ++textRevision_;
  measured_ = false;
  Invalidate();
}

void RichTextView::SetBackgroundColor(const Color& color) {
  background_ = color;
  Invalidate();
}

void RichTextView::SetBorderType(int border) {
  border_ = border;
  Invalidate();
}

// A counter, not a flag: the widget remembers the last value it handled, and nothing has to be
// reset here.
void RichTextView::ScrollToTop() {
  ++scrollRequests_;
  Invalidate();
}

void RichTextView::SetMeasuredHeight(double height, bool valid) {
  measuredHeight_ = height;
  measured_ = valid;
}

double RichTextView::LaidOutHeight() const { return measured_ ? measuredHeight_ : EstimatedHeight(); }

// Adds up line heights without wrapping, so a text with long lines comes out lower than it will be
// laid out. With a font size of 12, "a\nb" gives 15 + 15 = 30. A final newline adds no further
// line: "a\n" gives 15.
double RichTextView::EstimatedHeight() const {
  double total = 0.0, line = 0.0;
  bool open = false;  // a line holds something (text or a picture) or was started
  for (const RichTextRun& run : text_.Runs()) {
    const double size = run.attributes.fontSize > 0.0 ? run.attributes.fontSize : kDefaultFontSize;
    if (run.picture) {
      line = std::max(line, static_cast<double>(run.picture->Height()));
      open = true;
      continue;
    }
    for (char c : run.text) {
      line = std::max(line, LineHeightOf(size));
      open = true;
      if (c == '\n') {
        total += line;
        line = 0.0;
        open = false;
      }
    }
  }
  if (open) total += line;
  return total;
}

// A link handler replaces the default opening entirely, including the address check that
// OpenExternal makes.
bool RichTextView::ActivateLink(const std::string& address) {
  if (linkHandler_) return linkHandler_(address);
  return OpenExternal(address);
}

// The offset counts bytes of Characters. Pictures have empty text and are passed over; an offset
// at or past the end gives an empty address.
std::string RichTextView::LinkAt(size_t offset) const {
  size_t at = 0;
  for (const RichTextRun& run : text_.Runs()) {
    if (offset < at + run.text.size()) return run.attributes.link;
    at += run.text.size();
  }
  return std::string();
}

// Draws with Cairo and Pango alone, without the GTK widget. Lines break only at newlines, and
// neither the border, underlines nor the scroll position is taken into account.
void RichTextView::Draw(cairo_t* cr) const {
  cairo_set_source_rgba(cr, background_.red, background_.green, background_.blue, background_.alpha);
  cairo_rectangle(cr, 0, 0, Width(), Height());
  cairo_fill(cr);
  // One line after another, runs side by side; pictures at their own size.
  double x = 4.0, y = 2.0, line = 0.0;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  for (const RichTextRun& run : text_.Runs()) {
    const double size = run.attributes.fontSize > 0.0 ? run.attributes.fontSize : kDefaultFontSize;
    if (run.picture) {
      cairo_set_source_surface(cr, run.picture->Surface(), x, y);
      cairo_paint(cr);
      x += run.picture->Width();
      line = std::max(line, static_cast<double>(run.picture->Height()));
      continue;
    }
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "Sans");
    // An absolute size is in device units, unlike the points that Rebuild gives the text view.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    const Color color = run.attributes.hasColor ? run.attributes.color : Color::Black();
    size_t start = 0;
    // Pango needs valid UTF-8, and a run may hold damaged bytes.
    const std::string text = MakeValidUtf8(run.text);
    // The test includes the end of the text: after "a\n" an empty last piece is still laid out,
    // which gives the new line its height and leaves the next run to start on it.
    while (start <= text.size()) {
      const size_t stop = text.find('\n', start);
      const std::string piece = text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
      pango_layout_set_text(layout, piece.c_str(), static_cast<int>(piece.size()));
      int width = 0, height = 0;
      pango_layout_get_pixel_size(layout, &width, &height);
      cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
      cairo_move_to(cr, x, y);
      pango_cairo_show_layout(cr, layout);
      x += width;
      line = std::max(line, LineHeightOf(size));
      if (stop == std::string::npos) break;
      y += line;
      x = 4.0;
      line = 0.0;
      start = stop + 1;
    }
  }
  g_object_unref(layout);
}

// --- The GTK implementation: a text view in a scrolled window.

namespace {

// The state of one shown view, reached through the scrolled window's object data. The css provider
// is the one reference it owns; the control and the widgets are plain pointers.
struct GtkRichText {
  RichTextView* view = nullptr;
  GtkWidget* scrolled = nullptr;
  GtkWidget* text = nullptr;
  GtkCssProvider* css = nullptr;
  // Starts at the largest value, so that even a revision of 0 counts as new and the first update
  // fills the buffer.
  uint64_t revision = ~uint64_t{0};
  uint64_t scrolls = 0;
};

const char* kLinkData = "kestrune-link";

void FreeGtkRichText(gpointer data) {
  GtkRichText* shown = static_cast<GtkRichText*>(data);
  if (shown->css != nullptr) g_object_unref(shown->css);
  delete shown;
}

// The end of the buffer lies in its last paragraph, so that paragraph's top plus its height is the
// height of the text: 180 + 20 gives 200.
void Measure(GtkRichText& shown) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(shown.text));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  int y = 0, height = 0;
  gtk_text_view_get_line_yrange(GTK_TEXT_VIEW(shown.text), &end, &y, &height);
  // Valid once the view has been laid out at its width.
  shown.view->SetMeasuredHeight(static_cast<double>(y + height), gtk_widget_get_realized(shown.text));
}

// Measured at every drawing, since a new width wraps the text anew. FALSE lets the drawing signal
// go on.
gboolean OnTextDrawn(GtkWidget*, cairo_t*, gpointer data) {
  Measure(*static_cast<GtkRichText*>(data));
  return FALSE;
}

// Acts on the release, when it is known whether the button was used to drag out a selection. FALSE
// leaves the event to the text view; TRUE is returned only once a link has been handed on.
gboolean OnTextRelease(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  if (event->button != 1) return FALSE;
  GtkRichText* shown = static_cast<GtkRichText*>(data);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
  GtkTextIter start, end;
  if (gtk_text_buffer_get_selection_bounds(buffer, &start, &end)) return FALSE;  // a selection, not a click
  int x = 0, y = 0;
  // The event is relative to the widget, while the text may be scrolled, so the point is converted
  // to buffer coordinates first.
  gtk_text_view_window_to_buffer_coords(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_WIDGET, static_cast<int>(event->x),
                                        static_cast<int>(event->y), &x, &y);
  GtkTextIter at;
  if (!gtk_text_view_get_iter_at_location(GTK_TEXT_VIEW(widget), &at, x, y)) return FALSE;
  GSList* tags = gtk_text_iter_get_tags(&at);
  std::string link;
  for (GSList* tag = tags; tag != nullptr; tag = tag->next) {
    const char* address = static_cast<const char*>(g_object_get_data(G_OBJECT(tag->data), kLinkData));
    if (address != nullptr) link = address;
  }
  // Only the list is freed here; the tags in it belong to the buffer's tag table.
  g_slist_free(tags);
  if (link.empty()) return FALSE;
  shown->view->ActivateLink(link);
  return TRUE;
}

GdkRGBA ToRgba(const Color& color) { return GdkRGBA{color.red, color.green, color.blue, color.alpha}; }

// The selected text as it was given, without the guards of its paths' line breaks; empty without a
// selection.
std::string SelectedText(GtkTextBuffer* buffer) {
  // The visible text leaves out pictures, so a selection of nothing but a picture gives an empty
  // string.
  GtkTextIter start, end;
  if (!gtk_text_buffer_get_selection_bounds(buffer, &start, &end)) return std::string();
  gchar* text = gtk_text_iter_get_visible_text(&start, &end);
  std::string selected = WithoutPathBreaks(text != nullptr ? text : "");
  g_free(text);
  return selected;
}

// A copy takes the text as it was given: the view's own copy would hand on the guards.
void OnCopy(GtkTextView* view, gpointer) {
  const std::string selected = SelectedText(gtk_text_view_get_buffer(view));
  if (!selected.empty())
    gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD), selected.c_str(),
                           static_cast<gint>(selected.size()));
  // Stops the view's default handler, which would overwrite the clipboard. With no selection the
  // clipboard stays as it was.
  g_signal_stop_emission_by_name(view, "copy-clipboard");
}

// The primary selection is the view's own for the same reason: set from each new selection.
void OnSelectionMoved(GtkTextBuffer* buffer, GtkTextIter*, GtkTextMark* mark, gpointer data) {
  // The signal comes for every mark in the buffer, but only these two bound the selection.
  if (mark != gtk_text_buffer_get_insert(buffer) && mark != gtk_text_buffer_get_selection_bound(buffer)) return;
  const std::string selected = SelectedText(buffer);
  if (!selected.empty())
    gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(data), GDK_SELECTION_PRIMARY), selected.c_str(),
                           static_cast<gint>(selected.size()));
}

// The view hands its buffer the primary selection when it is realized and takes it back when it is
// unrealized; in between it is set here.
void OnTextRealized(GtkWidget* widget, gpointer) {
  gtk_text_buffer_remove_selection_clipboard(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)),
                                             gtk_widget_get_clipboard(widget, GDK_SELECTION_PRIMARY));
}

void OnTextUnrealized(GtkWidget* widget, gpointer) {
  gtk_text_buffer_add_selection_clipboard(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)),
                                          gtk_widget_get_clipboard(widget, GDK_SELECTION_PRIMARY));
}

// A dragged selection too.
void OnDragData(GtkWidget* widget, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  // Runs after the view's own handler, so this text replaces the one with guards that the view has
  // set.
  const std::string selected = SelectedText(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)));
  if (!selected.empty() && gtk_selection_data_targets_include_text(data))
    gtk_selection_data_set_text(data, selected.c_str(), static_cast<gint>(selected.size()));
}

// Fills the buffer from the control's runs in two passes: the first joins their text to find the
// guards, the second inserts each run with its tag and its share of the guards.
void Rebuild(GtkRichText& shown) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(shown.text));
  gtk_text_buffer_set_text(buffer, "", 0);
  GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
  // The guards that keep the quoted paths' lines breaking at their separators (PathBreaks.h) are
  // placed in the whole text: a path may run over more than one run.
  std::string characters;
  for (const RichTextRun& run : shown.view->Text().Runs())
    if (!run.picture) characters += MakeValidUtf8(run.text);
  // These offsets count bytes of the repaired runs joined together. The second pass must repair
  // each run in the same way, or runStart would drift away from them.
  const std::vector<size_t> guards = PathBreakGuards(characters);
  size_t runStart = 0, nextGuard = 0;
  for (const RichTextRun& run : shown.view->Text().Runs()) {
    // A change to the buffer invalidates iterators, so the end is fetched again for each run.
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (run.picture) {
      GdkPixbuf* pixbuf =
          gdk_pixbuf_get_from_surface(run.picture->Surface(), 0, 0, run.picture->Width(), run.picture->Height());
      if (pixbuf != nullptr) {
        gtk_text_buffer_insert_pixbuf(buffer, &end, pixbuf);
        g_object_unref(pixbuf);
      }
      continue;
    }
    // The tag has no name, so any number of runs can add theirs to the table without a clash.
    GtkTextTag* tag = gtk_text_tag_new(nullptr);
    const double size = run.attributes.fontSize > 0.0 ? run.attributes.fontSize : RichTextView::kDefaultFontSize;
    g_object_set(tag, "size-points", size, nullptr);
    if (run.attributes.hasColor) {
      const GdkRGBA rgba = ToRgba(run.attributes.color);
      g_object_set(tag, "foreground-rgba", &rgba, nullptr);
    }
    if (run.attributes.underline) g_object_set(tag, "underline", PANGO_UNDERLINE_SINGLE, nullptr);
    // The tag owns this copy of the address and frees it with itself; OnTextRelease reads it back
    // under the same key.
    if (!run.attributes.link.empty())
      g_object_set_data_full(G_OBJECT(tag), kLinkData, g_strdup(run.attributes.link.c_str()), g_free);
    gtk_text_tag_table_add(table, tag);
    // The table holds its own reference, which keeps the tag alive for the insertion below.
    g_object_unref(tag);
    const std::string valid = MakeValidUtf8(run.text);
    std::string text;
    size_t from = 0;
    // Takes the guards that fall in this run and leaves the later ones for the next. With runStart
    // 10, the text "/ab/c" and a guard at 11, one byte is copied, the guard follows, and "ab/c" is
    // added after the loop.
    for (; nextGuard < guards.size() && guards[nextGuard] < runStart + valid.size(); ++nextGuard) {
      if (guards[nextGuard] < runStart) continue;
      text.append(valid, from, guards[nextGuard] - runStart - from);
      text += kPathBreakGuard;
      from = guards[nextGuard] - runStart;
    }
    text.append(valid, from, std::string::npos);
    runStart += valid.size();
    // The buffer now holds guards and pictures as well, so its offsets do not match those of
    // LinkAt.
    gtk_text_buffer_insert_with_tags(buffer, &end, text.c_str(), static_cast<int>(text.size()), tag, nullptr);
  }
}

void UpdateRichText(GtkWidget*, Control& control);

// Builds the widgets and connects the signals, but puts no text in; that is left to
// UpdateRichText. The control must be a RichTextView, as the cast does not check it.
GtkWidget* MakeRichText(Window&, Control& control) {
  GtkRichText* shown = new GtkRichText();
  shown->view = static_cast<RichTextView*>(&control);
  shown->scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  // Without horizontal scrolling the text wraps at the view's width.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(shown->scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // A text longer than the view shows its scroll bar at once: an overlay one stays hidden until the
  // pointer comes by, and nothing says that more lines follow.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(shown->scrolled), FALSE);
  shown->text = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(shown->text), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(shown->text), FALSE);
  // Breaks between words where it can, and inside a word that is longer than a line.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(shown->text), GTK_WRAP_WORD_CHAR);
  // The text keeps a margin inside its frame on every side.
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(shown->text), RichTextView::kTextMargin);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(shown->text), RichTextView::kTextMargin);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(shown->text), RichTextView::kTextMargin);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(shown->text), RichTextView::kTextMargin);
  shown->css = gtk_css_provider_new();
  // Added to this widget's own style context, so the background colour does not reach other text
  // views.
  gtk_style_context_add_provider(gtk_widget_get_style_context(shown->text), GTK_STYLE_PROVIDER(shown->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(shown->scrolled), shown->text);
  g_signal_connect(shown->text, "button-release-event", G_CALLBACK(OnTextRelease), shown);
  // Connected after the default drawing, so the text has been laid out when it is measured.
  g_signal_connect_after(shown->text, "draw", G_CALLBACK(OnTextDrawn), shown);
  g_signal_connect(shown->text, "copy-clipboard", G_CALLBACK(OnCopy), nullptr);
  // Must run after the view's own realize handler, which adds the clipboard that is removed here.
  // The unrealize handler below must run before the view's own, which expects to find that
  // clipboard again.
  g_signal_connect_after(shown->text, "realize", G_CALLBACK(OnTextRealized), nullptr);
  g_signal_connect(shown->text, "unrealize", G_CALLBACK(OnTextUnrealized), nullptr);
  g_signal_connect_after(shown->text, "drag-data-get", G_CALLBACK(OnDragData), nullptr);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(shown->text)), "mark-set", G_CALLBACK(OnSelectionMoved),
                   shown->text);
  // From here the scrolled window owns the state and frees it through FreeGtkRichText when it goes
  // away.
  g_object_set_data_full(G_OBJECT(shown->scrolled), "kestrune-richtext", shown, &FreeGtkRichText);
  gtk_widget_show(shown->text);
  return shown->scrolled;
}

// Brings the widget in line with the control and can be called repeatedly: colour and border are
// set each time, while an unchanged text is left alone and so keeps its selection and scroll
// position.
void UpdateRichText(GtkWidget* widget, Control& control) {
  GtkRichText* shown = static_cast<GtkRichText*>(g_object_get_data(G_OBJECT(widget), "kestrune-richtext"));
  if (shown == nullptr) return;
  RichTextView& view = static_cast<RichTextView&>(control);
  const Color& b = view.BackgroundColor();
  char css[160];
  // Channels from 0 to 1 are rounded to 0 to 255: 0.5 gives 127.5 + 0.5, which is cut to 128.
  snprintf(css, sizeof css, "textview text { background-color: rgba(%d,%d,%d,%.3f); }",
           static_cast<int>(b.red * 255.0 + 0.5), static_cast<int>(b.green * 255.0 + 0.5),
           static_cast<int>(b.blue * 255.0 + 0.5), b.alpha);
  gtk_css_provider_load_from_data(shown->css, css, -1, nullptr);
  GtkShadowType shadow = GTK_SHADOW_NONE;
  switch (view.GetBorderType()) {
    case RichTextView::kLineBorder: shadow = GTK_SHADOW_ETCHED_OUT; break;
    case RichTextView::kBezelBorder: shadow = GTK_SHADOW_IN; break;
    case RichTextView::kGrooveBorder: shadow = GTK_SHADOW_ETCHED_IN; break;
    default: break;
  }
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(widget), shadow);
  if (shown->revision != view.TextRevision()) {
    shown->revision = view.TextRevision();
    Rebuild(*shown);
  }
  // Comes after the rebuild, so a new text and a scroll request in the same update leave the
  // cursor at the start of the new text.
  if (shown->scrolls != view.ScrollToTopRequests()) {
    shown->scrolls = view.ScrollToTopRequests();
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(widget));
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(shown->text));
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    // Moving the cursor to the start also clears any selection.
    gtk_text_buffer_place_cursor(buffer, &start);
  }
}

// Constructed during static initialization, which ties the name "richtext" to the two functions
// that are otherwise visible only here.
const GtkControlRegistration kRichText("richtext", GtkControlCalls{&MakeRichText, &UpdateRichText});

}  // namespace

}  // namespace Kestrune::UI
