// A check of the relative names of the file list (a check file, a shortcut's source and name, a program
// to launch) before any scope folder is known: a name that would lead out of the folder it is joined
// under (absolute, with a ".." component, or with nothing left of it) is refused with an error that names
// it and the checking operation. The join itself goes through JoinOperationPath later.
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

InstallerStatus CheckRelativeName(const std::string& name, const char* where);
