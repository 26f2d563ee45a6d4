// FrontEndBridge: everything the engine asks of the front end (threads, the progress sheet, the sheets
// and questions, a few platform queries), as one interface. The windowed front end and the headless one
// each implement it and install it with SetFrontEndBridge; tests install a scripted one.
//
// Unless a call says otherwise it may be made from any thread. A function posted to the main thread and
// waited for from the main thread itself runs inline. The base class gives the answers of a process
// without a front end: threads and the main run loop are real, sheets answer "cancelled", the progress
// sheet and notifications do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Status/InstallerStatus.h"

using InstallerStatusList = std::vector<InstallerStatus>;

// The check the install-path sheet calls when it closes: (chosen folder or null for cancel, folder name
// to append, 1). Returns whether the folder was accepted.
using InstallPathCheck = bool (*)(const char* folder, const char* folderName, int32_t number);

// What the install-path sheet is opened with.
struct InstallPathSheetRequest {
  std::string currentInstallPath;
  std::string productName;
  std::string folderNameToAppend;
  std::string defaultLocation;  // not used by the sheet
  uint64_t requiredSpace = 0;
  bool desktopShortcut = false;  // not used by the sheet
  int32_t installLocationRule = 0;
  InstallPathCheck check = nullptr;
};

class FrontEndBridge {
 public:
  using ThreadMain = void (*)(uintptr_t argument);
  using MainThreadFunction = int (*)(uintptr_t argument);

  FrontEndBridge() = default;
  virtual ~FrontEndBridge() = default;
  FrontEndBridge(const FrontEndBridge&) = delete;
  FrontEndBridge& operator=(const FrontEndBridge&) = delete;

  // --- Threads.
  // Runs function(argument) on a new detached thread; false when none could be started.
  virtual bool StartThread(ThreadMain function, uintptr_t argument, const char* name);
  // Runs function(argument) on the main thread (the main run loop's), waiting for it when wait is true;
  // inline when called on the main thread with wait. false when it could not be handed over.
  virtual bool CallOnMainThread(MainThreadFunction function, uintptr_t argument, bool wait);
  // Asks the application to end (never waits).
  virtual void QuitApplication();

  // --- Progress sheet.
  // Shows the progress sheet with "{PreparingToInstall}" and the notes page when one is given; waits.
  virtual void ProgressSheetShow(const char* notesPage);
  // Moves the bar (never backwards; a fraction not above 0 is dropped); does not wait.
  virtual void ProgressSheetUpdateBar(float fraction, int32_t number, const char* text);
  // Shows a progress text; does not wait.
  virtual void ProgressSheetSetMessage(const char* text, const char* secondText, int32_t flag);
  // Turns Stop into OK and blocks until OK is pressed.
  virtual void ProgressSheetWaitForOK();
  // Disables the Stop button; does not wait.
  virtual void ProgressSheetDisableStop();
  // Enables the Stop button (the engine thread asks once its run step is done); does not wait: a
  // windowed bridge carries it to the main thread, which alone touches the control.
  virtual void ProgressSheetEnableStop();
  // Shows or hides the main window; does not wait.
  virtual void ToggleMainWindow();

  // --- Sheets and questions.
  // Shows the statuses under the title with one or two buttons and blocks until the sheet closes: 1 for
  // the first button, 2 for the second or a cancelled sheet.
  virtual int ShowErrorSheet(const InstallerStatusList& statuses, const char* title, const char* firstButton,
                             const char* secondButton);
  // Closes an open error sheet with the answer 2 and waits until it has closed.
  virtual void CancelErrorDialog();
  // Opens the install-path sheet; returns at once.
  virtual void DoPathSheet(const InstallPathSheetRequest& request);
  // Asks for the game's folder; empty when the user cancels.
  virtual std::string DoFindGamePathSheet(const char* startPath, const char* productName);
  // Asks for a medium and blocks until it is inserted (its root) or the user cancels ("").
  virtual std::string RequestMedium(const char* volumeName, const char* filePath, const char* displayName);
  // The notification of a finished install.
  virtual void Notify(const char* title, const char* text);
  // true when nobody can start an install from a window (the headless front end): a run that waits for
  // the user would wait for ever.
  virtual bool IsUnattended();

