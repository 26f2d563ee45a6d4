/*
 * Carries one install from the first progress text to the hand-over at its end, on a thread of its
 * own. The body marks the engine busy, runs the install with its progress sent to the front end,
 * then either announces success or undoes and explains the failure. Both branches fill the same
 * status list and result text, which decide whether a status dialog, a wait on the progress window
 * or a message log entry closes the run. The busy flag drops just before FinishRun is passed on.
 */
#include "Engine/InstallThread.h"

#include <sys/stat.h>

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallLogCalls.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressRangeStack.h"
#include "Engine/ResultFlows.h"
#include "Engine/RunCalls.h"
#include "Engine/StatusDialogs.h"
#include "Engine/StreamingServices.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Launch.h"
#include "Kestrune/Sys/Time.h"

namespace {

constexpr uint64_t kLowDiskSpace = 41943040;  // 40 MiB

void InstallThreadEntry(uintptr_t) { (void)InstallThreadMain(); }

int PlaySoundTrampoline(uintptr_t argument) { return PlaySoundCallback(reinterpret_cast<SoundRequest*>(argument)); }

// The progress of the install moves the front end's bar.
void ReportToBridge(float value, int32_t flags, const char* text) {
  GetFrontEndBridge().ProgressSheetUpdateBar(value, flags, text);
}

void SetProgressMessage(const std::string& text) {
  GetFrontEndBridge().ProgressSheetSetMessage(text.c_str(), "", 1);
}

// The slash itself is dropped, so "/Repair.exe" gives an empty parent, just as a path without a
// slash does; the launch check refuses both.
std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The size test keeps a lone "/" whole, while "/Games/Foo//" becomes "/Games/Foo".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool IsRepairToolLaunchable(const std::string& nativePath, const std::string& nativeInstallFolder) {
  const std::string folder = WithoutTrailingSlashes(nativeInstallFolder);
  // The path must be longer than the folder by a slash and at least one character, which also
  // keeps the index in the next test in range.
  if (folder.empty() || nativePath.size() <= folder.size() + 1) return false;
  // The slash test stops a sibling with the same beginning: for the folder "/Games/Foo",
  // "/Games/Foobar/Repair.exe" matches ten characters but has "b" where the slash must be.
  if (nativePath.compare(0, folder.size(), folder) != 0 || nativePath[folder.size()] != '/') return false;
  struct stat info;
  // lstat looks at the path itself, so a symbolic link fails the regular file test instead of
  // being judged by its target.
  if (lstat(nativePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IWOTH) != 0) return false;
  const std::string parent = ParentFolder(nativePath);
  // Whoever can write the folder can swap the file in it, so the folder has to pass the same test.
  if (parent.empty() || lstat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IWOTH) != 0) {
    return false;
  }
  return true;
}

bool StartInstallThread() { return GetFrontEndBridge().StartThread(&InstallThreadEntry, 0, "Kestrune Install"); }

