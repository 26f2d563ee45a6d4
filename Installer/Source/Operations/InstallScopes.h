// The scopes that bracket other operations of the file list and change the state they run in:
//
//   install / multipass_install   BeginInstall ... FinishInstall: the install line of the HTML log, the
//                                 log file's registration, the closing "{InstallSuccessful}"
//   nonfatal                      BeginNonfatal ... EndNonfatal: errors of the operations inside become
//                                 information while the executing phase runs
//   source / target               OpenSourcePath ... CloseSourcePath, OpenTargetPath ... CloseTargetPath:
//                                 the folder under which the operations inside resolve what they read
//                                 (source) or write (target)
//
// The scopes keep no state of their own: they set the fields of the installer state in each phase in
// which they act, and the engine's end-of-phase reset empties them again. Scope paths do not nest: an
// inner target replaces the path and its end empties it for the rest of the outer scope.
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class BeginInstall : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);

  InstallerStatus Validate() override;
  // Writes "{Installing%sTo%sOn%s}" (product and install kind, install folder, time) to the install log.
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override;

  // The install-kind suffix chosen by the conditions (first match wins), "" for none.
  static const char* GetInstallKindText();
  // The line Preflight writes, for the given time text.
  static std::string FormatInstallLine(const char* timeText);
};

class FinishInstall : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op);

  InstallerStatus Validate() override;
  // Registers the install log's file (pass 1, replaced, optional); only an error is returned.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;
  // Code 1 "{InstallSuccessful}".
  InstallerStatus Postflight() override;
};

class BeginNonfatal : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
};

class EndNonfatal : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op);
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
};

class OpenSourceOrTargetPath : public FileOperation {
 public:
  // Location numbers of the "location" (or "destination") attribute; 0 when none was recognised.
  enum Location : int32_t {
    kNoLocation = 0,
    kRoot = 1,
    kUser = 2,
    kUninstall = 3,
    kDesktop = 4,
    kStartMenu = 5,
    kStartMenuUser = 6,
    kMyDocumentsUser = 7,
    kAppDataUser = 8,
    kAppDataCommon = 9,
  };

  InstallerStatus SetLocation(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  // Computes the location's path (again in every phase) and makes it the scope path.
  InstallerStatus InternalExecute();
  virtual void SetScopePath(const std::string& path) = 0;

  // The path of a location number on this platform (installer form); false outside 1 to 9.
  static bool GetLocationPath(int32_t location, std::string& path);
  // The location number of an attribute value (exact, case-sensitive); 0 when unknown.
  static int32_t LookUpLocation(const char* value);

  int32_t location = kNoLocation;

 protected:
  template <class T>
  static InstallerStatus CreateScope(FileOperation*& op, FileOperationAttributes attributes);
};

class OpenSourcePath : public OpenSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  void SetScopePath(const std::string& path) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  void SetScopePath(const std::string& path) override;
};

class CloseSourceOrTargetPath : public FileOperation {
 public:
  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Preload() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  virtual void ClearScopePath() = 0;
};

class CloseSourcePath : public CloseSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& op);
  void ClearScopePath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
 public:
  static InstallerStatus Create(FileOperation*& op);
  void ClearScopePath() override;
};
