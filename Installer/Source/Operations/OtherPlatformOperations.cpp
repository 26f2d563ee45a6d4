/*
 * Turns eight file-list tags into operations: the registrations at the end pair a tag with a
 * Create function, Create builds the object and runs the attributes through the class's table, and
 * the setters store the expanded values. What an element does beyond that happens in the setters,
 * Validate or Postflight; Execute returns success or, for InstallDirectX, a status that Validate
 * kept. Elements share state through the install state: register_games_explorer leaves its guid
 * there while the list is parsed, so it must come before its tasks, and add_remove_programs
 * appends its uninstall line there during validation.
 */
#include "Operations/OtherPlatformOperations.h"

#include <cstdio>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerState.h"
#include "Engine/StatusDialogs.h"
#include "Engine/StreamingServices.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/Volumes.h"
#include "Kestrune/Sys/File.h"
#include "Operations/OperationAttributes.h"

namespace {

// Carries the generic error action rather than the one FileOperationError attaches, because a
// missing attribute is a fault of the file list and not of a file or medium on disk.
InstallerStatus MakeValidationError(const std::string& text) {
  return InstallerStatus(StatusError, text, InstallerStatus::Action(kActionGenericError, ""));
}

}  // namespace

// --- add_remove_programs.

const AttributeParser<CreateAddRemoveProgramsEntry>& CreateAddRemoveProgramsEntry::GetAttributeParser() {
  // Built on the first call and kept for the rest of the run, so it does not depend on the order
  // in which static objects of different source files are initialized. The other tables below
  // follow the same pattern.
  static const AttributeParser<CreateAddRemoveProgramsEntry> table{
      {"product", &CreateAddRemoveProgramsEntry::SetProduct},
      {"icon_path", &CreateAddRemoveProgramsEntry::SetIconPath},
      {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetUninstallerPath},
  };
  return table;
}

InstallerStatus CreateAddRemoveProgramsEntry::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<CreateAddRemoveProgramsEntry>(op, attributes);
}

InstallerStatus CreateAddRemoveProgramsEntry::SetProduct(const char* value) {
  // A null value counts as empty text, which Validate then refuses.
  product = GetInstallerProductData().Expand(value != nullptr ? value : "");
  return InstallerStatus();
}
InstallerStatus CreateAddRemoveProgramsEntry::SetIconPath(const char* value) { return SetTextAttribute(iconPath, value); }
InstallerStatus CreateAddRemoveProgramsEntry::SetUninstallerPath(const char* value) {
  return SetTextAttribute(uninstallerPath, value);
}

// Checks the expanded values, so a variable that expands to nothing is refused like an absent
// attribute. The first empty one ends the check: with icon and uninstaller both missing, only the
// icon is reported, and no uninstall line is recorded.
InstallerStatus CreateAddRemoveProgramsEntry::Validate() {
  if (product.empty()) {
    return MakeValidationError(FormatLocalizedString(
        "Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"));
  }
  if (iconPath.empty()) {
    return MakeValidationError(FormatLocalizedString(
        "Path to icon file left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"));
  }
  if (uninstallerPath.empty()) {
    return MakeValidationError(FormatLocalizedString(
        "Path to uninstaller left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"));
  }
  // Escaped in a copy because the name goes into an XML attribute here, while Postflight hands
  // product itself to the front end and needs it as parsed.
  std::string escaped = product;
  // Appended without looking for an equal line, so Validate should run once per element; a second
  // run would record the entry twice.
  GetInstallerState().uninstallEntries.push_back(
      FormatString("<uninstall_add_remove_programs product=\"%s\" />", EscapeXml(escaped).c_str()));
  return InstallerStatus();
}

// Fixed figures, set without looking at the icon or the uninstaller.
InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration() {
  weight = 32768.0f;
  diskSize = 1024;
  return InstallerStatus();
}

// Nothing to do in this phase: the entry is handed to the front end in Postflight.
InstallerStatus CreateAddRemoveProgramsEntry::Execute() { return InstallerStatus(); }

