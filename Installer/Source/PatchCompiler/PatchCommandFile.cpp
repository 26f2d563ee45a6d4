/*
 * Turns the text of a patch command file into settings for one compile. ParsePatchCmd picks the
 * source and loads it, then ParsePatchCmdText splits it into lines, maps the first token of a line
 * to an id through the keyword table and hands the rest to ActOnLine. Results go to three places:
 * the caller's PatchCommand, the process-wide PatchCompilerState and, for one keyword, the
 * InstallerState. Lines take effect in file order and are not undone when a later one fails.
 * Corrections that need the whole text, and the data layout check, run after the last line.
 */
#include "PatchCompiler/PatchCommandFile.h"

#include <mutex>
#include <unordered_map>

#include "Engine/CommandLine.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Foundation/TextReader.h"
#include "Kestrune/Sys/Path.h"
#include "PatchCompiler/Clauses.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/Numbers.h"
#include "Repack/InstallJob.h"
#include "Repack/VKAWrappers.h"
#include "Shared/Version/BundleVersion.h"
#include "Shared/Version/Version.h"

namespace PatchCompiler {
namespace {

using KeywordTable = std::unordered_map<std::string, int>;

// Guards creation and deletion of the table. Lookups read the finished table without holding it.
std::mutex gKeywordMutex;
KeywordTable* gKeywords = nullptr;

// Builds the table on first use and returns a reference that outlives the lock. This holds because
// the table is not changed once built; only ResetKeywordTableForTesting ends its life.
const KeywordTable& GetKeywordTable() {
  std::lock_guard<std::mutex> lock(gKeywordMutex);
  if (gKeywords == nullptr) {
    gKeywords = new KeywordTable{
        {"PatchIndex", kKeywordPatchIndex},
        {"FileVersionLessThan", kKeywordFileVersionLessThan},
        {"FileVersionEqualTo", kKeywordFileVersionEqualTo},
        {"FileVersionNotEqualTo", kKeywordFileVersionNotEqualTo},
        {"ProductVersionLessThan", kKeywordProductVersionLessThan},
        {"ProductVersionEqualTo", kKeywordProductVersionEqualTo},
        {"ProductVersionNotEqualTo", kKeywordProductVersionNotEqualTo},
        {"SetLauncher", kKeywordSetLauncher},
        {"Language", kKeywordLanguage},
        {"Test", kKeywordTest},
        {"ComponentPatch", kKeywordComponentPatch},
        {"Universal", kKeywordUniversal},
        {"TargetVersion", kKeywordTargetVersion},
        {"PatchVersion", kKeywordPatchVersion},
        {"ClosedBetaHack", kKeywordClosedBetaHack},
        {"IgnoreBackupVka", kKeywordIgnoreBackupVka},
        {"FixFonts", kKeywordFixFonts},
        {"Component", kKeywordComponent},
        {"ComponentVersionLessThan", kKeywordComponentVersionLessThan},
        {"ComponentVersionEqualTo", kKeywordComponentVersionEqualTo},
        {"ComponentVersionNotEqualTo", kKeywordComponentVersionNotEqualTo},
        {"ToolsPatch", kKeywordToolsPatch},
        {"Repairlist", kKeywordRepairlist},
        {"ProductCode", kKeywordProductCode},
        {"DestBaseBuildNumber", kKeywordDestBaseBuildNumber},
        {"LoFPatchIndex", kKeywordLoFPatchIndex},
        {"SourceBaseBuildNumber", kKeywordSourceBaseBuildNumber},
        {"SourceVersion", kKeywordSourceVersion},
        {"StandaloneBundle", kKeywordStandaloneBundle},
        {"AllowPatchSplitting", kKeywordAllowPatchSplitting},
        {"DontRestartLauncher", kKeywordDontRestartLauncher},
    };
  }
  return *gKeywords;
}

bool IsVelmComponent(const std::string& component) { return component == "velm-bin" || component == "velm-base"; }

// Accepts 2 up to the number of archive slots and stores one less, so "3" is kept as 2. A rejected
// number is still left in patchIndex unreduced, next to the error status.
InstallerStatus ReadPatchIndex(const std::string& argument, PatchCommand& command) {
  const DecimalNumber number = ReadDecimal(argument.c_str());
  command.patchIndex = number.value;
  if (number.inRange && number.value >= 2 && number.value <= GetPatchArchiveSlotCount()) {
    command.patchIndex = number.value - 1;
    return InstallerStatus();
  }
  return InstallerStatus(FormatLocalizedString("Invalid PatchIndex \"%d\". {ContactTechSupport}", number.value));
}

// The program started when the installer quits must lie inside the install folder: a patch names it
// relative to that folder, and nothing outside it may be started on a patch's word.
InstallerStatus ReadContainedLauncherPath(const std::string& installPath, const std::string& argument,
                                          const std::string& source, int line, PatchCommand& command) {
  // The path is checked whenever ReadLauncherPath yields one, whatever its status. A path outside
  // the folder returns before launcherPath is touched, while an empty result skips the check and
  // clears launcherPath.
  std::string path;
  InstallerStatus status = ReadLauncherPath(argument, path);
  if (!path.empty()) {
    std::string joined;
    if (!Kestrune::File::JoinPathContained(joined, ToNativePath(installPath), ToNativePath(path))) {
      return InstallerStatus(FormatLocalizedString(
          "Launcher path \"%s\" is not inside the install folder (patch.cmd of %s, line %d). {ContactTechSupport}",
          path.c_str(), source.c_str(), line));
    }
  }
  command.launcherPath = path;
  return status;
}

InstallerStatus ActOnLine(int keyword, const std::string& installPath, const std::string& argument,
                          const std::string& source, int line, PatchCommand& command) {
  PatchCompilerState& state = GetPatchCompilerState();
  switch (keyword) {
    case kKeywordPatchIndex:
    case kKeywordLoFPatchIndex:
      return ReadPatchIndex(argument, command);
    case kKeywordFileVersionLessThan:
      // The version clauses share one comparison and differ in the reader and the expectation they
      // pass. They change neither command nor state here; their status alone decides whether the
      // parse goes on.
      return CompareVersion(installPath, argument, Version::ReadFileVersion, ExpectVersionLessThan);
    case kKeywordFileVersionEqualTo:
      return CompareVersion(installPath, argument, Version::ReadFileVersion, ExpectVersionEqualTo);
    case kKeywordFileVersionNotEqualTo:
      return CompareVersion(installPath, argument, Version::ReadFileVersion, ExpectVersionNotEqualTo);
    case kKeywordProductVersionLessThan:
      return CompareVersion(installPath, argument, Version::ReadProductVersion, ExpectVersionLessThan);
    case kKeywordProductVersionEqualTo:
      return CompareVersion(installPath, argument, Version::ReadProductVersion, ExpectVersionEqualTo);
    case kKeywordProductVersionNotEqualTo:
      return CompareVersion(installPath, argument, Version::ReadProductVersion, ExpectVersionNotEqualTo);
    case kKeywordSetLauncher:
      return ReadContainedLauncherPath(installPath, argument, source, line, command);
    case kKeywordLanguage: {
      // Room for a four-character code and its NUL. The text is copied into command before the
      // status is looked at, so ReadLanguageClause has to leave it terminated on failure too.
      char code[5];
      InstallerStatus status = ReadLanguageClause(argument, code);
      command.language = code;
      return status;
    }
    case kKeywordTest:
      command.shortcutName.clear();
      break;
    case kKeywordComponentPatch:
      command.component = argument;
      // Unlike the plain Component keyword, this one also turns the run into a tools patch when
      // the argument is exactly "tools", which skips the layout check after the loop.
      if (argument == "tools") state.toolsPatch = true;
      break;
    case kKeywordUniversal:
      // A PatchIndex line further down would replace this 0, but universal stays set and still
      // decides the source version after the loop.
      command.patchIndex = 0;
      command.universal = true;
      break;
    case kKeywordTargetVersion:
      state.targetVersion = argument;
      break;
    case kKeywordPatchVersion:
      command.patchVersion = argument;
      break;
    case kKeywordClosedBetaHack:
    case kKeywordToolsPatch:
      state.toolsPatch = true;
      break;
    case kKeywordIgnoreBackupVka:
      state.ignoreBackupArchive = true;
      break;
    case kKeywordFixFonts:
      state.fixFonts = true;
      break;
    case kKeywordComponent:
      command.component = argument;
      break;
    case kKeywordComponentVersionLessThan:
      return CompareComponentVersion(installPath, argument, ExpectVersionLessThan);
    case kKeywordComponentVersionEqualTo:
      return CompareComponentVersion(installPath, argument, ExpectVersionEqualTo);
    case kKeywordComponentVersionNotEqualTo:
      return CompareComponentVersion(installPath, argument, ExpectVersionNotEqualTo);
    case kKeywordProductCode:
      return CheckProductCode(installPath, argument);
    case kKeywordDestBaseBuildNumber:
      // Looks at the component known so far, so a Component or ComponentPatch line must stand
      // above the build number for the velm exception to apply. For those components the number is
      // dropped without an error.
      if (!IsVelmComponent(command.component)) command.destBaseBuild = argument;
      break;
    case kKeywordSourceBaseBuildNumber:
      if (!IsVelmComponent(command.component)) command.sourceBaseBuild = argument;
      break;
    case kKeywordSourceVersion:
      state.sourceVersion = argument;
      break;
    case kKeywordAllowPatchSplitting:
      state.allowPatchSplitting = true;
      break;
    case kKeywordDontRestartLauncher:
      // The one keyword that reaches beyond the compiler, into the installer's own state.
      GetInstallerState().relaunchAllowed = false;
      break;
    default:  // Repairlist, StandaloneBundle: accepted, no effect
      break;
  }
  return InstallerStatus();
}

}  // namespace

int LookUpPatchKeyword(const std::string& keyword) {
  const KeywordTable& table = GetKeywordTable();
  const auto it = table.find(keyword);
  // 0 can mean "no keyword" because the ids in PatchKeyword start at 1.
  return it != table.end() ? it->second : 0;
}

// References handed out by GetKeywordTable are dead after this; the next lookup builds a new
// table.
void ResetKeywordTableForTesting() {
  std::lock_guard<std::mutex> lock(gKeywordMutex);
  delete gKeywords;
  gKeywords = nullptr;
}

InstallerStatus ParsePatchCmdText(const std::string& installPath, const char* text, uint32_t size,
                                  const std::string& source, PatchCommand& command) {
  PatchCompilerState& state = GetPatchCompilerState();
  // Cleared for each text so that an earlier tools patch does not switch off the layout check for
  // this one. The other switches and version texts in the state keep their earlier values unless a
  // line sets them.
  state.toolsPatch = false;
  InstallerStatus worst;
  TextReader reader;
  reader.Attach(text, size);
  for (int line = 1; !reader.AtEnd(); ++line) {
    const std::string keyword = reader.ReadToken();
    const std::string argument = reader.ReadLine();
    const int id = LookUpPatchKeyword(keyword);
    // Unknown keywords are skipped, but their lines still count, so the number in the error log
    // matches the file.
    if (id == 0) continue;
    // Statuses that are not errors are gathered in worst and the loop continues.
    KeepWorstStatus(worst, ActOnLine(id, installPath, argument, source, line, command));
    if (worst.IsError()) {
      WriteInstallerErrorsLog(
          FormatString("patch.cmd of %s, line %d: %s", source.c_str(), line, worst.message.c_str()).c_str());
      return worst;
    }
  }

  // Done after the loop so that it wins over a SourceVersion line wherever that line stands.
  if (command.universal) state.sourceVersion = "Universal";
  // Any non-empty option value raises a low index to 2. This covers the 0 of a universal patch and
  // the 1 stored for "PatchIndex 2"; a stored 3 is left alone.
  if (InstallerMain::GetOption(InstallerMain::kOptionForceIncremental)[0] != '\0' && command.patchIndex < 2) {
    command.patchIndex = 2;
  }
  if (!state.toolsPatch && GetInstallerState().patchChainMode == 0) {
    const Version::VersionNumber target = Version::VersionNumber::Parse(state.targetVersion.c_str());
    const int32_t major = target[0];
    // Only targets with a major number of 1 to 3 can fail here. A target with major 3 over a
    // layout of level 2 gives an error carrying 2, while major 0 or 4 passes whatever the level
    // is.
    if (major <= 3) {
      const int level = GetDataLayoutLevel(installPath.c_str());
      if (major != 0 && level != major) return MakeExpectedVersionError(level);
    }
  }
  return worst;
}

InstallerStatus ParsePatchCmd(const std::string& installPath, ArchiveHandle archive, PatchCommand& command) {
  // Cleared before loading as well, since a failed load returns without reaching
  // ParsePatchCmdText.
  GetPatchCompilerState().toolsPatch = false;
  InstallerStatus worst;
  Kestrune::Util::Buffer<0, uint8_t> buffer;
  const char* external = InstallerMain::GetOption(InstallerMain::kOptionExternalPatchCmd);
  std::string source;
  // The external file replaces the archive's copy entirely; the archive is then not consulted, and
  // error messages name the external path.
  if (external[0] != '\0') {
    KeepWorstStatus(worst, LoadFileIntoBuffer(external, buffer));
    source = external;
  } else {
    KeepWorstStatus(worst, VKAFile::LoadFileWithFlags("patch.cmd", archive, buffer));
    source = GetArchiveDisplayName(archive);
  }
  if (worst.IsError()) return worst;
  KeepWorstStatus(worst, ParsePatchCmdText(installPath, reinterpret_cast<const char*>(buffer.data), buffer.size,
                                           source, command));
  return worst;
}

}  // namespace PatchCompiler