int InstallThreadMain() {
  InstallerEngine& engine = GetInstallerEngine();
  InstallerState& state = GetInstallerState();
  FrontEndBridge& bridge = GetFrontEndBridge();
  const bool messageLogMode = InstallerMain::GetOption(InstallerMain::kOptionErrors)[0] != '\0';

  engine.SetBusy(true);
  engine.SetRolledBack(false);
  // This flag is read after the install to tell a stop from a failure; a value left from an
  // earlier run would make a plain stop look failed.
  engine.SetInstallHadErrors(false);
  engine.SetInstallStarted(true);
  const std::string notesPage = engine.GetNotesPage();
  bridge.ProgressSheetShow(notesPage.c_str());
  SetProgressMessage(FormatLocalizedString("{PreparingToInstall}"));
  ClearBitFields();

  // Read once, so that the calls that begin and end the usage report stay paired even if streaming
  // changes state during the install.
  const bool streaming = IsStreamingInitialized();
  const UsageReportCalls reports = GetUsageReportCalls();
  if (streaming && reports.beginInstall != nullptr) reports.beginInstall();

  std::vector<InstallerStatus> statuses;
  GetProgressRangeStack().SetReporter(&ReportToBridge);
  engine.SetInstallSucceeded(engine.Install(statuses));
  const bool succeeded = engine.GetInstallSucceeded();
  // Has to run before the failure branch, which counts a run as stopped only while this flag is
  // false.
  for (const InstallerStatus& status : statuses) {
    if (status.code == StatusError) engine.SetInstallHadErrors(true);
  }

  if (streaming) {
    if (reports.setOutcome != nullptr) reports.setOutcome(succeeded, engine.IsStopRequested());
    if (reports.endInstall != nullptr) reports.endInstall(Kestrune::Time::GetSeconds());
    GetStreamingServices().SetBackgroundDownloading(false, true);
  }

  const std::string repairPath = FormatString("%s\\Repair.exe", state.installPath.c_str());
  bool repairOffer = false;
  // Somebody watches the window (no launcher, no message log); the headless front end's wait for OK
  // returns at once.
  const bool attended = !engine.IsLauncherConnected() && !messageLogMode;
  bool waitForOK = false;
  std::string resultText;

  if (succeeded) {
    resultText = FormatLocalizedString("{InstalledWithWarnings}");
    bridge.Notify(GetDisplayProductTitle().c_str(), FormatLocalizedString("{InstallSuccessful}").c_str());
    WriteInstallLogFile(engine);
    SetProgressMessage(FormatLocalizedString("{InstallSuccessful}"));
    if (!engine.IsLauncherConnected() && !notesPage.empty() && !messageLogMode) bridge.ProgressSheetWaitForOK();
    else waitForOK = attended && statuses.empty();
  } else {
    const std::string productName = GetInstallerProductData().Expand("{DisplayProductName}");
    // Measured before the undo, which can free the space whose lack made the install fail.
    const InstallerStatus diskSpace = CheckDiskSpace(state.installPath.c_str(), productName.c_str(),
                                                     "{DiskIsTooFullFor%s}", kLowDiskSpace);
    if (diskSpace.code > StatusInfo) {
      statuses.push_back(diskSpace);
      AddInstallLogStatus(diskSpace);
    }
    SetProgressMessage(FormatLocalizedString(streaming ? "{StoppingInstallation}" : "{CleaningUp}"));
    UncreateAllObjects(statuses);
    engine.SetRolledBack(true);
    // A phase that meets an error stops the run too: the run counts as stopped only when nothing
    // failed (the user's, the launcher's or the file list's own stop).
    const bool stopped = engine.IsStopRequested() && !engine.GetInstallHadErrors();
    if (!stopped) {
      // The request goes over to the callback once the call is accepted; only a refused call
      // leaves it here to be deleted.
      SoundRequest* request = new SoundRequest{"Audio\\InstallFailed.wav", 1, 40};
      if (!bridge.CallOnMainThread(&PlaySoundTrampoline, reinterpret_cast<uintptr_t>(request), true)) delete request;
    }
    resultText = FormatLocalizedString(streaming || stopped ? "{InstallStopped}" : "{InstallFailed}");
    if (!stopped && !messageLogMode && Kestrune::File::IsFile(ToNativePath(repairPath).c_str()) &&
        IsRepairToolLaunchable(ToNativePath(repairPath), ToNativePath(state.installPath))) {
      // This entry also makes the list non-empty, which brings up the dialog that carries the
      // repair button and rules out the wait on the progress window.
      statuses.push_back(InstallerStatus(StatusInfo, FormatLocalizedString("{ClickRepairButton}"),
                                         InstallerStatus::Action::None()));
      repairOffer = true;
    }
    WriteInstallLogFile(engine);
    // With nothing to list, the progress window says how the run ended; a stop that undid everything
    // says so.
    if (attended && statuses.empty()) {
      SetProgressMessage(stopped ? FormatLocalizedString("{InstallStoppedNothingLeft}") : resultText);
      waitForOK = true;
    }
  }
  // An attended run ends on the progress window's OK, so that its last text is read.
  if (waitForOK) bridge.ProgressSheetWaitForOK();

  const std::string ok = FormatLocalizedString("{OK}");
  if (!statuses.empty()) {
    const std::string repairButton = FormatLocalizedString("{RepairButton}");
    // Without an offer the second button is null. Answer 2 stands for that second button, here the
    // repair tool.
    const int answer = ShowStatusMessages(statuses, resultText.c_str(), ok.c_str(),
                                          repairOffer ? repairButton.c_str() : nullptr, 1);
    // Checked again just before the launch: the tool must still be ours alone.
    if (repairOffer && answer == 2 && IsRepairToolLaunchable(ToNativePath(repairPath), ToNativePath(state.installPath))) {
      (void)Kestrune::System::LaunchApplication(ToNativePath(repairPath).c_str(), nullptr, nullptr, false);
    }
  } else if (succeeded && messageLogMode) {
    // A successful run in message log mode has no list to show, so its outcome is told by this one
    // status.
    const InstallerStatus success(StatusInfo, FormatLocalizedString("{InstallSuccessful}"), InstallerStatus::Action::None());
    (void)ShowStatus(success, FormatLocalizedString("{Installer}").c_str(), ok.c_str(), nullptr, 1);
  }

  engine.SetBusy(false);
  // When the main thread does not take the call, the end of the run happens on this thread, so it
  // is not lost.
  if (!bridge.CallOnMainThread(&FinishRun, 0, false)) (void)FinishRun(0);
  return 0;
}
