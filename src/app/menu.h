// The tray's context menu as a list of items, built afresh each time it opens.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace klq::app {

struct app;

struct menuItem {
  std::string text{};  // "" is a separator
  bool checked = false;
  bool disabled = false;
  std::function<void()> run{};  // may be empty
  std::vector<menuItem> sub{};  // when not empty, a submenu and no action of its own
};

// The menu for the state of a now; quit closes the program.
std::vector<menuItem> menu(app& a);

// A menu text with every "&" doubled, so that no letter becomes an access key.
std::string menuText(const std::string& text);

// The language submenu; after runs once a choice has been applied.
std::vector<menuItem> langMenu(const std::string& dataDir, std::function<void()> after);
// "Язык / Language" in the current language, or "Language" alone when that is its translation.
std::string langItemText();

}  // namespace klq::app
