// The user's folders that a file list's target scopes name as their base ("desktop",
// "my_documents_user"): the one answer for the scopes and the front end's platform layer.
#pragma once

#include <string>

// The user's desktop folder in installer form ending in '\\'; empty when it does not exist (it is
// never created).
std::string InstallerGetDesktopPath();
// The user's application data folder ($XDG_DATA_HOME, default ~/.local/share) in native form with
// '\\' appended; the install path when it does not exist.
std::string InstallerGetUserDocumentsPath();
