/*
 * Items live in a vector in the order they were added, and a key press goes through lookup, the
 * enabled check with its validator, and then the action.
 */
#include "Platform/UI/Menu.h"

#include <cctype>

namespace Kestrune::UI {

size_t Menu::Add(std::string title, char shortcut, std::function<void()> action) {
  items_.push_back(MenuItem{std::move(title), shortcut, std::move(action), true});
  // The index holds while items are only appended; a MenuItem pointer may dangle after the vector
  // grows.
  return items_.size() - 1;
}

MenuItem* Menu::FindShortcut(char key) {
  const int wanted = std::tolower(static_cast<unsigned char>(key));
  if (wanted == 0) return nullptr;
  // The first match wins: if it is disabled, HandleShortcut does not try a later item with the
  // same letter.
  for (MenuItem& item : items_)
    if (item.shortcut != 0 && std::tolower(static_cast<unsigned char>(item.shortcut)) == wanted) return &item;
  return nullptr;
}

bool Menu::HandleShortcut(char key) {
  MenuItem* item = FindShortcut(key);
  if (item == nullptr || !IsEnabled(*item) || !item->action) return false;
  // The action may change the menu: run a copy.
  std::function<void()> action = item->action;
  action();
  return true;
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
