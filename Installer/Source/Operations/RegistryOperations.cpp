/*
 * Turns registry_key and remove_registry_key elements into saves and deletes in the registry
 * emulation. Setters fill the fields while the element is parsed, Validate refuses incomplete
 * elements with an error, and Postflight does the actual work while Execute stays empty. The two
 * classes meet in the uninstall data: CreateRegistryKey::Validate writes a line whose element and
 * attribute names are the ones RemoveRegistryKey parses, so a change to either side must be made
 * to both.
 */
#include "Operations/RegistryOperations.h"

#include <map>
#include <vector>

#include "Engine/InstallerState.h"
#include "Foundation/StringUtils.h"
#include "Operations/OperationAttributes.h"
#include "Platform/FileAlias.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace {

InstallerStatus LeftUnspecified(const std::string& text) {
  return InstallerStatus(StatusError, text, InstallerStatus::Action(kActionGenericError, ""));
}

// The number starts at 0, so 0 is the result if nothing is stored in it. The cast keeps the low 32
// bits: a parsed -1 becomes 4294967295 and 4294967296 becomes 0.
uint32_t ReadUnsigned(const char* value) {
  int64_t number = 0;
  SetNumberAttribute(number, value);
  return static_cast<uint32_t>(number);
}

}  // namespace

// --- registry_key.

const AttributeParser<CreateRegistryKey>& CreateRegistryKey::GetAttributeParser() {
  static const AttributeParser<CreateRegistryKey> table{
      {"key_name", &CreateRegistryKey::SetKeyName},       {"value_name", &CreateRegistryKey::SetValueName},
      {"where", &CreateRegistryKey::SetRegistryDestination}, {"string", &CreateRegistryKey::SetString},
      {"dword", &CreateRegistryKey::SetDword},             {"target_path", &CreateRegistryKey::SetTargetPath},
      {"target_alias", &CreateRegistryKey::SetTargetAlias},
  };
  return table;
}

namespace {
// Values of the registry are written to their files once the postflight is over (the engine's
// flush): an optional removal is noted, so that a failure to write it only warns.
void NoteIfOptional(bool optional, const std::string& key, const std::string& value, uint32_t flags) {
  if (!optional) return;
  const std::string entry = SRegEntryName(key.c_str(), value.c_str(), flags);
  // An empty entry name means there is nothing to note, so the shared list holds only usable
  // names.
  if (!entry.empty()) GetInstallerState().optionalRegistryEntries.push_back(entry);
}
}  // namespace

InstallerStatus CreateRegistryKey::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<CreateRegistryKey>(op, attributes);
}

InstallerStatus CreateRegistryKey::SetKeyName(const char* value) { return SetTextAttribute(keyName, value); }
InstallerStatus CreateRegistryKey::SetValueName(const char* value) { return SetTextAttribute(valueName, value); }

InstallerStatus CreateRegistryKey::SetRegistryDestination(const char* value) {
  // Built on first use (the static's guard makes that once), released at exit.
  static const std::map<std::string, uint32_t> destinations{{"velmora", 2}, {"machine", 4}, {"user", 1}};
  // Null is looked up as an empty string, which is not in the table, so it ends in the same error
  // as an unknown word.
  const std::string word = value != nullptr ? value : "";
  const auto found = destinations.find(word);
  if (found == destinations.end()) {
    return InstallerStatus(StatusError,
                           FormatLocalizedString("Unknown registry key destination \"%s\"! {ContactTechSupport} "
                                                 "(CreateRegistryKey::SetRegistryDestination)",
                                                 word.c_str()),
                           InstallerStatus::Action(kActionGenericError, ""));
  }
  // No entry of the table is 0, which lets Validate take 0 to mean that the attribute was not
  // given. The number is passed unchanged to the SReg calls as their flags.
  destination = found->second;
  return InstallerStatus();
}

