// Elements that name facilities of another desktop platform (its list of installed programs, file-type
// associations, its games catalogue and tasks, a graphics runtime, a firewall exception). The same file
// lists serve both platforms, so here each element is parsed and checked like any other and then does
// little: the installed-programs entry still records its uninstall line, and the graphics runtime still
// looks for its folder on the install source or a medium and may ask the user; the front-end calls they
// make succeed without effect.
//
//   add_remove_programs                 CreateAddRemoveProgramsEntry
//   update_add_remove_programs_version  UpdateAddRemoveProgramsVersion
//   register_file_association           RegisterFileAssociation
//   register_games_explorer             RegisterInGamesExplorer: its guid becomes the catalogue id of
//                                       the tasks parsed after it (in this process)
//   play_task, support_task             GamesExplorerPlayTask, GamesExplorerSupportTask
//   install_directx                     InstallDirectX
//   windows_firewall_add_app            WindowsFirewallAddApp
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class CreateAddRemoveProgramsEntry : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<CreateAddRemoveProgramsEntry>& GetAttributeParser();

  // Expanded through the product data, not the file-list variables.
  InstallerStatus SetProduct(const char* value);
  InstallerStatus SetIconPath(const char* value);
  InstallerStatus SetUninstallerPath(const char* value);

  // Checks the attributes and records the uninstall line.
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  std::string product;
  std::string iconPath;
  std::string uninstallerPath;
};

class UpdateAddRemoveProgramsVersion : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<UpdateAddRemoveProgramsVersion>& GetAttributeParser();

  InstallerStatus SetVersion(const char* value);
  InstallerStatus SetProduct(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  std::string version;
  std::string product;
};

class RegisterFileAssociation : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<RegisterFileAssociation>& GetAttributeParser();

  InstallerStatus SetExtension(const char* value);
  InstallerStatus SetFileType(const char* value);
  InstallerStatus SetExecutable(const char* value);
  InstallerStatus SetIconIndex(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  std::string extension;
  std::string fileType;
  std::string executable;
  std::string iconIndex;
};

class RegisterInGamesExplorer : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<RegisterInGamesExplorer>& GetAttributeParser();

  InstallerStatus SetExecutable(const char* value);
  // Stores the expansion in the install state as the games-catalogue id, at once.
  InstallerStatus SetGuid(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  std::string executable;
};

class GamesExplorerTask : public FileOperation {
 public:
  // Takes the catalogue id of the last register_games_explorer parsed in this process.
  GamesExplorerTask();

  // name and file: the file-list variables; a value they leave unchanged goes through the product data
  // instead, and when that gives nothing, through the page texts.
  InstallerStatus SetName(const char* value);
  InstallerStatus SetFile(const char* value);
  InstallerStatus SetAllUsers(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  // The task's entry in the catalogue: nothing on this platform.
  virtual InstallerStatus RegisterTask() = 0;

  std::string name;
  std::string file;
  bool allUsers = true;
  std::string catalogueId;
};

class GamesExplorerPlayTask : public GamesExplorerTask {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<GamesExplorerPlayTask>& GetAttributeParser();

  InstallerStatus SetArguments(const char* value);
  InstallerStatus SetWorkingFolder(const char* value);
  InstallerStatus RegisterTask() override;

  std::string arguments;
  std::string workingFolder;
};

class GamesExplorerSupportTask : public GamesExplorerTask {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<GamesExplorerSupportTask>& GetAttributeParser();

  InstallerStatus RegisterTask() override;
};

class InstallDirectX : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<InstallDirectX>& GetAttributeParser();

  // Two hexadecimal numbers separated by a comma, high part first; parts that do not parse stay 0.
  InstallerStatus SetMinimumVersion(const char* value);
  InstallerStatus SetVersionText(const char* value);
  InstallerStatus SetMediumTitle(const char* value);
  InstallerStatus SetMediumFile(const char* value);
  InstallerStatus SetMediumName(const char* value);

  // Looks for the runtime's folder on the install source or on a medium and asks the user when it is
  // not found (the answer Install goes on, with an information status that Execute reports).
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  InstallerStatus stored;
  uint32_t minimumHigh = 0;
  uint32_t minimumLow = 0;
  std::string versionText;
  std::string mediumTitle;
  std::string mediumFile;
  std::string mediumName;
};

class WindowsFirewallAddApp : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<WindowsFirewallAddApp>& GetAttributeParser();

  InstallerStatus SetDisplayName(const char* value);
  InstallerStatus SetExecutable(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

  std::string displayName;
  std::string executable;
};
