#include "PatchCompiler/LayoutRules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <mutex>

#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "PatchCompiler/Numbers.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Shared/Version/ComponentCatalog.h"

namespace PatchCompiler {

const char* const kKnownChannels[kKnownChannelCount] = {"base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES",
                                                        "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX"};

namespace {

constexpr DataArchiveRule kDataArchives[] = {
    {"Data\\veskel.VKA", false, 3, 4, true, false, false},
    {"Data\\karrowen.VKA", false, 4, 4, true, false, false},
    {"Data\\****\\karrowen-****.VKA", false, 4, 4, true, false, false},
    {"Data\\pyxa.VKA", true, 1, 1, false, false, false},
    {"Data\\quilmar.VKA", true, 1, 1, false, false, false},
    {"Data\\marlosk.VKA", true, 1, 1, false, false, false},
    {"Data\\hedrin.VKA", false, 1, 4, false, false, false},
    {"Data\\sarnex.VKA", true, 1, 1, false, false, false},
    {"Data\\jorvel.VKA", true, 1, 1, false, false, false},
    {"Data\\lettrin.VKA", true, 1, 1, false, true, false},
    {"Data\\cowlith.VKA", true, 1, 1, false, false, false},
    {"Data\\murmet.VKA", true, 1, 1, false, false, false},
    {"Data\\qeltab.VKA", true, 1, 1, false, false, false},
    {"Data\\ambrelloc.VKA", false, 1, 1, false, false, false},
    {"Data\\ambrel.VKA", false, 2, 4, false, false, false},
    {"Data\\ambrel1.VKA", false, 4, 4, false, false, false},
    {"Data\\duskmere.VKA", false, 3, 4, false, false, false},
    {"Data\\ambrel2.VKA", false, 4, 4, false, false, false},
    {"Data\\ambrel3.VKA", false, 4, 4, false, false, false},
    {"Data\\tessar.VKA", false, 2, 4, false, false, false},
    {"Data\\tessar-2.VKA", false, 3, 4, false, false, false},
    {"Data\\tessar-3.VKA", false, 4, 4, false, false, false},
    {"Data\\brumil.VKA", false, 4, 4, false, false, false},
    {"Data\\ondrak.VKA", false, 4, 4, false, false, false},
    {"Data\\****\\locale-****.VKA", true, 2, 4, true, true, false},
    {"Data\\****\\murmet-****.VKA", true, 2, 4, true, false, false},
    {"Data\\****\\ambrel-locale-****.VKA", false, 2, 4, true, false, false},
    {"Data\\****\\ambrel1-locale-****.VKA", false, 4, 4, true, false, false},
    {"Data\\****\\duskmere-locale-****.VKA", false, 3, 4, true, false, false},
    {"Data\\****\\ambrel2-locale-****.VKA", false, 4, 4, true, false, false},
    {"Data\\****\\ambrel3-locale-****.VKA", false, 4, 4, true, false, false},
    {"Data\\****\\ambrel-murmet-****.VKA", false, 2, 4, true, false, false},
    {"Data\\****\\ambrel1-murmet-****.VKA", false, 4, 4, true, false, false},
    {"Data\\****\\duskmere-murmet-****.VKA", false, 3, 4, true, false, false},
    {"Data\\****\\ambrel2-murmet-****.VKA", false, 4, 4, true, false, false},
    {"Data\\****\\ambrel3-murmet-****.VKA", false, 4, 4, true, false, false},
};

constexpr PatchArchiveRule kPatchArchives[] = {
    {"Data\\patch.VKA", "Data\\patch-%d.VKA", 1, 4, false, false},
    {"Data\\****\\patch-****.VKA", "Data\\****\\patch-****-%d.VKA", 2, 4, true, false},
};

constexpr const char* kAddOnLists[] = {"", "ambrelonly.lst", "ambrel2only.lst", "ambrel3only.lst"};

// Levels 0 to 3 as the product shipped them; level 4 installs carry no base build of their own, so
// the message shows 0 there.
constexpr int32_t kBaseBuildNumbers[] = {0, 0, 6080, 8874, 0};

constexpr const char* kPatchNamePattern = "^lof\\-(\\d+)\\-?(\\d+)?\\-{OS}-(final|patch)\\.VKA$";

constexpr int kNotProbed = -1;

struct Probes {
  int addOnLevel = kNotProbed;
  bool languagesProbed = false;
  ChannelList languages;
  InstallerStatus languageStatus;
};

Probes& GetProbes() {
  static Probes* probes = new Probes();
  return *probes;
}

bool IsFileBelow(const char* installPath, const char* name) {
  const std::string path = ToNativePath(std::string(installPath != nullptr ? installPath : "") + name);
  return Kestrune::File::IsFile(path.c_str());
}

}  // namespace

const std::vector<DataArchiveRule>& GetDataArchiveTable() {
  static const std::vector<DataArchiveRule>* table =
      new std::vector<DataArchiveRule>(std::begin(kDataArchives), std::end(kDataArchives));
  return *table;
}

int GetDataArchiveCount() { return static_cast<int>(std::size(kDataArchives)); }
const PatchArchiveRule* GetPatchArchiveRules() { return kPatchArchives; }
int GetPatchArchiveRuleCount() { return static_cast<int>(std::size(kPatchArchives)); }
int GetPatchArchiveSlotCount() { return 9; }
int GetAddOnListCount() { return static_cast<int>(std::size(kAddOnLists)); }

bool GetAddOnListName(int level, std::string& out) {
  if (level < 0 || level >= GetAddOnListCount()) return false;
  out = kAddOnLists[level];
  return true;
}

int32_t GetBaseBuildNumber(int level) {
  if (level < 0 || level >= static_cast<int>(std::size(kBaseBuildNumbers))) return 0;
  return kBaseBuildNumbers[level];
}

bool IsLocaleChannel(const char* code) {
  const char* text = code != nullptr ? code : "";
  return strcmp(text, "base") != 0 && strcmp(text, "velm") != 0;
}

Version::ComponentCatalog* GetComponentCatalog() { return Version::ComponentCatalog::Get(0); }

bool CheckInstalledLocale(const std::string&, std::string& installedLocale) {
  installedLocale.clear();
  return true;
}

std::string GetBackupArchiveName(const char* code) { return FormatString("Data\\%s\\backup-%s.VKA", code, code); }
std::string GetBaseArchiveName(const char* code) { return FormatString("Data\\%s\\base-%s.VKA", code, code); }
std::string FormatPatchNotesName(const char* code) { return FormatString("Data\\%s\\patch-%s.txt", code, code); }

std::string GetPartialPatchName(int n, int first, int second) {
  if (first > 0 && second > 0) return FormatString("lof-%d-%d-partial-%d.VKA", first, second, n);
  if (first > 0 && second == 0) return FormatString("lof-%d-partial-%d.VKA", first, n);
  return FormatString("lof-partial-%d.VKA", n);
}

const char* InternPatchArchiveName(bool base, int slot, const char* code) {
  std::string name;
  if (base) {
    name = slot == 0 ? std::string("Data\\patch.VKA") : FormatString("Data\\patch-%d.VKA", slot + 1);
  } else {
    name = slot == 0 ? FormatString("Data\\%s\\patch-%s.VKA", code, code)
                     : FormatString("Data\\%s\\patch-%s-%d.VKA", code, code, slot + 1);
  }
  return InternArchiveName(name.c_str());
}

std::string SubstituteLocaleCode(const std::string& name, const char* code) {
  std::string out = name.substr(0, 511);
  char four[4] = {};
  strncpy(four, code != nullptr ? code : "", 4);
  // A code shorter than four characters would leave NULs in the name; such codes are never built.
  for (size_t at = out.find("****"); at != std::string::npos; at = out.find("****", at + 4)) {
    out.replace(at, 4, four, 4);
  }
  return out;
}

int GetDataLayoutLevel(const char* installPath) { return CountBaseDataArchives(installPath); }

int GetAddOnLevel(const char* installPath) {
  Probes& probes = GetProbes();
  if (probes.addOnLevel == kNotProbed) {
    int level = 0;
    if (IsFileBelow(installPath, "Data\\ambrel.VKA") || IsFileBelow(installPath, "Data\\ambrel1.VKA")) {
      level = 1;
      if (IsFileBelow(installPath, "Data\\duskmere.VKA") || IsFileBelow(installPath, "Data\\ambrel2.VKA")) {
        level = 2;
        if (IsFileBelow(installPath, "Data\\ambrel3.VKA")) level = 3;
      }
    }
    probes.addOnLevel = level;
  }
  return probes.addOnLevel;
}

InstallerStatus SetLanguage(const char* installPath, ChannelList& out) {
  Probes& probes = GetProbes();
  if (!probes.languagesProbed) {
    probes.languages = ChannelList();
    strcpy(probes.languages.codes[0], "base");
    int count = 1;
    // "base" already holds slot 0; a "base" locale archive must not take a second slot.
    for (int i = 1; i < kKnownChannelCount && count < kKnownChannelCount; ++i) {
      const char* code = kKnownChannels[i];
      const std::string name = FormatString("Data\\%s\\locale-%s.VKA", code, code);
      if (IsFileBelow(installPath, name.c_str())) strcpy(probes.languages.codes[count++], code);
    }
    probes.languageStatus = InstallerStatus();
    probes.languagesProbed = true;
  }
  out = probes.languages;
  return probes.languageStatus;
}

void ResetLayoutProbesForTesting() {
  GetProbes() = Probes();
  ResetBaseDataArchiveCountForTesting();
}

bool MatchNamePattern(const char* pattern, const char* subject, int& first, int& second) {
  if (pattern == nullptr || subject == nullptr) return false;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                   &errorCode, &errorOffset, nullptr);
  if (code == nullptr) return false;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED, 0, 0, match, nullptr);
  bool matched = false;
  if (result > 0) {
    matched = true;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
    const uint32_t pairs = pcre2_get_ovector_count(match);
    for (uint32_t group = 1; group <= 2 && group < pairs; ++group) {
      if (static_cast<int>(group) >= result || offsets[2 * group] == PCRE2_UNSET) continue;
      const std::string text(subject + offsets[2 * group], offsets[2 * group + 1] - offsets[2 * group]);
      (group == 1 ? first : second) = ReadDecimal(text.c_str()).value;
    }
  }
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return matched;
}

bool ParsePatchArchiveName(const char* subject, int& first, int& second) {
  return MatchNamePattern(kPatchNamePattern, subject, first, second);
}

InstallerStatus MakeExpectedVersionError(int level) {
  const std::string message = FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%d}", "Lands of Farreach", level, 0, 0,
                                                    GetBaseBuildNumber(level));
  return InstallerStatus(StatusError, message, InstallerStatus::Action(kActionFileOperation, ""));
}

}  // namespace PatchCompiler
