/*
 * Asks for the folder to install into, or for an existing game folder, and answers through a
 * callback with the installer's form of the path, or with null on cancel. Both entry points fill
 * state_ and call Open; a newly picked folder then refreshes the path view, layout, free space and
 * validation in turn. Validation decides whether the Install button works, and install and cancel
 * alike end in finishInstallSheet. The application part at the end keeps one shared sheet, so a
 * second question waits until the first is answered.
 */
#include "FrontEnd/InstallPathSheet.h"

#include <glib.h>

#include <cstring>

#include "Engine/FolderValidator.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "FrontEnd/Localize.h"
#include "FrontEnd/WindowedApplication.h"
#include "FrontEnd/WindowedBridge.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/FolderChooser.h"

namespace {

// The layout (top-left origin). The path view's list grows the window; the size lines and the
// buttons keep their distance from the bottom.
constexpr int kMessage[4] = {20, 14, 520, 36};
// The path view spans x 20 to 540, the same edges as the message above it and the outer buttons
// below (430 + 110 = 540).
constexpr int kPathX = 20, kPathY = 54, kPathWidth = 520;
constexpr int kLineHeight = 20;
// Distances of each row's top edge from the window's bottom. The size row ends 76 above the
// bottom, the space row runs from 72 to 52, and the buttons from 42 to 14, so a change to one
// value must keep the rows from overlapping.
constexpr int kSizeFromBottom = 96, kSpaceFromBottom = 72, kButtonsFromBottom = 42;
constexpr int kButtonHeight = 28;

// Applied only to text on its way to the screen. File names may hold bytes that are not UTF-8, so
// state_ keeps the raw path and the folder that is checked and answered stays the one on disk.
std::string Show(const std::string& text) { return Kestrune::UI::MakeValidUtf8(text); }

}  // namespace

// Builds the hidden window once; each question reuses it. The settings' backend, loop and parent
// are borrowed pointers and must outlive the sheet. The controls that follow the bottom edge start
// at y 0 and get their real place from Layout.
InstallPathSheet::InstallPathSheet(Settings settings) : settings_(std::move(settings)) {
  window_ = std::make_unique<Kestrune::UI::Window>(settings_.backend, "", kWidth, kBaseHeight);
  if (settings_.parent != nullptr) {
    window_->SetTransientFor(settings_.parent);
    window_->SetModal(true);
  }
  message_ = window_->AddTextField(kMessage[0], kMessage[1], kMessage[2], kMessage[3], "");
  sizeText_ = window_->AddTextField(20, 0, 220, kLineHeight, "");
  sizeNumber_ = window_->AddTextField(250, 0, 150, kLineHeight, "");
  spaceText_ = window_->AddTextField(20, 0, 220, kLineHeight, "");
  spaceNumber_ = window_->AddTextField(250, 0, 150, kLineHeight, "");
  pathView_ = std::make_shared<PathView>(kPathX, kPathY, kPathWidth, 32, settings_.fileSystem);
  window_->AddControl(pathView_);
  cancel_ = std::make_shared<RolloverImageButton>(20, 0, 110, kButtonHeight);
  select_ = std::make_shared<RolloverImageButton>(250, 0, 150, kButtonHeight);
  install_ = std::make_shared<RolloverImageButton>(430, 0, 110, kButtonHeight);
  for (RolloverImageButton* button : {cancel_.get(), select_.get(), install_.get()}) button->SetClassic(true);
  cancel_->SetKeyEquivalent("\x1b");
  install_->SetKeyEquivalent("\r");
  cancel_->SetAction([this] { clickedInstallSheetCancel(); });
  select_->SetAction([this] { clickedInstallSheetSelectFolder(); });
  install_->SetAction([this] { clickedInstallSheetInstall(); });
  window_->AddControl(cancel_);
  window_->AddControl(select_);
  window_->AddControl(install_);
  // Escape and Return go through PerformClick, so Return does nothing while Install is disabled.
  // The key still counts as handled then, because the comma expression returns true whatever the
  // click did.
  window_->SetKeyHandler([this](const Kestrune::UI::KeyInput& key) {
    if (!open_ || key.control) return false;
    if (key.key == 0x1b) return cancel_->PerformClick(), true;
    if (key.key == '\r') return install_->PerformClick(), true;
    return false;
  });
  // Closing the window counts as Cancel, so the caller still gets its answer. The open_ test keeps
  // a close after the answer from answering again.
  window_->SetCloseHandler([this] {
    if (open_) clickedInstallSheetCancel();
  });
  pathView_->awakeFromNib();
  Layout();
}

