// PathView: the chosen install folder as a vertical list of its path components, from the volume at
// the top down to the folder itself, each with its icon and name and indented one step per level.
// Components that do not exist yet (the folder the installer will make) show the open-folder icon.
//
// The view also fits its window to the list: each item takes 24 points below the height the
// window's content had when the view was loaded.
//
// The file system is asked through PathViewFileSystem, so tests give the volume root themselves; the
// system's one finds the volume root as the mount point (the path walked up while the device number
// stays the same) and takes names and icons from GIO. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Canvas.h"

struct PathViewFileSystem {
  // Whether the path resolves to an existing object.
  std::function<bool(const std::string& path)> exists;
  // The root folder of the volume holding the existing path.
  std::function<std::string(const std::string& path)> volumeRoot;
  // The name shown for an existing path.
  std::function<std::string(const std::string& path)> name;
  // The icon of an existing path (may be null).
  std::function<std::shared_ptr<Kestrune::UI::Image>(const std::string& path)> icon;
  // The icon of a folder that does not exist yet (may be null).
  std::function<std::shared_ptr<Kestrune::UI::Image>()> openFolderIcon;
};

// stat for existence, the mount point as the volume root, GIO's display names and icons.
PathViewFileSystem SystemPathViewFileSystem();
// The mount point holding an existing path: the path walked up while the device number stays the
// same; "/" when nothing above differs. The path is made absolute first.
std::string MountPointOf(const std::string& path);

class PathView : public Kestrune::UI::CustomView {
 public:
  struct PathItem {
    std::string name;
    std::shared_ptr<Kestrune::UI::Image> icon;
    bool missing = false;  // shown with the open-folder icon
    bool elided = false;   // stands for the levels left out ("…", no icon)
  };
  // The most items shown: a deeper path keeps its two topmost levels (its topmost one when at most
  // five are shown) and its deepest ones, and one elided item stands for the levels between, so the
  // sheet never grows past the screen. Names longer than the view's width end in an ellipsis.
  static constexpr size_t kMaxShownItems = 9;
  static constexpr const char* kElidedName = "\u2026";

  static constexpr double kItemHeight = 24.0;
  static constexpr double kIndent = 20.0;
  static constexpr double kIconSide = 20.0;
  static constexpr size_t kMaxPathChars = 1023;
  static constexpr const char* kNameFont = "Sans 11";
  static constexpr double kNameMargin = 4.0;  // kept free right of a name
  // The names stand on the sheet's dark background.
  static constexpr Kestrune::UI::Color kNameColor{0xf0 / 255.0, 0xf0 / 255.0, 0xf0 / 255.0, 1.0};

  PathView(int x, int y, int width, int height, PathViewFileSystem fileSystem = SystemPathViewFileSystem());

  // awakeFromNib: an empty list, baseHeight = the height of the window's content now, not visible.
  void awakeFromNib();
  // setPath:withNewFolder: (newFolder may be null).
  void setPath(const char* path, const char* newFolder);
  void setVisible(bool visible) { visible_ = visible; }
  // The most items shown from the next setPath on (at least 3, at most kMaxShownItems): the sheet
  // holding the view keeps itself within the window it stands over.
  void SetMaxShownItems(size_t items);
  size_t MaxShownItems() const { return maxItems_; }
  bool isVisible() const { return visible_; }

  // Deepest component first, the volume's root folder last (middle levels elided, see kMaxShownItems).
  const std::vector<PathItem>& Items() const { return items_; }
  const std::string& PathText() const { return path_; }
  double BaseHeight() const { return baseHeight_; }
  // 24 x (number of items) + baseHeight.
  double NeededHeight() const { return kItemHeight * static_cast<double>(items_.size()) + baseHeight_; }

  // drawRect: icons and names from the volume down, each 20 to the right and 24 below the one above.
  void DrawRect(Kestrune::UI::Canvas& canvas, const Kestrune::UI::Rect& bounds) const override;

 private:
  void Resize();

  PathViewFileSystem fs_;
  std::vector<PathItem> items_;
  std::string path_;
  double baseHeight_ = 0.0;
  bool visible_ = false;
  size_t maxItems_ = kMaxShownItems;
};
