// Telling the user something while the application is in the background: whether one of its windows
// is the active one, the window's attention request (the X11 urgency hint, which the taskbar shows),
// and a notification through the desktop's notification service (org.freedesktop.Notifications on
// the session bus, through GIO's D-Bus).
#pragma once

#include <string>

namespace Kestrune::UI {

class Backend;
class Window;

// Whether one of the application's windows on screen is the active window. false without GTK. Main
// thread.
bool IsApplicationActive();

// Asks for attention to the window on screen once: sets its urgency hint, which the desktop clears
// when the window becomes active. false when the window is not shown by the GTK backend. Main thread.
bool RequestAttention(Backend& backend, Window& window);

// Brings the window on screen to the front as the active window (a later instance's wakeUp). false
// when the window is not shown by the GTK backend. Main thread.
bool ActivateWindow(Backend& backend, Window& window);

// Whether the window on screen carries the urgency hint (false when it is not shown by GTK). Main
// thread.
bool HasUrgencyHint(Backend& backend, const Window& window);

// Posts a notification: the application's name, the summary, the body (as given: quotes and any
// UTF-8 pass unchanged) and the icon file (absolute path; empty: none). The session bus is the one of
// $DBUS_SESSION_BUS_ADDRESS. true when the service took it; false when there is no bus, no service, or
// it refused (within the timeout). Any thread; nothing is logged.
bool PostDesktopNotification(const std::string& appName, const std::string& summary, const std::string& body,
                             const std::string& iconPath, int timeoutMs = 5000);

}  // namespace Kestrune::UI
