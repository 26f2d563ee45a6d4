/*
 * Turns GIO's icon for a path, or a themed icon's name, into an Image, and finds the name to show
 * for a path. Both icon functions meet in FromIcon, which asks the icon theme for a pixbuf and has
 * FromPixbuf paint it into a new Cairo surface. Any step that fails gives null, while the display
 * name falls back to the path's own text.
 */
#include "Platform/UI/PathIcons.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "Platform/UI/GtkBackend.h"

namespace Kestrune::UI {

namespace {

std::shared_ptr<Image> FromPixbuf(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  // Blank refuses sides that are zero or too large, so the result may be null here too.
  std::shared_ptr<Image> image = Image::Blank(width, height);
  if (image) {
    cairo_t* cr = cairo_create(image->Surface());
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the surface's memory before the pixels are read directly.
    cairo_surface_flush(image->Surface());
  }
  return image;
}

std::shared_ptr<Image> FromIcon(GIcon* icon, int size) {
  if (icon == nullptr || !IsGtkStarted()) return nullptr;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return nullptr;
  // The forced size scales an icon that the theme has only in other sizes.
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme, icon, size, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info == nullptr) return nullptr;
  GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
  g_object_unref(info);
  std::shared_ptr<Image> image = FromPixbuf(pixbuf);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  return image;
}

// "/usr/lib/" gives "lib", "/" stays "/", and a name without a slash comes back whole.
std::string LastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed.size() == 1) return trimmed;
  return trimmed.substr(slash + 1);
}

}  // namespace

std::shared_ptr<Image> IconForPath(const std::string& path, int size) {
  if (!IsGtkStarted()) return nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (info == nullptr) return nullptr;
  // The icon belongs to the file info, so the info is released only after the icon has been
  // loaded.
  std::shared_ptr<Image> image = FromIcon(g_file_info_get_icon(info), size);
  g_object_unref(info);
  return image;
}

std::shared_ptr<Image> ThemedIcon(const std::string& name, int size) {
  GIcon* icon = g_themed_icon_new(name.c_str());
  std::shared_ptr<Image> image = FromIcon(icon, size);
  g_object_unref(icon);
  return image;
}

std::string DisplayNameOfPath(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  std::string name;
  if (info != nullptr) {
    // The display string is owned by the info too and is copied before the release.
    const char* display = g_file_info_get_display_name(info);
    if (display != nullptr) name = display;
    g_object_unref(info);
  }
  return name.empty() ? LastComponent(path) : name;
}

}  // namespace Kestrune::UI
