// The create_folder and delete elements. Neither touches the disk: in the conflict-check phase each
// registers its wish with the conflict manager in the current pass; the manager creates the folders
// after the conflict check and removes files and folders when it resolves the conflicts after the
// executing phase.
//
//   create_folder  CreateFolder: the folder at the target path joined with path
//   delete         DeleteFile: a file, an empty folder ("folder") or a folder with everything below it
//                  ("recursive_folder") at the target path (or the source path) joined with path
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

class CreateFolder : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<CreateFolder>& GetAttributeParser();

  InstallerStatus SetConflict(const char* value);
  InstallerStatus SetPath(const char* value);
  InstallerStatus SetUninstall(const char* value);
  InstallerStatus SetOptionMessage(const char* value);
  InstallerStatus SetGrantEveryone(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override;

  ConflictResolution conflict;
  std::string path;
  UninstallInfo uninstall;
  bool grantEveryone = true;
};

class DeleteFile : public FileOperation {
 public:
  enum DeleteType : int32_t { kFile = 0, kFolder = 1, kRecursiveFolder = 2 };

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<DeleteFile>& GetAttributeParser();

  // The raw value, looked up exactly in {"file", "folder", "recursive_folder"}; otherwise an error and
  // the type stays.
  InstallerStatus SetType(const char* value);
  InstallerStatus SetPath(const char* value);
  InstallerStatus SetWarning(const char* value);
  InstallerStatus SetOptional(const char* value);
  InstallerStatus SetUseSourcePath(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  std::string path;
  // Reported as a warning by the conflict check when the deletion is registered.
  InstallerStatus warning;
  bool optional = false;
  bool useSourcePath = false;
  int32_t type = kFile;

 private:
  InstallerStatus DeleteFolderRecursively(InstallerStatus& result, const std::string& full);
};
