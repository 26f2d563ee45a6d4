// The four groups of lines inside one rebuilt patch archive's repack_into block, each made from the
// records of one channel of the compiler's file table: delete markers, files carried over from an
// earlier patch archive ("vkacopy"), files made from patch data alone ("copypatch") and files patched
// from their copy in an installed archive ("patch").
//
// Every record a writer turns into a line is erased from its table at once, so each file appears in
// exactly one place of the file list. Each line's write status is folded into the caller's status.
#pragma once

#include <set>
#include <string>

#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

class LineWriter;

namespace PatchCompiler {

// The characters after the last '.' of the path's last component ('\\' or '/' separated); empty when
// it has none.
std::string GetFileExtension(const std::string& path);

// The split rule shared by the migration, copy-patch and patch writers: takes the next visit of the
// process-wide split counter; true (skip the record in this pass) for visits 0 to 99, 200 to 299, ...
bool SkipForSplit();

// Delete markers of the channel's records, without scope, progress or split.
void WriteDeleteMarkers(LineWriter& writer, PatchFileTable& table, const char* channelCode,
                        const std::string& archiveName, InstallerStatus& status);
// Migration records grouped by the archive that holds them, each archive once, in the table order of
// its first record.
void WriteMigrationRepacks(LineWriter& writer, PatchFileTable& table, const char* channelCode,
                           const std::string& archiveName, bool split, InstallerStatus& status);
// The channel's records of the unlocated table, read from the patch archive on channel 1.
void WriteCopyPatchRepacks(LineWriter& writer, PatchFileTable& unlocated, const char* channelCode,
                           const std::string& archiveName, bool split, InstallerStatus& status);
// Patches of the channel's located records, one archive scope per source archive (with the optional
// view archives when the first record of the archive has a view and the patch is not in slot 0). Stops
// at once, without the closing lines, when a record was written and the status is an error.
void WritePatchRepacks(LineWriter& writer, const PatchCommand& command, PatchFileTable& table,
                       const std::set<std::string>& sourceArchives, const char* channelCode,
                       const std::string& archiveName, bool split, InstallerStatus& status);

}  // namespace PatchCompiler
