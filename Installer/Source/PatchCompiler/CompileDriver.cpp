#include "PatchCompiler/CompileDriver.h"

#include <strings.h>

#include "Engine/CommandLine.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerState.h"
#include "Engine/PatchArchiveCopies.h"
#include "Engine/PatchCompilerCalls.h"
#include "Foundation/FileFailures.h"
#include "Foundation/LineWriter.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/XMLParser.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/String.h"
#include "Kestrune/Vekka/SFile/SFileAuthenticate.h"
#include "Operations/ArchiveScopes.h"
#include "Operations/InstallLog.h"
#include "PatchCompiler/ArchiveRebuild.h"
#include "PatchCompiler/FileListSections.h"
#include "PatchCompiler/InstallPathLookup.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/PatchArchiveAnalysis.h"
#include "PatchCompiler/PatchCommandFile.h"
#include "PatchCompiler/PatchLists.h"

namespace PatchCompiler {
namespace {

constexpr int32_t kPatchArchivePriority = 1000;
constexpr uint32_t kPatchArchiveOpenFlags = 0x8000;
constexpr uint32_t kExecutableOpenFlag = 0x20;
// The internal archive's path is taken in at most this many characters.
constexpr size_t kInternalArchiveRoom = 1023;

// The install path of the last compile (engine thread only).
std::string& FoundInstallPath() {
  static std::string* path = new std::string();
  return *path;
}

bool HasExeExtension(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return strcasecmp(path.c_str() + dot + 1, "exe") == 0;
}

// Reads a written file list through expat and keeps nothing: whether the engine can load it.
class WellFormedCheck : public XMLParser {
 public:
  InstallerStatus StartDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char*, const char**) override { return InstallerStatus(); }
  InstallerStatus CharacterData(const char*, int32_t) override { return InstallerStatus(); }
  InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
  InstallerStatus EndDocument() override { return InstallerStatus(); }
};

// Forgets the installed-languages list on every way out of the driver.
struct InstalledLanguagesRelease {
  ~InstalledLanguagesRelease() { ReleaseInstalledLanguages(); }
};

}  // namespace

void PatchArchiveSet::CloseAll() {
  for (ArchiveHandle archive : archives_) SFileCloseArchive(archive);
  archives_.clear();
}

InstallerStatus CheckPatchArchiveSignature(ArchiveHandle archive, const std::string& path) {
  // The key and kind word the file list names as "{PublicKey}", read as the archive scope reads them.
  const std::string key = GetPublicKeyText();
  const std::vector<uint8_t> modulus = OpenArchive::ReadHexField(GetDelimitedField(key.c_str(), '/', 0));
  const std::vector<uint8_t> exponent = OpenArchive::ReadHexField(GetDelimitedField(key.c_str(), '/', 1));
  const std::string kind = GetDelimitedField(key.c_str(), '/', 2);
  uint32_t result = 0;
  if (!modulus.empty() && !exponent.empty() &&
      SFileAuthenticateArchiveEx(archive, &result, modulus.data(), static_cast<uint32_t>(modulus.size()),
                                 exponent.data(), static_cast<uint32_t>(exponent.size()), kind.c_str())) {
    return InstallerStatus();
  }
  const std::string text = FormatLocalizedString("{File%sIsCorrupt} {TryDownloadingAgain}", path.c_str());
  const bool weak = *InstallerMain::GetOption(InstallerMain::kOptionWeakSignatureCheck) != '\0';
  return InstallerStatus(weak ? StatusWarning : StatusError, text,
                         weak ? InstallerStatus::Action::None() : InstallerStatus::Action(kActionFileOperation, ""));
}

std::vector<std::string> GetPatchArchiveList() {
  std::vector<std::string> list = InstallerMain::GetPatchList();
  if (!list.empty()) return list;
  std::string internal = GetSymbols().Expand("{InternalArchive}").substr(0, kInternalArchiveRoom);
  internal = ToInstallerPath(internal);
  const std::string source = InstallerMain::GetSourcePath();
  // Only a leading source path is dropped: the same text further inside is part of the name.
  if (!source.empty() && internal.size() >= source.size() &&
      strncasecmp(internal.c_str(), source.c_str(), source.size()) == 0) {
    internal.erase(0, source.size());
  }
  list.push_back(internal);
  return list;
}

