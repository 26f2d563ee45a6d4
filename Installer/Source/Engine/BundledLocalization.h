// The installer's own texts: the bundle's resources hold a localisation table per locale
// ("<resources>/<locale>/Localization.xml") with every key the program formats. Start-up loads the
// medium's table first; the bundle's table then adds the texts the medium does not define, so that a
// product's medium needs to hold only its own texts (and may still replace any of the installer's).
#pragma once

#include <string>

#include "Status/InstallerStatus.h"

inline constexpr const char* kBundledLocalizationFileName = "Localization.xml";
// The locale whose table every bundle holds.
inline constexpr const char* kBundledDefaultLocale = "enUS";

// The path of the bundle's table of a locale in the resources folder (native form).
std::string BundledLocalizationPath(const std::string& resourcesFolder, const char* locale);

// Defines in the installer's localisation table every entry of the bundle's table of the locale
// whose key the table does not hold yet. Success, with nothing added, when the bundle has no table
// for the locale; the load's status otherwise (the entries of a table that loaded are added even when
// the load warned).
InstallerStatus AddBundledLocalization(const std::string& resourcesFolder, const char* locale);