InstallerStatus CreateAddRemoveProgramsEntry::Postflight() {
  PageLocalization& pages = GetPageLocalization();
  // The version is optional: the page texts are asked for it only when they contain it, otherwise
  // an empty version is passed on.
  const std::string version =
      pages.Contains("DisplayedInstallerVersion") ? pages.Expand("{DisplayedInstallerVersion}") : std::string();
  const InstallerState& state = GetInstallerState();
  // The icon lies under the target folder but the uninstaller under the uninstall folder. Both are
  // joined by plain concatenation, so the separator must come from the end of the folder or the
  // start of the attribute: "Game\" and "game.ico" give "Game\game.ico".
  const std::string icon = state.targetPath + iconPath;
  const std::string uninstaller = state.uninstallPath + uninstallerPath;
  return InstallerCreateAddRemoveProgramsEntry(product.c_str(), icon.c_str(), uninstaller.c_str(),
                                               state.targetPath.c_str(), version.c_str());
}

// --- update_add_remove_programs_version.

const AttributeParser<UpdateAddRemoveProgramsVersion>& UpdateAddRemoveProgramsVersion::GetAttributeParser() {
  static const AttributeParser<UpdateAddRemoveProgramsVersion> table{
      {"version", &UpdateAddRemoveProgramsVersion::SetVersion},
      {"product", &UpdateAddRemoveProgramsVersion::SetProduct},
  };
  return table;
}

InstallerStatus UpdateAddRemoveProgramsVersion::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<UpdateAddRemoveProgramsVersion>(op, attributes);
}

InstallerStatus UpdateAddRemoveProgramsVersion::SetVersion(const char* value) { return SetTextAttribute(version, value); }
// Expanded through the file-list variables, whereas add_remove_programs uses the product data, so
// the same text in the list need not give the same product name in both elements.
InstallerStatus UpdateAddRemoveProgramsVersion::SetProduct(const char* value) { return SetTextAttribute(product, value); }
// Neither attribute is required: an empty version or product goes on to Postflight as it is.
InstallerStatus UpdateAddRemoveProgramsVersion::Validate() { return InstallerStatus(); }
InstallerStatus UpdateAddRemoveProgramsVersion::Execute() { return InstallerStatus(); }

InstallerStatus UpdateAddRemoveProgramsVersion::Postflight() {
  return InstallerUpdateAddRemoveProgramsVersion(product.c_str(), version.c_str());
}

// --- register_file_association.

const AttributeParser<RegisterFileAssociation>& RegisterFileAssociation::GetAttributeParser() {
  static const AttributeParser<RegisterFileAssociation> table{
      {"extension", &RegisterFileAssociation::SetExtension},
      {"file_type", &RegisterFileAssociation::SetFileType},
      {"executable", &RegisterFileAssociation::SetExecutable},
      {"icon_index", &RegisterFileAssociation::SetIconIndex},
  };
  return table;
}

InstallerStatus RegisterFileAssociation::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<RegisterFileAssociation>(op, attributes);
}

InstallerStatus RegisterFileAssociation::SetExtension(const char* value) { return SetTextAttribute(extension, value); }
InstallerStatus RegisterFileAssociation::SetFileType(const char* value) { return SetTextAttribute(fileType, value); }
InstallerStatus RegisterFileAssociation::SetExecutable(const char* value) { return SetTextAttribute(executable, value); }
// Kept as text and not read as a number, so the expanded value is stored whatever it contains.
InstallerStatus RegisterFileAssociation::SetIconIndex(const char* value) { return SetTextAttribute(iconIndex, value); }
// Accepts the element even when attributes are missing; their fields then stay empty.
InstallerStatus RegisterFileAssociation::Validate() { return InstallerStatus(); }
InstallerStatus RegisterFileAssociation::Execute() { return InstallerStatus(); }

// --- register_games_explorer.

