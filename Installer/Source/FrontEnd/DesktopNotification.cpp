/*
 * Decides at the end of an install whether the user needs telling, and tells them through the
 * callbacks of a notifier. NotifyCompletion puts the window questions to the main run loop, then
 * looks up the icon and posts from the calling thread. WindowedCompletionNotifier fills in the
 * callbacks for the running application.
 */
#include "FrontEnd/DesktopNotification.h"

#include "FrontEnd/WindowedApplication.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/Bundle.h"
#include "Platform/UI/DesktopAttention.h"

std::string NotificationIconPath(const std::string& bundlePath) {
  if (bundlePath.empty()) return std::string();
  std::string icon = bundlePath;
  if (icon.back() != '/') icon += '/';
  icon += "Contents/Resources/Icon.png";
  return Kestrune::File::IsFile(icon.c_str()) ? icon : std::string();
}

void NotifyCompletion(const CompletionNotifier& notifier, const char* appName, const char* message) {
  // The user looking at the installer already sees the end: no attention, no notification.
  bool frontmost = true;
  const auto askWindows = [&] {
    // Without an isFrontmost callback the installer counts as in the background, so the
    // notification still goes out.
    frontmost = notifier.isFrontmost ? notifier.isFrontmost() : false;
    if (!frontmost && notifier.requestAttention) notifier.requestAttention();
  };
  // The call waits for the lambda, which writes the local frontmost by reference, so the value is
  // settled before it is read below.
  if (!Kestrune::System::PostAndWaitOnMainRunLoop(askWindows)) return;
  if (frontmost || !notifier.post) return;
  notifier.post(appName != nullptr ? appName : "", message != nullptr ? message : "",
                NotificationIconPath(notifier.bundlePath));
}

CompletionNotifier WindowedCompletionNotifier() {
  CompletionNotifier notifier;
  notifier.isFrontmost = [] { return Kestrune::UI::IsApplicationActive(); };
  // The application is looked up at each call rather than captured, so a main window that is gone
  // by then is skipped.
  notifier.requestAttention = [] {
    WindowedApplication* application = WindowedApplication::Get();
    if (application != nullptr && application->MainWindow() != nullptr) {
      Kestrune::UI::RequestAttention(application->Backend(), *application->MainWindow());
    }
  };
  notifier.post = [](const std::string& appName, const std::string& message, const std::string& icon) {
    Kestrune::UI::PostDesktopNotification(appName, appName, message, icon);
  };
  WindowedApplication* application = WindowedApplication::Get();
  notifier.bundlePath = application != nullptr && !application->GetSettings().bundlePath.empty()
                            ? application->GetSettings().bundlePath
                            : Kestrune::Platform::GetBundleRoot();
  return notifier;
}