InstallPathSheet::~InstallPathSheet() {
  if (modalRunning_ && settings_.loop != nullptr) settings_.loop->AbortModal();
}

// Finds the last place where folderToAppend stands as whole components of path, scanning from the
// end. In "/opt/Game/data" the folder "Game" is found at 5, while "/opt/MyGame" gives npos because
// the match follows a 'y' and not a '/'. An empty folder, or one longer than the path, gives npos
// too, and the size test also keeps the subtraction below from wrapping.
size_t InstallPathSheet::CutPosition(const std::string& path, const std::string& folderToAppend) {
  if (folderToAppend.empty() || folderToAppend.size() > path.size()) return std::string::npos;
  for (size_t at = path.size() - folderToAppend.size() + 1; at-- > 0;) {
    if (path.compare(at, folderToAppend.size(), folderToAppend) != 0) continue;
    const size_t end = at + folderToAppend.size();
    const bool startsComponent = at == 0 || path[at - 1] == '/';
    const bool endsComponent = end == path.size() || path[end] == '/';
    if (startsComponent && endsComponent) return at;
  }
  return std::string::npos;
}

void InstallPathSheet::Layout() {
  // The path view shows every item (the window grew for them); the rest follows the bottom.
  const int items = static_cast<int>(pathView_->Items().size());
  pathView_->SetFrame(kPathX, kPathY, kPathWidth, items * static_cast<int>(PathView::kItemHeight) + 8);
  const int height = window_->Height();
  window_->SetTextFieldFrame(sizeText_, 20, height - kSizeFromBottom, 220, kLineHeight);
  window_->SetTextFieldFrame(sizeNumber_, 250, height - kSizeFromBottom, 150, kLineHeight);
  window_->SetTextFieldFrame(spaceText_, 20, height - kSpaceFromBottom, 220, kLineHeight);
  window_->SetTextFieldFrame(spaceNumber_, 250, height - kSpaceFromBottom, 150, kLineHeight);
  for (RolloverImageButton* button : {cancel_.get(), select_.get(), install_.get()})
    button->SetFrame(button->X(), height - kButtonsFromBottom, button->Width(), kButtonHeight);
}

// Measures at the chosen folder alone, without the appended one. The caller must have set
// state_.chosenPath first.
void InstallPathSheet::ShowSpace() {
  const uint64_t free = settings_.freeSpace ? settings_.freeSpace(state_.chosenPath)
                                            : Kestrune::File::GetFreeSpace(state_.chosenPath.c_str());
  window_->SetText(spaceNumber_, Show(FormatByteSize(free, false)));
  window_->SetText(spaceText_, Show(LocalizedNSString("{MacOS_AvailableDiskSpace}")));
}

