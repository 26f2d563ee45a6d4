/*
 * Asks the platform for a user folder, checks on disk that it exists, and returns it with a
 * closing backslash or else a fallback.
 */
#include "Engine/BaseFolders.h"

#include <sys/stat.h>

#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Platform/Folders.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string InstallerGetDesktopPath() {
  std::string desktop = Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kDesktop);
  if (!IsFolder(desktop)) return std::string();
  // Appended only after the check, because stat would take the backslash as part of the folder's
  // name and fail.
  AppendCharIfMissing(desktop, '\\');
  return ToInstallerPath(desktop);
}

std::string InstallerGetUserDocumentsPath() {
  std::string data = Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kData);
  if (!IsFolder(data)) return GetInstallerState().installPath;
  AppendCharIfMissing(data, '\\');
  return data;
}
