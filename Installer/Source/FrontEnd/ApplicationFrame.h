// The windowed application's frame decisions that need no window: the application menu's "*" titles,
// the bundle's name, and whether a quit request may end the application now.
#pragma once

#include <string>

class InstallerEngine;

namespace ApplicationFrame {

// The bundle's name: the last component of the bundle folder's path, without its extension.
std::string BundleNameOf(const std::string& bundlePath);

// A title holding "*" becomes the text before the first "*", the bundle name, and the text between
// the first and a second "*" (what follows a second "*" is dropped); other titles stay as they are.
std::string MenuTitleWithBundleName(const std::string& title, const std::string& bundleName);

// A quit request while the engine is busy sounds the beep and is refused (false); otherwise true.
bool ShouldTerminate(const InstallerEngine& engine, void (*beep)());

}  // namespace ApplicationFrame
