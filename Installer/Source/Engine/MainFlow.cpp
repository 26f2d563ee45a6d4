#include "Engine/MainFlow.h"

#include <atomic>
#include <mutex>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/FolderValidator.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallThread.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainModule.h"
#include "Engine/PatchCompilerCalls.h"
#include "Engine/ResultFlows.h"
#include "Engine/RunCalls.h"
#include "Engine/StatusDialogs.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/InstallerFile.h"
#include "Foundation/Permissions.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Kestrune/Sys/Memory.h"

namespace {

std::atomic<CreateAllObjectsCall> gCreateAllObjects{nullptr};

// A title or button key in the user's language.
std::string Localize(const char* key) { return GetInstallerLocalization().Expand(key); }

void PlayFailureSound() { GetFrontEndBridge().PlaySoundFile("Audio\\InstallFailed.wav", 0, 40); }

int Show(const InstallerStatus& status, const char* title, const char* first, const char* second) {
  const std::string t = Localize(title);
  const std::string a = Localize(first);
  const std::string b = second != nullptr ? Localize(second) : std::string();
  return ShowStatus(status, t.c_str(), a.c_str(), second != nullptr ? b.c_str() : nullptr, 1);
}

int ShowList(const InstallerStatusList& statuses, const char* title, const char* first, const char* second) {
  const std::string t = Localize(title);
  const std::string a = Localize(first);
  const std::string b = second != nullptr ? Localize(second) : std::string();
  return ShowStatusMessages(statuses, t.c_str(), a.c_str(), second != nullptr ? b.c_str() : nullptr, 1);
}

void EndRun(InstallerEngine& engine) {
  FinishRun(0);
  engine.SetBusy(false);
}

// A stop from outside (a stop signal, the launcher) before the install thread: the run ends stopped,
// and the cancelled statuses the stop left in the checks are no failure to show.
bool StoppedFromOutside() {
  InstallerEngine& engine = GetInstallerEngine();
  return engine.IsStopRequested() && engine.WasStoppedFromOutside();
}

// A person's own cancel of a question on the way (the disc request) ends the run without a report.
bool CancelledByThePerson(const InstallerStatus& status) {
  return status.code == StatusCanceled && GetInstallerEngine().WasCancelledByUser();
}

InstallerStatus CancelledAfter(const InstallerStatus& shown) {
  return InstallerStatus(StatusCanceled, std::string(), shown.action);
}

// Brings the notes page out of the installer data; false when the run must end (a cancel).
bool PrepareNotesPage(InstallerEngine& engine) {
  InstallerStatus status;
  status.Update(ExtractFromInstallerData("InstallCD\\Notes\\", true, kInstallerData));
  if (status.code == StatusCanceled) return false;
  if (status.code <= StatusWarning) {
    InstallerStatus ignored;
    std::string page = LocateInstallerDataFile("Notes.html", ignored);
    if (!Kestrune::File::IsFile(page.c_str())) page.clear();
    engine.SetNotesPage(page);
  }
  if (!engine.GetNotesPage().empty()) return true;

  InstallerDataArchive archive;
  status.Update(OpenInstallerDataArchive(archive, kInstallerData, 0));
  if (status.code == StatusCanceled) return false;
  if (status.code > StatusWarning) return true;
  void* block = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive.GetHandle(), "patch.html", &block, &size, 0, 0)) return true;
  const std::string path = GetTemporaryDataFolder() + "patch.html";
  InstallerFile file;
  bool written = !file.Create(path.c_str()).IsError();
  written = written && !file.Overwrite(size, block).IsError();
  written = !file.Close().IsError() && written;
  Kestrune::Memory::FreePlain(block);
  if (written) {
    engine.SetNotesPage(ToNativePath(path));
  } else {
    Kestrune::File::Delete(path.c_str());
  }
  return true;
}

}  // namespace

void SetCreateAllObjectsCall(CreateAllObjectsCall call) { gCreateAllObjects.store(call, std::memory_order_release); }

const std::string& GetInstallerFileListPath() {
  static const std::string path = GetSymbols().Contains("InstallerFileListPath")
                                      ? GetSymbols().Expand("{InstallerFileListPath}")
                                      : std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
  return path;
}

