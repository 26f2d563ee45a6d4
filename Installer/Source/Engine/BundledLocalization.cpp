/*
 * Loads a locale's table from the resources folder into a temporary table, then copies into the
 * shared one only the keys it lacks.
 */
#include "Engine/BundledLocalization.h"

#include "Engine/MainModule.h"
#include "Foundation/StringUtils.h"
#include "Foundation/SymbolTable.h"
#include "Foundation/SymbolTableFiles.h"
#include "Kestrune/Sys/File.h"

std::string BundledLocalizationPath(const std::string& resourcesFolder, const char* locale) {
  // A null or empty locale gives "enUS/Localization.xml".
  return InstallerMain::ResourcesFilePath(
      resourcesFolder, std::string(locale != nullptr && *locale != '\0' ? locale : kBundledDefaultLocale) + "/" +
                           kBundledLocalizationFileName);
}

InstallerStatus AddBundledLocalization(const std::string& resourcesFolder, const char* locale) {
  const std::string path = BundledLocalizationPath(resourcesFolder, locale);
  // A named locale without a file adds nothing; it does not fall back to enUS.
  if (!Kestrune::File::IsFile(path.c_str())) return InstallerStatus();
  InstallerLocalization bundled;
  InstallerStatus status;
  {
    SymbolTableParser parser(&bundled, "localization", true);
    status = parser.LoadXMLFromFile(path.c_str());
  }
  // Returning here leaves the shared table untouched by a failed load.
  if (status.IsError()) return status;
  InstallerLocalization& table = GetInstallerLocalization();
  for (const auto& [key, value] : bundled.GetEntries()) {
    if (!table.Contains(key)) table.Define(key.c_str(), value);
  }
  return status;
}
