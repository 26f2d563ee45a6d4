// InstallerEngine::Install: the step of a run that changes the disk, on the install thread.
#include <strings.h>
#include <sys/stat.h>

#include "Engine/CommandLine.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Engine/RunCalls.h"
#include "Engine/StreamedDataFolder.h"
#include "Engine/StreamingServices.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Platform/Folders.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

constexpr int kCleanupDepth = 6;
// The extensions of what conflict resolution leaves behind under temporary names.
constexpr const char* kLeftoverExtensions[] = {"temp", "Temporary", "Trash"};

std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

// Deleting by extension is only done inside the run's install folder: never in "/", the home folder or
// a folder above it, a system folder, a folder outside the install folder (the original install path
// comes from stored preferences) or a folder that is itself a symbolic link. The walk below never
// enters links.
bool IsSafeCleanupFolder(const std::string& folder, const std::string& installPath) {
  const std::string native = WithoutTrailingSeparators(ToNativePath(folder));
  const std::string nativeInstall = WithoutTrailingSeparators(ToNativePath(installPath));
  if (native.empty() || nativeInstall.empty() || native[0] != '/') return false;
  // Folders compared in installer form with their trailing separator.
  const std::string candidate = ToInstallerPath(native) + "\\";
  const std::string home = WithoutTrailingSeparators(Kestrune::Platform::GetFolder(Kestrune::Platform::Folder::kHome));
  if (!home.empty() && IsPathInFolder((ToInstallerPath(home) + "\\").c_str(), candidate.c_str(), false)) return false;
  if (IsPathInSystemFolder(candidate.c_str())) return false;
  if (!IsPathInFolder(candidate.c_str(), (ToInstallerPath(nativeInstall) + "\\").c_str(), false)) return false;
  struct stat info;
  if (lstat(native.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return true;
}

namespace {

// A run that was stopped (nothing failed) keeps what it downloaded of its streamed files for the next
// start of the medium, which checks it and fetches only the rest, and says so in one line with how to
// remove it. False when nothing is kept (another end, no download, no streamed data folder).
bool KeepDownloadOfStoppedRun(bool stopped, InstallerStatusList& statuses) {
  if (!stopped) return false;
  for (const InstallerStatus& status : statuses)
    if (status.code == StatusError) return false;
  const uint64_t bytes = KeepStreamedDataFolder();
  if (bytes == 0) return false;
  const std::string size = FormatLocalizedString("{%.1fMB}", static_cast<double>(bytes) / (1024.0 * 1024.0));
  statuses.push_back(InstallerStatus(StatusInfo,
                                     FormatLocalizedString("{DownloadKept%sIn%s}", size.c_str(),
                                                           StreamedDataFolderForMessages().c_str()),
                                     InstallerStatus::Action::None()));
  return true;
}

void DeleteLeftovers(const std::string& folder, const std::string& installPath) {
  if (!IsSafeCleanupFolder(folder, installPath)) return;
  // Passed without its trailing separator: the deletion checks each file's folder for links below the
  // folder as given, and a trailing separator would hide the folder's own files from that check.
  const std::string root = WithoutTrailingSeparators(folder);
  for (const char* extension : kLeftoverExtensions) (void)DeleteFilesWithExtension(root, extension, kCleanupDepth);
}

bool IsOptionalRegistryEntry(const std::string& entry) {
  for (const std::string& optional : GetInstallerState().optionalRegistryEntries) {
    if (strcasecmp(optional.c_str(), entry.c_str()) == 0) return true;
  }
  return false;
}

// Writes the values the postflight stored or removed to their preference files. A file that cannot be
// written fails the install, naming the values, the file and the reason; when each of its values is
// marked optional, it is a warning. false when the install fails.
bool FlushRegistryValues(InstallerStatusList& statuses) {
  std::vector<SRegFlushFailure> failures;
  if (SRegFlush(&failures)) return true;
  bool failed = false;
  for (const SRegFlushFailure& failure : failures) {
    bool optional = true;
    std::string names;
    for (const std::string& entry : failure.entries) {
      optional = optional && IsOptionalRegistryEntry(entry);
      names += (names.empty() ? "\"" : ", \"") + entry + "\"";
    }
    const std::string message = "The setting " + names + " could not be saved: \"" + failure.file +
                                "\" could not be written: " + failure.reason + ". (InstallerEngine::Install/SRegFlush)";
    const InstallerStatus status(optional ? StatusWarning : StatusError, message,
                                 optional ? InstallerStatus::Action::None()
                                          : InstallerStatus::Action(kActionGenericError, ""));
    AddInstallLogStatus(status);
    statuses.push_back(status);
    failed = failed || !optional;
  }
  return !failed;
}

}  // namespace

bool InstallerEngine::Install(InstallerStatusList& statuses) {
  ProgressRangeStack& progress = GetProgressRangeStack();
  InstallerState& state = GetInstallerState();

  progress.PushRange(0.0f, 0.01f);
  if (!Preflight(statuses)) {
    progress.PopRange();
    return false;
  }
  progress.PopRange();

  progress.PushRange(0.02f, 0.96f);
  state.jobController.CreatePools();
  state.jobController.SetQueueMarks(50, 200);
  const bool executed = Execute(statuses);
  // The streamed archives' local copies served every pass of the file list; they go before the
  // commit (or the rollback) syncs the disk, which would write them out too, unless a stop keeps them
  // for the next start.
  if (!KeepDownloadOfStoppedRun(!executed && IsStopRequested(), statuses)) GetStreamingServices().DiscardStores();
  if (!executed) {
    progress.PopRange();
    return false;
  }
  progress.PopRange();

  if (InstallerMain::GetOption(InstallerMain::kOptionNondestructive)[0] != '\0') {
    SetStopRequested(true);
    statuses.push_back(InstallerStatus(
        StatusCanceled,
        "Installation completed successfully in non-destructive mode. All changes have been undone.",
        InstallerStatus::Action::None()));
    return false;
  }

  GetFrontEndBridge().ProgressSheetDisableStop();
  SetFinishing(true);
  progress.PushRange(0.98f, 0.01f);
  if (!ResolveConflicts(statuses)) {
    SetFinishing(false);
    progress.PopRange();
    return false;
  }
  progress.SetFraction(0.5f);
  LogConflictChanges();
  progress.SetFraction(1.0f);
  progress.PopRange();

  progress.PushRange(0.99f, 0.01f);
  if (!Postflight(statuses)) {
    const InstallerStatus warning(StatusWarning, FormatLocalizedString("{FilesMayBeLeftBehind} (InstallerEngine::Install)"),
                                  InstallerStatus::Action::None());
    AddInstallLogStatus(warning);
    statuses.push_back(warning);
    SetFinishing(false);
    progress.PopRange();
    return false;
  }

  const std::string original = GetSymbols().Expand("{OriginalInstallPath}");
  const std::string installPath = state.installPath;
  DeleteLeftovers(original, installPath);
  if (strcasecmp(installPath.c_str(), original.c_str()) != 0) DeleteLeftovers(installPath, installPath);

  const bool stored = FlushRegistryValues(statuses);
  progress.PopRange();
  progress.SetFraction(1.0f);
  SetFinishing(false);
  return stored;
}