InstallerStatus Compile(ArchiveHandle bootstrapArchive) {
  // Without a patch list or an external command file, only a bootstrap archive carrying "patch.cmd" is
  // a patch; any other medium installs from its own file list.
  if (InstallerMain::GetPatchList().empty() &&
      *InstallerMain::GetOption(InstallerMain::kOptionExternalPatchCmd) == '\0' &&
      (bootstrapArchive == 0 || !ArchiveHasFile(bootstrapArchive, "patch.cmd"))) {
    return InstallerStatus();
  }
  return Compile();
}

InstallerStatus Compile() {
  InstallerState& installerState = GetInstallerState();
  PatchCompilerState& state = GetPatchCompilerState();
  installerState.SetLaunchOnShutdownPath(nullptr);

  InstallerStatus status;
  std::string installPath;
  KeepWorstStatus(status, FindInstallPath(installPath, state.uninstallPath));
  if (status.IsError()) return status;
  FoundInstallPath() = installPath;
  installerState.installPath = installPath;
  installerState.uninstallPath = state.uninstallPath;

  const std::string installPathAsFound = installPath;
  const int addOnLevel = GetAddOnLevel(installPath.c_str());
  const std::vector<std::string> list = GetPatchArchiveList();
  const std::string source = InstallerMain::GetSourcePath();

  PatchCommand command;
  command.shortcutName = GetInstallerProductData().Expand("{StartMenuShortcutName}");

  PatchArchiveSet archives;
  for (const std::string& entry : list) {
    const std::string path = ToNativePath(source + entry);
    const uint32_t flags = kPatchArchiveOpenFlags | (HasExeExtension(entry) ? kExecutableOpenFlag : 0);
    // The archive may be another account's file: it is read once into a private copy, and the check
    // and every read after it take that copy.
    // A patch archive that is not there is passed by; one that is there but cannot be read fails the
    // compile, naming it and the reason.
    std::string why;
    const std::string copy = GetPatchArchiveCopy(path, &why);
    if (copy.empty()) {
      if (Kestrune::File::GetPathType(path.c_str()) == Kestrune::File::kPathMissing) continue;
      return InstallerStatus(StatusError, why + FormatLocalizedString(" (PatchCompiler::Compile)"),
                             InstallerStatus::Action(kActionFileUnreadable, path.c_str()));
    }
    ArchiveHandle archive = 0;
    ClearFileFailures();
    if (!SFileOpenArchive(copy.c_str(), kPatchArchivePriority, flags | kArchiveOpenLoadTables, &archive)) {
      const std::string reason = FileFailureReason();
      if (reason.empty()) continue;
      return InstallerStatus(StatusError,
                             UnreadableFileMessage(path, reason) + FormatLocalizedString(" (PatchCompiler::Compile)"),
                             InstallerStatus::Action(kActionFileUnreadable, path.c_str()));
    }
    // Nothing of a patch archive is read, and nothing installed is changed for it, before its signature
    // holds.
    const InstallerStatus signature = CheckPatchArchiveSignature(archive, path);
    KeepWorstStatus(status, signature);
    if (signature.IsError()) {
      SFileCloseArchive(archive);
      return status;
    }
    archives.Add(archive);
  }

  for (ArchiveHandle archive : archives.Handles()) {
    KeepWorstStatus(status, ParsePatchCmd(installPath, archive, command));
    if (status.IsError()) return status;
    std::string installedLocale;
    CheckInstalledLocale(command.language, installedLocale);
  }

  KeepWorstStatus(status, WriteFileList(addOnLevel, installPath, command, installPathAsFound, archives));
  return status;
}

