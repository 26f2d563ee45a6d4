#include "PatchCompiler/PatchArchiveAnalysis.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "Foundation/FileFailures.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Repack/VKAWrappers.h"

namespace PatchCompiler {

namespace {

struct InstalledLanguages {
  ChannelList list;
  InstallerStatus status;
};
std::unique_ptr<InstalledLanguages>& Installed() {
  static std::unique_ptr<InstalledLanguages> installed;
  return installed;
}

void Merge(InstallerStatus& worst, const InstallerStatus& step) { KeepWorstStatus(worst, step); }

// The file-name part of an installer-form path.
std::string FileNamePart(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The archive's special files hold its own bookkeeping, never a file of the product.
bool IsSpecialFile(const std::string& name) {
  return name == "(listfile)" || name == "(attributes)" || name == "(signature)";
}

// Opens an archive of the installation and names it by its pooled path for the records found in it.
// Its tables are read as it opens: an archive that is there but cannot be read (a read error, a file
// cut short) sets failure, naming it and the reason, instead of passing for one that is not installed
// (whose files the patch would then build from nothing).
bool OpenNamed(VKAArchive& archive, const std::string& installPath, const std::string& name, uint32_t priority,
               InstallerStatus& failure) {
  const std::string path = installPath + name;
  ClearFileFailures();
  if (archive.Open(path.c_str(), priority, kArchiveOpenLoadTables).code > StatusWarning) {
    const std::string reason = FileFailureReason();
    if (!reason.empty()) {
      failure = InstallerStatus(StatusError,
                                UnreadableFileMessage(ToNativePath(path), reason) +
                                    FormatLocalizedString(" {ContactTechSupport} (PatchCompiler::ScanChannelArchives)"),
                                InstallerStatus::Action(kActionFileUnreadable, path.c_str()));
    }
    return false;
  }
  SFileSetArchiveUserData(archive.GetHandle(), GetArchiveNameId(InternArchiveName(name.c_str())));
  return true;
}

// The numbered pattern with its "%d" replaced by the number.
std::string NumberedName(const char* pattern, int n) {
  std::string name = pattern;
  const size_t at = name.find("%d");
  if (at != std::string::npos) name.replace(at, 2, std::to_string(n));
  return name;
}

// Adds a record for every entry of the patch archive that no record of the channel provides yet.
InstallerStatus CarryOver(VKAArchive& archive, const char* channel, PatchFileTable& table) {
  InstallerStatus worst;
  const char* pooled = GetArchiveNameById(SFileGetArchiveUserData(archive.GetHandle()));
  VKAEnumerator enumerator;
  Merge(worst, enumerator.Open(archive.GetHandle(), "", 11));
  if (worst.IsError()) return worst;
  for (;;) {
    std::string name;
    bool isDeleteMarker = false;
    Merge(worst, enumerator.Enumerate(name, isDeleteMarker));
    if (worst.IsError()) return worst;
    if (name.empty()) break;
    if (IsSpecialFile(name)) continue;
    if (FindRecord(table, name, channel) != table.end()) continue;
    PatchFileRecord record(channel);
    if (!isDeleteMarker) {
      VKAFile file;
      Merge(worst, file.Open(name.c_str(), archive.GetHandle()));
      if (worst.IsError()) return worst;
      uint32_t size = 0;
      if (file.GetFileSize(&size).IsError()) size = 0;
      record.archiveName = pooled;
      record.isMigration = true;
      record.isDeleteMarker = false;
      record.expectedSize = size;
    }
    table.emplace(ToNativePath(name), std::move(record));
  }
  return worst;
}

}  // namespace

InstallerStatus GetInstalledLanguages(ChannelList& codes, const std::string& installPath, const PatchFileTable& table) {
  std::unique_ptr<InstalledLanguages>& installed = Installed();
  if (!installed) {
    installed = std::make_unique<InstalledLanguages>();
    ChannelList candidates;
    Merge(installed->status, SetLanguage(installPath.c_str(), candidates));
    if (!installed->status.IsError()) {
      std::set<std::string> used;
      for (const auto& [key, record] : table) used.insert(record.channelCode);
      const bool tools = GetPatchCompilerState().toolsPatch;
      int kept = 0;
      for (int i = 0; i < kKnownChannelCount && candidates.codes[i][0] != '\0'; ++i) {
        const char* code = candidates.codes[i];
        const std::string base = ToNativePath(installPath + GetBaseArchiveName(code));
        if (used.count(code) != 0 || Kestrune::File::GetPathType(base.c_str()) != Kestrune::File::kPathMissing || tools) {
          memcpy(installed->list.codes[kept++], code, kChannelCodeSize);
        }
      }
    }
  }
  codes = installed->list;
  return installed->status;
}

void ReleaseInstalledLanguages() { Installed().reset(); }

InstallerStatus ScanAllChannels(const std::string& installPath, PatchFileTable& table, const PatchCommand& command) {
  InstallerStatus worst;
  ChannelList codes;
  Merge(worst, GetInstalledLanguages(codes, installPath, table));
  if (worst.IsError()) return worst;
  for (int i = 0; i < kKnownChannelCount && codes.codes[i][0] != '\0'; ++i) {
    Merge(worst, ScanChannelArchives(codes.codes[i], installPath, table, command));
    if (worst.IsError()) return worst;
  }
  return worst;
}

InstallerStatus ScanChannelArchives(const char* channel, const std::string& installPath, PatchFileTable& table,
                                    const PatchCommand& command) {
  const int level = CountBaseDataArchives(installPath.c_str());
  InstallerStatus worst;
  const PatchCompilerState& state = GetPatchCompilerState();

  // Data archives of the level and channel; a missing required one ends the scan.
  std::vector<std::unique_ptr<VKAArchive>> dataArchives;
  const std::vector<DataArchiveRule>& rows = GetDataArchiveTable();
  for (size_t i = 0; i < rows.size(); ++i) {
    const DataArchiveRule& row = rows[i];
    if (level < row.firstLevel || level > row.lastLevel || !IsChannelRuleAllowed(row.localized, row.velm, channel))
      continue;
    const std::string name = SubstituteLocaleCode(row.pathPattern, channel);
    if (state.fixFonts && row.fonts) (void)BlankFontFiles((installPath + name).c_str());
    auto archive = std::make_unique<VKAArchive>();
    InstallerStatus unreadable;
    if (OpenNamed(*archive, installPath, name, 10000 + static_cast<uint32_t>(i), unreadable)) {
      dataArchives.push_back(std::move(archive));
    } else if (unreadable.IsError()) {
      return unreadable;
    } else if (row.required) {
      return InstallerStatus(StatusError,
                             FormatLocalizedString("{CouldntOpenFile%s} {ContactTechSupport}", FileNamePart(name).c_str()),
                             InstallerStatus::Action(kActionFileOperation, ""));
    }
  }

  Merge(worst, LocateRecordSources(channel, installPath, table, 0));
  if (worst.IsError()) return worst;
  // A universal patch neither reads nor rebuilds patch archives.
  if (command.universal) return worst;

  // The installed patch archives of the channel, oldest first; marked: at or above the patch's slot.
  std::vector<std::unique_ptr<VKAArchive>> patchArchives;
  std::vector<bool> marked;
  const PatchArchiveRule* rules = GetPatchArchiveRules();
  for (int r = 0; r < GetPatchArchiveRuleCount(); ++r) {
    const PatchArchiveRule& rule = rules[r];
    if (level < rule.firstLevel || level > rule.lastLevel || !IsChannelRuleAllowed(rule.localized, rule.velm, channel))
      continue;
    const uint32_t priority = 20000 + static_cast<uint32_t>(r);
    auto archive = std::make_unique<VKAArchive>();
    InstallerStatus unreadable;
    if (OpenNamed(*archive, installPath, SubstituteLocaleCode(rule.pathPattern, channel), priority, unreadable)) {
      patchArchives.push_back(std::move(archive));
      marked.push_back(command.patchIndex == 0);
    }
    if (unreadable.IsError()) return unreadable;
    if (rule.numberedPattern == nullptr) continue;
    for (int n = 2; n <= GetPatchArchiveSlotCount(); ++n) {
      archive = std::make_unique<VKAArchive>();
      if (OpenNamed(*archive, installPath, SubstituteLocaleCode(NumberedName(rule.numberedPattern, n), channel),
                    priority, unreadable)) {
        patchArchives.push_back(std::move(archive));
        marked.push_back(n > command.patchIndex);
      }
      if (unreadable.IsError()) return unreadable;
    }
  }

  Merge(worst, LocateRecordSources(channel, installPath, table, 1));
  if (worst.IsError()) return worst;

  // Newest first: a path already provided (by the patch or a newer archive) is never added again.
  for (size_t k = patchArchives.size(); k-- > 0 && marked[k];) {
    Merge(worst, CarryOver(*patchArchives[k], channel, table));
    if (worst.IsError()) return worst;
  }
  return worst;
}

}  // namespace PatchCompiler
