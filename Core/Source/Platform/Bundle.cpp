#include "Platform/Bundle.h"

#include <unistd.h>

#include <vector>

namespace Kestrune::Platform {

std::string GetExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);  // the link may have been cut: try again with more room
  }
}

std::string BundleRootOf(std::string_view executablePath) {
  if (executablePath.empty() || executablePath[0] != '/') return {};
  size_t slash = executablePath.rfind('/');
  std::string_view folder = executablePath.substr(0, slash);  // "" for an executable in "/"
  static constexpr std::string_view kShape = "/Contents/MacOS";
  if (folder.size() > kShape.size() && folder.substr(folder.size() - kShape.size()) == kShape)
    return std::string(folder.substr(0, folder.size() - kShape.size()));
  return folder.empty() ? std::string("/") : std::string(folder);
}

std::string GetBundleRoot() { return BundleRootOf(GetExecutablePath()); }

std::string GetResourcesFolder() { return ResourcesFolderOf(GetExecutablePath()); }

std::string ResourcesFolderOf(std::string_view executable) {
  std::string root = BundleRootOf(executable);
  if (root.empty()) return {};
  std::string folder(executable.substr(0, executable.rfind('/')));
  // A bundle keeps its resources in Contents/Resources; a plain executable beside its own files.
  if (folder != root) return (root == "/" ? std::string() : root) + "/Contents/Resources/";
  return root == "/" ? root : root + "/";
}

}  // namespace Kestrune::Platform
