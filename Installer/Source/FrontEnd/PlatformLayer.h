// The front end's answers to the engine's system questions, the same for the windowed and the headless
// front end: the well-known folders, the system language, whether a folder can take an install, the
// one running instance of a product, and the menus' localised titles. Loading the front-end library
// registers them with the base bridge (Engine/FrontEndPlatformCalls.h).
//
// Paths in the installer's form use '\\'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Engine/BaseFolders.h"
#include "Status/InstallerStatus.h"

// --- Locations of the file operations' target folders.
// A copy of the installer state's install path.
std::string InstallerGetCommonAppDataPath();
std::string InstallerGetUserAppDataPath();
std::string InstallerGetStartMenuPath();
std::string InstallerGetUserStartMenuPath();
// The desktop and the user's documents: InstallerGetDesktopPath, InstallerGetUserDocumentsPath.

// --- Other system answers.
// The name of the user's language from the locale ($LANGUAGE, $LC_ALL, $LC_MESSAGES, $LANG, the first
// that is set): "English" when the locale names no language of the table.
std::string InstallerGetSystemLanguage();
// The language name for one locale text ("de_DE.UTF-8", "pt_BR", "zh_TW"); "English" for any other.
std::string LanguageNameForLocale(const char* locale);

// --- Whether a folder can take an install.
// The examinations of the nearest existing folder: each answers 0 or an error number.
struct VolumeExaminations {
  int (*stat)(const char* folder) = nullptr;
  int (*statfs)(const char* folder, uint64_t* type) = nullptr;
  int (*caseTest)(const char* folder, uint64_t type, bool* caseSensitive) = nullptr;
};
// Replaces the examinations (tests); members left null keep the real ones. An empty record restores
// them all.
void SetVolumeExaminationsForTesting(const VolumeExaminations& examinations);

// Default status for an empty path; code 3 "{CannotInstallInSystemDirectory}" inside "\\System\\" or a
// system tree of this platform (/usr, /etc, /bin, /sbin, /lib*, /boot, /dev, /proc, /sys, /run); code
// 3 "{Error%dOpening%s} ..." naming the nearest existing folder when it cannot be examined (the stat,
// the volume, the case test: "FSPathMakeRef", "FSCatalogGetInfo", "PBHGetVolParmsSync"); code 2
// "{CantInstall%sOnCaseSensitiveVolume}" with the product's name on a volume that tells case apart.
InstallerStatus InstallerCanInstallToPath(const char* path);

// --- The one running instance.
// "(Kestrune Works) {ApplicationName} Installer" expanded through the product data when it holds
// ApplicationName, else "(Kestrune Works) {ProductName} Installer".
std::string InstallerSingleInstanceName();
// The first call claims the name for this user: true when an instance of the same user already serves
// it (it is sent "wakeUp"); false when this process now serves it or the name cannot be had. Every
// later call answers false without looking.
bool InstallerIsAlreadyRunning();
// The process id of the installer found running by InstallerIsAlreadyRunning (0 when none was, or the
// system did not tell).
int32_t InstallerRunningInstancePid();
// What a "wakeUp" from a later instance does: the handler runs on the main run loop (null: nothing).
void SetWakeUpHandler(std::function<void()> handler);
// Forgets the first call and stops serving (tests).
void ResetSingleInstanceForTesting();

// --- Menus.
enum class MenuOutlet {
  kCut,
  kCopy,
  kClose,
  kEdit,
  kHide,
  kHideOthers,
  kMinimize,
  kPaste,
  kQuit,
  kRedo,
  kSelectAll,
  kServices,
  kShowAll,
  kAbout,
  kBringAllToFront,
  kUndo,
  kDelete,
  kPreferences,
  kWindow,
};
struct MenuTitleKey {
  MenuOutlet outlet;
  const char* key;
};
// The menu items and their localisation keys, in the order their titles are set.
const std::vector<MenuTitleKey>& MenuTitleKeys();
// Sets each outlet's title to the localised text of its key (accelerator markers kept), in order.
void LocalizeMenusWith(const std::function<void(MenuOutlet outlet, const std::string& title)>& setTitle);
// Who sets the titles of the application's menus (main thread; null: nobody, as without a window).
void SetMenuTitleSetter(std::function<void(MenuOutlet outlet, const std::string& title)> setter);
// Posts LocalizeMenusWith(the registered setter) to the main run loop; any thread.
void LocalizeMenus();
