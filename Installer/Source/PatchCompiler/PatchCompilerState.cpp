/*
 * Keeps the records that the compiler's steps share and the operations on them. One state object
 * and one pool of archive names live for the whole process; archives carry a pool number as user
 * data, which lets LocateRecordSources turn an open archive back into a name. Channel codes are
 * compared by their first four characters, and paths are brought to native form before they serve
 * as keys. Other routines list folders, read backup archives into the state and the loose file
 * set, overwrite archived files with zeros and build progress and title texts.
 */
#include "PatchCompiler/PatchCompilerState.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Engine/InstallerState.h"
#include "Engine/PatchArchiveCopies.h"
#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/FileDescriptorOpen.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchCommandFile.h"
#include "Platform/Unfollowed.h"
#include "Repack/VKAWrappers.h"

namespace PatchCompiler {
namespace {

// The text after the last '.' of the path's last component; empty when it has none.
const char* ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  // A dot in a folder name does not count: "a.b/readme" has no extension, while "a.b/c.tar.gz"
  // gives "gz". The result otherwise points into path and lives no longer than it.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.c_str() + dot + 1;
}

bool SameFirstFour(const char* a, const char* b, bool ignoreCase) {
  // The comparison stops at a NUL, so a code shorter than four characters must match in full,
  // while "velm" and "velm/x" count as the same channel.
  return ignoreCase ? strncasecmp(a, b, 4) == 0 : strncmp(a, b, 4) == 0;
}

// Every pooled name, whole; nodes of a map never move, so the texts keep their addresses. Each name
// has a number (its place in the order of interning, from 1), which fits an archive's user data.
struct NamePoolData {
  std::map<std::string, uint32_t> ids;
  // Entry n - 1 points at the key in ids whose number is n. The two containers must therefore be
  // filled and emptied together.
  std::vector<const char*> names;
};

NamePoolData& NamePool() {
  // Allocated once and never destroyed, so pooled names remain readable while static objects are
  // torn down at exit.
  static NamePoolData* pool = new NamePoolData();
  return *pool;
}

// Opens name in archive (0: across all open archives), its archive's handle in *holder (0 for a loose
// file on disk); false when it is not found.
bool OpenLocated(ArchiveHandle archive, const std::string& name, ArchiveHandle* holder, IOUnit** unit) {
  *unit = nullptr;
  *holder = 0;
  // A loose file on disk has holder 0 and is refused here, because callers need an archive to name
  // as the source.
  if (SFileFindFileEx(archive, name.c_str(), nullptr, 0, holder) == 0 || *holder == 0) return false;
  // Opens from the archive the search reported, so file and holder belong together. On success the
  // caller owns the unit and must release it.
  if (SFileOpenFile(*holder, name.c_str(), 0, unit) != kOpenedFromArchive) {
    if (*unit != nullptr) IOUnit::Release(*unit);
    *unit = nullptr;
    return false;
  }
  return true;
}

}  // namespace

// Keeps the files of one extension next to each other when the table is walked: "z.blp" comes
// before "a.txt". Paths that differ only in case are equal keys, but '/' and '\\' differ, so keys
// need one separator form.
bool PathByExtensionLess::operator()(const std::string& a, const std::string& b) const {
  const int byExtension = strcasecmp(ExtensionOf(a), ExtensionOf(b));
  if (byExtension != 0) return byExtension < 0;
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

}  // namespace PatchCompiler

// "enUS\\data" gives channel "enUS" and view "data\\", and plain "enUS" gives no view. A null text
// counts as empty, and a fifth character other than a separator is ignored with all that follows
// it.
PatchFileRecord::PatchFileRecord(const char* channelText) {
  const char* text = channelText != nullptr ? channelText : "";
  strncpy(channelCode, text, 4);
  channelCode[4] = '\0';
  const size_t length = strlen(text);
  if (length > 4 && (text[4] == '\\' || text[4] == '/')) viewName = std::string(text + 5) + "\\";
}

PatchCompilerState& GetPatchCompilerState() {
  static PatchCompilerState* state = new PatchCompilerState();
  return *state;
}

