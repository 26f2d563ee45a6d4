// Finding the installed product before a patch is compiled: the installer's own source folder when it
// holds the game, else the folder stored in the preference files, else the folder the user points out
// (never asked while a launcher runs the installer hidden). A folder the user had to point out is
// stored, so the next run finds it.
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

namespace PatchCompiler {

// installPath: the install folder in installer form with a trailing '\\' (the engine's install path
// is set to it); uninstallPath: the folder of the stored uninstall value, empty when there is none.
// An error naming the game's application when no folder is found; installPath is then empty and
// uninstallPath left as it was.
InstallerStatus FindInstallPath(std::string& installPath, std::string& uninstallPath);

}  // namespace PatchCompiler
