#include "Engine/MainModule.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Engine/BootstrapData.h"
#include "Engine/BundledLocalization.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/EngineThread.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerCommClient.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainFlow.h"
#include "Engine/PatchArchiveCopies.h"
#include "Engine/PatchCompilerCalls.h"
#include "Engine/ReportEndpointsFile.h"
#include "Engine/SignatureKeyFile.h"
#include "Engine/StatusDialogs.h"
#include "Engine/StreamedDataFolder.h"
#include "Engine/StreamingServices.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/Permissions.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/SymbolTableFiles.h"
#include "Kestrune/Sys/Fatal.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Launch.h"
#include "Kestrune/Sys/Log.h"
#include "Kestrune/Sys/SystemInfo.h"
#include "Kestrune/Sys/Thread.h"
#include "Kestrune/Vekka/SFile/SFile.h"
#include "Platform/Bundle.h"
#include "Platform/Process.h"
#include "Platform/StandardError.h"
#include "Platform/Unfollowed.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace InstallerMain {

namespace {

constexpr const char* kStartupTitle = "Kestrune Updater was unable to start up.";
constexpr uint16_t kDefaultHiddenPort = 9112;
// Two minutes of looks for the program's ".patch" copy, one every half second.
constexpr uint32_t kDefaultMaxLooks = 240;

std::mutex gFolderMutex;
std::string gAcceptedInstallFolder;
std::atomic<ShutdownPause> gPause{nullptr};
std::atomic<uint32_t> gMaxLooks{kDefaultMaxLooks};
bool IsEffectiveUserRoot() { return geteuid() == 0; }
std::atomic<EffectiveUserIsRoot> gIsRoot{&IsEffectiveUserRoot};
std::once_flag gProcessSetUp;

void Pause(uint32_t milliseconds) {
  const ShutdownPause pause = gPause.load(std::memory_order_acquire);
  if (pause != nullptr) {
    pause(milliseconds);
  } else {
    Kestrune::Thread::Sleep(milliseconds);
  }
}

// Adds the installer's own texts (its bundle's table) for every key the localisation table lacks.
void AddOwnTexts() {
  const InstallerStatus bundled = AddBundledLocalization(GetResourcesFolder(), kBundledDefaultLocale);
  if (bundled.code > StatusInfo)
    Kestrune::Log::Printf(0, "Installer.log", "The installer's own texts could not be loaded: %s\n", bundled.message.c_str());
}

// The plain dialog of start-up, shown while the localisation table may be unusable: its fixed title,
// and the installer's own OK (its texts are there first thing), which the sheet shows as the skin's
// OK picture like every other one-button sheet.
void ShowPlain(const InstallerStatus& status) {
  const std::string ok = FormatLocalizedString("{OK}");
  ShowStatus(status, kStartupTitle, ok.empty() || ok == "{OK}" ? "OK" : ok.c_str(), nullptr, 1);
}

void ShowLocalized(const InstallerStatusList& statuses) {
  const std::string title = FormatLocalizedString("{UnableToStartUp}");
  const std::string ok = FormatLocalizedString("{OK}");
  ShowStatusMessages(statuses, title.c_str(), ok.c_str(), nullptr, 1);
}

// Loads one symbol-table file: from the file an option names, else from the bootstrap archive.
InstallerStatus LoadTable(SymbolTable& table, const char* root, bool clear, int optionSlot, const char* fileName,
                          bool optional, ArchiveHandle archive) {
  SymbolTableParser parser(&table, root, clear);
  const char* external = optionSlot >= 0 ? GetOption(optionSlot) : "";
  if (*external != '\0') return parser.LoadXMLFromFile(external);
  return LoadXMLFromInstallerData(parser, archive, fileName, optional);
}

// The list dialog of the product-data loads: which file, then the load's status.
void ShowReadError(const char* fileName, const InstallerStatus& status) {
  ShowLocalized({InstallerStatus(StatusInfo, FormatLocalizedString("{ErrorReading%s}", fileName),
                                 InstallerStatus::Action()),
                 status});
}

// Runs once per process: the crash handler and the log channels.
void SetUpProcess() {
  Kestrune::Debug::InstallCrashHandler();
  Kestrune::Log::Printf(0, "Installer.log", "Installer starting\n");
}

}  // namespace

