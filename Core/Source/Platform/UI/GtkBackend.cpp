#include "Platform/UI/GtkBackend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "Platform/SocketOwner.h"
#include "Platform/UI/PathBreaks.h"

// The window's content holder: a GtkFixed whose size is what its children ask for at least (the
// drawing area is the window's size, each control its frame). A plain GtkFixed also reports what its
// children would like to have, and a window that cannot be resized takes that: a web view's natural
// height is its whole document's, so a long page made the window grow below the skin.
struct KestruneFixed {
  GtkFixed parent;
};
struct KestruneFixedClass {
  GtkFixedClass parent;
};
G_DEFINE_TYPE(KestruneFixed, kestrune_fixed, GTK_TYPE_FIXED)

namespace {

void MeasureFixed(GtkWidget* widget, bool horizontal, gint* minimum, gint* natural) {
  int size = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr; item = item->next) {
    GtkWidget* child = GTK_WIDGET(item->data);
    if (!gtk_widget_get_visible(child)) continue;
    int x = 0, y = 0, least = 0;
    gtk_container_child_get(GTK_CONTAINER(widget), child, "x", &x, "y", &y, nullptr);
    if (horizontal) {
      gtk_widget_get_preferred_width(child, &least, nullptr);
    } else {
      gtk_widget_get_preferred_height(child, &least, nullptr);
    }
    size = std::max(size, (horizontal ? x : y) + least);
  }
  g_list_free(children);
  *minimum = *natural = size;
}

void FixedPreferredWidth(GtkWidget* widget, gint* minimum, gint* natural) { MeasureFixed(widget, true, minimum, natural); }
void FixedPreferredHeight(GtkWidget* widget, gint* minimum, gint* natural) {
  MeasureFixed(widget, false, minimum, natural);
}

}  // namespace

static void kestrune_fixed_class_init(KestruneFixedClass* type) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
  widget->get_preferred_width = &FixedPreferredWidth;
  widget->get_preferred_height = &FixedPreferredHeight;
}

static void kestrune_fixed_init(KestruneFixed*) {}

namespace Kestrune::UI {

namespace {

int gGtkState = -1;  // -1 not tried, 0 failed, 1 started

std::map<std::string, GtkControlCalls>& Registry() {
  static std::map<std::string, GtkControlCalls> registry;
  return registry;
}

const GtkControlCalls* CallsFor(const Control& control) {
  const char* kind = control.Kind();
  if (kind == nullptr) return nullptr;
  auto it = Registry().find(kind);
  return it == Registry().end() || it->second.create == nullptr ? nullptr : &it->second;
}

// A text field lower than this holds one line.
constexpr int kTwoLineFieldHeight = 30;

// Texts on the skins' dark backgrounds (kTextFieldGrey).
constexpr const char kTextCss[] = "label.kestrune-text { color: #f0f0f0; }";
static_assert(kTextFieldGrey == 0xf0 / 255.0, "the text fields' colour is the style's");

}  // namespace

bool StartGtk() {
  if (gGtkState < 0) {
    // The layer places its windows itself; only X11 lets a client do that.
    gdk_set_allowed_backends("x11");
    gGtkState = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return gGtkState == 1;
}

bool IsGtkStarted() { return gGtkState == 1; }

bool GetDisplayServerOwner(uint32_t* uid) {
  GdkDisplay* display = gGtkState == 1 ? gdk_display_get_default() : nullptr;
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  const int fd = ConnectionNumber(gdk_x11_display_get_xdisplay(display));
  sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_UNIX) {
    ucred peer {};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
    *uid = peer.uid;
    return true;
  }
  return Kestrune::Platform::GetPeerSocketOwner(fd, uid);
}

void StopGtk() {
  if (gGtkState != 1) return;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
  gGtkState = 0;
}

void RegisterGtkControl(const char* kind, const GtkControlCalls& calls) {
  if (kind != nullptr) Registry()[kind] = calls;
}

struct GtkBackend::Shown {
  GtkBackend* backend = nullptr;
  Window* window = nullptr;
  std::string title;         // the title the window system has
  gint64 titleSetAt = 0;     // when it was set (monotonic microseconds)
  guint titleTimer = 0;      // a later title waiting for its turn
  GtkWidget* top = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* area = nullptr;
  std::vector<GtkWidget*> labels;
  std::map<const Control*, GtkWidget*> widgets;
  bool drawn = false;
};

namespace {

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* shown = static_cast<GtkBackend::Shown*>(data);
  shown->window->Draw(cr);
  shown->drawn = true;
  shown->backend->CountFrame();
  return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  static_cast<GtkBackend::Shown*>(data)->window->HandleMouse(MouseEvent::Kind::kMove, event->x, event->y);
  return TRUE;
}

gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button != 1 || (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE)) return FALSE;
  static_cast<GtkBackend::Shown*>(data)->window->HandleMouse(
      event->type == GDK_BUTTON_PRESS ? MouseEvent::Kind::kPress : MouseEvent::Kind::kRelease, event->x, event->y);
  return TRUE;
}

