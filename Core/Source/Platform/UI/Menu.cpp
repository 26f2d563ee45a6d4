#include "Platform/UI/Menu.h"

#include <cctype>

namespace Kestrune::UI {

size_t Menu::Add(std::string title, char shortcut, std::function<void()> action) {
  items_.push_back(MenuItem{std::move(title), shortcut, std::move(action), true});
  return items_.size() - 1;
}

bool Menu::HandleShortcut(char key) {
  const int wanted = std::tolower(static_cast<unsigned char>(key));
  if (wanted == 0) return false;
  for (MenuItem& item : items_) {
    if (item.shortcut == 0 || std::tolower(static_cast<unsigned char>(item.shortcut)) != wanted) continue;
    if (!item.enabled || !item.action) return false;
    item.action();
    return true;
  }
  return false;
}

Menu MakeApplicationMenu(std::function<void()> about, std::function<void()> quit, std::function<void()> close,
                         std::function<void()> minimize) {
  Menu menu("*");
  menu.Add("About *", 0, std::move(about));
  menu.Add("Quit *", 'q', std::move(quit));
  menu.Add("Close", 'w', std::move(close));
  menu.Add("Minimize", 'm', std::move(minimize));
  return menu;
}

}  // namespace Kestrune::UI
