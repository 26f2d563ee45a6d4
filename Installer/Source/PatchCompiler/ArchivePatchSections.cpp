/*
 * Turns the records of one channel into the XML lines of a patch archive block and erases each
 * record once its line is written. The caller runs the writers in turn on shared tables: delete
 * markers and migrations leave the main table first, copy patches come from the table of unlocated
 * records, and patches are made from what the main table still holds. In a split block the skipped
 * records stay in their tables, where the caller's next block finds them. The split counter in the
 * compiler state is what carries over from one call to the next.
 */
#include "PatchCompiler/ArchivePatchSections.h"

#include <cstring>
#include <iterator>

#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/LayoutRules.h"

namespace PatchCompiler {
namespace {

// A record belongs to a channel when the first four characters of the codes match, case kept.
bool BelongsTo(const PatchFileRecord& record, const char* channelCode) {
  return strncmp(record.channelCode, channelCode, 4) == 0;
}

// Escapes a copy, so the table key or name stays raw and can still be passed beside the finished
// line.
std::string Attribute(const std::string& text) {
  std::string copy = text;
  return EscapeXml(copy);
}

// The progress line before a record's repack line, only where the extension changes.
void Progress(LineWriter& writer, bool migrating, const std::string& targetPath, std::string& lastExtension,
              const std::string& archiveName, const char* indent, InstallerStatus& status) {
  std::string message;
  if (!DescribeFileOperation(migrating, GetFileExtension(targetPath), lastExtension, archiveName, message)) return;
  // The text comes back escaped.
  WriteCheckedLine(writer, status, std::string(indent) + "<progress message=\"" + message + "\" />", targetPath);
}

// The optional archives opened above a source archive when its records name a view.
constexpr int kViewArchiveCount = 4;

// Index 0 gives the plain name, and the others are numbered from 2: index 1 gives Patch-2 and
// index 3 gives Patch-4. The result is already escaped, so it must not go through Attribute again.
std::string ViewArchiveName(int index, const char* channelCode) {
  std::string name = index == 0 ? std::string("Versions\\Base$\\Patch.HX2Archive")
                                : FormatString("Versions\\Base$\\Patch-%d.HX2Archive", index + 1);
  name = SubstituteLocaleCode(name, channelCode);
  StripTrailingSeparators(name);
  return Attribute(name);
}

// A size of 1234 is written as "1234?". Delete markers do not use this and write a plain 0.
std::string SizeValue(uint32_t size) { return std::to_string(size) + "?"; }

}  // namespace

// "Data\x.tar.gz" gives "gz". "v1.2\readme" gives an empty string, because its last dot lies
// before the last separator, and so does a name that ends in a dot.
std::string GetFileExtension(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot + 1);
}

// Each call uses up a visit, even if the caller then drops the record for another reason, so the
// place of the call within a condition decides which records are counted. The count runs on across
// writers, channels and blocks.
bool SkipForSplit() {
  int32_t& counter = GetPatchCompilerState().splitCounter;
  const int32_t visit = counter;
  // The counter runs for the whole process; it wraps instead of overflowing.
  counter = static_cast<int32_t>(static_cast<uint32_t>(visit) + 1u);
  // Whole hundreds alternate: visit 99 gives 0 and is skipped, visit 150 gives 1 and is written,
  // visit 250 gives 2 and is skipped again.
  return (visit / 100) % 2 == 0;
}

// Runs before the other writers, which do not test isDeleteMarker and would treat a marker left in
// the table as an ordinary file.
void WriteDeleteMarkers(LineWriter& writer, PatchFileTable& table, const char* channelCode, const std::string&,
                        InstallerStatus& status) {
  WriteSectionLine(writer, status, "     <!-- write delete markers -->");
  for (auto it = table.begin(); it != table.end();) {
    // The successor is taken before the erase, which invalidates only the iterator of the erased
    // record. The other writers loop the same way.
    const auto next = std::next(it);
    const PatchFileRecord& record = it->second;
    if (record.isDeleteMarker && BelongsTo(record, channelCode)) {
      WriteCheckedLine(writer, status,
                       "     <repack type=\"deletemarker\" to=\"" + Attribute(it->first) + "\" size=\"0\" />",
                       it->first);
      table.erase(it);
    }
    it = next;
  }
}

// Each round of the outer loop scans the whole table and handles one archive: the first suitable
// record with an archive not yet done chooses it, and the rest of the scan takes the records that
// share it. A round that finds no new archive ends the loop.
void WriteMigrationRepacks(LineWriter& writer, PatchFileTable& table, const char* channelCode,
                           const std::string& archiveName, bool split, InstallerStatus& status) {
  WriteSectionLine(writer, status, "     <!-- migrate previous files -->");
  std::string lastExtension = "<none>";
  std::set<std::string> done;
  for (;;) {
    const char* current = nullptr;
    for (auto it = table.begin(); it != table.end();) {
      const auto next = std::next(it);
      const PatchFileRecord& record = it->second;
      // A migration without its archive cannot be copied from anywhere; it stays in the table.
      if (!record.isMigration || !BelongsTo(record, channelCode) || record.archiveName == nullptr) {
        it = next;
        continue;
      }
      if (current == nullptr) {
        // Without this test, records left behind by the split rule would open their archive again
        // in every round, and the loop might not end while they remain.
        if (done.count(record.archiveName) != 0) {
          it = next;
          continue;
        }
        current = record.archiveName;
        done.insert(current);
        WriteCheckedLine(
            writer, status,
            std::string("     <archive origin=\"target\" channel=\"0\" path=\"") + Attribute(current) + "\">", current);
      } else if (record.archiveName != current) {
        // This compares addresses, not text, while the set above compares text. Records of one
        // archive must therefore share the same name pointer, or those with another pointer are
        // passed over.
        it = next;
        continue;
      }
      // The scope is already open here, so the record that opened it can itself be skipped and
      // stay for the next block.
      if (split && SkipForSplit()) {
        it = next;
        continue;
      }
      Progress(writer, true, it->first, lastExtension, archiveName, "     ", status);
      WriteCheckedLine(writer, status,
                       "      <repack type=\"vkacopy\" input0=\"" + Attribute(it->first) + "\" size=\"" +
                           SizeValue(record.expectedSize) + "\" />",
                       it->first);
      table.erase(it);
      it = next;
    }
    if (current == nullptr) break;
    WriteSectionLine(writer, status, "     </archive>");
  }
}

