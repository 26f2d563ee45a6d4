/*
 * Turns the text lists of a patch archive into records of a table keyed by target path, then
 * removes or marks those records. Each reader loads a whole list through a ListLoader, walks it
 * line by line, checks each path it joins or looks up by, and converts it to the '/' form before
 * touching the table. The order matters: "patch.lst" creates the records, the add-on lists erase
 * some of them, and the later lists only set flags on what is left. "optional.lst" comes last
 * because it marks only records that "hdfiles.lst" has already flagged as disk files.
 */
#include "PatchCompiler/PatchLists.h"

#include <strings.h>

#include <cstring>
#include <limits>

#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/TextReader.h"
#include "Kestrune/Sys/Buffer.h"
#include "Kestrune/Sys/Path.h"
#include "PatchCompiler/LayoutRules.h"
#include "Repack/VKAWrappers.h"

namespace PatchCompiler {

namespace {

// Each name serves both to load the list and to name it in the message about a refused path.
constexpr const char* kPatchList = "patch.lst";
constexpr const char* kRevertList = "revert.lst";
constexpr const char* kHdFilesList = "hdfiles.lst";
constexpr const char* kOptionalList = "optional.lst";
constexpr const char* kDeleteList = "delete.lst";

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF; no C0 or C1 control
// character, no DEL, and neither U+FFFE nor U+FFFF (which the XML of the file list cannot carry).
bool IsCleanUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t length;
    uint32_t value;
    // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so none of
    // them is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      value = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop reads past it. The
    // subtraction cannot wrap because i < n.
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 and then
      // 0x20AC.
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    // Two-byte forms need no test for shortness, since a lead of C2 or more already gives at least
    // 0x80. E0 80 80 decodes to 0 and fails the three-byte test.
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF) || (value >= 0x80 && value <= 0x9F) || value == 0xFFFE ||
        value == 0xFFFF)
      return false;
    i += length;
  }
  return true;
}

// The index-th ';' field of the line (from 0); empty when the line has fewer. Unlike the C-string
// field reader this keeps NUL bytes, so that the path check sees them.
std::string Field(const std::string& line, int index) {
  // For "a;b;;d" and index 2, start moves from 0 to 2 to 4, where the next ';' stands at once, so
  // the field is empty; index 3 gives "d". A caller cannot tell an empty field from an absent one.
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t next = line.find(';', start);
    if (next == std::string::npos) return std::string();
    start = next + 1;
  }
  const size_t end = line.find(';', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Calls visit(line, number) for every line of two characters or more, numbered from 1 over all lines;
// stops at the first error visit returns.
template <typename Visit>
InstallerStatus ForEachLine(const std::string& text, Visit visit) {
  // The reader takes a 32-bit length, so a larger text would be cut short by the cast below.
  if (text.size() > std::numeric_limits<uint32_t>::max()) return InstallerStatus("{ErrorReading%s}");
  TextReader reader;
  reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
  uint32_t number = 0;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    ++number;
    if (line.size() < 2) continue;
    InstallerStatus status = visit(line, number);
    // Only errors end the walk. A milder status from visit is dropped, and the caller gets a
    // default status at the end.
    if (status.IsError()) return status;
  }
  return InstallerStatus();
}

// Names the list, the archive and the line but not the path itself. The temporary string from
// GetArchiveName lives until the whole expression ends, so its c_str() stays valid during
// formatting.
InstallerStatus RefusedPath(const char* list, const ListLoader& loader, uint32_t line) {
  return InstallerStatus(FormatString("The list %s of the patch archive %s holds an unusable path on line %u. "
                                      "{ContactTechSupport}",
                                      list, loader.GetArchiveName().c_str(), line));
}

// The length test is needed because strncasecmp looks at a.size() characters only: a shorter text
// such as "KFG" would otherwise match as a prefix, and an empty one would match anything.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Removes every record of the key.
void EraseKey(PatchFileTable& table, const std::string& key) {
  // A key without records gives an empty range, so nothing is erased and nothing fails.
  auto range = table.equal_range(key);
  table.erase(range.first, range.second);
}

