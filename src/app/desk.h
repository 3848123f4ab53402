// What the application asks of the desktop it runs on: the shell, the two message boxes, the
// user's key store and the tray window. The Windows side is desk_win.cpp; tests and the demo
// bring their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::app {

using base::Error;
using base::Result;

class Desk {
 public:
  virtual ~Desk() = default;
  // Opens a file, folder or address with its default handler.
  virtual Error openWith(const std::string& target) = 0;
  // A yes/no question whose default is No; true for Yes. Waits for the answer.
  virtual bool askYesNo(const std::string& text) = 0;
  // A notice with an OK button; waits until it is closed.
  virtual void say(const std::string& text) = 0;
  // Encrypts (decrypt false) or decrypts bytes for the current user. Empty input gives empty
  // output without asking the system.
  virtual Result<std::string> protect(std::string_view data, bool decrypt) = 0;
  // Ends the program: the tray window closes and the message loop returns.
  virtual void quit() = 0;
};

}  // namespace klq::app
