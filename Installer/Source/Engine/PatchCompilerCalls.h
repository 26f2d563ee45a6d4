// What start-up and the finding of the install folder need of the patch compiler, a library above the
// engine that installs its calls with SetPatchCompilerCalls. Until it does, nothing is compiled: the
// file list comes from the installer data, and the compiler finds no install path.
#pragma once

#include <string>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

struct PatchCompilerCalls {
  // Finds "patch.cmd" in the bootstrap archive and writes "InstallerFileList.xml" into the temporary
  // data folder; code 4 when the user cancelled.
  InstallerStatus (*compile)(ArchiveHandle bootstrapArchive) = nullptr;
  // The install path the compiler found; empty when it found none.
  std::string (*getInstallPath)() = nullptr;
};

void SetPatchCompilerCalls(const PatchCompilerCalls& calls);

// The calls in use (the patch compiler library's, once installed).
InstallerStatus CompilePatchCommands(ArchiveHandle bootstrapArchive);
std::string GetPatchCompilerInstallPath();
