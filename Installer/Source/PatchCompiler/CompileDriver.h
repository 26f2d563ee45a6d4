// The patch compiler's entry point and its driver: start-up calls Compile, which finds the installed
// product, opens the patch archives named by "--patchlist" (or the installer's own archive), checks
// each one's strong signature, parses every "patch.cmd" into one patch command and hands everything to
// WriteFileList, which reads the patch lists, inspects the installation and writes
// "InstallerFileList.xml" section by section. The engine then runs that file like any other file list.
#pragma once

#include <string>
#include <vector>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

namespace PatchCompiler {

// The open patch archives of one compile; every archive still held is closed when it goes away, so
// no way out leaves one registered.
class PatchArchiveSet {
 public:
  PatchArchiveSet() = default;
  ~PatchArchiveSet() { CloseAll(); }
  PatchArchiveSet(const PatchArchiveSet&) = delete;
  PatchArchiveSet& operator=(const PatchArchiveSet&) = delete;

  void Add(ArchiveHandle archive) { archives_.push_back(archive); }
  const std::vector<ArchiveHandle>& Handles() const { return archives_; }
  void CloseAll();

 private:
  std::vector<ArchiveHandle> archives_;
};

// Checks the archive's strong signature against the key the file list names ("{PublicKey}") with
// its kind word as the signed extra text. Success when it verifies; otherwise "{File%sIsCorrupt}
// {TryDownloadingAgain}" naming path, an error (Action 108), or a warning when "--weaksignaturecheck"
// was given.
InstallerStatus CheckPatchArchiveSignature(ArchiveHandle archive, const std::string& path);

// The patch archives to try, relative to the source path: the "--patchlist" values in order, or the
// installer's own archive ("{InternalArchive}" with '\\' separators, less the source path when it
// begins with it).
std::vector<std::string> GetPatchArchiveList();

// Start-up's call. A bootstrap archive without "patch.cmd", with no patch list and no external
// command file, is an install medium, not a patch: nothing is compiled and success is returned.
InstallerStatus Compile(ArchiveHandle bootstrapArchive);
// The compile of the patch archives named by GetPatchArchiveList.
InstallerStatus Compile();

// The driver. The archives are closed (and emptied from the set) after the patch archive section; on
// every way out the working tables go and the installed-languages list is released. outputPath: where
// the file list goes (empty: "InstallerFileList.xml" in the temporary data folder).
InstallerStatus WriteFileList(int addOnLevel, const std::string& installPath, PatchCommand& command,
                              const std::string& installPathAsFound, PatchArchiveSet& archives,
                              const std::string& outputPath = std::string());

// The install path the last compile found; empty when none.
std::string GetInstallPath();

}  // namespace PatchCompiler
