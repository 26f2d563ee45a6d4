#include "FrontEnd/PathView.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/UI/PathIcons.h"
#include "Platform/UI/Window.h"

namespace {

// The path without trailing separators ("/" stays), with runs of separators made one.
std::string Tidy(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Tidy(path);
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return Tidy(path);
  return Tidy(std::string(buffer) + "/" + path);
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string MountPointOf(const std::string& path) {
  std::string at = Absolute(path);
  struct stat info;
  if (stat(at.c_str(), &info) != 0) return "/";
  const dev_t device = info.st_dev;
  while (at != "/") {
    const std::string parent = Parent(at);
    struct stat above;
    if (stat(parent.c_str(), &above) != 0 || above.st_dev != device) break;
    at = parent;
  }
  return at;
}

PathViewFileSystem SystemPathViewFileSystem() {
  PathViewFileSystem fs;
  fs.exists = [](const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0;
  };
  fs.volumeRoot = &MountPointOf;
  fs.name = &Kestrune::UI::DisplayNameOfPath;
  fs.icon = [](const std::string& path) { return Kestrune::UI::IconForPath(path, static_cast<int>(PathView::kIconSide)); };
  fs.openFolderIcon = []() { return Kestrune::UI::ThemedIcon("folder-open", static_cast<int>(PathView::kIconSide)); };
  return fs;
}

PathView::PathView(int x, int y, int width, int height, PathViewFileSystem fileSystem)
    : CustomView(x, y, width, height), fs_(std::move(fileSystem)) {}

void PathView::awakeFromNib() {
  items_.clear();
  path_.clear();
  baseHeight_ = Owner() != nullptr ? static_cast<double>(Owner()->Height()) : 0.0;
  visible_ = false;
}

void PathView::setPath(const char* path, const char* newFolder) {
  path_ = path != nullptr ? path : "";
  items_.clear();
  const bool newFolderMode = newFolder != nullptr && newFolder[0] != '\0';
  std::string working = newFolderMode ? path_ + "/" + newFolder : path_;
  if (working.size() > kMaxPathChars) working.resize(kMaxPathChars);

  // The missing tail: shown (as folders still to make) only in new-folder mode.
  bool resolved = true;
  while (!fs_.exists(working)) {
    const size_t slash = working.rfind('/');
    if (slash == std::string::npos) {
      resolved = false;
      break;
    }
    const std::string name = working.substr(slash + 1);
    if (newFolderMode && !name.empty())
      items_.push_back(PathItem{name, fs_.openFolderIcon ? fs_.openFolderIcon() : nullptr, true});
    working.resize(slash);
    if (working.empty() && newFolderMode) working = "/";
  }

  // The existing part, up to and including its volume's root folder.
  if (resolved) {
    std::string at = Absolute(working);
    const std::string root = Tidy(fs_.volumeRoot(at));
    for (;;) {
      items_.push_back(PathItem{fs_.name(at), fs_.icon ? fs_.icon(at) : nullptr, false});
      if (at == root || at == "/") break;
      at = Parent(at);
    }
  }
  if (items_.size() > maxItems_) {
    // Deepest first: keep the deepest levels and the topmost ones, one item for those between.
    const size_t top = maxItems_ >= 6 ? 2 : 1;
    std::vector<PathItem> shown(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(maxItems_ - 1 - top));
    shown.push_back(PathItem{kElidedName, nullptr, false, true});
    shown.insert(shown.end(), items_.end() - static_cast<std::ptrdiff_t>(top), items_.end());
    items_ = std::move(shown);
  }
  Resize();
  SetNeedsDisplay();
}

void PathView::SetMaxShownItems(size_t items) { maxItems_ = std::clamp<size_t>(items, 3, kMaxShownItems); }

void PathView::Resize() {
  Kestrune::UI::Window* window = Owner();
  if (window == nullptr) return;
  // The window's frame is its content in this layer: the content takes the needed height less one
  // item's row, whether or not the view is shown yet (the top edge stays where it is).
  const double content = NeededHeight() - kItemHeight;
  window->SetSize(window->Width(), static_cast<int>(content + 0.5));
}

void PathView::DrawRect(Kestrune::UI::Canvas& canvas, const Kestrune::UI::Rect&) const {
  // From the volume (the last item) down to the deepest.
  Kestrune::UI::Rect icon{12.0, 8.0, kIconSide, kIconSide};
  double nameX = 40.0, nameBottom = 26.0;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->icon && it->icon->Width() > 0 && it->icon->Height() > 0) {
      // Centred in the square at the largest size that fits.
      const double scale = std::min(kIconSide / it->icon->Width(), kIconSide / it->icon->Height());
      const double w = it->icon->Width() * scale, h = it->icon->Height() * scale;
      canvas.DrawImagePart(*it->icon,
                           Kestrune::UI::Rect{0.0, 0.0, static_cast<double>(it->icon->Width()),
                                              static_cast<double>(it->icon->Height())},
                           Kestrune::UI::Rect{icon.x + (kIconSide - w) / 2.0, icon.y + (kIconSide - h) / 2.0, w, h});
    }
    // A name wider than the view is cut with an ellipsis at the view's edge.
    const std::string name = Kestrune::UI::FitTextToWidth(canvas, it->name, kNameFont, Width() - nameX - kNameMargin);
    const Kestrune::UI::Size size = canvas.MeasureText(name, kNameFont);
    canvas.DrawText(name, kNameFont, kNameColor, Kestrune::UI::Point{nameX, nameBottom - size.height});
    icon.x += kIndent;
    icon.y += kItemHeight;
    nameX += kIndent;
    nameBottom += kItemHeight;
  }
}
