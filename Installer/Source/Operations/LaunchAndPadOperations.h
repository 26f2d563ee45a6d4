// Two elements that hand a value to the engine:
//
//   launch_on_shutdown  LaunchOnShutdown: the program (below the target folder) that the installer starts
//                       when it quits after a successful install; recorded in the postflight phase,
//                       unless the command line gives skippostlaunch
//   pad_install_size    PadInstallSize: megabytes (0 to 4000) added to the disk space the install needs
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class LaunchOnShutdown : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<LaunchOnShutdown>& GetAttributeParser();

  InstallerStatus SetPath(const char* value);

  // The path must be given and stay below the target folder; reads skippostlaunch.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  // Records the target path joined with the path as the program to launch at quit.
  InstallerStatus Postflight() override;

  std::string path;
  bool suppressed = false;
};

class PadInstallSize : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<PadInstallSize>& GetAttributeParser();

  // The decimal number at the start of the expansion (0 when there is none).
  InstallerStatus SetMegabytes(const char* value);

  // At most 4000 compared as unsigned: a missing amount (-1) and any negative one are refused.
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override;

  int32_t megabytes = -1;
};