gboolean OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  static_cast<GtkBackend::Shown*>(data)->window->HandleMouse(
      event->type == GDK_LEAVE_NOTIFY ? MouseEvent::Kind::kLeave : MouseEvent::Kind::kMove, event->x, event->y);
  return FALSE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  KeyInput key;
  key.control = (event->state & GDK_CONTROL_MASK) != 0;
  key.shift = (event->state & GDK_SHIFT_MASK) != 0;
  key.alt = (event->state & GDK_MOD1_MASK) != 0;
  switch (event->keyval) {
    case GDK_KEY_F4:
      key.key = kKeyF4;
      break;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab:
      key.key = '\t';
      break;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      key.key = '\r';
      break;
    case GDK_KEY_Escape:
      key.key = 0x1b;
      break;
    default:
      key.key = gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
      break;
  }
  return static_cast<GtkBackend::Shown*>(data)->window->HandleKey(key) ? TRUE : FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window never closes through its close box: the handler decides what happens.
  static_cast<GtkBackend::Shown*>(data)->window->PressCloseBox();
  return TRUE;
}

// Gives the keyboard to a window once it is on screen: a window manager takes a window in only after
// it asked to be mapped, and without one the server refuses the focus for a window not yet viewable.
gboolean FocusWhenMapped(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&FocusWhenMapped), nullptr);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window != nullptr && gtk_widget_get_visible(widget)) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    gdk_window_focus(window, GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_user_time(display) : GDK_CURRENT_TIME);
  }
  return FALSE;
}

void PlaceWidget(GtkBackend::Shown& shown, GtkWidget* widget, int x, int y, int width, int height) {
  if (gtk_widget_get_parent(widget) == nullptr)
    gtk_fixed_put(GTK_FIXED(shown.fixed), widget, x, y);
  else
    gtk_fixed_move(GTK_FIXED(shown.fixed), widget, x, y);
  gtk_widget_set_size_request(widget, width > 0 ? width : 1, height > 0 ? height : 1);
}

}  // namespace

