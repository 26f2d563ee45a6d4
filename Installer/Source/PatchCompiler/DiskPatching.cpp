// "Patching to files on disk": the repacks that patch the product's loose files. The unpatched copy of
// a file comes from its locale's backup archive, from the disk itself, from nowhere (a copy patch out
// of the patch archives) or from its locale's base archive. Besides its lines the writer records what
// the rebuild of each locale's backup archive needs: the files to copy unchanged from the old backup
// archive and the patch line of every file patched here.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "PatchCompiler/FileListSections.h"

namespace PatchCompiler {
namespace {

// Table keys and map names stay raw, because lookups and erasures compare them; text is escaped
// only as it goes into an XML attribute or into the patch name kept with a queue line.
std::string Esc(std::string text) { return EscapeXml(text); }

bool IsBase(const char* code) { return strcmp(code, "base") == 0; }

// A record or loose file belongs to a channel when it is shared ("base") or of that very channel.
bool Belongs(const char* code, const char* channel) { return IsBase(code) || strcmp(code, channel) == 0; }

// Works as a chain of filters over one shared table. A step takes the records it can serve, writes
// their lines and erases them, so a later step sees just what is left. Changing the order of the
// steps changes where a file's unpatched copy comes from. An object is meant for one run, and it
// holds references to nearly everything it is given, so those arguments must outlive it.
class DiskPatchWriter {
 public:
  DiskPatchWriter(LineWriter& writer, const std::string& targetRoot, const ChannelList& channels,
                  const std::string& installPath, const BackupAvailableFlags& backupAvailable, PatchFileTable& table,
                  HdFileSet& hdFiles, PendingRepackList& pending, BackupCopyMaps& backupCopies,
                  PatchLineQueue& backupSourced, PatchLineQueue& baseSourced, PatchLineQueue& diskSourced,
                  const PatchCommand& command)
      : writer_(writer),
        targetRoot_(targetRoot),
        installPath_(installPath),
        backupAvailable_(backupAvailable),
        table_(table),
        hdFiles_(hdFiles),
        pending_(pending),
        backupCopies_(backupCopies),
        backupSourced_(backupSourced),
        baseSourced_(baseSourced),
        diskSourced_(diskSourced),
        command_(command),
        state_(GetPatchCompilerState()) {
    // Copying stops at the first empty code and skips nothing before it, so an index into
    // channels_ is also the slot index into backupAvailable_ and backupCopies_. The stored
    // pointers point into the caller's ChannelList.
    for (const auto& code : channels.codes) {
      if (code[0] == '\0') break;
      channels_.push_back(code);
    }
  }

  InstallerStatus Run() {
    WriteSectionTitle(writer_, status_, "   ", "Patching to files on disk");
    Line("   <target location=\"root\">");
    // The backup step comes before the hard-drive step so that a file found in a backup archive is
    // patched from there. Records it does not take stay in the table for the steps below.
    if (!state_.ignoreBackupArchive) WriteBackupBlocks();
    if (status_.IsError()) return status_;
    // A universal patch skips this step, which leaves its disk records for the copy patches.
    if (!command_.universal) WriteHardDriveBlocks();
    if (status_.IsError()) return status_;
    // Both tests look at the table as the earlier steps left it. They avoid needless blocks, and
    // the second also matters for success: the base step fails when a locale's base archive is
    // absent, so it runs only if some record asks for that source.
    if (AnyDiskRecord(false)) WriteCopyPatches();
    if (AnyDiskRecord(true) && !WriteBaseBlocks()) return status_;
    Line("   </target>");
    return status_;
  }

 private:
  using Record = PatchFileTable::iterator;

  void Line(const std::string& text) { WriteSectionLine(writer_, status_, text); }

  // Whether a formatted line fitted; when it did not, the error naming the record is merged.
  bool Fits(bool formatted, const std::string& record) {
    // A line that does not fit is dropped whole, and the caller goes on with the next record. The
    // merged status is what later stops the run.
    if (!formatted) KeepWorstStatus(status_, MakeLineTooLongError(record));
    return formatted;
  }

