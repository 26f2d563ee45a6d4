#include "Platform/UI/WebView.h"

#include <gtk/gtk.h>

#if defined(KESTRUNE_HAVE_WEBKIT)
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#endif

namespace Kestrune::UI {

#if defined(KESTRUNE_HAVE_WEBKIT)

namespace {

// The web engine is loaded when the first view is made, not with the program: it brings in about a
// hundred libraries (its script engine, media, speech and graphics stacks) whose symbol binding took
// most of the program's start-up, in every run, though most runs never show a page.
struct WebEngine {
  decltype(&webkit_web_view_new) viewNew = nullptr;
  decltype(&webkit_web_view_load_uri) loadUri = nullptr;
  decltype(&webkit_web_view_get_uri) getUri = nullptr;
  decltype(&webkit_web_view_is_loading) isLoading = nullptr;
  decltype(&webkit_web_view_evaluate_javascript) evaluate = nullptr;
  decltype(&webkit_web_view_evaluate_javascript_finish) evaluateFinish = nullptr;
  decltype(&webkit_navigation_policy_decision_get_navigation_action) navigationAction = nullptr;
  decltype(&webkit_navigation_action_get_request) actionRequest = nullptr;
  decltype(&webkit_uri_request_get_uri) requestUri = nullptr;
  decltype(&webkit_policy_decision_use) use = nullptr;
  decltype(&webkit_policy_decision_ignore) ignore = nullptr;
  decltype(&jsc_value_to_string) valueToString = nullptr;
  decltype(&webkit_web_view_get_settings) getSettings = nullptr;
  decltype(&webkit_navigation_action_get_navigation_type) navigationType = nullptr;
  decltype(&webkit_navigation_action_is_user_gesture) isUserGesture = nullptr;
  decltype(&webkit_web_view_get_user_content_manager) contentManager = nullptr;
  decltype(&webkit_user_content_manager_add_filter) addFilter = nullptr;
  decltype(&webkit_user_content_manager_remove_all_filters) removeFilters = nullptr;
  decltype(&webkit_user_content_filter_store_new) filterStoreNew = nullptr;
  decltype(&webkit_user_content_filter_store_save) filterSave = nullptr;
  decltype(&webkit_user_content_filter_store_save_finish) filterSaveFinish = nullptr;
  decltype(&webkit_user_content_filter_unref) filterUnref = nullptr;
  // Optional: the views draw without the accelerated compositor when the library has this.
  decltype(&webkit_settings_set_hardware_acceleration_policy) setAcceleration = nullptr;
};

template <typename Function>
bool Resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

// The engine's calls, or null when its library cannot be loaded (the view cannot be made then).
const WebEngine* Engine() {
  static const WebEngine* const engine = []() -> const WebEngine* {
    void* library = dlopen(KESTRUNE_WEBKIT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static WebEngine calls;
    const bool ok = Resolve(library, "webkit_web_view_new", calls.viewNew) &&
                    Resolve(library, "webkit_web_view_load_uri", calls.loadUri) &&
                    Resolve(library, "webkit_web_view_get_uri", calls.getUri) &&
                    Resolve(library, "webkit_web_view_is_loading", calls.isLoading) &&
                    Resolve(library, "webkit_web_view_evaluate_javascript", calls.evaluate) &&
                    Resolve(library, "webkit_web_view_evaluate_javascript_finish", calls.evaluateFinish) &&
                    Resolve(library, "webkit_navigation_policy_decision_get_navigation_action",
                            calls.navigationAction) &&
                    Resolve(library, "webkit_navigation_action_get_request", calls.actionRequest) &&
                    Resolve(library, "webkit_uri_request_get_uri", calls.requestUri) &&
                    Resolve(library, "webkit_policy_decision_use", calls.use) &&
                    Resolve(library, "webkit_policy_decision_ignore", calls.ignore) &&
                    Resolve(library, "jsc_value_to_string", calls.valueToString) &&
                    Resolve(library, "webkit_web_view_get_settings", calls.getSettings) &&
                    Resolve(library, "webkit_navigation_action_get_navigation_type", calls.navigationType) &&
                    Resolve(library, "webkit_navigation_action_is_user_gesture", calls.isUserGesture) &&
                    Resolve(library, "webkit_web_view_get_user_content_manager", calls.contentManager) &&
                    Resolve(library, "webkit_user_content_manager_add_filter", calls.addFilter) &&
                    Resolve(library, "webkit_user_content_manager_remove_all_filters", calls.removeFilters) &&
                    Resolve(library, "webkit_user_content_filter_store_new", calls.filterStoreNew) &&
                    Resolve(library, "webkit_user_content_filter_store_save", calls.filterSave) &&
                    Resolve(library, "webkit_user_content_filter_store_save_finish", calls.filterSaveFinish) &&
                    Resolve(library, "webkit_user_content_filter_unref", calls.filterUnref);
    Resolve(library, "webkit_settings_set_hardware_acceleration_policy", calls.setAcceleration);
    // The library stays loaded for the process's life: its types stay registered with GLib.
    return ok ? &calls : nullptr;
  }();
  return engine;
}

}  // namespace

struct WebView::Impl {
  WebKitWebView* view = nullptr;
  GCancellable* cancellable = nullptr;
  PolicyHandler policy;
  LoadFinishedHandler loadFinished;
  bool contextMenu = true;
  // The page's folder ("file:///medium/Pages/"): nothing outside it is loaded, as a page or a part.
  std::string folder;
  // The address waiting for its folder's rules, and the number of the last load asked for.
  std::string pending;
  unsigned loads = 0;
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);
};

namespace {

// The folder of an address: up to its last '/' before a query or a fragment, written as the engine
// writes the addresses it is asked for (a space, a quote, '<', '>', '`', '{', '}', control characters and
// bytes past ASCII percent-encoded); empty when it has no '/' past the scheme's.
std::string FolderOf(const std::string& address) {
  const std::string path = address.substr(0, address.find_first_of("?#"));
  const size_t scheme = path.find("://");
  const size_t slash = path.rfind('/');
  if (scheme == std::string::npos || slash == std::string::npos || slash < scheme + 3) return std::string();
  std::string folder;
  for (const char c : path.substr(0, slash + 1)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || strchr("\"<>`{}", c) != nullptr) {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", byte);
      folder += escaped;
    } else {
      folder += c;
    }
  }
  return folder;
}

// Whether the address lies in the folder (the engine has resolved "." and ".." in it).
bool IsInside(const std::string& address, const std::string& folder) {
  return !folder.empty() && address.compare(0, folder.size(), folder) == 0;
}

// The content rules of a folder: every load is blocked but those of addresses in the folder.
std::string FolderRules(const std::string& folder) {
  std::string pattern = "^";
  for (const char c : folder) {
    if (strchr(".*+?^$()[]{}|\\", c) != nullptr) pattern += "\\\\";
    if (c == '"') pattern += "\\";
    pattern += c;
  }
  return "[{\"trigger\":{\"url-filter\":\".*\"},\"action\":{\"type\":\"block\"}},"
         "{\"trigger\":{\"url-filter\":\"" + pattern + "\"},\"action\":{\"type\":\"ignore-previous-rules\"}}]";
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  WebView::Impl* impl = static_cast<WebView::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own answer
  }
  const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  WebKitNavigationAction* action =
      Engine()->navigationAction(reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
  WebKitURIRequest* request = action != nullptr ? Engine()->actionRequest(action) : nullptr;
  const char* uri = request != nullptr ? Engine()->requestUri(request) : nullptr;
  const std::string address = uri != nullptr ? uri : "";
  // Only a link the person clicked leaves the view, for its owner to open elsewhere; a page's own
  // navigation (a refresh, a redirect, a frame) never does.
  const bool clicked = action != nullptr && Engine()->isUserGesture(action) &&
                       Engine()->navigationType(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool inside = IsInside(address.substr(0, address.find_first_of("?#")), impl->folder);
  bool allowed = false;
  if (newWindow || !inside) {
    if (clicked && impl->policy) (void)impl->policy(WebView::Request::NewWindow, address);
  } else {
    allowed = !impl->policy || impl->policy(WebView::Request::Navigation, address);
  }
  // The view never opens a window of its own.
  if (allowed) {
    Engine()->use(decision);
  } else {
    Engine()->ignore(decision);
  }
  return TRUE;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  return static_cast<WebView::Impl*>(data)->contextMenu ? FALSE : TRUE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  WebView::Impl* impl = static_cast<WebView::Impl*>(data);
  if (!impl->loadFinished) return;
  const char* uri = Engine()->getUri(view);
  // A copy: the handler may replace itself.
  const WebView::LoadFinishedHandler handler = impl->loadFinished;
  handler(uri != nullptr ? uri : "");
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

struct ScriptCall {
  WebView::ScriptResultHandler handler;
};

void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  ScriptCall* call = static_cast<ScriptCall*>(data);
  GError* error = nullptr;
  JSCValue* value = Engine()->evaluateFinish(reinterpret_cast<WebKitWebView*>(source), result, &error);
  const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (!cancelled && call->handler) {
    if (value != nullptr) {
      char* text = Engine()->valueToString(value);
      call->handler(true, text != nullptr ? text : "");
      g_free(text);
    } else {
      call->handler(false, error != nullptr && error->message != nullptr ? error->message : "");
    }
  }
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  delete call;
}

}  // namespace

std::unique_ptr<WebView> WebView::Create(int width, int height) {
  if (gdk_display_get_default() == nullptr || Engine() == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->view = reinterpret_cast<WebKitWebView*>(Engine()->viewNew());
  if (impl->view == nullptr) return nullptr;
  g_object_ref_sink(impl->view);
  // The pages are short documents of our own: drawn in software, the first one is on screen with its
  // window, where the accelerated compositor (emulated on a display without GL) took most of a second.
  WebKitSettings* settings = Engine()->getSettings(impl->view);
  if (settings == nullptr) return nullptr;
  if (Engine()->setAcceleration != nullptr) Engine()->setAcceleration(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A page is a document: its scripts do not run (the view's own calls still do), and it reaches no
  // other file through its own.
  g_object_set(settings, "enable-javascript-markup", FALSE, "enable-dns-prefetching", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-html5-database", FALSE, "enable-html5-local-storage", FALSE, "enable-page-cache", FALSE,
               static_cast<char*>(nullptr));
  impl->cancellable = g_cancellable_new();
  gtk_widget_set_size_request(GTK_WIDGET(impl->view), width > 0 ? width : 1, height > 0 ? height : 1);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), impl.get());
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(OnContextMenu), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), impl.get());
  g_signal_connect(impl->view, "create", G_CALLBACK(OnCreate), impl.get());
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

WebView::~WebView() {
  if (!impl_) return;
  g_cancellable_cancel(impl_->cancellable);
  g_object_unref(impl_->cancellable);
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  GtkWidget* widget = GTK_WIDGET(impl_->view);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), widget);
  g_object_unref(impl_->view);
}

