/*
 * Reads the text of a patch's condition clauses and checks them against the installed product. The
 * version clauses split their text into a name and numbers, obtain the installed version from a
 * file reader or from the component catalog, and leave the verdict to a comparison function such
 * as the three ExpectVersion functions. The other clauses read a locale code, check the product
 * code and read a launcher path. Results come back as an InstallerStatus, with a message where a
 * clause does not hold. CompareVersion also leaves the version it found in the compiler state.
 */
#include "PatchCompiler/Clauses.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Foundation/InstallPaths.h"
#include "Foundation/StringUtils.h"
#include "PatchCompiler/LayoutRules.h"
#include "PatchCompiler/Numbers.h"
#include "PatchCompiler/PatchCompilerState.h"
#include "Shared/Version/ComponentCatalog.h"
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/Version.h"

namespace PatchCompiler {
namespace {

constexpr const char kInstallPathPrefix[] = "$(InstallPath)\\";
constexpr size_t kInstallPathPrefixLength = sizeof(kInstallPathPrefix) - 1;

// "$(InstallPath)\Data\a.bin" becomes "Data\a.bin". The match is exact in case and only at the
// start; a name without the prefix, or shorter than it, stays as it is.
void DropInstallPathPrefix(std::string& name) {
  if (name.compare(0, kInstallPathPrefixLength, kInstallPathPrefix) == 0) name.erase(0, kInstallPathPrefixLength);
}

// found < expected: -1, equal: 0, found > expected: 1; part by part as signed numbers.
int CompareParts(const int32_t found[4], const int32_t expected[4]) {
  for (int i = 0; i < 4; ++i) {
    if (found[i] != expected[i]) return found[i] < expected[i] ? -1 : 1;
  }
  return 0;
}

int32_t LeadingDecimal(const std::string& text) { return ReadDecimal(text.c_str()).value; }

}  // namespace

InstallerStatus ExpectVersionLessThan(const char* name, const int32_t found[4], const int32_t expected[4]) {
  if (CompareParts(found, expected) < 0) return InstallerStatus();
  return InstallerStatus(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", name,
                                               expected[0], expected[1], expected[2], expected[3], found[0], found[1],
                                               found[2], found[3]));
}

InstallerStatus ExpectVersionEqualTo(const char* name, const int32_t found[4], const int32_t expected[4]) {
  const int order = CompareParts(found, expected);
  if (order == 0) return InstallerStatus();
  if (order < 0) {
    return InstallerStatus(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}",
                                                 name, expected[0], expected[1], expected[2], expected[3], found[0],
                                                 found[1], found[2], found[3]));
  }
  return InstallerStatus(FormatLocalizedString("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}", name,
                                               expected[0], expected[1], expected[2], expected[3], found[0], found[1],
                                               found[2], found[3]));
}

// The message needs only one version, since it is reached only when both are equal.
InstallerStatus ExpectVersionNotEqualTo(const char* name, const int32_t found[4], const int32_t expected[4]) {
  if (CompareParts(found, expected) != 0) return InstallerStatus();
  return InstallerStatus(
      FormatLocalizedString("{%sNotExpectingVersion%d.%d.%d.%d}", name, found[0], found[1], found[2], found[3]));
}

