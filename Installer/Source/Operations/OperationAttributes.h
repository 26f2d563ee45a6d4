// What every operation class shares when it is made from a file-list element: the factories of the
// three kinds of class, the setters of the attribute kinds, and the join of an operation's path under
// its scope path.
//
// Attribute values are expanded through the file-list variables (Symbols) when the list is parsed, so
// later changes of the variables do not reach them. Enumerated attributes of a class's own (locations,
// delete types) look their raw value up in a table of the class and do not use these setters.
#pragma once

#include <cstdint>
#include <string>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/ConflictResolution.h"
#include "Status/InstallerStatus.h"

// Text: the expanded value replaces the field.
InstallerStatus SetTextAttribute(std::string& field, const char* value);
// Boolean: expanded, then true when the decimal number at its start is not 0 (a word without leading
// digits and an empty value are false).
InstallerStatus SetBooleanAttribute(bool& field, const char* value);
// Number: expanded, then read as a decimal number (an optional sign and the digits at its start;
// values beyond the 64-bit range stop at its ends).
InstallerStatus SetNumberAttribute(int64_t& field, const char* value);
// The conflict and uninstall attributes: expanded, then parsed by their records.
InstallerStatus SetConflictAttribute(ConflictResolution& field, const char* value);
InstallerStatus SetUninstallAttribute(UninstallInfo& field, const char* value);

// The decimal number at the start of a text, as the number and boolean attributes read it.
int64_t ReadDecimalAttribute(const char* text);

// An operation's path: the scope path followed by the relative path from the file list, joined so that
// it never leaves the scope folder. An absolute path, a ".." component or an empty scope path is refused
// with an error that names both; a symbolic link on the way below the scope folder is followed when it
// can be trusted (Kestrune::File::IsTrustedLink) and refused, naming the link, otherwise. An empty
// relative path gives the scope path itself. With an empty scope path (the root location) an absolute
// path that lies inside the install folder (or the uninstall folder, when there is one) is joined under
// that folder; any other is refused.
InstallerStatus JoinOperationPath(const std::string& scopePath, const std::string& relativePath, std::string& out);

// A full path that the file list reads from (a rooted repack source, an archive of the origin "root"):
// taken only inside the install folder, the uninstall folder, the installer's source folder (the
// medium, or the folder of the patch archives) or the run's temporary data folder (the private copies
// of the patch archives), joined under that folder as JoinOperationPath joins; anything else is
// refused with an error naming the path.
InstallerStatus JoinSourcePath(const std::string& path, std::string& out);

// The factory of a class that reads attributes through its table (T::GetAttributeParser()): the new
// object goes to op at once, so the caller receives it even when attributes fail; every attribute is
// applied and the worst status comes back.
template <class T>
InstallerStatus CreateOperation(FileOperation*& op, FileOperationAttributes attributes) {
  T* object = new T();
  op = object;
  return T::GetAttributeParser().Parse(object, attributes);
}

// The status of an element whose class takes no attributes but got some.
InstallerStatus MakeUnexpectedAttributesStatus(const char* className);

// The factory of a class that takes no attributes: with any attribute nothing is made.
template <class T>
InstallerStatus CreateOperationWithoutAttributes(FileOperation*& op, FileOperationAttributes attributes,
                                                 const char* className) {
  if (CountFileOperationAttributes(attributes) != 0) return MakeUnexpectedAttributesStatus(className);
  op = new T();
  return InstallerStatus();
}

// The factory of a closer (made at an end tag).
template <class T>
InstallerStatus CreateCloser(FileOperation*& op) {
  op = new T();
  return InstallerStatus();
}
