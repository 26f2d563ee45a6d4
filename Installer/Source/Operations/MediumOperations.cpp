/*
 * Finds the disc a disc element asks for and keeps the source path in the installer state pointed
 * at it for the operations inside. RequestCD::Execute tries a mounted volume, then the installer's
 * own source folder, then the user, and stops at the first that succeeds. Preload neither searches
 * nor asks. CloseCD empties the path in both phases, so the setting does not outlast the element.
 */
#include "Operations/MediumOperations.h"

#include "Engine/CommandLine.h"
#include "Engine/FrontEndBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Foundation/Volumes.h"
#include "Kestrune/Sys/File.h"
#include "Operations/OperationAttributes.h"
#include "Operations/RelativeNames.h"

const AttributeParser<RequestCD>& RequestCD::GetAttributeParser() {
  static const AttributeParser<RequestCD> table{
      {"name", &RequestCD::SetName},
      {"with_title", &RequestCD::SetTitle},
      {"with_file", &RequestCD::SetCheckFile},
  };
  return table;
}

InstallerStatus RequestCD::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<RequestCD>(op, attributes);
}

InstallerStatus RequestCD::SetCheckFile(const char* value) { return SetTextAttribute(checkFile, value); }
InstallerStatus RequestCD::SetTitle(const char* value) { return SetTextAttribute(title, value); }
InstallerStatus RequestCD::SetName(const char* value) { return SetTextAttribute(name, value); }

InstallerStatus RequestCD::Validate() {
  const InstallerStatus::Action generic(kActionGenericError, "");
  if (name.empty()) {
    return InstallerStatus(
        StatusError, FormatLocalizedString("CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"),
        generic);
  }
  // One of the two is enough to recognise a disc; only when both are missing is the element
  // refused.
  if (title.empty() && checkFile.empty()) {
    return InstallerStatus(
        StatusError,
        FormatLocalizedString("CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"),
        generic);
  }
  if (!checkFile.empty()) return CheckRelativeName(checkFile, "RequestCD::Validate");
  return InstallerStatus();
}

InstallerStatus RequestCD::Preload() {
  GetInstallerState().sourcePath = InstallerMain::GetSourcePath();
  return InstallerStatus();
}

InstallerStatus RequestCD::Execute() {
  InstallerState& state = GetInstallerState();
  const std::string found = FindEjectableVolume(title.c_str(), checkFile.c_str());
  if (!found.empty()) {
    state.sourcePath = found;
    return InstallerStatus();
  }
  const std::string own = InstallerMain::GetSourcePath();
  // The own folder can be recognised only by the check file, so a request with just a title goes
  // on to the user.
  if (!checkFile.empty() && !own.empty()) {
    std::string local;
    // A failed join counts as "not found here" and is not reported; the user is asked next.
    if (!JoinOperationPath(own, checkFile, local).IsError() &&
        Kestrune::File::IsFile(ToInstallerPath(local).c_str())) {
      state.sourcePath = own;
      return InstallerStatus();
    }
  }
  // The disc-change sound ("Audio\\DiscSwap.wav") is not played on this platform.
  std::string answer = InstallerRequestMedium(title.c_str(), checkFile.c_str(), name.c_str());
  if (!answer.empty()) {
    // Converted before the backslash is added, so that an answer already ending in a separator
    // does not get a second one.
    answer = ToInstallerPath(answer);
    state.sourcePath = AppendCharIfMissing(answer, '\\');
    return InstallerStatus();
  }
  // An empty answer means the user cancelled. The engine is told to stop and the caller gets the
  // canceled status; the source path stays as it was.
  GetInstallerEngine().RequestStop();
  return InstallerStatus(StatusCanceled, FormatLocalizedString("{InstallCanceled}"), InstallerStatus::Action::None());
}

InstallerStatus CloseCD::Create(FileOperation*& op) { return CreateCloser<CloseCD>(op); }
InstallerStatus CloseCD::Validate() { return InstallerStatus(); }

InstallerStatus CloseCD::Preload() {
  GetInstallerState().sourcePath.clear();
  return InstallerStatus();
}

// Preload and Execute of RequestCD both leave a source path behind, so both phases need the same
// clearing.
InstallerStatus CloseCD::Execute() { return Preload(); }

namespace {
const FileOperationRegistration registerDisc("disc", &RequestCD::Create, &CloseCD::Create);
}  // namespace
