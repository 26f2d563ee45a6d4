/*
 * Turns the conflict and uninstall attribute texts of an install's files and folders into small
 * typed records, and answers the questions asked of those records later. Parsing maps a keyword
 * through a fixed table and falls back to a default type when the keyword is unknown, reporting
 * the problem in the returned status. The validation steps then reject combinations of type and
 * message that make no sense for a file or a folder. The remaining functions read the finished
 * records: a verdict for a file that already exists, and the attribute text for the uninstall
 * data. Apart from constants and tables that do not change once built, no state is shared.
 */
#include "Operations/ConflictResolution.h"

#include <map>
#include <mutex>

#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"

const ConflictResolution ConflictResolution::Replace{ConflictResolution::replace, std::string()};
const UninstallInfo UninstallInfo::Normal{UninstallInfo::normal, std::string()};
const UninstallInfo UninstallInfo::Defer{UninstallInfo::defer, std::string()};

namespace {

// Built on the first call and shared by reference afterwards, so callers must not need a copy of
// their own to modify.
const InstallerStatus::Action& GenericErrorAction() {
  static const InstallerStatus::Action action(kActionGenericError, "");
  return action;
}

InstallerStatus Error(const std::string& message, int actionCode) {
  return InstallerStatus(StatusError, message, InstallerStatus::Action(actionCode, ""));
}

// Keyword tables: exact, case-sensitive lookups, built once.
template <typename T>
bool LookUp(const std::map<std::string, T>& table, const std::string& text, T& out) {
  // On a miss out is left untouched; both parsers rely on this, presetting their default type
  // before the call.
  auto found = table.find(text);
  if (found == table.end()) return false;
  out = found->second;
  return true;
}

const std::map<std::string, ConflictResolution::Type>& ConflictKeywords() {
  static const std::map<std::string, ConflictResolution::Type> table = {
      {"warn", ConflictResolution::warn},
      {"already_installed", ConflictResolution::already_installed},
      {"replace", ConflictResolution::replace},
      {"overlay_folders", ConflictResolution::overlay_folders},
  };
  return table;
}

const std::map<std::string, UninstallInfo::Type>& UninstallKeywords() {
  static const std::map<std::string, UninstallInfo::Type> table = {
      {"normal", UninstallInfo::normal},
      {"skip", UninstallInfo::skip},
      {"defer", UninstallInfo::defer},
      {"recursive", UninstallInfo::recursive},
  };
  return table;
}

}  // namespace

InstallerStatus ConflictResolution::Parse(ConflictResolution& out, const char* text) {
  const std::string value = text ? text : "";
  const std::string keyword = GetDelimitedField(value.c_str(), '/', 0);
  // Stored before the keyword is checked, so an error return still changes out:
  // "overwrite/Careful" gives type warn, message "Careful" and an error status.
  out.message = GetDelimitedField(value.c_str(), '/', 1);
  Type type = warn;
  const bool found = LookUp(ConflictKeywords(), keyword, type);
  out.type = type;
  if (found) return InstallerStatus();
  return InstallerStatus(
      StatusError,
      FormatLocalizedString("Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)",
                            value.c_str()),
      GenericErrorAction());
}

InstallerStatus ConflictResolution::ReplaceFile(const ConflictResolution& conflict, const std::string& key,
                                                bool readOnly) {
  // Tested before readOnly, so an existing file that is also read-only is reported as already
  // installed. A message from the attribute takes the place of the built-in text with the product
  // name.
  if (conflict.type == already_installed) {
    if (!conflict.message.empty()) return Error(conflict.message, kActionFileOperation);
    const std::string product = GetInstallerProductData().Expand("{DisplayProductName}");
    return Error(FormatLocalizedString("{%sAlreadyInstalled}", product.c_str()), kActionFileOperation);
  }
  // Parse accepts this keyword for any object, so its use on a file is only caught here.
  if (conflict.type == overlay_folders) {
    return InstallerStatus(
        StatusError,
        FormatLocalizedString(
            "Folder-overlay isn't a valid file conflict resolution strategy. {ContactTechSupport} "
            "(ConflictResolution::ReplaceFile)"),
        GenericErrorAction());
  }
  // Must stay ahead of the replace test: even a file that is to be overwritten without a question
  // gives an error when it is read-only. The custom message is not used in this case.
  if (readOnly) {
    return Error(FormatLocalizedString("{File%sIsReadOnly}", ToNativePath(key).c_str()), kActionFileOperation);
  }
  if (conflict.type == replace) return InstallerStatus();
  // Only warn gets this far. With "warn/Old copy" the warning reads "Old copy"; with plain "warn"
  // it names the file by its native path.
  const std::string message = conflict.message.empty()
                                  ? FormatLocalizedString("{File%sWillBeOverwritten}", ToNativePath(key).c_str())
                                  : conflict.message;
  return InstallerStatus(StatusWarning, message, InstallerStatus::Action());
}

InstallerStatus UninstallInfo::SetUninstallType(UninstallInfo& out, const char* text) {
  // Null is handled as empty text, which matches no keyword and so ends in the error below with
  // type normal.
  const std::string value = text ? text : "";
  Type type = normal;
  const bool found = LookUp(UninstallKeywords(), value, type);
  out.type = type;
  if (found) return InstallerStatus();
  return InstallerStatus(
      StatusError,
      FormatLocalizedString("Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)",
                            value.c_str()),
      GenericErrorAction());
}

InstallerStatus UninstallInfo::ValidateForFolder(const UninstallInfo& info) {
  // A message together with normal, skip or defer is an error; recursive passes with or without
  // one.
  if (!info.optionMessage.empty() && info.type != recursive) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("You can only assign a message (such as \"%s\") to a recursively "
                                                 "uninstalled folder. {ContactTechSupport} "
                                                 "(UninstallInfo::ValidateForFolder)",
                                                 info.optionMessage.c_str()),
                           GenericErrorAction());
  }
  return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFile(const UninstallInfo& info) {
  // Comes before the message test, so a recursive file that also has a message gets the error
  // about recursion, the more basic mistake.
  if (info.type == recursive) {
    return InstallerStatus(
        StatusError,
        FormatLocalizedString(
            "You can only use recursive uninstallation on folders. {ContactTechSupport} (UninstallInfo::ValidateForFile)"),
        GenericErrorAction());
  }
  // Recursive has already been turned away, so any message left here belongs to a type that cannot
  // use it.
  if (!info.optionMessage.empty()) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("You can only assign a message (such as \"%s\") to a recursively "
                                                 "uninstalled folder. {ContactTechSupport} "
                                                 "(UninstallInfo::ValidateForFile)",
                                                 info.optionMessage.c_str()),
                           GenericErrorAction());
  }
  return InstallerStatus();
}

bool UninstallInfo::IsUninstalled(const UninstallInfo& info) { return info.type != skip; }

// Skip gets its text here too, since IsUninstalled is not consulted; leaving skipped objects out
// is up to the caller.
std::string UninstallInfo::GetAttributes(const UninstallInfo& info) {
  if (info.type == skip) return "type=\"skip\"";
  if (info.type == defer) return "type=\"defer\"";
  // Only normal leaves here: it is the default and is written as no attribute at all.
  if (info.type != recursive) return std::string();
  if (info.optionMessage.empty()) return "type=\"recursive\"";
  // The message comes from the file list: escaped, so it can neither close the attribute nor add
  // elements that the uninstaller would act on.
  std::string message = info.optionMessage;
  return FormatString("type=\"recursive\" option_message=\"%s\"", EscapeXml(message).c_str());
}