// The text holds a file name, the expected version and a mask, each version with four parts split
// by dots. The mask selects which bits of the installed version take part in the comparison.
InstallerStatus CompareVersion(const std::string& installPath, const std::string& text, VersionReader reader,
                               VersionComparison comparison) {
  char name[256] = {};
  char parts[8][32] = {};
  int scanned = 0;
  if (!text.empty() && text[0] == '"') {
    // Starts behind the opening quote and reads up to the closing one, so a quoted name may
    // contain spaces. The widths leave room for the final null in each buffer.
    scanned = sscanf(text.c_str() + 1, "%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", name,
                     parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
  } else {
    // An unquoted name ends at the first white space, so a path with spaces has to be quoted.
    scanned = sscanf(text.c_str(), "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", name, parts[0],
                     parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
  }
  // One name and eight parts make 9. A missing part, an empty quoted name or a part longer than 31
  // characters before its dot stops the scan early and ends here.
  if (scanned != 9) {
    return InstallerStatus(
        FormatLocalizedString("Unrecognized version parameters: \"%s\". {ContactTechSupport}", text.c_str()));
  }
  std::string relative = name;
  DropInstallPathPrefix(relative);
  std::string folder = installPath;
  const std::string path = AppendCharIfMissing(folder, '\\') + relative;
  const std::string nativePath = ToNativePath(path);

  int32_t found[4] = {};
  // A missing reader is reported like a file that cannot be read, with the full native path in the
  // message.
  if (reader == nullptr || !reader(nativePath.c_str(), found)) {
    return InstallerStatus(
        FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)", nativePath.c_str()));
  }
  int32_t expected[4];
  for (int i = 0; i < 4; ++i) {
    expected[i] = static_cast<int32_t>(ReadVersionPart(parts[i]));
    // Only the found version is masked. A mask part of 0 turns a found 5875 into 0, so an equality
    // clause then holds only if the expected part is 0 as well.
    found[i] = static_cast<int32_t>(static_cast<uint32_t>(found[i]) & ReadVersionPart(parts[4 + i]));
  }
  // Stores the masked version, and does so before the comparison, so it is set even when the
  // clause fails.
  GetPatchCompilerState().sourceVersion = FormatString("%d.%d.%d.%d", found[0], found[1], found[2], found[3]);
  return comparison(relative.c_str(), found, expected);
}

InstallerStatus CompareComponentVersion(const std::string& installPath, const std::string& text,
                                        VersionComparison comparison) {
  int32_t expected[4] = {};
  int32_t found[4] = {};
  std::string program;
  std::string component;
  std::vector<std::string> words;
  SplitString(text, ' ', words);
  if (!words.empty()) {
    std::vector<std::string> unquoted;
    SplitString(words[0], '"', unquoted);
    // A word of quotes only names nothing: program and component stay empty.
    if (!unquoted.empty()) {
      std::vector<std::string> names;
      SplitString(unquoted[0], '.', names);
      if (names.size() >= 2) {
        program = names[0];
        component = names[1];
      }
    }
    // A clause without a version word compares build 0.
    if (words.size() >= 2) {
      std::vector<std::string> versionParts;
      SplitString(words[1], '.', versionParts);
      if (!versionParts.empty()) expected[0] = LeadingDecimal(versionParts.back());
    }
  }
  if (component == "{Platform}") component = "Mac";
  const Version::ProductCode programCode(program);
  const Version::ProductCode componentCode(component);
  const std::string nativeInstallPath = ToNativePath(installPath);

  Version::ComponentCatalog* catalog = GetComponentCatalog();
  // The list is copied, so the loop does not depend on the catalog's own storage. Both ways out
  // below destroy the catalog first.
  const std::vector<Version::ComponentBlueprint> blueprints = catalog != nullptr ? catalog->blueprints
                                                                                   : std::vector<Version::ComponentBlueprint>();
  // The first blueprint that matches both codes decides. If none matches, the found build stays 0,
  // which counts as older than any positive expected build.
  for (const Version::ComponentBlueprint& blueprint : blueprints) {
    if (blueprint.program.ToInteger() != programCode.ToInteger() ||
        blueprint.component.ToInteger() != componentCode.ToInteger()) {
      continue;
    }
    Version::ComponentRecord* record = nullptr;
    if (!blueprint.FindInstalledComponent(&record) || record == nullptr) {
      Version::ComponentCatalog::Destroy();
      return InstallerStatus(
          FormatLocalizedString("{ErrorReading%s} {ContactTechSupport} (CompareVersion)", nativeInstallPath.c_str()));
    }
    // The build must be read before the record is deleted; the record belongs to this function
    // once the lookup has succeeded.
    found[0] = LeadingDecimal(record->version);
    delete record;
    break;
  }
  Version::ComponentCatalog::Destroy();
  return comparison(installPath.c_str(), found, expected);
}

// The caller's array needs five bytes: four characters and the null. It is cleared first, so it
// holds an empty string after a failure.
InstallerStatus ReadLanguageClause(const std::string& text, char code[5]) {
  memset(code, 0, 5);
  char read[5] = {};
  // At most four characters are read, so a longer word passes with its first four, while a word of
  // two or three characters is refused.
  if (sscanf(text.c_str(), "%4s", read) == 1 && strlen(read) == 4) {
    memcpy(code, read, 5);
    return InstallerStatus();
  }
  return InstallerStatus(FormatLocalizedString(
      "Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", text.c_str()));
}

// If no version can be read from the installed application, the check passes; it fails only when
// records were read and none has the wanted program code.
InstallerStatus CheckProductCode(const std::string& installPath, const std::string& text) {
  if (text.size() > 4) return InstallerStatus(FormatLocalizedString("{InvalidProductCode} {ContactTechSupport}"));
  const Version::AbsolutePathLocator locator(ToNativePath(installPath + GetGameApplicationName()), 2, 0);
  Version::ComponentRecordList records;
  if (!locator.GetVersions(records)) return InstallerStatus();
  const Version::ProductCode wanted(text);
  for (const Version::ComponentRecord& record : records) {
    if (record.program.ToInteger() == wanted.ToInteger()) return InstallerStatus();
  }
  return InstallerStatus(FormatLocalizedString("{ProductCodesMismatch}"));
}

// Does not report an error: empty text gives an empty path, and a path over 255 characters is cut
// there. As in CompareVersion, quotes allow spaces in the name.
InstallerStatus ReadLauncherPath(const std::string& text, std::string& path) {
  char read[256] = {};
  if (!text.empty() && text[0] == '"') {
    sscanf(text.c_str() + 1, "%255[^\"]\"", read);
  } else {
    sscanf(text.c_str(), "%255s", read);
  }
  path = read;
  DropInstallPathPrefix(path);
  return InstallerStatus();
}

}  // namespace PatchCompiler
