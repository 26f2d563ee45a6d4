#include "PatchCompiler/InstallPathLookup.h"

#include <cstdlib>

#include "Engine/CommandLine.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MainFlow.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"

namespace PatchCompiler {

namespace {

// The decimal number at the start of the text (blanks and a sign allowed, 0 when there is none);
// the machine-wide root when the text is empty.
uint32_t ParseRootFlags(const std::string& text) {
  if (text.empty()) return 4;
  return static_cast<uint32_t>(strtol(text.c_str(), nullptr, 10));
}

}  // namespace

InstallerStatus FindInstallPath(std::string& installPath, std::string& uninstallPath) {
  InstallerProductData& product = GetInstallerProductData();
  installPath = InstallerMain::GetSourcePath();
  // The game's bundle directly after the source path: a path given without a trailing separator
  // names another entry and finds nothing.
  const std::string probe = ToNativePath(installPath + GetGameApplicationName());
  if (Kestrune::File::GetPathType(probe.c_str()) == Kestrune::File::kPathMissing) {
    const uint32_t flags = ParseRootFlags(product.Expand("{BaseInstallRegistryFlags}"));
    installPath = GetInstallPathFromRegistryPath(product.Expand("{BaseInstallRegistryKey}").c_str(), flags);
    if (installPath.empty()) {
      // Nobody can answer while the installer runs hidden for a launcher.
      if (!GetInstallerEngine().IsLauncherConnected()) installPath = InstallerEngineAskForGameFolder();
      // The person cancelled the search: the run ends cancelled, with nothing to report.
      if (installPath.empty() && GetInstallerEngine().WasCancelledByUser()) {
        return InstallerStatus(StatusCanceled, std::string(), InstallerStatus::Action::None());
      }
      if (installPath.empty()) {
        return InstallerStatus(StatusError,
                               FormatLocalizedString("{File%sNotFound} {ContactTechSupport}", GetGameApplicationName()),
                               InstallerStatus::Action::None());
      }
      StoreGameInstallPath(installPath);
    }
  }
  installPath = ToInstallerPath(installPath);
  AppendCharIfMissing(installPath, '\\');
  InstallerMain::SetInstallPath(installPath.c_str());

  uninstallPath = GetInstallPathFromRegistryPath(product.Expand("{BaseUninstallRegistryKey}").c_str(), 4);
  if (!uninstallPath.empty()) uninstallPath = MakeInstallerPath(uninstallPath.c_str());
  return InstallerStatus();
}

}  // namespace PatchCompiler