namespace {

// A compile of a folder's rules, for the load of the address it was made for.
struct RulesCall {
  std::weak_ptr<WebView::Impl*> view;
  unsigned load = 0;
  std::string store;  // the compiled rules' folder, removed once they are read
};

void RemoveRulesFolder(const std::string& folder);

// The rules' folders whose compile has not ended: removed at the process's end when a view's rules were
// still being made then.
std::set<std::string>& PendingRulesFolders() {
  static std::set<std::string> folders;
  static const bool registered = atexit([] {
    const std::set<std::string> left = PendingRulesFolders();
    for (const std::string& folder : left) RemoveRulesFolder(folder);
  }) == 0;
  (void)registered;
  return folders;
}

void RemoveRulesFolder(const std::string& folder) {
  if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) g_remove((folder + "/" + name).c_str());
    g_dir_close(dir);
  }
  g_rmdir(folder.c_str());
  PendingRulesFolders().erase(folder);
}

void OnRulesSaved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesCall> call(static_cast<RulesCall*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      Engine()->filterSaveFinish(reinterpret_cast<WebKitUserContentFilterStore*>(source), result, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(source);
  RemoveRulesFolder(call->store);
  const std::shared_ptr<WebView::Impl*> alive = call->view.lock();
  // A view that is gone, or a later load: nothing to do. Rules that could not be made: nothing is
  // shown rather than a page without them.
  if (alive && filter != nullptr && (*alive)->loads == call->load) {
    WebView::Impl* impl = *alive;
    WebKitUserContentManager* manager = Engine()->contentManager(impl->view);
    Engine()->removeFilters(manager);
    Engine()->addFilter(manager, filter);
    Engine()->loadUri(impl->view, impl->pending.c_str());
  }
  if (filter != nullptr) Engine()->filterUnref(filter);
}

}  // namespace

