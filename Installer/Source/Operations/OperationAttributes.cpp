#include "Operations/OperationAttributes.h"

#include <limits>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Kestrune/Sys/Path.h"

namespace {

std::string Expanded(const char* value) { return GetSymbols().Expand(value != nullptr ? value : ""); }

const InstallerStatus::Action& GenericErrorAction() {
  static const InstallerStatus::Action action(kActionGenericError, "");
  return action;
}

}  // namespace

int64_t ReadDecimalAttribute(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  // Accumulated as a negative number, whose range is the larger one.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; *text >= '0' && *text <= '9'; ++text) {
    const int digit = *text - '0';
    if (value < (kMin + digit) / 10) {
      value = kMin;
      continue;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

InstallerStatus SetTextAttribute(std::string& field, const char* value) {
  field = Expanded(value);
  return InstallerStatus();
}

InstallerStatus SetBooleanAttribute(bool& field, const char* value) {
  field = ReadDecimalAttribute(Expanded(value).c_str()) != 0;
  return InstallerStatus();
}

InstallerStatus SetNumberAttribute(int64_t& field, const char* value) {
  field = ReadDecimalAttribute(Expanded(value).c_str());
  return InstallerStatus();
}

InstallerStatus SetConflictAttribute(ConflictResolution& field, const char* value) {
  return ConflictResolution::Parse(field, Expanded(value).c_str());
}

InstallerStatus SetUninstallAttribute(UninstallInfo& field, const char* value) {
  return UninstallInfo::SetUninstallType(field, Expanded(value).c_str());
}

InstallerStatus MakeUnexpectedAttributesStatus(const char* className) {
  return InstallerStatus(
      StatusError,
      FormatLocalizedString("Unrecognized attribute. {ContactTechSupport} (%s::Create)", className ? className : "?"),
      GenericErrorAction());
}

namespace {
// The part of an absolute path below the folder (installer form, case as written); false when the path
// does not lie below it, or there is no folder.
bool PathBelowFolder(const std::string& path, const std::string& folderPath, std::string& rest) {
  std::string folder = ToInstallerPath(folderPath);
  while (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
  const std::string absolute = ToInstallerPath(path);
  if (folder.size() < 2 || absolute.size() <= folder.size() + 1) return false;
  if (absolute.compare(0, folder.size(), folder) != 0 || absolute[folder.size()] != '\\') return false;
  rest = absolute.substr(folder.size() + 1);
  return true;
}

// The folders in which a full path of the root location may lie: the install folder, and the
// uninstall folder, which the location "uninstall" names anyway.
std::vector<std::string> RootLocationFolders() {
  const InstallerState& state = GetInstallerState();
  std::vector<std::string> folders{state.installPath};
  if (!state.uninstallPath.empty()) folders.push_back(state.uninstallPath);
  return folders;
}

// A full path joined under the first of the folders that holds it; false when none does.
bool JoinBelowOneOf(const std::vector<std::string>& folders, const std::string& path, std::string& out,
                    InstallerStatus& status) {
  for (const std::string& folder : folders) {
    // A path that climbs out again ("..") does not lie below the folder.
    std::string rest, contained;
    if (!PathBelowFolder(path, folder, rest) ||
        !Kestrune::File::JoinPathContained(contained, ToInstallerPath(folder), rest)) {
      continue;
    }
    status = JoinOperationPath(folder, rest, out);
    return true;
  }
  return false;
}
}  // namespace

InstallerStatus JoinOperationPath(const std::string& scopePath, const std::string& relativePath, std::string& out) {
  out.clear();
  if (!scopePath.empty() && relativePath.empty()) {
    out = scopePath;
    return InstallerStatus();
  }
  // The root location has no folder of its own: its paths are absolute, and only those inside the
  // install folder (or the uninstall folder) are taken, joined under that folder like any other.
  if (scopePath.empty()) {
    InstallerStatus joined;
    if (JoinBelowOneOf(RootLocationFolders(), relativePath, out, joined)) return joined;
  }
  std::string joined;
  if (!scopePath.empty() && Kestrune::File::JoinPathContained(joined, ToInstallerPath(scopePath), relativePath)) {
    // A folder of the tree may be a link (moved to another disk): followed only when nobody else can
    // have made it or change it.
    std::string link;
    const std::string root = ToInstallerPath(scopePath);
    if (Kestrune::File::CheckLinks(root.c_str(), joined.c_str(), Kestrune::File::kContainFollowTrustedLinks, &link)) {
      out = ToInstallerPath(joined);
      return InstallerStatus();
    }
    return InstallerStatus(
        StatusError,
        FormatLocalizedString("The folder \"%s\" is a symbolic link that another user may have made or may change "
                              "(it, or the folder that holds it, belongs to another user or can be written by "
                              "others). {ContactTechSupport} (JoinOperationPath)",
                              ToNativePath(link).c_str()),
        GenericErrorAction());
  }
  // A path of the root location is refused for lying outside the install folder.
  const std::string& folder = scopePath.empty() ? GetInstallerState().installPath : scopePath;
  return InstallerStatus(StatusError,
                         FormatLocalizedString("The path \"%s\" of the installer file list does not lie inside the "
                                               "folder \"%s\". {ContactTechSupport} (JoinOperationPath)",
                                               relativePath.c_str(), ToNativePath(folder).c_str()),
                         GenericErrorAction());
}

InstallerStatus JoinSourcePath(const std::string& path, std::string& out) {
  out.clear();
  std::vector<std::string> folders = RootLocationFolders();
  const std::string source = InstallerMain::GetSourcePath();
  if (!source.empty()) folders.push_back(source);
  // The run's own temporary data folder, where the private copies of the patch archives lie.
  const std::string& temporary = GetTemporaryDataFolder();
  if (!temporary.empty()) folders.push_back(temporary);
  InstallerStatus joined;
  if (JoinBelowOneOf(folders, path, out, joined)) return joined;
  return InstallerStatus(StatusError,
                         FormatLocalizedString("The path \"%s\" of the installer file list lies neither inside the "
                                               "install folder \"%s\" nor inside the installer's folder \"%s\". "
                                               "{ContactTechSupport} (JoinSourcePath)",
                                               ToNativePath(path).c_str(),
                                               ToNativePath(GetInstallerState().installPath).c_str(),
                                               ToNativePath(source).c_str()),
                         GenericErrorAction());
}
