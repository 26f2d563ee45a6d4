#include "Engine/BootstrapData.h"

#include <unistd.h>

#include <cstring>

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/PatchArchiveCopies.h"
#include "Engine/MainModule.h"
#include "Engine/StreamedDataFolder.h"
#include "Engine/StreamingServices.h"
#include "Engine/UnpinnedStreaming.h"
#include "Foundation/FileFailures.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/Path.h"

namespace InstallerMain {

namespace {

constexpr int32_t kBootstrapPriority = 1000;

struct BootstrapCandidate {
  const char* name;
  uint32_t flags;
};
constexpr BootstrapCandidate kCandidates[] = {
    {"{BootstrapEXE}", 0x20},
    {"{Bundle}standalone.VKA", 0},
    {"{BootstrapPath}lof-patch.VKA", 0},
    {"{BootstrapPath}lof-final.VKA", 0},
};
constexpr uint32_t kCandidateOpenFlag = 0x1000;

struct StaleCopyContext {
  std::string applicationFolder;
};

std::string EntryPath(const Kestrune::File::EnumerateEntry* entry) {
  char path[1024];
  Kestrune::File::JoinPath(path, sizeof path, entry->directory, entry->name);
  return path;
}

}  // namespace

void BuildBootstrapSymbols(InstallerFolioSymbolTable& symbols, const char* sourceItem) {
  const char* item = sourceItem != nullptr ? sourceItem : "";
  symbols.Set("BootstrapEXE", FormatString("%s/Contents/MacOSClassic/InstallerLauncher", item));
  symbols.Set("Bundle", FormatString("%s/Contents/Resources/", item));
  GetSymbols().Define("Bundle", FormatString("%s\\Contents\\Resources\\", Kestrune::File::FindFileName(item)));
  symbols.Set("BootstrapPath", GetSourcePath());
}

void OpenBootstrapData(InstallerDataArchive& archive, std::string& path, const InstallerFolioSymbolTable& symbols,
                       InstallerStatus* failure) {
  // Keeps the first failure of an archive that is there: what the run reports instead of finding none.
  const auto note = [failure](const std::string& file, const InstallerStatus& opened) {
    if (failure != nullptr && opened.IsError() && !failure->IsError() &&
        Kestrune::File::GetPathType(file.c_str()) != Kestrune::File::kPathMissing) {
      *failure = opened;
    }
  };
  const char* optout = GetOption(kOptionOptOut);
  if (*optout != '\0') {
    path = symbols.Expand("{BootstrapPath}") + optout;
    note(path, archive.OpenFromMemory(path.c_str(), kBootstrapPriority, 0));
    if (archive.IsOpen() && FindInstallCDFile(archive.GetHandle(), "Localization.xml").empty()) archive.Close();
    return;
  }
  if (*GetOption(kOptionPatchList) != '\0') {
    const std::vector<std::string> list = GetPatchList();
    if (!list.empty()) {
      path = symbols.Expand("{BootstrapPath}") + list.front();
      // The patch archive's texts are read from the private copy that the compile checks and uses.
      // Messages name the patch archive, never the copy.
      std::string why;
      const std::string copy = GetPatchArchiveCopy(path, &why);
      InstallerStatus opened(StatusError, why, InstallerStatus::Action(kActionFileUnreadable, path.c_str()));
      if (!copy.empty()) {
        opened = archive.OpenFromMemory(copy.c_str(), kBootstrapPriority, 0);
        const std::string reason = FileFailureReason();
        if (opened.IsError() && !reason.empty()) {
          opened.message = UnreadableFileMessage(ToNativePath(path), reason);
        } else if (opened.IsError()) {
          opened.code = StatusOk;  // no archive of ours: "There is no patch file to apply."
        }
      }
      note(path, opened);
    }
    return;
  }
  for (const BootstrapCandidate& candidate : kCandidates) {
    path = symbols.Expand(candidate.name);
    if (path.find('?') != std::string::npos) continue;
    const InstallerStatus opened = archive.OpenFromMemory(path.c_str(), kBootstrapPriority, candidate.flags | kCandidateOpenFlag);
    note(path, opened);
    if (opened.IsError()) continue;
    if (ArchiveHasFile(archive.GetHandle(), "patch.cmd") ||
        !FindInstallCDFile(archive.GetHandle(), "Localization.xml").empty()) {
      return;
    }
    archive.Close();
  }
}

bool DeleteTreeAtExit(Kestrune::File::EnumerateEntry* entry) {
  const std::string path = EntryPath(entry);
  if (entry->isDirectory) {
    Kestrune::File::EnumerateDirectory(path.c_str(), entry->context, &DeleteTreeAtExit, true);
  }
  GetFrontEndBridge().DeleteAtExit(path.c_str());
  return true;
}

bool RemoveStaleBootstrapCopy(Kestrune::File::EnumerateEntry* entry) {
  const auto* context = static_cast<const StaleCopyContext*>(entry->context);
  const std::string path = EntryPath(entry);
  if (strstr(entry->name, kBootstrapPrefix) == nullptr) return true;
  if (context->applicationFolder.find(path) != std::string::npos) return true;
  if (entry->isDirectory) Kestrune::File::EnumerateDirectory(path.c_str(), nullptr, &DeleteTreeAtExit, true);
  GetFrontEndBridge().DeleteAtExit(path.c_str());
  return true;
}

void RemoveStaleBootstrapCopies(const char* applicationFolder) {
  if (applicationFolder == nullptr || strstr(applicationFolder, kBootstrapPrefix) == nullptr) return;
  std::string parent = applicationFolder;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return;
  parent.erase(slash + 1);
  StaleCopyContext context{applicationFolder};
  Kestrune::File::EnumerateDirectory(parent.c_str(), &context, &RemoveStaleBootstrapCopy, true);
}

InstallerStatus StartStreaming() {
  char saved[1024] = "";
  const bool haveSaved = Kestrune::File::GetWorkingDirectory(saved, sizeof saved);
  Kestrune::File::SetWorkingDirectory(GetSourcePath());
  std::string manifest;
  if (Kestrune::File::GetPathType("Installer.mfil") == 1) {
    std::string source = GetSourcePath();
    AppendCharIfMissing(source, '\\');
    manifest = FormatString("%sInstaller.mfil", source.c_str());
  }
  InstallerStatus result;
  std::string buildFailure;
  // A product that asks for a manifest to be made ("VRAX") gets one in the temporary data folder,
  // built by the create-streaming-manifest operation's library (no manifest without it).
  const StreamingManifestCalls manifestCalls = GetStreamingManifestCalls();
  if (manifest.empty() && GetInstallerProductData().Contains("VRAX") && manifestCalls.execute != nullptr &&
      manifestCalls.writeFile != nullptr) {
    std::string folder = GetTemporaryDataFolder();
    AppendCharIfMissing(folder, '\\');
    manifest = FormatString("%sInstaller.mfil", folder.c_str());
    std::string text;
    InstallerStatus made;
    KeepWorstStatus(made, manifestCalls.execute(text));
    // A built manifest that lacks what its build could not fetch fails below, saying what that was.
    if (manifestCalls.failure != nullptr) buildFailure = manifestCalls.failure();
    if (made.code <= StatusWarning) KeepWorstStatus(made, manifestCalls.writeFile(manifest, text, true));
    if (made.code > StatusWarning) {
      if (haveSaved) Kestrune::File::SetWorkingDirectory(saved);
      return made;
    }
  }
  // The local copies of the streamed files lie in the medium's streamed data folder, which a killed
  // run leaves for the next start to take up (the run's temporary data folder when it has none).
  std::string dataFolder;
  if (!manifest.empty()) {
    dataFolder = GetStreamedDataFolder(GetSourcePath());
    if (dataFolder.empty()) dataFolder = GetTemporaryDataFolder();
  }
  if (!manifest.empty() && !GetStreamingServices().InitializeStreaming(manifest.c_str(), dataFolder.c_str())) {
    result = InstallerStatus(StatusError,
                             "Unable to initialize streaming. " + (buildFailure.empty() ? "" : buildFailure + " ") +
                                 "Please check your Internet connection. If this problem persists, please contact "
                                 "Kestrune Technical Support.",
                             InstallerStatus::Action());
  } else if (!manifest.empty()) {
    // Files the medium does not pin: said once; a root run takes them only from servers it can trust.
    result = CheckUnpinnedStreamedFiles(GetStreamingServices().UnpinnedStreamedFiles(), geteuid() == 0,
                                        GetResourcesFolder());
  }
  if (haveSaved) Kestrune::File::SetWorkingDirectory(saved);
  return result;
}

}  // namespace InstallerMain