void WriteCopyPatchRepacks(LineWriter& writer, PatchFileTable& unlocated, const char* channelCode,
                           const std::string& archiveName, bool split, InstallerStatus& status) {
  WriteSectionLine(writer, status, "     <!-- apply copypatches -->");
  std::string lastExtension = "<none>";
  for (auto it = unlocated.begin(); it != unlocated.end();) {
    const auto next = std::next(it);
    PatchFileRecord& record = it->second;
    // The split rule comes last in the condition, so records of other channels and disk files use
    // up no visit.
    if (!BelongsTo(record, channelCode) || record.isDiskFile || (split && SkipForSplit())) {
      it = next;
      continue;
    }
    Progress(writer, false, it->first, lastExtension, archiveName, "     ", status);
    // Changes the record itself, which is harmless to later blocks because the record is erased a
    // few lines below and so is not qualified twice.
    record.patchName = QualifyPatchName(record.patchName);
    WriteCheckedLine(writer, status,
                     "     <repack type=\"copypatch\" input0_channel1=\"" + Attribute(record.patchName) + "\" to=\"" +
                         Attribute(it->first) + "\" size=\"" + SizeValue(record.expectedSize) + "\" />",
                     it->first);
    unlocated.erase(it);
    it = next;
  }
}

// Scans the whole table once per source archive, so a record is written in the round of the
// archive that holds it. Records whose archive is not in sourceArchives stay in the table.
void WritePatchRepacks(LineWriter& writer, const PatchCommand& command, PatchFileTable& table,
                       const std::set<std::string>& sourceArchives, const char* channelCode,
                       const std::string& archiveName, bool split, InstallerStatus& status) {
  std::string lastExtension = "<none>";
  int written = 0;
  for (const std::string& source : sourceArchives) {
    bool opened = false;
    bool view = false;
    for (auto it = table.begin(); it != table.end();) {
      const auto next = std::next(it);
      PatchFileRecord& record = it->second;
      // Migrations can still be here after their own writer has run, either skipped by the split
      // rule or lacking an archive, and must not be written as patches.
      if (!BelongsTo(record, channelCode) || record.isDiskFile || record.isMigration) {
        it = next;
        continue;
      }
      // The split rule counts every record of the channel for every source archive visited.
      if (split && SkipForSplit()) {
        it = next;
        continue;
      }
      // This stands after the split rule on purpose. With 150 records and two sources, counting
      // from 0, the first source uses visits 0 to 149 and the second starts at 150, so moving the
      // test up would change which files go into which block.
      if (record.archiveName == nullptr || source != record.archiveName) {
        it = next;
        continue;
      }
      if (!opened) {
        opened = true;
        std::string viewAttribute;
        // Decided once per source, by the first record written from it; the views of later records
        // in the same scope are not looked at.
        if (!record.viewName.empty() && command.patchIndex > 0) {
          // Escaped like every other value: a '"' in a view must not add attributes or elements.
          viewAttribute = " view=\"" + Attribute(record.viewName) + "\"";
          view = true;
        }
        const std::string path = Attribute(source);
        WriteCheckedLine(writer, status, "     <!-- apply patches to data from " + path + " -->", source);
        WriteCheckedLine(writer, status, "     <archive origin=\"target\" channel=\"0\" path=\"" + path + "\">",
                         source);
        // The view archives are nested inside the source archive's element, not placed beside it,
        // so the repack lines stand within five open scopes.
        if (view) {
          for (int i = 0; i < kViewArchiveCount; ++i) {
            WriteCheckedLine(writer, status,
                             "     <archive origin=\"target\" channel=\"0\" path=\"" + ViewArchiveName(i, channelCode) +
                                 "\"" + viewAttribute + " optional=\"1\">",
                             record.viewName);
          }
        }
      }
      Progress(writer, false, it->first, lastExtension, archiveName, "      ", status);
      record.patchName = QualifyPatchName(record.patchName);
      // A reference into the record, so the line must be written before the erase below.
      const std::string& input0 = record.useAltSource ? record.altSourceName : record.sourceName;
      WriteCheckedLine(writer, status,
                       "      <repack type=\"patch\" input0=\"" + Attribute(input0) + "\" input1=\"" +
                           Attribute(record.patchName) + "\" to=\"" + Attribute(it->first) + "\" size=\"" +
                           SizeValue(record.expectedSize) + "\" />",
                       it->first);
      table.erase(it);
      ++written;
      it = next;
    }
    // Tested once per source, after its records, and before the closing lines. The count covers
    // all sources so far, so an error that was there before the first written record does not end
    // the loop by itself.
    if (written > 0 && status.IsError()) return;
    if (opened) {
      // One closing line for each scope opened above: 5 with a view (the source and four view
      // archives), otherwise 1.
      const int closing = view ? kViewArchiveCount + 1 : 1;
      for (int i = 0; i < closing; ++i) WriteSectionLine(writer, status, "     </archive>");
    }
  }
}

}  // namespace PatchCompiler
