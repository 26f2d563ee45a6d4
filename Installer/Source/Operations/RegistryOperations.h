// The registry_key and remove_registry_key elements: values of the registry emulation (preference files
// of the installer's own), stored or deleted in the postflight phase, after everything else has run.
// Every validated registry_key records the remove_registry_key line that undoes it in the uninstall data.
// Failures of the postflight phase are warnings: the install goes on.
//
//   registry_key         CreateRegistryKey: a string, a 32-bit number, a path below the target folder
//                        (stored as a string) or alias data of such a path
//   remove_registry_key  RemoveRegistryKey: deletes a value; an absent value is no failure
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Status/InstallerStatus.h"

class CreateRegistryKey : public FileOperation {
 public:
  enum ValueType : uint32_t { kTypeNone = 0, kTypeString = 1, kTypeDword = 2, kTypeTargetPath = 3, kTypeTargetAlias = 4 };

  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<CreateRegistryKey>& GetAttributeParser();

  InstallerStatus SetKeyName(const char* value);
  InstallerStatus SetValueName(const char* value);
  // The raw value looked up exactly in {"velmora" 2, "machine" 4, "user" 1}.
  InstallerStatus SetRegistryDestination(const char* value);
  // The value attributes share the text and the type: the last one of the element wins.
  InstallerStatus SetString(const char* value);
  InstallerStatus SetDword(const char* value);
  InstallerStatus SetTargetPath(const char* value);
  InstallerStatus SetTargetAlias(const char* value);

  // Checks the attributes and records the uninstall line.
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override;
  // Stores the value.
  InstallerStatus Postflight() override;

  std::string keyName;
  std::string valueName;
  uint32_t destination = 0;
  std::string text;
  uint32_t number = 0;
  uint32_t valueType = kTypeNone;

 private:
  InstallerStatus MakeWarning(const char* where) const;
};

class RemoveRegistryKey : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& op, FileOperationAttributes attributes);
  static const AttributeParser<RemoveRegistryKey>& GetAttributeParser();

  InstallerStatus SetKey(const char* value);
  InstallerStatus SetValue(const char* value);
  InstallerStatus SetFlags(const char* value);
  InstallerStatus SetOptional(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  std::string key;
  std::string value;
  uint32_t flags = 0;
  bool optional = false;
};
