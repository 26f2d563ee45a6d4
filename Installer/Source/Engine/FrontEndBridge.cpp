/*
 * Supplies the default behaviour behind the bridge interface and holds the pointer to the bridge
 * in use. GetFrontEndBridge returns the installed bridge, or a lazily built base object while none
 * is set. Folder, running-instance and language queries ask the registered platform calls first
 * and use the local code only when the matching call is null. The instance lock and the list of
 * paths to delete are process-wide, so they are shared by whichever bridge is installed, under one
 * mutex.
 */
#include "Engine/FrontEndBridge.h"
#include "Engine/FrontEndPlatformCalls.h"
#include "Engine/InstallerData.h"
#include "Engine/StreamedDataFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"

#include "Kestrune/Sys/RunLoop.h"
#include "Kestrune/Sys/Thread.h"

namespace {

FrontEndBridge& BaseBridge() {
  // Never destroyed: threads may still call it while the process exits.
  static FrontEndBridge* bridge = new FrontEndBridge();
  return *bridge;
}

std::atomic<FrontEndBridge*> gBridge{nullptr};

// Carries a thread's function and argument through the single integer that a thread entry
// receives. StartThread allocates it, and the new thread frees it.
struct ThreadStart {
  FrontEndBridge::ThreadMain function;
  uintptr_t argument;
};

uint32_t RunThreadStart(uintptr_t argument) {
  ThreadStart* start = reinterpret_cast<ThreadStart*>(argument);
  // Copied and freed before the call, so the record does not stay allocated for as long as the
  // function runs, or for ever if it never returns.
  const ThreadStart copy = *start;
  delete start;
  copy.function(copy.argument);
  return 0;
}


// The where text picks the suffix of the message; a value matching neither comparison gets the
// PBHGetVolParmsSync one.
InstallerStatus OpeningError(int error, const std::string& path, const char* where) {
  std::string message;
  if (strcmp(where, "FSPathMakeRef") == 0) {
    message = FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSPathMakeRef)",
                                    error, path.c_str());
  } else if (strcmp(where, "FSCatalogGetInfo") == 0) {
    message = FormatLocalizedString(
        "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSCatalogGetInfo)", error, path.c_str());
  } else {
    message = FormatLocalizedString(
        "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/PBHGetVolParmsSync)", error, path.c_str());
  }
  return InstallerStatus(message);
}

// Guards the three variables below it.
std::mutex gExitMutex;
std::vector<std::string> gDeleteAtExit;
std::string gLockPathForTesting;
// -1 while this process holds no lock.
int gLockFd = -1;

// Call with gExitMutex held, since it reads the test path. Relative values of either variable are
// ignored. With neither set and user id 501 the result is /tmp/kestrune-installer-501.lock; the id
// keeps users of a shared temporary folder apart.
std::string SingleInstanceLockPath() {
  if (!gLockPathForTesting.empty()) return gLockPathForTesting;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/kestrune-installer.lock";
  const char* temporary = getenv("TMPDIR");
  const std::string folder = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  return folder + "/kestrune-installer-" + std::to_string(getuid()) + ".lock";
}

}  // namespace

bool FrontEndBridge::StartThread(ThreadMain function, uintptr_t argument, const char* name) {
  if (function == nullptr) return false;
  ThreadStart* start = new ThreadStart{function, argument};
  if (Kestrune::Thread::StartDetachedThread(&RunThreadStart, reinterpret_cast<uintptr_t>(start), name)) return true;
  // No thread took ownership of the record, so it is freed here.
  delete start;
  return false;
}

bool FrontEndBridge::CallOnMainThread(MainThreadFunction function, uintptr_t argument, bool wait) {
  if (function == nullptr) return false;
  // Captured by value because the task may run after this call has returned. Without wait,
  // whatever the argument points to must live until then. The function's own result is dropped.
  auto task = [function, argument]() { function(argument); };
  return wait ? Kestrune::System::PostAndWaitOnMainRunLoop(task) : Kestrune::System::PostToMainRunLoop(task);
}

void FrontEndBridge::QuitApplication() { Kestrune::System::QuitMainRunLoop(); }

void FrontEndBridge::ProgressSheetShow(const char*) {}
void FrontEndBridge::ProgressSheetUpdateBar(float, int32_t, const char*) {}
void FrontEndBridge::ProgressSheetSetMessage(const char*, const char*, int32_t) {}
void FrontEndBridge::ProgressSheetWaitForOK() {}
void FrontEndBridge::ProgressSheetDisableStop() {}
void FrontEndBridge::ProgressSheetEnableStop() {}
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
bool FrontEndBridge::IsUnattended() { return false; }