const AttributeParser<RegisterInGamesExplorer>& RegisterInGamesExplorer::GetAttributeParser() {
  static const AttributeParser<RegisterInGamesExplorer> table{
      {"executable", &RegisterInGamesExplorer::SetExecutable},
      {"guid", &RegisterInGamesExplorer::SetGuid},
  };
  return table;
}

InstallerStatus RegisterInGamesExplorer::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<RegisterInGamesExplorer>(op, attributes);
}

InstallerStatus RegisterInGamesExplorer::SetExecutable(const char* value) { return SetTextAttribute(executable, value); }
InstallerStatus RegisterInGamesExplorer::SetGuid(const char* value) {
  // Written to the shared state and not to a field, because the tasks are separate objects that
  // read it in their constructor. A later guid replaces this one, but tasks already built keep
  // their own copy.
  return SetTextAttribute(GetInstallerState().gamesExplorerGuid, value);
}
InstallerStatus RegisterInGamesExplorer::Validate() { return InstallerStatus(); }
InstallerStatus RegisterInGamesExplorer::Execute() { return InstallerStatus(); }

// --- play_task and support_task.

namespace {

// The file-list variables; a value they leave unchanged goes through the product data, and when that
// gives nothing, through the page texts.
std::string ExpandTaskText(const char* value) {
  // The two tests differ. The variables win when they change the text at all, even to nothing; the
  // product data wins when it returns anything, even the text unchanged. The page texts are
  // therefore asked only after the variables left the text alone and the product data returned an
  // empty string.
  const std::string raw = value != nullptr ? value : "";
  std::string text = GetSymbols().Expand(raw);
  if (text != raw) return text;
  text = GetInstallerProductData().Expand(raw);
  if (!text.empty()) return text;
  return GetPageLocalization().Expand(raw);
}

}  // namespace

// Runs before the task's own attributes are parsed, since CreateOperation constructs the object
// first. The id is a copy, fixed from then on.
GamesExplorerTask::GamesExplorerTask() : catalogueId(GetInstallerState().gamesExplorerGuid) {}

InstallerStatus GamesExplorerTask::SetName(const char* value) {
  name = ExpandTaskText(value);
  return InstallerStatus();
}
InstallerStatus GamesExplorerTask::SetFile(const char* value) {
  file = ExpandTaskText(value);
  return InstallerStatus();
}
// Without the attribute the field stays true. Given one, only a leading number other than 0 keeps
// it so: "1" gives true, while "0" and the word "yes" give false.
InstallerStatus GamesExplorerTask::SetAllUsers(const char* value) { return SetBooleanAttribute(allUsers, value); }
InstallerStatus GamesExplorerTask::Validate() { return InstallerStatus(); }
InstallerStatus GamesExplorerTask::Execute() { return InstallerStatus(); }

const AttributeParser<GamesExplorerPlayTask>& GamesExplorerPlayTask::GetAttributeParser() {
  // The setters for name, file and all_users belong to GamesExplorerTask. They are listed again
  // here because CreateOperation asks the concrete class for its table, and a pointer to a base
  // member converts to one of the derived class.
  static const AttributeParser<GamesExplorerPlayTask> table{
      {"name", &GamesExplorerPlayTask::SetName},
      {"file", &GamesExplorerPlayTask::SetFile},
      {"args", &GamesExplorerPlayTask::SetArguments},
      {"working_dir", &GamesExplorerPlayTask::SetWorkingFolder},
      {"all_users", &GamesExplorerPlayTask::SetAllUsers},
  };
  return table;
}

InstallerStatus GamesExplorerPlayTask::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<GamesExplorerPlayTask>(op, attributes);
}

InstallerStatus GamesExplorerPlayTask::SetArguments(const char* value) { return SetTextAttribute(arguments, value); }
InstallerStatus GamesExplorerPlayTask::SetWorkingFolder(const char* value) {
  return SetTextAttribute(workingFolder, value);
}
// The base class leaves this pure, so the override is needed for CreateOperation to be able to
// construct the class.
InstallerStatus GamesExplorerPlayTask::RegisterTask() { return InstallerStatus(); }