// The steps depend on their order: setPath can change the window's height, Layout reads that
// height, and centring needs the final size. state_'s folder, size and requirement must already be
// set by the entry point.
void InstallPathSheet::Open(const std::string& nativePath, bool gameFolder) {
  gameFolder_ = gameFolder;
  state_.chosenPath = nativePath;
  // Over its window the sheet stays within that window's content, its own title bar included: the
  // path shows as many levels as fit.
  if (settings_.parent != nullptr && settings_.parent->IsVisible()) {
    // Negative room passes 0; otherwise one item is allowed plus one for each full kItemHeight of
    // room. The limit is set before setPath, which builds the list.
    const int room = settings_.parent->Height() - settings_.parent->FrameHeight() - kBaseHeight;
    pathView_->SetMaxShownItems(room < 0 ? 0 : static_cast<size_t>(room / static_cast<int>(PathView::kItemHeight)) + 1);
  }
  pathView_->setPath(state_.chosenPath.c_str(), state_.appendedFolder.c_str());
  pathView_->setVisible(true);
  Layout();
  window_->SetText(sizeNumber_, Show(FormatByteSize(state_.installationSize, true)));
  window_->SetText(sizeText_, Show(LocalizedNSString("{MacOS_InstallationSize}")));
  ShowSpace();
  cancel_->SetTitle(Show(StripMnemonic(LocalizeFormat("{Cancel}"))));
  install_->SetTitle(Show(StripMnemonic(gameFolder ? LocalizeFormat("{Select}") : LocalizeFormat("{OK}"))));
  select_->SetTitle(Show(StripMnemonic(LocalizeFormat("{SelectFolder}"))));
  window_->SetTitle(Show(LocalizedNSString("{Installer}")));
  // Set only around this one validation, so a modal question opens with the request to find the
  // game directory even when the proposed folder fails the check.
  firstCheck_ = true;
  validateFolder();
  firstCheck_ = false;
  open_ = true;
  window_->SetFocusedControl(nullptr);
  if (settings_.parent != nullptr && settings_.parent->IsVisible())
    window_->CenterOver(*settings_.parent);
  else
    window_->Center();
  window_->SetVisible(true);
  window_->Present();
}

// Shows the sheet and returns at once; the answer comes later through the callback. The second
// parameter is ignored, and null strings count as empty.
void InstallPathSheet::doPathSheet(const char* path, const char*, const char* folderToAppend, uint64_t size,
                                   int requirement, Callback callback) {
  while (open_) g_main_context_iteration(nullptr, TRUE);  // the window's previous question first
  // Stored only after the wait above, since the earlier question still needs its own callback to
  // be answered.
  callback_ = std::move(callback);
  std::string proposed = path != nullptr ? path : "";
  const std::string append = folderToAppend != nullptr ? folderToAppend : "";
  // A proposal that already holds the folder to append is cut before it, or the folder would
  // appear twice once joined: "/opt/Game" with "Game" becomes "/opt/". Anything after the match
  // goes as well.
  const size_t cut = CutPosition(proposed, append);
  if (cut != std::string::npos) proposed.resize(cut);
  state_.appendedFolder = append;
  state_.installationSize = size;
  state_.folderRequirement = requirement;
  Open(ToNativePath(proposed), false);
}

// Unlike doPathSheet this returns only after the answer, running the modal loop until open_ falls.
// Nothing is appended to the folder here.
void InstallPathSheet::doFindGamePathSheet(const char* path, const char*, Callback callback) {
  while (open_) g_main_context_iteration(nullptr, TRUE);
  callback_ = std::move(callback);
  state_.appendedFolder.clear();
  state_.folderRequirement = 1;
  Open(ToNativePath(path != nullptr ? path : ""), true);
  // Without a loop nothing could wait for the answer, so the question ends at once as cancelled.
  if (settings_.loop == nullptr) {
    finishInstallSheet(nullptr);
    return;
  }
  modalRunning_ = true;
  while (open_) {
    // A closed loop ends the sheet as cancelled.
    if (settings_.loop->RunModal() == Kestrune::UI::kModalResponseAbort && open_) {
      // Cleared before the cancel so that finishInstallSheet does not stop a loop that has already
      // ended.
      modalRunning_ = false;
      clickedInstallSheetCancel();
    }
  }
  modalRunning_ = false;
}

