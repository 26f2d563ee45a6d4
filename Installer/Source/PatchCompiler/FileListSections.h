// The section writers of the compiled file list ("InstallerFileList.xml"): the frame (header with the
// Setup block, footer), the delete list, the preallocated files, the clean-up of left-over temporary
// files and caches, the patch archive elements, the patch notes, the post-patch actions, and the
// patching of loose files on disk with the queues and copy maps that the backup rebuild reads.
//
// Every writer starts from a success status, merges each line's status with KeepWorstStatus and goes
// on after a failed line. A line is at most kMaxFileListLine characters: a line that would be longer
// is never cut, it is not written and fails its section with an error naming the record. Text from
// lists and paths goes through EscapeXml before it lands in an attribute.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Status/InstallerStatus.h"

class LineWriter;

namespace PatchCompiler {

class ListLoader;

// The longest line the file list holds (a 4,096-byte line buffer with its terminator).
inline constexpr size_t kMaxFileListLine = 4095;

// One accepted line of "preallocate.lst".
struct PreallocateEntry {
  std::string path;
  int64_t size = 0;
  int32_t fileCount = 0;
};

// A repack the patch notes and the disk-file section collect before they write their block.
struct PendingRepack {
  std::string source;
  std::string patchName;
  std::string target;
  uint32_t size = 0;
  bool nonfatal = false;
  bool skipUninstall = false;
};
using PendingRepackList = std::vector<PendingRepack>;

// What the rebuild of a locale's backup archive copies unchanged from the old one.
struct BackupCopyRecord {
  std::string channel;
  std::string name;
  std::string line;
};
// Ordered like the file table (extension, then the whole name, case ignored); a name inserted twice
// keeps its first record, and removal by name ignores case.
using BackupCopyMap = std::map<std::string, BackupCopyRecord, PathByExtensionLess>;
// One map per channel slot.
using BackupCopyMaps = std::array<BackupCopyMap, kKnownChannelCount>;

// A patch line that the rebuilt backup archive of a channel must apply again.
struct PatchLineRecord {
  std::string channel;
  std::string name;
  std::string line;
};
// Appended at the back, read front to back.
using PatchLineQueue = std::vector<PatchLineRecord>;

// Per channel slot: non-zero when the locale's backup archive was found and read.
using BackupAvailableFlags = std::array<uint8_t, kKnownChannelCount>;

// ---- Line helpers shared by every section writer ----

// The separator line of a section comment: indent, "<!-- ", 72 '=' and " -->".
std::string SectionRuleLine(const std::string& indent);
// Formats one line; false (out emptied) when the result would pass kMaxFileListLine characters.
bool FormatFileListLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The error of a line that would pass kMaxFileListLine characters; record names what it was for
// (a path, an archive).
InstallerStatus MakeLineTooLongError(const std::string& record);
// An empty line, the separator line, "<indent><!-- title -->" and the separator line again.
void WriteSectionTitle(LineWriter& writer, InstallerStatus& section, const std::string& indent,
                       const std::string& title);
// Writes the line and merges its status into section.
void WriteSectionLine(LineWriter& writer, InstallerStatus& section, const std::string& line);
// Writes the line when it holds at most kMaxFileListLine characters; otherwise writes nothing and
// merges MakeLineTooLongError(record) into section. True when the line was written (whatever its
// write status).
bool WriteCheckedLine(LineWriter& writer, InstallerStatus& section, const std::string& line,
                      const std::string& record);

// ---- The archive-signature key ----

// The key text of the Setup block, made from the archive library's current built-in signature key:
// the modulus as upper-case hexadecimal, two digits per byte in the library's byte order (least
// significant first, as the archive scope reads the text back), '/', the exponent the same way in at
// least 8 digits, '/', kPublicKeyKindWord. 529 characters for a 2048-bit key.
std::string GetPublicKeyText();
// The seven-letter word naming the key's kind; signatures checked with the key text cover it as
// their extra text.
extern const char* const kPublicKeyKindWord;

// ---- Frame and small sections ----

// Creates "InstallerFileList.xml" in the temporary data folder through the writer and writes the
// header and the Setup block. A failed creation is returned and nothing is written.
InstallerStatus WriteHeader(LineWriter& writer, const PatchCommand& command);
// The same, the file created at path (installer or native form).
InstallerStatus WriteHeader(LineWriter& writer, const PatchCommand& command, const std::string& path);

// "Preallocated files": the accepted lines of "preallocate.lst" (read across the open archives, or
// through the loader). Nothing is written, and success returned, when the list cannot be loaded.
InstallerStatus WritePreallocateSection(LineWriter& writer, const std::string& patchVersion,
                                        const ChannelList& channels);
InstallerStatus WritePreallocateSection(LineWriter& writer, const std::string& patchVersion,
                                        const ChannelList& channels, ListLoader& loader);
// Reads "preallocate.lst": a line of a channel of the list (case ignored) appends its entry.
// patchVersion has no effect. The load's error when the list is missing.
InstallerStatus ReadPreallocateList(std::vector<PreallocateEntry>& entries, const std::string& patchVersion,
                                    const ChannelList& channels);
InstallerStatus ReadPreallocateList(std::vector<PreallocateEntry>& entries, const std::string& patchVersion,
                                    const ChannelList& channels, ListLoader& loader);

// "patch notes": "Patch.html", "Patch.txt" and each channel's "patch-<code>.txt" found across the open
// archives are collected into pending and copied beside the install path; pending is empty on return.
InstallerStatus WritePatchNotes(LineWriter& writer, const std::string& installPath, PendingRepackList& pending,
                                const ChannelList& channels);

// "Post-patch actions": the program started when the installer quits, when the command names one.
InstallerStatus WriteLaunchOnShutdown(LineWriter& writer, const PatchCommand& command);

// Closes openArchiveCount archive elements and the install element, then closes the file.
InstallerStatus WriteFooter(LineWriter& writer, int openArchiveCount);

// ---- Delete and clean-up sections ----

// "Remove hard disk files": the paths of "delete.lst" (read across the open archives, or through the
// loader) that exist under the install path, once each (case ignored). A failed read ends the section
// after its four header lines with the read's status. The command is not read.
InstallerStatus WriteDeleteList(LineWriter& writer, const PatchCommand& command, const std::string& installPath);
InstallerStatus WriteDeleteList(LineWriter& writer, const PatchCommand& command, const std::string& installPath,
                                ListLoader& loader);

// The delete lines of "*.Temporary" and "*.Trash" files down to 15 folder levels below the install
// folder (never through a symbolic link), then the cache folders of the locale channels.
InstallerStatus WriteCleanup(LineWriter& writer, const std::string& installPath, const ChannelList& channels);

// ---- Patch archive section ----

// Opens the numbered partial patch archives found beside the first patch archive, then every patch
// archive of the list, each as an archive element left open; openArchiveCount grows by one per element.
InstallerStatus WritePatchArchives(LineWriter& writer, const std::vector<ArchiveHandle>& archives,
                                   int& openArchiveCount);

// ---- Patching files on disk ----

// "Patching to files on disk": the repacks that patch loose files from the locales' backup archives,
// from the disk, out of the patch archives (copy patches) or from the locales' base archives. Records
// handled leave the table; backupCopies and the three queues receive what the backup rebuild needs;
// pending is empty on entry and on return.
InstallerStatus WriteDiskFilePatches(LineWriter& writer, const std::string& targetRoot, const ChannelList& channels,
                                     const std::string& installPath, const BackupAvailableFlags& backupAvailable,
                                     PatchFileTable& table, HdFileSet& hdFiles, PendingRepackList& pending,
                                     BackupCopyMaps& backupCopies, PatchLineQueue& backupSourcedPatches,
                                     PatchLineQueue& baseSourcedPatches, PatchLineQueue& diskSourcedPatches,
                                     const PatchCommand& command);

}  // namespace PatchCompiler
