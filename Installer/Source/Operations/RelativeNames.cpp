#include "Operations/RelativeNames.h"

#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/Path.h"

InstallerStatus CheckRelativeName(const std::string& name, const char* where) {
  std::string joined;
  // A root that is never touched: only the name's own shape is checked here.
  if (Kestrune::File::JoinPathContained(joined, "\\", name)) return InstallerStatus();
  return InstallerStatus(StatusError,
                         FormatLocalizedString("The path \"%s\" of the installer file list does not lie inside its "
                                               "folder. {ContactTechSupport} (%s)",
                                               ToNativePath(name).c_str(), where),
                         InstallerStatus::Action(kActionGenericError, ""));
}