// For "F:Data\Old" the path checked is "Data\Old", but the line is stored with its prefix so that
// the list's user can still tell folders from files. Lines appended before a refused one stay in
// the list.
InstallerStatus ReadDeleteLines(const std::string& text, std::vector<std::string>& list, const ListLoader& loader) {
  return ForEachLine(text, [&](const std::string& line, uint32_t number) {
    // A folder to delete is written "F:" and its path.
    const std::string path = line.compare(0, 2, "F:") == 0 ? line.substr(2) : line;
    if (!IsContainedListPath(path)) return RefusedPath(kDeleteList, loader, number);
    list.push_back(line);
    return InstallerStatus();
  });
}

}  // namespace

std::string GetListField(const std::string& line, int index) { return Field(line, index); }

// The join to the dummy root "r" is done only for its verdict; the joined text is thrown away.
// Callers join the path to the real folder themselves.
bool IsContainedListPath(const std::string& path) {
  if (!IsCleanUtf8(path)) return false;
  std::string joined;
  return Kestrune::File::JoinPathContained(joined, "r", path);
}

InstallerStatus ArchiveListLoader::Load(const char* name, std::string& text) {
  Kestrune::Util::Buffer<0, uint8_t> buffer;
  InstallerStatus status = VKAFile::LoadFileWithFlags(name, archive_, buffer);
  if (status.IsError()) return status;
  // Copied by length, so NUL bytes in the list survive to the path check. On an error the caller's
  // text is left as it was.
  text.assign(reinterpret_cast<const char*>(buffer.data), buffer.size);
  return status;
}

// A result of 0 stands both for data that cannot be opened or measured and for an empty file.
uint32_t ArchiveListLoader::GetPatchDataSize(const std::string& name) {
  VKAFile file;
  InstallerStatus status = file.OpenWithMD5(name.c_str(), VKAFile::MD5{});
  if (status.code > StatusInfo) return 0;
  uint32_t size = 0;
  if (file.GetFileSize(&size).code > StatusInfo) return 0;
  return size;
}

// The handle's own value is passed on as an identity, not the address of anything in this loader.
const void* ArchiveListLoader::GetListArchive() const { return reinterpret_cast<const void*>(archive_); }

std::string ArchiveListLoader::GetArchiveName() const { return GetArchiveDisplayName(archive_); }

// A list set to an empty text is found and loads without error, which differs from a list never
// set.
InstallerStatus MemoryListLoader::Load(const char* name, std::string& text) {
  auto found = lists_.find(name);
  if (found == lists_.end())
    return InstallerStatus(StatusError, FormatString("{Error%dOpening%sInArchive%s} {ContactTechSupport}", 2, name,
                                                     archiveName_.c_str()),
                           InstallerStatus::Action(108, ""));
  text = found->second;
  return InstallerStatus();
}

// ReadPatchList asks with the name already converted by ToNativePath, so sizes must be set under
// that form to be found.
uint32_t MemoryListLoader::GetPatchDataSize(const std::string& name) {
  auto found = sizes_.find(name);
  return found == sizes_.end() ? 0 : found->second;
}