// The type is set even for an empty value. Validate checks the type and not the text, so an empty
// string is a valid value to store.
InstallerStatus CreateRegistryKey::SetString(const char* value) {
  valueType = kTypeString;
  return SetTextAttribute(text, value);
}

// The number has its own field, so text left by an earlier value attribute stays in place but is
// ignored: Postflight chooses by valueType.
InstallerStatus CreateRegistryKey::SetDword(const char* value) {
  valueType = kTypeDword;
  number = ReadUnsigned(value);
  return InstallerStatus();
}

// Keeps the path as written. It is joined with the target folder only in Postflight, so a bad path
// shows up there as a warning and not here.
InstallerStatus CreateRegistryKey::SetTargetPath(const char* value) {
  valueType = kTypeTargetPath;
  return SetTextAttribute(text, value);
}

InstallerStatus CreateRegistryKey::SetTargetAlias(const char* value) {
  valueType = kTypeTargetAlias;
  return SetTextAttribute(text, value);
}

InstallerStatus CreateRegistryKey::Validate() {
  if (destination == 0) {
    return LeftUnspecified(FormatLocalizedString("Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"));
  }
  if (valueType == kTypeNone) {
    return LeftUnspecified(FormatLocalizedString("Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"));
  }
  if (keyName.empty()) {
    return LeftUnspecified(FormatLocalizedString("Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"));
  }
  if (valueName.empty()) {
    return LeftUnspecified(FormatLocalizedString("Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"));
  }
  std::string key = keyName;
  std::string name = valueName;
  // Comes after all the checks so that a refused element leaves no uninstall line. Each call
  // appends one line, so validating twice would record the removal twice. Key "Setup", value
  // "Path" and destination "machine" give key="Setup" value="Path" flags="4", and SetFlags later
  // reads the 4 back as the same number. Escaping keeps a quote or an ampersand in a name from
  // breaking the line.
  GetInstallerState().uninstallEntries.push_back(FormatString("<remove_registry_key key=\"%s\" value=\"%s\" flags=\"%u\" />",
                                                              EscapeXml(key).c_str(), EscapeXml(name).c_str(),
                                                              destination));
  return InstallerStatus();
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration() {
  // Flat figures: a dword and a long string are charged the same, since nothing here measures the
  // value.
  weight = 1024.0f;
  diskSize = 256;
  return InstallerStatus();
}

InstallerStatus CreateRegistryKey::Execute() { return InstallerStatus(); }

// The where text is appended to the message and tells the failing step apart, for example a path
// that could not be made into an alias from alias data that could not be saved.
InstallerStatus CreateRegistryKey::MakeWarning(const char* where) const {
  return InstallerStatus(StatusWarning,
                         FormatLocalizedString("{CouldntCreateRegistryKey%s%s} %s", keyName.c_str(), valueName.c_str(),
                                               where),
                         InstallerStatus::Action::None());
}

InstallerStatus CreateRegistryKey::Postflight() {
  const char* key = keyName.c_str();
  const char* name = valueName.c_str();
  switch (valueType) {
    case kTypeString:
      if (!SRegSaveString(key, name, destination, text.c_str())) return MakeWarning("(CreateRegistryKey::Postflight)");
      return InstallerStatus();
    case kTypeDword:
      if (!SRegSaveDword(key, name, destination, number)) return MakeWarning("(CreateRegistryKey::Postflight)");
      return InstallerStatus();
    case kTypeTargetPath:
    // Both kinds start from the same joined path. They part only after it is in native form: one
    // saves it as a string, the other builds alias data from it.
    case kTypeTargetAlias: {
      // The path never leads out of the target folder.
      std::string full;
      // The error from the join is dropped and replaced by a warning, so a bad path cannot fail
      // the phase.
      if (JoinOperationPath(GetInstallerState().targetPath, text, full).IsError()) {
        return MakeWarning(valueType == kTypeTargetPath ? "(CreateRegistryKey::Postflight)"
                                                        : "(CreateRegistryKey::Postflight/aliasWithPath)");
      }
      const std::string native = ToNativePath(full);
      if (valueType == kTypeTargetPath) {
        if (!SRegSaveString(key, name, destination, native.c_str())) return MakeWarning("(CreateRegistryKey::Postflight)");
        return InstallerStatus();
      }
      std::vector<uint8_t> alias;
      if (!Kestrune::Platform::MakeFileAlias(native.c_str(), alias)) {
        return MakeWarning("(CreateRegistryKey::Postflight/aliasWithPath)");
      }
      // SRegSaveData takes a 32-bit length. Without the upper bound the cast below would cut a
      // larger size short: 4294967297 bytes would be passed as 1.
      if (alias.empty() || alias.size() > UINT32_MAX) return MakeWarning("(CreateRegistryKey::Postflight/alias data)");
      if (!SRegSaveData(key, name, destination, alias.data(), static_cast<uint32_t>(alias.size()))) {
        return MakeWarning("(CreateRegistryKey::Postflight/SRegSaveData)");
      }
      return InstallerStatus();
    }
    // Reached only when no value attribute was given, which Validate refuses, so there is nothing
    // to store.
    default:
      return InstallerStatus();
  }
}

// --- remove_registry_key.

const AttributeParser<RemoveRegistryKey>& RemoveRegistryKey::GetAttributeParser() {
  static const AttributeParser<RemoveRegistryKey> table{
      {"key", &RemoveRegistryKey::SetKey},
      {"value", &RemoveRegistryKey::SetValue},
      {"flags", &RemoveRegistryKey::SetFlags},
      {"optional", &RemoveRegistryKey::SetOptional},
  };
  return table;
}

InstallerStatus RemoveRegistryKey::Create(FileOperation*& op, FileOperationAttributes attributes) {
  return CreateOperation<RemoveRegistryKey>(op, attributes);
}

InstallerStatus RemoveRegistryKey::SetKey(const char* text) { return SetTextAttribute(key, text); }
InstallerStatus RemoveRegistryKey::SetValue(const char* text) { return SetTextAttribute(value, text); }
// Takes the destination as a number, unlike the words of registry_key, because that is how the
// uninstall line writes it.
InstallerStatus RemoveRegistryKey::SetFlags(const char* text) {
  flags = ReadUnsigned(text);
  return InstallerStatus();
}
InstallerStatus RemoveRegistryKey::SetOptional(const char* text) { return SetBooleanAttribute(optional, text); }

InstallerStatus RemoveRegistryKey::Validate() {
  if (flags == 0) {
    return LeftUnspecified(FormatLocalizedString("Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"));
  }
  if (key.empty()) {
    return LeftUnspecified(FormatLocalizedString("Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"));
  }
  if (value.empty()) {
    return LeftUnspecified(FormatLocalizedString("Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"));
  }
  return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::Execute() { return InstallerStatus(); }

InstallerStatus RemoveRegistryKey::Postflight() {
  // Noted before the delete and whatever its result, since the write to the file that may fail
  // comes later.
  NoteIfOptional(optional, key, value, flags);
  // The emulation's delete answers false also for a value that is not there, which is no failure.
  if (SRegDeleteValue(key.c_str(), value.c_str(), flags) || optional ||
      SRegIsEntryNameAccepted(key.c_str(), value.c_str(), flags)) {
    return InstallerStatus();
  }
  return InstallerStatus(StatusWarning,
                         FormatLocalizedString("{ErrorRemovingRegistryKey%s%s}", key.c_str(), value.c_str()),
                         InstallerStatus::Action::None());
}

namespace {
// Neither element opens a scope, so no closing factory is given. The second name must stay the
// same as the one in the uninstall line, or recorded removals would no longer find their
// operation.
const FileOperationRegistration registerRegistryKey("registry_key", &CreateRegistryKey::Create);
const FileOperationRegistration registerRemoveRegistryKey("remove_registry_key", &RemoveRegistryKey::Create);
}  // namespace
