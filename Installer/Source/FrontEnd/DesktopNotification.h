// The notification at the end of a successful install: when none of the installer's windows is the
// active one, the main window asks for attention once and the desktop's notification service shows
// the product title with the message (and the bundle's icon, when it has one). Every failure is
// quiet: nothing is reported or logged.
#pragma once

#include <functional>
#include <string>

// What the notification needs of the windows and the desktop (tests give recording ones).
struct CompletionNotifier {
  // Whether one of the installer's windows is active (main thread).
  std::function<bool()> isFrontmost;
  // Asks for attention to the main window once (main thread).
  std::function<void()> requestAttention;
  // Hands the notification to the desktop (any thread): application name, message, icon file or "".
  std::function<void(const std::string& appName, const std::string& message, const std::string& iconPath)> post;
  // The application bundle (empty: unknown, no icon).
  std::string bundlePath;
};

// "<bundle>/Contents/Resources/Icon.png" when that is a file; otherwise empty.
std::string NotificationIconPath(const std::string& bundlePath);

// The end-of-install notification (the engine's install thread sends it, any thread may): the window
// questions are asked on the main run loop (waiting for it); the notification is posted on the
// calling thread.
void NotifyCompletion(const CompletionNotifier& notifier, const char* appName, const char* message);

// The windowed application's notifier: its windows through GTK, the session bus's notification
// service, the running bundle. Main thread, while the application runs.
CompletionNotifier WindowedCompletionNotifier();
