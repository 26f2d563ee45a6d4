// Icons and display names of paths, from GIO and the icon theme.
//
// A path's icon is the one GIO names for it ("standard::icon"), looked up in the display's icon
// theme at the size asked for; a missing folder is shown with the theme's "folder-open". Icons need
// the screen (StartGtk); without it they are null. Display names need no screen.
#pragma once

#include <memory>
#include <string>

#include "Platform/UI/Image.h"

namespace Kestrune::UI {

// The icon of an existing path; null when there is none or no screen.
std::shared_ptr<Image> IconForPath(const std::string& path, int size);
// A themed icon by name ("folder-open"); null when the theme lacks it or there is no screen.
std::shared_ptr<Image> ThemedIcon(const std::string& name, int size);
// The name the desktop shows for an existing path (GIO's display name); the last component of the
// path (the path itself for "/") when GIO cannot tell.
std::string DisplayNameOfPath(const std::string& path);

}  // namespace Kestrune::UI
