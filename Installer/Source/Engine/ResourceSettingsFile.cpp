/*
 * Turns a small file in the resources folder into trimmed text for a loader to parse. The caller
 * tells three outcomes apart: success with present false, success with present true and the text,
 * and the file's own error.
 */
#include "Engine/ResourceSettingsFile.h"

#include "Engine/MainModule.h"
#include "Foundation/InstallerFile.h"
#include "Foundation/StringUtils.h"
#include "Kestrune/Sys/File.h"

bool IsSettingsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TrimSettingsBlanks(const std::string& text) {
  size_t start = 0;
  // end is one past the last kept character: "\tab\n" leaves start 1 and end 3, while all blanks
  // leave both equal and give an empty string.
  size_t end = text.size();
  while (start < end && IsSettingsBlank(text[start])) ++start;
  while (end > start && IsSettingsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

InstallerStatus ReadResourceSettingsFile(const std::string& folder, const char* name, uint32_t maxSize,
                                         const char* caller, ResourceSettingsFile& file) {
  file = ResourceSettingsFile();
  const std::string path = InstallerMain::ResourcesFilePath(folder, name);
  if (path.empty()) return InstallerStatus();
  if (Kestrune::File::GetPathType(path.c_str()) == Kestrune::File::kPathMissing) return InstallerStatus();
  file.present = true;
  // Built before the read, so that a loader whose parsing fails later can return the same error.
  file.unusable = InstallerStatus(
      StatusError, FormatLocalizedString("{File%sIsCorrupt} {ContactTechSupport} (%s)", path.c_str(), caller),
      InstallerStatus::Action(kActionFileUnreadable, path.c_str()));
  Kestrune::Util::Buffer<0, unsigned char> buffer;
  if (LoadFileIntoBuffer(path.c_str(), buffer).IsError() || buffer.size > maxSize) return file.unusable;
  file.text = TrimSettingsBlanks(std::string(reinterpret_cast<const char*>(buffer.data), buffer.size));
  return InstallerStatus();
}
