/*
 * Turns a create_shortcut element into a link to a path below the source, install or uninstall
 * folder. The setters store the attributes and Validate rejects missing or unsuitable names before
 * the engine's later phases use them. ConflictCheck and Postflight each rebuild the same two paths
 * with BuildPaths, so nothing computed is carried from one phase to the other. ConflictCheck
 * registers the shortcut's file with the conflict manager, and Postflight asks that manager
 * whether the link is still to be made. The two must therefore derive the same path and use the
 * same pass number.
 */
#include "Operations/ShortcutOperation.h"

#include <map>

#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Sys/Path.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationAttributes.h"
#include "Operations/RelativeNames.h"

namespace {

// The text after the last separator once trailing separators are gone.
std::string SourceFileName(std::string path) {
  // Without this step a source such as "Game\Data\" would give an empty name; stripped first, it
  // gives "Data". The parameter is taken by value, so the caller's path keeps its separators.
  StripTrailingSeparators(path);
  return Kestrune::File::FindFileName(path.c_str());
}

}  // namespace

const AttributeParser<CreateShortcut>& CreateShortcut::GetAttributeParser() {
  static const AttributeParser<CreateShortcut> table{
      {"origin", &CreateShortcut::SetOrigin},
      {"path", &CreateShortcut::SetPath},
      {"shortcut_name", &CreateShortcut::SetShortcutName},
      {"tooltip", &CreateShortcut::SetTooltip},
      {"is_desktop_shortcut", &CreateShortcut::SetDesktopShortcut},
      {"conflict", &CreateShortcut::SetConflict},
      {"uninstall", &CreateShortcut::SetUninstall},
      {"optional", &CreateShortcut::SetOptional},
  };
  return table;
}

InstallerStatus CreateShortcut::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<CreateShortcut>(op, attributes);
}

InstallerStatus CreateShortcut::SetOrigin(const char* value) {
  // Built on first use (the static's guard makes that once), released at exit.
  static const std::map<std::string, int32_t> origins{
      {"source", kOriginSource}, {"user", kOriginUser}, {"uninstall", kOriginUninstall}};
  // A null value becomes empty text, which is not in the map, so it takes the error path like a
  // misspelled origin.
  const std::string text = value != nullptr ? value : "";
  const auto found = origins.find(text);
  if (found == origins.end()) {
    return InstallerStatus(
        StatusError,
        FormatLocalizedString("Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)",
                              text.c_str()),
        InstallerStatus::Action(kActionGenericError, ""));
  }
  origin = found->second;
  return InstallerStatus();
}

InstallerStatus CreateShortcut::SetPath(const char* value) { return SetTextAttribute(path, value); }
InstallerStatus CreateShortcut::SetShortcutName(const char* value) { return SetTextAttribute(shortcutName, value); }
InstallerStatus CreateShortcut::SetTooltip(const char* value) { return SetTextAttribute(tooltip, value); }
InstallerStatus CreateShortcut::SetDesktopShortcut(const char* value) {
  return SetBooleanAttribute(desktopShortcut, value);
}
InstallerStatus CreateShortcut::SetOptional(const char* value) { return SetBooleanAttribute(optional, value); }
InstallerStatus CreateShortcut::SetConflict(const char* value) { return SetConflictAttribute(conflict, value); }
InstallerStatus CreateShortcut::SetUninstall(const char* value) { return SetUninstallAttribute(uninstall, value); }