InstallerStatus WriteFileList(int addOnLevel, const std::string& installPath, PatchCommand& command,
                              const std::string& installPathAsFound, PatchArchiveSet& archives,
                              const std::string& outputPath) {
  const InstalledLanguagesRelease release;
  const PatchCompilerState& state = GetPatchCompilerState();
  InstallerStatus status;

  PatchFileTable table;
  HdFileSet hdFiles;
  UninstallFolderNames uninstallNames;
  for (ArchiveHandle archive : archives.Handles()) {
    KeepWorstStatus(status, ReadPatchLists(addOnLevel, table, hdFiles, uninstallNames, archive));
    if (status.IsError()) return status;
  }

  ChannelList channels;
  KeepWorstStatus(status, GetInstalledLanguages(channels, installPath, table));
  if (status.IsError()) return status;

  if (!state.toolsPatch) {
    KeepWorstStatus(status, ScanAllChannels(installPath, table, command));
    if (status.IsError()) return status;
  }

  BackupAvailableFlags backupAvailable = {};
  if (!state.ignoreBackupArchive) {
    for (int i = 0; i < kKnownChannelCount; ++i) {
      const char* code = channels.codes[i];
      // Empty slots are passed over, not taken as the end of the list.
      if (code[0] == '\0' || !IsLocaleChannel(code)) continue;
      const std::string name = GetBackupArchiveName(code);
      if (name.empty()) continue;
      KeepWorstStatus(status, ReadBackupArchive(installPath + name, code, backupAvailable[i], hdFiles));
      if (status.IsError()) return status;
    }
  }

  LineWriter writer;
  int openArchiveCount = 0;
  KeepWorstStatus(status, outputPath.empty() ? WriteHeader(writer, command) : WriteHeader(writer, command, outputPath));
  KeepWorstStatus(status, WriteDeleteList(writer, command, installPathAsFound));
  KeepWorstStatus(status, WritePreallocateSection(writer, command.patchVersion, channels));
  KeepWorstStatus(status, WriteCleanup(writer, installPathAsFound, channels));
  KeepWorstStatus(status, WritePatchArchives(writer, archives.Handles(), openArchiveCount));

  archives.CloseAll();
  if (status.IsError()) return status;

  PendingRepackList pending;
  KeepWorstStatus(status, WritePatchNotes(writer, installPathAsFound, pending, channels));
  if (status.IsError()) return status;

  BackupCopyMaps backupCopies;
  PatchLineQueue backupSourced;
  PatchLineQueue baseSourced;
  PatchLineQueue diskSourced;
  KeepWorstStatus(
      status, WriteDiskFilePatches(writer, installPathAsFound, channels, installPath, backupAvailable, table, hdFiles,
                                   pending, backupCopies, backupSourced, baseSourced, diskSourced, command));
  if (status.IsError()) return status;

  WriteSectionLine(writer, status, "");
  WriteSectionLine(writer, status, SectionRuleLine("   "));
  WriteSectionLine(writer, status, "   <!-- Patching to files in archives -->");
  WriteSectionLine(writer, status, SectionRuleLine("   "));
  WriteSectionLine(writer, status, "   <target location=\"user\">");

  KeepWorstStatus(status, WriteBackupArchiveRebuilds(writer, channels, installPath, backupAvailable, backupCopies,
                                                     backupSourced, baseSourced, diskSourced));
  if (status.IsError()) return status;
  KeepWorstStatus(status, WritePatchArchiveUpdates(writer, channels, command, table));
  if (status.IsError()) return status;
  KeepWorstStatus(status, WriteLaunchOnShutdown(writer, command));
  if (status.IsError()) return status;

  WriteSectionLine(writer, status, "   </target>");
  KeepWorstStatus(status, WriteFooter(writer, openArchiveCount));
  if (status.IsError()) return status;

  // Names from the lists and the installed archives are bytes: one that is no UTF-8 text (or a
  // control character) would make a file list the engine cannot read, so the compile fails here.
  const std::string path =
      outputPath.empty() ? ToNativePath(GetTemporaryDataFolder() + "InstallerFileList.xml") : ToNativePath(outputPath);
  WellFormedCheck check;
  if (check.LoadXMLFromFile(path.c_str()).IsError()) {
    KeepWorstStatus(status, InstallerStatus(FormatLocalizedString(
                                "The patch names a file in text that the file list \"%s\" cannot hold. "
                                "{ContactTechSupport} (PatchCompiler::WriteFileList)",
                                path.c_str())));
  }
  return status;
}

std::string GetInstallPath() { return FoundInstallPath(); }

namespace {

InstallerStatus CompileForStartup(ArchiveHandle bootstrapArchive) { return Compile(bootstrapArchive); }

// Start-up reaches the compiler through the engine's registration point.
const struct CompilerRegistration {
  CompilerRegistration() {
    PatchCompilerCalls calls;
    calls.compile = &CompileForStartup;
    calls.getInstallPath = &GetInstallPath;
    SetPatchCompilerCalls(calls);
    // Every run's block of the install log carries the versions of the patch.
    InstallLog::SetTitleSource(&FormatVersionTitle);
  }
} gCompilerRegistration;

}  // namespace

}  // namespace PatchCompiler
