#include "FrontEnd/WindowedBridge.h"

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "FrontEnd/Localize.h"
#include "Kestrune/Sys/RunLoop.h"

namespace {

std::mutex gSheetsMutex;
WindowedSheets gSheets;

WindowedSheets Sheets() {
  std::lock_guard<std::mutex> lock(gSheetsMutex);
  return gSheets;
}

std::mutex gChosenMutex;
std::string gChosenPath;

bool RunOnMain(Kestrune::System::Task task, bool wait) {
  return wait ? Kestrune::System::PostAndWaitOnMainRunLoop(std::move(task))
              : Kestrune::System::PostToMainRunLoop(std::move(task));
}

}  // namespace

void RegisterWindowedSheets(const WindowedSheets& sheets) {
  std::lock_guard<std::mutex> lock(gSheetsMutex);
  if (sheets.errorSheet) gSheets.errorSheet = sheets.errorSheet;
  if (sheets.cancelErrorSheet) gSheets.cancelErrorSheet = sheets.cancelErrorSheet;
  if (sheets.requestMedium) gSheets.requestMedium = sheets.requestMedium;
  if (sheets.pathSheet) gSheets.pathSheet = sheets.pathSheet;
  if (sheets.findGamePathSheet) gSheets.findGamePathSheet = sheets.findGamePathSheet;
  if (sheets.notify) gSheets.notify = sheets.notify;
}

void ClearWindowedSheetsForTesting() {
  std::lock_guard<std::mutex> lock(gSheetsMutex);
  gSheets = WindowedSheets();
}

bool InstallerSetChosenPath(const char* path) {
  std::lock_guard<std::mutex> lock(gChosenMutex);
  gChosenPath = path != nullptr ? path : "";
  return true;
}

std::string InstallerGetChosenPath() {
  std::lock_guard<std::mutex> lock(gChosenMutex);
  return gChosenPath;
}

bool InstallerCallOnMainThread(int (*function)(uintptr_t argument), uintptr_t argument, bool wait) {
  return GetFrontEndBridge().CallOnMainThread(function, argument, wait);
}

WindowedBridge::WindowedBridge(ProgressSheetMethods* sheet, FrontEndBridge* fallback)
    : shared_(std::make_shared<Shared>()), fallback_(fallback) {
  shared_->sheet = sheet;
}

WindowedBridge::~WindowedBridge() = default;

void WindowedBridge::DetachProgressSheet() { shared_->sheet = nullptr; }

void WindowedBridge::AttachProgressSheet(ProgressSheetMethods* sheet, FrontEndBridge* fallback) {
  shared_->sheet = sheet;
  fallback_.store(fallback, std::memory_order_release);
}

bool WindowedBridge::PostToSheet(std::function<void(ProgressSheetMethods&)> work, bool wait) {
  std::shared_ptr<Shared> shared = shared_;
  return RunOnMain(
      [shared, work = std::move(work)]() {
        if (shared->sheet != nullptr) work(*shared->sheet);
      },
      wait);
}

void WindowedBridge::ProgressSheetShow(const char* notesPage) {
  std::string page = notesPage != nullptr ? notesPage : "";
  PostToSheet([page = std::move(page)](ProgressSheetMethods& sheet) { sheet.Show(page); }, true);
}

void WindowedBridge::ProgressSheetUpdateBar(float fraction, int32_t, const char*) {
  if (!(fraction > 0.0f)) return;
  // Copied on the asking thread, which is the one that sets it.
  std::string patchText = GetInstallerState().patchCaption;
  PostToSheet([fraction, patchText = std::move(patchText)](ProgressSheetMethods& sheet) {
    sheet.UpdateBar(fraction, patchText);
  }, false);
}

void WindowedBridge::ProgressSheetSetMessage(const char* text, const char* format, int32_t) {
  std::string shown = text != nullptr ? text : "";
  std::string localizable = format != nullptr ? format : "";
  FILE* echo = echo_;
  PostToSheet([shown = std::move(shown), localizable = std::move(localizable), echo](ProgressSheetMethods& sheet) {
    const std::string text = ProgressSheetText(shown, localizable);
    if (echo != nullptr) {
      fprintf(echo, "%s\n", shown.c_str());  // the text itself, as the headless front end prints it
      fflush(echo);
    }
    sheet.SetMessage(text);
  }, false);
}

