// What the compiler learns from the installed archives before it writes a file list, channel by
// channel: which channels the patch serves, where the current copy of every file it touches lies, and
// which files and delete markers of the installed patch archives being rebuilt must be carried over.
#pragma once

#include <string>

#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

namespace PatchCompiler {

// The channels the patch serves: "base" and the installed locales that the records name, that have a
// base archive, or all of them for a tools patch. Built on the first call of a file-list write (later
// calls return the same list and status whatever they pass) until ReleaseInstalledLanguages.
InstallerStatus GetInstalledLanguages(ChannelList& codes, const std::string& installPath, const PatchFileTable& table);
// Forgets the list, at the end of every file-list write.
void ReleaseInstalledLanguages();

// Every channel pass in turn, stopping at the first error.
InstallerStatus ScanAllChannels(const std::string& installPath, PatchFileTable& table, const PatchCommand& command);
// One channel: opens the data and patch archives the layout rules select, locates the records' current
// data and adds the carried-over records of the patch archives at or above the patch's slot. Every
// archive opened is closed again on the way out.
InstallerStatus ScanChannelArchives(const char* channel, const std::string& installPath, PatchFileTable& table,
                                    const PatchCommand& command);

}  // namespace PatchCompiler
