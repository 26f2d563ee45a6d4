/*
 * Implements the operations behind the pass, base and must_exist elements. Passes and base paths
 * work through the shared installer state: OpenPass raises passNumber and the base pair sets and
 * clears basePath, and operations that come later in the list see the new value. MustExist touches
 * no shared state. Its attribute setters and Validate build up one stored status, and
 * ConflictCheck returns that status when the item is missing, so Validate has to run first.
 */
#include "Operations/PassOperations.h"

#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"
#include "Kestrune/Vekka/IO/IOUnit.h"
#include "Kestrune/Vekka/SFile/SFileFiles.h"
#include "Operations/OperationAttributes.h"

// --- Passes.

InstallerStatus OpenPass::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperationWithoutAttributes<OpenPass>(op, attributes, "OpenPass");
}

// Raises the number before anything after the element runs. Starting from 0, the first pass
// element of a phase gives 1 and the second gives 2, while operations ahead of the first element
// see 0.
InstallerStatus OpenPass::NextPass() {
  ++GetInstallerState().passNumber;
  return InstallerStatus();
}

// Validation and the six phases below must all count. If one of them skipped the increment, later
// operations in that phase would use a lower number than in the others, and the working paths
// looked up by pass number would no longer agree between phases.
InstallerStatus OpenPass::Validate() { return NextPass(); }
InstallerStatus OpenPass::CalculateDiskSpaceAndInstallDuration() { return NextPass(); }
InstallerStatus OpenPass::ConflictCheck() { return NextPass(); }
InstallerStatus OpenPass::Preflight() { return NextPass(); }
InstallerStatus OpenPass::Preload() { return NextPass(); }
InstallerStatus OpenPass::Execute() { return NextPass(); }
InstallerStatus OpenPass::Postflight() { return NextPass(); }

// --- Base path: set only while executing (and by Preload, which no phase calls).

const AttributeParser<OpenBasePath>& OpenBasePath::GetAttributeParser() {
  static const AttributeParser<OpenBasePath> table{{"path", &OpenBasePath::SetPath}};
  return table;
}

InstallerStatus OpenBasePath::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<OpenBasePath>(op, attributes);
}

InstallerStatus OpenBasePath::SetPath(const char* value) { return SetTextAttribute(path, value); }
// An element without a path passes here. Execute then stores an empty prefix, which is the same
// state as having no base scope open.
InstallerStatus OpenBasePath::Validate() { return InstallerStatus(); }
InstallerStatus OpenBasePath::Preload() { return Execute(); }
InstallerStatus OpenBasePath::Execute() {
  GetInstallerState().basePath = path;
  return InstallerStatus();
}

InstallerStatus CloseBasePath::Create(FileOperation*& op) { return CreateCloser<CloseBasePath>(op); }
InstallerStatus CloseBasePath::Validate() { return InstallerStatus(); }
InstallerStatus CloseBasePath::Preload() { return Execute(); }
InstallerStatus CloseBasePath::Execute() {
  // Clears the prefix instead of restoring an earlier one. Base scopes do not stack: after an
  // inner scope closes, basePath is empty even if an outer one has not closed yet.
  GetInstallerState().basePath.clear();
  return InstallerStatus();
}

// --- Must-exist checks.

const AttributeParser<MustExist>& MustExist::GetAttributeParser() {
  static const AttributeParser<MustExist> table{
      {"path", &MustExist::SetPath},
      {"type", &MustExist::SetItemType},
      {"error", &MustExist::SetError},
      {"warning", &MustExist::SetWarning},
  };
  return table;
}

InstallerStatus MustExist::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<MustExist>(op, attributes);
}

InstallerStatus MustExist::SetPath(const char* value) { return SetTextAttribute(path, value); }

// A null value is treated as an empty string and refused like any other unknown word. "File" with
// a capital is refused too, and a refused value leaves type unchanged.
InstallerStatus MustExist::SetItemType(const char* value) {
  // The raw value, compared exactly.
  const std::string text = value != nullptr ? value : "";
  if (text == "file") {
    type = kFile;
  } else if (text == "folder") {
    type = kFolder;
  } else {
    return InstallerStatus(FormatLocalizedString(
        "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", text.c_str()));
  }
  return InstallerStatus();
}

