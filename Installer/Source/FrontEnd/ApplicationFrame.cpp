/*
 * Answers three questions for the application menu and the quit request from the arguments alone,
 * keeping no state.
 */
#include "FrontEnd/ApplicationFrame.h"

#include "Engine/InstallerEngine.h"
#include "Foundation/StringUtils.h"

namespace ApplicationFrame {

std::string BundleNameOf(const std::string& bundlePath) {
  std::string path = bundlePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above has dropped trailing slashes, so "/Apps/Setup.app/" gives "Setup" rather than
  // an empty name.
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose only dot leads, such as ".app", stays whole instead of becoming empty.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string MenuTitleWithBundleName(const std::string& title, const std::string& bundleName) {
  if (title.find('*') == std::string::npos) return title;
  return GetDelimitedField(title.c_str(), '*', 0) + bundleName + GetDelimitedField(title.c_str(), '*', 1);
}

bool ShouldTerminate(const InstallerEngine& engine, void (*beep)()) {
  if (!engine.IsBusy()) return true;
  if (beep) beep();
  return false;
}

}  // namespace ApplicationFrame
