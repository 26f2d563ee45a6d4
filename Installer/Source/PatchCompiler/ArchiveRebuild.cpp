/*
 * Writes the repack_into blocks that rebuild the backup and patch archives of an installed
 * product. The backup section only prints lines that were prepared earlier: it walks the locale
 * channels, filters the copy maps and queues by channel and groups the lines by where their data
 * comes from. The patch section makes its lines from the file table through the section writers,
 * which erase what they write, so its loop runs until a channel has no records left. Both walk the
 * channel list in order and gather write results in one status.
 */
#include "PatchCompiler/ArchiveRebuild.h"

#include <strings.h>

#include <cstring>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/ArchivePatchSections.h"

namespace PatchCompiler {
namespace {

const char* const kSeparator = "<!-- ======================================================================== -->";
const char* const kShortSeparator = "<!-- ====================================== -->";

// Works on a copy, so the raw name stays available for the status argument that goes with each
// line.
std::string Escaped(const std::string& text) {
  std::string copy = text;
  return EscapeXml(copy);
}

// Opens the block only; the caller must write the matching closing line after the last entry.
void RepackIntoLine(LineWriter& writer, const std::string& container, InstallerStatus& status) {
  WriteCheckedLine(
      writer, status,
      "    <repack_into type=\"vka\" options=\"type_and_creator/L!kaLoF!\" conflict=\"replace\" container=\"" +
          Escaped(container) + "\">",
      container);
}

// Opens a scope that the caller closes. The origin here is "root", whereas the scopes inside the
// patch archive blocks use "target".
void ArchiveLine(LineWriter& writer, const std::string& path, InstallerStatus& status) {
  WriteCheckedLine(writer, status, "     <archive origin=\"root\" channel=\"0\" path=\"" + Escaped(path) + "\">", path);
}

// The backup rebuild takes a line of its own locale or of the base.
bool PassesChannelFilter(const std::string& channel, const char* code) { return channel == "base" || channel == code; }

// One queued or copy line with its progress line when the extension changes.
void RecordLines(LineWriter& writer, const std::string& name, const std::string& line, std::string& lastExtension,
                 const std::string& backupName, InstallerStatus& status) {
  // The progress line has to come first, since it announces the file line that follows. That line
  // is written exactly as queued, so whoever queues it must have escaped it already.
  std::string message;
  if (DescribeFileOperation(true, GetFileExtension(name), lastExtension, backupName, message)) {
    WriteCheckedLine(writer, status, "     <progress message=\"" + message + "\" />", name);
  }
  WriteCheckedLine(writer, status, line, name);
}

// Tells whether a queue holds a line for this locale, so that the old backup archive is not opened
// just for lines of other locales.
bool AnyPasses(const PatchLineQueue& queue, const char* code) {
  for (const PatchLineRecord& record : queue) {
    if (PassesChannelFilter(record.channel, code)) return true;
  }
  return false;
}

}  // namespace

// Each locale's block takes its lines in a fixed order: entries copied from the old backup, lines
// patched from the backup, lines patched from the base archive, then lines from disk. Nothing is
// removed from the maps or queues, so a line of channel "base" is written again in every locale's
// block.
InstallerStatus WriteBackupArchiveRebuilds(LineWriter& writer, const ChannelList& channels,
                                           const std::string& installPath, const BackupAvailableFlags& backupAvailable,
                                           const BackupCopyMaps& copyMaps, const PatchLineQueue& backupSourced,
                                           const PatchLineQueue& baseSourced, const PatchLineQueue& diskSourced) {
  InstallerStatus status;
  WriteSectionLine(writer, status, "");
  WriteSectionLine(writer, status, std::string("    ") + kSeparator);
  WriteSectionLine(writer, status, "    <!-- Update (rebuild) backup.VKA archives -->");
  WriteSectionLine(writer, status, std::string("    ") + kSeparator);
  const PatchCompilerState& state = GetPatchCompilerState();
  for (int i = 0; i < kKnownChannelCount; ++i) {
    const char* code = channels.codes[i];
    // An empty code marks the end of the list, so used entries must stand together at the front.
    // With ignoreBackupArchive set, the section consists of its heading alone.
    if (code[0] == '\0' || state.ignoreBackupArchive) break;
    if (!IsLocaleChannel(code)) continue;
    const std::string backupName = GetBackupArchiveName(code);
    const std::string backupPath = installPath + backupName;
    const std::string basePath = installPath + GetBaseArchiveName(code);
    // The copy map is not part of this test: when no queue holds a line there is nothing new to
    // add, and the old backup archive is left as it is.
    if (backupSourced.empty() && baseSourced.empty() && diskSourced.empty()) continue;
    std::string lastExtension = "<none>";
    WriteSectionLine(writer, status, "    <!-- updating backup.VKA -->");
    RepackIntoLine(writer, backupName, status);
    // Without an available backup archive there is nothing to open, and neither the copy map nor
    // the backup queue is written for this locale.
    if (backupAvailable[i] != 0 && (AnyPasses(backupSourced, code) || !copyMaps[i].empty())) {
      ArchiveLine(writer, backupPath, status);
      for (const auto& [name, record] : copyMaps[i]) {
        if (PassesChannelFilter(record.channel, code)) {
          RecordLines(writer, record.name, record.line, lastExtension, backupName, status);
        }
      }
      for (const PatchLineRecord& record : backupSourced) {
        if (PassesChannelFilter(record.channel, code)) {
          RecordLines(writer, record.name, record.line, lastExtension, backupName, status);
        }
      }
      WriteSectionLine(writer, status, "     </archive>");
    }
    // Base lines need their own scope because the same entry name can refer to different data in
    // the base and backup archives.
    if (!baseSourced.empty()) {
      ArchiveLine(writer, basePath, status);
      for (const PatchLineRecord& record : baseSourced) {
        if (PassesChannelFilter(record.channel, code)) {
          RecordLines(writer, record.name, record.line, lastExtension, backupName, status);
        }
      }
      WriteSectionLine(writer, status, "     </archive>");
    }
    // These lines stand directly in the repack_into block, with no archive scope around them.
    for (const PatchLineRecord& record : diskSourced) {
      if (PassesChannelFilter(record.channel, code)) {
        RecordLines(writer, record.name, record.line, lastExtension, backupName, status);
      }
    }
    WriteSectionLine(writer, status, "    </repack_into>");
  }
  return status;
}

// Each channel gets at most two blocks. The first may split and leave records behind; the second,
// in the next slot, never splits, so it either empties the channel or ends with the error below.
InstallerStatus WritePatchArchiveUpdates(LineWriter& writer, const ChannelList& channels, const PatchCommand& command,
                                         PatchFileTable& table) {
  InstallerStatus status;
  WriteSectionLine(writer, status, "");
  WriteSectionLine(writer, status, std::string("    ") + kSeparator);
  WriteSectionLine(writer, status, "    <!-- Update patch.VKA archives -->");
  WriteSectionLine(writer, status, std::string("    ") + kSeparator);
  const bool allowSplitting = GetPatchCompilerState().allowPatchSplitting;
  // Slots count from 0: with 5 slots the last is 4, so a patch in slot 3 may split into 3 and 4,
  // while one in slot 4 may not split.
  const int lastSlot = GetPatchArchiveSlotCount() - 1;
  for (int i = 0; i < kKnownChannelCount; ++i) {
    const char* code = channels.codes[i];
    // The writers erase from the table, so once it is empty no later channel can have anything to
    // write.
    if (table.empty() || code[0] == '\0') break;
    const bool base = strcasecmp(code, "base") == 0;
    int slot = command.patchIndex;
    // Set anew for every channel, so each one may split once, starting from the slot the patch
    // names.
    bool splitPending = true;
    // Records of the channel that no installed archive holds, kept over all its blocks: those the
    // split pass left stay here for the next block.
    PatchFileTable unlocated;
    // Both tables count, because a split can leave located records in one and unlocated records in
    // the other.
    while (HasChannelRecords(table, code) || HasChannelRecords(unlocated, code)) {
      const char* name = InternPatchArchiveName(base, slot, code);
      if (name == nullptr || name[0] == '\0') break;
      const std::string archiveName = name;
      const std::string escapedName = Escaped(archiveName);
      WriteSectionLine(writer, status, "");
      WriteSectionLine(writer, status, std::string("    ") + kShortSeparator);
      WriteCheckedLine(writer, status, "    <!-- Write patches to " + escapedName + " -->", archiveName);
      WriteSectionLine(writer, status, std::string("    ") + kShortSeparator);
      RepackIntoLine(writer, archiveName, status);
      // Delete markers ignore the split, so all of the channel's markers land in its first block.
      WriteDeleteMarkers(writer, table, code, archiveName, status);
      if (status.IsError()) return status;
      // The last slot takes everything: a split there would send the rest past the highest archive
      // the product knows.
      const bool split = allowSplitting && splitPending && slot < lastSlot;
      WriteMigrationRepacks(writer, table, code, archiveName, split, status);
      if (status.IsError()) return status;
      WriteSectionLine(writer, status, "     <!-- ========== apply patches ========== -->");
      // Filled anew for every block from the records still in the table, so the second block opens
      // scopes only for archives that are still needed. It must be filled before the patch writer,
      // which loops over it.
      std::set<std::string> sourceArchives;
      SplitOffUnlocatedRecords(table, unlocated, sourceArchives, code);
      WriteCopyPatchRepacks(writer, unlocated, code, archiveName, split, status);
      if (status.IsError()) return status;
      WritePatchRepacks(writer, command, table, sourceArchives, code, archiveName, split, status);
      if (status.IsError()) return status;
      WriteSectionLine(writer, status, "    </repack_into>");
      if (!split && (HasChannelRecords(table, code) || HasChannelRecords(unlocated, code))) {
        // A block without splitting takes every record it can; what is left could never be written.
        KeepWorstStatus(status, InstallerStatus(FormatLocalizedString(
                                    "Files of channel %s reached no patch archive. {ContactTechSupport} "
                                    "(PatchCompiler::WritePatchArchiveUpdates)",
                                    code)));
        return status;
      }
      // Reached after a split block, or when nothing is left. In the second case the loop
      // condition ends the channel and the new slot number goes unused.
      ++slot;
      splitPending = false;
    }
  }
  return status;
}

}  // namespace PatchCompiler
