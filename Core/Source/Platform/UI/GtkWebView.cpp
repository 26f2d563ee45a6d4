// The GTK implementation of web view boxes: the view's own widget, placed in the box's frame.
#include <gtk/gtk.h>

#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/WebView.h"

namespace Kestrune::UI {

namespace {

GtkWidget* MakeWebViewBox(Window&, Control& control) {
  WebView* view = static_cast<WebViewControl&>(control).View();
  // Without a view there is nothing to place yet; the backend asks again after the next change.
  return view != nullptr ? view->Widget() : nullptr;
}

const GtkControlRegistration kWebViewBox("webview", GtkControlCalls{&MakeWebViewBox, nullptr});

}  // namespace

}  // namespace Kestrune::UI
