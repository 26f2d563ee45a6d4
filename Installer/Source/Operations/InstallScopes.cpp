/*
 * Implements the operations that open and close the install, nonfatal, source and target elements.
 * The path scopes repeat the same work from Validate through Postflight: an opener looks its
 * folder up and writes it into the installer state, where the operations before the closer find
 * it, and the closer empties the field. The nonfatal pair acts only in Execute, with one enter
 * call and one leave call. The install pair works through the install log and the conflict manager
 * instead. The registrations at the end tie each element name to an opening and a closing factory.
 */
#include "Operations/InstallScopes.h"

#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "Engine/BaseFolders.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Operations/ConflictManager.h"
#include "Operations/ConflictResolution.h"
#include "Operations/InstallLog.h"
#include "Operations/OperationAttributes.h"

// --- BeginInstall and FinishInstall.

InstallerStatus BeginInstall::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperationWithoutAttributes<BeginInstall>(op, attributes, "BeginInstall");
}

InstallerStatus BeginInstall::Validate() { return InstallerStatus(); }
InstallerStatus BeginInstall::Execute() { return InstallerStatus(); }

// The order of the tests matters: with both "24xMigrationInstallDM" and "FullInstallDM" set, the
// result is " - 2.4.x Migration Installer". Each suffix starts with its own space and dash because
// FormatInstallLine appends it directly to the product name.
const char* BeginInstall::GetInstallKindText() {
  if (Conditions::IsSet("MigrationInstallDM")) return " - 2.x.x Migration Installer";
  if (Conditions::IsSet("24xMigrationInstallDM")) return " - 2.4.x Migration Installer";
  if (Conditions::IsSet("FullInstallDM")) return " - Full Installer";
  return "";
}

std::string BeginInstall::FormatInstallLine(const char* timeText) {
  const std::string product = GetInstallerProductData().Expand("{DisplayProductName}") + GetInstallKindText();
  const std::string installPath = ToNativePath(GetInstallerState().installPath);
  // The arguments go in as product, folder, time, the order of the three %s. A null time text is
  // replaced by an empty one, since a null pointer for %s is undefined in printf-style formatting.
  return FormatLocalizedString("{Installing%sTo%sOn%s}", product.c_str(), installPath.c_str(),
                               timeText != nullptr ? timeText : "");
}

InstallerStatus BeginInstall::Preflight() {
  char timeText[256] = {0};
  const time_t now = time(nullptr);
  char buffer[64];
  // ctime_r needs at least 26 bytes, which the buffer exceeds. If it fails, timeText stays empty
  // and the line is still logged, without a time.
  if (ctime_r(&now, buffer) != nullptr) {
    // strncpy writes no terminator when the source fills the limit; the zeroed array and the limit
    // of one less than its size keep the text terminated.
    strncpy(timeText, buffer, sizeof timeText - 1);
    // ctime_r ends its text with a newline, as in "Thu Jan  1 00:00:00 1970\n". It is cut off
    // because AddEntry ends the entry itself.
    char* newline = strrchr(timeText, '\n');
    if (newline != nullptr) *newline = '\0';
  }
  InstallLog::Get().AddEntry(FormatInstallLine(timeText));
  return InstallerStatus();
}

InstallerStatus FinishInstall::Create(FileOperation*& op) { return CreateCloser<FinishInstall>(op); }

InstallerStatus FinishInstall::Validate() { return InstallerStatus(); }
InstallerStatus FinishInstall::Execute() { return InstallerStatus(); }

InstallerStatus FinishInstall::ConflictCheck() {
  const std::string name = InstallLog::Get().GetFileName();
  // Without a usable log name there is no file to register, and the install goes on without an
  // error.
  if (name.empty()) return InstallerStatus();
  // Pass 1 is the first pass a pass element opens. The registration is optional, so the conflict
  // manager reports its problems as warnings; only an error is passed on.
  InstallerStatus status =
      ConflictManager::Get().RegisterFile(1, name, &UninstallInfo::Normal, &ConflictResolution::Replace, true);
  if (status.IsError()) return status;
  return InstallerStatus();
}

