// The create_shortcut element: a shortcut (on this platform a symbolic link made by the front end) at
// the target path joined with the shortcut name, pointing to a path below the source folder, the install
// folder or the uninstall folder. The shortcut's file is registered with the conflict manager in the
// conflict check, so what stands there is moved aside and the shortcut goes again on rollback and
// uninstall; the shortcut itself is made in the postflight phase, once everything it may point to is in
// place. A shortcut never fails the postflight phase: what goes wrong there is a warning.
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

class CreateShortcut : public FileOperation {
 public:
  enum Origin : int32_t { kOriginSource = 0, kOriginUser = 1, kOriginUninstall = 2 };

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<CreateShortcut>& GetAttributeParser();

  // The raw value, looked up exactly in {"source", "user", "uninstall"}; otherwise an error and the
  // origin stays.
  InstallerStatus SetOrigin(const char* value);
  InstallerStatus SetPath(const char* value);
  InstallerStatus SetShortcutName(const char* value);
  InstallerStatus SetTooltip(const char* value);
  InstallerStatus SetDesktopShortcut(const char* value);
  InstallerStatus SetOptional(const char* value);
  InstallerStatus SetConflict(const char* value);
  InstallerStatus SetUninstall(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  std::string path;
  std::string shortcutName;
  std::string tooltip;
  bool desktopShortcut = false;  // kept; nothing on this platform reads it
  bool optional = false;
  int32_t origin = kOriginSource;
  UninstallInfo uninstall;
  ConflictResolution conflict;

 private:
  // The source (origin folder joined with path) and the shortcut (target path joined with the shortcut's
  // file name); an error when either would lead out of its folder.
  InstallerStatus BuildPaths(std::string& source, std::string& shortcut) const;
};