InstallerStatus InstallerEngineLoadFileList() {
  InstallerEngine& engine = GetInstallerEngine();
  if (!engine.IsEmpty()) {
    engine.Clear();
    GetInstallerState().ClearReuseArchives();
  }
  auto report = [](const InstallerStatus& shown) {
    if (!StoppedFromOutside() && !CancelledByThePerson(shown)) {
      PlayFailureSound();
      Show(shown, "{InstallerCouldntInitialize}", "{OK}", nullptr);
    }
    FinishRun(0);
    return CancelledAfter(shown);
  };
  auto reportList = [](const InstallerStatusList& list) {
    if (!StoppedFromOutside()) {
      PlayFailureSound();
      ShowList(list, "{InstallerCouldntInitialize}", "{OK}", nullptr);
    }
    FinishRun(0);
    return InstallerStatus(StatusCanceled, std::string(), InstallerStatus::Action());
  };

  InstallerStatus result;
  const std::string path = LocateInstallerDataFile("InstallerFileList.xml", result);
  if (result.code == StatusCanceled) return report(result);
  // A file list that was found but could not be written into the temporary data folder (a full disk)
  // is that failure, not a file list missing from the archive.
  if (result.IsError() && result.action.code == kActionWriteFailed) return report(result);
  if (!path.empty() && Kestrune::File::IsFile(path.c_str())) {
    result.Update(ParseFileListFromFile(path.c_str(), engine));
  } else {
    InstallerDataArchive archive;
    result.Update(OpenInstallerDataArchive(archive, kMainUIData, 0));
    if (result.IsError()) return report(result);
    result.Update(ParseFileListFromArchive(archive.GetHandle(), GetInstallerFileListPath().c_str(), engine));
  }
  if (result.IsError()) return report(result);

  GetInstallerState().uninstallEntries.clear();
  GetInstallerState().optionalRegistryEntries.clear();
  InstallerStatusList list;
  if (!engine.Validate(list)) return reportList(list);
  if (!engine.CalculateDiskSpaceAndInstallDuration(list)) return reportList(list);
  if (result.code == StatusWarning) list.push_back(result);
  if (!list.empty() && ShowList(list, "{ConflictWarning}", "{Install}", "{Cancel}") == 2) {
    PlayFailureSound();
    engine.SetCancelledByUser(true);
    FinishRun(0);
    return InstallerStatus(StatusCanceled, std::string(), InstallerStatus::Action());
  }
  return result;
}

void InstallerEngineRun(const char* conditions) {
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.IsBusy()) return;
  engine.SetBusy(true);
  engine.SetTransientConditions(conditions != nullptr ? conditions : "");
  if (StoppedFromOutside()) {
    EndRun(engine);
    return;
  }

  if (Conditions::IsSet("OptionsChanged") || !Conditions::IsSet("FileListFirstTimeLoaded")) {
    const InstallerStatus loaded = InstallerEngineLoadFileList();
    if (loaded.IsError()) {
      if (!StoppedFromOutside() && !CancelledByThePerson(loaded)) {
        PlayFailureSound();
        Show(loaded, "{InstallerCouldntInitialize}", "{OK}", nullptr);
      }
      EndRun(engine);
      return;
    }
    Conditions::Set("OptionsChanged", false);
    Conditions::Set("FileListFirstTimeLoaded", true);
  }

  if (InstallerMain::IsAutostartInstall() && InstallerMain::GetInstallPath()->empty()) {
    engine.SetFindingGameFolder(true);
    engine.ShowInstallPathSheet(true);
    engine.SetFindingGameFolder(false);
    if (GetInstallerState().installPath.empty()) {
      // The person's cancel; an unattended run that had no folder to take has said why and failed.
      if (!GetFrontEndBridge().IsUnattended()) engine.SetCancelledByUser(true);
      EndRun(engine);
      return;
    }
  }

  if (Conditions::IsSet("SetInstallPathToBaseReg") && GetInstallerProductData().Contains("BaseInstallRegistryKey")) {
    std::string path =
        GetInstallPathFromRegistryPath(GetInstallerProductData().Expand("{BaseInstallRegistryKey}").c_str(), 4);
    AppendCharIfMissing(path, '\\');
    if (!InstallerEngineFindInstall(path.c_str(), nullptr)) {
      PlayFailureSound();
      EndRun(engine);
      return;
    }
  }

  // The install folder is known now: the log takes its templates and the blocks of earlier runs before
  // the conflict manager creates the install's objects, so this run's block goes above them.
  const std::string logPath = GetInstallLogFileName();
  if (!logPath.empty()) (void)LoadInstallLogTemplates(logPath);

  InstallerStatusList list;
  engine.ConflictCheck(list);
  if (StoppedFromOutside()) {
    EndRun(engine);
    return;
  }
  if (!ContainsErrorStatus(list)) {
    const CreateAllObjectsCall create = gCreateAllObjects.load(std::memory_order_acquire);
    if (create != nullptr) create(list);
  }
  InstallerStatusList errors;
  for (const InstallerStatus& status : list) {
    if (status.IsError()) errors.push_back(status);
  }
  if (!errors.empty()) {
    PlayFailureSound();
    ShowList(errors, "{InstallFailed}", "{OK}", nullptr);
    EndRun(engine);
    return;
  }
  if (!list.empty() && ShowList(list, "{ConflictWarning}", "{Install}", "{Cancel}") != 1) {
    engine.SetCancelledByUser(true);
    EndRun(engine);
    return;
  }

  if (*InstallerMain::GetOption(InstallerMain::kOptionNoPatchNotes) == '\0' && !PrepareNotesPage(engine)) {
    EndRun(engine);
    return;
  }

  // Busy without a break into the install thread, which clears it when it ends: a stop in between
  // found the engine idle with its thread waiting, ended the pass and reset the engine (the install
  // path with it) under the starting install.
  if (!StartInstallThread()) {
    FinishRun(0);
  }
}

