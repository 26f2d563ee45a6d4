// The application bundle. An executable at <root>/Contents/MacOS/<name> has the bundle <root> and
// its resources at <root>/Contents/Resources/; an executable outside that shape has its own folder as
// the bundle. /proc/self/exe finds the executable.
#pragma once

#include <string>
#include <string_view>

namespace Kestrune::Platform {

// The running executable's absolute path; empty when it cannot be read.
std::string GetExecutablePath();
// The bundle of an executable path by the rule above (no trailing separator; "/" for an executable
// in the root folder); empty for an empty or relative path.
std::string BundleRootOf(std::string_view executablePath);
// The bundle of the running executable; empty when unknown.
std::string GetBundleRoot();
// The running executable's resource folder, with its trailing separator: <bundle>/Contents/Resources/
// for a bundle, the executable's own folder otherwise; empty when unknown.
std::string GetResourcesFolder();
// The resource folder of an executable path by the same rule; empty for an empty or relative path.
std::string ResourcesFolderOf(std::string_view executablePath);

}  // namespace Kestrune::Platform