namespace PatchCompiler {

void ResetForTesting() {
  // Assigns into the existing object, so references to the state stay valid although its contents
  // are gone.
  GetPatchCompilerState() = PatchCompilerState();
  ForgetPatchArchiveCopies();
  // Ends the life of every name pooled so far; archiveName pointers and numbers from before must
  // not be used afterwards.
  NamePool() = NamePoolData();
  ResetLayoutProbesForTesting();
  ResetKeywordTableForTesting();
}

PatchFileTable::iterator FindRecord(PatchFileTable& table, const std::string& path, const char* channelText) {
  const std::string key = ToNativePath(path);
  // One path can have a record for each of several channels, so the whole range of equal keys is
  // searched.
  auto [first, last] = table.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (SameFirstFour(it->second.channelCode, channelText, true)) return it;
  }
  return table.end();
}

bool HasChannelRecords(const PatchFileTable& table, const char* channelCode) {
  for (const auto& [path, record] : table) {
    if (!record.isDiskFile && SameFirstFour(record.channelCode, channelCode, false)) return true;
  }
  return false;
}

void SplitOffUnlocatedRecords(PatchFileTable& from, PatchFileTable& to, std::set<std::string>& archiveNames,
                              const char* channelCode) {
  for (auto it = from.begin(); it != from.end();) {
    const PatchFileRecord& record = it->second;
    if (!SameFirstFour(record.channelCode, channelCode, false) || record.isDiskFile || record.isMigration) {
      ++it;
      continue;
    }
    if (record.archiveName != nullptr) {
      archiveNames.insert(record.archiveName);
      ++it;
      continue;
    }
    // The copy must be made before the erase, which destroys the original and returns the next
    // position. Records arrive in table order, so equal keys keep their relative order in the
    // second table.
    to.insert(*it);
    it = from.erase(it);
  }
}

HdFileSet::iterator FindHdEntryForChannel(HdFileSet& set, const std::string& path, const char* channelCode) {
  // Only the path matters to the set's order, so a probe without a channel finds the range. The
  // path is not converted here and must already be in native form.
  HdFile probe;
  probe.path = path;
  auto [first, last] = set.equal_range(probe);
  for (auto it = first; it != last; ++it) {
    // Entries are tried in insertion order, so a "base" entry added earlier wins over an exact
    // channel match added later.
    if (strcasecmp(it->channelCode, channelCode) == 0 || strcasecmp(it->channelCode, "base") == 0) return it;
  }
  return set.end();
}

const char* InternArchiveName(const char* name) {
  NamePoolData& pool = NamePool();
  // Inserted with number 0 first; only a new name then gets its place in the list, so the first is
  // 1 and the second 2. A null name is pooled as the empty text.
  const auto [it, added] = pool.ids.emplace(name != nullptr ? name : "", 0);
  if (added) {
    pool.names.push_back(it->first.c_str());
    it->second = static_cast<uint32_t>(pool.names.size());
  }
  return it->first.c_str();
}

uint32_t GetArchiveNameId(const char* pooledName) {
  if (pooledName == nullptr) return 0;
  const auto it = NamePool().ids.find(pooledName);
  // The address must match too: equal text held in another buffer gives 0, so callers must pass
  // the pointer that InternArchiveName returned.
  return it != NamePool().ids.end() && it->first.c_str() == pooledName ? it->second : 0;
}

const char* GetArchiveNameById(uint32_t id) {
  const std::vector<const char*>& names = NamePool().names;
  return id >= 1 && id <= names.size() ? names[id - 1] : nullptr;
}

InstallerStatus LocateRecordSources(const char* channelText, const std::string& basePath, PatchFileTable& table,
                                    int notBase) {
  const char* channel = channelText != nullptr ? channelText : "";
  for (auto& [path, record] : table) {
    // Located records are passed over, so repeated calls with other channels or archives opened
    // since only work on what is still missing.
    if (record.sourceLocated || record.isDiskFile) continue;
    if (record.fromBaseArchive != (notBase == 0)) continue;
    // Compares five characters, the NUL included, so the channel must be the bare code in its
    // exact case. A text with a view, such as "enUS\\data", would match no record.
    if (channel[0] != '\0' && strncmp(record.channelCode, channel, kChannelCodeSize) != 0) continue;
    ArchiveHandle holder = 0;
    IOUnit* unit = nullptr;
    if (record.viewName.empty()) {
      if (!OpenLocated(0, record.sourceName, &holder, &unit)) continue;
    } else if (OpenLocated(0, ToInstallerPath(record.altSourceName), &holder, &unit)) {
      record.useAltSource = true;
    } else {
      std::string view = basePath + record.viewName;
      // viewName ends in a separator, which is removed to get the archive's name: base "Data\\"
      // and view "enUS\\" become "Data\\enUS".
      const ArchiveHandle viewArchive = SFileFindOpenArchive(ToInstallerPath(StripTrailingSeparators(view)).c_str());
      if (!OpenLocated(viewArchive, record.sourceName, &holder, &unit)) continue;
    }
    const uint64_t size = SFileGetFileSize(unit);
    IOUnit::Release(unit);
    const char* name = GetArchiveNameById(SFileGetArchiveUserData(holder));
    // An archive whose user data is not a pool number cannot be named, so the record stays
    // unlocated even though the file was found.
    if (name == nullptr) continue;
    const uint32_t low = static_cast<uint32_t>(size);
    // The size only grows: an expected 100 stays when 80 is found and becomes 120 when 120 is
    // found.
    if (low > record.expectedSize) record.expectedSize = low;
    record.sourceLocated = true;
    record.archiveName = name;
  }
  return InstallerStatus();
}