// Checks the chosen and appended folders joined together, then sets the message and the Install
// button. It must run after each change of state_.chosenPath, as the button otherwise reflects the
// previous folder.
void InstallPathSheet::validateFolder() {
  const std::string& chosen = state_.chosenPath;
  const std::string& appended = state_.appendedFolder;
  // Starts as a refusal, so a path that never reaches the validator stays refused. The message for
  // this result is taken from the static lookup, because the validator may not have run. The + 2
  // in the test below leaves room for a separator and the closing null: with a buffer of N, the
  // two parts may total N - 2 characters but not N - 1.
  int result = FolderValidator::kInvalidCharacters;
  FolderValidator validator;
  // Refused, never cut: a folder that does not fit, and a backslash, which the installer's form
  // would turn into a separator.
  if (chosen.find('\\') == std::string::npos && appended.find('\\') == std::string::npos &&
      chosen.size() + appended.size() + 2 <= kJoinedPathBufferSize) {
    char joined[kJoinedPathBufferSize + 2];
    Kestrune::File::JoinPath(joined, sizeof joined, chosen.c_str(), appended.c_str());
    if (strlen(joined) < kJoinedPathBufferSize) {
      result = validator.Validate(joined, state_.installationSize, state_.folderRequirement);
    }
  }
  lastResult_ = result;
  // Affects only the message. While a game folder is sought the request text stays even for an
  // unsuitable folder, and the disabled button alone shows the refusal.
  const bool modal = settings_.modalQuestion ? settings_.modalQuestion() : GetInstallerEngine().IsFindingGameFolder();
  std::string message;
  if (modal && (gameFolder_ || firstCheck_))
    message = LocalizeFormat("{Win32_PleaseFindGameDirectory}");
  else if (result == FolderValidator::kValid)
    message = LocalizeFormat("{Win32_PleaseChooseDirectory}");
  else
    message = result == FolderValidator::kInvalidCharacters ? FolderValidator::GetResultMessage(result)
                                                             : validator.GetMessage();
  window_->SetText(message_, Show(message));
  // Covers mouse, Return and Space together, since a disabled button runs no action.
  install_->setEnabled(result == FolderValidator::kValid);
}

std::string InstallPathSheet::ChooserTitle() {
  // The button that opens it names it, without the ellipsis that says a window follows.
  std::string title = StripMnemonic(LocalizeFormat("{SelectFolder}"));
  // Removes three dots or the single ellipsis character, so "Select folder..." becomes "Select
  // folder". A title that is nothing but an ellipsis is kept, as the length must be greater, not
  // equal.
  for (const char* ellipsis : {"...", "\u2026"}) {
    const size_t length = strlen(ellipsis);
    if (title.size() > length && title.compare(title.size() - length, length, ellipsis) == 0) title.resize(title.size() - length);
  }
  return Show(title);
}

void InstallPathSheet::clickedInstallSheetSelectFolder() {
  if (!open_) return;
  Kestrune::UI::FolderChooserRequest request;
  request.parent = window_.get();
  request.startFolder = state_.chosenPath;
  request.prompt = StripMnemonic(LocalizeFormat("{Choose}"));
  request.title = ChooserTitle();
  request.allowCreate = true;
  std::string folder;
  // The sheet can be answered or closed while the chooser is up, so open_ is tested again
  // afterwards. A cancelled chooser leaves the previous folder and its validation as they were.
  if (!Kestrune::UI::ChooseFolder(*settings_.backend, request, &folder) || !open_) return;
  state_.chosenPath = folder;
  // Read before setPath, which resizes the window for the new number of levels.
  const int height = window_->Height();
  pathView_->setPath(state_.chosenPath.c_str(), state_.appendedFolder.c_str());
  // The open sheet keeps its size for a folder of fewer levels (a mount point shows two): under a
  // window manager a lower sheet kept its old height on screen, its buttons above a blank band that
  // reached past the main window. A deeper folder still grows it, as far as its window leaves room.
  if (window_->Height() < height) window_->SetSize(window_->Width(), height);
  Layout();
  // Grown with the new folder's depth, it stays in the middle of its window.
  if (settings_.parent != nullptr && settings_.parent->IsVisible()) window_->CenterOver(*settings_.parent);
  ShowSpace();
  validateFolder();
}

// Does not validate again; it relies on the button being enabled only for a valid folder. The
// answer ends in a backslash and leaves out the appended folder, which the callback receives as
// its own argument.
void InstallPathSheet::clickedInstallSheetInstall() {
  if (!open_) return;
  std::string path = ToInstallerPath(state_.chosenPath);
  AppendCharIfMissing(path, '\\');
  finishInstallSheet(path.c_str());
}

void InstallPathSheet::clickedInstallSheetCancel() {
  if (!open_) return;
  state_.chosenPath.clear();
  finishInstallSheet(nullptr);
}

