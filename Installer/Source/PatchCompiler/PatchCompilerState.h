// The patch compiler's records: its process-wide state, the patch command read from "patch.cmd", the
// table of files a patch touches, the set of loose files, and the small operations the compiler's
// readers and section writers share.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Kestrune/Vekka/SFile/SFile.h"
#include "Status/InstallerStatus.h"

class LineWriter;
namespace Kestrune::File {
struct EnumerateEntry;
}

namespace PatchCompiler {

// Channel codes are four characters and a NUL.
inline constexpr size_t kChannelCodeSize = 5;

// Orders paths by their extension (after the last '.' of the last component), then by the whole path,
// both ignoring ASCII case.
struct PathByExtensionLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Ignoring ASCII case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace PatchCompiler

// One file the patch touches, keyed in PatchFileTable by its path relative to the install folder.
struct PatchFileRecord {
  // The channel is the text's first four characters; a fifth character '\\' or '/' makes the rest of
  // the text the view (with a trailing '\\').
  explicit PatchFileRecord(const char* channelText);

  std::string patchName;
  const char* archiveName = nullptr;  // an interned name of the installed archive holding the data
  char channelCode[PatchCompiler::kChannelCodeSize] = {};
  std::string viewName;
  std::string sourceName;
  std::string altSourceName;
  bool sourceLocated = true;
  bool nonfatal = false;
  bool isMigration = false;
  bool isDeleteMarker = true;
  bool fromBaseArchive = false;
  bool isDiskFile = false;
  bool noBackup = false;
  bool useSecondaryPath = false;
  bool skipUninstall = false;
  bool useAltSource = false;
  uint32_t expectedSize = 0;
  const void* listArchive = nullptr;
};

// Equal keys keep their insertion order (std::multimap inserts at the upper bound).
using PatchFileTable = std::multimap<std::string, PatchFileRecord, PatchCompiler::PathByExtensionLess>;

struct HdFile {
  std::string path;  // native form, the key
  bool inBackup = false;
  char channelCode[PatchCompiler::kChannelCodeSize] = {};
  uint32_t backupSize = 0;
};

struct HdFileLess {
  bool operator()(const HdFile& a, const HdFile& b) const { return PatchCompiler::CaseInsensitiveLess()(a.path, b.path); }
};
using HdFileSet = std::multiset<HdFile, HdFileLess>;
using UninstallFolderNames = std::set<std::string, PatchCompiler::CaseInsensitiveLess>;

// What "patch.cmd" says; one record per compile, filled by every parse in turn.
struct PatchCommand {
  int32_t patchIndex = 0;
  bool universal = false;
  std::string launcherPath;
  std::string patchVersion;
  std::string shortcutName;
  std::string component;
  std::string destBaseBuild;
  std::string sourceBaseBuild;
  std::string language;
};

// The compiler's process-wide state. Only the engine thread touches it, during a compile.
struct PatchCompilerState {
  std::string targetVersion;
  std::string sourceVersion;
  bool toolsPatch = false;
  bool ignoreBackupArchive = false;
  bool allowPatchSplitting = false;
  bool fixFonts = false;
  std::string uninstallPath;
  std::string componentFolder;
  // Channel code to (native path to size) of the backup archives read; the first size of a path stays.
  std::map<std::string, std::map<std::string, uint32_t>> archiveContents;
  int32_t splitCounter = 0;
};

PatchCompilerState& GetPatchCompilerState();

namespace PatchCompiler {

// Puts every process-wide value of the compiler back to its start: the state, the archive-name pool,
// the keyword table, the layout, add-on and language probes. For tests, which build several installs
// in one process.
void ResetForTesting();

// The first record of the path (separators '/', case ignored) whose channel matches the channel
// text's first four characters, case ignored; end when none.
PatchFileTable::iterator FindRecord(PatchFileTable& table, const std::string& path, const char* channelText);
// Any record that is not a disk file whose channel equals the code's first four characters (case kept).
bool HasChannelRecords(const PatchFileTable& table, const char* channelCode);
// Records of the channel that are neither disk files nor migrations: those with an archive name add
// it to the set and stay, the others move to the second table.
void SplitOffUnlocatedRecords(PatchFileTable& from, PatchFileTable& to, std::set<std::string>& archiveNames,
                              const char* channelCode);
// The first entry of the path (case ignored) whose channel is the code or "base" (case ignored).
HdFileSet::iterator FindHdEntryForChannel(HdFileSet& set, const std::string& path, const char* channelCode);

// The pooled copy of the name, one per distinct name (case kept). A pooled name never moves and is
// never cut, so its address serves as the name's identity for the rest of the process.
const char* InternArchiveName(const char* name);

// The pooled name's number (1 and up), which archives carry as their 32-bit user data; 0 for a name
// that is not pooled. The name of a number; null for 0 or an unknown number.
uint32_t GetArchiveNameId(const char* pooledName);
const char* GetArchiveNameById(uint32_t id);

// Finds where the current data of the selected records lies among the open archives: records from
// the base archive (notBase 0) or the others (notBase not 0), of the channel (all when empty). A
// record found in an archive that carries a pooled name takes that name, and its size when larger.
// Always succeeds: records not found stay unlocated.
InstallerStatus LocateRecordSources(const char* channelText, const std::string& basePath, PatchFileTable& table,
                                    int notBase);

// What CollectFolderFile lists: files below folder (native form), entering at most depth more folder
// levels, that the filter (none: every file) accepts; each becomes one line made from its full path,
// its path relative to the listing's start (both with '\\' separators and XML-escaped) and the low
// 32 bits of its size, written with the writer (whose status is dropped).
struct FolderScanContext {
  bool (*filter)(const char* path) = nullptr;
  LineWriter* writer = nullptr;
  std::string folder;
  std::string relativeFolder;
  std::string (*formatLine)(const std::string& fullPath, const std::string& relativePath, uint32_t size) = nullptr;
  int depth = 0;
};
// The callback of Kestrune::File::EnumerateDirectory over a FolderScanContext; always true. Symbolic
// links are never followed, so the listing stays inside its folder and ends on link loops.
bool CollectFolderFile(Kestrune::File::EnumerateEntry* entry);
// Lists the folder through CollectFolderFile.
bool ListFolderFiles(FolderScanContext& context);

// A copy of the uninstall folder found with the install path.
std::string GetUninstallPath();

// Under chain mode 2, a name outside the component folder is qualified by it.
std::string QualifyPatchName(const std::string& name);

// Whether a naming rule of the two flags applies to the channel: empty allows every rule, "base"
// those with neither flag, "velm" those with only the velm flag, a locale the localized ones.
bool IsChannelRuleAllowed(bool localized, bool velm, const char* channelName);
// The last component's extension is "Temporary" or "Trash", case ignored.
bool IsTrashOrTemporary(const char* path);

// Lists the archive's files with their sizes under the channel in archiveContents.
InstallerStatus ScanArchiveContents(const char* archivePath, const char* channelCode);
// Reads a locale's backup archive into archiveContents and marks or adds its files in the set; a
// missing or unreadable archive adds nothing. Always succeeds.
InstallerStatus ReadBackupArchive(const std::string& backupArchivePath, const char* channelCode,
                                  uint8_t& backupAvailable, HdFileSet& hdFiles);

// Overwrites the stored bytes of one archived file with zeros inside the archive file; false when the
// file is missing, its stored range does not lie inside the archive file, or a write fails.
bool BlankArchivedFile(const char* archivePath, const char* fileName);
// Blanks the five font files in order, stopping at the first failure.
bool BlankFontFiles(const char* archivePath);

// A progress text for the first file of each run of one extension: false (no text) when the
// extension is the last one seen, case ignored.
bool DescribeFileOperation(bool migrating, const std::string& extension, std::string& lastExtension,
                           const std::string& archivePath, std::string& message);
// The install log's title for this patch.
std::string FormatVersionTitle();

}  // namespace PatchCompiler
