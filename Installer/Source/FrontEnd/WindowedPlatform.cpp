// The windowed application's platform part: a later instance's wakeUp brings the main window to the
// front, the application menu takes its localised titles, the disc request dialog answers the
// engine's medium requests and the desktop notification tells of a finished install.
#include <memory>
#include <mutex>

#include "FrontEnd/DesktopNotification.h"
#include "FrontEnd/DiscRequestDialog.h"
#include "FrontEnd/PlatformLayer.h"
#include "FrontEnd/WindowedApplication.h"
#include "FrontEnd/WindowedBridge.h"
#include "Platform/UI/DesktopAttention.h"
#include "Platform/UI/Menu.h"

namespace {

// The application menu's items by outlet (the items it has: About, Quit, Close, Minimize).
int MenuItemIndex(MenuOutlet outlet) {
  switch (outlet) {
    case MenuOutlet::kAbout:
      return 0;
    case MenuOutlet::kQuit:
      return 1;
    case MenuOutlet::kClose:
      return 2;
    case MenuOutlet::kMinimize:
      return 3;
    default:
      return -1;
  }
}

// Main thread only; the registered calls reach the dialog only while the part is attached.
std::unique_ptr<SystemMediumEjector> gEjector;
std::unique_ptr<DiscRequestDialog> gDialog;

void Attach(WindowedApplication& application) {
  WindowedApplication* app = &application;
  SetWakeUpHandler([app] {
    Kestrune::UI::Window* window = app->MainWindow();
    if (window == nullptr) return;
    window->SetVisible(true);
    Kestrune::UI::ActivateWindow(app->Backend(), *window);
  });
  SetMenuTitleSetter([app](MenuOutlet outlet, const std::string& title) {
    const int index = MenuItemIndex(outlet);
    std::vector<Kestrune::UI::MenuItem>& items = app->ApplicationMenu().Items();
    if (index >= 0 && static_cast<size_t>(index) < items.size()) items[static_cast<size_t>(index)].title = title;
  });
  gEjector = std::make_unique<SystemMediumEjector>();
  DiscRequestDialog::Settings settings;
  settings.backend = &application.Backend();
  settings.loop = &application.Loop();
  settings.ejector = gEjector.get();
  gDialog = std::make_unique<DiscRequestDialog>(settings);

  WindowedSheets sheets;
  sheets.requestMedium = [](const char* volumeName, const char* filePath, const char* displayName) {
    if (!gDialog) return std::string();
    return gDialog->Request(volumeName != nullptr ? volumeName : "", filePath != nullptr ? filePath : "",
                            displayName != nullptr ? displayName : "");
  };
  sheets.notify = [](const char* title, const char* text) {
    if (WindowedApplication::Get() == nullptr) return;
    NotifyCompletion(WindowedCompletionNotifier(), title, text);
  };
  RegisterWindowedSheets(sheets);
}

void Detach(WindowedApplication&) {
  SetWakeUpHandler(nullptr);
  SetMenuTitleSetter(nullptr);
  if (gDialog) gDialog->Cancel();
  gDialog.reset();
  gEjector.reset();
}

const WindowedPartRegistration kPlatformPart({"platform", &Attach, &Detach});

}  // namespace
