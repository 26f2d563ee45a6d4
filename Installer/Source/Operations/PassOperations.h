// Four small operations of the file list:
//
//   pass        OpenPass: starts the next pass of the conflict manager (a pass lasts until the next one)
//   base        OpenBasePath ... CloseBasePath: the prefix repack inputs are resolved with, set only while
//               the executing phase runs
//   must_exist  MustExist: during the conflict check, makes sure a file or folder the install needs is
//               there, and fails (or warns) with a chosen text when it is not
//
// Every phase numbers the passes afresh (the end-of-phase reset sets the number back to 0), so the
// operations after the n-th pass element are in pass n in every phase.
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class OpenPass : public FileOperation {
 public:
  // Takes no attribute: with any, no operation is made.
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  InstallerStatus NextPass();
};

class OpenBasePath : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<OpenBasePath>& GetAttributeParser();

  InstallerStatus SetPath(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;

  std::string path;
};

class CloseBasePath : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op);

  InstallerStatus Validate() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
};

class MustExist : public FileOperation {
 public:
  enum ItemType : int32_t { kNotGiven = 0, kFile = 1, kFolder = 2 };

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<MustExist>& GetAttributeParser();

  InstallerStatus SetPath(const char* value);
  InstallerStatus SetItemType(const char* value);
  InstallerStatus SetError(const char* value);
  InstallerStatus SetWarning(const char* value);

  // Checks path and type and prepares the default missing-item status.
  InstallerStatus Validate() override;
  // The existence check: the disk while no archive is open for channel 0, else the open archives.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  std::string path;
  int32_t type = kNotGiven;
  // What the check returns when the item is missing.
  InstallerStatus status;
};