void WebView::LoadUri(const std::string& address) {
  // The page's folder is the view's: its rules are made first, and the page is loaded under them.
  impl_->folder = FolderOf(address);
  impl_->pending = address;
  const unsigned load = ++impl_->loads;
  if (impl_->folder.empty()) return;
  // The compiled rules go to a folder of this process's own, in /tmp (not a folder the environment
  // names), and are removed once read.
  char pattern[] = "/tmp/kestrune-page-rules-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  PendingRulesFolders().insert(pattern);
  WebKitUserContentFilterStore* store = Engine()->filterStoreNew(pattern);
  if (store == nullptr) {
    RemoveRulesFolder(pattern);
    return;
  }
  const std::string rules = FolderRules(impl_->folder);
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  Engine()->filterSave(store, "page", bytes, nullptr, &OnRulesSaved, new RulesCall{impl_->alive, load, pattern});
  g_bytes_unref(bytes);
}

std::string WebView::Uri() const {
  const char* uri = Engine()->getUri(impl_->view);
  return uri != nullptr ? uri : "";
}

bool WebView::IsLoading() const { return Engine()->isLoading(impl_->view) != FALSE; }

void WebView::SetPolicyHandler(PolicyHandler handler) { impl_->policy = std::move(handler); }

void WebView::SetContextMenuEnabled(bool enabled) { impl_->contextMenu = enabled; }

