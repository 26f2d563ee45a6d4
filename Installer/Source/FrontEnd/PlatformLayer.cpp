/*
 * Answers the engine's platform questions: whether a folder can take the install, whether another
 * installer is running, which language the system uses and what the menus are called. A static
 * object registers these answers with the engine's bridge during static initialisation, so the
 * engine reaches them through function pointers. Work for the user interface is posted to the main
 * run loop, where the handler set at that moment is looked up. Three mutexes guard the shared
 * state: one for the replaceable folder examinations, one for the single instance and one for the
 * two front-end handlers.
 */
#include "FrontEnd/PlatformLayer.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Engine/FrontEndPlatformCalls.h"
#include "Engine/InstallerState.h"
#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/RunLoop.h"
#include "Platform/SingleInstance.h"
#include "Platform/VolumeCase.h"
#include "Shared/SkinHandling/SkinResMng.h"

namespace {

namespace Platform = Kestrune::Platform;

// The four folder getters below share this answer, so a change here moves all of them.
std::string InstallPath() { return GetInstallerState().installPath; }

// --- Languages: the language part of a locale ("pt" of "pt_BR.UTF-8"), with the region where it
// chooses the written form.
struct Language {
  const char* prefix;  // matched against the start of the locale, followed by '_', '.', '@' or its end
  const char* name;
};
// The first match wins, so a prefix with a region must stand before its bare language.
// "zh_TW.UTF-8" matches "zh_TW"; were "zh" listed first, the '_' after it would match too and give
// SimplifiedChinese. "zh_CN" passes both regional entries and ends at "zh".
constexpr Language kLanguages[] = {
    {"zh_TW", "TraditionalChinese"},
    {"zh_HK", "TraditionalChinese"},
    {"zh", "SimplifiedChinese"},
    {"en", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"ru", "Russian"},
    {"pl", "Polish"},
    {"ko", "Korean"},
    {"ja", "Japanese"},
    {"nl", "Dutch"},
    {"sv", "Swedish"},
    {"cs", "Czech"},
    {"tr", "Turkish"},
};

// --- The install-folder examinations.
int RealStat(const char* folder) {
  // Returns 0 or an errno value, the convention the caller relies on for all three examinations.
  // An existing object that is not a folder counts as ENOTDIR.
  struct stat info {};
  if (stat(folder, &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::mutex gExaminationsMutex;
VolumeExaminations gExaminations;

// Works on a copy taken under the lock, so the examinations themselves run without it. Empty
// entries get the system's functions, which lets a test replace just one of the three.
VolumeExaminations Examinations() {
  std::lock_guard<std::mutex> lock(gExaminationsMutex);
  VolumeExaminations result = gExaminations;
  if (result.stat == nullptr) result.stat = &RealStat;
  if (result.statfs == nullptr) result.statfs = &Platform::GetVolumeType;
  if (result.caseTest == nullptr) result.caseTest = &Platform::IsFolderCaseSensitive;
  return result;
}


// The step picks the name at the end of the message, so a report shows which examination failed: 0
// for stat, 1 for statfs, anything else for the case test.
InstallerStatus OpeningError(int error, const std::string& folder, int step) {
  std::string message;
  switch (step) {
    case 0:
      message = FormatLocalizedString(
          "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSPathMakeRef)", error, folder.c_str());
      break;
    case 1:
      message =
          FormatLocalizedString("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSCatalogGetInfo)",
                                error, folder.c_str());
      break;
    default:
      message = FormatLocalizedString(
          "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/PBHGetVolParmsSync)", error,
          folder.c_str());
      break;
  }
  return InstallerStatus(StatusError, message, InstallerStatus::Action::None());
}

// --- The single instance.
std::atomic<bool> gInstanceAsked{false};
// Guards the gInstance pointer and the calls made on it; gInstanceAsked is atomic and is tested
// before this lock is taken.
std::mutex gInstanceMutex;
Platform::SingleInstance* gInstance = nullptr;  // never destroyed: it serves until the process ends
// Guards both handlers below. They are set through one function each and copied out before use.
std::mutex gHandlersMutex;
std::function<void()> gWakeUpHandler;
std::function<void(MenuOutlet, const std::string&)> gMenuTitleSetter;

// Given to the single instance as its callback. The handler is read when the posted task runs, not
// when it is posted, so one set in between still gets the call.
void PostWakeUp() {
  Kestrune::System::PostToMainRunLoop([] {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(gHandlersMutex);
      handler = gWakeUpHandler;
    }
    // Called after the lock is released, so a handler may itself call SetWakeUpHandler without
    // deadlock.
    if (handler) handler();
  });
}

// A key of ours as the localised text, formatted without arguments (a translation holding a
// conversion is not used).
std::string LocalizeKey(const char* key) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  return FormatLocalizedString(key);
#pragma GCC diagnostic pop
}

// The layer's answers for the base bridge.
const struct Registration {
  Registration() {
    FrontEndPlatformCalls calls;
    calls.canInstallToPath = &InstallerCanInstallToPath;
    calls.isAlreadyRunning = &InstallerIsAlreadyRunning;
    calls.getSystemLanguage = &InstallerGetSystemLanguage;
    calls.localizeMenus = &LocalizeMenus;
    calls.setSkinLocale = [](const char* code) { SkinResMng::SetLocale(code); };
    SetFrontEndPlatformCalls(calls);
  }
} kRegistration;

}  // namespace

std::string InstallerGetCommonAppDataPath() { return InstallPath(); }
std::string InstallerGetUserAppDataPath() { return InstallPath(); }
std::string InstallerGetStartMenuPath() { return InstallPath(); }
std::string InstallerGetUserStartMenuPath() { return InstallPath(); }

// The character after the prefix must end the language part: "pt_BR.UTF-8" gives Portuguese, while
// "eng" is not taken for "en" because 'g' follows. Null, "C" and unlisted languages give English.
std::string LanguageNameForLocale(const char* locale) {
  if (locale == nullptr) return "English";
  for (const Language& language : kLanguages) {
    const size_t length = strlen(language.prefix);
    if (strncmp(locale, language.prefix, length) != 0) continue;
    const char next = locale[length];
    if (next == '\0' || next == '_' || next == '.' || next == '@') return language.name;
  }
  return "English";
}

std::string InstallerGetSystemLanguage() {
  // The first variable that is set decides, as for the C library's messages; $LANGUAGE may list
  // several languages separated by ':', of which the first counts.
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    // A variable set to nothing counts as not set, and the next one is tried.
    if (value == nullptr || *value == '\0') continue;
    const std::string first(value, strcspn(value, ":"));
    // "de:en" is cut to "de" and gives German. An unlisted language also ends the search: with
    // LANGUAGE "fi" and LANG "de_DE" the answer is English, not German.
    return LanguageNameForLocale(first.c_str());
  }
  return "English";
}

