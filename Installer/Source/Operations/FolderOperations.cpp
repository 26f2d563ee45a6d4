/*
 * Turns folder creation and deletion elements into requests to the conflict manager. The attribute
 * setters fill an operation's fields, Validate checks them, and ConflictCheck joins the path with
 * its root folder and registers the request for the current pass. The manager is therefore asked
 * in the order in which the conflict checks run, and a deletion can depend on what it already
 * knows for that pass. Execute has nothing left to do in either class.
 */
#include "Operations/FolderOperations.h"

#include <map>

#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Operations/ConflictManager.h"
#include "Operations/OperationAttributes.h"

// --- create_folder.

const AttributeParser<CreateFolder>& CreateFolder::GetAttributeParser() {
  static const AttributeParser<CreateFolder> table{
      {"conflict", &CreateFolder::SetConflict},
      {"path", &CreateFolder::SetPath},
      {"uninstall", &CreateFolder::SetUninstall},
      {"option_message", &CreateFolder::SetOptionMessage},
      {"grant_everyone", &CreateFolder::SetGrantEveryone},
  };
  return table;
}

InstallerStatus CreateFolder::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<CreateFolder>(op, attributes);
}

InstallerStatus CreateFolder::SetConflict(const char* value) { return SetConflictAttribute(conflict, value); }
InstallerStatus CreateFolder::SetPath(const char* value) { return SetTextAttribute(path, value); }
InstallerStatus CreateFolder::SetUninstall(const char* value) { return SetUninstallAttribute(uninstall, value); }
InstallerStatus CreateFolder::SetOptionMessage(const char* value) {
  // Stored inside uninstall, so the message reaches the conflict manager together with the other
  // uninstall settings in ConflictCheck.
  return SetTextAttribute(uninstall.optionMessage, value);
}
InstallerStatus CreateFolder::SetGrantEveryone(const char* value) { return SetBooleanAttribute(grantEveryone, value); }

// The path is not tested here, so an empty one is accepted; a path that cannot be joined is
// reported by ConflictCheck.
InstallerStatus CreateFolder::Validate() { return UninstallInfo::ValidateForFolder(uninstall); }

InstallerStatus CreateFolder::ConflictCheck() {
  InstallerState& state = GetInstallerState();
  std::string full;
  InstallerStatus joined = JoinOperationPath(state.targetPath, path, full);
  // Returns before anything is registered, so a path that cannot be joined leaves no request with
  // the manager.
  if (joined.IsError()) return joined;
  return ConflictManager::Get().RegisterFolder(state.passNumber, full, &uninstall, &conflict, false, grantEveryone);
}

InstallerStatus CreateFolder::Preflight() { return InstallerStatus(); }
InstallerStatus CreateFolder::Execute() { return InstallerStatus(); }

// --- delete.

const AttributeParser<DeleteFile>& DeleteFile::GetAttributeParser() {
  static const AttributeParser<DeleteFile> table{
      {"type", &DeleteFile::SetType},
      {"path", &DeleteFile::SetPath},
      {"warning", &DeleteFile::SetWarning},
      {"optional", &DeleteFile::SetOptional},
      {"__use_source_path__", &DeleteFile::SetUseSourcePath},
  };
  return table;
}

InstallerStatus DeleteFile::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<DeleteFile>(op, attributes);
}

InstallerStatus DeleteFile::SetType(const char* value) {
  // Built on first use (the static's guard makes that once), released at exit.
  static const std::map<std::string, int32_t> types{
      {"file", kFile}, {"folder", kFolder}, {"recursive_folder", kRecursiveFolder}};
  // A std::string must not be made from a null pointer. Null becomes the empty text, which is not
  // in the table and so ends in the error below.
  const std::string text = value != nullptr ? value : "";
  // The match is exact: "folder" is found, while "Folder" or "folder " is refused and type keeps
  // its value.
  const auto found = types.find(text);
  if (found == types.end()) {
    return InstallerStatus(
        StatusError, FormatString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", text.c_str()),
        InstallerStatus::Action(kActionGenericError, ""));
  }
  type = found->second;
  return InstallerStatus();
}

InstallerStatus DeleteFile::SetPath(const char* value) { return SetTextAttribute(path, value); }