void WindowedBridge::ProgressSheetWaitForOK() {
  struct Pending {
    Kestrune::Thread::Event event;
    std::atomic<bool> handedOver{false};
  };
  auto pending = std::make_shared<Pending>();
  Kestrune::Thread::CreateEvent(&pending->event);
  // Work the loop drops unrun (it was closed meanwhile) releases the wait, so it cannot hang.
  std::shared_ptr<int> release(new int(0), [pending](int* p) {
    delete p;
    if (!pending->handedOver.load(std::memory_order_acquire)) Kestrune::Thread::SignalEvent(&pending->event);
  });
  std::shared_ptr<Shared> shared = shared_;
  const bool queued = RunOnMain(
      [shared, pending, release]() {
        pending->handedOver.store(true, std::memory_order_release);
        if (shared->sheet != nullptr) {
          shared->sheet->WaitForOK(&pending->event);  // the sheet signals it on OK, or when it goes
        } else {
          Kestrune::Thread::SignalEvent(&pending->event);  // no sheet to press OK on
        }
      },
      false);
  release.reset();
  // On the main thread nobody could press OK while it waited; a refused post has nobody to signal.
  if (queued && !Kestrune::System::IsMainRunLoopThread()) Kestrune::Thread::WaitEvent(&pending->event);
}

void WindowedBridge::ProgressSheetDisableStop() {
  PostToSheet([](ProgressSheetMethods& sheet) { sheet.DisableStop(); }, false);
}

void WindowedBridge::ProgressSheetEnableStop() {
  if (Kestrune::System::IsMainRunLoopThread()) {
    if (shared_->sheet != nullptr) shared_->sheet->EnableStop();
    return;
  }
  PostToSheet([](ProgressSheetMethods& sheet) { sheet.EnableStop(); }, false);
}

void WindowedBridge::ToggleMainWindow() {
  PostToSheet([](ProgressSheetMethods& sheet) { sheet.ToggleMainWindow(); }, false);
}

int WindowedBridge::ShowErrorSheet(const InstallerStatusList& statuses, const char* message, const char* firstButton,
                                   const char* secondButton) {
  if (TellLauncherOfError(statuses, message, secondButton)) return GetInstallerEngine().GetLastSheetAnswer();
  const WindowedSheets sheets = Sheets();
  if (!sheets.errorSheet) {
    return Fallback() != nullptr ? Fallback()->ShowErrorSheet(statuses, message, firstButton, secondButton)
                                : FrontEndBridge::ShowErrorSheet(statuses, message, firstButton, secondButton);
  }
  // The request travels by value, and the answer comes back through state the posted work shares, so
  // nothing of this frame is touched on the main thread.
  struct Ask {
    InstallerStatusList statuses;
    std::string message, first, second;
    bool hasSecond = false;
    int answer = 2;
  };
  auto ask = std::make_shared<Ask>();
  ask->statuses = statuses;
  ask->message = message != nullptr ? message : "";
  ask->first = firstButton != nullptr ? firstButton : "";
  ask->second = secondButton != nullptr ? secondButton : "";
  ask->hasSecond = secondButton != nullptr;
  std::recursive_mutex* lock = &questionLock_;
  RunOnMain(
      [ask, sheets, lock]() {
        std::lock_guard<std::recursive_mutex> hold(*lock);
        ask->answer = sheets.errorSheet(ask->statuses, ask->message.c_str(), ask->first.c_str(),
                                        ask->hasSecond ? ask->second.c_str() : nullptr);
      },
      true);
  std::lock_guard<std::recursive_mutex> ended(questionLock_);
  return ask->answer;
}

void WindowedBridge::CancelErrorDialog() {
  const WindowedSheets sheets = Sheets();
  if (!sheets.cancelErrorSheet) {
    if (Fallback() != nullptr) Fallback()->CancelErrorDialog();
    return;
  }
  RunOnMain([sheets]() { sheets.cancelErrorSheet(); }, true);
}