// The error built here is stored for ConflictCheck, not reported now. The return value only says
// that the attribute was read, so giving an error text does not fail the parsing of the element.
InstallerStatus MustExist::SetError(const char* value) {
  std::string text;
  SetTextAttribute(text, value);
  status.Update(InstallerStatus(StatusError, text, InstallerStatus::Action(kActionGenericError, "")));
  return InstallerStatus();
}

// Works like SetError but at warning level and with no action attached, so a missing item is
// reported without being an error.
InstallerStatus MustExist::SetWarning(const char* value) {
  std::string text;
  SetTextAttribute(text, value);
  status.Update(InstallerStatus(StatusWarning, text, InstallerStatus::Action::None()));
  return InstallerStatus();
}

InstallerStatus MustExist::Validate() {
  if (path.empty()) {
    return InstallerStatus(FormatLocalizedString("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
  }
  if (type == kNotGiven) {
    return InstallerStatus(FormatLocalizedString("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
  }
  // A status already at warning level or above came from the error or warning attribute, and its
  // text is kept. Without the default made here, a missing item would make ConflictCheck return a
  // success status and its absence would go unnoticed.
  if (status.code < StatusWarning) {
    const std::string native = ToNativePath(path);
    const std::string text = type == kFile ? FormatLocalizedString("{RequiredFile%sMissing}", native.c_str())
                                           : FormatLocalizedString("{RequiredFolder%sMissing}", native.c_str());
    status.Update(InstallerStatus(StatusError, text, InstallerStatus::Action(kActionFileOperation, "")));
  }
  return InstallerStatus();
}

InstallerStatus MustExist::ConflictCheck() {
  InstallerState& state = GetInstallerState();
  const bool archivesOpen = !state.GetArchiveSearchList(0).empty();
  if (!archivesOpen) {
    // The target folder followed by the path; the path alone when no target folder is set. A path from
    // the file list never leaves the target folder.
    std::string full = path;
    if (!state.targetPath.empty()) {
      InstallerStatus joined = JoinOperationPath(state.targetPath, path, full);
      // A path that cannot be joined is reported with the join's own error, because the stored
      // status only describes a missing item.
      if (joined.IsError()) return joined;
    }
    const std::string native = ToNativePath(full);
    // The kind has to match as well: a folder standing where a file is required counts as missing,
    // and the other way round. Validate has already ruled out kNotGiven, so anything but kFile
    // means a folder here.
    const bool present =
        type == kFile ? Kestrune::File::IsFile(native.c_str()) : Kestrune::File::IsDirectory(native.c_str());
    return present ? InstallerStatus() : status;
  }
  if (type != kFile) {
    return InstallerStatus(FormatLocalizedString(
        "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)"));
  }
  // The name as it stands, looked up in every open archive (loose files by name first), with no
  // expected contents; the file is closed again at once.
  static const uint8_t kNoKey[16] = {0};
  // Starts as null because the release below runs whether or not the open succeeded.
  IOUnit* unit = nullptr;
  const int opened = SFileOpenFileEx(0, path.c_str(), kNoKey, kFindLooseByName, &unit);
  IOUnit::Release(unit);
  return opened != kOpenFailed ? InstallerStatus() : status;
}

InstallerStatus MustExist::Execute() { return InstallerStatus(); }

namespace {
// These objects register the element names while static initialization runs, so nothing else here
// refers to them. Only base passes a second factory, for its closing operation; pass and
// must_exist stand alone and open no scope.
const FileOperationRegistration registerPass("pass", &OpenPass::Create);
const FileOperationRegistration registerBase("base", &OpenBasePath::Create, &CloseBasePath::Create);
const FileOperationRegistration registerMustExist("must_exist", &MustExist::Create);
}  // namespace
