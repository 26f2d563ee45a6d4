// The windowed installer application: the GLib main run loop (installed with SetMainRunLoop) beside
// the toolkit layer's windows, the skin, the main window and the engine thread.
//
// Run, on the main thread, in order:
//  1. installs the application's GLibRunLoop as the main run loop;
//  2. opens the skin ("SkinUpdater.vka" in the bundle's Contents/Resources, else the bundle itself) and
//     checks that its pictures are there; without them Run returns kExitFailed at once: no window is
//     shown and no engine thread is started;
//  3. raises the soft limit of open files to the hard one, builds the application menu (its "*"
//     titles take the bundle name) and makes it the menu every window answers;
//  4. makes the main window (the skin's main background) and shows it, unless the run is hidden for a
//     launcher (a hidden process maps no window of its own; the launcher asks for the progress sheet);
//  5. attaches the registered windowed parts (see RegisterWindowedPart), then installs the bridge:
//     the one a part gave with SetBridge, else a HeadlessFrontEnd (progress lines on the output, the
//     preset install folder, questions answered as an unattended run answers them);
//  6. starts the engine thread (InstallerEngineThread) through the bridge and runs the loop until the
//     application is asked to quit (the engine thread asks when it ends), then waits until the engine
//     thread has left (WaitForEngineThreadEnd), so nothing of it still uses the loop;
//  7. releases the installer data's cache, runs InstallerMain::Shutdown and deletes the paths
//     registered for deletion at exit, detaches the parts in reverse order, restores the bridge,
//     destroys the windows, closes the application's loop (later posts to it are refused, waiting ones
//     released with false) and restores the run loop that was installed before;
//  8. returns the headless program's exit code of the last run (0 succeeded, 2 stopped, 1 otherwise).
//
// A request to quit from the user (the menu's Quit, Ctrl+Q) is refused with a beep while the engine
// is busy; otherwise it requests a stop, and wakes the engine thread when that waits for the end of its
// run (a run still on its way ends through the stop, like any stopped run).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/Menu.h"
#include "Platform/UI/Window.h"

class FrontEndBridge;
class HeadlessFrontEnd;
class SkinResMng;

class WindowedApplication;

// A front-end part that plugs into the windowed application (the windowed bridge, the progress sheet,
// platform calls). attach runs on the main thread after the main window is shown and before the
// bridge is installed and the engine thread starts; detach after shutdown. Either may be null.
struct WindowedPart {
  const char* name = nullptr;
  void (*attach)(WindowedApplication& application) = nullptr;
  void (*detach)(WindowedApplication& application) = nullptr;
};

// Adds a part (in the order of registration); called from static registration objects.
void RegisterWindowedPart(const WindowedPart& part);

struct WindowedPartRegistration {
  explicit WindowedPartRegistration(const WindowedPart& part) { RegisterWindowedPart(part); }
};

class WindowedApplication {
 public:
  struct Settings {
    // The application bundle; empty: the running executable's.
    std::string bundlePath;
    // The skin's folder; empty: the bundle's Contents/Resources.
    std::string resourcesFolder;
    // The folder the default bridge's install-path sheet chooses (the --destination option).
    std::string installFolder;
    // Where the default bridge prints its progress lines (null: nowhere).
    FILE* out = stdout;
    // The windows' backend (not owned); null: the GTK backend (StartGtk must have succeeded).
    Kestrune::UI::Backend* backend = nullptr;
    // The skin manager (not owned); null: the process's.
    SkinResMng* skin = nullptr;
    // A run for a launcher (the option hiddenProcessing is non-zero): the main window is not shown.
    bool hidden = false;
  };

  // Names of the skin pictures the application cannot run without.
  static const std::vector<std::string>& RequiredSkinPictures();
  static constexpr const char* kSkinArchiveName = "SkinUpdater.vka";

  explicit WindowedApplication(Settings settings);
  ~WindowedApplication();
  WindowedApplication(const WindowedApplication&) = delete;
  WindowedApplication& operator=(const WindowedApplication&) = delete;

  // The application whose Run is running (null otherwise). Main thread, or any thread while it runs.
  static WindowedApplication* Get();

  // The whole life of the application (see above); returns the exit code.
  int Run();
  // Whether Run found the skin (false before Run, and after a Run that ended at step 2).
  bool OpenedSkin() const { return openedSkin_; }

  // --- For the parts (main thread).
  // The bridge the engine uses while the application runs (not owned; it must live until the part is
  // detached); null: the default headless answers.
  void SetBridge(FrontEndBridge* bridge);
  // The default bridge (made before the parts attach): a part may pass the questions it does not
  // answer itself on to it.
  HeadlessFrontEnd& DefaultBridge();

  Kestrune::UI::GLibRunLoop& Loop() { return *loop_; }
  Kestrune::UI::Backend& Backend() { return *backend_; }
  // The main window (null before step 4 and after Run).
  Kestrune::UI::Window* MainWindow() { return mainWindow_.get(); }
  Kestrune::UI::Menu& ApplicationMenu() { return menu_; }
  // The bundle name of the "*" titles: the bundle folder's name without its extension.
  const std::string& BundleName() const { return bundleName_; }
  const Settings& GetSettings() const { return settings_; }

  // A request to quit (menu, Ctrl+Q): false, with a beep, while the engine is busy; otherwise true
  // (see above).
  bool RequestQuit();

 private:
  bool OpenSkin();
  // A skin picture as an image; null when it is missing or does not decode.
  std::shared_ptr<Kestrune::UI::Image> SkinImage(const char* name);
  void BuildMenu();
  void ShowMainWindow();

  Settings settings_;
  std::unique_ptr<Kestrune::UI::Backend> ownBackend_;
  Kestrune::UI::Backend* backend_ = nullptr;
  std::unique_ptr<Kestrune::UI::GLibRunLoop> loop_;
  std::unique_ptr<HeadlessFrontEnd> defaultBridge_;
  FrontEndBridge* bridge_ = nullptr;
  std::unique_ptr<Kestrune::UI::Window> mainWindow_;
  Kestrune::UI::Menu menu_{"*"};
  std::string bundleName_;
  bool openedSkin_ = false;
};

// The window a user must act on now: an open question (disc request, error sheet, install-path
// sheet), else the progress window while it is shown, else the main window. A later instance's wake-up
// presents it. Main thread.
Kestrune::UI::Window* WindowToActOn(WindowedApplication& application);
// A question's window has just gone: the keyboard goes back to the window below it (the one to act on
// now while the application runs, else the window it stood over), when that one is shown. Main thread.
void ReturnFocusBelow(Kestrune::UI::Window& gone);
