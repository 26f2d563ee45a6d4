// The parse of a patch's command file, "patch.cmd", into the run's patch command and the compiler's
// switches, with its preconditions and the check of the target version against the data layout.
#pragma once

#include <string>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

enum PatchKeyword : int {
  kKeywordPatchIndex = 1,
  kKeywordFileVersionLessThan,
  kKeywordFileVersionEqualTo,
  kKeywordFileVersionNotEqualTo,
  kKeywordProductVersionLessThan,
  kKeywordProductVersionEqualTo,
  kKeywordProductVersionNotEqualTo,
  kKeywordSetLauncher,
  kKeywordLanguage,
  kKeywordTest,
  kKeywordComponentPatch,
  kKeywordUniversal,
  kKeywordTargetVersion,
  kKeywordPatchVersion,
  kKeywordClosedBetaHack,
  kKeywordIgnoreBackupVka,
  kKeywordFixFonts,
  kKeywordComponent,
  kKeywordComponentVersionLessThan,
  kKeywordComponentVersionEqualTo,
  kKeywordComponentVersionNotEqualTo,
  kKeywordToolsPatch,
  kKeywordRepairlist,
  kKeywordProductCode,
  kKeywordDestBaseBuildNumber,
  kKeywordLoFPatchIndex,
  kKeywordSourceBaseBuildNumber,
  kKeywordSourceVersion,
  kKeywordStandaloneBundle,
  kKeywordAllowPatchSplitting,
  kKeywordDontRestartLauncher,
};

namespace PatchCompiler {

// The keyword's id, 0 for a text that is no keyword (case counts).
int LookUpPatchKeyword(const std::string& keyword);
void ResetKeywordTableForTesting();

// Reads the command file (the file the option "externalpatchcmd" names, else "patch.cmd" of the
// archive) line by line into command and the compiler's state; the first failing line ends the
// parse with its status, which also goes to the installer's error log with the file, its archive
// and the line number.
InstallerStatus ParsePatchCmd(const std::string& installPath, ArchiveHandle archive, PatchCommand& command);

// The same over a text already in memory; source names it in the error log.
InstallerStatus ParsePatchCmdText(const std::string& installPath, const char* text, uint32_t size,
                                  const std::string& source, PatchCommand& command);

}  // namespace PatchCompiler
