#include "Engine/ResultFlows.h"

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/RunCalls.h"
#include "Engine/StatusDialogs.h"
#include "Foundation/Permissions.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"

namespace {

constexpr const char* kFailureSound = "Audio\\InstallFailed.wav";

}  // namespace

void ShowInstallErrors(const std::vector<InstallerStatus>& statuses) {
  std::vector<InstallerStatus> errors;
  for (const InstallerStatus& status : statuses) {
    if (status.code > StatusWarning) errors.push_back(status);
  }
  if (errors.empty()) return;
  (void)GetFrontEndBridge().PlaySoundFile(kFailureSound, 0, 40);
  const std::string title = FormatLocalizedString("{InstallFailed}");
  const std::string ok = FormatLocalizedString("{OK}");
  (void)ShowStatusMessages(errors, title.c_str(), ok.c_str(), nullptr, 1);
}

void RollBackInstall() {
  std::vector<InstallerStatus> statuses;
  UncreateAllObjects(statuses);
  GetInstallerEngine().SetRolledBack(true);
  if (statuses.empty()) return;
  const std::string title = FormatLocalizedString("{InstallFailed}");
  const std::string ok = FormatLocalizedString("{OK}");
  (void)ShowStatusMessages(statuses, title.c_str(), ok.c_str(), nullptr, 1);
}

int PlaySoundCallback(SoundRequest* request) {
  if (request == nullptr) return 0;
  (void)GetFrontEndBridge().PlaySoundFile(request->path, request->flag, request->number);
  delete request;
  return 0;
}

void WriteInstallLogFile(InstallerEngine&) {
  if (IsInstallLogEmpty()) return;
  const std::string path = GetInstallLogFileName();
  if (path.empty()) return;
  (void)WriteInstallLog(path);
  ClearInstallLog();
}

InstallerStatus EnsureFolderWritableByAll() {
  InstallerStatus status;
  const std::string folder = ToNativePath(GetInstallerState().installPath);
  if (folder.empty()) return status;
  // Nothing is ever opened to every user. An install folder set up for a shared group (set-group-id,
  // a group of its own) lets that group patch what this install created; any other folder is left as
  // the install made it, and what was there before keeps its modes.
  if (!IsSharedInstallFolder(folder.c_str())) return status;
  if (!AddGroupWriteToCreated(folder.c_str(), GetCreatedPathsToShare())) {
    KeepWorstStatus(status, InstallerStatus(StatusWarning, FormatString("Could not set permissions for folder %s",
                                                                        folder.c_str()),
                                            InstallerStatus::Action::None()));
  }
  return status;
}

int FinishRun(uintptr_t) {
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetBusy(false);
  const bool succeeded = engine.GetInstallSucceeded();

  if (succeeded) {
    (void)EnsureFolderWritableByAll();
  } else if (!engine.IsLauncherConnected() && !engine.IsRolledBack()) {
    // The install thread rolls a failed install back itself; undoing twice would only repeat its
    // messages.
    RollBackInstall();
  }
  // Recorded before the engine thread resets the flags it is made of.
  // A stop counts when the install ran and no error stopped it: a phase that meets an error requests a
  // stop as well, also in the checks before the install. Before the install, only a stop from outside
  // (a stop signal, the launcher) counts.
  const bool stopped = engine.IsStopRequested() && (engine.HasInstallStarted() ? !engine.GetInstallHadErrors()
                                                                               : engine.WasStoppedFromOutside());
  // A person's cancel of a question the install asked (a medium it needs) stops the install too, and
  // is still a cancel; a stop from outside that took a question down with it is still a stop.
  const bool stoppedFromOutside = stopped && engine.WasStoppedFromOutside();
  engine.SetLastOutcome(succeeded                     ? InstallerEngine::RunOutcome::kSucceeded
                        : stoppedFromOutside          ? InstallerEngine::RunOutcome::kStopped
                        : engine.WasCancelledByUser() ? InstallerEngine::RunOutcome::kCancelled
                        : stopped                     ? InstallerEngine::RunOutcome::kStopped
                                                      : InstallerEngine::RunOutcome::kFailed);

  Conditions::ClearTransient();
  Conditions::SetTransient("InstallComplete", succeeded);

  if (engine.IsSheetShowing()) CancelStatusMessages();

  if (Conditions::IsSet("PromptForRestart")) {
    Conditions::Set("PromptForRestart", false);
    const std::string message =
        succeeded ? FormatLocalizedString("{Win32_SuccessfulInstall%sRestartMessage}",
                                          GetInstallerProductData().Expand("{DisplayProductName}").c_str())
                  : FormatLocalizedString("{Win32_GenericRestartMessage}");
    GetFrontEndBridge().RestartComputer(message.c_str());
  }

  GetInstallerState().Reset();

  // The engine thread is woken once per run: a second signal would let the next pass of a chain wake
  // at once and reset the engine under its running install.
  // A connected launcher hears the end of every run, failed or stopped as well as successful (a
  // launcher that asked for the stop itself is no longer connected).
  bool woken = false;
  InstallerCommClient* client = engine.GetCommClient();
  if (engine.IsLauncherConnected() && client != nullptr) {
    const bool launchPending = InstallerMain::WillLaunchOnShutdown();
    (void)client->SendFinished(!launchPending);
    if (succeeded && !launchPending) {
      InstallerTerminateApplication();
      woken = true;
    }
  }
  const std::string* knownInstallPath = InstallerMain::GetInstallPath();
  const bool automatic = (knownInstallPath != nullptr && !knownInstallPath->empty()) ||
                         InstallerMain::IsAutostartInstall();
  if (automatic && !woken) InstallerTerminateApplication();
  return 0;
}
