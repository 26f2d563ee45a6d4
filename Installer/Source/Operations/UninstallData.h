// The uninstall data file: everything an uninstaller must remove (every file and folder the install
// leaves on disk with its uninstall attribute, the preference values the install wrote, the
// add/remove-programs entry).
//
//   create_uninstall_data  CreateUninstallData: writes a new file from the conflict manager's records
//   update_uninstall_data  UpdateUninstallData: rewrites an existing file, dropping the entries of what
//                          this install removes and adding what it creates that the file lacks
//
// The conflict check registers the file in the current pass; the conflict manager has then created it
// (empty) at its working path before the executing phase writes it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Foundation/LineWriter.h"
#include "Foundation/XMLParser.h"
#include "Operations/ConflictManager.h"
#include "Status/InstallerStatus.h"

// One line per entry of the file map, then of the folder map, skipping the uninstall type "skip";
// the merged status of the writes.
InstallerStatus WriteUninstallEntries(LineWriter& writer, const ConflictManager::UninstallMap& files,
                                      const ConflictManager::UninstallMap& folders);

class CreateUninstallData : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<CreateUninstallData>& GetAttributeParser();

  InstallerStatus SetPath(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  std::string path;
};

class UpdateUninstallData : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<UpdateUninstallData>& GetAttributeParser();

  InstallerStatus SetPath(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  std::string path;
  bool nothingToUpdate = false;
};

// Copies an uninstall data file element by element into its own text, dropping and adding entries by
// the change containers, then writes the whole text to a new file.
class UninstallXMLUpdater : public XMLParser, public LineWriter {
 public:
  UninstallXMLUpdater() = default;
  ~UninstallXMLUpdater() override = default;

  InstallerStatus StartDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* text, int32_t length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;

  // Creates the file at path and writes the collected text into it.
  InstallerStatus WriteTo(const std::string& path);
  const std::string& GetText() const { return text_; }

  bool tagOpen = false;
  uint32_t skipDepth = std::numeric_limits<uint32_t>::max();
  uint32_t depth = 0;
  ConflictManager::UninstallMap createdFiles, replacedFiles;
  ConflictManager::KeySet deletedFiles;
  ConflictManager::UninstallMap createdFolders, replacedFolders;
  ConflictManager::KeySet deletedFolders;

 private:
  void Put(const std::string& text) { text_ += text; }
  void ClosePendingTag(const char* ending);

  // The whole new text: kept here rather than in the line writer's buffer, which holds only its first
  // 4096 bytes while no file is open.
  std::string text_;
};