namespace {

constexpr size_t kScanPathLimit = 1024;

// folder + name, refused (false) when it does not fit the scan's 1,024 bytes.
bool JoinScanPath(const std::string& folder, const char* name, std::string& out) {
  out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  // Allows at most 1,023 characters, which leaves room for a NUL. out holds the joined text even
  // when it is refused.
  return out.size() < kScanPathLimit;
}

std::string ToListedPath(const std::string& path) {
  std::string text = ToInstallerPath(path);
  return EscapeXml(text);
}

}  // namespace

// Calls ListFolderFiles for subfolders, which calls back here. Entries that cannot be used are
// skipped with true, so one bad name or unreadable file does not stop the listing.
bool CollectFolderFile(Kestrune::File::EnumerateEntry* entry) {
  if (entry == nullptr || entry->context == nullptr || entry->name == nullptr) return true;
  const FolderScanContext& context = *static_cast<const FolderScanContext*>(entry->context);
  std::string full;
  std::string relative;
  if (!JoinScanPath(context.folder, entry->name, full)) return true;
  if (context.relativeFolder.empty()) {
    relative = entry->name;
  } else if (!JoinScanPath(context.relativeFolder, entry->name, relative)) {
    return true;
  }
  if (entry->isDirectory) {
    // Depth 0 lists the folder's own files only. The context is copied for the deeper level, so
    // the folder's remaining entries still see their own paths and depth; a file y in subfolder x
    // is listed relative to the start as x and y joined.
    if (context.depth > 0) {
      FolderScanContext inner = context;
      inner.folder = full;
      inner.relativeFolder = relative;
      inner.depth = context.depth - 1;
      ListFolderFiles(inner);
    }
    return true;
  }
  if (context.formatLine == nullptr || context.writer == nullptr) return true;
  // The filter sees the full native path, and sees files only; a folder it would reject is still
  // entered.
  if (context.filter != nullptr && !context.filter(full.c_str())) return true;
  Kestrune::File::FileInfo info{};
  if (!Kestrune::File::GetPathInfo(full.c_str(), &info)) return true;
  context.writer->WriteLine(context.formatLine(ToListedPath(full), ToListedPath(relative), static_cast<uint32_t>(info.size)));
  return true;
}

bool ListFolderFiles(FolderScanContext& context) {
  return Kestrune::File::EnumerateDirectory(context.folder.c_str(), &context, CollectFolderFile, true);
}

std::string GetUninstallPath() { return GetPatchCompilerState().uninstallPath; }

std::string QualifyPatchName(const std::string& name) {
  const std::string& folder = GetPatchCompilerState().componentFolder;
  // The folder's text anywhere in the name counts as qualified. With folder "tools", "a.bin"
  // becomes "tools\\a.bin" and "tools\\a.bin" is unchanged; an empty folder is found in every
  // name, so nothing is added.
  if (GetInstallerState().patchChainMode == 2 && name.find(folder) == std::string::npos) return folder + "\\" + name;
  return name;
}

bool IsChannelRuleAllowed(bool localized, bool velm, const char* channelName) {
  const char* name = channelName != nullptr ? channelName : "";
  if (name[0] == '\0') return true;
  // The length of five includes the NUL, so only the exact word matches; "based" would be treated
  // as a locale.
  if (strncmp(name, "base", kChannelCodeSize) == 0) return !localized && !velm;
  if (strncmp(name, "velm", kChannelCodeSize) == 0) return !localized && velm;
  return localized;
}

