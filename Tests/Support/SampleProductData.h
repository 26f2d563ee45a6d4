// The sample product's data with its install location in a folder of the test's: the install-path
// sheet then proposes that folder with "Sample Product" as the new folder below it.
#pragma once

#include <fstream>
#include <string>

namespace TestSupport {

// Writes the product data file at path, with the base install location folder (native form, ending in
// '/') and the further lines ("Key value\n" each); returns path.
inline std::string WriteSampleProductData(const std::string& path, const std::string& baseFolder,
                                          const std::string& moreLines = std::string()) {
  std::string base = baseFolder;
  for (char& c : base)
    if (c == '/') c = '\\';
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product_data>\n"
                         "ProductName Sample Product\nDisplayProductName Sample Product\nProductLocaleCode enUS\n"
                         "LanguageCode enUS\nAutostartInstall 1\nMacOS_BaseInstallLocation "
                      << base << "\nAppendToInstallLocation Sample Product\n" << moreLines << "</product_data>\n";
  return path;
}

}  // namespace TestSupport