// Ends the question for both kinds of sheet. Null means cancelled and is kept apart from an empty
// path by its own flag.
void InstallPathSheet::finishInstallSheet(const char* path) {
  const std::string answer = path != nullptr ? path : "";
  const bool cancelled = path == nullptr;
  // Falls first, so that clicks, keys or a close arriving while the window is hidden are ignored.
  // The waiting loops in both entry points also end on it.
  open_ = false;
  window_->SetVisible(false);
  ReturnFocusBelow(*window_);
  // Only the game-folder sheet runs a modal loop of its own; it is the one ended here.
  if (modalRunning_ && settings_.loop != nullptr) settings_.loop->StopModal();
  pathView_->setVisible(false);
  if (callback_) {
    // Moved out and cleared before the call, so it runs once per question. A callback that opens
    // the sheet again stores a new one in callback_, which clearing afterwards would wipe out.
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    callback(cancelled ? nullptr : answer.c_str(), state_.appendedFolder.c_str(), true);
  }
}

// Reads back a shown text by name; null or an unknown name gives an empty string.
std::string InstallPathSheet::Text(const char* which) const {
  const std::string name = which != nullptr ? which : "";
  if (name == "message") return window_->Text(message_);
  if (name == "size") return window_->Text(sizeNumber_);
  if (name == "sizeText") return window_->Text(sizeText_);
  if (name == "space") return window_->Text(spaceNumber_);
  if (name == "spaceText") return window_->Text(spaceText_);
  return std::string();
}

// --- The sheets as a part of the windowed application.

namespace {

// Main thread only; the registered calls reach the sheet only while the part is attached.
std::unique_ptr<InstallPathSheet> gSheet;

void AttachPathSheets(WindowedApplication& application) {
  InstallPathSheet::Settings settings;
  settings.backend = &application.Backend();
  settings.loop = &application.Loop();
  settings.parent = application.MainWindow();
  gSheet = std::make_unique<InstallPathSheet>(settings);
  WindowedSheets sheets;
  sheets.pathSheet = [](const InstallPathSheetRequest& request, std::function<void()> ended) {
    // The registered calls outlive the sheet. After a detach the request is answered as cancelled
    // and ended still runs, so whoever waits for it goes on.
    if (!gSheet) {
      if (request.check != nullptr) request.check(nullptr, request.folderNameToAppend.c_str(), 1);
      ended();
      return;
    }
    // Copied out of the request, which is only a reference: the answer arrives after this call has
    // returned.
    const InstallPathCheck check = request.check;
    gSheet->doPathSheet(request.currentInstallPath.c_str(), request.productName.c_str(),
                        request.folderNameToAppend.c_str(), request.requiredSpace, request.installLocationRule,
                        [check, ended](const char* path, const char* appended, bool) {
                          // With a check the path goes to it, null included. Without one a chosen
                          // path is written straight to the installer's state, and a cancel leaves
                          // that state untouched.
                          if (check != nullptr)
                            check(path, appended, 1);
                          else if (path != nullptr)
                            GetInstallerState().installPath = path;
                          ended();
                        });
  };
  sheets.findGamePathSheet = [](const std::string& nativePath, const char* productName) {
    if (!gSheet) return;
    gSheet->doFindGamePathSheet(nativePath.c_str(), productName,
                                [](const char* path, const char*, bool) { InstallerSetChosenPath(path); });
  };
  RegisterWindowedSheets(sheets);
}

// An open question is cancelled before the sheet is destroyed, so its callback still runs.
void DetachPathSheets(WindowedApplication&) {
  if (gSheet && gSheet->IsOpen()) gSheet->clickedInstallSheetCancel();
  gSheet.reset();
}

const WindowedPartRegistration kPathSheetsPart(WindowedPart{"install-path sheets", &AttachPathSheets, &DetachPathSheets});

}  // namespace

// Null before the part is attached and after it is detached. gSheet keeps ownership, so the
// pointer must not be held across a detach.
InstallPathSheet* GetWindowedInstallPathSheet() { return gSheet.get(); }