  // Such a record has no folder to be joined to, since its prefix would be empty. The backup step
  // passes it over; the other steps erase it without writing a line.
  bool SecondaryMissing(const PatchFileRecord& e) const { return e.useSecondaryPath && state_.uninstallPath.empty(); }
  // Prefix and name are joined with no separator between them, so both paths must already end in
  // one. Check SecondaryMissing first, or a secondary record yields a bare relative name.
  const std::string& SourcePrefix(const PatchFileRecord& e) const {
    return e.useSecondaryPath ? state_.uninstallPath : installPath_;
  }
  // Differs from SourcePrefix only for ordinary records: they are read below installPath_ and
  // written below targetRoot_, which the driver passes as two separate values.
  const std::string& TargetPrefix(const PatchFileRecord& e) const {
    return e.useSecondaryPath ? state_.uninstallPath : targetRoot_;
  }
  // Open and Close must get the same flag within one line, or the element is left unbalanced.
  static const char* Open(bool nonfatal) { return nonfatal ? "<nonfatal>" : ""; }
  static const char* Close(bool nonfatal) { return nonfatal ? "</nonfatal>" : ""; }
  static const char* Skip(bool skipUninstall) { return skipUninstall ? " uninstall=\"skip\"" : ""; }

  bool AnotherChannelFollows(size_t slot) const { return slot + 1 < channels_.size(); }

  bool AnyDiskRecord(bool fromBaseArchive) const {
    return std::any_of(table_.begin(), table_.end(), [&](const auto& entry) {
      return entry.second.isDiskFile && entry.second.fromBaseArchive == fromBaseArchive;
    });
  }

  // Removes the name from one slot's copy map, or from every slot's.
  void RemoveCopy(size_t slot, const std::string& name) { backupCopies_[slot].erase(name); }
  void RemoveCopyEverywhere(const std::string& name) {
    for (BackupCopyMap& map : backupCopies_) map.erase(name);
  }

