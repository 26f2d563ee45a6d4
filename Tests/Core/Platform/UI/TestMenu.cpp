#include <gtest/gtest.h>

#include <string>

#include "Platform/UI/Menu.h"

namespace {

using Kestrune::UI::MakeApplicationMenu;
using Kestrune::UI::Menu;

TEST(UIMenu, ApplicationShortcutsRunTheirEnabledItems) {
  std::string ran;
  Menu menu = MakeApplicationMenu([&] { ran += "about "; }, [&] { ran += "quit "; }, [&] { ran += "close "; },
                                  [&] { ran += "minimize "; });
  struct Case {
    char key;
    bool handled;
  } cases[] = {{'q', true}, {'Q', true}, {'w', true}, {'m', true}, {'x', false}, {'\0', false}};
  for (const Case& c : cases) EXPECT_EQ(menu.HandleShortcut(c.key), c.handled) << c.key;
  EXPECT_EQ(ran, "quit quit close minimize ");

  // A disabled item (the engine is busy) takes its shortcut without running.
  menu.Items()[1].enabled = false;
  EXPECT_FALSE(menu.HandleShortcut('q'));
  EXPECT_EQ(ran, "quit quit close minimize ");
  EXPECT_EQ(menu.Items()[0].title, "About *");
  EXPECT_EQ(menu.Items()[1].title, "Quit *");
}

// The validator (the engine is busy) disables every item at once; an item's own flag still counts.
TEST(UIMenu, TheValidatorDisablesItemsWhileItAnswersFalse) {
  std::string ran;
  Menu menu = MakeApplicationMenu(nullptr, [&] { ran += "quit "; }, [&] { ran += "close "; }, nullptr);
  bool busy = true;
  menu.SetValidator([&busy](const Kestrune::UI::MenuItem&) { return !busy; });
  EXPECT_FALSE(menu.HandleShortcut('q'));
  EXPECT_NE(menu.FindShortcut('q'), nullptr);  // the item is there, only disabled
  busy = false;
  EXPECT_TRUE(menu.HandleShortcut('q'));
  menu.Items()[2].enabled = false;
  EXPECT_FALSE(menu.HandleShortcut('w'));
  EXPECT_FALSE(menu.HandleShortcut('m'));  // an item without an action runs nothing
  EXPECT_EQ(ran, "quit ");
}

}  // namespace