InstallerStatus FrontEndBridge::CanInstallToPath(const char* folder) {
  if (auto call = GetFrontEndPlatformCalls().canInstallToPath) return call(folder);
  const std::string path = folder != nullptr ? folder : "";
  const std::string native = ToNativePath(path);
  // Tested before anything is looked up on disk, so a system folder gets this message even if it
  // does not exist. Both the installer form and the native form are checked.
  if (IsPathInSystemFolder(ToInstallerPath(path).c_str()) || IsInSystemTree(native)) {
    return InstallerStatus(FormatLocalizedString("{CannotInstallInSystemDirectory}"));
  }
  if (native.empty() || native[0] != '/') return OpeningError(ENOENT, path, "FSPathMakeRef");
  // The target itself may not exist yet, so its nearest existing parent is examined instead, while
  // errors still name the path that was asked for.
  const std::string existing = FindExistingParentFolder(native.c_str());
  struct stat info;
  if (existing.empty()) return OpeningError(ENOENT, path, "FSPathMakeRef");
  if (stat(existing.c_str(), &info) != 0) return OpeningError(errno, path, "FSPathMakeRef");
  if (!S_ISDIR(info.st_mode)) return OpeningError(ENOTDIR, path, "FSCatalogGetInfo");
  struct statvfs volume;
  if (statvfs(existing.c_str(), &volume) != 0) return OpeningError(errno, path, "PBHGetVolParmsSync");
  return InstallerStatus();
}

bool FrontEndBridge::IsAlreadyRunning() {
  if (auto call = GetFrontEndPlatformCalls().isAlreadyRunning) return call();
  std::lock_guard<std::mutex> lock(gExitMutex);
  // A second open of the same file would conflict with our own flock and make this process look
  // like another instance.
  if (gLockFd >= 0) return false;
  const std::string path = SingleInstanceLockPath();
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
  // the lock after this process has ended.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Without a lock file no other instance can be seen either.
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return errno == EWOULDBLOCK;
  }
  gLockFd = fd;  // held until the process ends
  return false;
}

// Only records the path; null or empty is ignored and still reports success.
InstallerStatus FrontEndBridge::DeleteAtExit(const char* path) {
  if (path != nullptr && path[0] != '\0') {
    std::lock_guard<std::mutex> lock(gExitMutex);
    gDeleteAtExit.push_back(path);
  }
  return InstallerStatus();
}

bool FrontEndBridge::IsUserAdmin() { return true; }
std::string FrontEndBridge::GetSystemLanguage() {
  if (auto call = GetFrontEndPlatformCalls().getSystemLanguage) return call();
  return "English";
}
std::string FrontEndBridge::GetSystemDirectory() { return "\\System\\"; }
InstallerStatus FrontEndBridge::PlaySoundFile(const char*, uint8_t, int32_t) { return InstallerStatus(); }
void FrontEndBridge::RestartComputer(const char*) {}

FrontEndBridge& GetFrontEndBridge() {
  FrontEndBridge* bridge = gBridge.load(std::memory_order_acquire);
  return bridge != nullptr ? *bridge : BaseBridge();
}

// The release half pairs with the acquire load in GetFrontEndBridge, so a thread that sees the
// pointer also sees the finished object.
FrontEndBridge* SetFrontEndBridge(FrontEndBridge* bridge) {
  return gBridge.exchange(bridge, std::memory_order_acq_rel);
}

void DeletePathsRegisteredAtExit() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(gExitMutex);
    // Taking the whole list lets the disk work run without the mutex, and a second call finds
    // nothing left to repeat.
    paths.swap(gDeleteAtExit);
  }
  struct stat info;
  for (const std::string& path : paths) {
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) unlink(path.c_str());
  }
  // Runs after the files are gone, since rmdir removes only empty folders. Nested folders must be
  // registered innermost first: with /a before /a/b, /a is still occupied when its turn comes and
  // stays.
  for (const std::string& path : paths) {
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) rmdir(path.c_str());
  }
  RemoveTemporaryDataFolderIfAsked();
  RemoveStreamedDataFolderIfAsked();
}

// Takes effect the next time the lock is taken; a lock already held stays on its old file.
void SetSingleInstanceLockPathForTesting(const char* path) {
  std::lock_guard<std::mutex> lock(gExitMutex);
  gLockPathForTesting = path != nullptr ? path : "";
}

void ReleaseSingleInstanceLockForTesting() {
  std::lock_guard<std::mutex> lock(gExitMutex);
  if (gLockFd >= 0) close(gLockFd);
  gLockFd = -1;
}