InstallerStatus CreateShortcut::Validate() {
  const InstallerStatus::Action generic(kActionGenericError, "");
  // Each of the two messages names the other attribute, because the one being reported is empty.
  // When both are empty, the source path is reported.
  if (path.empty()) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("Shortcut source path for \"%s\" not specified. {ContactTechSupport} "
                                                 "(CreateShortcut::Validate)",
                                                 ToNativePath(shortcutName).c_str()),
                           generic);
  }
  if (shortcutName.empty()) {
    return InstallerStatus(
        StatusError,
        FormatLocalizedString("Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                              ToNativePath(path).c_str()),
        generic);
  }
  InstallerStatus checked = CheckRelativeName(path, "CreateShortcut::Validate");
  if (checked.IsError()) return checked;
  // Checks the name that InstallerGetShortcutFileName returns, not the raw attribute, because
  // BuildPaths builds the link's path from that result.
  checked = CheckRelativeName(InstallerGetShortcutFileName(shortcutName.c_str()), "CreateShortcut::Validate");
  if (checked.IsError()) return checked;
  return UninstallInfo::ValidateForFile(uninstall);
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration() {
  // Both figures are fixed and depend on neither the source nor the name, so this phase looks up
  // no path.
  weight = 32768.0f;
  diskSize = 2048;
  return InstallerStatus();
}

// Fills source first and shortcut last. On an error the outputs may be partly filled, so callers
// use them only after testing the status.
InstallerStatus CreateShortcut::BuildPaths(std::string& source, std::string& shortcut) const {
  const InstallerState& state = GetInstallerState();
  std::string base;
  switch (origin) {
    case kOriginSource:
      base = state.sourcePath;
      break;
    case kOriginUser:
      base = state.installPath;
      break;
    case kOriginUninstall:
      base = state.uninstallPath;
      break;
    // SetOrigin stores just the three values above; a number from elsewhere would leave the base
    // empty.
    default:
      break;
  }
  InstallerStatus joined = JoinOperationPath(base, path, source);
  if (joined.IsError()) return joined;
  // The shortcut itself may be a link already (the one an earlier install made), which the conflict
  // manager replaces like any file; only the folders on the way must not be links.
  std::string name = InstallerGetShortcutFileName(shortcutName.c_str());
  // Trailing separators go before the split, as otherwise the last part would be empty. For
  // "Menu\Play" the cut is at 4, the folder part is "Menu" and the last part is "Play"; for plain
  // "Play" there is no cut and the folder part is empty.
  StripTrailingSeparators(name);
  const size_t cut = name.find_last_of("\\/");
  const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  // The last part is checked by itself because it does not pass through JoinOperationPath, which
  // sees just the folder part.
  joined = CheckRelativeName(last, "CreateShortcut::BuildPaths");
  if (joined.IsError()) return joined;
  std::string folder;
  joined = JoinOperationPath(state.targetPath, cut == std::string::npos ? std::string() : name.substr(0, cut), folder);
  if (joined.IsError()) return joined;
  // The folder may come back with or without a closing backslash; adding one only if missing
  // avoids a doubled separator.
  shortcut = AppendCharIfMissing(folder, '\\') + last;
  return InstallerStatus();
}

// Makes sure the source is known and then registers the shortcut's path. A failed BuildPaths skips
// both steps, since the two strings cannot be relied on then.
InstallerStatus CreateShortcut::ConflictCheck() {
  InstallerStatus result;
  std::string source;
  std::string shortcut;
  StatusMerge(result, BuildPaths(source, shortcut));
  ConflictManager& manager = ConflictManager::Get();
  const uint32_t pass = GetInstallerState().passNumber;
  if (!result.IsError()) {
    // Asks the conflict manager about this pass instead of looking at the disk; the look at the
    // disk comes in Postflight, when the link is about to be made.
    if (manager.GetObjectType(pass, source) == ConflictManager::typeNothing) {
      StatusMerge(result,
                  InstallerStatus(StatusError,
                                  FormatLocalizedString("{CouldntCreateShortcut%s}", ToNativePath(shortcut).c_str()) +
                                      FormatLocalizedString(" {File%sNotFound}", SourceFileName(source).c_str()),
                                  InstallerStatus::Action(kActionGenericError, "")));
    } else {
      StatusMerge(result, manager.RegisterFile(pass, shortcut, &uninstall, &conflict, optional));
    }
  }
  // For an optional shortcut, warnings as well as errors become StatusOk with no action, and the
  // message is kept. A missing source has then led to no registration here, and Postflight tests
  // for that with IsCreatedFile.
  if (optional && result.code > StatusInfo) {
    // Logged as a plain line; the shortcut is skipped.
    result = InstallerStatus(StatusOk, result.message, InstallerStatus::Action::None());
  }
  return result;
}

InstallerStatus CreateShortcut::Execute() { return InstallerStatus(); }

InstallerStatus CreateShortcut::Postflight() {
  InstallerStatus result;
  std::string source;
  std::string shortcut;
  StatusMerge(result, BuildPaths(source, shortcut));
  if (!result.IsError()) {
    ConflictManager& manager = ConflictManager::Get();
    const uint32_t pass = GetInstallerState().passNumber;
    // An optional shortcut that the manager does not hold as created in this pass is left out
    // silently, which covers one whose source was missing in ConflictCheck.
    if (optional && !manager.IsCreatedFile(pass, shortcut)) return InstallerStatus();
    // When the manager reports the path as changed after this pass, the link is not made here, so
    // this pass does not put its own link over the later state.
    if (manager.IsChangedAfterPass(pass, shortcut)) return InstallerStatus();
    const std::string nativeSource = ToNativePath(source);
    // The disk is asked with the native form of the path, while InstallerCreateShortcut below gets
    // the unconverted strings.
    if (Kestrune::File::GetPathType(nativeSource.c_str()) == 0) {
      return InstallerStatus(StatusWarning,
                             FormatLocalizedString("{CouldntCreateShortcut%s} ", shortcutName.c_str()) +
                                 FormatLocalizedString("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                                       nativeSource.c_str()),
                             InstallerStatus::Action::None());
    }
    StatusMerge(result, InstallerCreateShortcut(source.c_str(), shortcut.c_str(), tooltip.c_str()));
  }
  // Lowers errors from BuildPaths and from the link's creation alike. The action is replaced
  // together with the code, so that a status now reading as a warning does not still carry an
  // error's action; the message stays.
  if (result.code > StatusWarning) {
    result.code = StatusWarning;
    result.action = InstallerStatus::Action(kActionNone, "");
  }
  return result;
}

namespace {
// Constructed during static initialization, which ties the element name to Create without a call
// from other code.
const FileOperationRegistration registerCreateShortcut("create_shortcut", &CreateShortcut::Create);
}  // namespace
