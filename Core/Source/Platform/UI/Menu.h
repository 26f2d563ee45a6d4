// Menus of the toolkit layer: a model of titled items with an optional Ctrl shortcut and an enabled
// state. The application menu holds the three shortcuts every window answers: Ctrl+Q (quit), Ctrl+W
// (close the window) and Ctrl+M (minimise it).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Kestrune::UI {

struct MenuItem {
  std::string title;
  char shortcut = 0;  // a letter pressed with Ctrl; 0 for none
  std::function<void()> action;
  bool enabled = true;
};

class Menu {
 public:
  explicit Menu(std::string title) : title_(std::move(title)) {}
  const std::string& Title() const { return title_; }
  std::vector<MenuItem>& Items() { return items_; }
  const std::vector<MenuItem>& Items() const { return items_; }
  size_t Add(std::string title, char shortcut, std::function<void()> action);
  // Runs the action of the enabled item whose shortcut is Ctrl+key (either case); true when one ran.
  bool HandleShortcut(char key);
  // The item whose shortcut is Ctrl+key (either case); null when none has it.
  MenuItem* FindShortcut(char key);

  // Asked before an item runs (the platform's menu validation): an item is enabled when its own flag
  // is set and the validator, when there is one, answers true.
  void SetValidator(std::function<bool(const MenuItem&)> validator) { validator_ = std::move(validator); }
  bool IsEnabled(const MenuItem& item) const { return item.enabled && (!validator_ || validator_(item)); }

 private:
  std::string title_;
  std::vector<MenuItem> items_;
  std::function<bool(const MenuItem&)> validator_;
};

// The application menu: "About *", "Quit *" (Ctrl+Q), "Close" (Ctrl+W), "Minimize" (Ctrl+M); "*" is
// replaced by the bundle's name by the front end.
Menu MakeApplicationMenu(std::function<void()> about, std::function<void()> quit, std::function<void()> close,
                         std::function<void()> minimize);

}  // namespace Kestrune::UI
