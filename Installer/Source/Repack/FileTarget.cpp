#include "Repack/FileTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Launch.h"
#include "Kestrune/Sys/Path.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Sys/Thread.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationAttributes.h"
#include "Platform/Unfollowed.h"

namespace {

// The running applications are read once per phase, not for every replaced file: a file is looked up
// in that reading, and only where it shows the file's application running is the process table read
// again (the application may have quit since; the wait below asks once a second).
bool DefaultIsRunning(const char* path) {
  static std::mutex mutex;
  static std::optional<Kestrune::System::RunningApplications> reading;
  static uint32_t readingPhase = 0;
  std::lock_guard<std::mutex> lock(mutex);
  const uint32_t phase = GetInstallerState().GetPhaseCount();
  if (!reading || readingPhase != phase) {
    reading.emplace();
    readingPhase = phase;
  }
  if (!reading->Contains(path)) return false;
  reading.emplace();
  return reading->Contains(path);
}
void DefaultSleep(uint32_t milliseconds) { Kestrune::Thread::Sleep(milliseconds); }

const FileTarget::WaitCalls kDefaultWaitCalls = {&DefaultIsRunning, &DefaultSleep};
std::atomic<const FileTarget::WaitCalls*> waitCalls{&kDefaultWaitCalls};

void ShowProgressText(const std::string& text) { GetFrontEndBridge().ProgressSheetSetMessage(text.c_str(), "", 1); }

uint32_t PackCode(const std::string& text, size_t at) {
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) code = code << 8 | static_cast<uint8_t>(text[at + i]);
  return code;
}

}  // namespace

FileTarget* FileTarget::Create(const ConflictResolution& conflict, const UninstallInfo* uninstall) {
  return new FileTarget(conflict, uninstall);
}

void FileTarget::SetWaitCalls(const WaitCalls* calls) {
  waitCalls.store(calls != nullptr ? calls : &kDefaultWaitCalls, std::memory_order_release);
}

InstallerStatus FileTarget::GetFullPath(const char* name, std::string& full) {
  // The output name comes from the file list (or an archive's entry name): it never leaves the folder.
  // The root location has no folder: its names are full paths, taken only inside the install folder.
  return JoinOperationPath(GetInstallerState().targetPath, name != nullptr ? name : "", full);
}

InstallerStatus FileTarget::OpenWorkingFile(InstallerFile& file, const std::string& working, const char* caller) {
  return ConflictManager::Get().OpenWorkingFile(working, false, caller, [&] { return file.Open(working.c_str()); });
}

InstallerStatus FileTarget::ConflictCheck(const char* name) {
  std::string full;
  InstallerStatus joined = GetFullPath(name, full);
  if (joined.IsError()) return joined;
  return ConflictManager::Get().RegisterFile(GetInstallerState().passNumber, full, uninstall, &conflict, false);
}

InstallerStatus FileTarget::Preflight(const char* name) {
  std::string full;
  InstallerStatus joined = GetFullPath(name, full);
  if (joined.IsError()) return joined;
  if (ConflictManager::Get().GetOriginalObjectType(0, full) == ConflictManager::typeNothing) return InstallerStatus();
  const WaitCalls* calls = waitCalls.load(std::memory_order_acquire);
  const std::string native = ToNativePath(full);
  bool waited = false;
  while (calls->isApplicationRunning(native.c_str())) {
    waited = true;
    // The text blinks once a second until the application quits or the user stops.
    ShowProgressText(FormatLocalizedString("{WaitingForFileClose}"));
    calls->sleepMilliseconds(500);
    ShowProgressText("");
    calls->sleepMilliseconds(500);
    if (GetInstallerEngine().IsStopRequested()) {
      return InstallerStatus(StatusCanceled, FormatLocalizedString("{FilesMustBeClosed}"), InstallerStatus::Action::None());
    }
  }
  if (waited) ShowProgressText(FormatLocalizedString("{PreparingToInstall}"));
  return InstallerStatus();
}

RepackTarget::OpenResult FileTarget::Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                                          uint32_t openFlags) {
  (void)sourceName;
  (void)size;
  (void)openFlags;
  OpenResult result;
  std::string full;
  result.status = GetFullPath(name, full);
  if (result.status.IsError()) return result;
  const std::string working = ConflictManager::Get().GetWorkingPath(GetInstallerState().passNumber, full);
  result.status = OpenWorkingFile(file_, working, "FileTarget::Open");
  if (result.status.code > StatusInfo) return result;
  // Options: '/'-separated key and value pairs, up to the first empty key or value.
  const char* text = options != nullptr ? options : "";
  for (int k = 0;; ++k) {
    const std::string key = GetDelimitedField(text, '/', 2 * k);
    const std::string value = GetDelimitedField(text, '/', 2 * k + 1);
    if (key.empty() || value.empty()) break;
    if (key == "type_and_creator" && value.size() == 8) {
      const InstallerStatus set = file_.SetTypeAndCreator(PackCode(value, 0), PackCode(value, 4));
      if (set.code >= result.status.code) result.status = set;
    }
  }
  result.handle = file_.GetHandle();
  bytesWritten_ = 0;
  return result;
}

InstallerStatus FileTarget::Write(IOUnit* handle, const void* data, uint32_t count, int64_t offset) {
  (void)offset;
  const InstallerStatus status = InstallerFile::OverwriteHandle(handle, count, data);
  // Counted whether or not the write went through.
  bytesWritten_ = count > ~0u - bytesWritten_ ? ~0u : bytesWritten_ + count;
  return status;
}

InstallerStatus FileTarget::Close(IOUnit* handle) {
  (void)handle;
  AddConsumedDiskPages(bytesWritten_);
  return file_.Close();
}

InstallerStatus FileTarget::Abort(IOUnit* handle) {
  (void)handle;
  InstallerStatus result = file_.Resize(0);
  const InstallerStatus closed = file_.Close();
  if (closed.code >= result.code) result = closed;
  return result;
}

InstallerStatus FileTarget::Postflight(const char* name) {
  const char* fileName = Kestrune::File::FindFileName(name != nullptr ? name : "");
  if (fileName == nullptr || !Kestrune::String::EqualI(fileName, "Info.plist")) return InstallerStatus();
  // The bundle that holds the property list (Game.app/Contents/Info.plist touches Game.app), taken
  // below the target folder where the file was installed, not relative to the process's folder.
  std::string full;
  if (GetFullPath(name, full).IsError()) return InstallerStatus();
  std::string folder = MakeInstallerPath(full.c_str());
  StripTrailingSeparators(folder);
  std::string bundle = MakeInstallerPath(folder.c_str());
  StripTrailingSeparators(bundle);
  // Another user who may write a folder of the install could have put a link at the bundle's name: its
  // times are set through a descriptor of the folder reached without following such a link.
  if (bundle.empty()) return InstallerStatus();
  const int fd = Kestrune::Platform::OpenPathUnfollowed(ToNativePath(bundle), O_RDONLY | O_DIRECTORY, nullptr);
  if (fd >= 0) {
    futimens(fd, nullptr);
    close(fd);
  }
  return InstallerStatus();
}

InstallerStatus FileTarget::ReleaseTarget() {
  if (GetInstallerEngine().IsStopRequested()) file_.CloseSilently();
  delete this;
  return InstallerStatus();
}
