// The bridge's shortcut calls and the stand-ins of other platforms' facilities, the free functions
// through which the file operations reach them, and the registration of the front end's platform layer.
#include "Engine/FrontEndPlatformCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "Engine/FrontEndBridge.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Path.h"
#include "Platform/Unfollowed.h"

namespace {

// The path without trailing separators ("/" stays).
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The source as an absolute native path, so the link keeps working wherever it is opened from.
std::string AbsoluteSource(const std::string& native) {
  if (!native.empty() && native[0] == '/') return native;
  char buffer[4096];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return native;
  std::string absolute = buffer;
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  return absolute + native;
}

std::mutex& PlatformCallsMutex() {
  static std::mutex* mutex = new std::mutex();  // never destroyed: threads may ask while the process exits
  return *mutex;
}

FrontEndPlatformCalls& PlatformCalls() {
  static FrontEndPlatformCalls* calls = new FrontEndPlatformCalls();
  return *calls;
}

}  // namespace

FrontEndPlatformCalls SetFrontEndPlatformCalls(const FrontEndPlatformCalls& calls) {
  std::lock_guard<std::mutex> lock(PlatformCallsMutex());
  const FrontEndPlatformCalls previous = PlatformCalls();
  PlatformCalls() = calls;
  return previous;
}

FrontEndPlatformCalls GetFrontEndPlatformCalls() {
  std::lock_guard<std::mutex> lock(PlatformCallsMutex());
  return PlatformCalls();
}

void FrontEndBridge::LocalizeMenus() {
  if (auto call = GetFrontEndPlatformCalls().localizeMenus) call();
}

void FrontEndBridge::SetSkinLocale(const char* code) {
  if (auto call = GetFrontEndPlatformCalls().setSkinLocale) call(code);
}

std::string FrontEndBridge::GetShortcutFileName(const char* name) { return name != nullptr ? name : ""; }

InstallerStatus FrontEndBridge::CreateShortcut(const char* sourcePath, const char* shortcutPath, const char*) {
  const std::string source = WithoutTrailingSlashes(ToNativePath(sourcePath != nullptr ? sourcePath : ""));
  const std::string shortcut = WithoutTrailingSlashes(ToNativePath(shortcutPath != nullptr ? shortcutPath : ""));
  const char* sourceName = Kestrune::File::FindFileName(source.c_str());
  const InstallerStatus failed(
      StatusWarning, FormatLocalizedString("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", sourceName),
      InstallerStatus::Action::None());
  if (shortcut.empty()) return failed;

  // The shortcut's folder may be one that other users can write (a shared install's): it is reached
  // without following a link they could have put on the way, and the shortcut is replaced and made
  // through its descriptor, so nothing elsewhere is removed or linked.
  const size_t slash = shortcut.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : shortcut.substr(0, slash);
  const std::string name = slash == std::string::npos ? shortcut : shortcut.substr(slash + 1);
  const int folder = Kestrune::Platform::OpenPathUnfollowed(folderPath, O_RDONLY | O_DIRECTORY, nullptr);
  if (folder < 0) return failed;
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(info.st_mode)) {
      close(folder);
      return InstallerStatus(StatusWarning,
                             FormatLocalizedString("{CouldntCreateShortcut%s} ", sourceName) +
                                 FormatLocalizedString("{Folder%sAlreadyExists}", shortcut.c_str()),
                             InstallerStatus::Action::None());
    }
    // A file or a link: the object itself goes, never what a link points to.
    if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      close(folder);
      return failed;
    }
  }
  // symlinkat never replaces: an object that appeared meanwhile makes it fail.
  const bool made = symlinkat(AbsoluteSource(source).c_str(), folder, name.c_str()) == 0;
  close(folder);
  if (!made) return failed;
  return InstallerStatus(StatusInfo, FormatLocalizedString("{CreatedShortcut%s}", shortcut.c_str()),
                         InstallerStatus::Action::None());
}

InstallerStatus FrontEndBridge::CreateAddRemoveProgramsEntry(const char*, const char*, const char*, const char*,
                                                             const char*) {
  return InstallerStatus();
}

InstallerStatus FrontEndBridge::UpdateAddRemoveProgramsVersion(const char*, const char*) { return InstallerStatus(); }

InstallerStatus FrontEndBridge::InstallDirectX(uint32_t, uint32_t, const char*, bool& restartNeeded) {
  restartNeeded = false;
  return InstallerStatus();
}

std::string InstallerGetShortcutFileName(const char* name) { return GetFrontEndBridge().GetShortcutFileName(name); }

InstallerStatus InstallerCreateShortcut(const char* sourcePath, const char* shortcutPath, const char* tooltip) {
  return GetFrontEndBridge().CreateShortcut(sourcePath, shortcutPath, tooltip);
}

std::string InstallerRequestMedium(const char* volumeName, const char* filePath, const char* displayName) {
  return GetFrontEndBridge().RequestMedium(volumeName, filePath, displayName);
}

InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                      const char* uninstallerPath, const char* targetFolder,
                                                      const char* displayedVersion) {
  return GetFrontEndBridge().CreateAddRemoveProgramsEntry(product, iconPath, uninstallerPath, targetFolder,
                                                          displayedVersion);
}

InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const char* product, const char* version) {
  return GetFrontEndBridge().UpdateAddRemoveProgramsVersion(product, version);
}

InstallerStatus InstallerInstallDirectX(uint32_t minimumHigh, uint32_t minimumLow, const char* versionText,
                                        bool& restartNeeded) {
  restartNeeded = false;
  return GetFrontEndBridge().InstallDirectX(minimumHigh, minimumLow, versionText, restartNeeded);
}
