// How the product keeps its game data on disk: the data archives and patch archive families of each
// layout level, the channel codes, the archive name formats, the probes of an install folder and the
// pattern of patch archive file names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

namespace Version {
class ComponentCatalog;
}

struct DataArchiveRule {
  const char* pathPattern;  // "****" stands for the channel code
  bool required;
  int32_t firstLevel;
  int32_t lastLevel;
  bool localized;
  bool fonts;
  bool velm;
};

struct PatchArchiveRule {
  const char* pathPattern;
  const char* numberedPattern;  // one %d: the archive's number
  int32_t firstLevel;
  int32_t lastLevel;
  bool localized;
  bool velm;
};

namespace PatchCompiler {

inline constexpr int kKnownChannelCount = 13;
// The known channel codes, "base" first.
extern const char* const kKnownChannels[kKnownChannelCount];

// 13 channel codes of five bytes each; an empty slot ends the list.
struct ChannelList {
  char codes[kKnownChannelCount][5] = {};
};

const std::vector<DataArchiveRule>& GetDataArchiveTable();
int GetDataArchiveCount();
const PatchArchiveRule* GetPatchArchiveRules();
int GetPatchArchiveRuleCount();
int GetPatchArchiveSlotCount();
int GetAddOnListCount();
// The add-on list of level 0 to 3 (0: the empty name); false for any other level.
bool GetAddOnListName(int level, std::string& out);
// The base build number shown for a layout level (0 for levels without one).
int32_t GetBaseBuildNumber(int level);
// False for "base" and "velm" exactly; true for every other code, the empty one included.
bool IsLocaleChannel(const char* code);
Version::ComponentCatalog* GetComponentCatalog();
// The installation's locale against the patch's: on this system always a match with no locale given.
bool CheckInstalledLocale(const std::string& language, std::string& installedLocale);

std::string GetBackupArchiveName(const char* code);
std::string GetBaseArchiveName(const char* code);
std::string FormatPatchNotesName(const char* code);
std::string GetPartialPatchName(int n, int first, int second);
const char* InternPatchArchiveName(bool base, int slot, const char* code);
std::string SubstituteLocaleCode(const std::string& name, const char* code);

// Probes of the install folder, answered for the path of the first call for the rest of the process.
int GetDataLayoutLevel(const char* installPath);
int GetAddOnLevel(const char* installPath);
InstallerStatus SetLanguage(const char* installPath, ChannelList& out);
// Forgets the probes' answers (tests).
void ResetLayoutProbesForTesting();

bool MatchNamePattern(const char* pattern, const char* subject, int& first, int& second);
bool ParsePatchArchiveName(const char* subject, int& first, int& second);
InstallerStatus MakeExpectedVersionError(int level);

}  // namespace PatchCompiler