std::string WindowedBridge::RequestMedium(const char* volumeName, const char* filePath, const char* displayName) {
  const WindowedSheets sheets = Sheets();
  if (!sheets.requestMedium) {
    return Fallback() != nullptr ? Fallback()->RequestMedium(volumeName, filePath, displayName)
                                : FrontEndBridge::RequestMedium(volumeName, filePath, displayName);
  }
  struct Ask {
    std::string volume, file, display, answer;
  };
  auto ask = std::make_shared<Ask>();
  ask->volume = volumeName != nullptr ? volumeName : "";
  ask->file = filePath != nullptr ? filePath : "";
  ask->display = displayName != nullptr ? displayName : "";
  std::recursive_mutex* lock = &questionLock_;
  RunOnMain(
      [ask, sheets, lock]() {
        std::lock_guard<std::recursive_mutex> hold(*lock);
        ask->answer = sheets.requestMedium(ask->volume.c_str(), ask->file.c_str(), ask->display.c_str());
      },
      true);
  std::lock_guard<std::recursive_mutex> ended(questionLock_);
  // Without a medium and without a stop (which ends every question) the person cancelled the dialog:
  // the run ends as cancelled.
  InstallerEngine& engine = GetInstallerEngine();
  if (ask->answer.empty() && !engine.IsStopRequested()) engine.SetCancelledByUser(true);
  return ask->answer;
}

void WindowedBridge::DoPathSheet(const InstallPathSheetRequest& request) {
  const WindowedSheets sheets = Sheets();
  if (!sheets.pathSheet) {
    if (Fallback() != nullptr) {
      Fallback()->DoPathSheet(request);
    } else {
      FrontEndBridge::DoPathSheet(request);
    }
    return;
  }
  InstallPathSheetRequest native = request;
  native.currentInstallPath = ToNativePath(request.currentInstallPath);
  native.folderNameToAppend = ToNativePath(request.folderNameToAppend);
  // GTK is main-thread only, so the sheet is shown there. While the engine asks it as its modal
  // question, the engine's flow reads the answer right after this call: the call then waits for the
  // sheet to end.
  const bool wait = GetInstallerEngine().IsFindingGameFolder() && !Kestrune::System::IsMainRunLoopThread();
  auto ended = std::make_shared<Kestrune::Thread::Event>();
  Kestrune::Thread::CreateEvent(ended.get());
  // Held by the posted work and by the sheet's answer: when both are gone without an answer (the
  // loop was closed, the sheet went), the wait is released all the same.
  std::shared_ptr<int> release(new int(0), [ended](int* p) {
    delete p;
    Kestrune::Thread::SignalEvent(ended.get());
  });
  const bool queued = RunOnMain(
      [sheets, native, ended, release]() {
        sheets.pathSheet(native, [ended, release]() { Kestrune::Thread::SignalEvent(ended.get()); });
      },
      false);
  release.reset();
  if (queued && wait) Kestrune::Thread::WaitEvent(ended.get());
}

std::string WindowedBridge::DoFindGamePathSheet(const char* startPath, const char* productName) {
  const WindowedSheets sheets = Sheets();
  if (!sheets.findGamePathSheet) {
    return Fallback() != nullptr ? Fallback()->DoFindGamePathSheet(startPath, productName)
                                : FrontEndBridge::DoFindGamePathSheet(startPath, productName);
  }
  const std::string native = ToNativePath(startPath != nullptr ? startPath : "");
  const std::string product = productName != nullptr ? productName : "";
  InstallerSetChosenPath(nullptr);
  // GTK is main-thread only: the sheet and its modal loop run on the main thread, inside this waiting
  // call. A refused or abandoned call counts as a cancel.
  if (!RunOnMain([sheets, native, product]() { sheets.findGamePathSheet(native, product.c_str()); }, true)) {
    return std::string();
  }
  return ToNativePath(InstallerGetChosenPath());
}

void WindowedBridge::Notify(const char* title, const char* text) {
  // The desktop's notification where a part shows it, and the fallback's line as before.
  const WindowedSheets sheets = Sheets();
  if (sheets.notify) sheets.notify(title, text);
  if (Fallback() != nullptr) Fallback()->Notify(title, text);
}
