// The preconditions of "patch.cmd": versions of files and bundles of the installation, builds of
// installed components, the installation's language and product, and the launcher path.
#pragma once

#include <cstdint>
#include <string>

#include "Status/InstallerStatus.h"

namespace PatchCompiler {

using VersionReader = bool (*)(const char* path, int32_t out[4]);
using VersionComparison = InstallerStatus (*)(const char* name, const int32_t found[4], const int32_t expected[4]);

InstallerStatus ExpectVersionLessThan(const char* name, const int32_t found[4], const int32_t expected[4]);
InstallerStatus ExpectVersionEqualTo(const char* name, const int32_t found[4], const int32_t expected[4]);
InstallerStatus ExpectVersionNotEqualTo(const char* name, const int32_t found[4], const int32_t expected[4]);

// A file or product version clause: "name" (quoted or bare, relative to the install folder, an
// optional "$(InstallPath)\\" in front) then the expected version and a mask, four parts each.
InstallerStatus CompareVersion(const std::string& installPath, const std::string& text, VersionReader reader,
                               VersionComparison comparison);
// A component clause: "program.component" then a version whose last part is the build compared.
InstallerStatus CompareComponentVersion(const std::string& installPath, const std::string& text,
                                        VersionComparison comparison);
// Exactly four characters (more are ignored); code gets them.
InstallerStatus ReadLanguageClause(const std::string& text, char code[5]);
InstallerStatus CheckProductCode(const std::string& installPath, const std::string& text);
// The path, quoted or bare, without a leading "$(InstallPath)\\". Always succeeds.
InstallerStatus ReadLauncherPath(const std::string& text, std::string& path);

}  // namespace PatchCompiler