  // "<indent>[<nonfatal>]<repack type="patch" .../>[</nonfatal>]": the patch line of the queues.
  bool PatchLine(std::string& out, const char* indent, const PatchFileRecord& e, const std::string& input0,
                 const std::string& to, uint32_t size, const std::string& record) {
    // The question mark is literal text after the number: a size of 1200 is written as "1200?".
    // The vkacopy lines of the backup step carry the plain number instead.
    return Fits(
        FormatFileListLine(out, "%s%s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />%s",
                           indent, Open(e.nonfatal), Esc(input0).c_str(), Esc(e.patchName).c_str(), Esc(to).c_str(),
                           size, Close(e.nonfatal)),
        record);
  }
  // A patch of one loose file in a repack_into block of its own.
  bool FileRepackLine(std::string& out, const char* indent, bool nonfatal, bool skipUninstall,
                      const std::string& source, const std::string& patchName, const std::string& target,
                      uint32_t size) {
    return Fits(FormatFileListLine(out,
                                   "%s%s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" "
                                   "input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" /></repack_into>%s",
                                   indent, Open(nonfatal), Skip(skipUninstall), Esc(source).c_str(),
                                   Esc(patchName).c_str(), Esc(target).c_str(), size, Close(nonfatal)),
                target);
  }
  // "<archive origin="root" channel="0" path=...>" of a backup or base archive.
  void OpenArchiveElement(const std::string& archivePath) {
    std::string line;
    LineIf(Fits(FormatFileListLine(line, "    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                   Esc(archivePath).c_str()),
                archivePath),
           line);
  }
  // Writes a formatted line that fitted.
  void LineIf(bool fitted, const std::string& line) {
    if (fitted) Line(line);
  }

  // Step 2: one block per locale whose backup archive is there.
  void WriteBackupBlocks() {
    // Becomes true after the first locale whose backup archive is available, even if that locale
    // had nothing to patch. From then on shared records add no further loose-file patch, only a
    // queue line for each locale whose backup holds the file.
    bool blockWritten = false;
    // "base" records taken by a block: each leaves the table once every locale slot has been visited,
    // so that the hard-drive blocks never patch it a second time.
    std::set<const PatchFileRecord*> takenShared;
    // These iterators are kept while other records are erased, so the table must be a container
    // whose iterators survive that. The pointer set beside it keeps a record taken by several
    // locales from being listed, and erased, twice.
    std::vector<Record> takenSharedRecords;
    for (size_t i = 0; i < channels_.size(); ++i) {
      const char* c = channels_[i];
      if (!IsLocaleChannel(c)) continue;
      const std::string backupName = GetBackupArchiveName(c);
      const std::string archivePath = installPath_ + backupName;
      if (backupAvailable_[i] == 0) continue;

      // The names the backup archive holds, matched without regard to case as the archive was read.
      std::set<std::string, CaseInsensitiveLess> contents;
      const auto channelContents = state_.archiveContents.find(c);
      if (channelContents != state_.archiveContents.end()) {
        for (const auto& entry : channelContents->second) contents.insert(entry.first);
      }
      // Plans an unchanged copy for every matching file first; the table loop below then withdraws
      // the entries of files that get patched. Run the other way round, the withdrawals would find
      // nothing to remove.
      for (const HdFile& h : hdFiles_) {
        if (!Belongs(h.channelCode, c) || !h.inBackup || contents.count(h.path) == 0) continue;
        std::string line;
        if (!FormatFileListLine(line, "      <repack type=\"vkacopy\" input0=\"%s\" size=\"%u\" />",
                                Esc(h.path).c_str(), h.backupSize)) {
          KeepWorstStatus(status_, MakeLineTooLongError(h.path));
          continue;
        }
        backupCopies_[i].emplace(h.path, BackupCopyRecord{c, std::string(), line});
      }

      for (Record it = table_.begin(); it != table_.end();) {
        PatchFileRecord& e = it->second;
        if (!Belongs(e.channelCode, c) || !e.isDiskFile || e.fromBaseArchive || SecondaryMissing(e)) {
          ++it;
          continue;
        }
        // A file the backup archive does not hold stays in the table, so that the hard-drive step
        // can patch it from the disk.
        const auto h = FindHdEntryForChannel(hdFiles_, it->first, c);
        if (h == hdFiles_.end() || !h->inBackup) {
          ++it;
          continue;
        }
        const std::string& key = it->first;
        // The larger of the two sizes is used: with 1000 expected and 1500 in the backup, the line
        // says "1500?".
        const uint32_t size = std::max(e.expectedSize, h->backupSize);
        const bool shared = IsBase(e.channelCode);
        // The source is a name inside the archive element opened below, so it gets no folder
        // prefix; the target is a loose file and needs one.
        if (!(shared && blockWritten)) {
          pending_.push_back(
              PendingRepack{e.altSourceName, e.patchName, TargetPrefix(e) + key, size, e.nonfatal, e.skipUninstall});
        }
        // A shared record passes here once for each locale that takes it, so from the second time
        // on the name handed in is already a qualified one.
        e.patchName = QualifyPatchName(e.patchName);
        std::string line;
        if (PatchLine(line, "      ", e, e.altSourceName, key, size, key)) {
          backupSourced_.push_back(PatchLineRecord{c, Esc(e.patchName), line});
        }
        // The planned copy is withdrawn only if the patch reads the file under its own name. With
        // a differently named source, the entry for key stays in the map.
        if (key == e.altSourceName) RemoveCopy(i, key);
        if (shared) {
          if (takenShared.insert(&e).second) takenSharedRecords.push_back(it);
          ++it;
        } else {
          // Erasing comes last because key and e refer into the record.
          it = table_.erase(it);
        }
      }

      blockWritten = true;
      // Without pending patches no archive element is opened, though the queue lines and copy
      // entries made above still stand.
      if (!pending_.empty()) {
        Line(FormatString("    <!-- patching HD files with backup-%s.VKA -->", c));
        OpenArchiveElement(archivePath);
        for (const PendingRepack& r : pending_) {
          std::string line;
          LineIf(FileRepackLine(line, "     ", r.nonfatal, r.skipUninstall, r.source, QualifyPatchName(r.patchName),
                                r.target, r.size),
                 line);
        }
        Line("    </archive>");
        pending_.clear();
      }
    }
    for (Record it : takenSharedRecords) table_.erase(it);
  }

  // Step 3: one block per channel, the "base" records under the first.
  void WriteHardDriveBlocks() {
    // A shared record belongs to whichever channel is visited first and is erased there, so it is
    // written once and its queue line carries that first channel's code.
    for (size_t j = 0; j < channels_.size(); ++j) {
      const char* c = channels_[j];
      Line(FormatString("    <!-- patching HD files for %s from the hard drive -->", c));
      for (Record it = table_.begin(); it != table_.end();) {
        PatchFileRecord& e = it->second;
        if (!Belongs(e.channelCode, c) || !e.isDiskFile || e.fromBaseArchive) {
          ++it;
          continue;
        }
        if (SecondaryMissing(e)) {
          it = table_.erase(it);
          continue;
        }
        const std::string& key = it->first;
        // The loose-file line and the queued line read the same full disk path but write to
        // different places. For key "a.txt", the first writes to the target prefix plus "a.txt",
        // the second to plain "a.txt", its name in the rebuilt backup archive.
        e.patchName = QualifyPatchName(e.patchName);
        const std::string source = SourcePrefix(e) + e.altSourceName;
        std::string line;
        LineIf(FileRepackLine(line, "    ", e.nonfatal, e.skipUninstall, source, e.patchName, TargetPrefix(e) + key,
                              e.expectedSize),
               line);
        // A record marked noBackup is patched on disk but queues nothing, and any planned copy of
        // its old content stays.
        if (!state_.ignoreBackupArchive && !e.noBackup) {
          std::string queued;
          if (PatchLine(queued, "     ", e, source, key, e.expectedSize, key)) {
            diskSourced_.push_back(PatchLineRecord{c, Esc(e.patchName), queued});
          }
          // Under a locale only that locale's slot gives up its copy; under any other channel the
          // file is withdrawn from all slots.
          if (IsLocaleChannel(c)) {
            RemoveCopy(j, key);
          } else {
            RemoveCopyEverywhere(key);
          }
        }
        it = table_.erase(it);
      }
    }
  }

  bool ChannelListed(const char* code) const {
    // At most four characters are compared. Shared records pass only if "base" itself is among the
    // channels, unlike in Belongs, where they match every channel.
    return std::any_of(channels_.begin(), channels_.end(), [&](const char* c) { return strncmp(code, c, 4) == 0; });
  }

  // Step 4: the patch archives hold the whole new file.
  void WriteCopyPatches() {
    // One repack_into element holds all files here, where the other steps open one per file.
    // Nothing is queued for a backup rebuild, and records with an archiveName are left in the
    // table.
    Line("    <!-- copy patching HD files -->");
    Line("\t  <repack_into type=\"file\" conflict=\"replace\">");
    for (Record it = table_.begin(); it != table_.end();) {
      PatchFileRecord& e = it->second;
      if (!ChannelListed(e.channelCode) || !e.isDiskFile || e.fromBaseArchive || e.archiveName != nullptr) {
        ++it;
        continue;
      }
      // Without the uninstall folder the path would land at the top of the target root.
      if (SecondaryMissing(e)) {
        it = table_.erase(it);
        continue;
      }
      const std::string& key = it->first;
      e.patchName = QualifyPatchName(e.patchName);
      std::string line;
      LineIf(Fits(FormatFileListLine(
                      line, "\t\t\t<repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                      Esc(e.patchName).c_str(), Esc(TargetPrefix(e) + key).c_str(), e.expectedSize),
                  key),
             line);
      it = table_.erase(it);
    }
    Line("\t  </repack_into>");
  }

  // The base archive's name of the unpatched copy: "Versions\Base<n>" up to the next backslash
  // becomes "Versions\Base<source base build>".
  std::string RewriteBaseSource(const std::string& name) const {
    static const std::string kMark = "Versions\\Base";
    const size_t mark = name.find(kMark);
    if (mark == std::string::npos) return name;
    // With a source base build of "200", "Versions\Base100\x.exe" has its mark at 0 and the next
    // backslash at 16, giving "Versions\Base200\x.exe". A name without the mark, or with no
    // backslash after it, comes back unchanged. The match is case-sensitive.
    const size_t end = name.find('\\', mark + kMark.size());
    if (end == std::string::npos) return name;
    return name.substr(0, mark) + kMark + command_.sourceBaseBuild + name.substr(end);
  }

  // Step 5: one block per locale's base archive; false after the error of a missing one.
  bool WriteBaseBlocks() {
    bool blockWritten = false;
    for (size_t k = 0; k < channels_.size(); ++k) {
      const char* c = channels_[k];
      if (!IsLocaleChannel(c)) continue;
      const std::string baseName = GetBaseArchiveName(c);
      const std::string archivePath = installPath_ + baseName;
      // Checked for each locale, even one with no record of its own. The error replaces any status
      // gathered so far, and blocks already written for earlier locales remain in the unfinished
      // list.
      if (!Kestrune::File::IsFile(ToNativePath(archivePath).c_str())) {
        status_ = InstallerStatus(StatusError,
                                  FormatLocalizedString("{File%sNotFound} {ContactTechSupport}", baseName.c_str()),
                                  InstallerStatus::Action(kActionFileOperation, ""));
        return false;
      }
      Line("    <!-- patching HD files from base.VKA -->");
      OpenArchiveElement(archivePath);
      for (Record it = table_.begin(); it != table_.end();) {
        PatchFileRecord& e = it->second;
        // fromBaseArchive is not tested, so a disk record of this channel that the earlier steps
        // left behind is handled here as well.
        if (!Belongs(e.channelCode, c) || !e.isDiskFile) {
          ++it;
          continue;
        }
        const std::string& key = it->first;
        const bool shared = IsBase(e.channelCode);
        if (!SecondaryMissing(e)) {
          // The loose file of a shared record is patched in the first block only, whereas the
          // queue line below is made for every locale, since each backup archive is rebuilt
          // separately. Only the loose-file line uses the rewritten source name.
          if (!(shared && blockWritten)) {
            const std::string source = RewriteBaseSource(e.altSourceName);
            e.patchName = QualifyPatchName(e.patchName);
            std::string line;
            LineIf(FileRepackLine(line, "     ", e.nonfatal, e.skipUninstall, source, e.patchName,
                                  TargetPrefix(e) + key, e.expectedSize),
                   line);
          }
          if (!state_.ignoreBackupArchive) {
            e.patchName = QualifyPatchName(e.patchName);
            std::string queued;
            if (PatchLine(queued, "     ", e, e.altSourceName, key, e.expectedSize, key)) {
              baseSourced_.push_back(PatchLineRecord{c, Esc(e.patchName), queued});
            }
            RemoveCopy(k, key);
          }
        }
        // With two locales, a shared record is kept in slot 0 so that slot 1 can queue its own
        // line, and is erased in slot 1. A locale's own record is erased at once.
        if (shared && AnotherChannelFollows(k)) {
          ++it;
        } else {
          it = table_.erase(it);
        }
      }
      Line("    </archive>");
      blockWritten = true;
    }
    return true;
  }

  LineWriter& writer_;
  const std::string& targetRoot_;
  const std::string& installPath_;
  const BackupAvailableFlags& backupAvailable_;
  PatchFileTable& table_;
  HdFileSet& hdFiles_;
  PendingRepackList& pending_;
  BackupCopyMaps& backupCopies_;
  PatchLineQueue& backupSourced_;
  PatchLineQueue& baseSourced_;
  PatchLineQueue& diskSourced_;
  const PatchCommand& command_;
  const PatchCompilerState& state_;
  // Points into the ChannelList given to the constructor, in slot order.
  std::vector<const char*> channels_;
  // Gathers the worst status of all steps; Run tests it between steps and returns it.
  InstallerStatus status_;
};

}  // namespace

// Consumes the table: disk records that were handled are gone afterwards, and the driver passes
// the rest on to the patch archive updates. The copy maps and the three queues are only added to
// or trimmed, never reset, so the caller must supply fresh ones.
InstallerStatus WriteDiskFilePatches(LineWriter& writer, const std::string& targetRoot, const ChannelList& channels,
                                     const std::string& installPath, const BackupAvailableFlags& backupAvailable,
                                     PatchFileTable& table, HdFileSet& hdFiles, PendingRepackList& pending,
                                     BackupCopyMaps& backupCopies, PatchLineQueue& backupSourcedPatches,
                                     PatchLineQueue& baseSourcedPatches, PatchLineQueue& diskSourcedPatches,
                                     const PatchCommand& command) {
  // The driver has already passed this list to the patch notes section. Entries left from there
  // would otherwise be printed inside the first backup archive block.
  pending.clear();
  DiskPatchWriter section(writer, targetRoot, channels, installPath, backupAvailable, table, hdFiles, pending,
                          backupCopies, backupSourcedPatches, baseSourcedPatches, diskSourcedPatches, command);
  InstallerStatus status = section.Run();
  // Also reached after an error, so the caller's list comes back empty either way.
  pending.clear();
  return status;
}

}  // namespace PatchCompiler
