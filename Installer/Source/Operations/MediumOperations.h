// The disc element of an install from several media. When the executing phase reaches it, RequestCD
// makes the disc available: a mounted volume on ejectable media with the disc's title that holds its
// check file, or the installer's own source folder when the check file lies there, or else the disc the
// user inserts when asked (the thread blocks until the user answers). The source path then names the
// disc's root until CloseCD, made at the element's end, empties it. Cancelling the request stops the
// install.
#pragma once

#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class RequestCD : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<RequestCD>& GetAttributeParser();

  InstallerStatus SetCheckFile(const char* value);
  InstallerStatus SetTitle(const char* value);
  InstallerStatus SetName(const char* value);

  // The name, and a title or a check file, must be given; a check file never leads out of the disc.
  InstallerStatus Validate() override;
  // Sets the source path to the installer's own source path.
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;

  std::string checkFile;
  std::string title;
  std::string name;
};

class CloseCD : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op);

  InstallerStatus Validate() override;
  // Empties the source path.
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
};
