// Our reader of a bundle's information dictionary: "<bundle>/Contents/Info.plist" in the XML
// property-list form, read with expat. Only the top-level dictionary counts, and of it only the keys
// whose values are strings; a binary property list, a file above 1 MiB or a malformed text reads as no
// dictionary.
#pragma once

#include <map>
#include <string>

namespace Version {

using InfoDictionary = std::map<std::string, std::string>;

// The top-level string values of an XML property-list text; false when it is not one.
bool ParseInfoPlist(const std::string& text, InfoDictionary& out);
// The information dictionary of the bundle at bundlePath (POSIX form); false when there is none.
bool CopyBundleInfoDictionary(const std::string& bundlePath, InfoDictionary& out);

}  // namespace Version
