// The two sections of the file list that rebuild archives of the installed product: every locale's
// backup archive, and every channel's patch archive in the slot the patch names (and the next slot
// when patch splitting spreads the files over two archives).
#pragma once

#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

class LineWriter;

namespace PatchCompiler {

// "Update (rebuild) backup.VKA archives": per locale channel with queued lines, a block that copies
// the still valid entries of the old backup archive and writes the patched files into the new one.
// Merges every line's status and never stops early.
InstallerStatus WriteBackupArchiveRebuilds(LineWriter& writer, const ChannelList& channels,
                                           const std::string& installPath, const BackupAvailableFlags& backupAvailable,
                                           const BackupCopyMaps& copyMaps, const PatchLineQueue& backupSourced,
                                           const PatchLineQueue& baseSourced, const PatchLineQueue& diskSourced);

// "Update patch.VKA archives": per channel with records, the delete markers, migrations, copy patches
// and patches of the channel in one block per patch archive slot. The first error of a group ends the
// section at once (the open block is left open). Records that reach no archive are an error.
InstallerStatus WritePatchArchiveUpdates(LineWriter& writer, const ChannelList& channels, const PatchCommand& command,
                                         PatchFileTable& table);

}  // namespace PatchCompiler
