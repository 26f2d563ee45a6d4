// A web view of the toolkit layer: a WebKitGTK view that shows a page (the patch notes, agreements),
// with the page's navigation decided by its owner, an optional context menu and a load-finished
// notification. Main thread only; it needs GTK started on a display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/UI/Window.h"

typedef struct _GtkWidget GtkWidget;

namespace Kestrune::UI {

class WebView {
 public:
  // What a page asks for.
  enum class Request {
    Navigation,  // load an address in this view (a link, a redirect, a form)
    NewWindow,   // open an address in a new window
  };
  // Answers a request: true lets the view do it (a new window is never opened by the view itself),
  // false ignores it.
  using PolicyHandler = std::function<bool(Request request, const std::string& address)>;
  using LoadFinishedHandler = std::function<void(const std::string& address)>;
  using ScriptResultHandler = std::function<void(bool ok, const std::string& result)>;

  // A web view of the size (points); null when GTK has no display or the view cannot be made.
  static std::unique_ptr<WebView> Create(int width, int height);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void LoadUri(const std::string& address);
  // The address shown now (empty before the first load).
  std::string Uri() const;
  bool IsLoading() const;

  // Without a handler every navigation is allowed and new windows are not opened.
  void SetPolicyHandler(PolicyHandler handler);
  // The context menu is shown unless disabled.
  void SetContextMenuEnabled(bool enabled);
  // Called on the main thread each time a page has finished loading (also when it failed to load).
  void SetLoadFinishedHandler(LoadFinishedHandler handler);
  // Runs a script in the page; the handler gets its result as text.
  void EvaluateScript(const std::string& script, ScriptResultHandler handler);

  void SetSize(int width, int height);
  // The GTK widget, for a backend that places it in a window.
  GtkWidget* Widget() const;

  struct Impl;

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A box of a window that shows a web view: the GTK backend puts the view's widget in the box's frame
// (kind "webview"); without a view, or on another backend, the box shows nothing. The view is not
// owned: it must outlive the box's window or be taken out first (SetView(nullptr)).
class WebViewControl : public Control {
 public:
  WebViewControl(int x, int y, int width, int height) : Control(x, y, width, height) {}
  const char* Kind() const override { return "webview"; }
  void SetView(WebView* view) {
    view_ = view;
    Invalidate();
  }
  WebView* View() const { return view_; }

 private:
  WebView* view_ = nullptr;
};

}  // namespace Kestrune::UI