void WebView::SetLoadFinishedHandler(LoadFinishedHandler handler) { impl_->loadFinished = std::move(handler); }

void WebView::EvaluateScript(const std::string& script, ScriptResultHandler handler) {
  ScriptCall* call = new ScriptCall{std::move(handler)};
  Engine()->evaluate(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                     impl_->cancellable, &OnScriptDone, call);
}

void WebView::SetSize(int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), width > 0 ? width : 1, height > 0 ? height : 1);
}

GtkWidget* WebView::Widget() const { return GTK_WIDGET(impl_->view); }

#else  // no web engine in this build: no view can be made

struct WebView::Impl {};

std::unique_ptr<WebView> WebView::Create(int, int) { return nullptr; }
WebView::~WebView() = default;
void WebView::LoadUri(const std::string&) {}
std::string WebView::Uri() const { return std::string(); }
bool WebView::IsLoading() const { return false; }
void WebView::SetPolicyHandler(PolicyHandler) {}
void WebView::SetContextMenuEnabled(bool) {}
void WebView::SetLoadFinishedHandler(LoadFinishedHandler) {}
void WebView::EvaluateScript(const std::string&, ScriptResultHandler) {}
void WebView::SetSize(int, int) {}
GtkWidget* WebView::Widget() const { return nullptr; }

#endif

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

}  // namespace Kestrune::UI
