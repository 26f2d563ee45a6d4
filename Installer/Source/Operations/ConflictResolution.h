// The two attribute records that travel with every registration of a written file or folder:
// ConflictResolution (the "conflict" attribute: what to do when the object already exists) and
// UninstallInfo (the "uninstall" attribute, plus "option_message" for folders: how the uninstaller
// treats the object; written into the uninstall data as XML attributes).
//
// Both live inside their operations; the conflict manager keeps pointers to them until it is reset,
// so an operation outlives the install run that registered it.
#pragma once

#include <cstdint>
#include <string>

#include "Status/InstallerStatus.h"

struct ConflictResolution {
  enum Type : int32_t { warn = 0, already_installed = 1, replace = 2, overlay_folders = 3 };

  Type type = warn;
  // Replaces the built-in message of the warning or error the resolution produces; empty by default.
  std::string message;

  // {replace, empty}: the registrations that always overwrite.
  static const ConflictResolution Replace;

  // Sets type and message from the (already expanded) attribute text "keyword[/message]". An unknown
  // keyword leaves type warn (the message is still taken) and gives an error.
  static InstallerStatus Parse(ConflictResolution& out, const char* text);
  // The verdict for a registered file that already exists on disk. key is the file's path key.
  static InstallerStatus ReplaceFile(const ConflictResolution& conflict, const std::string& key, bool readOnly);
};

struct UninstallInfo {
  enum Type : int32_t { normal = 0, skip = 1, defer = 2, recursive = 3 };

  Type type = normal;
  // Only meaningful with recursive on a folder.
  std::string optionMessage;

  // {normal, empty}: the uninstall record of every conflict-manager entry that holds nothing.
  static const UninstallInfo Normal;
  // {defer, empty}: the uninstall data file itself.
  static const UninstallInfo Defer;

  // Sets the type from the attribute text; an unknown text leaves normal and gives an error.
  static InstallerStatus SetUninstallType(UninstallInfo& out, const char* text);
  // The Validate step of the create-folder operation.
  static InstallerStatus ValidateForFolder(const UninstallInfo& info);
  // The Validate step of the operations that write files.
  static InstallerStatus ValidateForFile(const UninstallInfo& info);
  // false only for skip: skipped objects stay out of the uninstall data.
  static bool IsUninstalled(const UninstallInfo& info);
  // The attribute text of the object's entry in the uninstall data; the option message is XML-escaped.
  static std::string GetAttributes(const UninstallInfo& info);
};