const AttributeParser<GamesExplorerSupportTask>& GamesExplorerSupportTask::GetAttributeParser() {
  // Only the shared attributes: args and working_dir belong to play_task and have no entry here.
  static const AttributeParser<GamesExplorerSupportTask> table{
      {"name", &GamesExplorerSupportTask::SetName},
      {"file", &GamesExplorerSupportTask::SetFile},
      {"all_users", &GamesExplorerSupportTask::SetAllUsers},
  };
  return table;
}

InstallerStatus GamesExplorerSupportTask::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<GamesExplorerSupportTask>(op, attributes);
}

InstallerStatus GamesExplorerSupportTask::RegisterTask() { return InstallerStatus(); }

// --- install_directx.

const AttributeParser<InstallDirectX>& InstallDirectX::GetAttributeParser() {
  static const AttributeParser<InstallDirectX> table{
      {"minimum_version", &InstallDirectX::SetMinimumVersion},
      {"version_string", &InstallDirectX::SetVersionText},
      {"cd_file", &InstallDirectX::SetMediumFile},
      {"cd_name", &InstallDirectX::SetMediumName},
      {"using_cd_title", &InstallDirectX::SetMediumTitle},
  };
  return table;
}

InstallerStatus InstallDirectX::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<InstallDirectX>(op, attributes);
}

InstallerStatus InstallDirectX::SetMinimumVersion(const char* value) {
  std::string text;
  SetTextAttribute(text, value);
  // Both parts are hexadecimal: "10,1C" gives 16 and 28, and "10" alone gives 16 and 0. The comma
  // must follow the first number directly; in "10 ,1C" reading stops at the blank and the low part
  // stays 0.
  unsigned int high = 0;
  unsigned int low = 0;
  // Parts that do not parse stay 0.
  if (std::sscanf(text.c_str(), "%x,%x", &high, &low) < 1) high = 0;
  minimumHigh = high;
  minimumLow = low;
  return InstallerStatus();
}

InstallerStatus InstallDirectX::SetVersionText(const char* value) { return SetTextAttribute(versionText, value); }
InstallerStatus InstallDirectX::SetMediumTitle(const char* value) { return SetTextAttribute(mediumTitle, value); }
InstallerStatus InstallDirectX::SetMediumFile(const char* value) { return SetTextAttribute(mediumFile, value); }
InstallerStatus InstallDirectX::SetMediumName(const char* value) { return SetTextAttribute(mediumName, value); }

InstallerStatus InstallDirectX::Validate() {
  // Only the high part is required: "10,0" passes, while "0,5" is refused just like text that did
  // not parse.
  if (minimumHigh == 0) {
    return MakeValidationError(
        FormatLocalizedString("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"));
  }
  // A streaming install ends here with success: no folder search, no question and no front-end
  // call.
  if (IsStreamingInitialized()) return InstallerStatus();

  // The search goes from the least intrusive step to the most: the source folder, then a volume
  // already present, and InstallerRequestMedium only when no such volume is found. The medium
  // steps need both cd_file and cd_name; the title may be empty.
  bool found = false;
  const char* source = InstallerMain::GetSourcePath();
  // No separator is added, so the source path has to end in one: "Setup\" gives "Setup\DirectX\".
  // Without a source the path is relative.
  const std::string folder = FormatString("%sDirectX\\", source != nullptr ? source : "");
  if (Kestrune::File::IsDirectory(folder.c_str())) {
    found = true;
  } else if (!mediumFile.empty() && !mediumName.empty()) {
    // Only whether a medium is there counts; its root is not used further.
    found = !FindEjectableVolume(mediumTitle.c_str(), mediumFile.c_str()).empty() ||
            !InstallerRequestMedium(mediumTitle.c_str(), mediumFile.c_str(), mediumName.c_str()).empty();
  }
  if (!found) {
    const InstallerStatus question(StatusWarning, FormatLocalizedString("{Folder%sNotFound}", "DirectX"),
                                   InstallerStatus::Action::None());
    const std::string title = FormatLocalizedString("{ConflictWarning}");
    const std::string install = FormatLocalizedString("{Install}");
    const std::string cancel = FormatLocalizedString("{Cancel}");
    // An unattended run goes on without the runtime, as the answer Install does.
    const int answer = ShowStatusMessages(std::vector<InstallerStatus>{question}, title.c_str(), install.c_str(),
                                          cancel.c_str(), 1);
    // Only 1, the answer Install, goes on; any other answer returns the canceled status, with no
    // text of its own.
    if (answer != 1) return InstallerStatus(StatusCanceled, "", InstallerStatus::Action::None());
    // Kept for Execute instead of being returned, so validation sees success and the note comes up
    // in the executing phase. The front end is not called on this path.
    stored.Update(InstallerStatus(StatusInfo,
                                  FormatLocalizedString("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"),
                                  InstallerStatus::Action::None()));
    return InstallerStatus();
  }
  bool restartNeeded = false;
  // The front-end call belongs to validation, not to Execute, so its failure comes back as the
  // result of Validate and is not put into stored.
  const InstallerStatus result = InstallerInstallDirectX(minimumHigh, minimumLow, versionText.c_str(), restartNeeded);
  // Checked before the result is returned, so a restart request counts even when the call failed.
  // The conditions are only ever set to true here, which leaves a request made by an earlier
  // element standing.
  if (restartNeeded) {
    Conditions::Set("PromptForRestart", true);
    Conditions::Set("RestartRequired", true);
  }
  return result;
}

