// The settings a product ships in its bundle's resources as small text files (the signature key, the
// report endpoints): each is read whole at start-up, and one that is there but unusable is an error that
// names it.
#pragma once

#include <cstdint>
#include <string>

#include "Status/InstallerStatus.h"

struct ResourceSettingsFile {
  bool present = false;     // false: no such file (nothing to read, nothing wrong)
  std::string text;         // the whole file, blanks and line ends around it dropped
  InstallerStatus unusable;  // the error of this file: "{File%sIsCorrupt}" naming it, from caller
};

// Reads the file name in the folder (installer or native form, with a trailing separator; an empty
// folder has no file). A file that cannot be read or is larger than maxSize gives status unusable.
InstallerStatus ReadResourceSettingsFile(const std::string& folder, const char* name, uint32_t maxSize,
                                         const char* caller, ResourceSettingsFile& file);
// Blanks are spaces, tabs and line ends.
bool IsSettingsBlank(char c);
std::string TrimSettingsBlanks(const std::string& text);
