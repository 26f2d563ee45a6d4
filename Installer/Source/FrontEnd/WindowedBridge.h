// WindowedBridge: how the engine's threads reach the windows, which belong to the main thread.
//
// Progress requests are queued to the main run loop without waiting (in the order they were made);
// showing the progress sheet waits until it is shown; the end-of-install wait blocks the install
// thread on an event of its own until OK is pressed. Questions run on the main thread: the asking
// thread waits while the sheet runs its modal loop there (the main loop keeps serving other posts
// meanwhile), then takes and releases the sheet's lock, so it never reads an answer before the sheet
// has ended. While the launcher is connected an error sheet is sent to the launcher instead.
//
// The sheets themselves are other front-end parts: they register their main-thread calls with
// RegisterWindowedSheets. A question whose sheet nobody registered goes to the fallback bridge (the
// windowed application's unattended answers).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Engine/FrontEndBridge.h"
#include "Kestrune/Sys/Sync.h"

// The progress sheet as the bridge drives it. Every call comes on the main thread.
class ProgressSheetMethods {
 public:
  virtual ~ProgressSheetMethods() = default;
  // Shows the sheet (the notes page when not empty), or resets bar and text when it is shown.
  virtual void Show(const std::string& notesPage) = 0;
  virtual void SetMessage(const std::string& text) = 0;
  // fraction > 0; patchText: the target version of the patch being applied (may be empty).
  virtual void UpdateBar(float fraction, const std::string& patchText) = 0;
  // Turns Stop into OK; OK signals the event (not owned; it lives until signalled).
  virtual void WaitForOK(Kestrune::Thread::Event* event) = 0;
  virtual void EnableStop() = 0;
  virtual void DisableStop() = 0;
  // Shows the main window when hidden, hides it when shown.
  virtual void ToggleMainWindow() = 0;
};

// The sheets of other parts, run on the main thread. A member left empty is not shown by a window.
struct WindowedSheets {
  // Shows the error sheet and returns when it has ended (it runs its own modal loop): 1 for the
  // first button, 2 for the second or a cancel.
  std::function<int(const InstallerStatusList& statuses, const char* message, const char* firstButton,
                    const char* secondButton)>
      errorSheet;
  // Ends an open error sheet with 2; nothing when none is open.
  std::function<void()> cancelErrorSheet;
  // Asks for a medium and returns when the dialog has ended: the volume's root, "" for a cancel.
  std::function<std::string(const char* volumeName, const char* filePath, const char* displayName)> requestMedium;
  // Shows the install-path sheet (paths of the request in native form) and returns at once; ended is
  // to be called on the main thread once the sheet has closed and its check has run.
  std::function<void(const InstallPathSheetRequest& request, std::function<void()> ended)> pathSheet;
  // Asks for the game's folder (native path) and returns when the sheet has ended (its own modal
  // loop): the chosen folder, null or "" for a cancel, handed to InstallerSetChosenPath.
  std::function<void(const std::string& nativePath, const char* productName)> findGamePathSheet;
  // Tells the user that the install has finished (title, text), before the fallback does; called on
  // the install thread, the part reaches the main thread itself.
  std::function<void(const char* title, const char* text)> notify;
};

// Adds the non-empty members to the sheets every windowed bridge uses (a later one replaces an
// earlier one of the same member). Any thread.
void RegisterWindowedSheets(const WindowedSheets& sheets);
// Drops every registered sheet (tests).
void ClearWindowedSheetsForTesting();

// The game-folder sheet's answer: stores the path (null: "") as the chosen path; returns true.
bool InstallerSetChosenPath(const char* path);
// The chosen path stored last.
std::string InstallerGetChosenPath();

// Runs function(argument) on the main thread, waiting for it when wait is set (inline when called
// there with wait); false when it could not be handed over.
bool InstallerCallOnMainThread(int (*function)(uintptr_t argument), uintptr_t argument, bool wait);

class WindowedBridge : public FrontEndBridge {
 public:
  // sheet: the progress sheet (main thread object, may be null: progress is dropped). fallback: the
  // bridge that answers the questions no sheet is registered for (null: the base answers).
  WindowedBridge(ProgressSheetMethods* sheet, FrontEndBridge* fallback);
  ~WindowedBridge() override;

  // Progress texts are also written there, a line each, as the headless front end prints them (null:
  // nowhere), so a windowed run's output reads like an unattended one's. Set before use.
  void SetEcho(FILE* out) { echo_ = out; }

  // Drops the progress sheet (main thread): later progress requests do nothing (a wait for OK returns
  // at once). The sheet releases a wait it holds when it goes.
  void DetachProgressSheet();
  // Gives the bridge a new progress sheet and fallback (main thread; the windowed application's next
  // run).
  void AttachProgressSheet(ProgressSheetMethods* sheet, FrontEndBridge* fallback);

  void ProgressSheetShow(const char* notesPage) override;
  void ProgressSheetUpdateBar(float fraction, int32_t number, const char* text) override;
  void ProgressSheetSetMessage(const char* text, const char* format, int32_t flag) override;
  void ProgressSheetWaitForOK() override;
  void ProgressSheetDisableStop() override;
  // Enables the Stop button again (the engine thread posts it to the main thread after a run step;
  // from another thread it is queued there).
  void ProgressSheetEnableStop() override;
  void ToggleMainWindow() override;

  int ShowErrorSheet(const InstallerStatusList& statuses, const char* message, const char* firstButton,
                     const char* secondButton) override;
  void CancelErrorDialog() override;
  void DoPathSheet(const InstallPathSheetRequest& request) override;
  std::string DoFindGamePathSheet(const char* startPath, const char* productName) override;
  std::string RequestMedium(const char* volumeName, const char* filePath, const char* displayName) override;
  void Notify(const char* title, const char* text) override;

 private:
  // State the posted work reaches; it outlives the bridge while work is queued.
  struct Shared {
    ProgressSheetMethods* sheet = nullptr;  // main thread only
  };
  // Queues work for the progress sheet (main thread); false when the loop refused it.
  bool PostToSheet(std::function<void(ProgressSheetMethods&)> work, bool wait);

  FrontEndBridge* Fallback() const { return fallback_.load(std::memory_order_acquire); }

  std::shared_ptr<Shared> shared_;
  FILE* echo_ = nullptr;
  std::atomic<FrontEndBridge*> fallback_;
  // Held by the main thread while a question's sheet runs; the asking thread takes and releases it.
  std::recursive_mutex questionLock_;
};