bool IsTrashOrTemporary(const char* path) {
  if (path == nullptr) return false;
  // ExtensionOf returns a pointer into its argument, so the copy needs a name and must outlive
  // both comparisons.
  const std::string text = path;
  const char* extension = ExtensionOf(text);
  return strcasecmp(extension, "Temporary") == 0 || strcasecmp(extension, "Trash") == 0;
}

InstallerStatus ScanArchiveContents(const char* archivePath, const char* channelCode) {
  InstallerStatus status;
  VKAArchive archive;
  KeepWorstStatus(status, archive.Open(archivePath, 10000, 0));
  if (status.IsError()) return status;
  VKAEnumerator enumerator;
  KeepWorstStatus(status, enumerator.Open(archive.GetHandle(), "", 3));
  if (status.IsError()) return status;
  // The channel's map is created only after both opens succeeded. ReadBackupArchive relies on this
  // to notice an archive that could not be read.
  std::map<std::string, uint32_t>& contents = GetPatchCompilerState().archiveContents[channelCode];
  for (;;) {
    std::string name;
    KeepWorstStatus(status, enumerator.GetNext(name));
    // An empty name marks the end of the enumeration.
    if (status.IsError() || name.empty()) break;
    VKAFile file;
    uint32_t size = 0;
    // A file that cannot be opened or measured is left out without turning the scan into a
    // failure.
    if (file.Open(name.c_str(), archive.GetHandle()).IsError()) continue;
    if (file.GetFileSize(&size).IsError()) continue;
    contents.emplace(ToNativePath(name), size);
  }
  return status;
}

InstallerStatus ReadBackupArchive(const std::string& backupArchivePath, const char* channelCode,
                                  uint8_t& backupAvailable, HdFileSet& hdFiles) {
  // The status is dropped on purpose of the contract to always succeed; whether the channel has an
  // entry decides instead. That entry also holds paths from earlier scans of the same channel.
  ScanArchiveContents(backupArchivePath.c_str(), channelCode);
  auto& contents = GetPatchCompilerState().archiveContents;
  const auto channel = contents.find(channelCode);
  if (channel == contents.end()) return InstallerStatus();
  for (const auto& [path, size] : channel->second) {
    // Set only once a file is listed, so an empty archive does not count as a backup. It is never
    // cleared here.
    backupAvailable = 1;
    auto entry = FindHdEntryForChannel(hdFiles, path, channelCode);
    if (entry == hdFiles.end()) {
      HdFile added;
      added.path = ToNativePath(path);
      // Copies four characters at most; the fifth byte is still zero from the initialiser and ends
      // the code.
      strncpy(added.channelCode, channelCode, 4);
      entry = hdFiles.insert(added);
    }
    // The key (the path) stays as it is, so the set's order holds.
    HdFile& file = const_cast<HdFile&>(*entry);
    file.inBackup = true;
    file.backupSize = size;
  }
  return InstallerStatus();
}