  // --- Platform queries and stubs.
  // An error "{CannotInstallInSystemDirectory}" for a folder (either separator) inside a system folder,
  // an error "{Error%dOpening%s} ..." when its nearest existing folder or that folder's volume cannot be
  // examined, else success. Lookups of existing names ignore letter case in the file layer, so no volume
  // is reported as case-sensitive.
  virtual InstallerStatus CanInstallToPath(const char* folder);
  // true when another instance holds the single-instance lock; otherwise takes it for this process and
  // returns false.
  virtual bool IsAlreadyRunning();
  // Registers the path for deletion when the application ends (DeletePathsRegisteredAtExit).
  virtual InstallerStatus DeleteAtExit(const char* path);
  virtual bool IsUserAdmin();
  virtual std::string GetSystemLanguage();
  virtual std::string GetSystemDirectory();
  // Plays nothing on this platform.
  virtual InstallerStatus PlaySoundFile(const char* relativePath, uint8_t flag, int32_t number);
  // Nothing on this platform.
  virtual void RestartComputer(const char* message);
  // Gives the menus their localised titles once the localisation table is loaded (start-up, on the
  // engine thread): the work is posted to the main thread; nothing without a window.
  virtual void LocalizeMenus();
  // Sets the locale the skin's pictures are read for (start-up, on the engine thread, before the
  // windows load them): the skin keeps it for the main thread's reads; nothing without a skin.
  virtual void SetSkinLocale(const char* code);

  // --- Shortcuts and the facilities of other platforms.
  // The file name of a shortcut called name: the name unchanged on this platform.
  virtual std::string GetShortcutFileName(const char* name);
  // Makes a shortcut at shortcutPath that opens sourcePath (either separator): a symbolic link to the
  // source's absolute path. A folder at the shortcut path: code 2, nothing changed. A file or link there
  // is removed first, never followed. Code 1 "{CreatedShortcut%s}" when made, code 2 when it could not be
  // (an object that appeared there meanwhile included). The tooltip is not used.
  virtual InstallerStatus CreateShortcut(const char* sourcePath, const char* shortcutPath, const char* tooltip);
  // The installed-programs entry, its version and the graphics runtime of another platform: success,
  // no effect; restartNeeded comes back false.
  virtual InstallerStatus CreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                       const char* uninstallerPath, const char* targetFolder,
                                                       const char* displayedVersion);
  virtual InstallerStatus UpdateAddRemoveProgramsVersion(const char* product, const char* version);
  virtual InstallerStatus InstallDirectX(uint32_t minimumHigh, uint32_t minimumLow, const char* versionText,
                                         bool& restartNeeded);
};

// The calls the file operations make, through the bridge in use.
std::string InstallerGetShortcutFileName(const char* name);
InstallerStatus InstallerCreateShortcut(const char* sourcePath, const char* shortcutPath, const char* tooltip);
std::string InstallerRequestMedium(const char* volumeName, const char* filePath, const char* displayName);
InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                      const char* uninstallerPath, const char* targetFolder,
                                                      const char* displayedVersion);
InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const char* product, const char* version);
InstallerStatus InstallerInstallDirectX(uint32_t minimumHigh, uint32_t minimumLow, const char* versionText,
                                        bool& restartNeeded);

// The bridge in use: the base answers until a front end installs its own.
FrontEndBridge& GetFrontEndBridge();
// Installs a bridge (not owned; it must outlive its use); null restores the base answers. Returns the
// one installed before.
FrontEndBridge* SetFrontEndBridge(FrontEndBridge* bridge);

// Deletes the paths registered with DeleteAtExit, in the order of registration: first every one that is
// a file (a link counts as a file: the link goes, never what it points to), then every one that is an
// empty folder. Forgets the list.
void DeletePathsRegisteredAtExit();
// The file whose lock marks the running instance: "kestrune-installer.lock" in $XDG_RUNTIME_DIR, else
// "kestrune-installer-<uid>.lock" in the temporary folder. A non-empty path replaces it (tests).
void SetSingleInstanceLockPathForTesting(const char* path);
// Releases this process's single-instance lock (tests).
void ReleaseSingleInstanceLockForTesting();
