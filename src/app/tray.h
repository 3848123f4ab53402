// The hidden tray window, its icon in the notification area and the message loop of the window
// thread. Handles are kept as plain pointers so that this header needs no Windows header.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/menu.h"
#include "base/error.h"

namespace klq::app {

struct tray {
  void* win = nullptr;   // the hidden window
  void* icon = nullptr;  // may be none
  unsigned again = 0;    // "TaskbarCreated"
  std::function<std::vector<menuItem>()> menu;
  std::function<void()> click;
  std::string cls;  // "" is "BrevantKLQTray"
  bool hidden = false;
  std::function<void()> uninstall;
  unsigned bye = 0;  // "BrevantKLQUninstall"
  std::atomic<int> added{0};  // icons added, also after the taskbar came back
};

// Makes the window and the icon, calls started once, and runs the message loop on this thread
// until the window is closed.
base::Error runTray(tray& t, const std::function<void()>& started);
// Closes the current tray's window: the message loop ends.
void quitTray();
// Passes a start request to a client already running in this session, as a click on its icon.
void callRunning();

// Copies text into a zero-terminated buffer of n units, cut to n - 1; returns the units copied.
size_t copyText(char16_t* buf, size_t n, std::u16string_view text);

// Where the first image of an ICO file lies: its offset and size; none when the file is too
// short or the entry points beyond its end.
struct iconImage {
  size_t offset = 0, size = 0;
};
std::optional<iconImage> firstImage(std::string_view ico);

// The application icon's bytes.
std::string_view appIcon();

}  // namespace klq::app
