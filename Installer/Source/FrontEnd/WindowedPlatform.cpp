// The windowed application's platform part: a later instance's wakeUp brings the main window to the
// front, the application menu takes its localised titles, the disc request dialog answers the
// engine's medium requests and the desktop notification tells of a finished install.
#include <memory>
#include <mutex>

#include "FrontEnd/DesktopNotification.h"
#include "FrontEnd/DiscRequestDialog.h"
#include "FrontEnd/ErrorSheet.h"
#include "FrontEnd/InstallPathSheet.h"
#include "FrontEnd/ProgressSheet.h"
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
std::unique_ptr<DiscRequestDialog> gDialog;

}  // namespace

Kestrune::UI::Window* WindowToActOn(WindowedApplication& application) {
  // A question first, then the progress window, then the main window.
  if (gDialog && gDialog->IsOpen()) return &gDialog->DialogWindow();
  if (ErrorSheet* sheet = GetWindowedErrorSheet(); sheet != nullptr && sheet->IsShown()) return &sheet->SheetWindow();
  if (InstallPathSheet* sheet = GetWindowedInstallPathSheet(); sheet != nullptr && sheet->IsOpen())
    return &sheet->SheetWindow();
  if (ProgressSheet* sheet = GetWindowedProgressSheet(); sheet != nullptr && sheet->CurrentWindow() != nullptr &&
                                                         sheet->CurrentWindow()->IsVisible())
    return sheet->CurrentWindow();
  return application.MainWindow();
}

void ReturnFocusBelow(Kestrune::UI::Window& gone) {
  WindowedApplication* application = WindowedApplication::Get();
  Kestrune::UI::Window* below = application != nullptr ? WindowToActOn(*application) : gone.TransientParent();
  if (below != nullptr && below != &gone && below->IsVisible()) below->Present();
}

namespace {

std::unique_ptr<SystemMediumEjector> gEjector;

void Attach(WindowedApplication& application) {
  WindowedApplication* app = &application;
  SetWakeUpHandler([app] {
    if (Kestrune::UI::Window* window = WindowToActOn(*app)) window->Present();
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
  settings.parent = application.MainWindow();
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
