// The install-path sheets: one window for two questions about folders.
//
// The install-path sheet asks where to install the product: it proposes a folder with the product's
// own folder below it (a path view), shows the installation size and the free space, and offers
// Cancel, Install and Select Folder. It is shown without a modal loop; the answer goes to a callback
// (the chosen folder in the installer's form ending in "\\", or null for Cancel).
//
// The game-folder sheet asks where an installed product lies: the same window with Select in place
// of Install, run in a modal loop until answered.
//
// Install (or Select) is enabled exactly when the folder check accepts the folder the install would
// use. That folder (the chosen one joined with the product's folder) must fit 1,025 bytes and hold no
// backslash (the installer's form would make it a separator); otherwise it is refused as an invalid
// folder.
//
// One question at a time: a sheet asked for while the window is open waits until it has closed.
// Every method runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FrontEnd/ImageButton.h"
#include "FrontEnd/PathView.h"
#include "Platform/UI/GLibRunLoop.h"
#include "Platform/UI/Window.h"

// The process-wide state of the path sheets.
struct PathSheetState {
  std::string chosenPath;     // native while a sheet is open
  std::string appendedFolder; // the product's folder below the chosen one; empty for the game folder
  uint64_t installationSize = 0;
  int folderRequirement = 0;
};

class InstallPathSheet {
 public:
  // (chosen folder in the installer's form or null for Cancel, the appended folder, always true).
  using Callback = std::function<void(const char* path, const char* appendedFolder, bool flag)>;

  struct Settings {
    Kestrune::UI::Backend* backend = nullptr;
    Kestrune::UI::GLibRunLoop* loop = nullptr;  // the main run loop (the game-folder sheet's modal loop)
    // The window the sheet belongs to (the application's main window): the sheet stays above it and
    // takes the application's input while shown. Null: a window of its own.
    Kestrune::UI::Window* parent = nullptr;
    // Whether the engine asks from its own modal flow now; null: the engine's flag.
    std::function<bool()> modalQuestion;
    PathViewFileSystem fileSystem = SystemPathViewFileSystem();
    // The free space of a folder's volume; null: the file layer's.
    std::function<uint64_t(const std::string& path)> freeSpace;
  };

  static constexpr int kWidth = 560;
  static constexpr int kBaseHeight = 220;
  // The largest joined folder the check takes, with its terminator.
  static constexpr size_t kJoinedPathBufferSize = 1025;

  explicit InstallPathSheet(Settings settings);
  ~InstallPathSheet();
  InstallPathSheet(const InstallPathSheet&) = delete;
  InstallPathSheet& operator=(const InstallPathSheet&) = delete;

  // Where the proposed path is cut for the folder to append: the start of its last occurrence as a
  // whole path component (npos: not cut).
  static size_t CutPosition(const std::string& path, const std::string& folderToAppend);

  // doPathSheet:forProduct:appendingToPath:withInstallationSize:folderRequirement:callback:
  void doPathSheet(const char* path, const char* productName, const char* folderToAppend, uint64_t size,
                   int requirement, Callback callback);
  // doFindGamePathSheet:forProduct:callback: returns when the sheet has closed.
  void doFindGamePathSheet(const char* path, const char* productName, Callback callback);
  void validateFolder();
  void clickedInstallSheetSelectFolder();
  // The folder chooser's title: the Select Folder text without its closing ellipsis.
  static std::string ChooserTitle();
  void clickedInstallSheetInstall();
  void clickedInstallSheetCancel();
  void finishInstallSheet(const char* path);

  // --- What it shows (tests, screenshots).
  bool IsOpen() const { return open_; }
  const PathSheetState& State() const { return state_; }
  Kestrune::UI::Window& SheetWindow() { return *window_; }
  PathView& View() { return *pathView_; }
  RolloverImageButton& CancelButton() { return *cancel_; }
  RolloverImageButton& InstallButton() { return *install_; }
  RolloverImageButton& SelectFolderButton() { return *select_; }
  std::string Text(const char* which) const;  // "message", "size", "sizeText", "space", "spaceText"
  int LastCheckResult() const { return lastResult_; }

 private:
  void Open(const std::string& nativePath, bool gameFolder);
  void ShowSpace();
  void Layout();

  Settings settings_;
  PathSheetState state_;
  std::unique_ptr<Kestrune::UI::Window> window_;
  std::shared_ptr<PathView> pathView_;
  std::shared_ptr<RolloverImageButton> cancel_, install_, select_;
  size_t message_ = 0, sizeNumber_ = 0, sizeText_ = 0, spaceNumber_ = 0, spaceText_ = 0;
  Callback callback_;
  bool open_ = false;
  bool gameFolder_ = false;
  bool firstCheck_ = false;
  bool modalRunning_ = false;
  int lastResult_ = 0;
};

// The sheet of the running windowed application (null when it has none). Main thread.
InstallPathSheet* GetWindowedInstallPathSheet();