InstallerStatus ReadPatchList(PatchFileTable& table, ListLoader& loader) {
  std::string text;
  InstallerStatus status = loader.Load(kPatchList, text);
  if (status.IsError()) return status;
  return ForEachLine(text, [&](const std::string& line, uint32_t number) {
    std::string field0 = Field(line, 0);
    // A second character of ':' marks a command line. Those other than "D:" are skipped without an
    // error and without a path check, so "X:name" leaves no record.
    if (field0.size() >= 2 && field0[1] == ':') {
      if (field0[0] != 'D') return InstallerStatus();
      // A delete line: "D:" and the path; the channel text may name the view holding it.
      std::string path = field0.substr(2);
      const std::string channel = Field(line, 1);
      if (!IsContainedListPath(path)) return RefusedPath(kPatchList, loader, number);
      // The view starts at the sixth character; the fifth is skipped unread. With channel "enUS
      // Base" and path "Data\old.txt" the record is keyed "Base/Data/old.txt".
      if (channel.size() > 5) {
        const std::string view = channel.substr(5);
        if (!IsContainedListPath(view)) return RefusedPath(kPatchList, loader, number);
        path = view + "\\" + path;
      }
      // Keyed in '/' form like every other record, so that lookups by path find it.
      PatchFileRecord record(channel.c_str());
      table.emplace(ToNativePath(path), std::move(record));
      return InstallerStatus();
    }

    // A patch line: file; patch data; channel text; target path.
    const std::string patchName = ToNativePath(Field(line, 1));
    std::string channel = Field(line, 2);
    std::string target = Field(line, 3);
    // Without a fourth field the file is its own target. This is taken before a view is put in
    // front of field0, so the table key never gains the view.
    if (target.empty()) target = field0;
    if (!IsContainedListPath(field0) || !IsContainedListPath(target)) return RefusedPath(kPatchList, loader, number);
    // Patch data that does not open gives size 0 and does not stop the reading.
    const uint32_t size = loader.GetPatchDataSize(patchName);
    // Compared while field0 still has its written form with a backslash and no view in front;
    // after the changes below it might no longer match.
    const bool runOnce = EqualsIgnoringCase(field0, "KFG\\RunOnce.kfg");
    const std::string asWritten = field0;
    bool noBackup = false;
    // The text after the fifth character is either the word "nobackup" or a view. "enUS nobackup"
    // is cut back to "enUS" so that the record gets the code alone.
    if (channel.size() > 5) {
      const std::string suffix = channel.substr(5);
      if (suffix == "nobackup") {
        channel.resize(4);
        noBackup = true;
      } else {
        if (!IsContainedListPath(suffix)) return RefusedPath(kPatchList, loader, number);
        // With field0 "Data\a.txt" and channel "enUS Base", altSourceName becomes
        // "Base/Data/a.txt" while sourceName stays "Data/a.txt". Without a view the two are equal.
        field0 = ToNativePath(suffix + "\\" + field0);
      }
    }
    PatchFileRecord record(channel.c_str());
    record.patchName = patchName;
    record.sourceName = ToNativePath(asWritten);
    record.altSourceName = ToNativePath(field0);
    record.sourceLocated = false;
    record.isDeleteMarker = false;
    record.noBackup = noBackup;
    record.skipUninstall = runOnce;
    record.expectedSize = size;
    record.listArchive = loader.GetListArchive();
    table.emplace(ToNativePath(target), std::move(record));
    return InstallerStatus();
  });
}

// Must follow ReadPatchList, as it only removes. With four lists and level 1, lists 2 and 3 are
// applied.
InstallerStatus ApplyAddOnLists(int addOnLevel, PatchFileTable& table, ListLoader& loader) {
  // The lists of the generations above the installation's; level 0 has none.
  for (int level = addOnLevel < 0 ? 1 : addOnLevel + 1; level < GetAddOnListCount(); ++level) {
    std::string name;
    if (!GetAddOnListName(level, name) || name.empty()) continue;
    std::string text;
    // A list that fails to load is skipped, whereas an unusable path in a loaded one ends the
    // whole run.
    if (loader.Load(name.c_str(), text).IsError()) continue;
    InstallerStatus status = ForEachLine(text, [&](const std::string& line, uint32_t number) {
      if (!IsContainedListPath(line)) return RefusedPath(name.c_str(), loader, number);
      // Erases by key, so delete records go too; one written with a view is hit only when the line
      // includes that view.
      EraseKey(table, ToNativePath(line));
      return InstallerStatus();
    });
    if (status.IsError()) return status;
  }
  return InstallerStatus();
}

// Collects all lines first and marks records afterwards, so a refused line leaves the table
// unmarked.
InstallerStatus ReadRevertList(PatchFileTable& table, ListLoader& loader) {
  std::string text;
  InstallerStatus status = loader.Load(kRevertList, text);
  if (status.IsError()) return status;
  // Paths compare with case kept here, unlike the table's keys.
  std::multimap<std::string, std::string> pairs;
  status = ForEachLine(text, [&](const std::string& line, uint32_t number) {
    const std::string path = Field(line, 0);
    if (!IsContainedListPath(path)) return RefusedPath(kRevertList, loader, number);
    pairs.emplace(ToNativePath(path), Field(line, 1));
    return InstallerStatus();
  });
  if (status.IsError()) return status;
  for (auto& [key, record] : table) {
    // The lookup uses the source path including any view, not the table key, which is the target.
    auto range = pairs.equal_range(record.altSourceName);
    for (auto pair = range.first; pair != range.second; ++pair) {
      // Four characters at most are compared: "enUS-x" matches the code "enUS", but an empty field
      // matches only an empty code.
      if (strncasecmp(pair->second.c_str(), record.channelCode, 4) == 0) record.fromBaseArchive = true;
    }
  }
  return InstallerStatus();
}