GtkBackend::GtkBackend() {
  assert(IsGtkStarted() && "StartGtk must succeed before a GtkBackend is made");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kTextCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

GtkBackend::~GtkBackend() {
  for (auto& entry : shown_) {
    if (entry.second->titleTimer != 0) g_source_remove(entry.second->titleTimer);
    gtk_widget_destroy(entry.second->top);
  }
  shown_.clear();
}

void GtkBackend::WindowCreated(Window& window) {
  auto shown = std::make_unique<Shown>();
  shown->backend = this;
  shown->window = &window;
  shown->title = window.Title();
  ++titlesSet_;
  shown->top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* top = GTK_WINDOW(shown->top);
  gtk_window_set_title(top, window.Title().c_str());
  gtk_window_set_resizable(top, FALSE);
  gtk_window_set_deletable(top, window.HasCloseBox());
  gtk_window_set_default_size(top, window.Width(), window.Height());
  shown->fixed = GTK_WIDGET(g_object_new(kestrune_fixed_get_type(), nullptr));
  shown->area = gtk_drawing_area_new();
  gtk_widget_add_events(shown->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  gtk_fixed_put(GTK_FIXED(shown->fixed), shown->area, 0, 0);
  gtk_widget_set_size_request(shown->area, window.Width(), window.Height());
  gtk_container_add(GTK_CONTAINER(shown->top), shown->fixed);
  Shown* data = shown.get();
  g_signal_connect(shown->area, "draw", G_CALLBACK(OnDraw), data);
  g_signal_connect(shown->area, "motion-notify-event", G_CALLBACK(OnMotion), data);
  g_signal_connect(shown->area, "button-press-event", G_CALLBACK(OnButton), data);
  g_signal_connect(shown->area, "button-release-event", G_CALLBACK(OnButton), data);
  g_signal_connect(shown->area, "enter-notify-event", G_CALLBACK(OnCrossing), data);
  g_signal_connect(shown->area, "leave-notify-event", G_CALLBACK(OnCrossing), data);
  g_signal_connect(shown->top, "key-press-event", G_CALLBACK(OnKey), data);
  g_signal_connect(shown->top, "delete-event", G_CALLBACK(OnDelete), data);
  gtk_widget_show(shown->fixed);
  gtk_widget_show(shown->area);
  shown_[&window] = std::move(shown);
}

void GtkBackend::WindowDestroyed(Window& window) {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  if (it->second->titleTimer != 0) g_source_remove(it->second->titleTimer);
  for (auto& entry : shown_) {
    if (gtk_window_get_transient_for(GTK_WINDOW(entry.second->top)) == GTK_WINDOW(it->second->top))
      gtk_window_set_transient_for(GTK_WINDOW(entry.second->top), nullptr);
  }
  gtk_widget_destroy(it->second->top);
  shown_.erase(it);
}

void GtkBackend::ApplyTitle(Shown& shown) {
  if (shown.window->Title() == shown.title) return;
  const gint64 now = g_get_monotonic_time();
  const gint64 wait = shown.titleSetAt + kMinTitleIntervalMs * 1000 - now;
  if (wait > 0) {
    if (shown.titleTimer == 0) {
      shown.titleTimer = g_timeout_add(static_cast<guint>(wait / 1000 + 1), [](gpointer data) -> gboolean {
        Shown* waiting = static_cast<Shown*>(data);
        waiting->titleTimer = 0;
        waiting->backend->ApplyTitle(*waiting);
        return G_SOURCE_REMOVE;
      }, &shown);
    }
    return;
  }
  shown.title = shown.window->Title();
  shown.titleSetAt = now;
  ++titlesSet_;
  gtk_window_set_title(GTK_WINDOW(shown.top), shown.title.c_str());
}

void GtkBackend::WindowChanged(Window& window) {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  Shown& shown = *it->second;
  ApplyTitle(shown);
  // The content size (Window::SetSize); X11 keeps the top-left corner where it is.
  int areaWidth = 0, areaHeight = 0;
  gtk_widget_get_size_request(shown.area, &areaWidth, &areaHeight);
  if (areaWidth != window.Width() || areaHeight != window.Height()) {
    gtk_widget_set_size_request(shown.area, window.Width(), window.Height());
    gtk_window_set_default_size(GTK_WINDOW(shown.top), window.Width(), window.Height());
    gtk_window_resize(GTK_WINDOW(shown.top), window.Width(), window.Height());
  }
  // Text fields: one label each, in the field's rectangle.
  for (size_t i = 0; i < window.TextFieldCount(); ++i) {
    if (i == shown.labels.size()) {
      GtkWidget* label = gtk_label_new(nullptr);
      gtk_style_context_add_class(gtk_widget_get_style_context(label), "kestrune-text");
      gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
      gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
      // A word broken inside (a name longer than the line) gets no hyphen the text does not hold: in a
      // path it would read as part of the name.
      PangoAttrList* attributes = pango_attr_list_new();
      pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
      gtk_label_set_attributes(GTK_LABEL(label), attributes);
      pango_attr_list_unref(attributes);
      shown.labels.push_back(label);
    }
    int frame[4];
    window.TextFieldFrame(i, frame);
    // A field of one line ends a text that does not fit in an ellipsis; a taller one wraps its lines,
    // a word longer than the line inside it, and a quoted path at its separators (PathBreaks.h).
    const bool oneLine = frame[3] < kTwoLineFieldHeight;
    gtk_label_set_line_wrap(GTK_LABEL(shown.labels[i]), oneLine ? FALSE : TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(shown.labels[i]), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_ellipsize(GTK_LABEL(shown.labels[i]), oneLine ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    PlaceWidget(shown, shown.labels[i], frame[0], frame[1], frame[2], frame[3]);
    const std::string text = WithPathBreaks(window.Text(i));
    if (text != gtk_label_get_text(GTK_LABEL(shown.labels[i])))
      gtk_label_set_text(GTK_LABEL(shown.labels[i]), text.c_str());
    gtk_widget_show(shown.labels[i]);
  }
  shown.drawn = false;
  gtk_widget_queue_draw(shown.area);
  if (window.IsVisible() && !gtk_widget_get_visible(shown.top)) {
    gtk_widget_show(shown.top);
  } else if (!window.IsVisible() && gtk_widget_get_visible(shown.top)) {
    gtk_widget_hide(shown.top);
  }
}

void GtkBackend::Beep() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) gdk_display_beep(display);
}

void GtkBackend::WindowCentered(Window& window) {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  GtkWindow* top = GTK_WINDOW(it->second->top);
  gtk_window_set_position(top, GTK_WIN_POS_CENTER);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(top, area.x + (area.width - window.Width()) / 2, area.y + (area.height - window.Height()) / 2);
}

namespace {

// The window's content origin on the screen and its frame's extents above and to the left of it;
// false while it is not on screen.
bool ContentOnScreen(GtkWidget* top, int* x, int* y, int* left, int* above, int* below) {
  GdkWindow* window = gtk_widget_get_window(top);
  if (window == nullptr || (gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN) != 0) return false;
  gdk_window_get_origin(window, x, y);
  GdkRectangle frame;
  gdk_window_get_frame_extents(window, &frame);
  *left = *x - frame.x;
  *above = *y - frame.y;
  *below = std::max(0, frame.y + frame.height - *y - gdk_window_get_height(window));
  return true;
}

}  // namespace

void GtkBackend::WindowCenteredOver(Window& window, Window& other) {
  auto it = shown_.find(&window);
  auto over = shown_.find(&other);
  int x = 0, y = 0, left = 0, above = 0, below = 0;
  if (it == shown_.end() || over == shown_.end() || !ContentOnScreen(over->second->top, &x, &y, &left, &above, &below)) {
    WindowCentered(window);
    return;
  }
  // The frame's top-left corner is the window's reference point: the window's frame (as tall as the
  // other's) goes in the middle of the other's content.
  GtkWindow* top = GTK_WINDOW(it->second->top);
  gtk_window_set_position(top, GTK_WIN_POS_NONE);
  gtk_window_move(top, x + (other.Width() - window.Width()) / 2 - left,
                  y + (other.Height() - (window.Height() + above + below)) / 2);
}

int GtkBackend::FrameHeight(const Window& window) const {
  auto it = shown_.find(&window);
  int x = 0, y = 0, left = 0, above = 0, below = 0;
  if (it == shown_.end() || !ContentOnScreen(it->second->top, &x, &y, &left, &above, &below)) return 0;
  return above + below;
}

void GtkBackend::WindowMiniaturized(Window& window) {
  auto it = shown_.find(&window);
  if (it != shown_.end()) gtk_window_iconify(GTK_WINDOW(it->second->top));
}

void GtkBackend::CloseBoxChanged(Window& window) {
  auto it = shown_.find(&window);
  if (it != shown_.end()) gtk_window_set_deletable(GTK_WINDOW(it->second->top), window.HasCloseBox());
}

void GtkBackend::RelationsChanged(Window& window) {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  GtkWindow* top = GTK_WINDOW(it->second->top);
  Window* parent = window.TransientParent();
  auto over = parent != nullptr ? shown_.find(parent) : shown_.end();
  gtk_window_set_transient_for(top, over != shown_.end() ? GTK_WINDOW(over->second->top) : nullptr);
  gtk_window_set_modal(top, window.IsModal() ? TRUE : FALSE);
  // A modal sheet has no place in the task bar (nor in the window manager's Alt+Tab list) of its own:
  // its parent stands for it, and the manager hands the focus on to it. A window that only stands
  // over another (the progress window) keeps its place, so that the keyboard can reach it.
  gtk_window_set_skip_taskbar_hint(top, over != shown_.end() && window.IsModal() ? TRUE : FALSE);
}

void GtkBackend::WindowPresented(Window& window) {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  GtkWindow* top = GTK_WINDOW(it->second->top);
  // Its parent first: a sheet over an iconified window is not shown by the window system.
  if (GtkWindow* parent = gtk_window_get_transient_for(top)) gtk_window_deiconify(parent);
  gtk_window_deiconify(top);
  // Presented before the server has mapped it, it is given the keyboard once it has.
  GtkWidget* widget = it->second->top;
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  const bool onScreen = gdkWindow != nullptr && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  if (!onScreen) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&FocusWhenMapped), nullptr);
    g_signal_connect(widget, "map-event", G_CALLBACK(FocusWhenMapped), nullptr);
  }
  gtk_window_present(top);
}

