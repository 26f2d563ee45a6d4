// The status of a failure of a file, an archive, a medium or a patch on disk: code 3, the text, and
// the Action {108, ""} (where the generic error constructor gives {109, ""}).
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

inline InstallerStatus FileOperationError(const std::string& text) {
  return InstallerStatus(StatusError, text, InstallerStatus::Action(kActionFileOperation, ""));
}