bool BlankArchivedFile(const char* archivePath, const char* fileName) {
  uint64_t start = 0;
  uint64_t storedSize = 0;
  ArchiveHandle archive = 0;
  // The archive is opened first only to learn where the file's stored bytes begin and how many
  // there are. It is closed again before the raw file is opened for writing.
  if (!SFileOpenArchive(archivePath, 0, 0, &archive)) return false;
  IOUnit* unit = nullptr;
  const bool opened = SFileOpenFile(archive, fileName, 0, &unit) == kOpenedFromArchive;
  if (unit != nullptr) {
    if (opened) {
      start = IOUnit::GetEntryValue64(unit);
      storedSize = IOUnit::GetCompressedSize(unit);
    }
    IOUnit::Release(unit);
  }
  SFileCloseArchive(archive);
  if (!opened || storedSize == 0 || start == 0) return false;

  // The archive lies in the install, whose folders other users may be able to write (a shared install's):
  // it is opened without following a link they could have put on the way or at its name, and written
  // only when it is a regular file of the running user or root with no other name.
  const std::string native = ToNativePath(archivePath);
  struct stat status {};
  const int fd = Kestrune::Platform::OpenPathUnfollowed(native, O_RDWR, &status);
  if (fd < 0) return false;
  if (!Kestrune::Platform::UntrustedReason(status, Kestrune::Platform::kTrustRegularFile |
                                                       Kestrune::Platform::kTrustOwnedByUserOrRoot)
           .empty() ||
      status.st_nlink != 1) {
    close(fd);
    return false;
  }
  Kestrune::File::PosixFile* file = nullptr;
  bool reopened = false;
  {
    // The descriptor override covers this single Open and ends with the block, before fd is
    // closed.
    const Kestrune::File::OpenWithDescriptor reopen(fd, native.c_str());
    reopened = Kestrune::File::Open(native.c_str(), Kestrune::File::kOpenExisting | Kestrune::File::kOpenWrite, &file);
  }
  close(fd);
  if (!reopened) return false;
  // The stored range comes from the archive's tables: it must lie inside the archive file before
  // anything is overwritten.
  Kestrune::File::FileInfo info{};
  // start is compared with the size first so that the subtraction cannot wrap. With a size of
  // 1,000 and a start of 900, a stored size of 200 is refused because only 100 bytes remain.
  bool ok = Kestrune::File::GetFileInfo(file, &info) && info.size != Kestrune::File::kNoSize &&
            start <= info.size && storedSize <= info.size - start;
  static const uint8_t kZeros[32768] = {};
  for (uint64_t done = 0; ok && done < storedSize;) {
    // Writes in pieces of up to 32,768 bytes: 70,000 stored bytes take two full pieces and one of
    // 4,464. A failed write ends the loop and leaves the earlier pieces zeroed.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sizeof(kZeros), storedSize - done));
    ok = Kestrune::File::WriteBytesAt(file, kZeros, static_cast<int64_t>(start + done), count, 0);
    done += count;
  }
  Kestrune::File::Close(file);
  return ok;
}

bool BlankFontFiles(const char* archivePath) {
  static const char* const kFonts[] = {"Fonts\\FZBWJW.TTF", "Fonts\\FZJZJW.TTF", "Fonts\\FZLBJW.TTF",
                                       "Fonts\\FZXHJW.TTF", "Fonts\\FZXHLJW.ttf"};
  for (const char* font : kFonts) {
    // A missing font counts as a failure too, and fonts blanked before it stay blanked.
    if (!BlankArchivedFile(archivePath, font)) return false;
  }
  return true;
}

bool DescribeFileOperation(bool migrating, const std::string& extension, std::string& lastExtension,
                           const std::string& archivePath, std::string& message) {
  // Nothing is written to message in this case. A caller starting with an empty lastExtension gets
  // no text for leading files without an extension.
  if (strcasecmp(extension.c_str(), lastExtension.c_str()) == 0) return false;
  lastExtension = extension;
  std::string upper = extension;
  std::string key = "MeaningOfExtension" + ToUpper(upper);
  InstallerLocalization& localization = GetInstallerLocalization();
  // Extension "txt" looks for "MeaningOfExtensionTXT"; a key without a translation falls back to
  // the general wording.
  if (!localization.Contains(key)) key = "UnknownExtension";
  const std::string meaning = localization.Expand("{" + key + "}");
  const size_t slash = archivePath.find_last_of("\\/");
  const std::string leaf = slash == std::string::npos ? archivePath : archivePath.substr(slash + 1);
  std::string text = migrating ? FormatLocalizedString("{Migrating%sInto%s}", meaning.c_str(), leaf.c_str())
                               : FormatLocalizedString("{Installing%sInto%s}", meaning.c_str(), leaf.c_str());
  // Escaped after formatting, so the archive name and the translated text are both covered.
  message = EscapeXml(text);
  return true;
}

std::string FormatVersionTitle() {
  // The product name and the versions are data: they are put in place as text, never used as a format,
  // and escaped, so that only the spans are markup in the page.
  const PatchCompilerState& state = GetPatchCompilerState();
  std::string product = GetInstallerProductData().Expand("{ProductName}");
  std::string source = state.sourceVersion;
  std::string target = state.targetVersion;
  EscapeXml(product);
  EscapeXml(source);
  EscapeXml(target);
  // A tools patch shows only its target. Otherwise the source comes first, which reads "Universal"
  // when ParsePatchCmdText has put that in place of a version.
  if (state.toolsPatch) return product + " Tools (<span class=\"ver\">" + target + "</span>)";
  return product + " (<span class=\"ver\">" + source + "</span> - <span class=\"ver\">" + target + "</span>)";
}

}  // namespace PatchCompiler