// The closing text travels as the returned status; unlike the opening line, it is not passed to
// AddEntry here.
InstallerStatus FinishInstall::Postflight() {
  return InstallerStatus(StatusInfo, FormatLocalizedString("{InstallSuccessful}"), InstallerStatus::Action::None());
}

// --- Non-fatal blocks: the depth changes only while the executing phase runs.

InstallerStatus BeginNonfatal::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperationWithoutAttributes<BeginNonfatal>(op, attributes, "BeginNonfatal");
}
InstallerStatus BeginNonfatal::Validate() { return InstallerStatus(); }
InstallerStatus BeginNonfatal::Execute() {
  // Enter and leave move a depth, not a flag: a nonfatal block inside another takes it through 1,
  // 2, 1, 0, so the outer block stays in force after the inner one closes. Each enter therefore
  // needs its leave in EndNonfatal::Execute.
  GetInstallerState().EnterNonfatal();
  return InstallerStatus();
}

InstallerStatus EndNonfatal::Create(FileOperation*& op) { return CreateCloser<EndNonfatal>(op); }
InstallerStatus EndNonfatal::Validate() { return InstallerStatus(); }
InstallerStatus EndNonfatal::Execute() {
  GetInstallerState().LeaveNonfatal();
  return InstallerStatus();
}

// --- Source and target scopes.

int32_t OpenSourceOrTargetPath::LookUpLocation(const char* value) {
  // Built once, on the first call. The string_view keys point at literals, which live as long as
  // the program.
  static const std::map<std::string_view, int32_t> table{
      {"root", kRoot},
      {"user", kUser},
      {"uninstall", kUninstall},
      {"desktop", kDesktop},
      {"start_menu", kStartMenu},
      {"start_menu_user", kStartMenuUser},
      {"my_documents_user", kMyDocumentsUser},
      {"appdata_user", kAppDataUser},
      {"appdata_common", kAppDataCommon},
  };
  // Must come before the lookup, because building a string_view from a null pointer is undefined.
  if (value == nullptr) return kNoLocation;
  auto found = table.find(std::string_view(value));
  return found == table.end() ? kNoLocation : found->second;
}

// Success is told by the return value, not by the text: an empty path is a valid result, as for
// kRoot. For an unknown number, path is left untouched.
bool OpenSourceOrTargetPath::GetLocationPath(int32_t location, std::string& path) {
  const InstallerState& state = GetInstallerState();
  switch (location) {
    case kRoot:
      path.clear();
      return true;
    case kUninstall:
      path = state.uninstallPath;
      return true;
    case kDesktop:
      // The empty path when there is no desktop folder.
      path = InstallerGetDesktopPath();
      return true;
    case kMyDocumentsUser:
      // The user's application data folder; the install folder when there is none.
      path = InstallerGetUserDocumentsPath();
      return true;
    // These five names share the install folder: "start_menu", for example, becomes 5 in
    // LookUpLocation and the install path here.
    case kUser:
    case kStartMenu:
    case kStartMenuUser:
    case kAppDataUser:
    case kAppDataCommon:
      path = state.installPath;
      return true;
    default:
      return false;
  }
}

// Serves both "location" and "destination", so when an element gives both, the one parsed last
// wins. "desktop" stores 4, while "Desktop" is refused and leaves the earlier number in place.
InstallerStatus OpenSourceOrTargetPath::SetLocation(const char* value) {
  // The raw value: location names are not file-list variables.
  const int32_t found = LookUpLocation(value);
  if (found != kNoLocation) {
    location = found;
    return InstallerStatus();
  }
  return InstallerStatus(FormatString("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)",
                                      value != nullptr ? value : ""));
}