InstallerStatus ReadHdFilesList(PatchFileTable& table, HdFileSet& hdFiles, UninstallFolderNames& uninstallNames,
                                ListLoader& loader) {
  std::string text;
  InstallerStatus status = loader.Load(kHdFilesList, text);
  if (status.IsError()) return status;
  status = ForEachLine(text, [&](const std::string& line, uint32_t number) {
    const std::string path = Field(line, 0);
    const std::string channel = Field(line, 1);
    if (!IsContainedListPath(path)) return RefusedPath(kHdFilesList, loader, number);
    HdFile file;
    file.path = ToNativePath(path);
    // strncpy writes no terminator when the field has four characters or more, hence the explicit
    // one below.
    strncpy(file.channelCode, channel.c_str(), 4);
    file.channelCode[4] = '\0';
    // The file is noted even when no record of the table matches it.
    hdFiles.insert(file);
    // The first record of the path whose channel is the whole field, case kept.
    auto range = table.equal_range(file.path);
    for (auto record = range.first; record != range.second; ++record) {
      if (channel == record->second.channelCode) {
        record->second.isDiskFile = true;
        // One line marks one record at most, and repeating the line finds the same record again.
        break;
      }
    }
    return InstallerStatus();
  });
  if (status.IsError()) return status;
  // These two names join whatever the caller's set already holds. The marking below waits until
  // all lines are read because it depends on isDiskFile.
  uninstallNames.insert("Uninstall.exe");
  uninstallNames.insert("UninstallLocalization.xml");
  for (const std::string& name : uninstallNames) {
    auto range = table.equal_range(ToNativePath(name));
    for (auto record = range.first; record != range.second; ++record) {
      if (record->second.isDiskFile) record->second.useSecondaryPath = true;
    }
  }
  return InstallerStatus();
}

InstallerStatus ReadOptionalList(PatchFileTable& table, ListLoader& loader) {
  std::string text;
  // The list may be absent: a load failure counts as success and leaves every record as it was. A
  // refused path in a loaded list is still an error.
  if (loader.Load(kOptionalList, text).IsError()) return InstallerStatus();
  return ForEachLine(text, [&](const std::string& line, uint32_t number) {
    if (!IsContainedListPath(line)) return RefusedPath(kOptionalList, loader, number);
    auto range = table.equal_range(ToNativePath(line));
    for (auto record = range.first; record != range.second; ++record) {
      if (record->second.isDiskFile) record->second.nonfatal = true;
    }
    return InstallerStatus();
  });
}

// On an error the tables keep what was filled in up to then, so a caller should not use them. The
// status is gathered across the readers, so a milder one from an early list can still reach the
// caller.
InstallerStatus ReadPatchLists(int addOnLevel, PatchFileTable& table, HdFileSet& hdFiles,
                               UninstallFolderNames& uninstallNames, ListLoader& loader) {
  InstallerStatus result;
  KeepWorstStatus(result, ReadPatchList(table, loader));
  if (result.IsError()) return result;
  KeepWorstStatus(result, ApplyAddOnLists(addOnLevel, table, loader));
  if (result.IsError()) return result;
  KeepWorstStatus(result, ReadRevertList(table, loader));
  if (result.IsError()) return result;
  KeepWorstStatus(result, ReadHdFilesList(table, hdFiles, uninstallNames, loader));
  if (result.IsError()) return result;
  KeepWorstStatus(result, ReadOptionalList(table, loader));
  return result;
}

InstallerStatus ReadPatchLists(int addOnLevel, PatchFileTable& table, HdFileSet& hdFiles,
                               UninstallFolderNames& uninstallNames, ArchiveHandle archive) {
  // The loader may die on return, because the records remember the archive handle's value and not
  // the loader.
  ArchiveListLoader loader(archive);
  return ReadPatchLists(addOnLevel, table, hdFiles, uninstallNames, loader);
}

InstallerStatus ReadDeleteList(std::vector<std::string>& list, ListLoader& loader) {
  InstallerStatus result;
  std::string text;
  // Unlike "optional.lst", a missing "delete.lst" is an error here.
  KeepWorstStatus(result, loader.Load(kDeleteList, text));
  if (result.IsError()) return result;
  KeepWorstStatus(result, ReadDeleteLines(text, list, loader));
  return result;
}

InstallerStatus ReadDeleteList(std::vector<std::string>& list) {
  ArchiveListLoader loader(0);
  return ReadDeleteList(list, loader);
}

}  // namespace PatchCompiler