void SetVolumeExaminationsForTesting(const VolumeExaminations& examinations) {
  std::lock_guard<std::mutex> lock(gExaminationsMutex);
  gExaminations = examinations;
}

// Runs from the cheapest refusal to the volume tests and stops at the first problem. A default
// status means no objection, and a null or empty path gets that too.
InstallerStatus InstallerCanInstallToPath(const char* path) {
  if (path == nullptr || *path == '\0') return InstallerStatus();
  const std::string native = ToNativePath(path);
  if (IsPathInSystemFolder(ToInstallerPath(path).c_str()) || IsInSystemTree(native)) {
    return InstallerStatus(StatusError, FormatLocalizedString("{CannotInstallInSystemDirectory}"),
                           InstallerStatus::Action::None());
  }
  // The install folder may not exist yet, so its nearest existing parent is examined in its place.
  const std::string folder = FindExistingParentFolder(native.c_str());
  const VolumeExaminations examine = Examinations();
  int error = examine.stat(folder.c_str());
  if (error != 0) return OpeningError(error, folder, 0);
  uint64_t type = 0;
  error = examine.statfs(folder.c_str(), &type);
  if (error != 0) return OpeningError(error, folder, 1);
  bool caseSensitive = false;
  // Needs the volume type that the statfs step has just filled in, so these two cannot change
  // places.
  error = examine.caseTest(folder.c_str(), type, &caseSensitive);
  if (error != 0) return OpeningError(error, folder, 2);
  if (caseSensitive) {
    const std::string product = GetInstallerProductData().Expand("{ProductName}");
    // A warning, unlike the errors above, so the caller can tell a case-sensitive volume from a
    // refused folder.
    return InstallerStatus(StatusWarning,
                           FormatLocalizedString("{CantInstall%sOnCaseSensitiveVolume}", product.c_str()),
                           InstallerStatus::Action::None());
  }
  return InstallerStatus();
}