InstallerStatus DeleteFile::SetWarning(const char* value) {
  std::string text;
  SetTextAttribute(text, value);
  // Only stored here; ConflictCheck starts its result from it, so the text is reported then.
  warning.Update(InstallerStatus(StatusWarning, text, InstallerStatus::Action::None()));
  return InstallerStatus();
}

InstallerStatus DeleteFile::SetOptional(const char* value) { return SetBooleanAttribute(optional, value); }
InstallerStatus DeleteFile::SetUseSourcePath(const char* value) { return SetBooleanAttribute(useSourcePath, value); }

InstallerStatus DeleteFile::Validate() {
  // An empty path names the scope folder itself. A recursive removal of the whole scope folder (which
  // may be the user's desktop or documents folder) is refused: it would take everything in it.
  if (path.empty() && (type == kFile || type == kRecursiveFolder)) {
    return InstallerStatus(FormatLocalizedString("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
  }
  // An empty path with type kFolder gets this far, because ConflictCheck deletes such a folder
  // only when nothing stays in it.
  return InstallerStatus();
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration() {
  weight = 1024.0f;
  // Deleting needs no disk space, so only the weight counts.
  diskSize = 0;
  return InstallerStatus();
}

// Shared by recursive_folder and by a folder found empty. The caller's result comes in by
// reference, already holding the warning, and the outcome is merged into it.
InstallerStatus DeleteFile::DeleteFolderRecursively(InstallerStatus& result, const std::string& full) {
  ConflictManager& manager = ConflictManager::Get();
  const uint32_t pass = GetInstallerState().passNumber;
  // The type is asked for this pass from the manager, not from the disk. If an optional deletion
  // finds no folder there, it ends without a request.
  if (optional && manager.GetObjectType(pass, full) != ConflictManager::typeFolder) {
    result.Update(InstallerStatus());
    return result;
  }
  return StatusMerge(result, manager.DeleteFolder(pass, full));
}

InstallerStatus DeleteFile::ConflictCheck() {
  InstallerStatus result = warning;
  InstallerState& state = GetInstallerState();
  std::string full;
  // The flag changes only the root: the same path is joined with the source folder instead of the
  // target folder.
  InstallerStatus joined = JoinOperationPath(useSourcePath ? state.sourcePath : state.targetPath, path, full);
  if (joined.IsError()) return joined;
  ConflictManager& manager = ConflictManager::Get();
  const uint32_t pass = state.passNumber;
  switch (type) {
    case kFile:
      // An optional deletion is registered only if the manager knows a file at this path; without
      // optional the request goes to the manager whatever stands there.
      if (optional && manager.GetObjectType(pass, full) != ConflictManager::typeFile) {
        result.Update(InstallerStatus());
        return result;
      }
      return StatusMerge(result, manager.DeleteFile(pass, full));
    case kFolder: {
      // Starts as false, so a question that fails without setting it does not count as an empty
      // folder.
      bool empty = false;
      StatusMerge(result, manager.IsFolderEmptyAfterPass(pass, full, empty));
      // A warning must not stop the deletion, because result may already hold the element's own
      // warning; only a worse code does.
      if (result.code <= StatusWarning && empty) {
        // Nothing stays in it: removed like a recursive folder (an empty scope folder included).
        return DeleteFolderRecursively(result, full);
      }
      if (optional) {
        result.Update(InstallerStatus());
        return result;
      }
      // Empty can still be true here only when result is worse than a warning. That status is
      // returned, since the "not empty" error below would not fit.
      if (empty) return result;
      result.Update(InstallerStatus(
          StatusError,
          FormatLocalizedString("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                                ToNativePath(full).c_str()),
          InstallerStatus::Action(kActionReadOnly, "")));
      return result;
    }
    case kRecursiveFolder:
      return DeleteFolderRecursively(result, full);
    // The field is a plain integer, so a value outside the three types is possible; it registers
    // nothing and returns just the warning.
    default:
      return result;
  }
}

InstallerStatus DeleteFile::Execute() { return InstallerStatus(); }

namespace {
// These objects tie the element names to their factories during static initialization, so the
// names must match the elements exactly.
const FileOperationRegistration registerCreateFolder("create_folder", &CreateFolder::Create);
const FileOperationRegistration registerDelete("delete", &DeleteFile::Create);
}  // namespace
