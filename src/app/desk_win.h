// The Windows desktop: the shell, message boxes, DPAPI and the tray window.
#pragma once

#include <memory>

#include "app/desk.h"

namespace klq::app {

std::unique_ptr<Desk> windowsDesk();
// ShellExecuteW "open" with no owner, parameters or working folder.
Error shellOpen(const std::string& target);
// CryptProtectData / CryptUnprotectData for the current user, never with a prompt.
Result<std::string> dpapi(std::string_view data, bool decrypt);

}  // namespace klq::app