// Defined in this source file, so the Create functions that instantiate it have to stay here too.
// op is set before parsing, so the caller holds the object even when an attribute is refused.
template <class T>
InstallerStatus OpenSourceOrTargetPath::CreateScope(FileOperation*& op, FileOperationAttributes attributes) {
  static const AttributeParser<OpenSourceOrTargetPath> table{
      {"location", &OpenSourceOrTargetPath::SetLocation},
      {"destination", &OpenSourceOrTargetPath::SetLocation},
  };
  T* object = new T();
  op = object;
  return table.Parse(object, attributes);
}

InstallerStatus OpenSourceOrTargetPath::Validate() {
  if (location == kNoLocation) {
    return InstallerStatus(
        FormatLocalizedString("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
  }
  // Validation already sets the scope path, so that the operations inside the element find it when
  // their own Validate runs.
  return InternalExecute();
}

InstallerStatus OpenSourceOrTargetPath::InternalExecute() {
  std::string path;
  // Catches a number outside 1 to 9 in the public field. SetScopePath is then not called, and the
  // scope path keeps what it held.
  if (!GetLocationPath(location, path)) {
    return InstallerStatus("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
  }
  SetScopePath(path);
  return InstallerStatus();
}

// Each phase has to set the path anew, because the closer emptied it at the end of the element in
// the phase before.
InstallerStatus OpenSourceOrTargetPath::ConflictCheck() { return InternalExecute(); }
InstallerStatus OpenSourceOrTargetPath::Preflight() { return InternalExecute(); }
InstallerStatus OpenSourceOrTargetPath::Preload() { return InternalExecute(); }
InstallerStatus OpenSourceOrTargetPath::Execute() { return InternalExecute(); }
InstallerStatus OpenSourceOrTargetPath::Postflight() { return InternalExecute(); }

InstallerStatus OpenSourcePath::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateScope<OpenSourcePath>(op, attributes);
}
void OpenSourcePath::SetScopePath(const std::string& path) { GetInstallerState().sourcePath = path; }

InstallerStatus OpenTargetPath::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateScope<OpenTargetPath>(op, attributes);
}
void OpenTargetPath::SetScopePath(const std::string& path) { GetInstallerState().targetPath = path; }

// The other phases of the closer call this method, so whatever is added here runs in all of them.
InstallerStatus CloseSourceOrTargetPath::Validate() {
  ClearScopePath();
  return InstallerStatus();
}
InstallerStatus CloseSourceOrTargetPath::ConflictCheck() { return Validate(); }
InstallerStatus CloseSourceOrTargetPath::Preflight() { return Validate(); }
InstallerStatus CloseSourceOrTargetPath::Preload() { return Validate(); }
InstallerStatus CloseSourceOrTargetPath::Execute() { return Validate(); }
InstallerStatus CloseSourceOrTargetPath::Postflight() { return Validate(); }

InstallerStatus CloseSourcePath::Create(FileOperation*& op) { return CreateCloser<CloseSourcePath>(op); }
void CloseSourcePath::ClearScopePath() { GetInstallerState().sourcePath.clear(); }

InstallerStatus CloseTargetPath::Create(FileOperation*& op) { return CreateCloser<CloseTargetPath>(op); }
void CloseTargetPath::ClearScopePath() { GetInstallerState().targetPath.clear(); }

namespace {
// These objects register the names during static initialisation. "multipass_install" gets the same
// two factories as "install", so a change to either class affects both elements.
const FileOperationRegistration registerInstall("install", &BeginInstall::Create, &FinishInstall::Create);
const FileOperationRegistration registerMultipassInstall("multipass_install", &BeginInstall::Create,
                                                         &FinishInstall::Create);
const FileOperationRegistration registerNonfatal("nonfatal", &BeginNonfatal::Create, &EndNonfatal::Create);
const FileOperationRegistration registerSource("source", &OpenSourcePath::Create, &CloseSourcePath::Create);
const FileOperationRegistration registerTarget("target", &OpenTargetPath::Create, &CloseTargetPath::Create);
}  // namespace
