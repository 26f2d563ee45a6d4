/*
 * Reaches the user through the window manager and the session bus. The window functions turn
 * backend and window into a GTK window through ShownWindow, whose null becomes their false, so
 * other backends need no case of their own. Posting a notification uses neither GTK nor state kept
 * between calls: it opens a connection, makes one blocking call and closes the connection again.
 */
#include "Platform/UI/DesktopAttention.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "Platform/UI/GtkBackend.h"
#include "Platform/UI/Window.h"

namespace Kestrune::UI {
namespace {

GtkWindow* ShownWindow(Backend& backend, const Window& window) {
  GtkBackend* gtk = dynamic_cast<GtkBackend*>(&backend);
  return gtk != nullptr ? gtk->GtkWindowOf(window) : nullptr;
}

// The text as valid UTF-8: D-Bus strings must be.
std::string ValidUtf8(const std::string& text) {
  // With an explicit length, a zero byte inside the text counts as invalid too. Each bad byte
  // becomes U+FFFD, so the three bytes a, 0xFF, b come out as five.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result = valid;
  g_free(valid);
  return result;
}

}  // namespace

bool IsApplicationActive() {
  if (!IsGtkStarted()) return false;
  bool active = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window)) active = true;
  }
  // Frees only the list cells; the windows still belong to GTK.
  g_list_free(windows);
  return active;
}

bool RequestAttention(Backend& backend, Window& window) {
  GtkWindow* shown = ShownWindow(backend, window);
  if (shown == nullptr) return false;
  gtk_window_set_urgency_hint(shown, TRUE);
  return true;
}

bool ActivateWindow(Backend& backend, Window& window) {
  GtkWindow* shown = ShownWindow(backend, window);
  if (shown == nullptr) return false;
  gtk_window_present(shown);
  return true;
}

bool HasUrgencyHint(Backend& backend, const Window& window) {
  GtkWindow* shown = ShownWindow(backend, window);
  return shown != nullptr && gtk_window_get_urgency_hint(shown);
}

bool PostDesktopNotification(const std::string& appName, const std::string& summary, const std::string& body,
                             const std::string& iconPath, int timeoutMs) {
  // A connection of its own each time: the bus may have changed since the last notification, and a
  // shared connection would outlive it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return false;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return false;

  std::string icon;
  if (!iconPath.empty()) {
    gchar* uri = g_filename_to_uri(iconPath.c_str(), nullptr, nullptr);
    if (uri != nullptr) icon = uri;
    g_free(uri);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 asks for a new notification instead of replacing one, and the -1 leaves its time on
  // screen to the service; timeoutMs bounds only the call. Both builders stay empty and are
  // consumed here, and the strings are copied before the temporaries go.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", ValidUtf8(appName).c_str(), 0u, icon.c_str(), ValidUtf8(summary).c_str(),
                    ValidUtf8(body).c_str(), &actions, &hints, -1);
  // Takes over the floating parameters, so they are not released here. An error or a reply of
  // another type gives null.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr);
  const bool taken = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return taken;
}

}  // namespace Kestrune::UI