bool GtkBackend::ShowsControl(const Control& control) const { return CallsFor(control) != nullptr; }

void GtkBackend::ControlChanged(Window& window, Control& control) {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return;
  Shown& shown = *it->second;
  if (const GtkControlCalls* calls = CallsFor(control)) {
    auto widget = shown.widgets.find(&control);
    if (widget == shown.widgets.end()) {
      GtkWidget* made = calls->create(window, control);
      if (made == nullptr) return;
      widget = shown.widgets.emplace(&control, made).first;
    }
    PlaceWidget(shown, widget->second, control.X(), control.Y(), control.Width(), control.Height());
    gtk_widget_set_visible(widget->second, !control.IsHidden());
    if (calls->update) calls->update(widget->second, control);
  }
  shown.drawn = false;
  gtk_widget_queue_draw(shown.area);
}

GtkWindow* GtkBackend::GtkWindowOf(const Window& window) const {
  auto it = shown_.find(&window);
  return it == shown_.end() ? nullptr : GTK_WINDOW(it->second->top);
}

bool GtkBackend::IsDrawn(const Window& window) const {
  auto it = shown_.find(&window);
  if (it == shown_.end()) return false;
  const Shown& shown = *it->second;
  GdkWindow* gdkWindow = gtk_widget_get_window(shown.top);
  return shown.drawn && gtk_widget_get_mapped(shown.top) && gdkWindow != nullptr && gdk_window_is_viewable(gdkWindow);
}

bool GtkBackend::WaitUntilDrawn(const Window& window, int maxIterations) {
  auto it = shown_.find(&window);
  if (it == shown_.end() || !window.IsVisible()) return false;
  // A short timeout keeps the iterations from blocking for good when no event comes.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  for (int i = 0; i < maxIterations && !IsDrawn(window); ++i) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return IsDrawn(window);
}

std::unique_ptr<Image> GtkBackend::ScreenSnapshot(const Window& window) const {
  if (!IsDrawn(window)) return nullptr;
  GtkWidget* top = shown_.find(&window)->second->top;
  GdkWindow* gdkWindow = gtk_widget_get_window(top);
  gdk_display_sync(gdk_window_get_display(gdkWindow));
  const int width = gdk_window_get_width(gdkWindow);
  const int height = gdk_window_get_height(gdkWindow);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, width, height);
  if (pixbuf == nullptr) return nullptr;
  gchar* png = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return nullptr;
  std::unique_ptr<Image> image = Image::FromBytes(png, size);
  g_free(png);
  return image;
}

}  // namespace Kestrune::UI