bool IsGameFolder(std::string& path) {
  path = ToInstallerPath(path);
  AppendCharIfMissing(path, '\\');
  path = ToNativePath(path);
  if (!Kestrune::File::IsDirectory(path.c_str())) return false;
  const std::string application = FormatString("%s%s", path.c_str(), GetGameApplicationName());
  return Kestrune::File::GetPathType(application.c_str()) != 0;
}

bool InstallerEngineFindInstall(const char* candidate, const char* folderName) {
  const bool findInstall = Conditions::IsSet("FindInstall");
  Conditions::Set("FindInstall", false);
  if (candidate == nullptr) {
    // The install-path sheet's Cancel.
    GetInstallerEngine().SetCancelledByUser(true);
    FinishRun(0);
    return false;
  }
  InstallerEngine& engine = GetInstallerEngine();
  if (StoppedFromOutside()) {
    FinishRun(0);
    return false;
  }
  const std::string productName = GetInstallerProductData().Expand("{DisplayProductName}");
  const InstallerStatus space = CheckDiskSpace(candidate, productName.c_str(),
                                               "{CertainDiskHas%sButNeeds%sToInstall%s}", engine.GetRequiredSpace());
  std::string folder = candidate;
  if (folderName != nullptr) {
    folder += ToInstallerPath(folderName);
    AppendCharIfMissing(folder, '\\');
  }
  InstallerStatus installable = GetFrontEndBridge().CanInstallToPath(folder.c_str());
  if (!installable.IsError()) {
    // A folder given on the command line meets the same places the install-path sheet refuses: the top
    // of the file system and the home folder itself never take a product's files.
    const int place = FolderValidator::CheckPlace(folder.c_str());
    if (place != FolderValidator::kValid) installable = InstallerStatus(FolderValidator::GetResultMessage(place));
  }
  if (!installable.IsError()) {
    // A folder that the run would refuse before it writes anything (another user's, one others may
    // write) is refused now, with the same message.
    const std::string refused = RefusedFolderOnTheWay(ToNativePath(folder));
    if (!refused.empty()) installable = InstallerStatus(FolderValidator::UntrustedFolderMessage(refused));
  }
  if (space.IsError() || installable.IsError()) {
    InstallerStatusList errors;
    if (space.IsError()) errors.push_back(space);
    if (installable.IsError()) errors.push_back(installable);
    if (!StoppedFromOutside()) ShowInstallErrors(errors);
    FinishRun(0);
    return false;
  }
  if (findInstall && IsGameFolder(folder)) {
    StoreGameInstallPath(folder);
    Conditions::Set("OptionsChanged", true);
    GetSymbols().Define("OriginalInstallPath", folder);
  }
  GetInstallerState().installPath = folder;
  InstallerMain::SetAcceptedInstallFolder(folder);
  GetInstallerState().uninstallPath = GetPatchCompilerInstallPath();
  return true;
}

std::string InstallerEngineAskForGameFolder() {
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetFindingGameFolder(true);
  std::string folder;
  for (;;) {
    folder.clear();
    const InstallerStatus question(StatusInfo, FormatLocalizedString("{GameNotFoundBody}"), InstallerStatus::Action());
    if (Show(question, "{GameNotFoundTitle}", "{Cancel}", "{Browse}") == 2) {
      const std::string product = GetInstallerProductData().Expand("{DisplayProductName}");
      folder = GetFrontEndBridge().DoFindGamePathSheet(GetInstallerState().installPath.c_str(), product.c_str());
    }
    if (folder.empty() || IsGameFolder(folder)) break;
  }
  engine.SetFindingGameFolder(false);
  // Cancel on the question or on the find-game sheet is the person's cancel (an unattended run's
  // preset answer is not: nobody chose it, and the game is simply not there).
  const bool answeredByAPerson = !GetFrontEndBridge().IsUnattended() &&
                                 *InstallerMain::GetOption(InstallerMain::kOptionErrors) == '\0';
  if (folder.empty() && answeredByAPerson && !engine.IsStopRequested()) engine.SetCancelledByUser(true);
  return folder;
}
