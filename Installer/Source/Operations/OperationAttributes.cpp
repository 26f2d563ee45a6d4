#include "Operations/OperationAttributes.h"

#include <limits>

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
// The part of an absolute path below the install folder (installer form, case as written); false when
// the path does not lie below it.
bool PathBelowInstallFolder(const std::string& path, std::string& rest) {
  std::string folder = ToInstallerPath(GetInstallerState().installPath);
  while (folder.size() > 1 && folder.back() == '\\') folder.pop_back();
  const std::string absolute = ToInstallerPath(path);
  if (folder.size() < 2 || absolute.size() <= folder.size() + 1) return false;
  if (absolute.compare(0, folder.size(), folder) != 0 || absolute[folder.size()] != '\\') return false;
  rest = absolute.substr(folder.size() + 1);
  return true;
}
}  // namespace

InstallerStatus JoinOperationPath(const std::string& scopePath, const std::string& relativePath, std::string& out) {
  out.clear();
  if (!scopePath.empty() && relativePath.empty()) {
    out = scopePath;
    return InstallerStatus();
  }
  // The root location has no folder of its own: its paths are absolute, and only those inside the
  // install folder are taken, joined under that folder like any other.
  std::string rest;
  if (scopePath.empty() && PathBelowInstallFolder(relativePath, rest)) {
    return JoinOperationPath(GetInstallerState().installPath, rest, out);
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
  return InstallerStatus(StatusError,
                         FormatLocalizedString("The path \"%s\" of the installer file list does not lie inside the "
                                               "folder \"%s\". {ContactTechSupport} (JoinOperationPath)",
                                               relativePath.c_str(), ToNativePath(scopePath).c_str()),
                         GenericErrorAction());
}