namespace {
std::mutex gResourcesMutex;
std::string gResourcesFolder;
}  // namespace

std::string GetResourcesFolder() {
  std::lock_guard<std::mutex> lock(gResourcesMutex);
  return gResourcesFolder.empty() ? Kestrune::Platform::GetResourcesFolder() : gResourcesFolder;
}

void SetResourcesFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gResourcesMutex);
  gResourcesFolder = folder;
}

std::string ResourcesFilePath(const std::string& resourcesFolder, const std::string& name) {
  if (resourcesFolder.empty()) return std::string();
  std::string folder = ToNativePath(resourcesFolder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return folder + ToNativePath(name);
}

std::string GetAcceptedInstallFolder() {
  std::lock_guard<std::mutex> lock(gFolderMutex);
  return gAcceptedInstallFolder;
}

void SetAcceptedInstallFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gFolderMutex);
  gAcceptedInstallFolder = folder;
}

void SetShutdownPauseForTesting(ShutdownPause pause, uint32_t maxLooks) {
  gPause.store(pause, std::memory_order_release);
  gMaxLooks.store(maxLooks, std::memory_order_release);
}

void SetEffectiveUserIsRootForTesting(EffectiveUserIsRoot isRoot) {
  gIsRoot.store(isRoot != nullptr ? isRoot : &IsEffectiveUserRoot, std::memory_order_release);
}

uint64_t ReadRequiredSpace(const std::string& text) {
  const char* start = text.c_str();
  while (*start == ' ' || *start == '\t') ++start;
  if (*start == '-') return 0;
  return strtoull(start, nullptr, 0);
}