// The socket name is derived from this text, so two installers notice each other only when their
// product data expand to the same one.
std::string InstallerSingleInstanceName() {
  InstallerProductData& product = GetInstallerProductData();
  return product.Contains("ApplicationName") ? product.Expand("(Kestrune Works) {ApplicationName} Installer")
                                             : product.Expand("(Kestrune Works) {ProductName} Installer");
}

bool InstallerIsAlreadyRunning() {
  // Only the first call makes the claim. Later calls return false whatever the first one found, so
  // the caller must keep that first answer.
  if (gInstanceAsked.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (gInstance == nullptr) gInstance = new Platform::SingleInstance();
  const std::string socketName = Platform::SingleInstanceSocketName(InstallerSingleInstanceName());
  // Held by another user, or not to be had: this process goes on as the only instance.
  return gInstance->Acquire(socketName, &PostWakeUp) == Platform::SingleInstance::Claim::kAlreadyRunning;
}

// Gives 0 as long as InstallerIsAlreadyRunning has not created the instance object.
int32_t InstallerRunningInstancePid() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  return gInstance != nullptr ? gInstance->RunningInstancePid() : 0;
}

void SetWakeUpHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(gHandlersMutex);
  gWakeUpHandler = std::move(handler);
}

void ResetSingleInstanceForTesting() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  // The object is released but kept, and the next claim uses it again; clearing the flag is what
  // allows that claim.
  if (gInstance != nullptr) gInstance->Release();
  gInstanceAsked.store(false);
}

const std::vector<MenuTitleKey>& MenuTitleKeys() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::vector<MenuTitleKey> keys = {
      {MenuOutlet::kCut, "{Mac_MenuCut}"},
      {MenuOutlet::kCopy, "{Mac_MenuCopy}"},
      {MenuOutlet::kClose, "{Mac_MenuClose}"},
      {MenuOutlet::kEdit, "{Mac_MenuEdit}"},
      {MenuOutlet::kHide, "{Mac_MenuHideInstaller}"},
      {MenuOutlet::kHideOthers, "{Mac_MenuHideOthers}"},
      {MenuOutlet::kMinimize, "{Mac_MenuMinimize}"},
      {MenuOutlet::kPaste, "{Mac_MenuPaste}"},
      {MenuOutlet::kQuit, "{Mac_MenuQuitInstaller}"},
      {MenuOutlet::kRedo, "{Mac_MenuRedo}"},
      {MenuOutlet::kSelectAll, "{Mac_MenuSelectAll}"},
      {MenuOutlet::kServices, "{Mac_MenuServices}"},
      {MenuOutlet::kShowAll, "{Mac_MenuShowAll}"},
      {MenuOutlet::kAbout, "{Mac_MenuAboutInstaller}"},
      {MenuOutlet::kBringAllToFront, "{Mac_MenuBringAllToFront}"},
      {MenuOutlet::kUndo, "{Mac_MenuUndo}"},
      {MenuOutlet::kDelete, "{Mac_MenuDelete}"},
      {MenuOutlet::kPreferences, "{Mac_MenuPreferences}"},
      {MenuOutlet::kWindow, "{Mac_MenuWindow}"},
  };
  return keys;
}

void LocalizeMenusWith(const std::function<void(MenuOutlet outlet, const std::string& title)>& setTitle) {
  if (!setTitle) return;
  // Titles are looked up anew on each call, so calling again after a change of the localisation
  // table refreshes the menus.
  for (const MenuTitleKey& item : MenuTitleKeys()) setTitle(item.outlet, LocalizeKey(item.key));
}

void SetMenuTitleSetter(std::function<void(MenuOutlet outlet, const std::string& title)> setter) {
  std::lock_guard<std::mutex> lock(gHandlersMutex);
  gMenuTitleSetter = std::move(setter);
}

void LocalizeMenus() {
  // Start-up sends this on the engine thread; menus belong to the main thread.
  Kestrune::System::PostToMainRunLoop([] {
    std::function<void(MenuOutlet, const std::string&)> setter;
    {
      std::lock_guard<std::mutex> lock(gHandlersMutex);
      setter = gMenuTitleSetter;
    }
    // Runs outside the lock, like the wake-up handler; with no setter registered it does nothing.
    LocalizeMenusWith(setter);
  });
}
