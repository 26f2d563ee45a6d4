#include "Engine/FrontEndBridge.h"

#include <atomic>

#include "Kestrune/Sys/RunLoop.h"
#include "Kestrune/Sys/Thread.h"

namespace {

FrontEndBridge& BaseBridge() {
  // Never destroyed: threads may still call it while the process exits.
  static FrontEndBridge* bridge = new FrontEndBridge();
  return *bridge;
}

std::atomic<FrontEndBridge*> gBridge{nullptr};

struct ThreadStart {
  FrontEndBridge::ThreadMain function;
  uintptr_t argument;
};

uint32_t RunThreadStart(uintptr_t argument) {
  ThreadStart* start = reinterpret_cast<ThreadStart*>(argument);
  const ThreadStart copy = *start;
  delete start;
  copy.function(copy.argument);
  return 0;
}

}  // namespace

bool FrontEndBridge::StartThread(ThreadMain function, uintptr_t argument, const char* name) {
  if (function == nullptr) return false;
  ThreadStart* start = new ThreadStart{function, argument};
  if (Kestrune::Thread::StartDetachedThread(&RunThreadStart, reinterpret_cast<uintptr_t>(start), name)) return true;
  delete start;
  return false;
}

bool FrontEndBridge::CallOnMainThread(MainThreadFunction function, uintptr_t argument, bool wait) {
  if (function == nullptr) return false;
  Kestrune::System::RunLoop* loop = Kestrune::System::GetMainRunLoop();
  if (loop == nullptr) return false;
  auto task = [function, argument]() { function(argument); };
  return wait ? loop->PostAndWait(task) : loop->Post(task);
}

void FrontEndBridge::QuitApplication() {
  Kestrune::System::RunLoop* loop = Kestrune::System::GetMainRunLoop();
  if (loop != nullptr) loop->Quit();
}

void FrontEndBridge::ProgressSheetShow(const char*) {}
void FrontEndBridge::ProgressSheetUpdateBar(float, int32_t, const char*) {}
void FrontEndBridge::ProgressSheetSetMessage(const char*, const char*, int32_t) {}
void FrontEndBridge::ProgressSheetWaitForOK() {}
void FrontEndBridge::ProgressSheetDisableStop() {}
void FrontEndBridge::ToggleMainWindow() {}

int FrontEndBridge::ShowErrorSheet(const InstallerStatusList&, const char*, const char*, const char*) { return 2; }
void FrontEndBridge::CancelErrorDialog() {}
void FrontEndBridge::DoPathSheet(const InstallPathSheetRequest& request) {
  // Nobody can choose a folder: the sheet is cancelled at once.
  if (request.check != nullptr) request.check(nullptr, request.folderNameToAppend.c_str(), 1);
}
std::string FrontEndBridge::DoFindGamePathSheet(const char*, const char*) { return std::string(); }
std::string FrontEndBridge::RequestMedium(const char*, const char*, const char*) { return std::string(); }
void FrontEndBridge::Notify(const char*, const char*) {}

bool FrontEndBridge::IsUserAdmin() { return true; }
std::string FrontEndBridge::GetSystemLanguage() { return "English"; }
std::string FrontEndBridge::GetSystemDirectory() { return "\\System\\"; }
InstallerStatus FrontEndBridge::PlaySoundFile(const char*, uint8_t, int32_t) { return InstallerStatus(); }
void FrontEndBridge::RestartComputer(const char*) {}

FrontEndBridge& GetFrontEndBridge() {
  FrontEndBridge* bridge = gBridge.load(std::memory_order_acquire);
  return bridge != nullptr ? *bridge : BaseBridge();
}

FrontEndBridge* SetFrontEndBridge(FrontEndBridge* bridge) {
  return gBridge.exchange(bridge, std::memory_order_acq_rel);
}