// Still the default success unless the folder was not found and the answer was Install.
InstallerStatus InstallDirectX::Execute() { return stored; }

// --- windows_firewall_add_app.

const AttributeParser<WindowsFirewallAddApp>& WindowsFirewallAddApp::GetAttributeParser() {
  static const AttributeParser<WindowsFirewallAddApp> table{
      {"display_name", &WindowsFirewallAddApp::SetDisplayName},
      {"executable", &WindowsFirewallAddApp::SetExecutable},
  };
  return table;
}

InstallerStatus WindowsFirewallAddApp::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<WindowsFirewallAddApp>(op, attributes);
}

InstallerStatus WindowsFirewallAddApp::SetDisplayName(const char* value) { return SetTextAttribute(displayName, value); }
InstallerStatus WindowsFirewallAddApp::SetExecutable(const char* value) { return SetTextAttribute(executable, value); }

// The executable is checked first, so with both attributes missing only that error is reported.
InstallerStatus WindowsFirewallAddApp::Validate() {
  if (executable.empty()) {
    return MakeValidationError(
        FormatLocalizedString("Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
  }
  if (displayName.empty()) {
    return MakeValidationError(
        FormatLocalizedString("Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
  }
  return InstallerStatus();
}

InstallerStatus WindowsFirewallAddApp::Execute() { return InstallerStatus(); }

namespace {
// These objects register the tags through their constructors during static initialization, and
// nothing refers to them by name. The linker must therefore keep this object file, or the tags
// would stay unregistered. The strings have to match the tags in the file lists exactly.
const FileOperationRegistration registerAddRemovePrograms("add_remove_programs", &CreateAddRemoveProgramsEntry::Create);
const FileOperationRegistration registerUpdateAddRemovePrograms("update_add_remove_programs_version",
                                                                &UpdateAddRemoveProgramsVersion::Create);
const FileOperationRegistration registerFileAssociation("register_file_association", &RegisterFileAssociation::Create);
const FileOperationRegistration registerGamesExplorer("register_games_explorer", &RegisterInGamesExplorer::Create);
const FileOperationRegistration registerPlayTask("play_task", &GamesExplorerPlayTask::Create);
const FileOperationRegistration registerSupportTask("support_task", &GamesExplorerSupportTask::Create);
const FileOperationRegistration registerInstallDirectX("install_directx", &InstallDirectX::Create);
const FileOperationRegistration registerFirewall("windows_firewall_add_app", &WindowsFirewallAddApp::Create);
}  // namespace