bool Startup() {
  std::call_once(gProcessSetUp, &SetUpProcess);
  const UsageReportCalls usage = GetUsageReportCalls();
  if (usage.setOutcome != nullptr) usage.setOutcome(false, true);
  if (usage.beginRun != nullptr) usage.beginRun();

  InstallerStatus status;
  // The installer's own texts come first: every message of start-up, also one that ends it before the
  // medium's table is read, is shown in words and not as its keys.
  AddOwnTexts();
  ClearFileCreationMask();
  Kestrune::File::SetWorkingDirectory("/");
  SFileSetBasePath("/");
  GetSymbols().Define("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
  GetSymbols().Define("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");
  // The command line was parsed by the program before the engine thread started; a second parse does
  // nothing.

  char applicationFolder[1024] = "";
  Kestrune::System::GetBundleDirectory(applicationFolder, sizeof applicationFolder);
  SetApplicationPath(applicationFolder);

  // The medium "--path" names (the program refused a path that names none before it started); without
  // it, the installer's own bundle is the medium. A path that names no medium is never replaced by the
  // bundle: nothing is read from a medium nobody named.
  char sourceItem[1024] = "";
  if (*GetOption(kOptionPath) != '\0') {
    SourceMediumQuery query;
    query.path = GetOption(kOptionPath);
    query.folios = GetOption(kOptionFolios);
    const std::vector<std::string> patches = GetPatchList();
    if (!patches.empty()) query.patch = patches.front();
    query.optout = GetOption(kOptionOptOut);
    const SourceMedium medium = FindSourceMedium(query);
    if (!medium.problem.empty()) {
      ShowPlain(InstallerStatus(StatusError, medium.problem,
                                InstallerStatus::Action(kActionFileUnreadable, GetOption(kOptionPath))));
      return false;
    }
    snprintf(sourceItem, sizeof sourceItem, "%s", medium.item.c_str());
  } else {
    Kestrune::System::GetBundlePath(sourceItem, sizeof sourceItem);
  }
  SetSourcePath(MakeInstallerPath(sourceItem).c_str());
  RemoveStaleBootstrapCopies(applicationFolder);
  {
    std::string source = *GetOption(kOptionFolios) != '\0' ? std::string(GetOption(kOptionFolios)) : GetSourcePath();
    source = ToInstallerPath(source);
    AppendCharIfMissing(source, '\\');
    SetSourcePath(source.c_str());
  }

  // The temporary data folder is the user's own: without it nothing can be extracted safely.
  // The message names the folder it was to go in and the reason, as a destination's does.
  if (GetTemporaryDataFolder().empty()) {
    const TemporaryDataFolderProblem problem = GetTemporaryDataFolderProblem();
    ShowPlain(InstallerStatus(
        StatusError,
        FormatLocalizedString("{CouldntCreateFolder%sIn%sBecause%s} {ContactTechSupport} (InstallerMain::Startup)",
                              "Kestrune Installer Temporary Data", problem.folder.c_str(), problem.why.c_str()),
        InstallerStatus::Action(kActionWriteFailed, "")));
    return false;
  }

  // Archives signed with the product's own key verify against the public key in its resources; the
  // usage reports go to the endpoints named there (none by default).
  {
    const InstallerStatus key = LoadSignatureKeyFile(GetResourcesFolder());
    if (key.IsError()) {
      ShowPlain(key);
      return false;
    }
    const InstallerStatus endpoints = LoadReportEndpointsFile(GetResourcesFolder());
    if (endpoints.IsError()) {
      ShowPlain(endpoints);
      return false;
    }
  }

  bool streamingStarted = false;
  {
    std::string source = GetSourcePath();
    AppendCharIfMissing(source, '\\');
    if (Kestrune::File::GetPathType(FormatString("%sInstaller.mfil", source.c_str()).c_str()) == 1) {
      KeepWorstStatus(status, StartStreaming());
      streamingStarted = true;
      if (status.IsError()) {
        ShowPlain(status);
        return false;
      }
    }
  }

  if (*GetOption(kOptionHiddenProcessing) != '\0' && atoi(GetOption(kOptionHiddenProcessing)) != 0) {
    const bool tools = *GetOption(kOptionToolsPatching) != '\0' && atoi(GetOption(kOptionToolsPatching)) != 0;
    const uint16_t port = *GetOption(kOptionHiddenPort) != '\0'
                              ? static_cast<uint16_t>(atoi(GetOption(kOptionHiddenPort)))
                              : kDefaultHiddenPort;
    if (!GetInstallerEngine().OpenCommChannel(true, port, tools)) {
      // Said in words: the address, and why nothing was reached there. An unattended run logs it (and
      // prints it); a hidden window has no sheet to show, so it goes to the standard error.
      const InstallerCommClient* client = GetInstallerEngine().GetCommClient();
      const std::string reason = client != nullptr ? client->ConnectFailure() : std::string();
      const std::string why = "could not reach the launcher at 127.0.0.1:" + std::to_string(port) +
                              (reason.empty() ? std::string() : ": " + reason);
      if (*GetOption(kOptionErrors) != '\0') {
        ShowPlain(InstallerStatus(StatusError, why, InstallerStatus::Action(kActionGenericError, "")));
      } else {
        Kestrune::Platform::PrintStandardError("installer: %s\n", why.c_str());
      }
      GetFrontEndBridge().PlaySoundFile("Audio\\InstallFailed.wav", 0, 0);
      return false;
    }
    SetLauncherChannelOpen();
  }

  InstallerFolioSymbolTable bootstrapSymbols;
  BuildBootstrapSymbols(bootstrapSymbols, sourceItem);
  // An earlier pass's patch archives (a patch chain) are not this one's: each is read afresh, once.
  ForgetPatchArchiveCopies();
  InstallerDataArchive bootstrap;
  std::string bootstrapPath;
  InstallerStatus bootstrapFailure;
  OpenBootstrapData(bootstrap, bootstrapPath, bootstrapSymbols, &bootstrapFailure);
  if (!bootstrap.IsOpen()) {
    // An archive that is there but cannot be read is named with its reason; only none at all is "no patch".
    ShowPlain(bootstrapFailure.IsError()
                  ? bootstrapFailure
                  : InstallerStatus(StatusError, "There is no patch file to apply.",
                                    InstallerStatus::Action(kActionFileUnreadable, bootstrapPath.c_str())));
    return false;
  }
  const ArchiveHandle archive = bootstrap.GetHandle();

  status.Update(LoadTable(GetInstallerLocalization(), "localization", true, kOptionExternalLocalizationXml,
                          "Localization.xml", false, archive));
  // The medium's table replaced the whole table: the installer's own texts again for every key it
  // leaves out (also when it could not be read).
  AddOwnTexts();
  if (status.code > StatusInfo) {
    ShowPlain(InstallerStatus(StatusError, "The file \"Localization.xml\" could not be loaded.",
                              InstallerStatus::Action(kActionGenericError, "")));
    if (status.IsError()) return false;
  }
  status.Update(LoadTable(GetInstallerProductData(), "product_data", true, kOptionExternalProductVariantXml,
                          "ProductVariant.xml", true, archive));
  if (status.code > StatusInfo) {
    ShowReadError("ProductVariant.xml", status);
    if (status.IsError()) return false;
  }
  status.Update(LoadTable(GetInstallerProductData(), "product_data", false, kOptionExternalProductDataXml,
                          "ProductData.xml", false, archive));
  const InstallerStatus productData = status;

  GetInstallerState().installPath = GetDefaultInstallLocation();
  GetInstallerState().uninstallPath = GetPatchCompilerInstallPath();
  {
    // The skin shows the product's locale; an unexpanded key reads as the default locale.
    std::string skinLocale = GetInstallerProductData().Expand("{ProductLocaleCode}");
    if (skinLocale == "<ProductLocaleCode>") skinLocale = "enUS";
    GetFrontEndBridge().SetSkinLocale(skinLocale.c_str());
  }

  if (productData.code > StatusInfo) {
    ShowReadError("ProductData.xml", productData);
    if (productData.IsError()) return false;
  }

  InstallerProductData& product = GetInstallerProductData();
  if (product.Contains("UIRequiredSpace")) {
    const std::string name = product.Expand("{ProductName}");
    const uint64_t required = ReadRequiredSpace(product.Expand("{UIRequiredSpace}"));
    const uint64_t free = Kestrune::File::GetFreeSpace(ToNativePath(GetTemporaryDataFolder()).c_str());
    if (free <= required) {
      char shortfall[1024];
      snprintf(shortfall, sizeof shortfall, "%llu", static_cast<unsigned long long>(required - free));
      ShowLocalized({InstallerStatus(StatusError, FormatLocalizedString("{DiskIsTooFullFor%s}", name.c_str()),
                                     InstallerStatus::Action(kActionDiskSpace, shortfall))});
      return false;
    }
  }

  if (GetFrontEndBridge().IsAlreadyRunning()) {
    GetInstallerEngine().SetLastOutcome(InstallerEngine::RunOutcome::kHandedOver);
    return false;
  }

  if (!streamingStarted) {
    KeepWorstStatus(status, StartStreaming());
    if (status.IsError()) {
      ShowPlain(status);
      return false;
    }
  }

  // A patch archive's data (the window's resources, sounds) comes from the private copy too.
  GetSymbols().Define("InternalArchive", FindPatchArchiveCopy(bootstrapPath));
  if (product.Contains("ProductLocaleCode")) GetSymbols().Define("ProductLocaleCode", product.Expand("{ProductLocaleCode}"));
  if (product.Contains("OriginalInstallPathRegistryKey")) {
    const std::string original =
        GetInstallPathFromRegistryPath(product.Expand("{OriginalInstallPathRegistryKey}").c_str(), 4);
    if (!original.empty()) GetSymbols().Define("OriginalInstallPath", original);
  }
  if (product.Contains("AutostartInstall")) SetAutostartInstall();
  Conditions::SetBuiltIns();

  status.Update(LoadTable(GetPageLocalization(), "localization", true, -1, "PageLocalization.xml", true, archive));
  if (status.code > StatusInfo) {
    ShowLocalized({status});
    if (status.IsError()) return false;
  }
  const bool fromOption = *GetOption(kOptionExternalProductDataXml) != '\0';
  const bool clearPages = !fromOption && GetInstallerState().patchChainMode != 0;
  status.Update(LoadTable(GetPageLocalization(), "product_data", clearPages, kOptionExternalProductDataXml,
                          "ProductData.xml", false, archive));
  if (status.code > StatusInfo) {
    ShowLocalized({status});
    if (status.IsError()) return false;
  }
  Conditions::Set(GetPageLocalization().Expand("{LanguageCode}").c_str(), true);
  Conditions::Set(product.Expand("{ProductLocaleCode}").c_str(), true);
  status.Update(LoadTable(GetPageVisuals(), "metrics", true, -1, "PageVisuals.xml", true, archive));
  if (status.code > StatusInfo) {
    ShowLocalized({status});
    if (status.IsError()) return false;
  }

  if (*GetOption(kOptionOptOut) != '\0') return true;

  status.Update(CompilePatchCommands(archive));
  bootstrap.Close();
  if (status.code == StatusCanceled) return false;
  if (status.code > StatusInfo) {
    ShowLocalized({status});
    if (status.IsError()) return false;
  }

  if (*GetOption(kOptionDestination) != '\0') {
    std::string destination = GetOption(kOptionDestination);
    AppendCharIfMissing(destination, '\\');
    SetInstallPath(destination.c_str());
  }
  GetFrontEndBridge().LocalizeMenus();
  // A streamed install reports its start with the installer's own version.
  if (IsStreamingInitialized() && usage.start != nullptr) usage.start();
  return true;
}

namespace {
// A run that cannot go on and has nobody to wait for: the reason goes to the message log (or the
// sheet) and the progress line (standard output of an unattended run, and the launcher), a connected
// launcher hears the end, and the application ends with the run failed.
void EndRunThatCannotStart(const std::string& reason) {
  const std::string title = FormatLocalizedString("{UnableToStartUp}");
  const std::string ok = FormatLocalizedString("{OK}");
  ShowStatus(InstallerStatus(StatusError, reason, InstallerStatus::Action(kActionGenericError, "")), title.c_str(),
             ok.c_str(), nullptr, 1);
  GetFrontEndBridge().ProgressSheetSetMessage(reason.c_str(), nullptr, 1);
  InstallerEngine& engine = GetInstallerEngine();
  engine.SetLastOutcome(InstallerEngine::RunOutcome::kFailed);
  InstallerCommClient* client = engine.GetCommClient();
  if (client != nullptr && engine.IsLauncherConnected()) (void)client->SendFinished(!WillLaunchOnShutdown());
  InstallerTerminateApplication();
}
}  // namespace

void RunStep() {
  if (*GetOption(kOptionOptOut) != '\0') {
    const InstallerStatus started = GetStreamingServices().StartPatchOnDemand();
    if (started.IsError()) EndRunThatCannotStart("Patch-on-demand cannot start: " + started.message);
    return;
  }
  const std::string installPath = *GetInstallPath();
  if (!installPath.empty()) {
    // A folder that the checks refuse ends the run: nothing is installed into another folder instead.
    if (!InstallerEngineFindInstall(installPath.c_str(), nullptr)) return;
    InstallerEngineRun(GetOption(kOptionConditions));
    return;
  }
  if (IsAutostartInstall()) {
    InstallerEngineRun(GetOption(kOptionConditions));
  } else if (GetFrontEndBridge().IsUnattended()) {
    EndRunThatCannotStart(
        "Nothing to install: this product starts its install from its window, and no install folder was given "
        "(--destination <folder>).");
  }
}

bool IsLaunchPathInsideInstallFolder(const std::string& launchPath, const std::string& installFolder) {
  if (launchPath.empty() || installFolder.empty()) return false;
  char resolvedFolder[PATH_MAX];
  char resolvedPath[PATH_MAX];
  if (realpath(ToNativePath(installFolder).c_str(), resolvedFolder) == nullptr) return false;
  if (realpath(ToNativePath(launchPath).c_str(), resolvedPath) == nullptr) return false;
  std::string folder = resolvedFolder;
  if (folder.back() != '/') folder += '/';
  return strncmp(resolvedPath, folder.c_str(), folder.size()) == 0 && resolvedPath[folder.size()] != '\0';
}

std::string WhyLaunchPathIsRefused(const std::string& launchPath, const std::string& installFolder) {
  namespace P = Kestrune::Platform;
  if (!IsLaunchPathInsideInstallFolder(launchPath, installFolder)) return "it does not lie inside the install folder";
  char resolvedFolder[PATH_MAX];
  char resolvedPath[PATH_MAX];
  if (realpath(ToNativePath(installFolder).c_str(), resolvedFolder) == nullptr ||
      realpath(ToNativePath(launchPath).c_str(), resolvedPath) == nullptr) {
    return "it cannot be resolved";
  }
  std::string program = resolvedPath;
  struct stat info {};
  if (stat(program.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    // A bundle: what runs is its executable.
    const std::string executable = P::FindBundleExecutable(program);
    if (executable.empty() || realpath(executable.c_str(), resolvedPath) == nullptr) return "the bundle holds no program";
    program = resolvedPath;
    if (!IsLaunchPathInsideInstallFolder(program, installFolder)) return "its program does not lie inside the install folder";
  }
  const std::string top = resolvedFolder;
  const unsigned trusted = P::kTrustOwnedByUserOrRoot | P::kTrustNotGroupWritable | P::kTrustNotOthersWritable;
  for (std::string at = program;;) {
    const int fd = P::OpenUnfollowed(AT_FDCWD, at.c_str(), O_PATH, &info);
    if (fd < 0) return at + " is " + P::OpenFailureReason(errno);
    close(fd);
    const std::string why = P::UntrustedReason(info, trusted | (at == program ? P::kTrustRegularFile : P::kTrustFolder));
    if (!why.empty()) return at + " is " + why;
    if (at == top || at == "/") break;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
  return std::string();
}

void Shutdown() {
  Kestrune::Debug::SetErrorChainEnabled(0);
  InstallerState& state = GetInstallerState();
  const bool launchDue = !state.shutdownLaunchPath.empty() && state.relaunchAllowed && WillLaunchOnShutdown();
  if (launchDue && gIsRoot.load(std::memory_order_acquire)()) {
    // The program is the medium's: as root it would run with root's rights, with no question asked.
    // Nothing is started, as with --skippostlaunch, and the run says what it left.
    const std::string path = state.shutdownLaunchPath;
    Kestrune::Platform::PrintStandardError(
        "installer: running as root, the program at quit \"%s\" is not started\n", path.c_str());
    Kestrune::Log::Printf(0, "Installer.log", "Program at quit not launched, the run is root's: %s\n", path.c_str());
  } else if (launchDue) {
    const std::string path = state.shutdownLaunchPath;
    std::string folder = GetAcceptedInstallFolder();
    if (folder.empty()) folder = *GetInstallPath();
    bool launched = false;
    const std::string refused = WhyLaunchPathIsRefused(path, folder);
    if (!refused.empty()) {
      Kestrune::Log::Printf(0, "Installer.log", "Program at quit not launched, %s: %s\n", refused.c_str(), path.c_str());
    } else {
      const uint32_t maxLooks = gMaxLooks.load(std::memory_order_acquire);
      for (uint32_t look = 0; look < maxLooks && Kestrune::System::IsApplicationRunning(state.shutdownLaunchPatchPath.c_str());
           ++look) {
        Pause(500);
      }
      const std::string arguments = GetPassthroughParams();
      launched = Kestrune::System::LaunchApplicationEx(path.c_str(), arguments.c_str(), nullptr, nullptr, false);
    }
    if (!launched) {
      const std::string title = FormatLocalizedString("{UnableToLoadData}");
      const std::string ok = FormatLocalizedString("{OK}");
      ShowStatus(InstallerStatus(StatusError, FormatLocalizedString("{CouldntOpenFile%s}", path.c_str()),
                                 InstallerStatus::Action(kActionGenericError, "")),
                 title.c_str(), ok.c_str(), nullptr, 1);
    }
  }
  SRegFlush();
  // A folder kept for the next start holds what the run could not finish (its commit journal).
  if (!GetTemporaryDataFolder().empty() && !IsTemporaryDataFolderKept()) RemoveTemporaryDataFolderAtExit();
  // A run that ends (not one that is killed) leaves no local copy of a streamed file.
  RemoveStreamedDataFolderAtExit();
  // The final usage report of the run.
  const UsageReportCalls usage = GetUsageReportCalls();
  if (usage.quit != nullptr) usage.quit();
}

namespace {
// The install-path sheet's check of the folder the user chose (null when the sheet was cancelled).
bool CheckChosenInstallFolder(const char* folder, const char* folderName, int32_t) {
  return InstallerEngineFindInstall(folder, folderName);
}
}  // namespace

void InstallEngineRunSteps() {
  InstallerEngine::SetFindInstallCheck(&CheckChosenInstallFolder);
  EngineRunSteps steps;
  steps.startup = &Startup;
  steps.runStep = &RunStep;
  SetEngineRunSteps(steps);
}

}  // namespace InstallerMain
