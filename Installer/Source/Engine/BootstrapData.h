// The bootstrap archive (the archive that carries this product's installer data: "Localization.xml",
// "patch.cmd" and the rest of its InstallCD tree), the symbols that name its candidates, the clean-up of
// stale temporary copies of the installer, and the start of streaming.
#pragma once

#include <string>

#include "Engine/InstallerData.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Status/InstallerStatus.h"

namespace InstallerMain {

// The start of the folder names under which temporary copies of the installer run.
inline constexpr const char* kBootstrapPrefix = "Kestrune Installer Bootstrap - ";

// Fills the bootstrap symbols ("BootstrapEXE", "Bundle", "BootstrapPath") from the source item and the
// source path, and defines "Bundle" in the file-list symbols.
void BuildBootstrapSymbols(InstallerFolioSymbolTable& symbols, const char* sourceItem);

// Opens the bootstrap archive into the wrapper: the "--optout" archive, the first "--patchlist" entry, or
// the first built-in candidate that holds "patch.cmd" or an InstallCD "Localization.xml". path receives
// the archive opened or the last one tried. Reports nothing; the caller checks IsOpen.
// failure (when given) gets the error of the first archive that is there but could not be opened.
void OpenBootstrapData(InstallerDataArchive& archive, std::string& path, const InstallerFolioSymbolTable& symbols,
                       InstallerStatus* failure = nullptr);

// Registers the stale bootstrap copies beside the running one for deletion at exit, when the
// application folder is itself such a copy.
void RemoveStaleBootstrapCopies(const char* applicationFolder);
// Enumeration callbacks: a stale copy's tree, and any tree, registered for deletion, children first.
bool RemoveStaleBootstrapCopy(Kestrune::File::EnumerateEntry* entry);
bool DeleteTreeAtExit(Kestrune::File::EnumerateEntry* entry);

// Starts the streaming engine when the source folder holds "Installer.mfil" (the working folder is the
// source path meanwhile).
InstallerStatus StartStreaming();

}  // namespace InstallerMain
